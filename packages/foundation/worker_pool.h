// Threads for work that blocks. The pool grows with demand up to a bound, and shrinks again when idle.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace parlivox {

class WorkerPool {
 public:
  using Job = std::move_only_function<void()>;

  explicit WorkerPool(size_t max_threads) : max_threads_(max_threads) {}
  ~WorkerPool() { stop(); }

  // Never blocks. The job must not throw.
  void submit(Job job);

  // Waits for all jobs submitted so far. Later ones are not run.
  void stop();

 private:
  using Threads = std::list<std::jthread>;

  // Shared, so that a submitter may wake a worker after it has released the lock, which the worker would otherwise
  // wake up only to wait for.
  using Wake = std::shared_ptr<std::condition_variable>;

  void addThread();
  void work(Threads::iterator self);
  bool awaitJob(std::unique_lock<std::mutex>& lock, const Wake& wake);

  const size_t max_threads_;
  std::mutex mutex_;
  std::deque<Job> jobs_;
  std::deque<Wake> idle_;  // the latest is woken first, so that surplus threads time out
  Threads threads_;
  std::jthread retired_;  // the last thread to leave, for the next one to join
  bool stopped_ = false;
};

}  // namespace parlivox
