// Many callers' transactions, run one after another inside one database transaction that commits once for them all.
//
// A commit that must be durable costs a disk sync and a round trip, and under a lock that orders every writer it
// costs that to every writer in turn. Here the callers who queue while one transaction is open join it: each in its
// turn gets the connection for a part of its own, a savepoint, which fails and rolls back alone. The last part's
// caller commits, and everyone whose part was kept learns the outcome together; none is told of success before the
// commit is durable, and a commit that fails fails them all. So does a part that kept nothing after others kept
// theirs, since what it read of theirs is true only once they have committed. A caller who finds nobody ahead waits for
// nobody.
//
// Round trips are what a part costs most, so a part's last writes and the release of its savepoint are sent as its
// turn passes on, and read with the next part's first statements, or they travel with the commit. When they fail, the
// part's savepoint is rolled back, it fails alone, and the statements behind them run again. What they give reaches
// their part with the outcome of the commit.
//
// What the parts share, besides the connection: the time at which the transaction started (now()), transaction-local
// settings that a part did not set itself, and every lock a part took, until the commit. A constraint deferred to the
// commit would fail every part; none is.
//
// A caller waits for its turn, up to the lock, for as long as the pool's `lock_wait` and its budget allow, and for the
// commit as long as its budget allows. When the connection is lost while the commit is under way, nobody can tell from
// it whether the commit was done. So each commit writes a marker of its own along with it, and another connection
// looks for that marker: the parts learn the commit's true outcome where the database still tells it, and that it is
// out of reach where it does not. The transaction's id, taken with the lock, says only whether to wait on: after a
// crash, the id of a commit that never reached the disk is given to another transaction.
#pragma once

#include <memory>
#include <mutex>

#include "pg/pool.h"

namespace parlivox::pg {

class GroupCommit {
 public:
  // `opening` runs once at the start of each shared transaction, after BEGIN and sent with its first part's first
  // statements: the lock that orders them, say. At most `max_parts` callers share one, and each shared transaction
  // holds one of `admission`'s permits while it has a connection. Each commit writes its marker into the table
  // `markers` (token uuid, created_at timestamptz), whose old rows are someone else's to delete.
  GroupCommit(Pool& pool, Semaphore& admission, Statement opening, size_t max_parts, std::string_view markers);

  // Waits for the caller's turn, and gives its part. A caller joins only while a transaction of this group holds the
  // lock; while it is held from elsewhere, each caller waits for it on its own.
  Result<Transaction> join(const Context& context);

 private:
  class Batch;
  class Part;
  struct Turn;

  // A caller, and when its wait for its turn ends: the wait for the lock is part of it.
  struct Writer {
    Context context;
    Context::Clock::time_point turn_ends;
    bool budget_limits_lock;  // the caller's budget, not the lock's own limit, ends its wait for the lock
  };

  Result<> open(Batch& batch, const Context& context);

  // Runs a part's statements, or, unless they are `own`, what the transaction runs for every part (its commit), on
  // the shared connection, after whatever must go first. When the transaction has yet to take the lock, `writer`
  // takes it.
  Connection::Outcome run(Batch& batch, const Writer& writer, const Context& statement,
      std::vector<Statement> statements, bool own = true);

  // The first `carried` of `all` were left by the part before.
  Connection::Outcome exchangeWithin(Connection& connection, const Context& statement,
      const std::vector<Statement>& all, size_t carried, bool own);
  bool following(Batch& batch);  // whether another part waits for its turn
  // Whether a part with this much of its budget left has its statements ended by the server, before a round trip's
  // own limit would end the connection that every part shares.
  bool shortOf(Duration left) const { return left < pool_.limits().round_trip; }

  // True once it is the caller's turn, false when it has to join another transaction.
  Result<bool> await(Batch& batch, Turn& turn, const Context& context);
  Result<std::vector<Rows>> finish(const std::shared_ptr<Batch>& batch, Part& part, const Writer& writer,
      const Context& own, bool kept, bool sound, std::vector<Statement> carry);
  Result<> awaitOutcome(Batch& batch, std::unique_lock<std::mutex>& lock, const Context& own);
  void abandon(const std::shared_ptr<Batch>& batch);
  void turnAway(const std::shared_ptr<Batch>& batch);

  Pool& pool_;
  Semaphore& admission_;
  const Statement opening_;
  const size_t max_parts_;
  const std::string marking_;     // the marker's insert
  const std::string looking_up_;  // whether a marker is there, and whether a transaction id is still under way
  std::mutex mutex_;
  std::shared_ptr<Batch> joinable_;  // the transaction that a caller who comes now joins, if any
  size_t running_ = 0;               // of ours that hold the lock
};

}  // namespace parlivox::pg
