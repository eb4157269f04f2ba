/*
 * Applies the media service's room events to calls, and closes rooms that must not stay open. A
 * webhook is verified, decoded and applied to its call in one transaction; the room itself is
 * closed only after that commit. The `media_closed` column links this path to `sweepMedia`: it is
 * cleared before a closing is tried and set after one succeeds, so the sweep finds what was left
 * open. Rooms of deleted calls have no such column and come from the table `deleted_call_rooms`.
 */
#include "calls/rooms.h"

#include "calls/call.h"
#include "calls/expiry.h"
#include "calls/media_service.h"
#include "core/transaction.h"

namespace parlivox {
namespace {

// Holds for deleted and for finished calls separately, so one `sweepMedia` tries at most twenty
// rooms.
constexpr int kRoomsPerPass = 10;

struct Room {
  std::string name;
};
BOOST_DESCRIBE_STRUCT(Room, (), (name))

struct Participant {
  std::string identity;
};
BOOST_DESCRIBE_STRUCT(Participant, (), (identity))

struct RoomEvent {
  std::string event;
  Room room;
  Participant participant;

  bool finished() const { return event == "room_finished"; }
};
BOOST_DESCRIBE_STRUCT(RoomEvent, (), (event, room, participant))

Failure invalidWebhook() {
  return fail(400, "invalid_webhook", "音频服务事件格式不正确");
}

Result<RoomEvent> readRoomEvent(const Config& config, const Request& request) {
  constexpr std::string_view kScheme = "Bearer ";
  TRY(requireMediaService(config));
  // The signature covers the body as sent, so the whole text is read and verified before any of it
  // is decoded.
  const std::string body = TRY_OR(request.body().readAll(http::kMaxBufferedBodyBytes), invalidWebhook());
  std::string_view token = request.header("Authorization");
  // A header without the scheme is taken whole as the token.
  if (token.starts_with(kScheme)) token.remove_prefix(kScheme.size());
  TRY(verifyWebhook(config, token, body));
  return TRY_OR(json::decodeLenient<RoomEvent>(body), invalidWebhook());
}

// Whether an accepted call cannot go on after this event.
Result<bool> endsCall(const Querier& tx, const RoomEvent& event, const Call& call) {
  // Someone who is neither caller nor callee ends the call for both parties, whatever else holds.
  const bool stranger = event.event == "participant_joined" && !call.hasParty(event.participant.identity);
  if (event.finished() || stranger) return true;
  // With one party gone from the conversation the count is 1, and 1 < 2 ends the call.
  return tx.one<bool>(
      "SELECT count(*) < 2 FROM conversation_members WHERE conversation_id = $1 AND user_id IN ($2, $3)",
      call.conversation_id, call.caller_id, call.callee_id);
}

// Gives whether the room is open although it must not be.
Result<bool> applyRoomEvent(App& app, const Context& context, const RoomEvent& event, std::string_view call_id) {
  auto tx = TRY(begin(app, context));
  const auto call = TRY(tx.optional<Call>(selectCalls("WHERE c.id = $1"), call_id));
  // A call that is missing or not accepted skips this block: its room has to close, unless the
  // event says that it already has.
  if (call && call->accepted()) {
    if (!TRY(endsCall(tx, event, *call))) return false;
    TRY(endCall(tx, call_id));
  }
  // Should the closing fail, the media pass tries again.
  if (!event.finished()) tx.defer("UPDATE calls SET media_closed = false WHERE id = $1", call_id);
  TRY(tx.commit());
  return !event.finished();
}

Result<> markMediaClosed(App& app, const Context& context, std::string_view call_id) {
  auto tx = TRY(begin(app, context));
  // A live call stays unmarked even though its room was just closed, because it may yet get a room
  // that needs closing later.
  tx.defer(concat("UPDATE calls c SET media_closed = true WHERE c.id = $1 AND NOT ", kCallLive), call_id);
  return tx.commit();
}

// Closing a room again does no harm (a room that is gone counts as closed), and the mark only spares the media pass
// that second closing. So the answer does not rest on the mark: one that fails is left to that pass.
Result<> retireRoom(App& app, const Context& context, std::string_view call_id) {
  TRY(closeMediaRoom(app.config, context, roomOf(call_id)));
  std::ignore = markMediaClosed(app, context, call_id);
  return {};
}

Result<> sweepDeletedMedia(App& app, const Context& context) {
  const auto db = app.db.querier(context);
  const auto call_ids =
      TRY(db.all<std::string>("SELECT call_id FROM deleted_call_rooms ORDER BY created_at LIMIT $1", kRoomsPerPass));
  for (const std::string& call_id : call_ids) {
    TRY(context.check());
    // The row is deleted only once the room is closed. A failure keeps it for a later pass and
    // does not hold up the next room.
    if (!closeMediaRoom(app.config, context, roomOf(call_id))) continue;
    std::ignore = db.exec("DELETE FROM deleted_call_rooms WHERE call_id = $1", call_id);
  }
  return {};
}

Result<> sweepFinishedMedia(App& app, const Context& context) {
  const auto call_ids = TRY(app.db.querier(context).all<std::string>(
      concat("SELECT c.id FROM calls c WHERE NOT c.media_closed AND NOT ", kCallLive, " ORDER BY c.ended_at LIMIT $1"),
      kRoomsPerPass));
  for (const std::string& call_id : call_ids) {
    TRY(context.check());
    std::ignore = retireRoom(app, context, call_id);
  }
  return {};
}

}  // namespace

Result<Response> liveKitWebhook(App& app, Request& request) {
  const RoomEvent event = TRY(readRoomEvent(app.config, request));
  // Other events, and rooms without the prefix, are acknowledged with 204 and change nothing.
  if (event.room.name.starts_with(kRoomPrefix) &&
      oneOf(event.event, {"room_started", "participant_joined", "room_finished"})) {
    // "call_7f" gives the call "7f".
    const std::string call_id = event.room.name.substr(kRoomPrefix.size());
    if (TRY(applyRoomEvent(app, request.context(), event, call_id))) TRY(retireRoom(app, request.context(), call_id));
  }
  return Response{.status = 204};
}

void sweepMedia(App& app, const Context& context) {
  std::ignore = sweepDeletedMedia(app, context);
  std::ignore = sweepFinishedMedia(app, context);
}

}  // namespace parlivox
