// A network thread with the connections that it owns. Internal to the server: features never include Asio.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <list>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "foundation/worker_pool.h"

namespace parlivox::http {

namespace asio = boost::asio;

using Socket = asio::ip::tcp::socket;
using ErrorCode = boost::system::error_code;

// Most workers that are busy are only waiting, for the database or for a client.
struct Workers {
  static constexpr size_t kMaxThreads = 1024;

  WorkerPool general{kMaxThreads};
  WorkerPool streaming{kMaxThreads};  // apart, so that uploads which stall can never take every worker
};

// Everything that belongs to a loop is touched on its one thread only, and so needs no lock.
class Loop {
 public:
  // Keeps the loop from counting as drained. `on_drain` asks its owner to finish soon.
  class Membership {
   public:
    Membership(Loop& loop, std::function<void()> on_drain);
    Membership(const Membership&) = delete;
    Membership& operator=(const Membership&) = delete;
    ~Membership();

   private:
    Loop& loop_;
    std::list<std::function<void()>>::iterator entry_;
  };

  explicit Loop(Workers& workers);
  ~Loop() { stop(); }

  asio::io_context& io() { return io_; }
  Workers& workers() { return workers_; }
  bool draining() const { return draining_.load(std::memory_order_relaxed); }  // any thread may ask

  // Any thread may call these two. The future is ready once the last member has gone.
  std::future<void> drain();
  void stop();

 private:
  void reportIfDrained();

  Workers& workers_;
  std::list<std::function<void()>> members_;
  std::atomic<bool> draining_ = false;
  std::optional<std::promise<void>> drained_;
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_{io_.get_executor()};
  std::thread thread_;
};

}  // namespace parlivox::http
