// What every handler works with: the request, the answer, and the router that joins them.
//
// A handler returns a response or an error. A refusal (`fail`) is answered as it is. Any other error goes through the
// error writer that the route was registered with, or through another one at a single step with TRY_VIA. Every 500
// that a route answers is logged, with the route and the type of the error behind it. An answer that rests on other
// callers' writes in a shared transaction fails as a write would when their commit fails (see pg::Reliance).
#pragma once

#include <functional>
#include <string_view>

#include "core/app.h"
#include "core/user.h"
#include "foundation/json.h"
#include "foundation/text.h"
#include "http/message.h"
#include "http/route_table.h"

namespace parlivox {

using http::Request;
using http::Response;

// The error writers turn an error into a refusal, and leave a refusal as it is.
using ErrorWriter = Error (*)(const Error&);

// Forbidden is 401, a text that the database cannot hold 400 and a database out of reach 503 `database_unavailable`;
// anything else is a 500.
Error internal(const Error& error);

// Forbidden is 401, a text that the database cannot hold 400 and no rows 404; anything else is a 500.
Error featureFail(const Error& error);

// The error envelope of a refusal; a 503 also says when to ask again.
Response writeRefusal(const Error& refusal);

// The answer when a fault, such as a database that cannot be reached, keeps us from telling whether the caller's
// credentials hold: 503 `database_unavailable` with `Retry-After`, so that the client asks again shortly instead of
// doubting them. A lost database is told once, by whichever request or background work notices it first; any other
// fault is logged as a 500 is.
Response writeUnavailable(App& app, const Request& request, const Error& fault);

// Tells the log what kept a request from its answer: an outage through the reporter, any other fault as `request
// failed`, and nothing of a request that was cut off.
void tellFault(App& app, const Request& request, const Error& fault);

// The answer to a request whose handler failed: the refusal that `writer` makes of the error, and for a 500 a log line
// with the route. An outage is no writer's to turn into anything else: it is answered by `writeUnavailable`, and so
// told once. The router answers this way; so does a handler that answers for another handler inside it.
Response writeFailure(App& app, const Request& request, const Error& error, ErrorWriter writer = internal);

namespace detail {

Response jsonResponse(int status, std::string body);
Error invalidJSON(const Error& cause);

}  // namespace detail

template <class T>
Response writeJSON(int status, const T& value) {
  return detail::jsonResponse(status, json::encode(value));
}

// JSON that is written already is taken as it is.
inline Response writeJSON(int status, json::Written value) {
  return detail::jsonResponse(status, std::move(value.text));
}

// 200 {"items": [...]}
template <class T>
Response writeItems(const std::vector<T>& items) {
  return writeJSON(200, json::object("items", items));
}

// 200 {"ok": true}
Response writeOK();

// Reads the body strictly into a record, or refuses with 400 `invalid_json`, also when it is over `max_bytes`.
template <class T>
Result<T> decode(const Request& request, size_t max_bytes = http::kMaxBufferedBodyBytes) {
  const std::string text = TRY_VIA(detail::invalidJSON, request.body().readAll(max_bytes));
  return TRY_VIA(detail::invalidJSON, json::decode<T>(text));
}

// The body {}.
struct NoMembers {};
BOOST_DESCRIBE_STRUCT(NoMembers, (), ())

// The authenticated caller. Only for handlers of the authenticated router.
const Actor& actor(const Request& request);

// The pool, for statements outside any transaction. Never use it while a transaction is open.
inline pg::PoolQuerier database(App& app, const Request& request) {
  return app.db.querier(request.context());
}

// The page size from the query parameter `limit`: 100 when missing, unreadable or below 1, and at most 200.
int limitParam(const Request& request);

// Asks the limiter before a password or a one-time token named by `key` is checked.
inline bool allowLogin(App& app, const Request& request, std::string_view key) {
  return app.login_limiter.allow(request.peer(), key);
}

class Router {
 public:
  using Handler = std::function<Result<Response>(App&, Request&)>;

  explicit Router(App& app) : app_(app) {}

  // See http/route_table.h for patterns and body modes.
  void add(std::string_view pattern, Handler handler, ErrorWriter writer,
      http::BodyMode mode = http::BodyMode::buffered);

  const http::RouteTable& table() const { return table_; }

 private:
  App& app_;
  http::RouteTable table_;
};

}  // namespace parlivox
