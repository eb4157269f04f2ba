// What every measurement stands on: child processes, databases, and a server on one of them.
//
// Anything unexpected throws, and ends the run: a figure counts only if every answer behind it was right.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/types.h>

#include "pg/pool.h"

namespace parlivox::bench {

using Clock = std::chrono::steady_clock;

void require(bool condition, std::string_view failure);

template <class T>
T must(Result<T> result) {
  if (!result) throw std::runtime_error(result.error().message);
  return *std::move(result);
}

double milliseconds(Clock::duration duration);
double percentile(std::vector<double> samples, double fraction);

// A child whose output and errors can be read.
class Process {
 public:
  // A daemon gets a session of its own, as the database has: the kernel gives each session a fair share of the
  // processors, and would otherwise count the daemon with the clients, and with whatever else runs from our terminal.
  enum class Kind { client, daemon };

  Process(std::vector<std::string> arguments, std::vector<std::string> environment, Kind kind = Kind::client);
  Process(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }

  // Both read up to the first line that has `marker`, and give the output on one side of it.
  std::string before(std::string_view marker);
  std::string after(std::string_view marker);

 private:
  size_t find(std::string_view marker);

  std::string seen_;
  pid_t pid_ = 0;
  FILE* output_ = nullptr;
};

// The processor time of a process and of all its children, living or not.
double cpuSeconds(pid_t pid);
double residentMegabytes(pid_t pid);

struct Setup {
  std::string server;  // the binary under test
  std::string pgbench;
  std::string cluster_url;  // of a superuser, in the form that "&dbname=" can be appended to
  std::string scratch;      // a directory
  pid_t postmaster = 0;
};

inline constexpr int kGroupSize = 10;

// Members are numbered from zero and all logged in. Each ten in a row share a group.
std::string tokenOf(int member);
std::string messagesPath(int group);
inline int leaderOf(int group) {
  return group * kGroupSize;
}

class Server {
 public:
  Server(const Setup& setup, const std::string& database_url);

  pid_t pid() const { return process_.pid(); }
  uint16_t port() const { return port_; }

 private:
  Process process_;
  uint16_t port_;
};

// A new database with one organisation, and a server on it.
class World {
 public:
  World(const Setup& setup, const std::string& name, int groups);

  const Setup& setup() const { return setup_; }
  const std::string& url() const { return url_; }
  const Server& server() const { return server_; }
  pg::PoolQuerier db() { return pool_.querier({}); }

  // Runs statements without parameters, in one transaction.
  void script(const std::string& text);

  // Stores old messages with their events, a hundred each in conversations of two members of any group but the first.
  void addBacklog(int64_t messages);

  // Leaves the database as a long-running one would be: vacuumed, analysed and written out.
  void settle();

 private:
  const Setup& setup_;
  const std::string url_;
  const int members_;
  Server server_;
  pg::Pool pool_;
};

}  // namespace parlivox::bench
