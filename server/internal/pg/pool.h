// The connection pool, and the transactions that borrow from it.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/semaphore.h"
#include "pg/connection.h"
#include "pg/querier.h"

namespace parlivox::pg {

class GroupCommit;
class Pool;
class Transaction;

// Whether the client library can parse the text. Nothing is opened.
bool validConnectionString(const std::string& text);

// A connection on loan. It goes back to the pool when it is sound, and is closed when it is not.
class Lease {
 public:
  Lease(Pool& pool, std::unique_ptr<Connection> connection, uint64_t origin);
  Lease(Lease&& other) noexcept;
  ~Lease();

  Connection* operator->() const { return connection_.get(); }
  Connection& operator*() const { return *connection_; }

 private:
  Pool* pool_;  // none once moved from
  std::unique_ptr<Connection> connection_;
  uint64_t origin_;
};

// Runs each statement or pipeline on whichever connection is free, and holds none in between.
class PoolQuerier final : public Querier {
 public:
  PoolQuerier(Pool& pool, Context context) : Querier(std::move(context)), pool_(pool) {}

  Result<std::vector<Rows>> pipeline(std::vector<Statement> statements) const override;

 private:
  Pool& pool_;
};

// Opens connections as they are needed, up to a bound, and replaces those that break.
class Pool {
 public:
  Pool(std::string connection_string, size_t max_connections, Limits limits = {});
  ~Pool();

  const Limits& limits() const { return limits_; }

  // How long a writer who comes now may wait for its turn, up to the lock that orders writers: the lock's own limit,
  // or what is left of the caller's budget.
  Duration lockWait(const Context& caller) const;

  // The caller's context, bounded by `lockWait`. A wait behind other writers of ours that outlasts it fails as a turn
  // that never came (pg::TurnTimeout), which shows no outage by itself: those ahead meet whatever holds them up.
  Context lockWaiting(const Context& caller) const;

  // A wait for a writer's turn under `lockWaiting`'s context, spent from the caller's budget.
  static Budget::Spending turnWaiting(const Context& waiting);

  // Sent before the lock and in the same round trip, by a writer whose turn may last `turn` more. The server gives up
  // waiting for the lock (55P03) when that has passed, or just before the round trip would under `caller`, so that a
  // lock held elsewhere is told apart from a server that does not answer. It also ends the session of a transaction
  // that then sits idle for longer than a round trip may last, as one whose client vanished without a word does, so
  // that the locks it holds do not outlive it. The database's own lock_timeout is kept aside for `lockTaken`.
  Statement lockLimit(const Context& caller, Duration turn) const;

  // Whether the limit that `lockLimit` sets for a writer who comes now is the caller's budget rather than the lock's
  // own limit: then a lock not granted in time is the end of the request's bound, and no lock held too long.
  bool budgetLimitsLock(const Context& caller) const;

  // Sent after the lock, whose statement comes between: later statements wait for other locks (rows that another
  // session holds) as long as the database's own lock_timeout, but never longer than just under `round_trip`, the
  // limit of each round trip after this one, so that the server tells such a lock (55P03) before the round trip
  // would be given up as unanswered. Its row is the transaction's id, as `xid`.
  static Statement lockTaken(Duration round_trip);

  // For a part of a shared transaction whose caller has less left than a round trip may last: the first sets the
  // server's own deadline for the part's statements to end just before `left`, and limits the statement that follows
  // it to that; the second, before each further statement, limits it to what is left until that deadline. So the
  // server ends the part's statements, together, before the caller's budget would end the round trip.
  static Statement partDeadline(Duration left);
  static Statement partStatementLimit();
  static constexpr std::string_view kPartLimitEnds = "SET LOCAL statement_timeout TO DEFAULT";

  // The server's own limit for a wait that ours ends after `ours`: a little earlier, so that its answer comes first.
  static Duration serverLimit(Duration ours);

  // How long one round trip may last under `caller`.
  Duration roundTrip(const Context& caller) const;

