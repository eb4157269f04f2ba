#include "pg/connection.h"

#include <algorithm>
#include <array>
#include <mutex>

#include <libpq-fe.h>
#include <poll.h>

#include "foundation/text.h"
#include "pg/outage.h"
#include "pg/storable.h"

namespace parlivox::pg {
namespace {

constexpr auto kConnectTimeout = 10s;

// The row readers rely on the first three. JIT only ever slows statements as short as ours. And plans are kept, so one
// that scans a table because it is still small would go on scanning it as it grows, until the next ANALYZE.
constexpr const char* kSessionSettings = R"sql(
    SET client_encoding = 'UTF8';
    SET DateStyle = 'ISO';
    SET TimeZone = 'UTC';
    SET jit = off;
    SET enable_seqscan = off;
    SET client_min_messages = error;
    SET client_connection_check_interval = '250ms')sql";

std::string_view field(const PGresult* reply, int name) {
  const char* text = PQresultErrorField(reply, name);
  return text != nullptr ? text : "";
}

bool succeeded(const PGresult* reply) {
  const ExecStatusType status = PQresultStatus(reply);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY;
}

// An error that the server sent with this SQLSTATE: an outage where the state says that it cannot do the work now.
Failure stateError(std::string_view sqlstate, std::string_view message) {
  const std::string type = concat("pg::Error(", sqlstate, ")");
  Failure failure = outageState(sqlstate) ? errUnavailable(type, message) : fault(type, message);
  failure.error().code = sqlstate;
  return failure;
}

Failure serverError(const PGresult* reply) {
  const std::string_view sqlstate = field(reply, PG_DIAG_SQLSTATE);
  if (sqlstate.empty()) return errUnavailable("pg::ConnectionError", trim(PQresultErrorMessage(reply)));
  return stateError(sqlstate, field(reply, PG_DIAG_MESSAGE_PRIMARY));
}

// What a wait on a server that does not answer fails with.
const std::shared_ptr<const Error>& noAnswer() {
  static const auto error =
      std::make_shared<const Error>(errUnavailable("pg::Timeout", "the server did not answer in time").error());
  return error;
}

// Such a text names nothing: libpq would end it at a NUL, and the server refuses bytes that are not UTF-8.
bool unstorable(const Parameter& value) {
  return value && !storable(*value);
}

// Whether the statement is bound to such a text, which a read takes to name nothing. A statement that may write fails
// instead, wherever it uses the text: its words cannot tell a value that it keeps from one that it only compares.
Result<bool> bindsUnstorable(const Statement& statement) {
  if (!std::ranges::any_of(statement.parameters, unstorable)) return false;
  if (mayWrite(statement.sql)) return errUnstorable();
  return true;
}

}  // namespace

Connection::Connection(pg_conn* handle, Duration round_trip) : handle_(handle, PQfinish), round_trip_(round_trip) {}

// A server that does not answer in time is as unreachable as one that refuses, unless the caller gave up first.
Result<std::unique_ptr<Connection>> Connection::open(const Context& context, const std::string& connection_string,
    Duration round_trip) {
  const std::array<const char*, 3> keys{"fallback_application_name", "dbname", nullptr};
  const std::array<const char*, 3> values{"parlivox", connection_string.c_str(), nullptr};
  std::unique_ptr<Connection> connection(
      new Connection(PQconnectStartParams(keys.data(), values.data(), /*expand_dbname=*/1), round_trip));
  const Context limited = context.withTimeout(kConnectTimeout, noAnswer());
  TRY(connection->connect(limited));
  TRY(connection->runScript(limited, kSessionSettings));
  return connection;
}

struct BudgetState {
  std::mutex mutex;
  Duration left;
  int waits = 0;                     // under way, one within another
  Context::Clock::time_point since;  // when the outermost of them began
};

Budget::Budget(Duration total) : state_(std::make_shared<BudgetState>()) {
  state_->left = total;
}

namespace {

// Under the state's mutex.
Duration leftOf(const BudgetState& state) {
  const Duration spent = state.waits > 0 ? std::chrono::ceil<Duration>(Context::Clock::now() - state.since) : 0s;
  return std::max<Duration>(state.left - spent, 0s);
}

}  // namespace

