/*
 * Opens files and moves whole blocks of bytes through descriptors. Both transfer loops go on after
 * a short count and retry when a signal interrupts the call. Reads name their offset and leave the
 * file position alone, whereas writes go to the current position and advance it.
 */
#include "foundation/file_io.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fcntl.h>

namespace parlivox {

Result<Descriptor> openForReading(const std::string& path) {
  // Without O_NONBLOCK a named pipe in the file's place would hang the caller.
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return systemFault("open " + path);
  return file;
}

Result<Descriptor> openTemporaryFile() {
  std::error_code error;
  const std::filesystem::path directory = std::filesystem::temp_directory_path(error);
  if (error) return fault("NoTemporaryDirectory", error.message());

  std::string path = directory / "parlivox-XXXXXX";
  // mkostemp writes the chosen name over the X's in `path`, which is why unlink below finds the
  // right file.
  Descriptor file(::mkostemp(path.data(), O_CLOEXEC));
  if (!file) return systemFault("create " + path);
  if (::unlink(path.c_str()) != 0) return systemFault("unlink " + path);
  return file;
}

Result<std::string> readAt(const Descriptor& file, int64_t offset, size_t limit) {
  std::string bytes(limit, '\0');
  size_t filled = 0;
  while (filled < limit) {
    const ssize_t count = ::pread(file.get(), &bytes[filled], limit - filled, offset + static_cast<int64_t>(filled));
    // Zero means the end of the file, so the result is cut to what was filled.
    if (count == 0) break;
    if (count > 0) {
      filled += static_cast<size_t>(count);
    } else if (errno != EINTR) {
      return systemFault("read");
    }
  }
  bytes.resize(filled);
  return bytes;
}

Result<> writeAll(const Descriptor& file, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t count = ::write(file.get(), bytes.data(), bytes.size());
    if (count >= 0) {
      bytes.remove_prefix(static_cast<size_t>(count));
    } else if (errno != EINTR) {
      return systemFault("write");
    }
  }
  return {};
}

}  // namespace parlivox
