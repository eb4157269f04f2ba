// Request targets: percent-encoding, paths, queries and routing.
#include "foundation/encoding.h"
#include "foundation/text.h"
#include "fuzz.h"
#include "http/route_table.h"

namespace parlivox {
namespace {

http::RouteTable makeRoutes() {
  http::RouteTable routes;
  for (const char* pattern : {"GET /{$}", "GET /a/", "GET /b/{id}", "POST /b/{id}/c"}) {
    // The answer is the id as the router decoded it, which lets `fuzzOne` compare it with the
    // input.
    routes.add(pattern, [](http::Request& request) { return http::Response{.body = request.path("id")}; });
  }
  return routes;
}

std::optional<http::Request> get(std::string_view target) {
  return http::Request::make("GET", target, {}, "");
}

}  // namespace

void fuzzOne(std::string_view input) {
  // Built once and shared by all inputs, as the routes never change.
  static const http::RouteTable routes = makeRoutes();

  if (auto request = get(input)) {
    REQUIRE(request->path().starts_with('/') && !request->segments().empty());
    const http::Response answer = routes.serve(*request);
    // Of these patterns only "/a/" can cause a redirect, so no input may steer one elsewhere.
    if (answer.status == 301) REQUIRE(answer.headers.get("Location") == "/a/");
  }

  // Any bytes survive as one segment and as one query value.
  auto request = get(concat("/b/", percentEncode(input, ""), "?q=", queryEscape(input)));
  // A slash, `&` or `%` in the input must not split the segment or the query.
  REQUIRE(request && request->query("q") == input);
  // Empty input is left out, as "/b/" has no id to match.
  if (!input.empty()) REQUIRE(routes.serve(*request).body == input);
}

}  // namespace parlivox