Duration Budget::left(const Context& context) {
  const Budget* budget = context.find<Budget>();
  if (budget == nullptr || !budget->state_) return Duration::max();
  const std::scoped_lock lock(budget->state_->mutex);
  return leftOf(*budget->state_);
}

void Budget::spend(const Context& context, Duration took) {
  const Budget* budget = context.find<Budget>();
  if (budget == nullptr || !budget->state_) return;
  const std::scoped_lock lock(budget->state_->mutex);
  if (budget->state_->waits == 0) budget->state_->left -= took;
}

Budget::Spending::Spending(const Context& caller, Duration limit, std::shared_ptr<const Error> expired) {
  if (const Budget* budget = caller.find<Budget>(); budget != nullptr && budget->state_) {
    static const auto spent = std::make_shared<const Error>(errRequestTimeout().error());
    state_ = budget->state_;
    const std::scoped_lock lock(state_->mutex);
    if (const Duration available = leftOf(*state_); available < limit) {
      limit = available;
      expired = spent;
    }
    if (state_->waits++ == 0) state_->since = Context::Clock::now();
  }
  context_ = limit == Duration::max() ? caller : caller.withTimeout(limit, std::move(expired));
}

Budget::Spending::~Spending() {
  if (!state_) return;
  const std::scoped_lock lock(state_->mutex);
  if (--state_->waits == 0) state_->left -= std::chrono::ceil<Duration>(Context::Clock::now() - state_->since);
}

// Closing a connection whose round trip is given up also ends its work on a server that still runs: the server
// looks for departed clients while it runs a statement or waits for a lock (client_connection_check_interval).
Budget::Spending Connection::bounded(const Context& context) const {
  const auto* patience = context.find<Patience>();
  return {context, patience != nullptr ? patience->round_trip : round_trip_, noAnswer()};
}

// A refusal at start-up comes as the text of the connection's error, not as a result with fields, so the state is
// asked for in that text: a server without a free slot (53300) or still starting (57P03) is told apart from one that
// cannot be reached.
Result<> Connection::connect(const Context& context) {
  PGconn* handle = handle_.get();
  if (PQstatus(handle) == CONNECTION_BAD) return lost();
  PQsetNoticeProcessor(handle, [](void*, const char*) {}, nullptr);
  PQsetErrorVerbosity(handle, PQERRORS_VERBOSE);
  for (auto step = PGRES_POLLING_WRITING; step != PGRES_POLLING_OK; step = PQconnectPoll(handle)) {
    if (step == PGRES_POLLING_FAILED) return refused();
    TRY(context.await(PQsocket(handle), step == PGRES_POLLING_READING ? POLLIN : POLLOUT));
  }
  PQsetErrorVerbosity(handle, PQERRORS_DEFAULT);
  if (PQsetnonblocking(handle, 1) != 0) return lost();
  return {};
}

Failure Connection::refused() const {
  const std::string message(trim(PQerrorMessage(handle_.get())));
  const std::string_view sqlstate = startupState(message);
  if (!outageState(sqlstate)) return errUnavailable("pg::ConnectionError", message);
  return stateError(sqlstate, message);
}

// In the verbose form, a server's error reads "SEVERITY:  SQLSTATE: message", after whatever libpq put first (the
// host that it tried); the severity may be translated, but the state never is.
std::string_view startupState(std::string_view message) {
  constexpr std::string_view kAfterSeverity = ":  ";
  constexpr size_t kLength = 5;
  const auto code = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); };
  for (size_t at = message.find(kAfterSeverity); at != std::string_view::npos;
      at = message.find(kAfterSeverity, at + 1)) {
    const std::string_view rest = message.substr(at + kAfterSeverity.size());
    if (rest.size() > kLength && rest[kLength] == ':' && std::ranges::all_of(rest.substr(0, kLength), code)) {
      return rest.substr(0, kLength);
    }
  }
  return {};
}

