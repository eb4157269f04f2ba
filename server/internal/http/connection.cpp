/*
 * Serves the requests of one socket in turn, as a coroutine on the loop's thread, while handlers
 * run on worker threads. For each request it waits for bytes, parses the head, provides a buffered
 * or streamed body and suspends until a worker has the response. The worker starts sending
 * ordinary answers itself and leaves the remainder to the loop, which also sends files and
 * performs upgrades. Because the coroutine is suspended meanwhile, both threads can use the parser
 * and the stream without a lock.
 */
#include "http/connection.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <poll.h>
#include <sys/socket.h>

#include "foundation/log.h"
#include "foundation/text.h"
#include "http/date.h"
#include "http/websocket_session.h"

namespace parlivox::http {
namespace {

namespace beast = boost::beast;
using asio::awaitable;

constexpr size_t kMaxHeaderBytes = 32 << 10;
constexpr size_t kFirstReadBytes = 2 << 10;
constexpr size_t kChunkBytes = 64 << 10;

constexpr auto kHeaderTimeout = 10s;
constexpr auto kIdleTimeout = 90s;
constexpr auto kStallTimeout = 60s;  // without any progress; a transfer that moves may take as long as it likes
constexpr auto kLingerTimeout = 3s;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

Failure bodyUnreadable() {
  return fault("http::BodyUnreadable", "request body unreadable");
}

// A body that was read before the handler ran, or the reason why it could not be.
class BufferedBody final : public Body {
 public:
  explicit BufferedBody(Result<std::string> content) : content_(std::move(content)) {}

  Result<size_t> read(std::span<char> buffer) override {
    if (!content_) return Failure(content_.error());
    // At the end the offset equals the size, which `copy` accepts and answers with 0, the sign
    // that the body is over.
    const size_t count = content_->copy(buffer.data(), buffer.size(), offset_);
    offset_ += count;
    return count;
  }

  Result<std::string> readAll(size_t limit) override {
    if (content_ && content_->size() > limit) return bodyTooLarge();
    // Moves the content out rather than copying it, so it can be taken only once.
    return std::move(content_);
  }

 private:
  Result<std::string> content_;
  size_t offset_ = 0;
};

bool hasContent(int status) {
  return status >= 200 && status != 204 && status != 304;
}

// Must equal what `send` writes after the head: each range with its preamble, then
// `response.body`. Two ranges of 100 and 50 bytes with preambles of 80 and 82 and a closing body
// of 30 make 342.
int64_t contentLength(const Response& response) {
  int64_t length = std::ssize(response.body);
  if (response.file) {
    for (const FileContent::Range& range : response.file->ranges) length += std::ssize(range.preamble) + range.length;
  }
  return length;
}

void appendField(std::string& head, std::string_view name, std::string_view value) {
  head.append(name).append(": ");
  for (const char c : value) head += c == '\r' || c == '\n' || c == '\0' ? ' ' : c;  // no value may start a line
  head += "\r\n";
}

std::string serializeHead(const Response& response, std::string_view connection) {
  const auto reason = beast::http::obsolete_reason(beast::http::int_to_status(static_cast<unsigned>(response.status)));
  std::string head = concat("HTTP/1.1 ", std::to_string(response.status), " ", std::string_view(reason), "\r\n");
  for (const auto& [name, value] : response.headers) appendField(head, name, value);
  appendField(head, "Date", formatDate(Time::now()));
  if (hasContent(response.status)) appendField(head, "Content-Length", std::to_string(contentLength(response)));
  if (!connection.empty()) appendField(head, "Connection", connection);
  return head += "\r\n";
}

// What a connection's requests run under: it ends when the client goes, which only a handler that has been waiting
// for a while asks, and the connection is its origin.
Context untilClientGoes(int descriptor) {
  // Connections may start on several threads, so the counter is atomic. The first id is 1.
  static std::atomic<uint64_t> connections = 0;
  return Context()
      .withCancellation([descriptor] {
        // The zero timeout makes this a check that never waits. POLLRDHUP also reports a client
        // that has only shut down its sending side, so that counts as gone too.
        pollfd watched{.fd = descriptor, .events = POLLRDHUP};
        return ::poll(&watched, 1, 0) > 0;
      })
      .with(Origin{.id = ++connections});
}

// Gives an IPv4 client that arrives through an IPv6 socket its plain IPv4 form, so that it has one
// spelling either way. Empty when the socket has no remote end any more.
std::string peerAddress(const Socket& socket) {
  ErrorCode error;
  asio::ip::address address = socket.remote_endpoint(error).address();
  if (error) return "";
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address.to_string();
}

// As a `Body` it is the streamed body of its current request, which the handler's worker pulls from the loop.
class Connection final : private Body {
 public:
  // `peer_` and `context_` read the socket before `stream_` takes it over. Members are initialised
  // in the order of their declaration, so `stream_` must stay declared after those two.
  Connection(Loop& loop, Socket socket, const Service& service)
      : loop_(loop),
        service_(service),
        peer_(peerAddress(socket)),
        context_(untilClientGoes(socket.native_handle())),
        stream_(std::move(socket)) {}

