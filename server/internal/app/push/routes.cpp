/*
 * Keeps the push settings of the caller's login session and leads a tapped notification back to
 * its message. Registering, switching and clearing all write to the caller's row in `sessions`,
 * which the sweep in push/worker.cpp reads again just before it sends, so a change made here also
 * governs jobs that are already queued. Switching messages off and clearing also delete queued
 * jobs, in the same transaction as the change to the session. The lookup of a message needs no
 * session, just a user who may still see the conversation.
 */
#include "push/routes.h"

#include "core/transaction.h"
#include "push/worker.h"

namespace parlivox {
namespace {

// Counts bytes, not characters: an id of 512 bytes passes and one of 513 gets a 400.
constexpr size_t kMaxPushIDBytes = 512;

struct PushInput {
  std::string provider;
  std::string push_id;
};
BOOST_DESCRIBE_STRUCT(PushInput, (), (provider, push_id))

struct PushStatus {
  // Speaks of the server, not the session. The query in pushStatus fills `registered` and
  // `messages_enabled`; this field and `binding_id` are set afterwards.
  bool configured = false;
  bool registered = false;
  bool messages_enabled = false;
  std::string binding_id;
};
BOOST_DESCRIBE_STRUCT(PushStatus, (), (configured, registered, messages_enabled, binding_id))

struct Preference {
  // Optional so that a body without the field is refused instead of being read as a wish to switch
  // messages off.
  std::optional<bool> messages_enabled;
};
BOOST_DESCRIBE_STRUCT(Preference, (), (messages_enabled))

struct MessageLocation {
  int64_t event_id = 0;
  std::string conversation_id;
  std::string message_id;
  int64_t seq = 0;
  Time created_at;
};
BOOST_DESCRIBE_STRUCT(MessageLocation, (), (event_id, conversation_id, message_id, seq, created_at))

Result<> requireSession(const Actor& caller, std::string_view message = "请先登录此设备") {
  // Must run before a statement keyed by `session_id`: with an empty id there is no login to
  // change, yet the handler would still report success.
  if (caller.session_id.empty()) return fail(400, "session_required", message);
  return {};
}

// The client id follows the phone: whichever session had it loses it, and so does any other of this device.
Result<Response> setPush(App& app, Request& request) {
  const Actor& caller = actor(request);
  const auto input = TRY(decode<PushInput>(request));
  if (input.provider != "getui" || input.push_id.size() > kMaxPushIDBytes || isBlank(input.push_id)) {
    return fail(400, "invalid_push", "缺少有效的个推设备标识");
  }
  if (!app.config.pushConfigured()) return fail(503, "push_unconfigured", "服务端尚未配置消息推送");
  TRY(requireSession(caller, "请先登录此设备再注册推送"));

  auto tx = TRY(begin(app, request.context()));
  // Clearing has to come before setting, because the device condition also matches the caller's
  // own session. In the reverse order the new id would be wiped at once. If sessions A and B share
  // a device and A registers, both are emptied here and then A alone gets the id.
  tx.defer(R"sql(
      UPDATE sessions SET push_id = '', push_provider = ''
      WHERE (push_id = $1 AND push_id <> '') OR (user_id = $2 AND device_id = $3))sql",
      input.push_id, caller.user.id, caller.device_id);
  tx.defer("UPDATE sessions SET push_id = $2, push_provider = $3 WHERE id = $1", caller.session_id, input.push_id,
      input.provider);
  TRY(tx.commit());
  return writeOK();
}

Result<Response> pushStatus(App& app, Request& request) {
  const Actor& caller = actor(request);
  TRY(requireSession(caller));
  const auto db = database(app, request);
  auto status = TRY(db.one<PushStatus>(R"sql(
      SELECT push_provider = 'getui' AND push_id <> '' AS registered, push_messages_enabled AS messages_enabled
      FROM sessions WHERE id = $1 AND expires_at > parlivox_now())sql",
      caller.session_id));
  status.configured = app.config.pushConfigured();
  // Given even when nothing is registered. It depends on the session id alone, so it equals the
  // `binding_id` in pushes meant for this login.
  status.binding_id = pushBinding(caller.session_id);
  return writeJSON(200, status);
}