Result<std::vector<Rows>> Connection::run(const Context& context, std::span<const Statement> statements) {
  Outcome outcome = exchange(context, statements);
  if (outcome.failure) return Failure(*std::move(outcome.failure));
  return std::move(outcome.rows);
}

Result<> checkStorable(std::span<const Statement> statements) {
  for (const Statement& statement : statements) TRY(bindsUnstorable(statement));
  return {};
}

// A read bound to a text that nothing stored can equal finds no rows, so it is not sent. Any other statement bound to
// one fails instead, before anything is sent.
Result<Connection::Group> Connection::group(std::span<const Statement> statements) {
  Group group;
  group.skipped.reserve(statements.size());
  for (const Statement& statement : statements) group.skipped.push_back(TRY(bindsUnstorable(statement)));
  group.preparing.resize(statements.size());
  return group;
}

// Sends the group and its sync, which leaves the connection in pipeline mode.
Result<> Connection::sendGroup(const Context& context, std::span<const Statement> statements, Group& group) {
  if (!posted_ && PQenterPipelineMode(handle_.get()) != 1) return lost();
  broken_ = true;  // until the replies have been read
  for (size_t index = 0; index < statements.size(); ++index) {
    if (!group.skipped[index]) group.preparing[index] = TRY(send(statements[index]));
  }
  if (PQpipelineSync(handle_.get()) != 1) return lost();
  return flush(context);
}

// Reads the replies to a group, up to its sync, into the outcome, which keeps the first failure.
Result<> Connection::readGroup(const Context& context, const Group& group, Outcome& outcome) {
  const auto accept = [&](const Reply& reply) {
    if (!outcome.failure && !succeeded(reply.get())) outcome.failure = serverError(reply.get()).error();
    return !outcome.failure;
  };
  for (size_t index = 0; index < group.size(); ++index) {
    if (group.skipped[index]) {
      if (!outcome.failure) outcome.rows.emplace_back();
      continue;
    }
    const std::optional<std::string>& prepared = group.preparing[index];
    if (prepared && !accept(TRY(finalReply(context)))) prepared_.erase(*prepared);
    Reply reply = TRY(finalReply(context));
    if (accept(reply)) outcome.rows.emplace_back(reply.release());
  }

  // A statement outside a transaction can still fail as it commits.
  for (Reply reply = TRY(nextReply(context)); PQresultStatus(reply.get()) != PGRES_PIPELINE_SYNC;
      reply = TRY(nextReply(context))) {
    if (PQstatus(handle_.get()) != CONNECTION_OK) return lost();
    if (reply) accept(reply);
  }
  return {};
}

Connection::Outcome Connection::exchange(const Context& caller, std::span<const Statement> statements,
    const std::function<void(const Outcome&)>& posted) {
  const Budget::Spending waiting = bounded(caller);
  const Context& context = waiting.context();
  Outcome outcome;
  auto own = group(statements);
  if (!own) {
    outcome.failure = std::move(own).error();
    return outcome;
  }
  if (!posted_ && std::ranges::all_of(own->skipped, std::identity())) {
    outcome.rows.resize(statements.size());
    return outcome;
  }
  if (broken_) {
    outcome.failure = lost().error();
    return outcome;
  }

  // Any failure below but a refusal of the server's leaves the connection broken. The statements are sent before the
  // replies to those posted earlier are read, so that the server need not wait for them.
  const size_t total = this->posted() + statements.size();
  const auto exchanged = [&]() -> Result<> {
    TRY(sendGroup(context, statements, *own));
    if (posted_) {
      const Group earlier = *std::exchange(posted_, std::nullopt);
      TRY(readGroup(context, earlier, outcome));
      if (posted) posted(outcome);
    }
    TRY(readGroup(context, *own, outcome));
    broken_ = PQexitPipelineMode(handle_.get()) != 1;
    return {};
  }();
  if (!exchanged) outcome.failure = exchanged.error();
  // A commit that failed at the end fails the statements that it would have kept.
  if (outcome.failure && outcome.rows.size() == total) outcome.rows.pop_back();
  return outcome;
}

