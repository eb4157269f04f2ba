// Whole reads and writes on file descriptors, in place of the system's partial and interrupted ones.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/descriptor.h"
#include "foundation/result.h"

namespace parlivox {

Result<Descriptor> openForReading(const std::string& path);

// A file in the temporary directory that has no name, and so is gone once it is closed or the process dies.
Result<Descriptor> openTemporaryFile();

// Up to `limit` bytes from `offset`. Fewer means that the file ends there.
Result<std::string> readAt(const Descriptor& file, int64_t offset, size_t limit);

Result<> writeAll(const Descriptor& file, std::string_view bytes);

}  // namespace parlivox
