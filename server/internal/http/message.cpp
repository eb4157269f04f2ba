/*
 * Builds requests from a request line's parts and answers lookups on them. Making a request cuts
 * off the query, splits the path and only then decodes each piece; the body, context and route are
 * set afterwards. Lookups of wildcards and query parameters share one search that respects case,
 * unlike the one for headers.
 */
#include "http/message.h"

#include <algorithm>

#include "foundation/encoding.h"
#include "foundation/text.h"

namespace parlivox::http {
namespace {

const std::string& firstValue(const Fields& fields, std::string_view name) {
  // Static, so that the reference returned for a missing name stays valid.
  static const std::string none;
  const auto found = std::ranges::find(fields, name, &Fields::value_type::first);
  return found != fields.end() ? found->second : none;
}

// A pair that does not decode is passed over.
Fields parseQuery(std::string_view query) {
  Fields fields;
  for (const std::string_view pair : split(query, '&')) {
    const size_t equals = pair.find('=');
    auto name = queryUnescape(pair.substr(0, equals));
    // Only the first equals sign divides: `a=1=2` gives `a` the value `1=2`, and a bare `a` gets
    // an empty value.
    auto value = queryUnescape(equals == std::string_view::npos ? "" : pair.substr(equals + 1));
    if (name && value) fields.emplace_back(*std::move(name), *std::move(value));
  }
  return fields;
}

// Proxies may name the whole URL.
std::string_view withoutOrigin(std::string_view path) {
  if (!path.starts_with("http://") && !path.starts_with("https://")) return path;
  const size_t slash = path.find('/', path.find("//") + 2);
  return slash == std::string_view::npos ? "/" : path.substr(slash);
}

}  // namespace

std::string_view Headers::get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (equalIgnoringASCIICase(key, name)) return value;
  }
  return {};
}

// Drops every value of the name before adding, so exactly one remains, at the end of the list.
void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [name](const auto& field) { return equalIgnoringASCIICase(field.first, name); });
}

Failure bodyTooLarge() {
  return fault(kBodyTooLarge, "request body too large");
}

// Grows by one step, reads into the new space and shrinks to what arrived. A short read is not the
// end; only a read of zero bytes is. Checking the limit after each read keeps the content within
// one step above it, and content of exactly `limit` bytes passes.
Result<std::string> Body::readAll(size_t limit) {
  constexpr size_t kStepBytes = 64 << 10;
  std::string content;
  for (;;) {
    const size_t held = content.size();
    content.resize(held + kStepBytes);
    content.resize(held + TRY(read(std::span(content).subspan(held))));
    if (content.size() > limit) return bodyTooLarge();
    if (content.size() == held) return content;
  }
}

std::optional<Request> Request::make(std::string_view method, std::string_view target, Headers headers,
    std::string peer) {
  const size_t question_mark = target.find('?');
  const std::string_view path = withoutOrigin(target.substr(0, question_mark));
  if (!path.starts_with('/')) return std::nullopt;

  Request request;
  const std::vector<std::string_view> encoded = split(path, '/');
  // The path starts with a slash, so the first piece is empty and is skipped. Because decoding
  // follows the split, `/a%2Fb` is the single segment `a/b`, though `path_` then reads `/a/b`.
  for (const std::string_view piece : std::span(encoded).subspan(1)) {
    auto segment = percentDecode(piece);
    if (!segment) return std::nullopt;
    request.path_.append("/").append(*segment);
    request.segments_.push_back(*std::move(segment));
  }
  if (question_mark != std::string_view::npos) request.query_ = parseQuery(target.substr(question_mark + 1));
  request.method_ = method;
  request.headers_ = std::move(headers);
  request.peer_ = std::move(peer);
  return request;
}

const std::string& Request::path(std::string_view wildcard) const {
  return firstValue(wildcards_, wildcard);
}

const std::string& Request::query(std::string_view name) const {
  return firstValue(query_, name);
}

// Tells a parameter that is present but empty from one that is missing, which `query` cannot.
bool Request::hasQuery(std::string_view name) const {
  return std::ranges::find(query_, name, &Fields::value_type::first) != query_.end();
}

// The pattern is kept as a view, so its text must outlive the request.
void Request::setRoute(std::string_view pattern, Fields wildcards) {
  pattern_ = pattern;
  wildcards_ = std::move(wildcards);
}

Response plainText(int status, std::string_view text) {
  Response response{.status = status, .body = concat(text, "\n")};
  response.headers.add("Content-Type", "text/plain; charset=utf-8");
  return response;
}

}  // namespace parlivox::http
