#include "pg/group_commit.h"

#include <condition_variable>
#include <deque>
#include <optional>

#include "pg/connection.h"

namespace parlivox::pg {
namespace {

// The commit is waited for on behalf of every caller in it, whichever of them happens to send it, so it does not
// end with that caller's context.
constexpr auto kCommitTimeout = 10s;

}  // namespace

struct GroupCommit::Turn {
  enum class State { waiting, yours, again };
  std::condition_variable wake;
  State state = State::waiting;
};

// One shared transaction. The connection is used by whoever has the turn, and by nobody else; the rest is guarded by
// the mutex of the group.
class GroupCommit::Batch {
 public:
  Semaphore::Permit admission;
  std::optional<Lease> connection;
  std::deque<Turn*> queue;         // callers who have joined and wait for their turn
  std::vector<Statement> carried;  // left by the part before, for whoever uses the connection next
  size_t parts = 0;                // callers let in
  size_t kept = 0;                 // parts that ended well, and wait for the commit
  bool locked = false;             // from when it holds the lock until it has ended
  bool broken = false;
  std::optional<Result<>> outcome;  // of the commit, once it has ended
  std::condition_variable ended;
};

class GroupCommit::Part final : public Transaction::Share {
 public:
  Part(GroupCommit& group, std::shared_ptr<Batch> batch) : group_(group), batch_(std::move(batch)) {}

  Connection& connection() override { return **batch_->connection; }
  Result<> finish(bool kept, bool sound, std::vector<Statement> carry) override {
    return group_.finish(batch_, kept, sound, std::move(carry));
  }

 private:
  GroupCommit& group_;
  const std::shared_ptr<Batch> batch_;
};

GroupCommit::GroupCommit(Pool& pool, Semaphore& admission, Statement opening, size_t max_parts)
    : pool_(pool), admission_(admission), opening_(std::move(opening)), max_parts_(max_parts) {}

Result<Transaction> GroupCommit::join(const Context& context) {
  for (;;) {
    TRY(context.check());
    Turn turn;
    std::shared_ptr<Batch> batch;
    bool leads = false;
    {
      const std::scoped_lock lock(mutex_);
      if (!joinable_ || (!joinable_->locked && running_ == 0)) {
        joinable_ = std::make_shared<Batch>();
        leads = true;
      }
      batch = joinable_;
      if (++batch->parts == max_parts_) joinable_.reset();
      if (!leads) batch->queue.push_back(&turn);
    }
    if (leads) {
      if (auto opened = open(*batch, context); !opened) {
        abandon(batch);
        return Failure(std::move(opened).error());
      }
    } else if (!TRY(await(*batch, turn, context))) {
      continue;
    }
    std::vector<Statement> carried = std::exchange(batch->carried, {});
    return Transaction(context, std::make_unique<Part>(*this, std::move(batch)), std::move(carried));
  }
}

// The first caller opens the transaction, and waits for the lock, while others join it. But only while the lock is
// held by another transaction of ours: when it is held from elsewhere, each writer waits for it on its own (as many as
// `admission` lets hold a connection), as the database's view of its locks shows.
Result<> GroupCommit::open(Batch& batch, const Context& context) {
  batch.admission = TRY(admission_.acquire(context));
  Lease connection = TRY(pool_.acquire(context));
  const std::vector<Statement> statements{Statement("BEGIN"), opening_};
  TRY(connection->run(context, statements));
  batch.connection.emplace(std::move(connection));
  const std::scoped_lock lock(mutex_);
  batch.locked = true;
  ++running_;
  return {};
}

Result<bool> GroupCommit::await(Batch& batch, Turn& turn, const Context& context) {
  std::unique_lock lock(mutex_);
  while (!turn.wake.wait_for(lock, context.slice(), [&] { return turn.state != Turn::State::waiting; })) {
    if (auto alive = context.check(); !alive) {
      std::erase(batch.queue, &turn);
      return Failure(std::move(alive).error());
    }
  }
  return turn.state == Turn::State::yours;
}

// Nobody joins the transaction any more, and those who wait for a turn in it try another. The mutex is held.
void GroupCommit::turnAway(const std::shared_ptr<Batch>& batch) {
  if (joinable_ == batch) joinable_.reset();
  for (Turn* waiting : batch->queue) {
    waiting->state = Turn::State::again;
    waiting->wake.notify_one();
  }
  batch->queue.clear();
}

// A transaction that could not be opened has no part in it yet, so those who wait for it try another.
void GroupCommit::abandon(const std::shared_ptr<Batch>& batch) {
  const std::scoped_lock lock(mutex_);
  turnAway(batch);
  batch->connection.reset();
  batch->admission.reset();
}

Result<> GroupCommit::finish(const std::shared_ptr<Batch>& batch, bool kept, bool sound, std::vector<Statement> carry) {
  std::unique_lock lock(mutex_);
  std::ranges::move(carry, std::back_inserter(batch->carried));
  batch->broken = batch->broken || !sound;
  if (kept) ++batch->kept;
  if (!batch->broken && !batch->queue.empty()) {
    Turn* next = batch->queue.front();
    batch->queue.pop_front();
    next->state = Turn::State::yours;
    next->wake.notify_one();
    // A part that keeps nothing may still answer from what the parts before it wrote, so it too waits until that is
    // durable, though the outcome is not its own.
    if (!kept && batch->kept == 0) return {};
    batch->ended.wait(lock, [&] { return batch->outcome.has_value(); });
    return kept ? *batch->outcome : Result<>();
  }

  // The last part: nobody may join any more, and those who wait for a turn on a broken connection try another.
  turnAway(batch);
  const bool broken = batch->broken;
  const bool any_kept = batch->kept > 0;
  lock.unlock();

  Result<> outcome;
  if (broken) {
    outcome = fault("pg::ConnectionError", "the connection broke before the commit");
  } else {
    std::vector<Statement> end = std::move(batch->carried);
    end.emplace_back(any_kept ? "COMMIT" : "ROLLBACK");
    const auto ended = (*batch->connection)->run(Context().withTimeout(kCommitTimeout), end);
    outcome = ended ? Result<>() : Failure(ended.error());
  }
  batch->connection.reset();
  batch->admission.reset();

  lock.lock();
  --running_;
  batch->outcome = outcome;
  batch->ended.notify_all();
  return kept ? outcome : Result<>();
}

}  // namespace parlivox::pg