Result<Response> setPushMessages(App& app, Request& request) {
  const Actor& caller = actor(request);
  TRY(requireSession(caller));
  const auto enabled = TRY(decode<Preference>(request)).messages_enabled;
  if (!enabled) return fail(400, "invalid_notification_preference", "请指定消息通知开关");

  auto tx = TRY(begin(app, request.context()));
  tx.defer("UPDATE sessions SET push_messages_enabled = $2 WHERE id = $1", caller.session_id, *enabled);
  // Queued call jobs survive, since calls ring whatever this switch says. Queued authorization
  // requests stay in the table too, but requireStillWanted refuses them when their turn comes.
  if (!*enabled) {
    tx.defer(R"sql(
        DELETE FROM push_delivery p USING events e
        WHERE p.session_id = $1 AND e.id = p.event_id AND e.type = 'message.created')sql",
        caller.session_id);
  }
  TRY(tx.commit());
  return writeJSON(200, json::object("ok", true, "messages_enabled", *enabled));
}

Result<Response> clearPush(App& app, Request& request) {
  const Actor& caller = actor(request);
  TRY(requireSession(caller));
  auto tx = TRY(begin(app, request.context()));
  tx.defer("UPDATE sessions SET push_id = '', push_provider = '' WHERE id = $1", caller.session_id);
  // Unlike the message switch, this drops queued calls as well, as the session no longer has an id
  // to send them to.
  tx.defer("DELETE FROM push_delivery WHERE session_id = $1", caller.session_id);
  TRY(tx.commit());
  return Response{.status = 204};
}

// Where the message lies whose notification was tapped.
Result<Response> messageNotification(App& app, Request& request) {
  const User& caller = actor(request).user;
  // Text that is no number becomes 0 and so shares one refusal with zero and negative ids.
  const int64_t event_id = parseInteger(request.path("id")).value_or(0);
  if (event_id <= 0) return fail(400, "invalid_event", "消息通知编号无效");

  const auto db = database(app, request);
  // Membership is tested as it stands now, so someone who has left the conversation finds nothing.
  // A foreign event, one's own message and a deleted message row end in the same 404, which does
  // not tell them apart.
  const auto location = TRY(db.optional<MessageLocation>(R"sql(
      SELECT e.id AS event_id, e.conversation_id, m.id AS message_id, m.seq, e.created_at
      FROM events e
      JOIN messages m ON m.id = e.data->>'id' AND m.conversation_id = e.conversation_id AND m.sender_id <> $2
      JOIN conversation_members cm ON cm.conversation_id = e.conversation_id AND cm.user_id = $2
      WHERE e.id = $1 AND e.user_id = $2 AND e.org_id = $3 AND e.type = 'message.created')sql",
      event_id, caller.id, caller.org_id));
  if (!location) return fail(404, "notification_not_found", "消息通知不存在或已无权访问");
  // Uses the same limit as the worker, with the same edge: a message event of 10:00 can be opened
  // until just before 12:00, and at 12:00 it is gone.
  if (Time::now() - location->created_at >= kNotificationLifetime) {
    return fail(410, "notification_expired", "消息通知已过期");
  }
  return writeJSON(200, *location);
}

}  // namespace

// The handlers read actor(request) without a check of their own, so the router given here must
// already have identified the caller.
void registerPush(Router& authenticated) {
  authenticated.add("POST /v1/devices/push", setPush, featureFail);
  authenticated.add("GET /v1/devices/push", pushStatus, featureFail);
  authenticated.add("PATCH /v1/devices/push", setPushMessages, featureFail);
  authenticated.add("DELETE /v1/devices/push", clearPush, featureFail);
  authenticated.add("GET /v1/notifications/messages/{id}", messageNotification, featureFail);
}

}  // namespace parlivox
