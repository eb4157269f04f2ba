#include "core/login_limiter.h"

#include "foundation/crypto.h"
#include "foundation/text.h"

namespace parlivox {
namespace {

constexpr std::chrono::seconds kWindowLength(60);
constexpr int kAttemptsPerKey = 12;
constexpr int kAttemptsPerAddress = 120;
constexpr size_t kMaxWindows = 10'000;

}  // namespace

bool LoginLimiter::allow(std::string_view address, std::string_view key, Clock::time_point now) {
  // Keys are the client's own text, of any length. Only digests are kept, and the address is counted first, so that
  // one address can fill neither the memory nor the table.
  const std::string account = concat("account:", sha256(key));
  const std::scoped_lock lock(mutex_);
  std::erase_if(windows_, [now](const auto& entry) { return now - entry.second.started > kWindowLength; });
  if (windows_.size() >= kMaxWindows) return false;
  return count(concat("ip:", address), kAttemptsPerAddress, now) && count(account, kAttemptsPerKey, now);
}

bool LoginLimiter::count(const std::string& key, int limit, Clock::time_point now) {
  Window& window = windows_.try_emplace(key, Window{.started = now}).first->second;
  if (window.count >= limit) return false;
  ++window.count;
  return true;
}

}  // namespace parlivox
