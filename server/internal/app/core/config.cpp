#include "core/config.h"

#include <cstdlib>
#include <utility>

#include "foundation/text.h"

namespace parlivox {
namespace {

// As good as for ever, yet within the range of every clock and of the database.
constexpr Duration kLongestDuration = std::chrono::years(200);

int64_t atLeast(int64_t minimum, const char* name, int64_t fallback) {
  const auto value = parseInteger(environment(name));
  return value && *value >= minimum ? *value : fallback;
}

int64_t number(const char* name, int64_t fallback) {
  return atLeast(1, name, fallback);
}

int64_t nonNegative(const char* name, int64_t fallback) {
  return atLeast(0, name, fallback);
}

Duration times(int64_t count, Duration unit) {
  return std::min(count, kLongestDuration / unit) * unit;
}

std::vector<std::string> list(const char* name) {
  const std::string text = environment(name);
  const std::vector<std::string_view> entries = split(text, ',');
  return {entries.begin(), entries.end()};
}

std::vector<std::string> identifiers(const char* name) {
  std::vector<std::string> ids;
  for (const std::string& entry : list(name)) {
    if (!isBlank(entry)) ids.emplace_back(trim(entry));
  }
  return ids;
}

// Tests stand in for the push provider. Only a port of this machine is accepted, so no setting sends its secrets away.
std::string pushEndpoint(const std::string& real) {
  constexpr std::string_view kLoopback = "http://127.0.0.1:";
  const std::string stand_in = environment("GETUI_TEST_ENDPOINT");
  if (!stand_in.starts_with(kLoopback)) return real;
  const int64_t port = parseInteger(stand_in.substr(kLoopback.size())).value_or(0);
  const bool exact = port > 0 && std::in_range<uint16_t>(port) && stand_in == concat(kLoopback, std::to_string(port));
  return exact ? stand_in : real;
}

}  // namespace

std::string Config::publicBaseURL() const {
  return public_url.substr(0, public_url.find_last_not_of('/') + 1);
}

bool Config::mediaConfigured() const {
  return !livekit_url.empty() && !livekit_api_key.empty() && !livekit_api_secret.empty();
}

bool Config::pushConfigured() const {
  return !getui_app_id.empty() && !getui_app_key.empty() && !getui_master_secret.empty();
}

Config configFromEnvironment() {
  const Config defaults;
  return {
      .public_url = environment("PUBLIC_URL", defaults.public_url),
      .agent_download_dir = environment("AGENT_DOWNLOAD_DIR"),
      .file_root = environment("FILE_ROOT", defaults.file_root),
      .max_upload_bytes = number("MAX_UPLOAD_BYTES", defaults.max_upload_bytes),
      .file_storage_limit_bytes = number("FILE_STORAGE_LIMIT_BYTES", defaults.file_storage_limit_bytes),
      .file_retention = times(nonNegative("FILE_RETENTION_DAYS", defaults.file_retention / 24h), 24h),
      .ffmpeg_path = environment("FFMPEG_PATH"),
      .ffprobe_path = environment("FFPROBE_PATH"),
      .livekit_url = environment("LIVEKIT_URL"),
      .livekit_api_key = environment("LIVEKIT_API_KEY"),
      .livekit_api_secret = environment("LIVEKIT_API_SECRET"),
      .getui_app_id = environment("GETUI_APP_ID"),
      .getui_app_key = environment("GETUI_APP_KEY"),
      .getui_master_secret = environment("GETUI_MASTER_SECRET"),
      .getui_endpoint = pushEndpoint(defaults.getui_endpoint),
      .database_query_timeout =
          times(number("DATABASE_QUERY_TIMEOUT_SECONDS", defaults.database_query_timeout / 1s), 1s),
      .database_pool_timeout = times(number("DATABASE_POOL_TIMEOUT_SECONDS", defaults.database_pool_timeout / 1s), 1s),
      .database_lock_timeout = times(number("DATABASE_LOCK_TIMEOUT_SECONDS", defaults.database_lock_timeout / 1s), 1s),
      .database_request_timeout =
          times(number("DATABASE_REQUEST_TIMEOUT_SECONDS", defaults.database_request_timeout / 1s), 1s),
      .heartbeat = times(number("HEARTBEAT_SECONDS", defaults.heartbeat / 1s), 1s),
      .offline_after = times(number("OFFLINE_SECONDS", defaults.offline_after / 1s), 1s),
      .agent_streak_limit = number("AGENT_STREAK_LIMIT", defaults.agent_streak_limit),
      .terminal_history = environment("TERMINAL_HISTORY_ENABLED") == "true",
      .allowed_origins = list("ALLOWED_ORIGINS"),
      .agent_runtime_paused_ids = identifiers("AGENT_RUNTIME_PAUSED_IDS"),
      .platform_admin_account_ids = identifiers("PLATFORM_ADMIN_ACCOUNT_IDS"),
      .authorization_disabled_actions = list("AUTHORIZATION_DISABLED_ACTIONS"),
  };
}

std::string environment(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return std::string(value != nullptr && *value != '\0' ? value : fallback);
}

}  // namespace parlivox