  awaitable<void> run() {
    // Closing an idle connection ends the read that `awaitRequest` is waiting in. A busy one is
    // left to finish its answer, after which the loop below sees that it is draining.
    const Loop::Membership membership(loop_, [this] {
      if (!busy_) stream_.close();
    });
    Duration patience = kHeaderTimeout;
    while (!loop_.draining()) {
      const bool arrived = co_await awaitRequest(patience);
      if (!arrived) break;
      const bool reusable = co_await exchange();
      if (!reusable) break;
      patience = kIdleTimeout;
    }
  }

 private:
  using Parser = beast::http::request_parser<beast::http::buffer_body>;

  // An answer that the worker has begun to send, and what is left of it for the loop.
  struct Begun {
    // Empty when the socket has taken the whole answer.
    std::string rest;
    bool reusable = false;
    bool failed = false;
  };

  // Bytes left over from the previous read may already hold the next request, and waiting for more
  // could then stall a client that has sent everything.
  awaitable<bool> awaitRequest(Duration patience) {
    if (buffer_.size() > 0) co_return true;
    // Gives back the memory that a large body made the buffer grow to, before a wait that may last
    // as long as the idle timeout.
    if (buffer_.capacity() > kFirstReadBytes) buffer_.shrink_to_fit();
    stream_.expires_after(patience);
    const auto [error, count] = co_await stream_.async_read_some(buffer_.prepare(kFirstReadBytes), kAwait);
    buffer_.commit(count);
    co_return !error;
  }

  // Serves one request, and says whether another may follow.
  awaitable<bool> exchange() {
    // A Beast parser handles a single message, so each request needs a new one.
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    // Beast's default limit would reject large streamed bodies. Buffered ones are limited in
    // `readWholeBody`.
    parser_->body_limit(std::numeric_limits<uint64_t>::max());
    stream_.expires_after(kHeaderTimeout);
    const auto [error, header_bytes] = co_await beast::http::async_read_header(stream_, buffer_, *parser_, kAwait);
    if (error == beast::http::error::header_limit || header_bytes > kMaxHeaderBytes) {
      co_return co_await refuse(431, "431 Request Header Fields Too Large");
    }
    // When the deadline passes, the stream closes its socket and nobody can be answered. Other
    // errors leave it open, and the client gets a 400.
    if (error && !stream_.socket().is_open()) co_return false;
    std::optional<Request> request = error ? std::nullopt : makeRequest();
    if (!request) co_return co_await refuse(400, "400 Bad Request");

    busy_ = true;
    // An HTTP/1.0 client does not know interim responses, so it is never sent one.
    continue_due_ = equalIgnoringASCIICase(request->header("Expect"), "100-continue") && parser_->get().version() > 10;
    Response response = co_await dispatch(*request);
    if (response.upgrade) {
      addServiceHeaders(response);
      // The socket leaves this object here, so the connection ends without lingering or closing
      // it.
      startWebSocket(loop_, stream_.release_socket(), *request, std::move(response));
      co_return false;
    }
    // Taking the value out leaves `begun_` empty for the next request.
    if (std::optional<Begun> begun = std::exchange(begun_, std::nullopt)) {
      const bool sent = !begun->failed && co_await write(begun->rest);
      co_return co_await conclude(sent, begun->reusable);
    }
    co_return co_await respond(std::move(response), reusable());
  }

