// WebSockets for handlers that block.
//
// A socket's work is a series of steps: its opening, each message, each timer tick, whatever is posted to it, and its
// end. Steps run on workers, one at a time and in order, so a handler needs no lock for its own state. Between steps a
// socket holds no thread. No step starts while an earlier one's messages are still being written, so a peer that
// stops reading stops its own socket and nothing else.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "http/message.h"

namespace parlivox::http {

enum class CloseCode : uint16_t { going_away = 1001, policy_violation = 1008 };

// Any thread may call these. Once the socket has ended they do nothing.
class WebSocket {
 public:
  using Step = std::function<void()>;

  virtual ~WebSocket() = default;

  // Has the values of the upgrade request's context, and ends with the socket.
  virtual const Context& context() const = 0;

  // Queues a text message. One that takes more than ten seconds to write ends the socket.
  virtual void send(std::string text) = 0;

  virtual void post(Step step) = 0;

  // Lets the running step wait for something without holding a thread: no other step runs until `resume` has supplied
  // the rest of it. Every `suspend` needs its `resume`, even when the socket has ended meanwhile.
  virtual void suspend() = 0;
  virtual void resume(Step rest) = 0;

  // Repeats a step. A tick is dropped while the one before it has not run.
  virtual void every(Duration interval, Step step) = 0;

  // End the socket, with a close frame or without. No step runs afterwards but the handler's `closed`.
  virtual void close(CloseCode code, std::string reason) = 0;
  virtual void drop() = 0;
};

// Lives until its `closed` has run, and so outlives every step of its socket.
class WebSocketHandler {
 public:
  virtual ~WebSocketHandler() = default;

  virtual void opened(std::shared_ptr<WebSocket> socket) = 0;
  virtual void received(const std::string& message) = 0;

  // Runs once for every socket that was opened.
  virtual void closed() {}
};

struct WebSocketOptions {
  std::string_view subprotocol;                  // named in the answer when the client offers it
  std::span<const std::string> allowed_origins;  // besides the request's own host
  size_t max_message_bytes = 0;                  // a longer message closes the socket with 1009
  size_t max_queued_messages = 1;                // reading pauses while so many wait for their step
  bool steps_block = true;  // false saves the trip to a worker: the steps run on the network thread
};

// The answer that switches protocols and hands the connection to `handler`, or the refusal of a request that is no
// proper upgrade or comes from a foreign origin.
Response upgrade(const Request& request, const WebSocketOptions& options, std::unique_ptr<WebSocketHandler> handler);

// What `upgrade` leaves for the server.
struct Upgrade {
  std::unique_ptr<WebSocketHandler> handler;
  Context context;
  size_t max_message_bytes;
  size_t max_queued_messages;
  bool steps_block;
};

}  // namespace parlivox::http
