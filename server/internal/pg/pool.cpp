#include "pg/pool.h"

#include <algorithm>
#include <ranges>

#include <libpq-fe.h>

#include "foundation/text.h"
#include "pg/connection.h"
#include "pg/outage.h"

namespace parlivox::pg {
namespace {

constexpr auto kRollbackTimeout = 5s;

// A connection that was in use this recently is taken without asking whether the server is still there.
constexpr auto kFreshFor = 20ms;

// What a wait for a pooled connection fails with once the pool's limit has passed.
const std::shared_ptr<const Error>& noConnectionFree() {
  static const auto error =
      std::make_shared<const Error>(errUnavailable(kPoolTimeout, "no connection came free in time").error());
  return error;
}

const std::shared_ptr<const Error>& noTurn() {
  static const auto error =
      std::make_shared<const Error>(errUnavailable(kTurnTimeout, "no turn came within the writers' limit").error());
  return error;
}

// The server's own limits end this long before ours, so that its answer comes first.
constexpr Duration kAnswerMargin = 500ms;

int64_t milliseconds(Duration duration) {
  return std::max<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count(), 1);
}

}  // namespace

std::optional<Error> Reliance::failure() const {
  const std::scoped_lock lock(failure_->mutex);
  return failure_->failure;
}

void Reliance::fail(const Error& error) const {
  const std::scoped_lock lock(failure_->mutex);
  if (!failure_->failure) failure_->failure = error;
}

bool validConnectionString(const std::string& text) {
  PQconninfoOption* options = PQconninfoParse(text.c_str(), nullptr);  // the reason would quote the password
  const bool valid = options != nullptr;
  PQconninfoFree(options);
  return valid;
}

Lease::Lease(Pool& pool, std::unique_ptr<Connection> connection, uint64_t origin)
    : pool_(&pool), connection_(std::move(connection)), origin_(origin) {}

Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), connection_(std::move(other.connection_)), origin_(other.origin_) {}

Lease::~Lease() {
  if (pool_ == nullptr) return;
  if (connection_ && (connection_->broken() || connection_->inTransaction())) connection_.reset();  // closed at once
  pool_->release(std::move(connection_), origin_);
}

Result<std::vector<Rows>> PoolQuerier::pipeline(std::vector<Statement> statements) const {
  const Lease connection = TRY(pool_.acquire(context()));
  return connection->run(context(), statements);
}

Pool::Pool(std::string connection_string, size_t max_connections, Limits limits)
    : connection_string_(std::move(connection_string)), limits_(limits), unopened_(max_connections) {}

Pool::~Pool() = default;

Duration Pool::lockWait(const Context& caller) const {
  return std::min(limits_.lock_wait, Budget::left(caller));
}

Context Pool::lockWaiting(const Context& caller) const {
  return caller.withTimeout(lockWait(caller), noTurn());
}

Duration Pool::serverLimit(Duration ours) {
  return ours - std::min(kAnswerMargin, ours / 2);
}

Duration Pool::roundTrip(const Context& caller) const {
  const auto* patience = caller.find<Patience>();
  return std::min(patience != nullptr ? patience->round_trip : limits_.round_trip, Budget::left(caller));
}

// The database's own lock_timeout is read in FROM, before the target list sets ours.
Statement Pool::lockLimit(const Context& caller, Duration turn) const {
  const Duration lock = std::min(turn, Pool::serverLimit(roundTrip(caller)));
  return Statement(R"sql(
      SELECT set_config('idle_in_transaction_session_timeout', $1, true), set_config('lock_timeout', $2, true)
      FROM set_config('parlivox.lock_timeout', current_setting('lock_timeout'), true))sql",
      std::to_string(milliseconds(limits_.round_trip)), std::to_string(milliseconds(lock)));
}

bool Pool::budgetLimitsLock(const Context& caller) const {
  return Budget::left(caller) < limits_.lock_wait + kAnswerMargin;
}

// The database's setting stands where it is shorter than ours, and is none when it is 0.
Statement Pool::lockTaken(Duration round_trip) {
  return Statement(R"sql(
      SELECT pg_current_xact_id()::text AS xid
      FROM (SELECT current_setting('parlivox.lock_timeout') AS own) AS database,
           set_config('lock_timeout',
               CASE WHEN own::interval > interval '0' AND own::interval <= $1::bigint * interval '1 millisecond'
                    THEN own ELSE $1 || 'ms' END, true))sql",
      std::to_string(milliseconds(Pool::serverLimit(round_trip))));
}

