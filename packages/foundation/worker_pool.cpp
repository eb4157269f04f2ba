#include "foundation/worker_pool.h"

#include <algorithm>
#include <system_error>

#include "foundation/log.h"

namespace parlivox {
namespace {

constexpr auto kIdleLifetime = 10s;

}  // namespace

void WorkerPool::submit(Job job) {
  Wake wake;
  {
    const std::scoped_lock lock(mutex_);
    if (stopped_) return;
    jobs_.push_back(std::move(job));
    if (!idle_.empty()) {
      wake = std::move(idle_.back());
      idle_.pop_back();
    } else if (threads_.size() < max_threads_) {
      addThread();
    }
  }
  // A worker that has timed out or found other work meanwhile is woken for nothing, and waits again.
  if (wake) wake->notify_one();
}

void WorkerPool::stop() {
  Threads leaving;  // joined as it goes out of scope, after the lock is released
  const std::scoped_lock lock(mutex_);
  stopped_ = true;
  for (const Wake& wake : idle_) wake->notify_one();
  idle_.clear();
  leaving.swap(threads_);
}

void WorkerPool::addThread() {
  const auto self = threads_.emplace(threads_.end());
  try {
    *self = std::jthread([this, self] { work(self); });
  } catch (const std::system_error&) {
    threads_.erase(self);  // the job waits for a thread that exists
    logError("worker thread unavailable");
  }
}

void WorkerPool::work(Threads::iterator self) {
  std::jthread predecessor;  // joined after the lock is released
  const auto wake = std::make_shared<std::condition_variable>();
  std::unique_lock lock(mutex_);
  while (awaitJob(lock, wake)) {
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
  if (stopped_) return;
  predecessor = std::exchange(retired_, std::move(*self));
  threads_.erase(self);
}

bool WorkerPool::awaitJob(std::unique_lock<std::mutex>& lock, const Wake& wake) {
  const auto deadline = std::chrono::steady_clock::now() + kIdleLifetime;
  while (jobs_.empty() && !stopped_ && std::chrono::steady_clock::now() < deadline) {
    idle_.push_back(wake);
    wake->wait_until(lock, deadline);
    std::erase(idle_, wake);
  }
  return !jobs_.empty();
}

}  // namespace parlivox
