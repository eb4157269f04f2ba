/*
 * Deals with the LiveKit media service: signs tokens for participants, verifies its webhooks and
 * deletes rooms. Both directions rest on the same API key and secret, which sign outgoing tokens
 * and check incoming ones. A webhook passes through `signedWithSecret`, then the JWT library, then
 * the checks of expiry and body digest. Nothing is kept between calls; each token is made when it
 * is needed.
 */
#include "calls/media_service.h"

#include <jwt/jwt.hpp>

#include "foundation/crypto.h"
#include "foundation/encoding.h"
#include "foundation/json.h"
#include "foundation/text.h"
#include "http/client.h"

namespace parlivox {
namespace {

// Sets `nbf` back a little, so that a media server whose clock is slightly behind does not refuse
// a new token.
constexpr int64_t kClockSlackSeconds = 5;
// A token signed at 1000 is valid from 995 until 1300.
constexpr int64_t kTokenLifetimeSeconds = 300;
constexpr auto kRequestTimeout = 5s;
constexpr size_t kMaxReplyBytes = 8192;

struct TokenHeader {
  std::string alg;
};
BOOST_DESCRIBE_STRUCT(TokenHeader, (), (alg))

struct WebhookClaims {
  // A double, since JWT allows fractions of a second. Without the claim it stays 0, which
  // `verifiedClaims` treats as expired.
  double exp = 0;
  // Kept raw, so that a claim of the wrong type does not matter until `verifyWebhook` decodes it.
  json::Raw sha256;
};
BOOST_DESCRIBE_STRUCT(WebhookClaims, (), (exp, sha256))

Result<std::string> signMediaToken(const Config& config, std::string_view identity, const json::Raw& grant) {
  const int64_t now = Time::now().unixSeconds();
  return guarded([&]() -> Result<std::string> {
    // The library and `nlohmann::json::parse` report errors by throwing, hence the `guarded`
    // around them.
    jwt::jwt_object token{jwt::params::algorithm("HS256"), jwt::params::secret(config.livekit_api_secret)};
    token.add_claim("iss", config.livekit_api_key)
        .add_claim("sub", std::string(identity))
        .add_claim("iat", now)
        .add_claim("nbf", now - kClockSlackSeconds)
        .add_claim("exp", now + kTokenLifetimeSeconds)
        .add_claim("video", nlohmann::json::parse(grant.text));
    // Despite its name this gives the complete token, header and payload included.
    return token.signature();
  });
}

// The library parses a token before it looks at the signature, asserts on some malformed ones, and compares signatures
// in variable time. So it sees only tokens that the holder of the secret has signed, and that name its algorithm.
bool signedWithSecret(const Config& config, std::string_view token) {
  const std::vector<std::string_view> parts = split(token, '.');
  if (parts.size() != 3) return false;
  // Computed over the encoded parts exactly as they came, since encoding them again might spell
  // them differently.
  const std::string signature = hmacSHA256(config.livekit_api_secret, concat(parts[0], ".", parts[1]));
  if (!constantTimeEqual(parts[2], toBase64(signature, Base64::url))) return false;
  // A header that is not valid Base64 turns into empty text, which does not decode, and so the
  // token is refused.
  const auto header = json::decodeLenient<TokenHeader>(fromBase64(parts[0], Base64::url).value_or(""));
  return header && header->alg == "HS256" && fromBase64(parts[1], Base64::url);
}

// The library checks algorithm, issuer and `nbf`. It would let a token without `exp` pass.
Result<WebhookClaims> verifiedClaims(const Config& config, std::string_view token) {
  if (!signedWithSecret(config, token)) return errForbidden();
  auto claims = TRY(guarded([&] {
    const jwt::jwt_object verified = jwt::decode(std::string(token), jwt::params::algorithms({"HS256"}),
        jwt::params::secret(config.livekit_api_secret), jwt::params::issuer(config.livekit_api_key));
    return json::decodeLenient<WebhookClaims>(verified.payload().create_json_obj().dump());
  }));
  // There is no slack here: a token with `exp` 1000 is already refused at 1000.
  if (claims.exp <= static_cast<double>(Time::now().unixSeconds())) return errForbidden();
  return claims;
}

void replaceFirst(std::string& text, std::string_view from, std::string_view to) {
  if (const size_t at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
}

// Clients are given the WebSocket address; the room service is at the same place over HTTP.
std::string serviceURL(const Config& config) {
  // Drops all slashes at the end, so that the path can be appended. If nothing else is there,
  // `npos` + 1 wraps to 0 and the result is empty.
  std::string url = config.livekit_url.substr(0, config.livekit_url.find_last_not_of('/') + 1);
  replaceFirst(url, "wss://", "https://");
  replaceFirst(url, "ws://", "http://");
  return url;
}

}  // namespace

// The name follows from the call id alone, so a room can be found again without storing its name.
std::string roomOf(std::string_view call_id) {
  return concat(kRoomPrefix, call_id);
}

Result<> requireMediaService(const Config& config) {
  if (!config.mediaConfigured()) return fail(503, "media_unconfigured", "服务端尚未配置实时音频服务");
  return {};
}

Result<std::string> participantToken(const Config& config, std::string_view user_id, std::string_view room,
    bool camera) {
  // `canPublish` below is true in either case; this list is what keeps a participant without
  // `camera` from sending video.
  const json::Raw sources = camera ? json::array("microphone", "camera") : json::array("microphone");
  return signMediaToken(config, user_id,
      json::object("room", room, "roomJoin", true, "canPublish", true, "canSubscribe", true, "canPublishData", false,
          "canPublishSources", sources));
}

// The digest means something only once the token's signature holds, so that comes first. `body`
// must be the bytes as received, because a body parsed and written again would give another hash.
Result<> verifyWebhook(const Config& config, std::string_view token, std::string_view body) {
  const auto claims = TRY_OR(verifiedClaims(config, token), fail(401, "invalid_signature", "音频服务事件签名无效"));
  const auto digest = fromBase64(json::decode<std::string>(claims.sha256.text).value_or(""));
  // If the claim is not a JSON string, the digest comes from empty text and cannot equal the 32
  // bytes of a SHA-256.
  if (!digest || !constantTimeEqual(*digest, sha256(body))) {
    return fail(401, "invalid_signature", "音频服务事件内容校验失败");
  }
  return {};
}

Result<> closeMediaRoom(const Config& config, const Context& context, std::string_view room) {
  // LiveKit asks for the `roomCreate` permission to delete a room as well.
  const std::string token = TRY(signMediaToken(config, "server", json::object("room", room, "roomCreate", true)));
  const http::Fields headers{{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  http::Client client(kRequestTimeout, kMaxReplyBytes);
  const auto reply = client.post(context, serviceURL(config) + "/twirp/livekit.RoomService/DeleteRoom", headers,
      json::object("room", room).text);
  if (!reply) return fault("MediaServiceError", "media retirement unavailable");
  // 404 means that the room is already gone, which is what was wanted, so closing a room twice
  // succeeds.
  if (reply->status != 200 && reply->status != 404) {
    return fault("MediaServiceError", "media retirement status " + std::to_string(reply->status));
  }
  return {};
}

}  // namespace parlivox
