/*
 * Runs an Asio context on a thread of its own and winds it down in two steps. Draining asks the
 * members to finish and reports once their list is empty; stopping ends the context and joins the
 * thread. The list has no lock, so memberships must begin and end on that thread.
 */
#include "http/loop.h"

#include <boost/asio/post.hpp>

#include "foundation/log.h"

namespace parlivox::http {

Loop::Membership::Membership(Loop& loop, std::function<void()> on_drain)
    : loop_(loop), entry_(loop.members_.insert(loop.members_.end(), std::move(on_drain))) {}

Loop::Membership::~Membership() {
  loop_.members_.erase(entry_);
  loop_.reportIfDrained();
}

Loop::Loop(Workers& workers) : workers_(workers) {
  thread_ = std::thread([this] {
    // A failed task leaves the context unstopped, so it is run again for the remaining work.
    while (!io_.stopped()) {
      const auto ran = guarded([this]() -> Result<size_t> { return io_.run(); });
      if (!ran) logFailure("network task failed", ran.error());
    }
  });
}

std::future<void> Loop::drain() {
  std::promise<void> drained;
  std::future<void> future = drained.get_future();
  asio::post(io_, [this, drained = std::move(drained)]() mutable {
    draining_ = true;
    drained_ = std::move(drained);
    for (const auto& on_drain : members_) on_drain();  // members leave in later tasks, never during this one
    reportIfDrained();
  });
  return future;
}

void Loop::stop() {
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

void Loop::reportIfDrained() {
  if (!drained_ || !members_.empty()) return;
  drained_->set_value();
  // Cleared because a promise can be fulfilled only once.
  drained_.reset();
}

}  // namespace parlivox::http