  // Unread body bytes would be parsed as the next request, so a handler that leaves its body
  // unfinished costs the client the connection.
  bool reusable() const { return parser_->is_done() && parser_->keep_alive() && !loop_.draining(); }

  std::optional<Request> makeRequest() {
    const auto& message = parser_->get();
    // A body whose end cannot be told would be taken for the next request.
    if (message.count(beast::http::field::transfer_encoding) > 0 && !parser_->chunked()) return std::nullopt;
    Headers headers;
    for (const auto& field : message) headers.add(field.name_string(), field.value());
    auto request = Request::make(message.method_string(), message.target(), std::move(headers), peer_);
    if (request) request->setContext(context_);
    return request;
  }

  awaitable<Response> dispatch(Request& request) {
    // The request refers to this body without owning it, so it has to live in this frame until the
    // handler is done.
    std::optional<BufferedBody> buffered;
    if (!parser_->is_done() && service_.streams && service_.streams(request)) {
      buffer_.reserve(kChunkBytes);
      request.setBody(*this);
    } else {
      // A failure is not answered here. It is kept in the body, and the handler meets it when it
      // reads.
      Result<std::string> content = co_await readWholeBody();
      request.setBody(buffered.emplace(std::move(content)));
    }
    Response response;
    // A streaming handler blocks its thread for as long as the client takes to send, so it gets a
    // separate pool and cannot hold up the others.
    co_await handleOn(buffered ? loop_.workers().general : loop_.workers().streaming, request, response);
    co_return response;
  }

  // Suspends the coroutine, runs the handler on a worker and resumes on the loop's thread. The
  // captured references stay valid because the frame of `dispatch` is suspended too. The response
  // has to be complete before `resume` is posted, as the loop may continue at once.
  awaitable<void> handleOn(WorkerPool& workers, Request& request, Response& response) {
    const auto start = [this, &workers, &request, &response](auto resume) {
      workers.submit([this, &request, &response, resume = std::move(resume)]() mutable {
        auto answer = guarded([&]() -> Result<Response> { return service_.handle(request); });
        if (!answer) {
          logError("request failed",
              {{"route", request.pattern()}, {"method", request.method()}, {"error_type", answer.error().type}});
        }
        response = answer ? *std::move(answer) : plainText(500, "Internal Server Error");
        if (!response.upgrade && !response.file) beginToSend(response);
        asio::post(loop_.io(), std::move(resume));
      });
    };
    return asio::async_initiate<decltype(asio::use_awaitable), void()>(start, asio::use_awaitable);
  }

  // Blocks the worker until the loop has run `readBody`. Called on the loop's own thread it would
  // wait forever, since that thread is the one that must do the reading.
  Result<size_t> read(std::span<char> buffer) override {
    return asio::co_spawn(loop_.io(), readBody(buffer), asio::use_future).get();
  }

  awaitable<Result<std::string>> readWholeBody() {
    // A declared length over the limit is refused before any of the body is read. A chunked body
    // declares none, so its size is checked after each step.
    if (parser_->content_length().value_or(0) > kMaxBufferedBodyBytes) co_return bodyTooLarge();
    std::string content;
    while (!parser_->is_done()) {
      const size_t held = content.size();
      // If 100000 bytes are declared, the first step offers room for 65536 and, once those have
      // arrived, the next one for 34464.
      const size_t room = std::min<uint64_t>(parser_->content_length_remaining().value_or(kChunkBytes), kChunkBytes);
      if (room > buffer_.size()) buffer_.reserve(room);
      content.resize(held + room);
      const Result<size_t> count = co_await readBody(std::span(content).subspan(held));
      if (!count) co_return bodyUnreadable();
      // Drops the room that was offered but not filled.
      content.resize(held + *count);
      if (content.size() > kMaxBufferedBodyBytes) co_return bodyTooLarge();
    }
    co_return content;
  }

