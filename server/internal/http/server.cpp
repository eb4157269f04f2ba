/*
 * Binds addresses and spreads the accepted connections over a few event loops. `listen` resolves
 * and binds on the caller's thread, so its errors come back directly, and then posts the accepting
 * to the first loop. There each accept picks the loop of the next socket and passes that socket to
 * `serveConnection`. `shutdown` drains the loops against one deadline. Loops and listeners are
 * kept in deques, whose elements stay in place while callbacks hold their addresses.
 */
#include "http/server.h"

#include <algorithm>
#include <deque>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "foundation/text.h"
#include "http/connection.h"

namespace parlivox::http {
namespace {

using asio::ip::tcp;

constexpr unsigned kMaxLoops = 4;
constexpr auto kAcceptRetryDelay = 100ms;

Failure listenFailure(std::string_view address, std::string_view reason) {
  return fault("http::ListenError", concat("listen ", address, ": ", reason));
}

// An empty host means every interface.
Result<tcp::endpoint> resolve(asio::io_context& io, std::string_view address) {
  // The last colon ends the host, so "[::1]:8080" splits into "[::1]" and 8080. The range check
  // refuses a port of 70000, while 0 passes and lets the system choose one.
  const size_t colon = address.rfind(':');
  const auto port = colon == std::string_view::npos ? std::nullopt : parseInteger(address.substr(colon + 1));
  if (!port || !std::in_range<asio::ip::port_type>(*port)) return listenFailure(address, "expected host:port");
  std::string_view host = address.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);

  ErrorCode error;
  const auto found = tcp::resolver(io).resolve(host, std::to_string(*port), tcp::resolver::passive, error);
  if (error) return listenFailure(address, error.message());
  const auto ipv4 = std::ranges::find_if(found, [](const auto& entry) { return entry.endpoint().address().is_v4(); });
  return (ipv4 != found.end() ? ipv4 : found.begin())->endpoint();
}

// Accepts on the first loop, and deals the connections out to all of them in turn.
class Listener {
 public:
  Listener(std::deque<Loop>& loops, Service service)
      : loops_(loops), service_(std::move(service)), acceptor_(home().io()), retry_(home().io()) {}

  Result<std::string> open(std::string_view address) {
    const tcp::endpoint endpoint = TRY(resolve(home().io(), address));
    ErrorCode error;
    acceptor_.open(endpoint.protocol(), error);
    if (!error) acceptor_.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor_.bind(endpoint, error);
    if (!error) acceptor_.listen(tcp::acceptor::max_listen_connections, error);
    if (error) return listenFailure(address, error.message());

    // Read before the post, after which the acceptor belongs to the loop's thread. It has the real
    // port when 0 was asked for.
    const tcp::endpoint bound = acceptor_.local_endpoint();
    const std::string host = bound.address().to_string();
    asio::post(home().io(), [this] {
      membership_.emplace(home(), [this] { acceptor_.close(); });
      acceptNext();
    });
    return concat(bound.address().is_v6() ? "[" + host + "]" : host, ":", std::to_string(bound.port()));
  }

 private:
  Loop& home() { return loops_.front(); }

  void acceptNext() {
    // The acceptor is closed by the membership's callback, and the membership is given up here,
    // once no accept is pending.
    if (!acceptor_.is_open()) return membership_.reset();
    // With three loops the turns go 0, 1, 2, 0, and a failed accept uses one up too. The socket is
    // made for the chosen loop, but the callback below runs on the first.
    Loop& loop = loops_[accepted_++ % loops_.size()];
    acceptor_.async_accept(loop.io(), [this, &loop](ErrorCode error, Socket socket) {
      if (!error) serveConnection(loop, std::move(socket), service_);
      if (!error || !acceptor_.is_open()) return acceptNext();
      // Without the pause, a failure that persists would make the loop spin. A close during the
      // wait is noticed when the timer fires.
      retry_.expires_after(kAcceptRetryDelay);  // out of descriptors, most likely
      retry_.async_wait([this](ErrorCode) { acceptNext(); });
    });
  }

  std::deque<Loop>& loops_;
  const Service service_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  std::optional<Loop::Membership> membership_;
  size_t accepted_ = 0;
};

}  // namespace

// Members are destroyed in reverse: the listeners before the loops that they use, and the loops
// before the workers that they were given.
struct Server::State {
  Workers workers;
  std::deque<Loop> loops;
  std::deque<Listener> listeners;
};

Server::Server() : state_(std::make_unique<State>()) {
  // An unknown core count is reported as 0 and still gives one loop; 6 gives three, and 16 is
  // capped at four.
  const unsigned count = std::clamp(std::thread::hardware_concurrency() / 2, 1U, kMaxLoops);
  for (unsigned index = 0; index < count; ++index) state_->loops.emplace_back(state_->workers);
}

Server::~Server() {
  // The workers first, since a handler may be waiting for its loop.
  state_->workers.general.stop();
  state_->workers.streaming.stop();
  for (Loop& loop : state_->loops) loop.stop();
}

Result<std::string> Server::listen(std::string_view address, Service service) {
  return state_->listeners.emplace_back(state_->loops, std::move(service)).open(address);
}

bool Server::shutdown(Duration grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  std::vector<std::future<void>> drained;
  // Draining starts on every loop before the first wait, so `grace` bounds the whole shutdown and
  // not each loop in turn.
  for (Loop& loop : state_->loops) drained.push_back(loop.drain());
  return std::ranges::all_of(drained,
      [&](const auto& one) { return one.wait_until(deadline) == std::future_status::ready; });
}

}  // namespace parlivox::http
