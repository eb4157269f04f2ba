// The server object. Its operations are free functions that take it first and live with their feature.
#pragma once

#include <string>

#include "core/config.h"
#include "core/login_limiter.h"
#include "core/reporter.h"
#include "foundation/semaphore.h"
#include "pg/group_commit.h"
#include "pg/pool.h"

namespace parlivox {

using pg::Querier;
using pg::Transaction;

struct App {
  // Readers take one for each statement. With few, they queue, and a connection handed to a waiter idles until the
  // waiter's thread has woken.
  static constexpr size_t kMaxConnections = 64;

  // How many shared write transactions may hold a connection at once. All but one of them only wait for the global
  // lock, so a few keep it busy, and the rest of the pool stays free for readers and the health check.
  static constexpr size_t kMaxWriters = 4;

  // How many writers share one transaction. Each waits for those after it, and a socket's deliveries wait so for each
  // batch of them; a commit is cheap beside a write's own time under the lock, so more would gain little.
  static constexpr size_t kMaxWritersPerCommit = 8;

  // How long one round trip of work that may rightly take longer than a request may last: the schema's migrations at
  // start-up, and the sweeps that expire attachments and purge history.
  static constexpr Duration kMigrationRoundTrip = 10min;
  static constexpr Duration kSweepRoundTrip = 2min;

  // Key of the global lock, which every transaction from `begin` takes first.
  static constexpr int64_t kTransactionLockKey = 847204;

  App(std::string database_url, Config settings)
      : db(std::move(database_url), kMaxConnections,
            {.round_trip = settings.database_query_timeout,
                .connection_wait = settings.database_pool_timeout,
                .lock_wait = settings.database_lock_timeout}),
        config(withDefaults(std::move(settings))) {}

  pg::Pool db;
  const Config config;
  Semaphore writers{kMaxWriters};
  pg::GroupCommit writes{db, writers, pg::Statement("SELECT pg_advisory_xact_lock($1)", kTransactionLockKey),
      kMaxWritersPerCommit, "commit_markers"};
  LoginLimiter login_limiter;
  Reporter reporter{config.database_query_timeout + 1s};  // for background work
  Condition blob_store_full;                              // the file system of FILE_ROOT
};

}  // namespace parlivox
