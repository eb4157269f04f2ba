/*
 * Keeps the routes in one sorted vector, so that a lookup is a linear scan whose first hit is the
 * right one. `add` parses a pattern and inserts it at its place. `serve` and `streams` both go
 * through `find`, so they agree on the route of a request. `serve` then hands the wildcard values
 * to the request and runs the handler, or falls back to `unmatched`. Nothing is locked and lookups
 * hold pointers into the vector, so an `add` must not overlap them.
 */
#include "http/route_table.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "foundation/encoding.h"
#include "foundation/text.h"

namespace parlivox::http {

void RouteTable::add(std::string_view pattern, Handler handler, BodyMode mode) {
  // The slash is required: without one, `slash` is npos and the second `substr` throws
  // std::out_of_range.
  const size_t slash = pattern.find('/');
  Route route{
      .pattern = std::string(pattern),
      .method = std::string(trim(pattern.substr(0, slash))),
      .segments = parsePath(pattern.substr(slash)),
      .handler = std::move(handler),
      .mode = mode,
  };
  // Stops at the first route that is not more specific than the new one. Inserting there keeps the
  // order, and an equivalent route, if there is one, is what the search stops at.
  const auto place =
      std::ranges::find_if(routes_, [&](const Route& other) { return bySpecificity(route, other) <= 0; });
  // Wildcard names do not count: "GET /f/{a}" and "GET /f/{b}" compare equal, and the second
  // throws before the table changes.
  if (place != routes_.end() && bySpecificity(route, *place) == 0) {
    throw std::logic_error(concat("route registered twice: ", pattern));
  }
  routes_.insert(place, std::move(route));
}

Response RouteTable::serve(Request& request) const {
  const Route* route = find(request.method(), request.segments());
  if (route == nullptr) {
    request.setRoute("", {});
    return unmatched(request);
  }
  Fields wildcards;
  // The index fits both lists, since a path that matches has at least as many segments as its
  // route.
  for (size_t index = 0; index < route->segments.size(); ++index) {
    const Segment& segment = route->segments[index];
    if (segment.kind == Segment::Kind::wildcard) wildcards.emplace_back(segment.text, request.segments()[index]);
  }
  request.setRoute(route->pattern, std::move(wildcards));
  return route->handler(request);
}

bool RouteTable::streams(const Request& request) const {
  const Route* route = find(request.method(), request.segments());
  return route != nullptr && route->mode == BodyMode::streamed;
}

std::vector<std::string> RouteTable::patterns() const {
  std::vector<std::string> patterns;
  for (const Route& route : routes_) patterns.push_back(route.pattern);
  return patterns;
}

bool RouteTable::Route::allows(std::string_view requested) const {
  return method.empty() || method == requested || (method == "GET" && requested == "HEAD");
}

bool RouteTable::Route::matches(const std::vector<std::string>& path) const {
  const bool subtree = segments.back().kind == Segment::Kind::subtree;
  // The pattern "/files/" has two segments, so it takes "/files/a/b" but not "/files", which has
  // one. The check also keeps std::equal, which is given no end for the path, within bounds.
  if (subtree ? path.size() < segments.size() : path.size() != segments.size()) return false;
  return std::equal(segments.begin(), segments.end(), path.begin(),
      [](const Segment& segment, const std::string& text) {
        if (segment.kind == Segment::Kind::literal) return text == segment.text;
        return segment.kind == Segment::Kind::subtree || !text.empty();
      });
}

std::vector<RouteTable::Segment> RouteTable::parsePath(std::string_view path) {
  std::vector<Segment> segments;
  const std::vector<std::string_view> pieces = split(path, '/');
  // Skips the empty piece before the leading slash. Even "/" leaves one segment, which `matches`
  // relies on when it calls back().
  for (const std::string_view piece : std::span(pieces).subspan(1)) {
    if (piece.empty()) {
      segments.push_back({Segment::Kind::subtree, ""});
    } else if (piece == "{$}") {
      // Tested before the general brace case, which would make it a wildcard named "$".
      segments.push_back({Segment::Kind::literal, ""});
    } else if (piece.starts_with('{')) {
      segments.push_back({Segment::Kind::wildcard, std::string(piece.substr(1, piece.size() - 2))});
    } else {
      segments.push_back({Segment::Kind::literal, std::string(piece)});
    }
  }
  return segments;
}

// The first segment that differs decides; on the same path, a named method comes before none.
std::weak_ordering RouteTable::bySpecificity(const Route& left, const Route& right) {
  const auto order = std::lexicographical_compare_three_way(left.segments.begin(), left.segments.end(),
      right.segments.begin(), right.segments.end(), [](const Segment& one, const Segment& other) {
        const bool both_literal = one.kind == other.kind && one.kind == Segment::Kind::literal;
        return both_literal ? one.text <=> other.text : one.kind <=> other.kind;
      });
  // Reversed, so that the empty method sorts last. It also puts "HEAD" ahead of "GET", so a HEAD
  // route of its own wins over the GET route for the same path.
  return order != 0 ? order : right.method <=> left.method;
}

const RouteTable::Route* RouteTable::find(std::string_view method, const std::vector<std::string>& path) const {
  // Path and method are tested together, so a more specific route for another method does not hide
  // a general one that fits.
  const auto found =
      std::ranges::find_if(routes_, [&](const Route& route) { return route.matches(path) && route.allows(method); });
  return found != routes_.end() ? &*found : nullptr;
}

Response RouteTable::unmatched(const Request& request) const {
  // Tries the path with a slash at its end: a request for "/docs" is redirected when only "/docs/"
  // is registered.
  std::vector<std::string> with_slash = request.segments();
  with_slash.emplace_back();
  if (find(request.method(), with_slash) != nullptr) {
    Response moved{.status = 301};
    moved.headers.add("Location", percentEncode(request.path(), "/-_.~") + "/");
    return moved;
  }

  // No empty method gets in, since a route for any method would have been found before. Routes for
  // GET and POST give "GET, HEAD, POST", in the set's order.
  std::set<std::string_view> methods;
  for (const Route& route : routes_) {
    if (route.matches(request.segments())) methods.insert(route.method);
  }
  if (methods.empty()) return plainText(404, "404 page not found");
  if (methods.contains("GET")) methods.insert("HEAD");
  std::string allowed;
  for (const std::string_view method : methods) allowed += concat(allowed.empty() ? "" : ", ", method);
  Response refusal = plainText(405, "Method Not Allowed");
  refusal.headers.add("Allow", allowed);
  return refusal;
}

}  // namespace parlivox::http