  PoolQuerier querier(Context context) { return {*this, std::move(context)}; }

  // Takes a connection for a transaction. BEGIN travels with its first statement. The transaction keeps `admission`,
  // a permit of the caller's own, for as long as it keeps the connection.
  Result<Transaction> begin(const Context& context, Semaphore::Permit admission = nullptr);

 private:
  friend class GroupCommit;
  friend class Lease;
  friend class PoolQuerier;

  struct Idle {
    std::unique_ptr<Connection> connection;
    Context::Clock::time_point since;
    uint64_t origin;  // of the work that used it last, or 0
  };

  // One lock for the count, the idle connections and the waiters, taken once to borrow and once to give back.
  Result<Lease> acquire(const Context& context);
  std::unique_ptr<Connection> takeIdle(uint64_t origin);                  // under the lock
  void release(std::unique_ptr<Connection> connection, uint64_t origin);  // empty for one that was closed

  const std::string connection_string_;
  const Limits limits_;
  std::mutex mutex_;
  size_t unopened_;         // how many more may be opened
  std::vector<Idle> idle_;  // the most recently used last, and taken first
  // Only while nothing is idle and nothing may be opened. Each is served in order of arrival with a connection or,
  // when there is none, an empty one: room to open one.
  WaitQueue<std::unique_ptr<Connection>> waiters_;
};

// The shared commits that a piece of work read from without keeping a write of its own in them. A part that keeps
// nothing may still answer from what the parts before it wrote, so its answer is only true once their commit is
// durable, and when that commit fails the answer must fail as a write would. A part that ends unasked, by its
// transaction's destructor, records such a failure here, in the value that its context carries; whoever answers for
// the work asks it before answering.
class Reliance {
 public:
  Reliance() : failure_(std::make_shared<Slot>()) {}

  // The first failure recorded, if any.
  std::optional<Error> failure() const;

  void fail(const Error& error) const;

 private:
  struct Slot {
    std::mutex mutex;
    std::optional<Error> failure;
  };
  std::shared_ptr<Slot> failure_;
};

// Rolls back unless it is committed. Once a statement has failed, so does everything after it, the commit included.
//
// A transaction can also be one caller's part of a transaction that several share (see group_commit.h). It is the
// same to its caller, but for this: its part is a savepoint, and its commit is done once every part has had its turn.
class Transaction final : public Querier {
 public:
  Transaction(Transaction&&) noexcept = default;
  ~Transaction() override;

  // Queues a write whose result nobody needs, which saves it a round trip. It travels ahead of the next statement or
  // the commit, and its failure is reported there. A part's last writes travel with the next part's first round trip,
  // or with the commit.
  template <class... Values>
  void defer(std::string_view sql, const Values&... values) {
    deferred_.emplace_back(sql, values...);
  }
  void defer(Statement statement) { deferred_.push_back(std::move(statement)); }

  // As `defer`, for a write whose rows are wanted once the transaction has committed: so a part's last write need
  // not wait for its answer while the lock is held. Gives the number to ask `deferredRows` for.
  size_t deferRead(Statement statement);

  // The rows of a write queued with `deferRead`, once the commit has succeeded. When the connection was lost with
  // them, after the commit had been made durable, they cannot be told: the unavailable error.
  Result<Rows> deferredRows(size_t number) const;

  // Sends a read along with the next round trip, after that round trip's own statements, so that the first statements
  // asked for afterwards, if they are exactly these reads in this order, are answered without one of their own.
  // Nothing that runs between may change what they read. Any other statement drops them.
  void prefetch(Statement read) { prefetched_.push_back({std::move(read), std::nullopt}); }

  // Runs a text of several statements without parameters.
  Result<> script(const std::string& text);

  // As `defer`, for the statement that takes the lock ordering writers, whose lock_timeout (55P03) ends the writer's
  // turn or, when `budget_set_limit`, the request's bound (see `ofWritersLock`).
  void deferWritersLock(Statement lock, bool budget_set_limit);

