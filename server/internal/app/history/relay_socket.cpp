/*
 * Runs the socket of one device, passing its requests and answers to the member's other devices
 * and screening what they send back. A request is checked, offered to the asked peer and
 * remembered as a route under its id. The answer returns through arrived to closeRoute, which
 * matches it to the route, validates it, and sends on either the answer or an error. Offered
 * frames run as steps of the receiving socket, and access is checked again on both sides of the
 * relay.
 */
#include "history/relay_socket.h"

#include "core/membership.h"

namespace parlivox {
namespace {

using Clock = std::chrono::steady_clock;
using Peer = HistoryRelay::Peer;

// An outage, or a statement that the database refused with a state of its own: no verdict on what was asked.
bool failedDatabase(const Error& error) {
  return error.unavailable() || (error.faulted() && !error.code.empty());
}

constexpr auto kPingInterval = 20s;
// Looked at only when a ping is due, so a silent device is dropped at the first tick past the
// limit, not at the limit itself.
constexpr auto kSilenceLimit = 60s;
constexpr auto kRouteLifetime = 60s;
// Lapsed routes count towards this until keepAlive clears them.
constexpr size_t kMaxRoutes = 8;
constexpr size_t kMaxIDBytes = 80;

// A request of this device that awaits its one answer.
struct HistoryRoute {
  // Shared, so the device id can still be compared after that connection has closed.
  Peer peer;
  std::string conversation_id;
  int64_t after_seq = 0;
  Clock::time_point until;
  std::optional<HistoryFileInfo> file;  // for a file request
  int64_t offset = 0;

  bool lapsed() const { return Clock::now() > until; }
};

class RelaySocket final : public http::WebSocketHandler {
 public:
  RelaySocket(App& app, HistoryRelay& relay, std::string token, std::string device_name)
      : app_(app), relay_(relay), token_(std::move(token)), device_name_(std::move(device_name)) {}

  void opened(std::shared_ptr<http::WebSocket> socket) override {
    // The order matters: the peer is built from `socket_`, and `me_` must be set before join,
    // because from then on other devices can offer frames, and arrived uses `me_`. The token and
    // the name are moved out, so this can run only once.
    socket_ = std::move(socket);
    me_ = std::make_shared<HistoryPeer>(std::move(token_), std::move(device_name_), socket_,
        [this](const HistoryFrame& frame) { arrived(frame); });
    relay_.join(me_);
    socket_->every(kPingInterval, [this] { keepAlive(); });
  }

  void received(const std::string& message) override {
    auto frame = json::decodeLenient<HistoryFrame>(message);
    if (!frame || !allowed(me_)) return socket_->drop();
    if (frame->isRequest()) return passRequestOn(*std::move(frame));
    if (frame->isAnswer()) return passAnswerOn(*std::move(frame));
    if (frame->type != "ping" && frame->type != "pong") return socket_->drop();
    // Only ping and pong get this far. Requests and answers do not count as signs of life, so a
    // busy device must still answer pings or send its own.
    last_heard_ = Clock::now();
    if (frame->type == "ping") send({.type = "pong"});
  }

  void closed() override { relay_.leave(me_); }

 private:
  pg::PoolQuerier db() const { return app_.db.querier(socket_->context()); }

  // Whether the peer is there, is still this person, and may use the conversation if one is named. Nothing is cached.
  // A check that could not be made drops this socket, as any failure of the database does, so that nothing is refused,
  // passed on or sent in its name.
  bool allowed(const Peer& peer, std::string_view conversation_id = "") const {
    const auto verdict = admits(peer, conversation_id);
    if (!verdict) socket_->drop();
    return verdict && *verdict;
  }

  // False is a refusal, an error is no verdict. Membership is asked for the freshly authenticated
  // actor, not for the one stored at connection.
  Result<bool> admits(const Peer& peer, std::string_view conversation_id) const {
    if (!peer) return false;
    const auto current = TRY(peer->reauthenticate(app_, db()));
    const User& person = me_->actor.user;
    if (!current || current->user.id != person.id || current->user.org_id != person.org_id) return false;
    if (conversation_id.empty()) return true;
    return isMember(app_, db(), conversation_id, *current);
  }

  Peer otherEnd(const HistoryFrame& frame) const { return relay_.get(frame.device_id, me_->actor); }

  bool bothAllowed(const Peer& other, std::string_view conversation_id) const {
    return other && allowed(me_, conversation_id) && allowed(other, conversation_id);
  }

  bool offerTo(const Peer& peer, HistoryFrame frame) const {
    // Overwrites the addressee with the sender as this socket knows it, so a device cannot answer
    // or ask in another's name.
    frame.device_id = me_->actor.device_id;
    return peer->offer(std::move(frame));
  }

  void send(const HistoryFrame& frame) { socket_->send(json::encode(frame)); }

  void refuse(const HistoryFrame& frame, std::string_view code) {
    send({.type = "error", .request_id = frame.request_id, .code = std::string(code)});
  }

  void keepAlive() {
    if (Clock::now() - last_heard_ > kSilenceLimit || !allowed(me_)) return socket_->drop();
    std::erase_if(routes_, [](const auto& entry) { return entry.second.lapsed(); });
    send({.type = "ping"});
  }

