/*
 * Lets the programs that run for an agent claim, renew and release its voice lease and its
 * automatic-reply lease. Both handlers take the same path in one transaction: check that the
 * device is registered, apply expiries, read the lease, refuse a rival, write the new state. The
 * order matters, because reading does not look at the deadline and writing does not look at the
 * holder. A voice lease then also affects the agent's calls, while a reply lease just announces a
 * change.
 */
#include "runtimes/lease_routes.h"

#include "calls/expiry.h"
#include "calls/leases.h"
#include "core/transaction.h"

namespace parlivox {
namespace {

// Runs anew from each renewal: one made at 12:00:40 moves the end to 12:01:40, however much of the
// old term was left.
constexpr auto kLeaseTerm = 60s;

struct LeaseRequest {
  std::string runtime_id;
  std::optional<bool> ready;  // true claims or renews, false releases

  // Has to be asked before `ready` is used, since the code further on dereferences it without a
  // check. A missing `ready` is thus refused and not taken for a release.
  bool valid() const { return validRuntimeID(runtime_id) && ready.has_value(); }
};
BOOST_DESCRIBE_STRUCT(LeaseRequest, (), (runtime_id, ready))

struct VoiceRequest : LeaseRequest, VideoCapability {};
BOOST_DESCRIBE_STRUCT(VoiceRequest, (LeaseRequest, VideoCapability), ())

// An agent's lease as it stands. Without a row it is neither ready nor the caller's.
struct Lease : VideoCapability {
  bool ready = false;
  // True when runtime, device and instance all match. A program that restarts under a new runtime
  // id is therefore a stranger to its own earlier lease while that is still ready.
  bool held_by_caller = false;

