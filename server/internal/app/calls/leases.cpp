/*
 * Decides whether an agent's voice and reply leases still hold, and carries the result over to its
 * flags and presence. Expiry clears `ready` on lapsed leases, then announces the agents concerned;
 * for voice it also resets their call flags on the user row. The SQL fragments are shared by the
 * updates and by the check for due work, so that both judge a lease alike. They all expect the
 * lease table under the alias `lease`.
 */
#include "calls/leases.h"

#include "core/user.h"
#include "foundation/text.h"

namespace parlivox {
namespace {

// The outer brackets matter: `whereLapsed` puts NOT in front, which must negate the whole
// condition.
std::string leaseLive() {
  return concat("(", kLeaseHeld, R"sql( AND EXISTS (
      SELECT FROM users agent WHERE agent.id = lease.user_id AND agent.org_id = lease.org_id AND agent.deleted_at IS NULL)))sql");
}

// Agents whose call flags have outlived their voice lease, or were set some other way while it was down.
constexpr std::string_view kStaleFlags = R"sql(
    SELECT u.id FROM agent_audio_sessions lease JOIN users u ON u.id = lease.user_id
    WHERE NOT lease.ready AND u.deleted_at IS NULL AND (u.realtime_audio OR u.video_input OR u.video_output))sql";

// Asking for `ready` leaves out leases that were ended before, so they are not announced again.
std::string whereLapsed() {
  return concat(" WHERE lease.ready AND NOT ", leaseLive());
}

// No user means that nothing changed or the agent is deleted. `online` comes first, so that the
// announcement carries the presence.
void announceWithPresence(const App& app, Transaction& tx, std::optional<User> user) {
  if (!user) return;
  online(app, *user);
  announceMember(tx, *user);
}

}  // namespace

Result<VideoCapability> participantVideo(const Querier& db, std::string_view org_id, std::string_view user_id,
    std::string_view mode) {
  if (mode != "video") return VideoCapability{};
  // The lease condition belongs in the join. In WHERE it would drop people, who need no lease, and
  // agents without a live one, and `db.one` would find no row.
  static const std::string sql = concat(R"sql(
      SELECT CASE u.kind WHEN 'human' THEN u.video_input ELSE lease.video_input END AS video_input,
             CASE u.kind WHEN 'human' THEN u.video_output ELSE lease.video_output END AS video_output
      FROM users u LEFT JOIN agent_audio_sessions lease ON lease.user_id = u.id AND )sql",
      leaseLive(), " WHERE u.id = $1 AND u.org_id = $2 AND u.deleted_at IS NULL");
  return db.one<VideoCapability>(sql, user_id, org_id);
}

Result<> setAudioAvailable(const App& app, Transaction& tx, std::string_view user_id, bool audio,
    VideoCapability video) {
  // The comparison of the three flags makes this a no-op when they are already as asked: no row
  // comes back, so nothing is emitted.
  const std::string sql = returningUser(R"sql(
      UPDATE users u SET realtime_audio = $2, video_input = $3, video_output = $4
      WHERE u.id = $1 AND u.deleted_at IS NULL AND (u.realtime_audio, u.video_input, u.video_output) <> ($2, $3, $4))sql");
  auto changed = TRY(tx.optional<User>(sql, user_id, audio, video.video_input, video.video_output));
  announceWithPresence(app, tx, std::move(changed));
  return {};
}

Result<> emitReplyAvailability(const App& app, Transaction& tx, std::string_view user_id) {
  auto agent = TRY(tx.optional<User>(selectUsers("WHERE u.id = $1 AND u.deleted_at IS NULL"), user_id));
  announceWithPresence(app, tx, std::move(agent));
  return {};
}

Result<> expireReplySessions(const App& app, Transaction& tx) {
  const auto agent_ids =
      TRY(tx.all<std::string>(concat("UPDATE agent_reply_sessions lease SET ready = false, updated_at = parlivox_now()",
          whereLapsed(), " RETURNING lease.user_id")));
  for (const std::string& id : agent_ids) TRY(emitReplyAvailability(app, tx, id));
  return {};
}

Result<> expireAudioSessions(const App& app, Transaction& tx) {
  // Has to precede the query for `kStaleFlags`, which finds agents by the `ready` that this
  // clears.
  tx.defer(R"sql(
      UPDATE agent_audio_sessions lease
      SET ready = false, video_input = false, video_output = false, updated_at = parlivox_now())sql" +
           whereLapsed());
  const auto agent_ids = TRY(tx.all<std::string>(kStaleFlags));
  for (const std::string& id : agent_ids) TRY(setAudioAvailable(app, tx, id, false, {}));
  return {};
}

// The third part catches flags left on under a lease that is already down, which the first two
// miss. The result is a bare chain of ORs, so joining it with AND would need brackets.
std::string leaseExpiryDue() {
  return concat("EXISTS (SELECT FROM agent_reply_sessions lease", whereLapsed(), ")",  //
      " OR EXISTS (SELECT FROM agent_audio_sessions lease", whereLapsed(), ")",        //
      " OR EXISTS (", kStaleFlags, ")");
}

}  // namespace parlivox
