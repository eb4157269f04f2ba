/*
 * Makes the `Error` values that functions return as failures. The kind is what callers test, and
 * it decides which other fields are filled: only a refusal gets a status and a code here.
 * `systemFault` and `strayException` both end in `fault`, which sets no kind and so relies on the
 * default of `Error`.
 */
#include "foundation/result.h"

#include <cerrno>
#include <system_error>
#include <typeinfo>

#include <boost/core/demangle.hpp>

namespace parlivox {

Failure errForbidden() {
  return Failure(Error{.kind = Error::Kind::forbidden, .message = "forbidden", .type = "Forbidden"});
}

Failure errAgentRuntimePaused() {
  return Failure(Error{
      .kind = Error::Kind::runtime_paused, .message = "agent runtime paused by operator", .type = "Paused"});
}

Failure errNoRows() {
  return Failure(Error{.kind = Error::Kind::no_rows, .message = "no rows in result set", .type = "NoRows"});
}

Failure errUnstorable() {
  return Failure(Error{
      .kind = Error::Kind::unstorable, .message = "a text that the database cannot hold", .type = "Unstorable"});
}

Failure errCancelled() {
  return Failure(Error{.kind = Error::Kind::cancelled, .message = "cancelled", .type = "Cancelled"});
}

Failure errUnavailable(std::string_view type, std::string_view message) {
  return Failure(Error{.kind = Error::Kind::unavailable, .message = std::string(message), .type = std::string(type)});
}

Error featureFailure(int status, std::string_view code, std::string_view message) {
  return {
      .kind = Error::Kind::refusal,
      .status = status,
      .code = std::string(code),
      .message = std::string(message),
      .type = "featureFailure",
  };
}

Failure fail(int status, std::string_view code, std::string_view message) {
  return Failure(featureFailure(status, code, message));
}

Failure fault(std::string_view type, std::string_view message) {
  return Failure(Error{.message = std::string(message), .type = std::string(type)});
}

Failure systemFault(std::string_view operation) {
  // Read before anything else, since the calls below may change `errno`.
  const int number = errno;
  const bool no_space = number == ENOSPC || number == EDQUOT;
  const std::string reason = std::generic_category().message(number);
  // `Error::noSpace` tests for this very type, so ENOSPC and EDQUOT have to share it; other
  // numbers become "SystemError".
  return fault(no_space ? Error::kNoSpaceType : "SystemError", std::string(operation) + ": " + reason);
}

Failure detail::strayException(const std::exception& exception) {
  // `typeid` of a reference to a polymorphic class gives the type of the object itself, so a
  // `std::bad_alloc` goes by its own name and not as `std::exception`.
  return fault(boost::core::demangle(typeid(exception).name()), exception.what());
}

}  // namespace parlivox
