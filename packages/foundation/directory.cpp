/*
 * Walks a path from its first component down and creates each level that is not yet a directory,
 * stopping at the first failure.
 */
#include "foundation/directory.h"

#include <cerrno>
#include <filesystem>

#include <sys/stat.h>

namespace parlivox {

Result<> makePrivateDirectory(const std::string& path) {
  std::filesystem::path made;
  // For /a/b, `made` is /, then /a, then /a/b.
  for (const auto& name : std::filesystem::path(path)) {
    made /= name;
    std::error_code unreadable;
    if (std::filesystem::is_directory(made, unreadable)) continue;
    if (::mkdir(made.c_str(), S_IRWXU) == 0) continue;
    // Another process may have been quicker.
    if (errno != EEXIST || !std::filesystem::is_directory(made, unreadable))
      return systemFault("mkdir " + made.string());
  }
  return {};
}

}  // namespace parlivox
