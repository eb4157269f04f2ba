/*
 * Takes due jobs from `push_delivery`, sends them through the provider one after another and
 * writes the outcome back to the job's row. A pass commits its claim first, so no claim
 * transaction stays open during the slow provider calls. Each job is then checked against the
 * current state of session, membership and call, turned into a notification, sent and recorded.
 * The row's state, attempt count and next due time are all that links one pass to the next, so a
 * job that is lost midway comes back by its due time alone.
 */
#include "push/worker.h"

#include "calls/call.h"
#include "core/transaction.h"
#include "foundation/crypto.h"
#include "foundation/text.h"

namespace parlivox {
namespace {

// The jobs of a pass are claimed together but sent in turn, so they share one lease: 20 jobs in 3
// minutes leave 9 seconds each on average. Raise this number with the lease in mind, or another
// pass may claim the last jobs while this one is still working.
constexpr int kJobsPerPass = 20;
// Attempts are counted when a job is claimed, so a pass that stops before it records an outcome
// uses one up too.
constexpr int kMaxAttempts = 8;

// A job whose outcome is never recorded is claimed again after this.
constexpr auto kClaimLease = 3min;

// It must never change: phones compare binding ids with the one that they were given.
constexpr std::string_view kBindingLabel = "parlivox/push-login1:";

// One row of the claim query. `user_id` comes from the event and `session_id` from the queue;
// requireStillWanted checks that the two belong together.
struct PushJob {
  int64_t event_id = 0;
  std::string session_id;
  std::string push_id;
  std::string type;
  std::string conversation_id;
  std::string user_id;
  json::Raw data;
  Time created_at;
  int attempts = 0;  // this one included

  bool isCall() const { return type == "call.updated"; }
};
BOOST_DESCRIBE_STRUCT(PushJob, (),
    (event_id, session_id, push_id, type, conversation_id, user_id, data, created_at, attempts))

// No content: the app fetches that itself.
struct PushPayload {
  std::string binding_id;
  OmitEmpty<std::string> call_id;
  std::string conversation_id;
  int64_t event_id = 0;
  // Set for calls alone. For the rest it stays null, and notificationFor counts the lifetime from
  // the event's creation.
  OmitNull<Time> expires_at;
  std::string org_id;
  std::string recipient_id;
  std::string type;
};
BOOST_DESCRIBE_STRUCT(PushPayload, (),
    (binding_id, call_id, conversation_id, event_id, expires_at, org_id, recipient_id, type))

std::string shortDigest(std::string_view text) {
  // The same text must give the same digest each time: phones compare binding ids, and the
  // provider recognises a repeat by its request id.
  return hash(text).substr(0, kIDLength);
}

Result<std::vector<PushJob>> claimPush(App& app, const Context& context) {
  auto tx = TRY(begin(app, context));
  // Locked rows are skipped, so passes that run side by side take different jobs. `inflight` is
  // among the states so that a claim without an outcome can be taken again once its lease is over.
  // A pending job with 0 attempts, claimed at 12:00, becomes inflight with 1 attempt and is due
  // again at 12:03. The outer ordering is needed because RETURNING promises none.
  auto jobs = TRY(tx.all<PushJob>(R"sql(
      WITH claimed AS (
        UPDATE push_delivery
        SET state = 'inflight', attempts = attempts + 1, next_attempt_at = parlivox_now() + $3::interval
        WHERE (event_id, session_id) IN (
          SELECT event_id, session_id FROM push_delivery
          WHERE state IN ('pending', 'retry', 'inflight') AND next_attempt_at <= parlivox_now() AND attempts < $1
          ORDER BY event_id
          LIMIT $2 FOR UPDATE SKIP LOCKED)
        RETURNING event_id, session_id, attempts)
      SELECT claimed.*, s.push_id, e.type, e.conversation_id, e.user_id, e.data, e.created_at
      FROM claimed JOIN events e ON e.id = claimed.event_id JOIN sessions s ON s.id = claimed.session_id
      ORDER BY claimed.event_id)sql",
      kMaxAttempts, kJobsPerPass, kClaimLease));
  // Has to come before the sending: it frees the row locks and lets other passes see the new due
  // times.
  TRY(tx.commit());
  return jobs;
}

Result<> requireStillWanted(const Querier& db, const PushJob& job) {
  // The push id must still be the one read at the claim, so a phone that has since registered anew
  // or signed out is not sent this job. Calls pass regardless of the message switch, and an event
  // without a conversation skips the membership test.
  const bool wanted = TRY(db.exists(R"sql(
      SELECT FROM sessions
      WHERE id = $1 AND user_id = $2 AND push_id = $3 AND push_provider = 'getui' AND expires_at > parlivox_now()
        AND ($4 OR push_messages_enabled)
        AND ($5 = '' OR EXISTS (SELECT FROM conversation_members WHERE conversation_id = $5 AND user_id = $2)))sql",
      job.session_id, job.user_id, job.push_id, job.isCall(), job.conversation_id));
  if (!wanted) return fail(403, "revoked", "通知访问权限已撤销");
  return {};
}

