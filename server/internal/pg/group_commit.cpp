#include "pg/group_commit.h"

#include <condition_variable>
#include <deque>
#include <optional>

#include <boost/describe.hpp>

#include "foundation/crypto.h"
#include "foundation/text.h"
#include "pg/connection.h"
#include "pg/outage.h"

namespace parlivox::pg {
namespace {

// How long a commit whose connection was lost may wait to learn its outcome from another connection, and how often it
// asks while the transaction is still under way there.
constexpr auto kSettleTimeout = 1s;
constexpr auto kSettlePoll = 50ms;
constexpr auto kLastLook = 500ms;

// How much earlier than ours the server's clock may reach a deadline that it reckons in whole milliseconds.
constexpr auto kClockSlack = 20ms;

// Which transaction a commit was: its id, which tells whether it is still under way, and the token of the marker that
// it writes as it commits, which alone tells whether it committed. After a crash, the id of a commit that never
// reached the disk is given out again, so that another transaction of that id may have committed instead.
struct TransactionIdentity {
  std::string xid;
  std::string token;
};

struct TransactionID {
  std::string xid;
};
BOOST_DESCRIBE_STRUCT(TransactionID, (), (xid))

struct Settling {
  bool kept;
  std::string status;
};
BOOST_DESCRIBE_STRUCT(Settling, (), (kept, status))

// The outcome of a commit whose connection was lost before its answer came: success once its marker is seen, and
// otherwise `lost`. While the transaction of its id is still under way (its server may not yet have noticed that the
// connection has gone) it is asked again, within a limit. Whenever the asking ends, the marker is looked for once
// more: once the id has ended, in a snapshot taken after that end, so that a commit that ended as the look before was
// taken is seen by this one; and when the limit has passed meanwhile, with a limit of its own.
Result<> settle(Pool& pool, std::string_view lookup, const TransactionIdentity& identity, const Error& lost) {
  const auto look = [&](const Context& context) {
    return pool.querier(context).one<Settling>(lookup, identity.token, identity.xid);
  };
  const Context asking = Context().withTimeout(kSettleTimeout);
  for (;;) {
    const auto found = look(asking);
    if (found && found->kept) return {};
    if (found && found->status != "in progress") break;
    if (!asking.sleep(kSettlePoll)) break;
  }
  if (const auto last = look(Context().withTimeout(kLastLook)); last && last->kept) return {};
  return Failure(lost);
}

}  // namespace

struct GroupCommit::Turn {
  enum class State { waiting, yours, again };
  std::condition_variable wake;
  State state = State::waiting;
};

class GroupCommit::Part final : public Transaction::Share {
 public:
  Part(GroupCommit& group, std::shared_ptr<Batch> batch, Writer writer)
      : group_(group), batch_(std::move(batch)), writer_(std::move(writer)) {}
  Part(const Part&) = delete;
  Part& operator=(const Part&) = delete;
  ~Part() override;

  Connection& connection() override;
  bool usable() override;
  bool shortOfTime(const Context& caller) override { return group_.shortOf(Budget::left(caller)); }
  Connection::Outcome run(const Context&, const Context& statement, std::vector<Statement> statements) override {
    return group_.run(*batch_, writer_, statement, std::move(statements));
  }
  Result<std::vector<Rows>> finish(const Context& own, bool kept, bool sound, std::vector<Statement> carry) override {
    return group_.finish(batch_, *this, writer_, own, kept, sound, std::move(carry));
  }

  // Why its last writes failed, which ran after it had ended, or else what they gave. Guarded by the mutex of the
  // group.
  std::optional<Error> failure;
  std::vector<Rows> rows;

