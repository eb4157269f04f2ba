/*
 * Runs one WebSocket on an event loop and feeds its handler one step at a time. Messages, ticks
 * and posted work become tasks in a queue. `advance` starts the next task when no step is running
 * or suspended and the outbox is empty, and it is called again wherever one of these may have
 * changed. A step runs on a worker or on the loop, and reaches the session's state through
 * `onLoop`. Every way to finish leads to `end`, after which the remaining steps and `closed` run
 * and the handler is released.
 */
#include "http/websocket_session.h"

#include <atomic>
#include <list>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "foundation/log.h"
#include "http/websocket.h"

namespace parlivox::http {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

constexpr auto kWriteTimeout = 10s;
constexpr auto kHandshakeTimeout = 5s;

// The public operations only post to the loop. All state is the loop thread's, except that a step has the handler.
// The queues are lists because an empty one costs nothing, and most sockets are idle.
class Session final : public WebSocket, public std::enable_shared_from_this<Session> {
 public:
  Session(Loop& loop, Socket socket, Upgrade& upgrade)
      : loop_(loop),
        stream_(std::move(socket)),
        write_timer_(loop.io()),
        handler_(std::move(upgrade.handler)),
        context_(upgrade.context.withCancellation([ended = ended_] { return ended->load(); })),
        max_queued_messages_(upgrade.max_queued_messages),
        steps_block_(upgrade.steps_block) {
    stream_.read_message_max(upgrade.max_message_bytes);
    stream_.auto_fragment(false);
    // The handshake limit also covers the closing handshake, so a peer that ignores a close frame
    // cannot hold the socket open. A quiet socket has no limit.
    stream_.set_option(websocket::stream_base::timeout{
        .handshake_timeout = kHandshakeTimeout, .idle_timeout = websocket::stream_base::none()});
  }

  // Touches the state without `onLoop`, so it has to be called on the loop's thread.
  void accept(const Request& request, Headers answer_headers) {
    // Beast needs a request of its own type. The handshake depends on the headers, so a plain "/"
    // does for the target.
    websocket::request_type handshake(beast::http::verb::get, "/", 11);
    for (const auto& [name, value] : request.headers()) handshake.insert(name, value);
    stream_.set_option(
        websocket::stream_base::decorator([headers = std::move(answer_headers)](websocket::response_type& answer) {
          answer.set(beast::http::field::server, "parlivox");
          for (const auto& [name, value] : headers) answer.set(name, value);
        }));
    membership_.emplace(loop_, [this] { drop(); });
    stream_.async_accept(handshake, [self = shared_from_this()](ErrorCode error) { self->accepted(error); });
  }

  const Context& context() const override { return context_; }

  void send(std::string text) override {
    onLoop([this, text = std::move(text)]() mutable {
      if (state_ != State::open) return;
      outbox_.push_back(std::move(text));
      // With more than one message in the outbox a write is under way, and `written` goes on to
      // the next.
      if (outbox_.size() == 1) writeNext();
    });
  }

  void post(Step step) override {
    onLoop([this, step = std::move(step)]() mutable { enqueue({.step = std::move(step)}); });
  }

  void suspend() override {
    // Posted by the running step, this arrives before that step's completion, so no other step can
    // slip in between.
    onLoop([this] { ++suspensions_; });
  }

  void resume(Step rest) override {
    onLoop([this, rest = std::move(rest)]() mutable {
      // Gives -1 when it overtakes its `suspend`. `advance` waits for exactly 0, so that holds
      // steps back as well.
      --suspensions_;
      // Goes to the front, as the rest of a step already begun. It bypasses `enqueue`, which would
      // refuse it once the socket has ended.
      if (!abandoned_) tasks_.push_front({.step = std::move(rest), .is_resumption = true});
      advance();
    });
  }

  void every(Duration interval, Step step) override {
    onLoop([this, interval, step = std::move(step)]() mutable {
      if (state_ != State::open) return;
      arm(tickers_.emplace_back(Ticker{asio::steady_timer(loop_.io()), interval, std::move(step)}));
    });
  }

  void close(CloseCode code, std::string reason) override {
    onLoop([this, code, reason = std::move(reason)] {
      // Comes before the state check, since messages may still wait for their step on a socket
      // that has ended.
      abandonSteps();
      if (state_ != State::open) return;
      state_ = State::closing;
      stream_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
          [self = shared_from_this()](ErrorCode) { self->end(); });
    });
  }

  void drop() override {
    onLoop([this] {
      abandonSteps();
      end();
    });
  }

 private:
  // Only moves forward, though any state may go straight to `ended`.
  enum class State { accepting, open, closing, ended };

  struct Ticker {
    asio::steady_timer timer;
    Duration interval;
    Step step;
    bool queued = false;
  };

  struct Task {
    Step step;
    bool is_message = false;
    bool is_resumption = false;
    Ticker* ticker = nullptr;
  };

  template <class Work>
  void onLoop(Work work) {
    asio::post(loop_.io(), [self = shared_from_this(), work = std::move(work)]() mutable { work(); });
  }

  void accepted(ErrorCode error) {
    if (error || state_ != State::accepting || loop_.draining()) return end();
    state_ = State::open;
    opened_ = true;
    // Starts at once: `enqueue` refuses tasks until the socket is open, so nothing can be ahead of
    // it.
    enqueue({.step = [this] { handler_->opened(shared_from_this()); }});
    readNext();
  }

  void readNext() {
    if (reading_ || state_ != State::open || queued_messages_ >= max_queued_messages_) return;
    reading_ = true;
    stream_.async_read(inbox_, [self = shared_from_this()](ErrorCode error, size_t) { self->received(error); });
  }

