/*
 * Hands due mail jobs to the credential host and records how each run ended. A claim ends stale
 * runs, locks the host's active jobs and goes through them by due time until one starts, pausing
 * unfit ones on the way. The host then reports an outcome, and one other than success pauses the
 * job until its owner resumes it. A run with no report is ended as unknown by expireMailRuns. The
 * job's last_run_id ties the steps together, since a job with a running last run is not claimed
 * again.
 */
#include "mail/runs.h"

#include "authorization/audit.h"
#include "authorization/hosts.h"
#include "authorization/requests.h"
#include "foundation/crypto.h"

namespace parlivox {
namespace {

// Bounds both the jobs looked at in one claim and the stale runs ended in one pass.
constexpr int64_t kMaxBatch = 200;

// Why the job may not run, or nothing.
Result<std::string_view> reasonToPause(const AzCall& call, const az::MailJob& job, Time now) {
  if (!authorizationActionEnabled(call.app, job.action)) return "action_disabled";
  // The end is exclusive: a job that expires at noon no longer runs at noon exactly.
  if (now >= job.expires_at) return "expired";
  if (const auto bound = mailCheckBinding(call, job); !bound) {
    // Only a binding that is found changed pauses the job; a check that failed leaves it as it was.
    if (!bound.error().refused()) return Failure(bound.error());
    return "authorization_changed";
  }
  if (job.sends() && !job.coveredBy(TRY(azLoad(call.tx, kMailRules, job.rule_id)), now)) return "rule_changed";
  return "";
}

// Midnight in UTC, whatever the owner's time zone. Unix time 1000000 lies in day 11, so the result
// is 950400.
Time startOfDay(Time time) {
  const auto days = std::chrono::floor<std::chrono::days>(std::chrono::seconds(time.unixSeconds()));
  return Time::fromUnix(0) + days;
}

// Runs of every job and every outcome count.
Result<bool> dailyLimitReached(const Querier& tx, const az::MailRule& rule, Time now) {
  // With a limit of 3, the third run since midnight UTC makes this true. The count is taken before
  // the new run is inserted, so equality already means that the allowance is used up.
  return tx.one<bool>(R"sql(
      SELECT count(*) >= $4 FROM mail_runs
      WHERE owner_id = $1 AND data->>'rule_id' = $2 AND (data->>'started_at')::timestamptz >= $3)sql",
      rule.owner_id, rule.id, startOfDay(now), rule.daily_limit);
}

// Records the run and moves the job on in the same transaction, so neither is stored without the
// other. The job is changed in place for the caller to hand out.
Result<az::MailRun> startRun(const AzCall& call, az::MailJob& job, Time now) {
  const az::MailRun run{
      .id = newID(),
      .job_id = job.id,
      .rule_id = job.rule_id,
      .owner_id = job.owner_id,
      .host_id = job.host_id,
      .started_at = now,
      .state = "running",
  };
  call.tx.defer("INSERT INTO mail_runs (id, job_id, owner_id, host_id, data) VALUES ($1, $2, $3, $4, $5)", run.id,
      run.job_id, run.owner_id, run.host_id, run);
  job.last_run_id = run.id;
  // Counted from the claim and not from the time it was due, so missed turns are not caught up. An
  // hourly job due at 10:00 but claimed at 12:30 is next due at 13:30.
  job.next_run_at = now + job.interval();
  azSave(call.tx, kMailJobs, job);
  TRY(azAudit(call, job.owner_id, run.id, "mail_run_claimed"));
  return run;
}

// Starts a run if the job is fit and due. An unfit job is paused even when it is not due.
Result<az::MailWork> claimJob(const AzCall& call, az::MailJob& job, Time now) {
  az::MailWork work;
  // Comes first, so a job whose run is still out is neither paused nor started a second time.
  if (TRY(runPending(call.tx, job))) return work;
  if (const std::string_view reason = TRY(reasonToPause(call, job, now)); !reason.empty()) {
    job.moveTo("paused", reason);
    azSave(call.tx, kMailJobs, job);
    TRY(azAudit(call, job.owner_id, job.id, concat("mail_job_", reason)));
    return work;
  }
  if (now < job.next_run_at) return work;

  if (job.sends()) {
    az::MailRule rule = TRY(azLoad(call.tx, kMailRules, job.rule_id));
    if (TRY(dailyLimitReached(call.tx, rule, now))) {
      // The job stays active and is put off to the next midnight UTC, when the count starts
      // afresh.
      job.next_run_at = startOfDay(now) + 24h;
      azSave(call.tx, kMailJobs, job);
      return work;
    }
    work.rule = std::move(rule);
  }
  work.run = TRY(startRun(call, job, now));
  // Copied after startRun, so the host sees the new last_run_id and next_run_at.
  work.job = job;
  work.execute = true;
  return work;
}

}  // namespace