Statement Pool::partDeadline(Duration left) {
  return Statement(R"sql(
      SELECT set_config('parlivox.part_deadline',
                 ((extract(epoch FROM clock_timestamp()) * 1000)::bigint + $1::bigint)::text, true),
             set_config('statement_timeout', $1::bigint::text, true))sql",
      std::to_string(milliseconds(Pool::serverLimit(left))));
}

Statement Pool::partStatementLimit() {
  return Statement(R"sql(
      SELECT set_config('statement_timeout', greatest(current_setting('parlivox.part_deadline')::bigint
                 - (extract(epoch FROM clock_timestamp()) * 1000)::bigint, 1)::text, true))sql");
}

Budget::Spending Pool::turnWaiting(const Context& waiting) {
  return {waiting, Duration::max(), nullptr};  // the turn's own limit is the waiting context's
}

Result<Transaction> Pool::begin(const Context& context, Semaphore::Permit admission) {
  Lease connection = TRY(acquire(context));
  return Transaction(context, {std::move(admission), std::move(connection)});
}

// Opening a connection counts against the wait too, so that a server that accepts and never answers keeps no caller
// longer than one that is busy. But it fails as the server that does not answer, not as a pool used up.
Result<Lease> Pool::acquire(const Context& caller) {
  static const auto unanswered = std::make_shared<const Error>(
      errUnavailable("pg::Timeout", "the server did not answer a new connection in time").error());
  const auto until = Context::Clock::now() + limits_.connection_wait;
  const Origin* known = caller.find<Origin>();
  const uint64_t origin = known != nullptr ? known->id : 0;
  std::unique_ptr<Connection> connection;
  {
    const Budget::Spending waiting(caller, limits_.connection_wait, noConnectionFree());
    std::unique_lock lock(mutex_);
    connection = takeIdle(origin);
    if (!connection && unopened_ > 0) {
      --unopened_;
    } else if (!connection) {
      connection = TRY(waiters_.wait(lock, waiting.context()));
    }
  }
  if (!connection) {
    const auto left = std::max<Duration>(std::chrono::ceil<Duration>(until - Context::Clock::now()), 0s);
    const Budget::Spending opening(caller, left, unanswered);
    auto opened = Connection::open(opening.context(), connection_string_, limits_.round_trip);
    if (!opened) {
      release(nullptr, origin);
      return Failure(std::move(opened).error());
    }
    connection = *std::move(opened);
  }
  return Lease(*this, std::move(connection), origin);
}

// The one that the same origin used last, if it is idle. Another origin is given the one that has been idle longest,
// whose own client is the least likely to come back for it soon, and work of no origin the one used most recently.
// One that the server has closed meanwhile makes room for a new one.
std::unique_ptr<Connection> Pool::takeIdle(uint64_t origin) {
  if (origin != 0 && !idle_.empty()) {
    const auto own = std::ranges::find(idle_ | std::views::reverse, origin, &Idle::origin).base();
    const auto chosen = own != idle_.begin() ? own - 1 : idle_.begin();
    std::rotate(chosen, chosen + 1, idle_.end());
  }
  while (!idle_.empty()) {
    Idle idle = std::move(idle_.back());
    idle_.pop_back();
    const bool fresh = Context::Clock::now() - idle.since < kFreshFor;
    if (fresh || !idle.connection->closedByServer()) return std::move(idle.connection);
    ++unopened_;
  }
  return nullptr;
}

void Pool::release(std::unique_ptr<Connection> connection, uint64_t origin) {
  const std::scoped_lock lock(mutex_);
  if (!waiters_.empty()) {
    waiters_.serve(std::move(connection));
  } else if (connection) {
    idle_.push_back({std::move(connection), Context::Clock::now(), origin});
  } else {
    ++unopened_;
  }
}

Transaction::Transaction(Context context, Held held)
    : Querier(std::move(context)), held_(std::make_unique<Held>(std::move(held))) {
  defer("BEGIN");
}

Transaction::Transaction(Context context, std::unique_ptr<Share> share)
    : Querier(std::move(context)), share_(std::move(share)) {
  defer(kSavepoint);
}

Connection& Transaction::connection() const {
  return share_ ? share_->connection() : *held_->connection;
}

