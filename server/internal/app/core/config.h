// The settings, read once from the environment.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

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

// A number that is set, but is not a whole number within the range that its setting allows.
struct InvalidSetting {
  std::string name;    // the environment variable
  std::string reason;  // the range, as an operator reads it; never the value, which might be a secret pasted wrongly
};

// A setting that is missing or empty keeps its default. The first number that is set to anything outside its range
// is the error: a server that started would only fail later, or answer differently from what its operator asked.
std::expected<Config, InvalidSetting> configFromEnvironment();

// An environment variable, or `fallback` when it is unset or empty.
std::string environment(const char* name, std::string_view fallback = "");

}  // namespace parlivox