Result<az::MailWork> mailClaim(const AzCall& call) {
  TRY(azDecode<NoMembers>(call));
  const az::Host host = TRY(azHost(call));
  TRY(expireMailRuns(call.tx));

  // The row locks make a second claim by the same host wait, so both cannot start the same job.
  // Jobs not yet due are selected too, because claimJob may have to pause them.
  auto jobs = TRY(call.tx.all<pg::Document<az::MailJob>>(R"sql(
      SELECT data FROM mail_jobs WHERE host_id = $1 AND data->>'state' = 'active'
      ORDER BY (data->>'next_run_at')::timestamptz, id
      LIMIT $2 FOR UPDATE)sql",
      host.id, kMaxBatch));
  const Time now = Time::now();
  for (auto& [job] : jobs) {
    az::MailWork work = TRY(claimJob(call, job, now));
    // One run per claim: the jobs after this one wait for the next call. Jobs paused or put off
    // before it keep those changes.
    if (work.execute) return work;
  }
  return az::MailWork();
}

Result<az::MailRun> mailComplete(const AzCall& call) {
  const auto outcome = TRY(azDecode<az::MailOutcome>(call));
  const az::Host host = TRY(azHost(call));
  az::MailRun run = TRY(azLoad(call.tx, kMailRuns, call.pathID()));
  if (run.host_id != host.id) return untrustedHost();
  az::MailJob job = TRY(azLoad(call.tx, kMailJobs, run.job_id));
  // A host whose key or configuration has changed since the job was bound may not report on it.
  // Its run stays running until expireMailRuns ends it.
  if (host.key_version != job.key_version || host.config_version != job.config_version) return untrustedHost();
  if (!outcome.validFor(job)) return authorizationError(400, "invalid_result");
  // A repeated report with the same state and code gets the stored run back. A different one is
  // refused, as when a host reports success after the run has been ended as unknown.
  if (!run.running()) {
    if (run.state != outcome.state || run.result_code != outcome.result_code)
      return authorizationError(409, "run_terminal");
    return run;
  }

  run.finish(outcome, Time::now());
  azSave(call.tx, kMailRuns, run);
  // Success leaves the job's state alone, so one that was paused while its run was out stays
  // paused. A cancelled job is not turned into a paused one by a failure.
  if (run.state != "succeeded" && !job.cancelled()) {
    job.moveTo("paused", run.result_code);
    azSave(call.tx, kMailJobs, job);
  }
  TRY(azAudit(call, run.owner_id, run.id, concat("mail_run_", run.state)));
  return run;
}

Result<> expireMailRuns(Transaction& tx) {
  // Rows are locked in ID order, so overlapping calls take their locks in the same sequence.
  auto stale = TRY(tx.all<pg::Document<az::MailRun>>(R"sql(
      SELECT data FROM mail_runs
      WHERE data->>'state' = 'running'
        AND (data->>'started_at')::timestamptz < parlivox_now() - interval '2 minutes'
      ORDER BY id
      LIMIT $1 FOR UPDATE)sql",
      kMaxBatch));
  for (auto& [run] : stale) {
    az::MailJob job = TRY(azLoad(tx, kMailJobs, run.job_id));
    run.finish({.state = "unknown", .result_code = "unknown"}, Time::now());
    azSave(tx, kMailRuns, run);
    // Only the job's latest run may pause it. An older one is ended without touching a job that
    // has moved on.
    if (job.last_run_id == run.id) {
      // A cancelled job keeps its state and just takes on the reason.
      job.moveTo(job.cancelled() ? "cancelled" : "paused", "unknown");
      azSave(tx, kMailJobs, job);
    }
    TRY(azSystemAudit(tx, run.id, "mail_run_unknown", {.org_id = job.org_id, .owner_id = job.owner_id}));
  }
  return {};
}

}  // namespace parlivox
