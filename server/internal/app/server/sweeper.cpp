#include "server/sweeper.h"

#include <atomic>
#include <list>

#include "authorization/expiry.h"
#include "calls/expiry.h"
#include "calls/rooms.h"
#include "core/transaction.h"
#include "files/retention.h"
#include "foundation/worker_pool.h"
#include "history/purge.h"
#include "mail/runs.h"
#include "push/worker.h"
#include "secure_inputs/forms.h"

namespace parlivox {
namespace {

constexpr auto kTickInterval = 1s;

// A shared commit's marker is asked for only within a round trip and the settling after it. It needs no lock, and
// takes none that writers wait for.
Result<> forgetCommitMarkers(App& app, const Querier& db) {
  const auto kept = app.config.database_query_timeout + 60s;
  TRY(db.exec("DELETE FROM commit_markers WHERE created_at < clock_timestamp() - $1::bigint * interval '1 second'",
      std::chrono::duration_cast<std::chrono::seconds>(kept).count()));
  return {};
}

Result<> expireUnderLock(App& app, const Context& context) {
  auto tx = TRY(begin(app, context));
  TRY(expireCalls(app, tx));
  TRY(expireMailRuns(tx));
  TRY(expireAuthorizations(tx));
  return tx.commit();
}

// A backlog drains over many ticks instead of in one long statement.
Result<int64_t> deleteStaleActivity(const Querier& db) {
  return db.exec(R"sql(
      DELETE FROM agent_activity
      WHERE expires_at < parlivox_now() - interval '24 hours' AND ctid = ANY (ARRAY(
        SELECT ctid FROM agent_activity WHERE expires_at < parlivox_now() - interval '24 hours'
        ORDER BY expires_at LIMIT 200)))sql");
}

void sweepHistory(App& app, const Context& context) {
  app.reporter.report(context, "activity sweep failed", deleteStaleActivity(app.db.querier(context)));
  app.reporter.report(context, "commit marker sweep failed", forgetCommitMarkers(app, app.db.querier(context)));
  // Messages are stripped in a transaction that requests share, so within a request's limits.
  app.reporter.report(context, "terminal history sweep failed", purgeTerminalHistory(app, context));
  app.reporter.report(context, "terminal file sweep failed",
      purgeTerminalFiles(app, context.with(pg::Patience{App::kSweepRoundTrip})));
}

// Work that may outlast a tick. It runs beside the ticks and the other passes, but never beside itself.
struct Pass {
  std::string_view name;
  std::function<void(App&, const Context&)> run;
  std::atomic<bool> running = false;
};

std::list<Pass> passesOf(const Config& config) {
  std::list<Pass> passes;
  if (config.pushConfigured()) passes.emplace_back("push", PushSweep(config));
  if (config.mediaConfigured()) passes.emplace_back("media", sweepMedia);
  passes.emplace_back("retention", RetentionSweep());
  passes.emplace_back("history", sweepHistory);
  return passes;
}

// Failures that a task expects are its own business. This reports only the exception that nobody expected, for each
// task apart: the tick and the passes run side by side, and one that succeeds says nothing about another.
template <class Task>
void runGuarded(Reporter& reporter, std::string_view name, Task task) {
  const auto ran = guarded([&]() -> Result<> {
    task();
    return {};
  });
  reporter.report("sweep failed", ran, name);
}

class Sweeper {
 public:
  Sweeper(App& app, Context context) : app_(app), context_(std::move(context)), passes_(passesOf(app.config)) {}

  void run() {
    context_.repeat(kTickInterval, [this] { runGuarded(app_.reporter, "tick", [this] { sweep(); }); });
  }

 private:
  void sweep() {
    // Their failures are retried a second later, and tell nothing more than that the database is gone. Since they run
    // at every tick, idle or not, they are also what notices that it is back.
    app_.reporter.probe(Reporter::Probe::statement, expireSecureInputs(app_.db.querier(context_)));
    app_.reporter.probe(Reporter::Probe::locked_write, expireUnderLock(app_, context_));
    for (Pass& pass : passes_) {
      if (pass.running.exchange(true)) continue;
      workers_.submit([this, &pass] {
        runGuarded(app_.reporter, pass.name, [&] { pass.run(app_, context_); });
        pass.running = false;
      });
    }
  }

  App& app_;
  const Context context_;
  std::list<Pass> passes_;
  WorkerPool workers_{passes_.size()};
};

}  // namespace

std::jthread startSweeper(App& app) {
  return std::jthread([&app](const std::stop_token& stop) {
    Sweeper(app, Context().withCancellation([stop] { return stop.stop_requested(); })).run();
  });
}

}  // namespace parlivox
