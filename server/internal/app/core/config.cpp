#include "core/config.h"

#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>

#include "foundation/text.h"

namespace parlivox {
namespace {

// The whole numbers that a setting allows.
struct Range {
  int64_t least;
  int64_t most;

  bool holds(int64_t value) const { return value >= least && value <= most; }
};

constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();

// Each wait on the database reaches PostgreSQL as milliseconds in an int (at most 24 days), and an hour is already
// longer than anyone waits for an answer.
constexpr Range kDatabaseWait{1, 3600};
constexpr Range kUploadBytes{1, kLargest};
constexpr Range kStorageLimitBytes{0, kLargest};  // zero for no limit
constexpr Range kRetentionDays{0, 36500};         // zero keeps attachments for ever; a century is the longest term
constexpr Range kHeartbeatSeconds{1, 3600};
constexpr Range kOfflineSeconds{1, 86400};
constexpr Range kAgentStreak{1, 1000000};  // the streak is counted in an integer column

// Reads the numeric settings, and keeps the first that is set to anything outside its range. A setting that is
// missing or empty keeps its default.
class NumberReader {
 public:
  int64_t number(const char* name, Range range, int64_t fallback) {
    const std::string text = environment(name);
    if (text.empty()) return fallback;
    if (const auto value = parseInteger(text); value && range.holds(*value)) return *value;
    if (!invalid_) {
      invalid_ = InvalidSetting{
          .name = name,
          .reason =
              concat("must be a whole number from ", std::to_string(range.least), " to ", std::to_string(range.most)),
      };
    }
    return fallback;
  }

  Duration duration(const char* name, Range range, Duration fallback, Duration unit) {
    return number(name, range, fallback / unit) * unit;
  }

  const std::optional<InvalidSetting>& invalid() const { return invalid_; }

 private:
  std::optional<InvalidSetting> invalid_;
};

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

std::expected<Config, InvalidSetting> configFromEnvironment() {
  const Config defaults;
  NumberReader numbers;
  // Members are initialised in order, so the first setting at fault is the first in this list.
  Config config{
      .public_url = environment("PUBLIC_URL", defaults.public_url),
      .agent_download_dir = environment("AGENT_DOWNLOAD_DIR"),
      .file_root = environment("FILE_ROOT", defaults.file_root),
      .max_upload_bytes = numbers.number("MAX_UPLOAD_BYTES", kUploadBytes, defaults.max_upload_bytes),
      .file_storage_limit_bytes =
          numbers.number("FILE_STORAGE_LIMIT_BYTES", kStorageLimitBytes, defaults.file_storage_limit_bytes),
      .file_retention = numbers.duration("FILE_RETENTION_DAYS", kRetentionDays, defaults.file_retention, 24h),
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
          numbers.duration("DATABASE_QUERY_TIMEOUT_SECONDS", kDatabaseWait, defaults.database_query_timeout, 1s),
      .database_pool_timeout =
          numbers.duration("DATABASE_POOL_TIMEOUT_SECONDS", kDatabaseWait, defaults.database_pool_timeout, 1s),
      .database_lock_timeout =
          numbers.duration("DATABASE_LOCK_TIMEOUT_SECONDS", kDatabaseWait, defaults.database_lock_timeout, 1s),
      .database_request_timeout =
          numbers.duration("DATABASE_REQUEST_TIMEOUT_SECONDS", kDatabaseWait, defaults.database_request_timeout, 1s),
      .heartbeat = numbers.duration("HEARTBEAT_SECONDS", kHeartbeatSeconds, defaults.heartbeat, 1s),
      .offline_after = numbers.duration("OFFLINE_SECONDS", kOfflineSeconds, defaults.offline_after, 1s),
      .agent_streak_limit = numbers.number("AGENT_STREAK_LIMIT", kAgentStreak, defaults.agent_streak_limit),
      .terminal_history = environment("TERMINAL_HISTORY_ENABLED") == "true",
      .allowed_origins = list("ALLOWED_ORIGINS"),
      .agent_runtime_paused_ids = identifiers("AGENT_RUNTIME_PAUSED_IDS"),
      .platform_admin_account_ids = identifiers("PLATFORM_ADMIN_ACCOUNT_IDS"),
      .authorization_disabled_actions = list("AUTHORIZATION_DISABLED_ACTIONS"),
  };
  if (numbers.invalid()) return std::unexpected(*numbers.invalid());
  return config;
}

std::string environment(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return std::string(value != nullptr && *value != '\0' ? value : fallback);
}

}  // namespace parlivox
