/*
 * Sends a notification to one device through the Getui push service. send makes sure of an access
 * token, posts the message and then reads the delivery result for that device. The token and its
 * expiry are kept between calls and renewed shortly before they run out. Both authentication and
 * sending pass through request, which adds the token if there is one and reduces transport, HTTP
 * and provider errors to a Failure.
 */
#include "push/getui.h"

#include "foundation/crypto.h"
#include "foundation/encoding.h"
#include "foundation/text.h"

namespace parlivox {
namespace {

constexpr auto kRequestTimeout = 8s;
// 64 shifted left by 10 is 65536 bytes.
constexpr size_t kMaxReplyBytes = 64 << 10;
// A token with 45 seconds left is replaced before sending; one with 90 seconds left is still used.
constexpr auto kTokenMargin = 60s;

struct GetuiResponse {
  // Optional, so that a reply without a code is not mistaken for code 0, which means success.
  std::optional<int64_t> code;
  // Kept undecoded, because its shape depends on the path that was called.
  json::Raw data;
};
BOOST_DESCRIBE_STRUCT(GetuiResponse, (), (code, data))

struct AccessGrant {
  std::string token;
  json::Raw expire_time;  // Unix milliseconds, as a number or as text
};
BOOST_DESCRIBE_STRUCT(AccessGrant, (), (token, expire_time))

// By task, then by client id.
using DeliveryStatuses = std::map<std::string, std::map<std::string, std::string>>;

Failure providerError(std::string_view reason) {
  return fault("PushProviderError", reason);
}

std::optional<Time> parseExpiry(const json::Raw& value) {
  // Text is unwrapped from its quotes first; a bare number fails that decoding and is parsed as it
  // stands. For 1700000000123 the result is second 1700000000 plus 123 milliseconds.
  const auto milliseconds = parseInteger(json::decode<std::string>(value.text).value_or(value.text));
  if (!milliseconds) return std::nullopt;
  return Time::fromUnix(*milliseconds / 1000) + std::chrono::milliseconds(*milliseconds % 1000);
}

// The payload travels twice: to an app that is running, and in the intent that a tap on the notification opens.
json::Raw pushRequest(const Notification& notification) {
  // The payload is escaped because a raw semicolon in it would end the intent's extra early.
  const std::string intent = concat("intent://events?event_id=", std::to_string(notification.event_id),
      "#Intent;scheme=parlivox;package=com.morvanta.parlivox;S.payload=", queryEscape(notification.payload), ";end");
  const std::string_view text = notification.is_call ? "你有一个语音来电" : "你有一条新消息";
  const json::Raw shown = json::object("title", "Corvany", "body", text, "click_type", "intent", "intent", intent);
  const json::Raw channel = json::object("android", json::object("ups", json::object("notification", shown)));
  // Dividing by 1ms gives a plain count, so an hour is sent as 3600000.
  const json::Raw settings =
      json::object("ttl", notification.time_to_live / 1ms, "strategy", json::object("default", 1));
  const json::Raw audience = json::object("cid", json::array(notification.push_id));
  const json::Raw message = json::object("transmission", notification.payload);
  return json::object("request_id", notification.request_id, "settings", settings, "audience", audience, "push_message",
      message, "push_channel", channel);
}

Result<> confirmDelivery(const json::Raw& data, const std::string& push_id) {
  const auto tasks =
      TRY_OR(json::decode<DeliveryStatuses>(data.text), providerError("invalid provider delivery result"));
  for (const auto& [task, statuses] : tasks) {
    const auto status = statuses.find(push_id);
    // Tasks that do not mention this device say nothing about it.
    if (status == statuses.end()) continue;
    if (oneOf(status->second, {"successed_online", "successed_offline"})) return {};
    // Gets its own 410, so a caller can tell an inactive device from a provider fault.
    if (status->second == "successed_ignore") return fail(410, "provider_ignored", "推送服务未向此不活跃设备下发通知");
  }
  // Reached when no task lists the device, or when its status is none of those above.
  return providerError("provider did not confirm delivery");
}

}  // namespace

GetuiClient::GetuiClient(const Config& config) : config_(config), client_(kRequestTimeout, kMaxReplyBytes) {}

Result<> GetuiClient::send(const Context& context, const Notification& notification) {
  if (token_.empty() || token_expires_ - Time::now() <= kTokenMargin) TRY(authenticate(context));
  const auto data = request(context, "/push/single/cid", pushRequest(notification));
  // Any failed request drops the token, so the next send authenticates afresh; this notification
  // is not tried again here. A bad delivery result further down keeps the token.
  if (!data) {
    token_.clear();  // it may be the token that was at fault
    return Failure(data.error());
  }
  return confirmDelivery(*data, notification.push_id);
}

Result<> GetuiClient::authenticate(const Context& context) {
  // Cleared first so that the request to /auth carries no token header, and so that a failure
  // below leaves no old token behind.
  token_.clear();
  // The same text goes into the signature and the body; the two have to agree.
  const std::string timestamp = std::to_string(Time::now().unixMilliseconds());
  const std::string sign = hash(concat(config_.getui_app_key, timestamp, config_.getui_master_secret));
  const json::Raw data = TRY(request(context, "/auth",
      json::object("appkey", config_.getui_app_key, "timestamp", timestamp, "sign", sign)));

  const auto grant = json::decodeLenient<AccessGrant>(data.text);
  if (!grant || grant->token.empty()) return providerError("invalid provider auth response");
  const auto expires = parseExpiry(grant->expire_time);
  if (!expires) return providerError("invalid provider token expiry");
  if (*expires <= Time::now()) return providerError("expired provider auth response");
  // Stored only after the token and its expiry have passed the checks, so the two members always
  // belong together.
  token_ = grant->token;
  token_expires_ = *expires;
  return {};
}

Result<json::Raw> GetuiClient::request(const Context& context, std::string_view path, const json::Raw& body) {
  http::Fields headers{{"Content-Type", "application/json;charset=utf-8"}};
  if (!token_.empty()) headers.emplace_back("token", token_);
  const std::string url = concat(config_.getui_endpoint, "/v2/", config_.getui_app_id, path);
  const auto reply =
      TRY_OR(client_.post(context, url, headers, body.text), providerError("provider network unavailable"));
  // An HTTP status of 200 is not yet success: the body must also carry a code, and that code must
  // be 0.
  if (reply.status != 200) return providerError("provider http status " + std::to_string(reply.status));

  auto response = TRY_OR(json::decodeLenient<GetuiResponse>(reply.body), providerError("invalid provider response"));
  if (!response.code) return providerError("missing provider response code");
  if (*response.code != 0) return providerError("provider code " + std::to_string(*response.code));
  return std::move(response.data);
}

}  // namespace parlivox