  awaitable<Result<size_t>> readBody(std::span<char> into) {
    // Sent at most once per request, and only when somebody wants the body. A handler that refuses
    // without reading thus spares the client from sending it.
    if (std::exchange(continue_due_, false) && !parser_->is_done()) co_await write("HTTP/1.1 100 Continue\r\n\r\n");
    auto& body = parser_->get().body();
    body.data = into.data();
    body.size = into.size();
    // The parser lowers `body.size` as it fills the buffer, so this stops at the first content. It
    // may take several reads, as one can bring nothing but chunk framing. A result of 0 therefore
    // means the end of the body, or an empty buffer.
    while (!parser_->is_done() && !into.empty() && body.size == into.size()) {
      stream_.expires_after(kStallTimeout);
      const auto [error, consumed] = co_await beast::http::async_read_some(stream_, buffer_, *parser_, kAwait);
      // `need_buffer` only says that `into` is full.
      if (error && error != beast::http::error::need_buffer) co_return bodyUnreadable();
    }
    co_return into.size() - body.size;
  }

  // Never keeps the connection: after a head that was not accepted, nobody can tell where the next
  // request begins.
  awaitable<bool> refuse(int status, std::string_view text) { return respond(plainText(status, text), false); }

  awaitable<bool> respond(Response response, bool reusable) {
    addServiceHeaders(response);
    const bool sent = co_await send(response, reusable);
    co_return co_await conclude(sent, reusable);
  }

  awaitable<bool> conclude(bool sent, bool reusable) {
    busy_ = false;
    // Lingering protects an answer that was sent in full. After a failed write there is none to
    // protect, and a shutdown should not wait for it.
    if (sent && !reusable && !loop_.draining()) co_await linger();
    co_return reusable&& sent;
  }

  // Called by the handler's worker, while the loop leaves this connection alone. Most answers fit into the socket's
  // buffer, and then the client has its answer without waiting for the network thread to wake up and take it over.
  void beginToSend(Response& response) {
    addServiceHeaders(response);
    // Decided once and carried along in `Begun`, because the head already tells the client.
    // Draining may begin before the loop takes over.
    const bool keep = reusable();
    const std::string head = headOf(response, keep);
    const std::string_view body = carriesBody(response) ? std::string_view(response.body) : std::string_view();
    size_t done = 0;  // of the head and the body together
    bool failed = false;
    while (done < head.size() + body.size()) {
      std::array<iovec, 2> parts{};
      size_t count = 0;
      if (done < head.size()) parts[count++] = {const_cast<char*>(head.data() + done), head.size() - done};
      // With a head of 200 bytes, a body of 1000 and 500 done, the head is left out and the body
      // continues at 300 with 700 bytes to go.
      const size_t into_body = done > head.size() ? done - head.size() : 0;
      parts[count++] = {const_cast<char*>(body.data() + into_body), body.size() - into_body};
      const msghdr message{.msg_iov = parts.data(), .msg_iovlen = count};
      // The flags keep the worker from blocking on a full socket buffer and turn a closed
      // connection into an error instead of a SIGPIPE.
      const ssize_t sent = ::sendmsg(stream_.socket().native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent > 0) {
        done += static_cast<size_t>(sent);
      } else if (sent < 0 && errno == EINTR) {
        continue;
      } else {
        // A full buffer is no failure: the loop sends the rest.
        failed = sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
        break;
      }
    }
    // Copied because `head` ends with this call. With 150 of a 200-byte head sent, the rest is 50
    // bytes of head and the whole body.
    std::string rest = done < head.size() ? concat(std::string_view(head).substr(done), body)
                                          : std::string(body.substr(done - head.size()));
    begun_.emplace(Begun{.rest = std::move(rest), .reusable = keep, .failed = failed});
  }

  // These are defaults: a field that the handler has filled in itself is kept.
  void addServiceHeaders(Response& response) const {
    for (const auto& [name, value] : service_.headers) {
      if (response.headers.get(name).empty()) response.headers.add(name, value);
    }
  }