  // From this device.

  void passRequestOn(const HistoryFrame& request) {
    // These checks need no database, so they come before the ones that do.
    if (!clean(request.request_id, kMaxIDBytes) || !clean(request.conversation_id, kMaxIDBytes) ||
        request.after_seq < 0 || request.device_id == me_->actor.device_id || routes_.size() >= kMaxRoutes) {
      return refuse(request, "invalid_request");
    }
    const Peer asked = otherEnd(request);
    if (!bothAllowed(asked, request.conversation_id)) return refuse(request, "peer_unavailable");
    // Ids must be unique among open routes: emplace would keep the old route and lose the new one.
    if (routes_.contains(request.request_id)) return refuse(request, "duplicate_request");

    HistoryRoute route{
        .peer = asked,
        .conversation_id = request.conversation_id,
        .after_seq = request.after_seq,
        .until = Clock::now() + kRouteLifetime,
        .offset = request.offset,
    };
    if (request.type == "file_request") {
      // Fetched before the request goes out, so the chunk is later held against the server's own
      // record. For a page request `file` stays empty, which is how closeRoute and validPage tell
      // the two apart.
      route.file = requestedFile(request);
      if (!route.file) return refuse(request, "file_unavailable");
    }
    // A refused offer leaves no route behind, so "peer_busy" does not use up a place.
    if (!offerTo(asked, request)) return refuse(request, "peer_busy");
    routes_.emplace(request.request_id, std::move(route));  // in time: the answer is a later step of this socket
  }

  std::optional<HistoryFileInfo> requestedFile(const HistoryFrame& request) const {
    auto file = historyFileMetadata(app_, db(), request.file_id, request.version, request.variant, me_->actor);
    if (!file && failedDatabase(file.error())) socket_->drop();
    if (!file || file->conversation_id != request.conversation_id) return std::nullopt;
    // An offset equal to the size is allowed and is answered with an empty chunk: for 1000 bytes,
    // 1000 passes and 1001 does not.
    if (request.offset < 0 || request.offset > file->size) return std::nullopt;
    return *std::move(file);
  }

  // No route is looked up here, since it lives with the requester's socket, which does the
  // matching in closeRoute. An answer to a peer that is gone or not allowed is dropped quietly;
  // too many items, or a full queue at the requester, ends this connection.
  void passAnswerOn(HistoryFrame answer) {
    const Peer requester = otherEnd(answer);
    if (!bothAllowed(requester, answer.conversation_id)) return;
    if (answer.items.size() > kMaxPageItems || !offerTo(requester, std::move(answer))) socket_->drop();
  }

  // From another device. What no longer passes the access checks is dropped without a word.

  void arrived(const HistoryFrame& frame) {
    if (!allowed(me_, frame.conversation_id)) return;
    if (frame.isAnswer()) return closeRoute(frame);
    // What is not an answer is a request, as passRequestOn and passAnswerOn offer nothing else.
    // offerTo has put the sender in `device_id`, so otherEnd finds the asking device.
    if (allowed(otherEnd(frame), frame.conversation_id)) send(frame);
  }

  void closeRoute(const HistoryFrame& answer) {
    const auto found = routes_.find(answer.request_id);
    if (found == routes_.end()) return;
    const HistoryRoute& route = found->second;
    // A mismatch returns without erasing the route, so a stray answer cannot use up the place of
    // the real one. An error must name the conversation too, or it is ignored.
    if (route.peer->actor.device_id != answer.device_id || route.conversation_id != answer.conversation_id ||
        route.lapsed() || !allowed(route.peer, route.conversation_id)) {
      return;
    }

    if (answer.type == "page" && !validPage(route, answer)) {
      refuse(answer, "invalid_page");
    } else if (answer.type == "file_chunk" && !(route.file && validHistoryChunk(answer, *route.file, route.offset))) {
      refuse(answer, "invalid_chunk");
    } else {
      send(answer);
    }
    // A matching answer closes the route even if it was invalid, so a retry needs a new request.
    // Erasing comes last because `route` refers into this entry.
    routes_.erase(found);
  }

  bool validPage(const HistoryRoute& route, const HistoryFrame& page) const {
    // A page cannot answer a file request.
    if (route.file) return false;
    const auto valid = validateHistoryPage(db(), route.conversation_id, route.after_seq, page.items, me_->actor);
    if (!valid && failedDatabase(valid.error())) socket_->drop();
    return valid.has_value();
  }

  App& app_;
  HistoryRelay& relay_;
  std::string token_;
  std::string device_name_;
  std::shared_ptr<http::WebSocket> socket_;
  Peer me_;
  std::map<std::string, HistoryRoute> routes_;  // by request id
  // Starts at construction, so a new device has the full limit before its first ping or pong.
  Clock::time_point last_heard_ = Clock::now();
};

}  // namespace

// The handler keeps references to `app` and `relay`, and uses the relay again in closed, so both
// must outlive it.
std::unique_ptr<http::WebSocketHandler> makeRelaySocket(App& app, HistoryRelay& relay, std::string token,
    std::string device_name) {
  return std::make_unique<RelaySocket>(app, relay, std::move(token), std::move(device_name));
}

}  // namespace parlivox