// A part's statement runs to its end although its caller has gone, within the limit of a round trip: giving up the
// wait earlier would close the connection that the other parts share. The caller is asked again before its next
// statement.
Context Transaction::statementContext() const {
  return share_ ? context().detached() : context();
}

Result<std::optional<std::vector<Rows>>> Transaction::prefetched(const std::vector<Statement>& statements) const {
  const auto sent = std::ranges::find_if(prefetched_, [](const Prefetched& one) { return !one.rows; });
  const auto ready = static_cast<size_t>(sent - prefetched_.begin());
  const bool match = deferred_.empty() && !statements.empty() && statements.size() <= ready &&
                     std::ranges::equal(statements, prefetched_ | std::views::take(statements.size()),
                         [](const Statement& asked, const Prefetched& one) { return asked == one.read; });
  if (!match) {
    TRY(dropPrefetched());
    return std::nullopt;
  }
  std::vector<Rows> rows;
  for (size_t index = 0; index < statements.size(); ++index) {
    Result<Rows> read = *std::move(prefetched_.front().rows);
    prefetched_.pop_front();
    if (!read) {
      failure_ = read.error();
      prefetched_.clear();
      return Failure(std::move(read).error());
    }
    rows.push_back(*std::move(read));
  }
  return rows;
}

// Reads that came back but were not asked for are dropped; one that failed has failed the transaction all the same.
Result<> Transaction::dropPrefetched() const {
  while (!prefetched_.empty() && prefetched_.front().rows) {
    Result<Rows> read = *std::move(prefetched_.front().rows);
    prefetched_.pop_front();
    if (!read && !failure_) failure_ = read.error();
  }
  if (failure_) return Failure(*failure_);
  return {};
}

Result<std::vector<Rows>> Transaction::pipeline(std::vector<Statement> statements) const {
  if (failure_) return Failure(*failure_);
  if (!held_ && !share_) return fault("pg::TransactionEnded", "the transaction has ended");
  if (auto answered = TRY(prefetched(statements))) return *std::move(answered);
  if (share_) {
    // A part whose caller has gone fails before it starts a statement, so that it cannot break the connection that
    // the others share.
    if (auto alive = context().check(); !alive) {
      failure_ = alive.error();
      return Failure(std::move(alive).error());
    }
  }

  // The deferred writes go first, then the statements asked for, then the reads to prefetch.
  const size_t ahead = deferred_.size(), asked = statements.size();
  std::vector<Statement> all = std::exchange(deferred_, {});
  std::ranges::move(statements, std::back_inserter(all));
  for (const Prefetched& one : prefetched_) all.push_back(one.read);
  const size_t reads = all.size() - ahead - asked;

  Connection::Outcome outcome =
      share_ ? share_->run(context(), statementContext(), all) : held_->connection->exchange(context(), all);
  if (outcome.failure && outcome.failure->unstorable()) {
    // Nothing of the round trip was sent, so the part's own savepoint and deferred writes are still to run: rolling
    // back to the savepoint now would undo the part before.
    deferred_.assign(std::move_iterator(all.begin()), std::move_iterator(all.begin() + static_cast<ptrdiff_t>(ahead)));
    failure_ = outcome.failure;
    prefetched_.clear();
    return Failure(*std::move(outcome.failure));
  }
  part_started_ = true;
  if (const auto lock = std::exchange(writers_lock_, std::nullopt);
      lock && outcome.failure && outcome.rows.size() == *lock) {
    outcome.failure = ofWritersLock(*std::move(outcome.failure), budget_set_lock_limit_);
  }
  std::vector<Rows>& rows = outcome.rows;
  keepDeferredRows(rows);
  if (rows.size() < ahead + asked) {
    failure_ = outcome.failure;
    prefetched_.clear();
    return Failure(*std::move(outcome.failure));
  }

  // The reads that came back, and a failure for the first that did not and for those after it.
  for (size_t index = 0; index < reads; ++index) {
    const size_t at = ahead + asked + index;
    if (at < rows.size()) {
      prefetched_[index].rows = std::move(rows[at]);
    } else {
      prefetched_[index].rows = Failure(*outcome.failure);
    }
  }
  rows.resize(ahead + asked);
  rows.erase(rows.begin(), rows.begin() + static_cast<ptrdiff_t>(ahead));
  return std::move(rows);
}

