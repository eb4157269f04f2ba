// The EXIF orientation of a JPEG image, from 1 (upright) to 8. Anything malformed or contradictory is 415.
#pragma once

#include <optional>
#include <string_view>

#include "foundation/result.h"

namespace parlivox {

// `start` is the beginning of the file, and must reach the image data. An image without orientation is upright.
Result<int> jpegOrientation(std::string_view start);

// The orientation in the first directory of an EXIF block, if it has one.
Result<std::optional<int>> tiffOrientation(std::string_view block);

}  // namespace parlivox
