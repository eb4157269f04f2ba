#include "events/socket.h"

#include <list>

#include "core/authentication.h"
#include "events/subscription.h"
#include "http/websocket.h"

namespace parlivox {
namespace {

using http::CloseCode;
using Clock = std::chrono::steady_clock;

constexpr auto kPumpInterval = 300ms;
constexpr int kEventsPerPump = 100;
constexpr size_t kMaxFrameBytes = 4096;
constexpr size_t kMaxQueuedFrames = 8;

struct ClientFrame {
  std::string type;
  int64_t cursor = 0;
};
BOOST_DESCRIBE_STRUCT(ClientFrame, (), (type, cursor))

class EventSocket final : public http::WebSocketHandler {
 public:
  EventSocket(App& app, std::string token, int64_t cursor) : app_(app), token_(std::move(token)), cursor_(cursor) {}

  void opened(std::shared_ptr<http::WebSocket> socket) override {
    socket_ = std::move(socket);
    subscription_.emplace(app_, socket_->context(), std::move(token_));
    if (!subscription_->refreshPresence()) return socket_->drop();
    last_heard_ = Clock::now();
    socket_->every(kPumpInterval, [this] { pumpEvents(); });
    socket_->every(app_.config.heartbeat, [this] { heartbeat(); });
    pumpEvents();
  }

  void received(const std::string& message) override {
    if (!subscription_->revalidate()) return socket_->drop();
    const auto frame = json::decodeLenient<ClientFrame>(message);
    if (!frame) return socket_->close(CloseCode::policy_violation, "invalid frame");

    if (frame->type == "ack") {
      if (!subscription_->acknowledge(frame->cursor))
        socket_->send(R"({"type":"error","code":"cursor_not_delivered"})");
    } else if (frame->type == "ping" || frame->type == "pong") {
      last_heard_ = Clock::now();
      std::ignore = subscription_->refreshPresence();
      if (frame->type == "ping") socket_->send(R"({"type":"pong"})");
    } else {
      socket_->close(CloseCode::policy_violation, "unsupported frame");
    }
  }

 private:
  void heartbeat() {
    if (Clock::now() - last_heard_ > app_.config.offline_after) {
      return socket_->close(CloseCode::going_away, "heartbeat timeout");
    }
    if (!subscription_->revalidate()) return socket_->close(CloseCode::policy_violation, "unauthorized");
    socket_->send(R"({"type":"ping"})");
  }

  void pumpEvents() {
    if (!unsent_.empty()) return;
    auto page = subscription_->read(cursor_, kEventsPerPump);
    if (!page) return socket_->drop();
    cursor_ = page->next_cursor;
    std::ranges::move(page->items, std::back_inserter(unsent_));
    sendNext();
  }

  // One event a step, so that nothing more is recorded as delivered while the client is not reading.
  void sendNext() {
    if (unsent_.empty()) return;
    const auto delivered = subscription_->deliver(unsent_.front());
    if (!delivered) return socket_->drop();
    if (*delivered) socket_->send(json::encode(unsent_.front()));
    unsent_.pop_front();
    if (!unsent_.empty()) socket_->post([this] { sendNext(); });
  }

  App& app_;
  std::string token_;
  int64_t cursor_;
  std::shared_ptr<http::WebSocket> socket_;
  std::optional<Subscription> subscription_;
  std::list<Event> unsent_;
  Clock::time_point last_heard_;
};

}  // namespace

Result<Response> eventsWS(App& app, Request& request) {
  const int64_t cursor = TRY(eventCursor(request));
  const http::WebSocketOptions options{.subprotocol = "parlivox",
                                       .allowed_origins = app.config.allowed_origins,
                                       .max_message_bytes = kMaxFrameBytes,
                                       .max_queued_messages = kMaxQueuedFrames};
  return http::upgrade(request, options, std::make_unique<EventSocket>(app, bearer(request), cursor));
}

}  // namespace parlivox
