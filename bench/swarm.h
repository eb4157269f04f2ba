// Many event sockets on one thread. Each answers pings, acknowledges every event, and checks that its group's
// messages arrive once and in order.
#pragma once

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "bench/client.h"

namespace parlivox::bench {

// The text of a message whose delay the swarm is to measure.
std::string stampedText(Clock::time_point sent);

class Swarm {
 public:
  struct Tally {
    int64_t pings = 0;
    int64_t faults = 0;          // events that were repeated, out of order or after a gap, and refused acknowledgements
    std::vector<double> delays;  // of each event, in milliseconds
    std::vector<Clock::time_point> endings;
  };

  // Opens a socket for each of the first `members`, whose streams must be empty.
  Swarm(uint16_t port, int members);

  Tally tally() const;

 private:
  struct Member {
    Descriptor socket;
    std::string received;
    int64_t last_seq = 0;
  };

  void run(const std::stop_token& stop);
  void serve(Member& member);
  void answer(Member& member, std::string_view message);

  Descriptor poller_;
  std::vector<Member> members_;
  mutable std::mutex mutex_;
  Tally tally_;
  std::jthread thread_;
};

}  // namespace parlivox::bench
