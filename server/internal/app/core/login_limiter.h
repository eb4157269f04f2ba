// Slows the guessing of passwords and invitation tokens, per target and per client address.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace parlivox {

// Counts attempts in fixed windows of one minute. Each process counts for itself.
class LoginLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // Counts an attempt on `key` from `address`, unless it must be refused.
  bool allow(std::string_view address, std::string_view key, Clock::time_point now = Clock::now());

 private:
  struct Window {
    Clock::time_point started;
    int count = 0;
  };

  bool count(const std::string& key, int limit, Clock::time_point now);

  std::mutex mutex_;
  std::unordered_map<std::string, Window> windows_;
};

}  // namespace parlivox