  void received(ErrorCode error) {
    reading_ = false;
    if (state_ != State::open) return;
    if (error) return end();
    std::string message(static_cast<const char*>(inbox_.data().data()), inbox_.size());
    inbox_.clear();
    // Clearing alone keeps the capacity, so one large message would hold its memory while the
    // socket sits idle.
    inbox_.shrink_to_fit();
    // Counted before `enqueue`, which may start the step at once and take it off the count again.
    // In the other order the count would wrap below zero.
    ++queued_messages_;
    enqueue({.step = [this, message = std::move(message)] { handler_->received(message); }, .is_message = true});
    readNext();
  }

  void writeNext() {
    write_timer_.expires_after(kWriteTimeout);
    write_timer_.async_wait([self = shared_from_this()](ErrorCode cancelled) {
      if (!cancelled) self->end();
    });
    // The buffer refers to the message in the list, so it stays at the front until `written`
    // removes it.
    stream_.async_write(asio::buffer(outbox_.front()),
        [self = shared_from_this()](ErrorCode error, size_t) { self->written(error); });
  }

  void written(ErrorCode error) {
    write_timer_.cancel();
    outbox_.pop_front();
    if (state_ != State::open) return;
    if (error) return end();
    // Steps are held back while messages are unsent, so the last write has to wake them.
    outbox_.empty() ? advance() : writeNext();
  }

  void arm(Ticker& ticker) {
    ticker.timer.expires_after(ticker.interval);
    ticker.timer.async_wait([self = shared_from_this(), &ticker](ErrorCode) {
      if (self->state_ != State::open) return;
      // With a 10 s interval and a step that starts at 10 and takes 25, the tick at 20 is queued,
      // the one at 30 is dropped, and the queued one runs at 35.
      if (!std::exchange(ticker.queued, true)) self->enqueue({.step = ticker.step, .ticker = &ticker});
      self->arm(ticker);
    });
  }

  void abandonSteps() {
    abandoned_ = true;
    tasks_.clear();
  }

  void enqueue(Task task) {
    if (state_ != State::open) return;
    tasks_.push_back(std::move(task));
    advance();
  }

  // Starts the next step if it is its turn.
  void advance() {
    // Unsent messages count only while the socket is open. Afterwards no further one is written,
    // and waiting for them would keep `closed` from running.
    if (stepping_ || suspensions_ != 0 || (state_ == State::open && !outbox_.empty())) return;
    if (!tasks_.empty()) {
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      if (task.ticker != nullptr) task.ticker->queued = false;
      if (task.is_message) --queued_messages_;
      runStep(std::move(task.step));
      // Taking a message off the queue may have made room for another read.
      readNext();
    } else if (state_ == State::ended && std::exchange(opened_, false)) {
      // The exchange makes this happen once. When the step completes, `advance` finds nothing owed
      // and releases the handler.
      runStep([this] { handler_->closed(); });
    } else if (state_ == State::ended) {
      handler_.reset();  // it holds this socket
      membership_.reset();
    }
  }

  void runStep(Step step) {
    stepping_ = true;
    auto job = [self = shared_from_this(), step = std::move(step)] {
      const auto ran = guarded([&]() -> Result<> {
        step();
        return {};
      });
      if (!ran) {
        logFailure("socket task failed", ran.error());
        // Posted ahead of the completion below, so the queue is cleared before another step could
        // start.
        self->drop();
      }
      self->onLoop([session = self.get()] {
        session->stepping_ = false;
        session->advance();
      });
    };
    // Posted even when no worker is used, so a step never runs inside the call that queued it.
    steps_block_ ? loop_.workers().general.submit(std::move(job)) : asio::post(loop_.io(), std::move(job));
  }

  // Messages that arrived before the peer left still get their step: an acknowledgement is often a client's last word.
  void end() {
    if (state_ == State::ended) return;
    state_ = State::ended;
    // Lets a step that is still running learn through its context that the socket is gone.
    ended_->store(true);
    ErrorCode ignored;
    // Pending reads and writes now complete, and their callbacks return because the state is no
    // longer open.
    stream_.next_layer().close(ignored);
    write_timer_.cancel();
    for (Ticker& ticker : tickers_) {
      ticker.timer.cancel();
      // Frees what the step captured, which may include a pointer to this session.
      ticker.step = nullptr;
    }
    std::erase_if(tasks_, [](const Task& task) { return !task.is_message && !task.is_resumption; });
    advance();
  }

  Loop& loop_;
  websocket::stream<Socket, /*deflateSupported=*/false> stream_;
  asio::steady_timer write_timer_;
  std::unique_ptr<WebSocketHandler> handler_;
  // Has to be declared before `context_`, whose cancellation check is built from it. The check
  // shares this flag and does not refer to the session.
  const std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>();
  const Context context_;
  const size_t max_queued_messages_;
  const bool steps_block_;

  std::optional<Loop::Membership> membership_;
  State state_ = State::accepting;
  bool opened_ = false;  // and `closed` is still owed
  bool reading_ = false;
  bool stepping_ = false;
  bool abandoned_ = false;  // the handler wants no more steps
  int suspensions_ = 0;     // a count, since a `resume` from another thread may overtake its `suspend`
  size_t queued_messages_ = 0;
  beast::flat_buffer inbox_;
  std::list<std::string> outbox_;  // the first is being written
  std::list<Task> tasks_;
  // Timers and tasks hold the address of their ticker, so none is removed while the session lives.
  std::list<Ticker> tickers_;
};

}  // namespace

void startWebSocket(Loop& loop, Socket socket, const Request& request, Response response) {
  // From here on the pending callbacks own the session. The handler is moved out of the `Upgrade`,
  // which therefore serves one socket.
  std::make_shared<Session>(loop, std::move(socket), *response.upgrade)->accept(request, std::move(response.headers));
}

}  // namespace parlivox::http