  // Anyone may take over a lease that is down, but only its holder may renew or release it.
  bool refuses(const LeaseRequest& input) const { return !held_by_caller && (ready || !*input.ready); }
};
BOOST_DESCRIBE_STRUCT(Lease, (VideoCapability), (ready, held_by_caller))

struct VoiceAnswer {
  std::string runtime_id;
  bool realtime_audio = false;
  bool video_input = false;
  bool video_output = false;
  OmitNull<Time> expires_at;
};
BOOST_DESCRIBE_STRUCT(VoiceAnswer, (), (runtime_id, realtime_audio, video_input, video_output, expires_at))

struct ReplyAnswer {
  std::string runtime_id;
  bool auto_reply_ready = false;
  OmitNull<Time> expires_at;
};
BOOST_DESCRIBE_STRUCT(ReplyAnswer, (), (runtime_id, auto_reply_ready, expires_at))

Result<> requireRegistered(const Querier& tx, const Actor& caller, std::string_view message) {
  // The last condition keeps a caller without an instance id from matching a device row whose
  // instance is empty too.
  const bool registered = TRY(
      tx.exists("SELECT FROM devices WHERE user_id = $1 AND device_id = $2 AND instance_id = $3 AND instance_id <> ''",
          caller.user.id, caller.device_id, caller.instance_id));
  if (!registered) return fail(409, "agent_runtime_required", message);
  return {};
}

// `source` is the end of a select list, and the lease's table.
Result<Lease> readLease(const Querier& tx, std::string_view source, const Actor& caller, const LeaseRequest& input) {
  // `source` becomes part of the SQL text, so it must be a fixed string from the code; what the
  // caller sends goes through parameters.
  const auto lease =
      TRY(tx.optional<Lease>(concat("SELECT (runtime_id, device_id, instance_id) = ($3, $4, $5) AS held_by_caller, ",
                                 source, " WHERE user_id = $1 AND org_id = $2"),
          caller.user.id, caller.user.org_id, input.runtime_id, caller.device_id, caller.instance_id));
  return lease.value_or(Lease());
}

// Claims, renews or releases alike, and gives the end of a lease that is now ready. A runtime that renews counts as
// its agent's presence.
Result<std::optional<Time>> writeLease(Transaction& tx, std::string_view table, const Actor& caller,
    const LeaseRequest& input) {
  const bool ready = *input.ready;
  // There is one row per user, and a conflict overwrites its holder unconditionally, so
  // Lease::refuses must have been asked earlier in the same transaction. A release keeps the row,
  // marks it not ready and sets its end to the present moment. Like `source` above, `table` must
  // be fixed text.
  const auto expires_at = TRY(tx.one<Time>(concat("INSERT INTO ", table, R"sql(
        (user_id, org_id, runtime_id, device_id, instance_id, ready, expires_at, updated_at)
      VALUES ($1, $2, $3, $4, $5, $6, parlivox_now() + $7::interval, parlivox_now())
      ON CONFLICT (user_id) DO UPDATE
      SET org_id = $2, runtime_id = $3, device_id = $4, instance_id = $5, ready = $6,
          expires_at = excluded.expires_at, updated_at = excluded.updated_at
      RETURNING expires_at)sql"),
      caller.user.id, caller.user.org_id, input.runtime_id, caller.device_id, caller.instance_id, ready,
      ready ? kLeaseTerm : 0s));
  // A release has no end to report and does not count as a sign of presence.
  if (!ready) return std::nullopt;
  tx.defer("UPDATE devices SET last_seen = parlivox_now() WHERE user_id = $1 AND device_id = $2", caller.user.id,
      caller.device_id);
  tx.defer("UPDATE users SET last_seen = parlivox_now() WHERE id = $1", caller.user.id);
  return expires_at;
}

// Brings the agent's flags and its calls in line with its voice lease.
Result<> applyVoiceLease(App& app, Transaction& tx, const User& agent, const Lease& before, bool ready,
    VideoCapability video) {
  // Kept apart from writeLease, which also serves the reply table and does not name these columns.
  // It has to run after writeLease, since a first claim has no row to update before that.
  tx.defer("UPDATE agent_audio_sessions SET video_input = $2, video_output = $3 WHERE user_id = $1", agent.id,
      video.video_input, video.video_output);
  TRY(setAudioAvailable(app, tx, agent.id, ready, video));
  const VideoCapability& had = before;
  // True when something the lease offered is gone. Input and output before, input alone now: the
  // intersection is smaller than before, so video calls end. Input before, both now: nothing is
  // lost and they go on. A lease that was down had nothing to lose.
  if (before.ready && (had & video) != had) TRY(endVideoCalls(tx, agent.id, agent.org_id));
  // Run a second time after a release, because the run at the start of the request still saw the
  // lease as ready.
  if (!ready) TRY(expireCalls(app, tx));
  return {};
}

Result<Response> agentAudioSession(App& app, Request& request) {
  const Actor& caller = actor(request);
  if (!caller.user.isAgent()) return fail(403, "agent_only", "仅供 Agent 语音运行程序使用");
  const auto input = TRY(decode<VoiceRequest>(request));
  if (!input.valid()) return fail(400, "invalid_audio_runtime", "请提供 16 至 128 位随机运行编号和 ready 状态");
  const bool ready = *input.ready;
  // A release offers no video whatever the body says: with `ready` false both flags are masked to
  // false. With `ready` true they pass unchanged.
  const VideoCapability video = input & VideoCapability{ready, ready};

  auto tx = TRY(begin(app, request.context()));
  TRY(requireRegistered(tx, caller, "请先注册当前 Agent 设备与实例"));
  TRY(expireCalls(app, tx));
  // Must follow the expiry step: the query has no condition on the deadline, so a lapsed lease
  // that was still marked ready would block a new program.
  const Lease before = TRY(readLease(tx, "ready, video_input, video_output FROM agent_audio_sessions", caller, input));
  // If another runtime is ready, claim and release are both refused. If the lease is down or has
  // no row, a claim passes but a release from a stranger gets a 409.
  if (before.refuses(input)) {
    // A plain failure would leave the transaction uncommitted and so undo the expiries applied
    // above, which hold whether or not this caller gets the lease.
    return refuseKeepingExpiries(tx,
        fail(409, "audio_runtime_conflict", "语音运行编号不属于当前租约，或已有其他语音程序在线"));
  }
  const auto expires_at = TRY(writeLease(tx, "agent_audio_sessions", caller, input));
  TRY(applyVoiceLease(app, tx, caller.user, before, ready, video));
  TRY(tx.commit());
  // Reports the masked flags, so the program sees what is in force and not what it asked for.
  return writeJSON(200, VoiceAnswer{input.runtime_id, ready, video.video_input, video.video_output, expires_at});
}

Result<Response> agentReplySession(App& app, Request& request) {
  const Actor& caller = actor(request);
  if (!caller.user.isAgent()) return fail(403, "agent_only", "仅供已就绪的数字员工自动回复宿主使用");
  const auto input = TRY(decode<LeaseRequest>(request));
  if (!input.valid()) return fail(400, "invalid_reply_runtime", "请提供16至128位随机运行编号和ready状态");

  auto tx = TRY(begin(app, request.context()));
  TRY(requireRegistered(tx, caller, "请先注册当前员工设备与实例"));
  TRY(expireReplySessions(app, tx));
  const Lease before = TRY(readLease(tx, "ready FROM agent_reply_sessions", caller, input));
  if (before.refuses(input)) {
    return refuseKeepingExpiries(tx,
        fail(409, "reply_runtime_conflict", "已有其他自动回复宿主就绪，或运行编号不属于当前租约"));
  }
  const auto expires_at = TRY(writeLease(tx, "agent_reply_sessions", caller, input));
  // A renewal goes from ready to ready and stays silent, so regular renewals cause no stream of
  // events. A first claim and a release do change the state and are announced.
  if (before.ready != *input.ready) TRY(emitReplyAvailability(app, tx, caller.user.id));
  TRY(tx.commit());
  return writeJSON(200, ReplyAnswer{input.runtime_id, *input.ready, expires_at});
}

}  // namespace

// Both handlers rely on an identified caller and test for themselves that it is an agent, so a
// signed-in human gets a 403.
void registerRuntimeLeases(Router& authenticated) {
  authenticated.add("POST /v1/agent-audio-session", agentAudioSession, featureFail);
  authenticated.add("POST /v1/agent-reply-session", agentReplySession, featureFail);
}

}  // namespace parlivox
