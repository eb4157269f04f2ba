#include "core/config.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>

#include "foundation/text.h"

namespace parlivox {
namespace {

constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();

// The whole numbers that a setting takes.
struct Range {
  int64_t least;
  int64_t most = kLargest;
  std::string_view note = "";  // what a value within the range means, where that needs saying

  bool holds(int64_t value) const { return value >= least && value <= most; }

  std::string said() const {
    const std::string upper = most == kLargest ? " up" : concat(" to ", std::to_string(most));
    return concat("must be a whole number from ", std::to_string(least), upper, note);
  }
};

constexpr Range kPositive{1};
constexpr Range kNonNegative{0};
constexpr Range kStorageLimit{0, kLargest, ", 0 for no limit"};
// An hour is already longer than anyone waits for the database, and each wait reaches PostgreSQL as milliseconds in an
// int, which ends at 24 days.
constexpr Range kDatabaseWait{1, 3600};

// As good as for ever, yet within the range of every clock and timer, and of the database's intervals.
constexpr Duration kLongestDuration = std::chrono::years(200);
// The streak is counted in an integer column, and the limit is never passed, so the count never outgrows it.
constexpr int64_t kLongestStreak = std::numeric_limits<int32_t>::max();

// Cut at every comma, with each entry as written, empty ones included.
std::vector<std::string> list(const char* name) {
  const std::string text = environment(name);
  const std::vector<std::string_view> entries = split(text, ',');
  return {entries.begin(), entries.end()};
}

// Reads the settings, and keeps a warning for each that is not taken as it is written.
class Reader {
 public:
  int64_t number(const char* name, Range range, int64_t fallback) {
    const std::string text = environment(name);
    if (text.empty()) return fallback;
    if (const auto value = parseInteger(text); value && range.holds(*value)) return *value;
    ignored(name, range.said(), fallback);
    return fallback;
  }

  Duration duration(const char* name, Range range, Duration fallback, Duration unit) {
    const int64_t count = number(name, range, fallback / unit);
    return std::min(count, kLongestDuration / unit) * unit;
  }

  // On only for the exact text "true". "false" is what it says; any other text is off too, but was likely meant
  // otherwise.
  bool flag(const char* name) {
    const std::string text = environment(name);
    if (!text.empty() && text != "true" && text != "false") {
      ignored(name, "only the exact text true turns it on", false);
    }
    return text == "true";
  }

  // The list as written, with a warning when an entry has blanks around it, which it keeps.
  std::vector<std::string> exactList(const char* name) {
    std::vector<std::string> entries = list(name);
    if (std::ranges::any_of(entries, [](const std::string& entry) { return trim(entry).size() != entry.size(); })) {
      warn("setting entry has blanks",
          {{"setting", std::string_view(name)}, {"reason", "entries are compared as written, blanks too"}});
    }
    return entries;
  }

  void cutShort(const char* name, const char* by, std::string reason) {
    warn("setting cut short", {{"setting", std::string_view(name)}, {"by", std::string_view(by)}, {"reason", reason}});
  }

  std::vector<SettingWarning> warnings;

 private:
  template <class Default>
  void ignored(const char* name, const std::string& reason, const Default& fallback) {
    warn("setting ignored", {{"setting", std::string_view(name)}, {"reason", reason}, {"default", fallback}});
  }

