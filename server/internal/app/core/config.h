// The settings, read once from the environment.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/log.h"
#include "foundation/time.h"

namespace parlivox {

struct Config {
  std::string public_url = "https://parlivox.invalid";
  std::string agent_download_dir;

  std::string file_root = "./data/files";
  int64_t max_upload_bytes = 100 << 20;
  int64_t file_storage_limit_bytes = 0;  // zero for no limit
  Duration file_retention = 7 * 24h;     // zero keeps attachments for ever
  std::string ffmpeg_path;
  std::string ffprobe_path;

  std::string livekit_url;
  std::string livekit_api_key;
  std::string livekit_api_secret;

  std::string getui_app_id;
  std::string getui_app_key;
  std::string getui_master_secret;
  std::string getui_endpoint = "https://restapi.getui.com";

  // How long the database may keep a request waiting: for the answer to a round trip, for a pooled connection, and for
  // a writer's turn up to the lock; and all of a request's waits on the database added up. Past each, the request is
  // answered as an outage.
  Duration database_query_timeout = 10s;
  Duration database_pool_timeout = 5s;
  Duration database_lock_timeout = 10s;
  Duration database_request_timeout = 15s;

  Duration heartbeat = 30s;
  Duration offline_after = 90s;
  int64_t agent_streak_limit = 20;
  bool terminal_history = false;

  std::vector<std::string> allowed_origins;
  std::vector<std::string> agent_runtime_paused_ids;
  std::vector<std::string> platform_admin_account_ids;
  std::vector<std::string> authorization_disabled_actions;

  // `public_url` without trailing slashes: the start of every address that the server gives for itself.
  std::string publicBaseURL() const;

  bool mediaConfigured() const;
  bool pushConfigured() const;
};

// A setting that the server takes other than as it is written, or two settings of which one cuts the other short.
// Told once at start. It names settings and the range that they take, never a value as it was written, which might be
// a secret pasted in the wrong place.
struct SettingWarning {
  std::string_view message;  // a literal
  LogFields attributes;
};

struct Settings {
  Config config;
  std::vector<SettingWarning> warnings;
};

// A number that is missing, empty, not a whole number in decimal, or outside its range keeps its default, so that a
// server upgraded with such a line still starts and serves. Each value that is set but ignored, or that is unlikely to
// be what its operator meant, gives one warning. A number in range is taken, and capped silently to what it feeds.
Settings configFromEnvironment();

// The same settings with the defaults put back where a caller left a value that no setting could give: an empty file
// root, a size, interval or limit of zero or less, and blank or padded administrator ids.
Config withDefaults(Config config);

// An environment variable, or `fallback` when it is unset or empty.
std::string environment(const char* name, std::string_view fallback = "");

}  // namespace parlivox
