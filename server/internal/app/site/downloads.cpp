#include <array>

#include <fcntl.h>
#include <sys/stat.h>

#include "http/content.h"
#include "site/routes.h"

namespace parlivox {
namespace {

// Nothing else is served, whatever the directory holds.
constexpr auto kDownloads = std::to_array<std::string_view>({
    "manifest.json",
    "android-manifest.json",
    "desktop-manifest.json",
    "corvany-android-arm64.apk",
    "corvany-windows-x64.zip",
    "parlivox-client-windows-amd64.zip",
    "parlivox-client-macos-arm64.zip",
    "parlivox-client-macos-amd64.zip",
    "parlivox-client-core-windows-amd64.zip",
    "parlivox-client-core-macos-arm64.zip",
    "parlivox-client-core-macos-amd64.zip",
    "parlivox-client-core-linux-amd64.zip",
    "parlivox-client-core-linux-arm64.zip",
    "parlivox-voice-runtime-node22.22.2-rtc1.1.0-ffi0.12.76-v1-windows-amd64.zip",
    "parlivox-voice-runtime-node22.22.2-rtc1.1.0-ffi0.12.76-v1-macos-arm64.zip",
    "parlivox-voice-runtime-node22.22.2-rtc1.1.0-ffi0.12.76-v1-macos-amd64.zip",
});

// Only a regular file, never through a link. Opening a pipe or a device may block or act, so the entry is looked at
// first; and since the operator may replace it at any moment, what was opened is looked at again.
std::optional<http::Content> openDownload(const std::string& directory, const std::string& name) {
  if (directory.empty() || !contains(kDownloads, name)) return std::nullopt;
  const std::string path = concat(directory, "/", name);
  struct stat status{};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return http::Content{.file = std::move(file), .size = status.st_size, .modified = Time::fromUnix(status.st_mtime)};
}

http::Headers downloadHeaders(std::string_view name) {
  http::Headers headers;
  headers.add("Cache-Control", "no-cache");
  if (name.ends_with(".json")) {
    headers.add("Content-Type", "application/json");
    return headers;
  }
  headers.add("Content-Type", name.ends_with(".apk") ? "application/vnd.android.package-archive" : "application/zip");
  headers.add("Content-Disposition", concat("attachment; filename=\"", name, "\""));
  return headers;
}

Result<Response> agentDownload(App& app, Request& request) {
  const std::string& name = request.path("filename");
  auto content = openDownload(app.config.agent_download_dir, name);
  if (!content) return http::plainText(404, "404 page not found");
  return http::serveContent(request, downloadHeaders(name), *std::move(content));
}

}  // namespace

void registerDownloads(Router& open) {
  open.add("GET /downloads/{filename}", agentDownload, internal);
}

}  // namespace parlivox
