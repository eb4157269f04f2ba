// Errors as values: `Result<T>`, the `Error` it may hold, and the macros that pass one up.
#pragma once

#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace parlivox {

struct Error {
  enum class Kind {
    refusal,         // an answer for the client: `status`, `code` and `message`
    forbidden,       // the caller is not, or no longer, allowed to act
    runtime_paused,  // the caller is an agent that the operator has paused
    no_rows,         // a query for one row found none
    unstorable,      // a text that the database cannot hold, with NUL or bytes that are not UTF-8, was to be kept
    unavailable,     // the database could not be reached, went away or did not answer in time: nothing is known of it
    cancelled,       // whoever the work was for has gone, or the work was stopped
    fault,           // anything unexpected: `type`, `message` and, from the database, the SQLSTATE as `code`
  };

  Kind kind = Kind::fault;
  int status = 0;
  std::string code;
  std::string message;  // a fault's message may quote data, so request logs name only its `type`
  std::string type;

  bool refused() const { return kind == Kind::refusal; }
  bool forbidden() const { return kind == Kind::forbidden; }
  bool noRows() const { return kind == Kind::no_rows; }
  bool unstorable() const { return kind == Kind::unstorable; }
  bool unavailable() const { return kind == Kind::unavailable; }
  bool cancelled() const { return kind == Kind::cancelled; }
  bool faulted() const { return kind == Kind::fault; }
  bool uniqueViolation() const { return kind == Kind::fault && code == "23505"; }
  bool noSpace() const { return kind == Kind::fault && type == kNoSpaceType; }

  // The type of a `systemFault` from a file system that is full, or over a disk quota.
  static constexpr std::string_view kNoSpaceType = "NoSpace";
};

// Converts to any `Result`.
using Failure = std::unexpected<Error>;

// A `std::expected` that cannot be dropped by accident.
template <class T = void>
struct [[nodiscard]] Result : std::expected<T, Error> {
  using std::expected<T, Error>::expected;
};

Failure errForbidden();
Failure errAgentRuntimePaused();
Failure errNoRows();
Failure errUnstorable();
Failure errCancelled();

// The database is out of reach, which tells nothing of what was asked of it. `type` is a fixed name that is safe to
// log.
Failure errUnavailable(std::string_view type, std::string_view message);

// A refusal for the client, as a value and as a failed result.
Error featureFailure(int status, std::string_view code, std::string_view message);
Failure fail(int status, std::string_view code, std::string_view message);

// Something unexpected. `type` is a fixed name that is safe to log.
Failure fault(std::string_view type, std::string_view message);

// The fault that `errno` describes. A full file system, or one over a disk quota, is `noSpace`.
Failure systemFault(std::string_view operation);

// Whether an error passes through TRY_OR and TRY_VIA as it is. A check that could not be made is no answer to it:
// an outage stays an outage, and work whose caller has gone stays cancelled; neither is ever turned into the refusal
// that a check which failed would give.
inline bool passesThrough(const Error& error) {
  return error.unavailable() || error.cancelled();
}

namespace detail {

Failure strayException(const std::exception& exception);

template <class T>
T take(std::expected<T, Error>&& result) {
  return *std::move(result);
}

}  // namespace detail

// Runs a task that returns a `Result`, turning an exception that strays out of it into a fault.
template <class Task>
auto guarded(Task&& task) -> decltype(task()) {
  try {
    return std::forward<Task>(task)();
  } catch (const std::exception& exception) {
    return detail::strayException(exception);
  }
}

}  // namespace parlivox

#define PARLIVOX_TRY(failure, ...)              \
  ({                                            \
    auto tried = (__VA_ARGS__);                 \
    if (!tried.has_value()) return failure;     \
    ::parlivox::detail::take(std::move(tried)); \
  })

// Gives the value of a `Result`, or returns its error from the enclosing function.
#define TRY(...) PARLIVOX_TRY(::parlivox::Failure(std::move(tried).error()), __VA_ARGS__)

// As TRY, but returns `failure` whatever the error was, but for an outage: TRY_OR(decode(...), fail(400, ...)). Not for
// a guard that reads the database: a fault there is no verdict either, so such a guard refuses only from a read that
// succeeded (see `member`).
#define TRY_OR(expression, failure)                                                                                  \
  PARLIVOX_TRY(::parlivox::passesThrough(tried.error()) ? ::parlivox::Failure(std::move(tried).error()) : (failure), \
      expression)

// As TRY, but passes the error through a function from `Error` to `Error` first, but for an outage:
// TRY_VIA(internal, tx.commit()).
#define TRY_VIA(translate, ...)                                                                          \
  PARLIVOX_TRY(::parlivox::Failure(::parlivox::passesThrough(tried.error()) ? tried.error()              \
                                                                            : translate(tried.error())), \
      __VA_ARGS__)
