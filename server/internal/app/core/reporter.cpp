#include "core/reporter.h"

#include "foundation/log.h"
#include "pg/querier.h"

namespace parlivox {

void Reporter::probed(const Error* failure) {
  const std::scoped_lock lock(mutex_);
  if (failure != nullptr) {
    if (failure->unavailable()) lost(*failure);
    return;
  }
  if (!lost_since_) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Context::Clock::now() - *lost_since_);
  lost_since_.reset();
  logInfo("database reachable again", {{"unreachable_seconds", seconds.count()}});
}

void Reporter::reported(std::string_view message, std::string_view task, const Error* failure) {
  const std::scoped_lock lock(mutex_);
  std::pair<std::string, std::string> key(message, task);
  const auto known = failing_.find(key);
  if (failure == nullptr || failure->unavailable()) {
    if (known != failing_.end()) failing_.erase(known);
    if (failure != nullptr) lost(*failure);
    return;
  }
  if (known != failing_.end() && known->second == failure->type) return;
  failing_.insert_or_assign(std::move(key), failure->type);
  if (task.empty()) return logFailure(message, *failure);
  logError(message, {{"error_type", failure->type}, {"task", task}});
}

// The error's text would name the host or the socket, and its type says enough.
void Reporter::lost(const Error& failure) {
  if (lost_since_) return;
  lost_since_ = Context::Clock::now();
  logWarn("database unreachable", {{"error_type", failure.type}});
}

}  // namespace parlivox
