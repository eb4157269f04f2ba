// The relay between a person's own devices. Nothing that it passes on is stored.
//
// Its peers live in this process, so two devices must be connected to the same one to reach each other.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "history/frame.h"
#include "http/websocket.h"

namespace parlivox {

// One open connection, as the others know it. It may outlive its socket; what is offered to it then goes nowhere.
class HistoryPeer : public std::enable_shared_from_this<HistoryPeer> {
 public:
  using Receiver = std::function<void(HistoryFrame)>;

  // `receiver` runs as a step of `socket` for each frame that is offered.
  HistoryPeer(std::string bearer_token, std::string device_name, std::shared_ptr<http::WebSocket> socket,
      Receiver receiver);

  // Never waits. False when too many frames are queued already.
  bool offer(HistoryFrame frame);

  void disconnect() { socket_->drop(); }

  // The same member, authenticated anew; none when the token no longer holds, and an error when that could not be told.
  Result<std::optional<Actor>> reauthenticate(const App& app, const Querier& db) const;

  const Actor actor;
  const std::string name;

 private:
  const std::string token_;
  const std::shared_ptr<http::WebSocket> socket_;
  const Receiver receiver_;
  std::atomic<int> queued_ = 0;
};

class HistoryRelay {
 public:
  using Peer = std::shared_ptr<HistoryPeer>;

  // Ends an older connection of the same device.
  void join(const Peer& peer);

  // Leaves a successor alone.
  void leave(const Peer& peer);

  // That device of the same member, or nothing.
  Peer get(std::string_view device_id, const Actor& member) const;

  std::vector<Peer> otherDevices(const Actor& member) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Peer> peers_;  // by organisation, member and device
};

Result<Response> historyDevices(const std::shared_ptr<HistoryRelay>& relay, App& app, Request& request);
Result<Response> historyWS(const std::shared_ptr<HistoryRelay>& relay, App& app, Request& request);

}  // namespace parlivox
