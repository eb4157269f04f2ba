/*
 * Serves the HTTP side of calls: creating, listing and reading them, acting on them, and handing
 * out access to the media room. Handlers for existing calls open with `beginCurrent`, which
 * expires overdue calls before any state is judged; those for a single call then go through
 * `callAccess`, which admits only its two parties. A call starts out ringing in `createCall`,
 * moves as `callTransition` allows, and yields a media token only while accepted. The expiries are
 * written in the handler's own transaction, so even handlers that merely read must commit.
 */
#include "calls/routes.h"

#include "calls/call.h"
#include "calls/expiry.h"
#include "calls/leases.h"
#include "calls/media_service.h"
#include "calls/rooms.h"
#include "core/transaction.h"
#include "files/file.h"
#include "foundation/crypto.h"

namespace parlivox {
namespace {

constexpr size_t kMaxClientCallIDBytes = 128;
// Added to the database's clock, not this server's, to give the `expires_at` of a new call.
constexpr auto kRingTime = 45s;
constexpr int kMaxListedCalls = 100;

struct CallInput {
  std::string callee_id;
  std::string conversation_id;
  // Chosen by the client and looked up together with the caller, so a repeated request finds the
  // call that the first one made.
  std::string client_call_id;
  std::string mode;
};
BOOST_DESCRIBE_STRUCT(CallInput, (), (callee_id, conversation_id, client_call_id, mode))

struct ActionInput {
  std::string action;
};
BOOST_DESCRIBE_STRUCT(ActionInput, (), (action))

struct MediaAccess {
  // `callToken` fills this struct by position, so the order of the fields must match its list.
  std::string url;
  std::string token;
  std::string room_name;
  std::string mode;
  bool video_input = false;
  // Output is the sending side: the party's own value also decides whether its token allows a
  // camera.
  bool video_output = false;
  bool peer_video_input = false;
  bool peer_video_output = false;
};
BOOST_DESCRIBE_STRUCT(MediaAccess, (),
    (url, token, room_name, mode, video_input, video_output, peer_video_input, peer_video_output))

// So that every answer reflects what has expired.
Result<Transaction> beginCurrent(App& app, const Request& request) {
  auto tx = TRY(begin(app, request.context()));
  TRY(expireCalls(app, tx));
  return tx;
}

// The query matches on the organisation and both parties as well as the id, so an outsider gets
// the same no-rows error as for a call that does not exist. The conversation is then checked too,
// since being a party to the call is not enough by itself.
Result<Call> callAccess(const App& app, const Querier& db, std::string_view id, const Actor& caller) {
  auto call = TRY(db.one<Call>(selectCalls("WHERE c.id = $1 AND c.org_id = $2 AND $3 IN (c.caller_id, c.callee_id)"),
      id, caller.user.org_id, caller.user.id));
  TRY(fileScope(app, db, call.conversation_id, caller));
  return call;
}

Result<CallInput> readCallInput(const Request& request) {
  auto input = TRY(decode<CallInput>(request));
  // Must precede the check below, which would refuse an empty mode.
  if (input.mode.empty()) input.mode = "audio";
  if (!oneOf(input.mode, {"audio", "video"})) return fail(400, "invalid_call_mode", "通话模式只能是 audio 或 video");
  // Nobody can call themselves. The length is counted in bytes: 128 pass, 129 do not.
  if (input.callee_id.empty() || input.callee_id == actor(request).user.id || input.conversation_id.empty() ||
      input.client_call_id.empty() || input.client_call_id.size() > kMaxClientCallIDBytes) {
    return fail(400, "invalid_call", "请选择单聊联系人并提供有效的通话请求编号");
  }
  return input;
}

// True only if the conversation is direct, the callee is a member of it and of the caller's
// organisation, and both users have `realtime_audio`. One missing join partner leaves no row, so
// the refusal cannot say which condition failed.
Result<bool> canTalk(const Querier& tx, const CallInput& input, const User& caller) {
  return tx.exists(R"sql(
      SELECT FROM conversations c
      JOIN conversation_members m ON m.conversation_id = c.id
      JOIN users callee ON callee.id = m.user_id AND callee.org_id = $3 AND callee.realtime_audio
      JOIN users caller ON caller.id = $4 AND caller.realtime_audio
      WHERE c.id = $1 AND c.kind = 'direct' AND callee.id = $2)sql",
      input.conversation_id, input.callee_id, caller.org_id, caller.id);
}

Result<Call> startRinging(Transaction& tx, const CallInput& input, const User& caller) {
  // Either person in either role counts: if A wants to call B while C is ringing B, B is found as
  // a callee and the answer is `busy`.
  const bool busy = TRY(tx.exists(concat("SELECT FROM calls c WHERE ", kCallLive,
                                      " AND (c.caller_id IN ($1, $2) OR c.callee_id IN ($1, $2))"),
      caller.id, input.callee_id));
  if (busy) return fail(409, "busy", "对方或你正在通话中");

  // What each side can do with video is stored with the call. `effectiveVideo` later combines it
  // with the current ability, so a right gained during the call adds nothing to it.
  const VideoCapability callers = TRY(participantVideo(tx, caller.org_id, caller.id, input.mode));
  const VideoCapability callees = TRY(participantVideo(tx, caller.org_id, input.callee_id, input.mode));
  auto call = TRY(tx.one<Call>(returningCall(R"sql(
      INSERT INTO calls AS c (id, org_id, conversation_id, caller_id, callee_id, client_call_id, state, expires_at, mode,
                              caller_video_input, caller_video_output, callee_video_input, callee_video_output)
      VALUES ($1, $2, $3, $4, $5, $6, 'ringing', parlivox_now() + $7::interval, $8, $9, $10, $11, $12))sql"),
      newID(), caller.org_id, input.conversation_id, caller.id, input.callee_id, input.client_call_id, kRingTime,
      input.mode, callers.video_input, callers.video_output, callees.video_input, callees.video_output));
  // Queued before the commit in `createCall`, as part of the same transaction.
  announceCall(tx, caller.org_id, call);
  return call;
}

// Creates a call at most once per caller and `client_call_id`. A new call gives 201; a repeated
// request gives 200 with the earlier call in whatever state it has reached by now.
Result<Response> createCall(App& app, Request& request) {
  const Actor& caller = actor(request);
  const CallInput input = TRY(readCallInput(request));

  auto tx = TRY(begin(app, request.context()));
  TRY(fileScope(app, tx, input.conversation_id, caller));
  // Has to come before the busy check in `startRinging`, or a ring that has run out could still
  // block a new call.
  TRY(expireCalls(app, tx));
  // Looked up before the other checks: a client that retries would otherwise be told `busy`
  // because of its own ringing call.
  const auto earlier = TRY(tx.optional<Call>(selectCalls("WHERE c.caller_id = $1 AND c.client_call_id = $2"),
      caller.user.id, input.client_call_id));
  if (earlier) {
    // The same number with another callee, conversation or mode is a different request, and must
    // not be answered with the old call.
    if (earlier->callee_id != input.callee_id || earlier->conversation_id != input.conversation_id ||
        earlier->mode != input.mode) {
      return fail(409, "idempotency_conflict", "通话请求编号已被其他请求使用");
    }
    TRY(tx.commit());
    return writeJSON(200, *earlier);
  }
  if (!TRY(canTalk(tx, input, caller.user))) {
    return refuseKeepingExpiries(tx, fail(400, "audio_unavailable", "双方须在单聊中且支持实时语音"));
  }
  const Call call = TRY(startRinging(tx, input, caller.user));
  TRY(tx.commit());
  return writeJSON(201, call);
}

Result<Response> listCalls(App& app, Request& request) {
  const User& caller = actor(request).user;
  auto tx = TRY(beginCurrent(app, request));
  // The join on the members drops calls of conversations that the caller has since left, although
  // it was a party to them.
  const auto calls = TRY(tx.all<Call>(selectCalls(R"sql(
      JOIN conversation_members m ON m.conversation_id = c.conversation_id AND m.user_id = $2
      WHERE c.org_id = $1 AND $2 IN (c.caller_id, c.callee_id)
      ORDER BY c.created_at DESC
      LIMIT $3)sql"),
      caller.org_id, caller.id, kMaxListedCalls));
  TRY(tx.commit());
  return writeItems(calls);
}

Result<Response> getCall(App& app, Request& request) {
  auto tx = TRY(beginCurrent(app, request));
  const Call call = TRY(callAccess(app, tx, request.path("id"), actor(request)));
  TRY(tx.commit());
  return writeJSON(200, call);
}

// The state that the call must take. Repeating the action that led to its present state is no error.
Result<std::string_view> callTransition(std::string_view user_id, std::string_view action, const Call& call) {
  // Passes if the call is in `from`, or already in `to`. A second "accept" on an accepted call
  // gives "accepted" again, while "accept" on a cancelled one gives 409.
  const auto move = [&](std::string_view from, std::string_view to) -> Result<std::string_view> {
    if (call.state != from && call.state != to) return fail(409, "call_state", "当前通话状态不允许此操作");
    return to;
  };
  // `callAccess` has admitted only the two parties, so whoever is not the callee is the caller.
  const bool callee = user_id == call.callee_id;
  if (action == "accept") return callee ? move("ringing", "accepted") : fail(403, "forbidden", "仅被叫方可接听");
  if (action == "reject") return callee ? move("ringing", "rejected") : fail(403, "forbidden", "仅被叫方可拒接");
  if (action == "cancel") return callee ? fail(403, "forbidden", "仅主叫方可取消呼叫") : move("ringing", "cancelled");
  // Either party may hang up, but only an accepted call: one that still rings is rejected or
  // cancelled instead.
  if (action == "hangup") return move("accepted", "ended");
  return fail(400, "invalid_action", "未知通话操作");
}

Result<Response> actCall(App& app, Request& request) {
  const Actor& caller = actor(request);
  const auto input = TRY(decode<ActionInput>(request));

  auto tx = TRY(beginCurrent(app, request));
  Call call = TRY(callAccess(app, tx, request.path("id"), caller));
  const auto next = callTransition(caller.user.id, input.action, call);
  if (!next) return refuseKeepingExpiries(tx, Failure(next.error()));
  // A repeated action changes nothing, so it must not move the timestamps, announce the call or
  // record it a second time.
  if (*next != call.state) {
    // Accepting sets `accepted_at` and leaves `ended_at` null. Any other move sets `ended_at` and
    // keeps `accepted_at`, so a call that was hung up has both, and a rejected one only
    // `ended_at`.
    call = TRY(tx.one<Call>(returningCall(R"sql(
        UPDATE calls c
        SET state = $2,
            accepted_at = CASE WHEN $2 = 'accepted' THEN parlivox_now() ELSE c.accepted_at END,
            ended_at = CASE WHEN $2 <> 'accepted' THEN parlivox_now() END
        WHERE c.id = $1)sql"),
        call.id, *next));
    announceCall(tx, caller.user.org_id, call);
    TRY(recordCall(tx, caller.user.org_id, call));
  }
  TRY(tx.commit());
  return writeJSON(200, call);
}

// Video flows in a direction only if it could when the call was created, and still can.
Result<VideoCapability> effectiveVideo(const Querier& tx, std::string_view org_id, const Call& call,
    std::string_view party_id) {
  const VideoCapability current = TRY(participantVideo(tx, org_id, party_id, call.mode));
  // Whoever is not the caller is read as the callee, so `party_id` must be one of the two.
  const auto captured = TRY(tx.one<VideoCapability>(R"sql(
      SELECT CASE caller_id WHEN $2 THEN caller_video_input ELSE callee_video_input END AS video_input,
             CASE caller_id WHEN $2 THEN caller_video_output ELSE callee_video_output END AS video_output
      FROM calls WHERE id = $1)sql",
      call.id, party_id));
  return current & captured;
}

