// Gathers jobs from any thread and hands them, many at a time, to one function on a thread of its own.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/context.h"

namespace parlivox {

template <class Input, class Output>
class Batcher {
 public:
  // Gives an output for each input, in order. Its failure is the failure of the whole batch.
  using Work = std::function<Result<std::vector<Output>>(const std::vector<Input>&)>;
  using Done = std::function<void(Result<Output>)>;

  // `pause` says how long to let jobs gather after a batch, unless plenty are there sooner.
  Batcher(Work work, size_t max_batch, std::function<Duration()> pause)
      : work_(std::move(work)), max_batch_(max_batch), pause_(std::move(pause)), thread_([this] { run(); }) {}
  ~Batcher() { stop(); }

  // Never blocks. `done` is called exactly once, and must be quick.
  void submit(Input input, Done done) {
    std::unique_lock lock(mutex_);
    if (stopped_) {
      lock.unlock();
      return done(errCancelled());
    }
    jobs_.push_back({std::move(input), std::move(done)});
    if (jobs_.size() == 1 || jobs_.size() == kPlenty) wake_.notify_one();
  }

  // Waits for the jobs submitted so far. Later ones fail at once.
  void stop() {
    {
      const std::scoped_lock lock(mutex_);
      stopped_ = true;
      wake_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  static constexpr size_t kPlenty = 64;

  struct Job {
    Input input;
    Done done;
  };

  void run() {
    for (std::vector<Job> batch = take(); !batch.empty(); batch = take()) {
      finish(std::move(batch));
      gather();
    }
  }

  void gather() {
    const Duration pause = pause_();
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, pause, [this] { return stopped_ || jobs_.size() >= kPlenty; });
  }

  // Empty only once stopped.
  std::vector<Job> take() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return stopped_ || !jobs_.empty(); });
    const auto end = jobs_.begin() + static_cast<ptrdiff_t>(std::min(jobs_.size(), max_batch_));
    std::vector<Job> batch(std::move_iterator(jobs_.begin()), std::move_iterator(end));
    jobs_.erase(jobs_.begin(), end);
    return batch;
  }

  void finish(std::vector<Job> batch) {
    std::vector<Input> inputs;
    for (Job& job : batch) inputs.push_back(std::move(job.input));
    auto outputs = guarded([&] { return work_(inputs); });
    for (size_t index = 0; index < batch.size(); ++index) {
      batch[index].done(outputs ? Result<Output>(Output(std::move((*outputs)[index]))) : Failure(outputs.error()));
    }
  }

  const Work work_;
  const size_t max_batch_;
  const std::function<Duration()> pause_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace parlivox