Result<Call> ringingCall(const Querier& db, const PushJob& job) {
  // The event's data serves for the call's id alone. The call is read afresh, since it may have
  // been answered or ended after the event was written, and it must have this user as its callee.
  const std::string id = TRY(json::decodeLenient<Call>(job.data.text)).id;
  auto call = TRY(db.one<Call>(selectCalls("WHERE c.id = $1 AND c.callee_id = $2"), id, job.user_id));
  if (!call.ringing()) return fail(410, "expired", "此来电已结束或已接听");
  return call;
}

// Judged at the moment of sending. A refusal means that the job is never to be delivered.
Result<Notification> notificationFor(const Querier& db, const PushJob& job) {
  TRY(requireStillWanted(db, job));
  const auto org_id =
      TRY(db.one<std::string>("SELECT org_id FROM users WHERE id = $1 AND deleted_at IS NULL", job.user_id));
  // An authorization request goes out under the type of an ordinary message; other types keep
  // their names.
  PushPayload payload{
      .binding_id = pushBinding(job.session_id),
      .conversation_id = job.conversation_id,
      .event_id = job.event_id,
      .org_id = org_id,
      .recipient_id = job.user_id,
      .type = job.type == "authorization.requested" ? "message.created" : job.type,
  };
  if (job.isCall()) {
    const Call call = TRY(ringingCall(db, job));
    payload.call_id = call.id;
    payload.expires_at = call.expires_at;
  }
  // A message event of 10:00 that is sent at 11:30 gets 30 minutes, and at 12:00 the result is
  // zero and it is refused. A call has its own, separate deadline.
  const Duration time_to_live = payload.expires_at.value_or(job.created_at + kNotificationLifetime) - Time::now();
  if (time_to_live <= Duration::zero()) return fail(410, "expired", "通知已过期");

  // The request id is made of event and session without the attempt number. A retry therefore
  // repeats it, while two sessions that get the same event have different ones.
  return Notification{
      .request_id = shortDigest(concat(std::to_string(job.event_id), ":", job.session_id)),
      .push_id = job.push_id,
      .event_id = job.event_id,
      .is_call = job.isCall(),
      .payload = json::encode(payload),
      .time_to_live = time_to_live,
  };
}

Result<> deliver(App& app, const Context& context, GetuiClient& provider, const PushJob& job) {
  const Notification notification = TRY(notificationFor(app.db.querier(context), job));
  return provider.send(context, notification);
}

struct Outcome {
  std::string state;
  std::string last_error;
};

// `attempts` already includes this try, so a failure at 7 leads to a retry and one at 8 is final.
// A refusal ends the job at once and keeps its code; other errors are stored as
// `provider_unavailable`, whichever step they came from.
Outcome outcomeOf(const PushJob& job, const Result<>& delivered) {
  if (delivered) return {"sent", ""};
  if (delivered.error().refused()) return {"skipped", delivered.error().code};
  return {job.attempts < kMaxAttempts ? "retry" : "failed", "provider_unavailable"};
}

Result<> record(App& app, const Context& context, const PushJob& job, const Outcome& outcome) {
  // Doubles with each attempt: 2 seconds after the first, 4 after the second, 128 after the
  // seventh. The clamp keeps the shift within 0 to 8. The time is also written for finished jobs,
  // where it has no effect because the claim does not select their states.
  const std::chrono::seconds back_off(1 << std::clamp(job.attempts, 0, kMaxAttempts));
  auto tx = TRY(begin(app, context));
  tx.defer(
      "UPDATE push_delivery SET state = $3, last_error = $4, next_attempt_at = $5 WHERE event_id = $1 AND session_id = $2",
      job.event_id, job.session_id, outcome.state, outcome.last_error, Time::now() + back_off);
  return tx.commit();
}

}  // namespace

std::string pushBinding(std::string_view session_id) {
  return shortDigest(concat(kBindingLabel, session_id));
}

void PushSweep::operator()(App& app, const Context& context) const {
  // A failed claim counts as an empty one, and the jobs wait for a later pass.
  for (const PushJob& job : claimPush(app, context).value_or(std::vector<PushJob>())) {
    // The jobs not yet reached stay inflight. They return when their lease is over, with one
    // attempt spent.
    if (context.ended()) return;
    const Outcome outcome = outcomeOf(job, deliver(app, context, *provider_, job));
    // If the outcome cannot be stored, the row is still inflight and the job may be sent again,
    // under the same request id.
    std::ignore = record(app, context, job, outcome);
  }
}

}  // namespace parlivox