  // Both give the connection back at once; a part gives its turn to the next one. A part's commit waits until the
  // shared commit is durable, and reports it. So does a part's rollback, when parts before it kept writes that it may
  // have read; when the destructor rolls back, the failure goes to the context's `Reliance` instead.
  Result<> commit();
  [[nodiscard]] Result<> rollback();

  Result<std::vector<Rows>> pipeline(std::vector<Statement> statements) const override;

 private:
  friend class GroupCommit;
  friend class Pool;

  // One name serves every part, because each has ended before the next begins.
  static constexpr std::string_view kSavepoint = "SAVEPOINT part";
  static constexpr std::string_view kRelease = "RELEASE SAVEPOINT part";
  static constexpr std::string_view kUndoPart = "ROLLBACK TO SAVEPOINT part; RELEASE SAVEPOINT part";

  struct Held {
    Semaphore::Permit admission;
    Lease connection;
  };

  // What a part knows of the transaction that it shares.
  class Share {
   public:
    virtual ~Share() = default;
    virtual Connection& connection() = 0;

    // False once the shared transaction is lost, so that nothing more may run on it.
    virtual bool usable() = 0;

    // Whether what `caller` has left is shorter than a round trip may last, so that the server ends the part's
    // statements (see Pool::partDeadline).
    virtual bool shortOfTime(const Context& caller) = 0;

    // Runs the part's statements after whatever has to go first: the lock, for the part that opens the transaction,
    // and the writes that the part before left. The outcome is that of `statements` alone. A failure of what went
    // first fails the part before, which is undone, and these run again; one that cannot be undone so loses the
    // shared transaction, and is given with no rows. `caller` is the part's own context, and `statement` what its
    // statements run under once the transaction holds the lock: its budget, which the server holds them to when it is
    // shorter than a round trip may last, but not its cancellation.
    virtual Connection::Outcome run(const Context& caller, const Context& statement,
        std::vector<Statement> statements) = 0;

    // Called once, when the part has ended: `kept` when its writes are to be committed, `sound` unless the
    // connection was left in a state that nobody can go on from. `carry`, the part's last writes and the release of
    // its savepoint, goes ahead of whatever runs next on the connection, and when it fails the part fails. Gives the
    // outcome of the shared commit to a kept part. A lock still to be taken is waited for under `caller`.
    // The rows of `carry` come with the outcome.
    virtual Result<std::vector<Rows>> finish(const Context& caller, bool kept, bool sound,
        std::vector<Statement> carry) = 0;
  };

  struct Prefetched {
    Statement read;
    std::optional<Result<Rows>> rows;  // once it has been sent
  };

  Transaction(Context context, Held held);
  explicit Transaction(Context context, std::unique_ptr<Share> share);

  Connection& connection() const;
  Context statementContext() const;  // what the caller's statements run under

  // The rows of `statements` if they are the prefetched reads that came back; otherwise those are dropped.
  Result<std::optional<std::vector<Rows>>> prefetched(const std::vector<Statement>& statements) const;
  Result<> dropPrefetched() const;

  Result<> commitPart();
  Result<> rollbackPart();

  // Keeps the rows wanted of the deferred writes, which came first in `rows`, and forgets which were wanted.
  void keepDeferredRows(std::vector<Rows>& rows) const;

  std::unique_ptr<Held> held_;    // empty once the transaction has ended
  std::unique_ptr<Share> share_;  // instead, for a part, until it has ended
  mutable bool part_started_ = false;
  mutable std::vector<Statement> deferred_;
  mutable std::vector<std::pair<size_t, size_t>> wanted_;   // of the deferred writes: position, number
  mutable std::vector<std::optional<Rows>> deferred_rows_;  // by number
  mutable std::deque<Prefetched> prefetched_;
  mutable std::optional<Error> failure_;
  mutable std::optional<size_t> writers_lock_;  // where the lock is among the deferred statements, until they are sent
  bool budget_set_lock_limit_ = false;
  bool rows_lost_ = false;  // with the connection, although the commit is durable
};

}  // namespace parlivox::pg
