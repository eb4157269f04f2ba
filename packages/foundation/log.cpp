/*
 * Builds each log line as one JSON object and hands it to a single logger. The public functions
 * differ only in the level they pass to `write`, which puts time, level and message first and the
 * attributes after them, in the order given.
 */
#include "foundation/log.h"

#include <span>

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace parlivox {
namespace {

spdlog::logger makeLogger() {
  spdlog::logger logger("parlivox", std::make_shared<spdlog::sinks::stderr_sink_mt>());
  logger.set_pattern("%v");
  return logger;
}

void write(spdlog::level::level_enum level, std::string_view level_name, std::string_view message,
    std::span<const LogAttribute> attributes) {
  static spdlog::logger logger = makeLogger();
  json::Writer line;
  line.beginObject();
  json::writeMembers(line, "time", Time::now().truncated(), "level", level_name, "msg", message);
  for (const LogAttribute& attribute : attributes) {
    line.key(attribute.key);
    // Encoded when the attribute was made, so writing it with `string` would quote it a second
    // time.
    line.literal(attribute.encoded);
  }
  line.endObject();
  // Passed as a finished message and not as a format string, so the braces of the JSON are not
  // read as placeholders.
  logger.log(level, std::move(line).take());
}

}  // namespace

void logInfo(std::string_view message, LogAttributes attributes) {
  write(spdlog::level::info, "info", message, attributes);
}

void logWarn(std::string_view message, LogAttributes attributes) {
  write(spdlog::level::warn, "warn", message, attributes);
}

void logError(std::string_view message, LogAttributes attributes) {
  write(spdlog::level::err, "error", message, attributes);
}

void logWarn(std::string_view message, const LogFields& attributes) {
  write(spdlog::level::warn, "warn", message, attributes);
}

void logFailure(std::string_view message, const Error& error) {
  logError(message, {{"error_type", error.type}});
}

}  // namespace parlivox