  std::string headOf(const Response& response, bool reusable) const {
    // HTTP/1.1 connections persist unless told otherwise, while an HTTP/1.0 client has to be told
    // that this one does.
    const std::string_view staying = parser_->get().version() == 10 ? "keep-alive" : "";
    return serializeHead(response, reusable ? staying : "close");
  }

  bool carriesBody(const Response& response) const {
    return parser_->get().method() != beast::http::verb::head && hasContent(response.status);
  }

  awaitable<bool> send(const Response& response, bool reusable) {
    // The head is not written on its own but waits for the first content, so a small answer leaves
    // in one write.
    std::string pending = headOf(response, reusable);
    if (!carriesBody(response)) co_return co_await write(pending);
    if (response.file) {
      for (const FileContent::Range& range : response.file->ranges) {
        pending += range.preamble;
        const bool sent = co_await sendRange(pending, response.file->file, range);
        if (!sent) co_return false;
      }
    }
    // After several ranges this is the closing boundary. If the file was empty, `pending` still
    // holds the head.
    pending += response.body;
    co_return co_await write(pending);
  }

  // Sends `pending` with the first chunk of the range, and leaves it empty if there was one.
  awaitable<bool> sendRange(std::string& pending, const Descriptor& file, const FileContent::Range& range) {
    for (int64_t done = 0; done < range.length;) {
      const size_t held = pending.size();
      const size_t wanted = std::min(kChunkBytes, static_cast<size_t>(range.length - done));
      pending.resize(held + wanted);
      const ssize_t count = ::pread(file.get(), pending.data() + held, wanted, range.offset + done);
      // Also covers a count of 0, when the file has become shorter since its size was taken.
      if (count <= 0) co_return false;  // the length has been promised, so all that is left is to break off
      pending.resize(held + static_cast<size_t>(count));
      const bool sent = co_await write(pending);
      if (!sent) co_return false;
      pending.clear();
      done += count;
    }
    co_return true;
  }

  awaitable<bool> write(std::string_view bytes) {
    while (!bytes.empty()) {
      // Renewed for every partial write, so only a client that stops reading runs into it.
      stream_.expires_after(kStallTimeout);
      const auto [error, count] = co_await stream_.async_write_some(asio::buffer(bytes), kAwait);
      if (error) co_return false;
      bytes.remove_prefix(count);
    }
    co_return true;
  }

  // Closing with input unread resets the connection, and the reset would swallow the answer.
  awaitable<void> linger() {
    ErrorCode error;
    stream_.socket().shutdown(Socket::shutdown_send, error);
    // One deadline for the whole wait, so a client that keeps sending cannot prolong it.
    stream_.expires_after(kLingerTimeout);
    // The loop below prepares space without committing it, so discarded input overwrites itself
    // and the buffer does not fill up.
    buffer_.clear();
    while (!error) error = std::get<0>(co_await stream_.async_read_some(buffer_.prepare(kChunkBytes), kAwait));
  }

  Loop& loop_;
  const Service& service_;
  const std::string peer_;
  const Context context_;
  beast::tcp_stream stream_;
  // An upper bound, not an allocation: room for a head of the largest size and one chunk.
  beast::flat_buffer buffer_{kMaxHeaderBytes + kChunkBytes};
  std::optional<Parser> parser_;
  std::optional<Begun> begun_;
  bool busy_ = false;          // a request is being served, which a shutdown waits for
  bool continue_due_ = false;  // the client holds its body back until it is asked for
};

awaitable<void> runConnection(Loop& loop, Socket socket, const Service& service) {
  Connection connection(loop, std::move(socket), service);
  co_await connection.run();
}

}  // namespace

// The coroutine runs on after this returns and keeps references to `loop` and `service`, so both
// must outlive the connection.
void serveConnection(Loop& loop, Socket socket, const Service& service) {
  ErrorCode ignored;
  // Answers may go out in several small writes, which would otherwise be held back until the
  // client acknowledges earlier ones.
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  asio::co_spawn(loop.io(), runConnection(loop, std::move(socket), service), [](const std::exception_ptr& stray) {
    if (stray) std::rethrow_exception(stray);  // for the loop to log
  });
}

}  // namespace parlivox::http