 private:
  GroupCommit& group_;
  const std::shared_ptr<Batch> batch_;
  const Writer writer_;
};

// One shared transaction. The connection is used by whoever has the turn, and by nobody else, and so is what the part
// before left to run; the rest is guarded by the mutex of the group.
class GroupCommit::Batch {
 public:
  Semaphore::Permit admission;
  std::optional<Lease> connection;
  std::deque<Turn*> queue;         // callers who have joined and wait for their turn
  std::vector<Statement> carried;  // left by the part before, for whoever uses the connection next
  Part* carrier = nullptr;         // whose they are, while they may still fail it
  size_t parts = 0;                // callers let in
  size_t kept = 0;                 // parts that ended well, and wait for the commit
  bool locked = false;             // from when it holds the lock until it has ended
  bool broken = false;
  std::optional<Error> breakage;                // what broke it first, where that is known
  std::optional<TransactionIdentity> identity;  // once it holds the lock
  const std::string token = newID();            // of the marker that its commit writes
  std::optional<Result<>> outcome;              // of the commit, once it has ended
  std::condition_variable ended;
};

// A part whose caller stopped waiting for the commit takes none of what comes after.
GroupCommit::Part::~Part() {
  const std::scoped_lock lock(group_.mutex_);
  if (batch_->carrier == this) batch_->carrier = nullptr;
}

Connection& GroupCommit::Part::connection() {
  return **batch_->connection;
}

bool GroupCommit::Part::usable() {
  const std::scoped_lock lock(group_.mutex_);
  return !batch_->broken;
}

GroupCommit::GroupCommit(Pool& pool, Semaphore& admission, Statement opening, size_t max_parts,
    std::string_view markers)
    : pool_(pool),
      admission_(admission),
      opening_(std::move(opening)),
      max_parts_(max_parts),
      marking_(concat("INSERT INTO ", markers, " (token, created_at) VALUES ($1::uuid, clock_timestamp())")),
      looking_up_(concat("SELECT EXISTS (SELECT FROM ", markers, " WHERE token = $1::uuid) AS kept, ",
          "COALESCE(pg_xact_status($2::xid8), 'unknown') AS status")) {}

Result<Transaction> GroupCommit::join(const Context& context) {
  const Writer writer{.context = context,
      .turn_ends = Context::Clock::now() + pool_.lockWait(context),
      .budget_limits_lock = pool_.budgetLimitsLock(context)};
  const Context waiting = pool_.lockWaiting(context);
  for (;;) {
    TRY(waiting.check());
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
    const Budget::Spending turn_waiting = Pool::turnWaiting(waiting);
    if (leads) {
      if (auto opened = open(*batch, turn_waiting.context()); !opened) {
        abandon(batch);
        return Failure(std::move(opened).error());
      }
    } else if (!TRY(await(*batch, turn, turn_waiting.context()))) {
      continue;
    }
    return Transaction(context, std::make_unique<Part>(*this, std::move(batch), writer));
  }
}

// The first caller opens the transaction, and its first round trip waits for the lock, while others join it. But only
// while the lock is held by another transaction of ours: when it is held from elsewhere, each writer waits for it on
// its own (as many as `admission` lets hold a connection), as the database's view of its locks shows.
Result<> GroupCommit::open(Batch& batch, const Context& context) {
  batch.admission = TRY(admission_.acquire(context));
  batch.connection.emplace(TRY(pool_.acquire(context)));
  return {};
}

// What the part before left comes first: its last writes, posted already or still to send. They are the part before's
// alone, since a part that leaves any has taken the lock.
//
// The part that opens the transaction sends BEGIN and the lock as a round trip of their own, followed at once by its
// statements, so that others may join as soon as the lock is granted. It waits for the lock under its own context,
// since nobody else's work has reached the connection yet, for as long as its turn lasts: the server itself gives up
// then, and the round trip may last that long and a round trip's limit more.
Connection::Outcome GroupCommit::run(Batch& batch, const Writer& writer, const Context& statement,
    std::vector<Statement> statements, bool own) {
  Connection& connection = **batch.connection;
  const bool opening = !batch.locked;  // changed only by whoever has the turn
  std::vector<Statement> all = std::exchange(batch.carried, {});
  const size_t carried = all.size();
  std::ranges::move(statements, std::back_inserter(all));
  const auto restore = [&] {
    batch.carried.assign(std::move_iterator(all.begin()),
        std::move_iterator(all.begin() + static_cast<ptrdiff_t>(carried)));
  };

  // In the outcome, the posted statements come first: the writes of the part before, or BEGIN and the lock.
  const size_t prior = connection.posted();
  size_t locking = prior;
  std::optional<Context> locker;  // the context of the round trip that waits for the lock
  if (opening) {
    const auto turn = std::max<Duration>(std::chrono::ceil<Duration>(writer.turn_ends - Context::Clock::now()), 0s);
    locker = writer.context.with(Patience{turn + pool_.limits().round_trip});
    // Nothing is sent when a statement cannot be.
    if (auto storable = checkStorable(all); !storable) {
      restore();
      return {.rows = {}, .failure = std::move(storable).error()};
    }
    const std::vector<Statement> lock{
        Statement("BEGIN"), pool_.lockLimit(*locker, turn), opening_, Pool::lockTaken(pool_.limits().round_trip)};
    if (auto sent = connection.post(*locker, lock); !sent) {
      restore();
      const std::scoped_lock held(mutex_);
      batch.broken = true;
      batch.breakage = sent.error();
      return {.rows = {}, .failure = std::move(sent).error()};
    }
    locking += lock.size();
  }
  const size_t ahead = locking + carried;
  const auto locked = [&](const Connection::Outcome& so_far) {
    if (!opening || so_far.rows.size() < locking) return;
    auto id = so_far.rows[locking - 1].one<TransactionID>();
    const std::scoped_lock held(mutex_);
    if (!batch.locked) ++running_;
    batch.locked = true;
    if (id) batch.identity = TransactionIdentity{.xid = std::move(id->xid), .token = batch.token};
  };
  Connection::Outcome outcome =
      opening ? connection.exchange(*locker, all, locked) : exchangeWithin(connection, statement, all, carried, own);
  const size_t done = outcome.rows.size();
  if (opening && outcome.failure && done == locking - 2) {  // the statement that takes the lock
    outcome.failure = ofWritersLock(*std::move(outcome.failure), writer.budget_limits_lock);
  }
  if (outcome.failure && outcome.failure->unstorable()) {
    restore();  // nothing was sent
    return outcome;
  }
  locked(outcome);
  if (!outcome.failure || done >= ahead) {
    // What the part before left ran first, either posted or carried here. Its caller may have stopped waiting.
    if (const std::scoped_lock lock(mutex_); batch.carrier != nullptr) {
      const auto first = outcome.rows.begin() + static_cast<ptrdiff_t>(prior > 0 ? 0 : locking);
      batch.carrier->rows.assign(std::move_iterator(first),
          std::move_iterator(first + static_cast<ptrdiff_t>(prior > 0 ? prior : carried)));
      batch.carrier = nullptr;
    }
    outcome.rows.erase(outcome.rows.begin(), outcome.rows.begin() + static_cast<ptrdiff_t>(ahead));
    return outcome;
  }

  // The lock was not granted, or the connection was lost: whatever the part before left shares the fate of the
  // transaction, and is not its own failure.
  if ((done >= prior && done < locking) || connection.broken()) {
    const std::scoped_lock lock(mutex_);
    batch.broken = true;
    if (!batch.breakage) batch.breakage = outcome.failure;
    batch.carrier = nullptr;
    return {.rows = {}, .failure = std::move(outcome.failure)};
  }
  // The writes of the part before failed, after it had ended. They are undone with its savepoint, which they kept
  // from being released, and it fails alone; these statements never ran, in a transaction that had failed.
  const auto undone = connection.runScript(Context(), std::string(Transaction::kUndoPart));
  {
    const std::scoped_lock lock(mutex_);
    --batch.kept;  // the writes were those of the last part kept, whether or not its caller still waits
    if (batch.carrier != nullptr) {
      batch.carrier->failure = *outcome.failure;
      batch.carrier = nullptr;
    }
    if (!undone) {
      batch.broken = true;
      if (!batch.breakage) batch.breakage = undone.error();
      return {.rows = {}, .failure = undone.error()};
    }
  }
  statements.assign(std::move_iterator(all.begin() + static_cast<ptrdiff_t>(carried)), std::move_iterator(all.end()));
  return exchangeWithin(connection, statement, statements, 0, own);
}

// A round trip on the shared connection is bounded by its own limit alone, never by the budget of the part whose turn
// it is: what the part before left runs first, and the commit is everyone's. A part's own statements, when its budget
// would end before a round trip's limit, are ended by the server instead (see Pool::partDeadline), together and a
// little before the budget would, so that the part fails alone and the connection that the others share is kept. The
// limits are set inside the part's savepoint, after what the part before left, so that the rollback of the part takes
// them back too. The part's budget is spent from when the replies to what went before are in, and a statement that
// the server ended for it fails as the budget's end, which tells no outage.
Connection::Outcome GroupCommit::exchangeWithin(Connection& connection, const Context& statement,
    const std::vector<Statement>& all, size_t carried, bool own) {
  const Context shared = statement.with(Budget());
  const auto first = all.begin() + static_cast<ptrdiff_t>(carried);
  const Duration left = Budget::left(statement);
  if (!own || !shortOf(left) || first == all.end()) {
    auto own_from = Context::Clock::now();
    const auto before_done = [&](const Connection::Outcome&) { own_from = Context::Clock::now(); };
    Connection::Outcome outcome = connection.exchange(shared, all, before_done);
    Budget::spend(statement, std::chrono::ceil<Duration>(Context::Clock::now() - own_from));
    return outcome;
  }
  // Nothing is sent when one of the part's own statements cannot be, so that what the part before left is still to
  // send. Otherwise that goes first, in a round trip of its own: the part's round trip, and the deadline that the
  // server counts for it, then begin together, and the server ends the part's statements before the round trip's
  // limit would end the connection, however long the part before's writes took.
  if (auto storable = checkStorable(std::span(first, all.end())); !storable) {
    return {.rows = {}, .failure = std::move(storable).error()};
  }
  Connection::Outcome outcome;
  if (carried > 0 || connection.posted() > 0) {
    outcome = connection.exchange(shared, std::span(all.begin(), first));
    if (outcome.failure) return outcome;
  }

  // The part's statements, each behind the limit of what is left until its deadline.
  std::vector<Statement> within;
  std::vector<bool> limit;  // of each of `within`, whether it is one of these limits
  within.reserve(2 * static_cast<size_t>(all.end() - first) + 1);
  auto next = first;
  if (next->sql == Transaction::kSavepoint) {
    within.push_back(*next++);
    limit.push_back(false);
  }
  for (bool opened = false; next != all.end(); ++next, opened = true) {
    within.push_back(opened ? Pool::partStatementLimit() : Pool::partDeadline(left));
    within.push_back(*next);
    limit.insert(limit.end(), {true, false});
  }
  within.emplace_back(Pool::kPartLimitEnds);
  limit.push_back(true);
  const auto started = Context::Clock::now();
  Connection::Outcome part = connection.exchange(shared, within);
  Budget::spend(statement, std::chrono::ceil<Duration>(Context::Clock::now() - started));
  for (size_t index = 0; index < part.rows.size(); ++index) {
    if (!limit[index]) outcome.rows.push_back(std::move(part.rows[index]));
  }
  outcome.failure = std::move(part.failure);
  const bool ours = outcome.failure && outcome.failure->code == "57014" &&
                    Context::Clock::now() + kClockSlack >= started + Pool::serverLimit(left);
  if (ours) outcome.failure = errRequestTimeout().error();
  return outcome;
}

bool GroupCommit::following(Batch& batch) {
  const std::scoped_lock lock(mutex_);
  return !batch.queue.empty();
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
// Until the commit has ended, or the caller has gone, or its budget is spent: then it cannot tell what became of its
// part, as after a lost connection.
Result<> GroupCommit::awaitOutcome(Batch& batch, std::unique_lock<std::mutex>& lock, const Context& own) {
  const Budget::Spending waiting(own, Duration::max(), nullptr);
  const Context& context = waiting.context();
  while (!batch.ended.wait_for(lock, context.slice(), [&] { return batch.outcome.has_value(); })) {
    TRY(context.check());
  }
  return {};
}

void GroupCommit::abandon(const std::shared_ptr<Batch>& batch) {
  const std::scoped_lock lock(mutex_);
  turnAway(batch);
  batch->connection.reset();
  batch->admission.reset();
}

Result<std::vector<Rows>> GroupCommit::finish(const std::shared_ptr<Batch>& batch, Part& part, const Writer& writer,
    const Context& own, bool kept, bool sound, std::vector<Statement> carry) {
  // The commit is waited for on behalf of every caller in it, whichever of them happens to send it, so it does not end
  // when that caller goes, nor with that caller's budget, only with the limit of a round trip. When it is cut short,
  // the others learn its outcome as after any lost connection.
  const Context for_all = own.detached();
  Connection& connection = **batch->connection;
  bool counted = false;  // whether the part is already among those kept
  if (sound && kept && !batch->locked) {
    // A part that opened the transaction but ran nothing takes the lock itself, under its own context, and its
    // writes go with it: left to the next part, they would fail if that part's caller gave up waiting for the lock.
    {
      const std::scoped_lock lock(mutex_);
      ++batch->kept;
      std::ranges::move(carry, std::back_inserter(batch->carried));
      batch->carrier = &part;
    }
    carry.clear();
    counted = true;
    sound = !run(*batch, writer, for_all, {}, /*own=*/false).failure;
  } else if (sound && kept && (!batch->carried.empty() || connection.posted() > 0)) {
    // A part that never reached the database still holds what the part before it left.
    const auto ran = run(*batch, writer, for_all, {}, /*own=*/false);
    sound = !ran.failure;
  }
  // When another part is to follow, the server runs this one's last writes while that part's thread wakes up.
  bool posted = false;
  if (sound && kept && !counted && batch->locked && following(*batch)) {
    sound = connection.post(for_all.with(Budget()), carry).has_value();
    posted = sound;
  }

  std::unique_lock lock(mutex_);
  batch->broken = batch->broken || !sound;
  if (kept && !counted) {
    ++batch->kept;
    if (!posted) batch->carried = std::move(carry);
    batch->carrier = &part;
  }
  // A kept part is told the outcome of the commit, and so is one that kept nothing after parts before it kept theirs,
  // since it may have read them. One that relies on nobody's writes is told nothing.
  const bool relies = kept || batch->kept > 0;
  const auto result = [&](const Result<>& outcome) -> Result<std::vector<Rows>> {
    if (!relies) return std::vector<Rows>();
    if (kept && part.failure) return Failure(*part.failure);
    TRY(outcome);
    return kept ? std::move(part.rows) : std::vector<Rows>();
  };
  if (!batch->broken && !batch->queue.empty()) {
    Turn* next = batch->queue.front();
    batch->queue.pop_front();
    next->state = Turn::State::yours;
    next->wake.notify_one();
    if (!relies) return std::vector<Rows>();  // nor waits for it
    TRY(awaitOutcome(*batch, lock, own));
    return result(*batch->outcome);
  }

  // The last part: nobody may join any more, and those who wait for a turn on a broken connection try another.
  turnAway(batch);
  const bool broken = batch->broken;
  const std::optional<Error> breakage = batch->breakage;
  const bool any_kept = batch->kept > 0;
  lock.unlock();

  Result<> outcome;
  bool committing = false;  // once a COMMIT has been sent, whose answer alone tells whether it was done
  if (broken) {
    outcome =
        breakage ? Failure(*breakage) : errUnavailable("pg::ConnectionError", "the connection broke before the commit");
  } else if (batch->locked || !batch->carried.empty()) {
    // What the last part left travels with the commit, and when it fails the others still commit. But the lock is
    // taken first on its own: a commit sent along would be done although the caller gave up waiting for the lock.
    // Nor may it follow posted writes, which when they fail would leave it to roll back all the others.
    Connection::Outcome ended;
    if (!batch->locked) ended = run(*batch, writer, for_all, {}, /*own=*/false);
    if (!ended.failure && connection.posted() > 0) ended = run(*batch, writer, for_all, {}, /*own=*/false);
    if (!ended.failure && any_kept) {
      committing = true;
      ended = run(*batch, writer, for_all, {Statement(marking_, batch->token), Statement("COMMIT")}, /*own=*/false);
    } else if (!ended.failure) {
      ended = run(*batch, writer, for_all, {Statement("ROLLBACK")}, /*own=*/false);
    }
    if (ended.failure) outcome = Failure(*ended.failure);
  }
  const bool lost = connection.broken();
  batch->connection.reset();
  batch->admission.reset();
  // The connection may have been lost after the server committed, or before: another one is asked.
  if (committing && !outcome && lost && batch->identity) {
    outcome = settle(pool_, looking_up_, *batch->identity, outcome.error());
  }

  lock.lock();
  if (batch->locked) --running_;
  batch->outcome = outcome;
  batch->ended.notify_all();
  return result(outcome);
}

}  // namespace parlivox::pg
