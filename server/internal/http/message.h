// Requests and responses as handlers see them, with no sockets or parsing in sight.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/context.h"
#include "foundation/descriptor.h"

namespace parlivox::http {

// The most that the server reads of a body before it calls the handler. Larger ones need a streaming route.
inline constexpr size_t kMaxBufferedBodyBytes = 1 << 20;

using Fields = std::vector<std::pair<std::string, std::string>>;

// Names compare without regard to case.
class Headers {
 public:
  // The first value, or empty.
  std::string_view get(std::string_view name) const;

  void add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  Fields fields_;
};

inline constexpr std::string_view kBodyTooLarge = "http::BodyTooLarge";  // the type of this fault
Failure bodyTooLarge();

// A request's content, to be read once.
class Body {
 public:
  virtual ~Body() = default;

  // Fills the start of `buffer` and says how much; zero at the end. Fails when the client stalls or goes.
  virtual Result<size_t> read(std::span<char> buffer) = 0;

  // The whole content, or a failure if there is more than `limit`.
  virtual Result<std::string> readAll(size_t limit);
};

class Request {
 public:
  // Nothing when the target is not a well-formed path.
  static std::optional<Request> make(std::string_view method, std::string_view target, Headers headers,
      std::string peer);

  const std::string& method() const { return method_; }

  // Percent-decoded and without the query. Routing uses the segments, which an encoded "/" does not divide.
  const std::string& path() const { return path_; }
  const std::vector<std::string>& segments() const { return segments_; }

  // The value of a wildcard of the matched route, or empty.
  const std::string& path(std::string_view wildcard) const;

  // The matched route as it was registered, or empty.
  std::string_view pattern() const { return pattern_; }

  // The first value of a query parameter, or empty.
  const std::string& query(std::string_view name) const;
  bool hasQuery(std::string_view name) const;

  std::string_view header(std::string_view name) const { return headers_.get(name); }
  const Headers& headers() const { return headers_; }

  // The address of the connection's other end, without the port.
  const std::string& peer() const { return peer_; }

  Body& body() const { return *body_; }

  // Ends when the client goes.
  const Context& context() const { return context_; }

  void setBody(Body& body) { body_ = &body; }
  void setContext(Context context) { context_ = std::move(context); }
  void setRoute(std::string_view pattern, Fields wildcards);

 private:
  Request() = default;

  std::string method_;
  std::string path_;
  std::vector<std::string> segments_;
  Fields query_;
  Headers headers_;
  std::string peer_;
  std::string_view pattern_;
  Fields wildcards_;
  Body* body_ = nullptr;
  Context context_;
};

// Content that the network threads send from a file, so that a slow download holds no worker.
struct FileContent {
  struct Range {
    std::string preamble;  // sent just before the range
    int64_t offset = 0;
    int64_t length = 0;
  };

  Descriptor file;
  std::vector<Range> ranges;
};

struct Upgrade;

// The server adds Date, Content-Length and Connection, and leaves the content out for HEAD.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;  // follows the file's ranges when there are both
  std::optional<FileContent> file;
  std::shared_ptr<Upgrade> upgrade;  // see websocket.h
};

// A one-line answer in plain text, for refusals made below the application.
Response plainText(int status, std::string_view text);

// Runs on a worker, and may block.
using Handler = std::function<Response(Request&)>;

// What a listener serves.
struct Service {
  Handler handle;

  // Whether the handler of this request pulls the body itself. Runs on a network thread. Unset means never.
  std::function<bool(const Request&)> streams;

  // Added to every answer that lacks them, also to those that the server gives before it has a request to hand over.
  Headers headers;
};

}  // namespace parlivox::http
