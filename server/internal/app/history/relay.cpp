/*
 * Keeps the table of devices connected to this process and lets one hand frames to another.
 * historyWS upgrades the request of a registered device; once its socket opens, a HistoryPeer
 * joins the relay, where the member's other devices find it. An offered frame is posted to the
 * receiving peer's socket and handled there. The mutex guards the table alone: lookups return
 * shared pointers, so the slower authentication runs after it is released.
 */
#include "history/relay.h"

#include "core/authentication.h"
#include "history/relay_socket.h"

namespace parlivox {
namespace {

constexpr int kMaxQueuedFrames = 4;
// Leaves room for a full chunk: 512 KiB become 699052 characters in base64, well under these 2
// MiB.
constexpr size_t kMaxFrameBytes = 2 << 20;

struct ConnectedDevice {
  std::string device_id;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(ConnectedDevice, (), (device_id, name))

std::string historyKey(const Actor& member, std::string_view device_id) {
  return concat(member.user.org_id, "/", member.user.id, "/", device_id);
}

std::string historyKey(const HistoryPeer& peer) {
  return historyKey(peer.actor, peer.actor.device_id);
}

Failure peopleOnly() {
  return fail(403, "forbidden", "仅真人账号可同步设备历史");
}

}  // namespace

// The socket's context must already hold an Actor, which is copied. Members are initialised in the
// order of their declaration, so `actor` is read before `socket` is moved away.
HistoryPeer::HistoryPeer(std::string bearer_token, std::string device_name, std::shared_ptr<http::WebSocket> socket,
    Receiver receiver)
    : actor(*socket->context().find<Actor>()),
      name(std::move(device_name)),
      token_(std::move(bearer_token)),
      socket_(std::move(socket)),
      receiver_(std::move(receiver)) {}

bool HistoryPeer::offer(HistoryFrame frame) {
  // Counting before the test keeps two senders from both taking the last place. With four queued,
  // a fifth raises the count to 5, takes it back and is refused.
  if (++queued_ > kMaxQueuedFrames) {
    --queued_;
    return false;
  }
  // The step holds a shared pointer, so the peer lives until it has run.
  socket_->post([self = shared_from_this(), frame = std::move(frame)]() mutable {
    --self->queued_;
    self->receiver_(std::move(frame));
  });
  return true;
}

Result<std::optional<Actor>> HistoryPeer::reauthenticate(const App& app, const Querier& db) const {
  auto current = authenticate(app, db, token_, actor.device_id);
  if (current) return *std::move(current);
  if (inconclusive(current.error())) return Failure(current.error());
  return std::nullopt;
}

void HistoryRelay::join(const Peer& peer) {
  const std::scoped_lock lock(mutex_);
  // The newcomer takes the place before the older one is disconnected, so when the older one
  // leaves, it finds a different pointer and erases nothing. On a first connection the exchanged
  // entry is null.
  if (const Peer older = std::exchange(peers_[historyKey(*peer)], peer)) older->disconnect();
}

void HistoryRelay::leave(const Peer& peer) {
  const std::scoped_lock lock(mutex_);
  const auto found = peers_.find(historyKey(*peer));
  if (found != peers_.end() && found->second == peer) peers_.erase(found);
}

HistoryRelay::Peer HistoryRelay::get(std::string_view device_id, const Actor& member) const {
  const std::scoped_lock lock(mutex_);
  const auto found = peers_.find(historyKey(member, device_id));
  return found != peers_.end() ? found->second : nullptr;
}

std::vector<HistoryRelay::Peer> HistoryRelay::otherDevices(const Actor& member) const {
  // The prefix ends in a slash, so "o1/u1/" does not match the keys of member u12. The map is
  // sorted, so the member's keys stand together from lower_bound on.
  const std::string prefix = historyKey(member, "");
  const std::scoped_lock lock(mutex_);
  std::vector<Peer> others;
  for (auto entry = peers_.lower_bound(prefix); entry != peers_.end() && entry->first.starts_with(prefix); ++entry) {
    if (entry->second->actor.device_id != member.device_id) others.push_back(entry->second);
  }
  return others;
}

Result<Response> historyDevices(const std::shared_ptr<HistoryRelay>& relay, App& app, Request& request) {
  const Actor& caller = actor(request);
  if (!caller.user.isHuman()) return peopleOnly();

  std::vector<ConnectedDevice> devices;
  for (const auto& peer : relay->otherDevices(caller)) {
    // A device whose token no longer holds is left out of the list; a check that could not be made
    // fails the whole request.
    if (TRY(peer->reauthenticate(app, database(app, request)))) devices.push_back({peer->actor.device_id, peer->name});
  }
  return writeItems(devices);
}

Result<Response> historyWS(const std::shared_ptr<HistoryRelay>& relay, App& app, Request& request) {
  const Actor& caller = actor(request);
  if (!caller.user.isHuman() || caller.device_id.empty()) return peopleOnly();
  const auto db = database(app, request);
  // The row must name the caller's present session, so a device registered under another login
  // gets the 409.
  const auto name = TRY(db.optional<std::string>(R"sql(
      SELECT machine_name FROM devices
      WHERE user_id = $1 AND device_id = $2 AND history_version = 1 AND history_session_id = $3)sql",
      caller.user.id, caller.device_id, caller.session_id));
  if (!name) return fail(409, "history_device_required", "请先登记设备历史存储能力");

  return http::upgrade(request, {.allowed_origins = app.config.allowed_origins, .max_message_bytes = kMaxFrameBytes},
      makeRelaySocket(app, *relay, bearer(request), *name));
}

}  // namespace parlivox
