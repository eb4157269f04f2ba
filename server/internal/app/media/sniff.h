// Tells what content is from its first bytes. Names and declared types are never trusted.
#pragma once

#include <string_view>

#include "foundation/result.h"

namespace parlivox {

// How much of the content counts.
inline constexpr size_t kSniffedBytes = 512;

// The media type of any content, by the patterns of the WHATWG MIME Sniffing standard.
std::string_view sniffContentType(std::string_view head);

struct MediaFormat {
  std::string_view demuxer;  // the only one that the tools may use
  std::string_view mime;
};

// The container of an upload of the kind "image" or "video", or 415 when it is none that we accept for that kind.
Result<MediaFormat> mediaFormat(std::string_view kind, std::string_view head);

// 415 `invalid_media`.
Failure invalidMedia();

}  // namespace parlivox
