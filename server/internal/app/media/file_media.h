// What analysis finds out about an image or a video.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/record.h"

namespace parlivox {

struct FileMedia {
  std::string kind;   // "image" or "video"
  int64_t width = 0;  // as displayed, after any rotation
  int64_t height = 0;
  OmitEmpty<int64_t> duration_ms;  // videos only
};
BOOST_DESCRIBE_STRUCT(FileMedia, (), (kind, width, height, duration_ms))

}  // namespace parlivox