Result<> Connection::post(const Context& caller, std::span<const Statement> statements) {
  const Budget::Spending waiting = bounded(caller);
  const Context& context = waiting.context();
  if (broken_ || posted_) return fault("pg::ConnectionBusy", "the connection is still waiting for replies");
  Group sent = TRY(group(statements));
  TRY(sendGroup(context, statements, sent));
  broken_ = false;
  posted_ = std::move(sent);
  return {};
}

size_t Connection::posted() const {
  return posted_ ? posted_->size() : 0;
}

Result<> Connection::runScript(const Context& caller, const std::string& script) {
  const Budget::Spending waiting = bounded(caller);
  const Context& context = waiting.context();
  if (posted_) {
    const Outcome collected = exchange(context, {});
    if (collected.failure) return Failure(*collected.failure);
  }
  if (broken_ || PQsendQuery(handle_.get(), script.c_str()) != 1) return lost();
  broken_ = true;  // until the exchange is complete
  TRY(flush(context));
  const Reply reply = TRY(finalReply(context));
  broken_ = false;
  if (!succeeded(reply.get())) return serverError(reply.get());
  return {};
}

bool Connection::inTransaction() const {
  return PQtransactionStatus(handle_.get()) != PQTRANS_IDLE;
}

bool Connection::closedByServer() const {
  pollfd watched{.fd = PQsocket(handle_.get()), .events = POLLIN};
  return ::poll(&watched, 1, 0) != 0;
}

Result<std::optional<std::string>> Connection::send(const Statement& statement) {
  const auto [entry, is_new] = prepared_.try_emplace(statement.sql);
  std::string& name = entry->second;
  if (is_new) {
    name = concat("s", std::to_string(++statements_named_));
    if (PQsendPrepare(handle_.get(), name.c_str(), statement.sql.c_str(), 0, nullptr) != 1) return lost();
  }
  // Most statements have a few parameters, which need no list of their own.
  constexpr size_t kFewParameters = 16;
  std::array<const char*, kFewParameters> few{};
  std::vector<const char*> many;
  const size_t count = statement.parameters.size();
  if (count > kFewParameters) many.resize(count);
  const char** values = count > kFewParameters ? many.data() : few.data();
  for (size_t index = 0; index < count; ++index) {
    const Parameter& parameter = statement.parameters[index];
    values[index] = parameter ? parameter->c_str() : nullptr;
  }
  const int sent =
      PQsendQueryPrepared(handle_.get(), name.c_str(), static_cast<int>(count), values, nullptr, nullptr, 0);
  if (sent != 1) return lost();
  if (!is_new) return std::nullopt;
  return statement.sql;
}

Result<> Connection::flush(const Context& context) {
  for (int unsent = PQflush(handle_.get()); unsent != 0; unsent = PQflush(handle_.get())) {
    if (unsent < 0) return lost();
    // The server may be unable to read on until its own output has been taken.
    const short ready = TRY(context.await(PQsocket(handle_.get()), POLLIN | POLLOUT));
    if ((ready & POLLIN) != 0 && PQconsumeInput(handle_.get()) != 1) return lost();
  }
  return {};
}

// Empty at the end of each command's replies.
Result<Connection::Reply> Connection::nextReply(const Context& context) {
  while (PQisBusy(handle_.get()) != 0) {
    TRY(context.await(PQsocket(handle_.get()), POLLIN));
    if (PQconsumeInput(handle_.get()) != 1) return lost();
  }
  return Reply(PQgetResult(handle_.get()), PQclear);
}

// Takes all replies to one command and gives the last, which is the error if there was one.
Result<Connection::Reply> Connection::finalReply(const Context& context) {
  Reply last(nullptr, PQclear);
  while (Reply reply = TRY(nextReply(context))) {
    if (PQstatus(handle_.get()) != CONNECTION_OK) return lost();
    last = std::move(reply);
  }
  if (!last) return lost();
  return last;
}

Failure Connection::lost() const {
  return errUnavailable("pg::ConnectionError", trim(PQerrorMessage(handle_.get())));
}

}  // namespace parlivox::pg
