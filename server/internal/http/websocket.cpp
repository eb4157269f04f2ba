/*
 * Decides whether a request may become a WebSocket and builds the answer, without touching the
 * connection. `upgrade` checks the handshake headers first and the origin second, and returns an
 * ordinary error response at the first failure. Otherwise the 101 response carries the handler and
 * its limits in an `Upgrade`, which the session takes over.
 */
#include "http/websocket.h"

#include "foundation/encoding.h"
#include "foundation/text.h"

namespace parlivox::http {
namespace {

constexpr size_t kKeyBytes = 16;

// Whether any value of a comma-separated header has the item, and how the client spelled it.
std::optional<std::string_view> findItem(const Request& request, std::string_view header, std::string_view wanted) {
  // A header may be repeated, and one value may list several items, as in "Connection: keep-alive,
  // Upgrade".
  for (const auto& [name, value] : request.headers()) {
    if (!equalIgnoringASCIICase(name, header)) continue;
    for (const std::string_view item : split(value, ',')) {
      if (equalIgnoringASCIICase(trim(item), wanted)) return trim(item);
    }
  }
  return std::nullopt;
}

bool originAccepted(const Request& request, std::span<const std::string> allowed_origins) {
  const std::string_view origin = request.header("Origin");
  // Browsers send an Origin with a WebSocket handshake, so a request without one comes from
  // another kind of client and passes.
  if (origin.empty() || contains(allowed_origins, origin)) return true;
  const size_t scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos) return false;
  const std::string_view rest = origin.substr(scheme_end + 3);
  return equalIgnoringASCIICase(rest.substr(0, rest.find('/')), request.header("Host"));
}

std::optional<Response> handshakeRefusal(const Request& request) {
  if (!findItem(request, "Connection", "upgrade") || !findItem(request, "Upgrade", "websocket")) {
    Response refusal = plainText(426, "Upgrade Required");
    refusal.headers.add("Upgrade", "websocket");
    return refusal;
  }
  if (request.method() != "GET") return plainText(405, "Method Not Allowed");
  if (request.header("Sec-WebSocket-Version") != "13") {
    Response refusal = plainText(400, "unsupported WebSocket version");
    refusal.headers.add("Sec-WebSocket-Version", "13");
    return refusal;
  }
  // Text that does not decode counts as zero bytes, so it is refused like a key of the wrong
  // length.
  if (fromBase64(request.header("Sec-WebSocket-Key")).value_or("").size() != kKeyBytes) {
    return plainText(400, "invalid Sec-WebSocket-Key");
  }
  return std::nullopt;
}

}  // namespace

Response upgrade(const Request& request, const WebSocketOptions& options, std::unique_ptr<WebSocketHandler> handler) {
  if (auto refusal = handshakeRefusal(request)) return *std::move(refusal);
  if (!originAccepted(request, options.allowed_origins)) return plainText(403, "origin not allowed");

  Response response{.status = 101};
  const auto offered = findItem(request, "Sec-WebSocket-Protocol", options.subprotocol);
  // Repeats the client's spelling. A client that does not offer the subprotocol is still accepted,
  // without this header.
  if (offered && !offered->empty()) response.headers.add("Sec-WebSocket-Protocol", *offered);
  response.upgrade = std::make_shared<Upgrade>(Upgrade{std::move(handler), request.context().detached(),
      options.max_message_bytes, options.max_queued_messages, options.steps_block});
  return response;
}

}  // namespace parlivox::http
