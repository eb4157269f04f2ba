// Structured logging: one JSON object per line on standard error.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.h"

namespace parlivox {

struct LogAttribute {
  template <class T>
  LogAttribute(std::string_view name, const T& value) : key(name), encoded(json::encode(value)) {}

  std::string_view key;
  std::string encoded;
};

using LogAttributes = std::initializer_list<LogAttribute>;
using LogFields = std::vector<LogAttribute>;  // for a line whose attributes depend on what it tells

void logInfo(std::string_view message, LogAttributes attributes = {});
void logWarn(std::string_view message, LogAttributes attributes = {});
void logError(std::string_view message, LogAttributes attributes = {});
void logWarn(std::string_view message, const LogFields& attributes);

// Logs a failure by its type alone, since its text may hold a client's data.
void logFailure(std::string_view message, const Error& error);

}  // namespace parlivox
