/*
 * Creates repeating mail jobs and moves them between active, paused and cancelled. A new job
 * copies the binding of its connection, and must then pass either the search checks or the send
 * checks, which tie it to an approved rule. Creation can be repeated under the same ID, while
 * later actions are guarded by the revision that the caller last saw. Nothing is run here:
 * next_run_at and the state tell the claiming host what to take.
 */
#include "mail/jobs.h"

#include "authorization/audit.h"
#include "authorization/expiry.h"
#include "authorization/requests.h"

namespace parlivox {
namespace {

constexpr int64_t kMinIntervalSeconds = 60;
constexpr int64_t kMaxIntervalSeconds = 7 * 24 * 60 * 60;
constexpr int64_t kMaxLookbackDays = 30;
// Paused jobs count towards this limit, cancelled ones do not.
constexpr int64_t kMaxJobsPerOwner = 100;

struct JobInput {
  int64_t lookback_days = 0;
  std::string id;
  std::string connection_id;
  std::string action;
  az::MailQuery query;
  std::string rule_id;
  int64_t interval_seconds = 0;
  Time expires_at;

  // Covers what can be judged from the input alone. The lookback, query and rule depend on the
  // action and are checked once the job is built.
  bool valid() const {
    return az::matchesIDPattern(id) && interval_seconds >= kMinIntervalSeconds &&
           interval_seconds <= kMaxIntervalSeconds && mailExpiry(expires_at) &&
           oneOf(action, {az::kMailSearch, az::kMailSend});
  }
};
BOOST_DESCRIBE_STRUCT(JobInput, (),
    (lookback_days, id, connection_id, action, query, rule_id, interval_seconds, expires_at))

Failure invalidQuery() {
  return authorizationError(400, "invalid_mail_query");
}

Result<> requireEnabled(const AzCall& call, const az::MailJob& job) {
  if (!authorizationActionEnabled(call.app, job.action)) return authorizationError(403, "action_disabled");
  return {};
}

// Due at once.
az::MailJob newJob(const JobInput& input, const az::MailBinding& binding) {
  // The job carries the whole binding, so it can be handed to mailCheckBinding as it is.
  az::MailJob job{{input.lookback_days}, binding};
  job.id = input.id;
  job.action = input.action;
  job.query = input.query;
  job.rule_id = input.rule_id;
  job.interval_seconds = input.interval_seconds;
  job.expires_at = input.expires_at;
  job.next_run_at = Time::now();
  job.moveTo("active");
  return job;
}

// A search must name no rule. A lookback of 0 means that the query brings its own dates; 1 to 30
// means that they are worked out later, and 31 is refused.
Result<> validateSearch(const az::MailJob& job) {
  if (job.lookback_days < 0 || job.lookback_days > kMaxLookbackDays || !job.rule_id.empty()) return invalidQuery();
  // A copy, so the placeholder dates do not get into the stored job.
  az::MailQuery query = job.query;
  if (job.lookback_days > 0) {  // the host works the dates out at each run; for the check any will do
    query.since = "2026-01-01";
    query.before = "2026-01-02";
  }
  if (!query.valid(az::kMailSearch)) return invalidQuery();
  return {};
}

// Gives the revision of the rule that the job sends under.
Result<int64_t> validateSend(const Querier& tx, const az::MailJob& job) {
  const az::MailRule rule = TRY(azLoad(tx, kMailRules, job.rule_id));
  // The rule must have been approved for exactly this binding and must last at least as long as
  // the job. A job that ends a day after its rule is refused, and so is a send that brings a query
  // or a lookback.
  if (rule.binding() != job.binding() || rule.state != "active" || job.expires_at > rule.expires_at ||
      job.query != az::MailQuery() || job.lookback_days != 0) {
    return authorizationError(403, "mail_rule_required");
  }
  return rule.revision;
}

// Compares what the owner asked for and leaves out what changes later, such as state, revision and
// next_run_at. A repeated creation therefore still matches a job that has since run or been
// paused.
bool sameSchedule(const az::MailJob& one, const az::MailJob& other) {
  return one.binding() == other.binding() && one.action == other.action && one.query == other.query &&
         one.lookback_days == other.lookback_days && one.rule_id == other.rule_id &&
         one.interval_seconds == other.interval_seconds && one.expires_at == other.expires_at;
}

// The action comes from the URL, so an unknown word is answered as not found. The views point at
// literals and stay valid after the return.
Result<std::string_view> targetState(std::string_view action) {
  if (action == "pause") return "paused";
  if (action == "resume") return "active";
  if (action == "cancel") return "cancelled";
  return azNotFound();
}

// Tests the same conditions as reasonToPause, so a job resumed here would not be paused again by
// an immediate claim. It also refuses while the host still has the last run.
Result<> requireResumable(const AzCall& call, const az::MailJob& job, Time now) {
  TRY(mailCheckBinding(call, job));
  TRY(requireEnabled(call, job));
  if (job.sends() && !job.coveredBy(TRY(azLoad(call.tx, kMailRules, job.rule_id)), now)) {
    return authorizationError(409, "mail_rule_required");
  }
  if (now >= job.expires_at) return authorizationError(409, "job_expired");
  if (TRY(runPending(call.tx, job))) return authorizationError(409, "run_pending");
  return {};
}

}  // namespace

Result<az::MailJob> mailCreateJob(const AzCall& call) {
  const auto input = TRY(azDecode<JobInput>(call));
  if (!call.caller.user.isHuman()) return ownerRequired();
  if (!input.valid()) return authorizationError(400, "invalid_mail_job");
  az::MailJob job = newJob(input, TRY(mailBinding(call, input.connection_id)));
  // Fixed dates and a lookback exclude each other: a lookback of 7 with since filled in is
  // refused. This has to come before validateSearch, which would overwrite the dates in its copy
  // and not notice.
  if (job.lookback_days > 0 && !(job.query.since.empty() && job.query.before.empty())) return invalidQuery();
  if (job.sends()) {
    job.rule_revision = TRY(validateSend(call.tx, job));
  } else {
    TRY(validateSearch(job));
  }

  // A retry gets the stored job in its present state. It is answered before the limit and the
  // action switch are looked at, so it succeeds even for an owner who already has 100 jobs. The
  // comparison includes the owner, so an ID used by someone else is a conflict.
  if (const auto stored = TRY(azFind(call.tx, kMailJobs, job.id))) {
    if (!sameSchedule(*stored, job)) return authorizationError(409, "job_conflict");
    return *stored;
  }
  const auto held = TRY(call.tx.one<int64_t>(
      "SELECT count(*) FROM mail_jobs WHERE owner_id = $1 AND data->>'state' <> 'cancelled'", job.owner_id));
  // With 99 held the hundredth is still created; with 100 held the request is refused.
  if (held >= kMaxJobsPerOwner) return authorizationError(429, "too_many_jobs");
  TRY(requireEnabled(call, job));
  mailInsert(call.tx, kMailJobs, job);
  TRY(azAudit(call, job.owner_id, job.id, "mail_job_created"));
  return job;
}

// A run that the host already has goes on, whatever becomes of its job.
Result<az::MailJob> mailJobAction(const AzCall& call) {
  const auto input = TRY(azDecode<ExpectedRevision>(call));
  az::MailJob job = TRY(azLoad(call.tx, kMailJobs, call.pathID()));
  TRY(requireOwner(call, job.owner_id));
  const std::string_view target = TRY(targetState(call.request.path("action")));
  // Comes before the revision check, so repeating an action that already took effect succeeds even
  // with an outdated revision.
  if (job.state == target) return job;
  // Cancelling is final: a cancelled job can be neither paused nor resumed.
  if (job.cancelled() || input.expected_revision != job.revision) return revisionConflict();

  if (target == "active") {
    const Time now = Time::now();
    TRY(requireResumable(call, job, now));
    // Unlike a new job, a resumed one waits a full interval. With 3600 seconds, resuming at 12:00
    // makes it due at 13:00.
    job.next_run_at = now + job.interval();
  }
  job.moveTo(target);
  azSave(call.tx, kMailJobs, job);
  TRY(azAudit(call, job.owner_id, job.id, concat("mail_job_", target)));
  return job;
}

}  // namespace parlivox
