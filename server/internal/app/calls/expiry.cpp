#include "calls/expiry.h"

#include "calls/call.h"
#include "calls/leases.h"
#include "core/transaction.h"
#include "foundation/text.h"

namespace parlivox {
namespace {

// That the live call `c` has lost its reason to live. $1 is the time before which a party counts as gone.
constexpr std::string_view kCallOverdue = R"sql((
    (c.state = 'ringing' AND c.expires_at <= parlivox_now()) OR EXISTS (
      SELECT FROM users party
      WHERE party.id IN (c.caller_id, c.callee_id) AND (
        party.deleted_at IS NOT NULL
        OR NOT EXISTS (
          SELECT FROM conversation_members m WHERE m.conversation_id = c.conversation_id AND m.user_id = party.id)
        OR (c.state = 'accepted'
          AND GREATEST(COALESCE(party.last_seen, c.created_at), COALESCE(c.accepted_at, c.created_at)) < $1)
        OR EXISTS (SELECT FROM agent_audio_sessions voice WHERE voice.user_id = party.id AND NOT voice.ready)))))sql";

struct EndedCall : Call {
  std::string org_id;
};
BOOST_DESCRIBE_STRUCT(EndedCall, (Call), (org_id))

template <class... Values>
Result<> endCallsWhere(Transaction& tx, std::string_view condition, const Values&... values) {
  constexpr std::string_view kEnd = R"sql(
      UPDATE calls c
      SET state = CASE c.state WHEN 'ringing' THEN 'missed' ELSE 'ended' END, ended_at = parlivox_now(),
          media_closed = false
      WHERE )sql";
  const std::string sql = returningCall(concat(kEnd, kCallLive, " AND ", condition)) + ", c.org_id";
  const auto ended = TRY(tx.all<EndedCall>(sql, values...));
  for (const EndedCall& call : ended) {
    announceCall(tx, call.org_id, call);
    TRY(recordCall(tx, call.org_id, call));
  }
  return {};
}

// Whether a lease has lapsed or a live call has lost its reason to live. `cutoff` is as for `kCallOverdue`.
Result<bool> anythingDue(const Querier& db, Time cutoff) {
  static const std::string anything_due = concat("SELECT ", leaseExpiryDue(), " OR EXISTS (SELECT FROM calls c WHERE ",
      kCallLive, " AND ", kCallOverdue, ")");
  return db.one<bool>(anything_due, cutoff);
}

}  // namespace

Result<> expireCalls(App& app, Transaction& tx) {
  const Time cutoff = Time::now() - app.config.offline_after;
  if (!TRY(anythingDue(tx, cutoff))) return {};

  TRY(expireReplySessions(app, tx));
  TRY(expireAudioSessions(app, tx));
  return endCallsWhere(tx, kCallOverdue, cutoff);
}

Failure refuseKeepingExpiries(Transaction& tx, Failure refusal) {
  TRY(tx.commit());
  return refusal;
}

// Mostly nothing is due, and finding that out takes no lock. The caller is checked as `begin` would, and what falls
// due after the look is left as it would have been had the request come a moment sooner.
Result<> refreshAudioSessions(App& app, const Context& context) {
  const auto db = app.db.querier(context);
  TRY(checkCallerAgain(db, context));
  if (!TRY(anythingDue(db, Time::now() - app.config.offline_after))) return {};
  auto tx = TRY(begin(app, context));
  TRY(expireCalls(app, tx));
  return tx.commit();
}

Result<> endVideoCalls(Transaction& tx, std::string_view user_id, std::string_view org_id) {
  return endCallsWhere(tx, "c.mode = 'video' AND $1 IN (c.caller_id, c.callee_id) AND c.org_id = $2", user_id, org_id);
}

Result<> endCall(Transaction& tx, std::string_view call_id) {
  return endCallsWhere(tx, "c.id = $1", call_id);
}

}  // namespace parlivox
