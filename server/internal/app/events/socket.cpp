#include "events/socket.h"

#include <list>

#include "http/websocket.h"

namespace parlivox {
namespace {

using http::CloseCode;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxFrameBytes = 4096;
constexpr size_t kMaxQueuedFrames = 8;

struct ClientFrame {
  std::string type;
  int64_t cursor = 0;
};
BOOST_DESCRIBE_STRUCT(ClientFrame, (), (type, cursor))

// No step blocks. One that needs the database asks the hub, and carries on in the function that it gives to `then`;
// until that has run, the socket does nothing else.
class EventSocket final : public http::WebSocketHandler {
 public:
  EventSocket(const Config& config, EventHub& hub, int64_t cursor) : config_(config), hub_(hub), cursor_(cursor) {}

  void opened(std::shared_ptr<http::WebSocket> socket) override {
    socket_ = socket;
    me_ = std::make_shared<Subscriber>(
        *socket->context().find<Actor>(), [this, socket] { socket->post([this] { pumpEvents(); }); },
        [socket] { socket->drop(); });
    hub_.touch(me_, then<bool>([this](const Result<bool>& touched) {
      if (!touched) return socket_->drop();
      last_heard_ = Clock::now();
      socket_->every(config_.heartbeat, [this] { heartbeat(); });
      hub_.subscribe(me_);
      pumpEvents();
    }));
  }

  void received(const std::string& message) override {
    hub_.revalidate(me_, then<bool>([this, message](const Result<bool>& valid) {
      valid.value_or(false) ? answer(message) : socket_->drop();
    }));
  }

  void closed() override { hub_.unsubscribe(me_); }

 private:
  template <class T>
  EventHub::Done<T> then(EventHub::Done<T> rest) {
    socket_->suspend();
    return [socket = socket_, rest = std::move(rest)](Result<T> outcome) {
      socket->resume([rest, outcome = std::move(outcome)]() mutable { rest(std::move(outcome)); });
    };
  }

  void answer(const std::string& message) {
    const auto frame = json::decodeLenient<ClientFrame>(message);
    if (!frame) return socket_->close(CloseCode::policy_violation, "invalid frame");
    if (frame->type == "ack") return acknowledge(frame->cursor);
    if (frame->type == "ping" || frame->type == "pong") return heard(/*owes_pong=*/frame->type == "ping");
    socket_->close(CloseCode::policy_violation, "unsupported frame");
  }

  void acknowledge(int64_t cursor) {
    hub_.acknowledge(me_, cursor, then<bool>([this](const Result<bool>& accepted) {
      if (accepted) {
        if (!*accepted) socket_->send(R"({"type":"error","code":"cursor_not_delivered"})");
        return;
      }
      // A cursor is refused only once the database has found it beyond the deliveries. After an outage the client may
      // send the same acknowledgement again; a caller that has lapsed is told so, and any other failure drops the
      // socket, as it does elsewhere.
      const Error& failure = accepted.error();
      if (failure.unavailable()) return socket_->send(R"({"type":"error","code":"database_unavailable"})");
      if (failure.forbidden()) return socket_->close(CloseCode::policy_violation, "unauthorized");
      socket_->drop();
    }));
  }

  void heard(bool owes_pong) {
    last_heard_ = Clock::now();
    hub_.touch(me_, then<bool>([this, owes_pong](const Result<bool>&) {
      if (owes_pong) socket_->send(R"({"type":"pong"})");
    }));
  }

  void heartbeat() {
    if (Clock::now() - last_heard_ > config_.offline_after) {
      return socket_->close(CloseCode::going_away, "heartbeat timeout");
    }
    hub_.revalidate(me_, then<bool>([this](const Result<bool>& valid) {
      // A check that failed says nothing against the caller, who is then dropped as for any failure of the database.
      if (!valid) return socket_->drop();
      if (!*valid) return socket_->close(CloseCode::policy_violation, "unauthorized");
      socket_->send(R"({"type":"ping"})");
    }));
  }

  // A backlog drains by one page a tick.
  void pumpEvents() {
    if (!unsent_.empty()) {
      hub_.wantTick(me_);
      return;
    }
    hub_.read(me_, cursor_, then<EventPage>([this](Result<EventPage> page) {
      if (!page) return socket_->drop();
      if (page->full) hub_.wantTick(me_);
      cursor_ = page->next_cursor;
      std::ranges::move(page->items, std::back_inserter(unsent_));
      if (!unsent_.empty()) sendNext();
    }));
  }

  // One event a step, so that nothing more is recorded as delivered while the client is not reading.
  void sendNext() {
    hub_.deliver(me_, unsent_.front().id, then<bool>([this](const Result<bool>& recorded) {
      if (!recorded) return socket_->drop();
      if (*recorded) socket_->send(json::encode(unsent_.front()));
      unsent_.pop_front();
      if (!unsent_.empty()) socket_->post([this] { sendNext(); });
    }));
  }

  const Config& config_;
  EventHub& hub_;
  int64_t cursor_;
  std::shared_ptr<http::WebSocket> socket_;
  EventHub::Who me_;
  std::list<Event> unsent_;
  Clock::time_point last_heard_;
};

}  // namespace

Result<Response> eventsWS(EventHub& hub, App& app, Request& request) {
  const int64_t cursor = TRY(eventCursor(request));
  const http::WebSocketOptions options{
      .subprotocol = "parlivox",
      .allowed_origins = app.config.allowed_origins,
      .max_message_bytes = kMaxFrameBytes,
      .max_queued_messages = kMaxQueuedFrames,
      .steps_block = false,
  };
  return http::upgrade(request, options, std::make_unique<EventSocket>(app.config, hub, cursor));
}

}  // namespace parlivox