  void warn(std::string_view message, LogFields attributes) {
    warnings.push_back({.message = message, .attributes = std::move(attributes)});
  }
};

std::vector<std::string> trimmedIDs(const std::vector<std::string>& entries) {
  std::vector<std::string> ids;
  for (const std::string& entry : entries) {
    if (!isBlank(entry)) ids.emplace_back(trim(entry));
  }
  return ids;
}

std::vector<std::string> identifiers(const char* name) {
  return trimmedIDs(list(name));
}

// Every wait of a request on the database ends when the request's own bound is spent.
void warnOfWaitsPastTheRequest(const Config& config, Reader& reader) {
  const std::string reason =
      concat("ends with the request's bound, at ", std::to_string(config.database_request_timeout / 1s), " s");
  for (const auto& [name, wait] : {std::pair{"DATABASE_QUERY_TIMEOUT_SECONDS", config.database_query_timeout},
           std::pair{"DATABASE_POOL_TIMEOUT_SECONDS", config.database_pool_timeout},
           std::pair{"DATABASE_LOCK_TIMEOUT_SECONDS", config.database_lock_timeout}}) {
    if (wait > config.database_request_timeout) reader.cutShort(name, "DATABASE_REQUEST_TIMEOUT_SECONDS", reason);
  }
}

// A socket is closed once its client has been silent for the offline time; one whose client only answers pings is
// silent from one ping to the next.
void warnOfAHeartbeatPastOffline(const Config& config, Reader& reader) {
  if (config.heartbeat >= config.offline_after) {
    reader.cutShort("HEARTBEAT_SECONDS", "OFFLINE_SECONDS",
        "a socket whose client only answers pings is closed when its next ping is due");
  }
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

Settings configFromEnvironment() {
  const Config defaults;
  Reader reader;
  Config config{
      .public_url = environment("PUBLIC_URL", defaults.public_url),
      .agent_download_dir = environment("AGENT_DOWNLOAD_DIR"),
      .file_root = environment("FILE_ROOT", defaults.file_root),
      .max_upload_bytes = reader.number("MAX_UPLOAD_BYTES", kPositive, defaults.max_upload_bytes),
      .file_storage_limit_bytes =
          reader.number("FILE_STORAGE_LIMIT_BYTES", kStorageLimit, defaults.file_storage_limit_bytes),
      .file_retention = reader.duration("FILE_RETENTION_DAYS", kNonNegative, defaults.file_retention, 24h),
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
          reader.duration("DATABASE_QUERY_TIMEOUT_SECONDS", kDatabaseWait, defaults.database_query_timeout, 1s),
      .database_pool_timeout =
          reader.duration("DATABASE_POOL_TIMEOUT_SECONDS", kDatabaseWait, defaults.database_pool_timeout, 1s),
      .database_lock_timeout =
          reader.duration("DATABASE_LOCK_TIMEOUT_SECONDS", kDatabaseWait, defaults.database_lock_timeout, 1s),
      .database_request_timeout =
          reader.duration("DATABASE_REQUEST_TIMEOUT_SECONDS", kDatabaseWait, defaults.database_request_timeout, 1s),
      .heartbeat = reader.duration("HEARTBEAT_SECONDS", kPositive, defaults.heartbeat, 1s),
      .offline_after = reader.duration("OFFLINE_SECONDS", kPositive, defaults.offline_after, 1s),
      .agent_streak_limit =
          std::min(reader.number("AGENT_STREAK_LIMIT", kPositive, defaults.agent_streak_limit), kLongestStreak),
      .terminal_history = reader.flag("TERMINAL_HISTORY_ENABLED"),
      .allowed_origins = reader.exactList("ALLOWED_ORIGINS"),
      .agent_runtime_paused_ids = identifiers("AGENT_RUNTIME_PAUSED_IDS"),
      .platform_admin_account_ids = identifiers("PLATFORM_ADMIN_ACCOUNT_IDS"),
      .authorization_disabled_actions = reader.exactList("AUTHORIZATION_DISABLED_ACTIONS"),
  };
  warnOfWaitsPastTheRequest(config, reader);
  warnOfAHeartbeatPastOffline(config, reader);
  return {.config = std::move(config), .warnings = std::move(reader.warnings)};
}

Config withDefaults(Config config) {
  const Config defaults;
  if (config.file_root.empty()) config.file_root = defaults.file_root;
  if (config.max_upload_bytes <= 0) config.max_upload_bytes = defaults.max_upload_bytes;
  if (config.heartbeat <= Duration::zero()) config.heartbeat = defaults.heartbeat;
  if (config.offline_after <= Duration::zero()) config.offline_after = defaults.offline_after;
  if (config.agent_streak_limit <= 0) config.agent_streak_limit = defaults.agent_streak_limit;
  config.platform_admin_account_ids = trimmedIDs(config.platform_admin_account_ids);
  return config;
}

std::string environment(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return std::string(value != nullptr && *value != '\0' ? value : fallback);
}

}  // namespace parlivox
