#include "pg/pool.h"

#include <libpq-fe.h>

#include "foundation/text.h"
#include "pg/connection.h"

namespace parlivox::pg {
namespace {

constexpr auto kRollbackTimeout = 5s;

// One name serves every part, because each has ended before the next begins.
constexpr std::string_view kSavepoint = "SAVEPOINT part";
constexpr std::string_view kRelease = "RELEASE SAVEPOINT part";
constexpr std::string_view kRollBackTo = "ROLLBACK TO SAVEPOINT part";

// A part's statement runs to its end although its caller has gone: giving up the wait would close the connection that
// the other parts share. The caller is asked again before its next statement.
constexpr auto kPartStatementTimeout = 30s;

// A connection that was in use this recently is taken without asking whether the server is still there.
constexpr auto kFreshFor = 20ms;

}  // namespace

bool validConnectionString(const std::string& text) {
  PQconninfoOption* options = PQconninfoParse(text.c_str(), nullptr);  // the reason would quote the password
  const bool valid = options != nullptr;
  PQconninfoFree(options);
  return valid;
}

Lease::Lease(Pool& pool, Semaphore::Permit permit, std::unique_ptr<Connection> connection)
    : pool_(pool), permit_(std::move(permit)), connection_(std::move(connection)) {}

Lease::Lease(Lease&&) noexcept = default;

Lease::~Lease() {
  if (connection_ && !connection_->broken() && !connection_->inTransaction()) pool_.putIdle(std::move(connection_));
}

Result<std::vector<Rows>> PoolQuerier::pipeline(std::vector<Statement> statements) const {
  const Lease connection = TRY(pool_.acquire(context()));
  return connection->run(context(), statements);
}

Pool::Pool(std::string connection_string, size_t max_connections)
    : connection_string_(std::move(connection_string)), capacity_(max_connections) {}

Pool::~Pool() = default;

Result<Transaction> Pool::begin(const Context& context, Semaphore::Permit admission) {
  Lease connection = TRY(acquire(context));
  return Transaction(context, {std::move(admission), std::move(connection)});
}

Result<Lease> Pool::acquire(const Context& context) {
  Semaphore::Permit permit = TRY(capacity_.acquire(context));
  std::unique_ptr<Connection> connection = takeIdle();
  if (!connection) connection = TRY(Connection::open(context, connection_string_));
  return Lease(*this, std::move(permit), std::move(connection));
}

std::unique_ptr<Connection> Pool::takeIdle() {
  const std::scoped_lock lock(mutex_);
  while (!idle_.empty()) {
    Idle idle = std::move(idle_.back());
    idle_.pop_back();
    const bool fresh = Context::Clock::now() - idle.since < kFreshFor;
    if (fresh || !idle.connection->closedByServer()) return std::move(idle.connection);
  }
  return nullptr;
}

void Pool::putIdle(std::unique_ptr<Connection> connection) {
  const std::scoped_lock lock(mutex_);
  idle_.push_back({std::move(connection), Context::Clock::now()});
}

Transaction::Transaction(Context context, Held held)
    : Querier(std::move(context)), held_(std::make_unique<Held>(std::move(held))) {
  defer("BEGIN");
}

Transaction::Transaction(Context context, std::unique_ptr<Share> share, std::vector<Statement> carried)
    : Querier(std::move(context)), share_(std::move(share)), carried_(carried.size()), deferred_(std::move(carried)) {
  defer(kSavepoint);
}

Connection& Transaction::connection() const {
  return share_ ? share_->connection() : *held_->connection;
}

Context Transaction::statementContext() const {
  return share_ ? context().detached().withTimeout(kPartStatementTimeout) : context();
}

Result<std::vector<Rows>> Transaction::pipeline(std::vector<Statement> statements) const {
  if (failure_) return Failure(*failure_);
  if (!held_ && !share_) return fault("pg::TransactionEnded", "the transaction has ended");
  if (share_) {
    // A part whose caller has gone fails before it starts a statement, so that it cannot break the connection that
    // the others share.
    if (auto alive = context().check(); !alive) {
      failure_ = alive.error();
      return Failure(std::move(alive).error());
    }
  }

  const bool started = part_started_;
  if (share_) part_started_ = true;
  const auto ahead = std::ssize(deferred_);
  statements.insert(statements.begin(), std::move_iterator(deferred_.begin()), std::move_iterator(deferred_.end()));
  deferred_.clear();
  auto results = connection().run(statementContext(), statements);
  if (results) {
    results->erase(results->begin(), results->begin() + ahead);
    return results;
  }
  failure_ = results.error();
  if (share_ && failure_->unstorable()) {
    // Nothing of the round trip was sent, so what the part carried for the one before it, and its own savepoint, are
    // still to run: rolling back to the savepoint now would undo the part before.
    deferred_.assign(std::move_iterator(statements.begin()), std::move_iterator(statements.begin() + ahead));
    part_started_ = started;
  }
  return results;
}

Result<> Transaction::script(const std::string& text) {
  TRY(pipeline({}));
  auto ran = connection().runScript(statementContext(), text);
  if (!ran) failure_ = ran.error();
  return ran;
}

Result<> Transaction::commit() {
  if (share_) return commitPart();
  const auto committed = exec("COMMIT");
  rollback();
  TRY(committed);
  return {};
}

void Transaction::rollback() {
  if (share_) return rollbackPart();
  if (held_ && !held_->connection->broken() && held_->connection->inTransaction()) {
    // If even this fails the connection is closed, which rolls back as well.
    std::ignore = held_->connection->runScript(Context().withTimeout(kRollbackTimeout), "ROLLBACK");
  }
  held_.reset();
}

// A part with nothing left to run cannot fail any more, so the next part or the commit releases its savepoint, and
// saves it the round trip.
Result<> Transaction::commitPart() {
  if (part_started_ && deferred_.empty() && !failure_) {
    const std::unique_ptr<Share> share = std::move(share_);
    return share->finish(/*kept=*/true, /*sound=*/true, {Statement(kRelease)});
  }
  if (const auto released = exec(kRelease); !released) {
    rollbackPart();
    return Failure(released.error());
  }
  const std::unique_ptr<Share> share = std::move(share_);
  return share->finish(/*kept=*/true, /*sound=*/true, {});
}

// The part's settings go with its savepoint, so the next part starts from those that the parts before it kept. A part
// that never reached the database hands on what it was to carry.
void Transaction::rollbackPart() {
  if (!share_) return;
  const std::unique_ptr<Share> share = std::move(share_);
  bool sound = !share->connection().broken();
  std::vector<Statement> carry;
  if (!part_started_) {
    carry.assign(std::move_iterator(deferred_.begin()),
        std::move_iterator(deferred_.begin() + static_cast<ptrdiff_t>(carried_)));
  } else if (sound) {
    const auto undone =
        share->connection().runScript(Context().withTimeout(kRollbackTimeout), concat(kRollBackTo, ";", kRelease));
    sound = undone.has_value();
  }
  deferred_.clear();
  std::ignore = share->finish(/*kept=*/false, sound, std::move(carry));
}

}  // namespace parlivox::pg