size_t Transaction::deferRead(Statement statement) {
  wanted_.emplace_back(deferred_.size(), deferred_rows_.size());
  deferred_.push_back(std::move(statement));
  deferred_rows_.emplace_back();
  return deferred_rows_.size() - 1;
}

Result<Rows> Transaction::deferredRows(size_t number) const {
  if (number >= deferred_rows_.size() || !deferred_rows_[number]) {
    if (rows_lost_) return errUnavailable("pg::RowsLost", "the commit is durable, but the write's answer was lost");
    return fault("pg::RowsNotRead", "the write has not run in a transaction that committed");
  }
  return std::move(*deferred_rows_[number]);
}

void Transaction::keepDeferredRows(std::vector<Rows>& rows) const {
  for (const auto& [position, number] : wanted_) {
    if (position < rows.size()) deferred_rows_[number] = std::move(rows[position]);
  }
  wanted_.clear();
}

void Transaction::deferWritersLock(Statement lock, bool budget_set_limit) {
  writers_lock_ = deferred_.size();
  budget_set_lock_limit_ = budget_set_limit;
  defer(std::move(lock));
}

Result<> Transaction::script(const std::string& text) {
  TRY(pipeline({}));
  auto ran = connection().runScript(statementContext(), text);
  if (!ran) failure_ = ran.error();
  return ran;
}

Result<> Transaction::commit() {
  if (const auto read = dropPrefetched(); !read) {
    std::ignore = rollback();  // the commit fails with the read's failure, whatever the rollback gives
    return read;
  }
  prefetched_.clear();
  if (share_) return commitPart();
  const auto committed = exec("COMMIT");
  std::ignore = rollback();  // gives the connection back: a transaction of its own rolls back without a result
  TRY(committed);
  return {};
}

Transaction::~Transaction() {
  if (auto relied = rollback(); !relied) {
    if (const auto* reliance = context().find<Reliance>()) reliance->fail(relied.error());
  }
}

Result<> Transaction::rollback() {
  if (share_) return rollbackPart();
  if (held_ && !held_->connection->broken() && held_->connection->inTransaction()) {
    // If even this fails the connection is closed, which rolls back as well.
    std::ignore = held_->connection->runScript(Context().withTimeout(kRollbackTimeout), "ROLLBACK");
  }
  held_.reset();
  return {};
}

// What is left of a part cannot fail it any more but for its deferred writes, so those and the release of its
// savepoint travel with the next part's first round trip, or with the commit, and save it the round trip.
Result<> Transaction::commitPart() {
  // One that cannot be sent fails the part here, rather than the part that would send it.
  if (auto storable = checkStorable(deferred_); !storable) {
    failure_ = storable.error();
    std::ignore = rollbackPart();  // the part fails with the text that it could not keep, whatever the rollback gives
    return storable;
  }
  // A part short of time runs its last writes under its own bound now, since those carried run under none.
  if (!deferred_.empty() && share_->shortOfTime(context())) {
    if (auto ran = pipeline({}); !ran) {
      std::ignore = rollbackPart();  // the part fails with its write's failure, whatever the rollback gives
      return Failure(std::move(ran).error());
    }
  }
  std::vector<Statement> carry = std::exchange(deferred_, {});
  carry.emplace_back(kRelease);
  const size_t carried = carry.size();
  const std::unique_ptr<Share> share = std::move(share_);
  std::vector<Rows> rows = TRY(share->finish(context(), /*kept=*/true, /*sound=*/true, std::move(carry)));
  // A commit that was found durable after its connection was lost may have taken the answers to these with it.
  rows_lost_ = rows.size() < carried;
  keepDeferredRows(rows);
  return {};
}

// The part's settings go with its savepoint, so the next part starts from those that the parts before it kept.
Result<> Transaction::rollbackPart() {
  if (!share_) return {};
  const std::unique_ptr<Share> share = std::move(share_);
  bool sound = share->usable() && !share->connection().broken();
  if (part_started_ && sound) {
    const auto undone = share->connection().runScript(Context().withTimeout(kRollbackTimeout), std::string(kUndoPart));
    sound = undone.has_value();
  }
  deferred_.clear();
  wanted_.clear();
  prefetched_.clear();
  auto relied = share->finish(context(), /*kept=*/false, sound, {});
  if (relied || !part_started_) return {};  // one that sent nothing read nothing of the others
  return Failure(std::move(relied).error());
}

}  // namespace parlivox::pg
