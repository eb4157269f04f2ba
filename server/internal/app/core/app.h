// The server object. Its operations are free functions that take it first and live with their feature.
#pragma once

#include <string>

#include "core/config.h"
#include "core/login_limiter.h"
#include "foundation/semaphore.h"
#include "pg/pool.h"

namespace parlivox {

using pg::Querier;
using pg::Transaction;

struct App {
  // Readers take one for each statement. With few, they queue, and a connection handed to a waiter idles until the
  // waiter's thread has woken.
  static constexpr size_t kMaxConnections = 64;

  // How many writers may hold a connection at once. All but one of them only wait for the global lock, so a few keep
  // it busy, and the rest of the pool stays free for readers and the health check.
  static constexpr size_t kMaxWriters = 4;

  App(std::string database_url, Config settings)
      : db(std::move(database_url), kMaxConnections), config(std::move(settings)) {}

  pg::Pool db;
  const Config config;
  Semaphore writers{kMaxWriters};
  LoginLimiter login_limiter;
};

}  // namespace parlivox