Result<Response> callToken(App& app, Request& request) {
  const User& party = actor(request).user;
  auto tx = TRY(beginCurrent(app, request));
  const Call call = TRY(callAccess(app, tx, request.path("id"), actor(request)));
  // Before acceptance there must be no room, and a token would let its holder into one.
  if (!call.accepted()) return refuseKeepingExpiries(tx, fail(409, "call_state", "接听后才可连接通话音频"));
  TRY(requireMediaService(app.config));

  // Used only to tell the party what video the other side has; the token is for the party alone.
  const std::string& peer_id = party.id == call.callee_id ? call.caller_id : call.callee_id;
  const VideoCapability own = TRY(effectiveVideo(tx, party.org_id, call, party.id));
  const VideoCapability peers = TRY(effectiveVideo(tx, party.org_id, call, peer_id));
  const std::string room = roomOf(call.id);
  const std::string token = TRY(participantToken(app.config, party.id, room, /*camera=*/own.video_output));
  TRY(tx.commit());
  return writeJSON(200, MediaAccess{app.config.livekit_url, token, room, call.mode, own.video_input, own.video_output,
                            peers.video_input, peers.video_output});
}

}  // namespace

void registerCalls(Router& open, Router& authenticated) {
  authenticated.add("POST /v1/calls", createCall, featureFail);
  authenticated.add("GET /v1/calls", listCalls, featureFail);
  authenticated.add("GET /v1/calls/{id}", getCall, featureFail);
  authenticated.add("POST /v1/calls/{id}/actions", actCall, featureFail);
  authenticated.add("POST /v1/calls/{id}/token", callToken, featureFail);
  // The media service is no signed-in user. This route is open, and the handler checks the
  // signature itself.
  open.add("POST /v1/livekit/webhook", liveKitWebhook, featureFail);
}

}  // namespace parlivox
