// One libpq connection, driven without blocking so that every wait honours a context.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/context.h"
#include "pg/rows.h"
#include "pg/statement.h"

struct pg_conn;

namespace parlivox::pg {

// How long the database may keep a caller waiting. Past each of them it counts as out of reach, as one that refuses
// connections does: the wait fails with the unavailable error, and a connection that was waited on is closed.
struct Limits {
  Duration round_trip = 10s;      // for the replies to what was sent on an open connection
  Duration connection_wait = 5s;  // for a pooled connection to come free; opening one has a limit of its own
  Duration lock_wait = 10s;       // for a writer's turn, up to the lock that orders writers
};

// Carried by the context of work that may rightly take longer than a request, such as start-up migrations: each of
// its round trips may last this long instead.
struct Patience {
  Duration round_trip;
};

// How long one piece of work, such as a request, may wait on the database in all. Each wait on its behalf (for a
// pooled connection, for a writer's turn up to the lock, for an answer, for the commit that it shares) spends what it
// took, and none may last longer than what is left: a wait that the budget cuts short fails as pg::RequestTimeout,
// which shows no outage by itself. Carried by the work's context, whose copies share it; work without one is bounded
// by the limit of each wait alone.
class Budget {
 public:
  explicit Budget(Duration total);
  Budget() = default;  // none: for work within a request that outlives it, such as an event socket

  // What is left to the work of this context, or for ever when it carries no budget.
  static Duration left(const Context& context);

  // Spends what a wait took that ran under another bound, such as a round trip shared with others' work, unless a
  // wait of its own is under way, which spends it.
  static void spend(const Context& context, Duration took);

  // One wait: its context is the caller's, bounded by `limit` (none when it is Duration::max()), failing with
  // `expired` once that has passed, and by what is left. When it ends, what it took is spent, unless it is a wait
  // within another, whose time is spent once.
  class Spending {
   public:
    Spending(const Context& caller, Duration limit, std::shared_ptr<const Error> expired);
    ~Spending();
    Spending(const Spending&) = delete;
    Spending& operator=(const Spending&) = delete;

    const Context& context() const { return context_; }

   private:
    std::shared_ptr<struct BudgetState> state_;  // none for work without a budget
    Context context_;
  };

 private:
  std::shared_ptr<BudgetState> state_;
};

// A wait that is given up leaves the connection broken, never half way through an exchange. Closing it is what cancels
// the work: the server looks for departed clients while it runs a statement or waits for a lock.
class Connection {
 public:
  // Each round trip on it may take `round_trip`, unless the context carries a `Patience`.
  static Result<std::unique_ptr<Connection>> open(const Context& context, const std::string& connection_string,
      Duration round_trip);

  // What a round trip gave: the rows of each statement up to the first that failed, and that failure. The statements
  // after it were skipped.
  struct Outcome {
    std::vector<Rows> rows;
    std::optional<Error> failure;
  };

  // Runs the statements in one round trip. The first failure is the result, and the rest are skipped.
  //
  // A statement that cannot write (see `mayWrite`) and is bound to a text that no stored text can equal (one holding
  // NUL, or bytes that are not UTF-8) names nothing: it is not sent, and gives no rows. Any other statement bound to
  // such a text fails with the unstorable error, wherever it uses it, and nothing of the round trip is sent: a write is
  // never left out unnoticed. So a read whose answer does not depend on a match (a count, NOT EXISTS) must not bind a
  // client's text unchecked.
  Result<std::vector<Rows>> run(const Context& context, std::span<const Statement> statements);

  // As `run`, but keeps what the statements before a failure gave. The replies to statements posted before come
  // first, as if they had been sent with these; once they are in, and before those to these, `posted` is told.
  Outcome exchange(const Context& context, std::span<const Statement> statements,
      const std::function<void(const Outcome&)>& posted = {});

  // Sends the statements in a round trip whose replies the next exchange reads, so that the server runs them while
  // the caller goes on. A statement that may write and is bound to an unstorable text fails it, and nothing is sent.
  Result<> post(const Context& context, std::span<const Statement> statements);

  // How many statements were posted and wait to be read.
  size_t posted() const;

  // Runs a text of several statements without parameters.
  Result<> runScript(const Context& context, const std::string& script);

  bool broken() const { return broken_; }
  bool inTransaction() const;

  // Whether the server has said anything unasked, which on an idle connection is its goodbye.
  bool closedByServer() const;

 private:
  using Reply = std::unique_ptr<pg_result, void (*)(pg_result*)>;

  Connection(pg_conn* handle, Duration round_trip);

  // A round trip's wait: under the caller's context, bounded by the limit of a round trip.
  Budget::Spending bounded(const Context& context) const;

  // The statements of one sync, as far as reading their replies needs them.
  struct Group {
    size_t size() const { return skipped.size(); }

    std::vector<bool> skipped;  // reads bound to an unstorable text, so not sent

    // The text of each that is prepared first, to be forgotten if that fails.
    std::vector<std::optional<std::string>> preparing;
  };

  Result<> connect(const Context& context);

  static Result<Group> group(std::span<const Statement> statements);
  Result<> sendGroup(const Context& context, std::span<const Statement> statements, Group& group);
  Result<> readGroup(const Context& context, const Group& group, Outcome& outcome);

  // Queues a statement, and gives its text if it had to be prepared first.
  Result<std::optional<std::string>> send(const Statement& statement);

  Result<> flush(const Context& context);
  Result<Reply> nextReply(const Context& context);
  Result<Reply> finalReply(const Context& context);
  Failure lost() const;
  Failure refused() const;  // while connecting

  std::unique_ptr<pg_conn, void (*)(pg_conn*)> handle_;
  std::unordered_map<std::string, std::string> prepared_;  // from SQL text to statement name
  const Duration round_trip_;
  uint64_t statements_named_ = 0;
  std::optional<Group> posted_;
  bool broken_ = false;
};

// The SQLSTATE in the text of a connection's failure to open, when the server refused it, or else empty.
std::string_view startupState(std::string_view message);

// Fails as a round trip of these statements would if one that may write were bound to a text that the database cannot
// hold.
Result<> checkStorable(std::span<const Statement> statements);

}  // namespace parlivox::pg
