// Finds the handler of a request by method and path.
//
// A pattern is an optional method and a path: "GET /v1/files/{id}". A name in braces stands for one segment. A path
// that ends in "/" matches everything below it, unless "{$}" follows. The most specific pattern wins, and GET also
// serves HEAD.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace parlivox::http {

enum class BodyMode {
  buffered,  // read before the handler runs, up to kMaxBufferedBodyBytes
  streamed,  // pulled by the handler, which sets its own limit
};

// Filled at start-up and only read afterwards.
class RouteTable {
 public:
  // Throws when an equivalent pattern is there already.
  void add(std::string_view pattern, Handler handler, BodyMode mode = BodyMode::buffered);

  // Answers 404 and 405 itself, in plain text.
  Response serve(Request& request) const;

  bool streams(const Request& request) const;
  std::vector<std::string> patterns() const;

 private:
  struct Segment {
    enum class Kind { literal, wildcard, subtree };  // from most to least specific

    Kind kind;
    std::string text;  // the literal, or the wildcard's name
  };

  struct Route {
    std::string pattern;
    std::string method;  // empty for any
    std::vector<Segment> segments;
    Handler handler;
    BodyMode mode;

    bool allows(std::string_view requested) const;
    bool matches(const std::vector<std::string>& path) const;
  };

  static std::vector<Segment> parsePath(std::string_view path);
  static std::weak_ordering bySpecificity(const Route& left, const Route& right);

  const Route* find(std::string_view method, const std::vector<std::string>& path) const;
  Response unmatched(const Request& request) const;

  std::vector<Route> routes_;  // the most specific first
};

}  // namespace parlivox::http
