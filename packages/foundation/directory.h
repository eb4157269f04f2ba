// Directories that only the server's own user may enter.
#pragma once

#include <string>

#include "foundation/result.h"

namespace parlivox {

// Creates the directory and any missing parents with mode 0700. One that exists is left as it is.
Result<> makePrivateDirectory(const std::string& path);

}  // namespace parlivox
