// Turns what ffprobe reports into media facts, within the limits that the server accepts.
#pragma once

#include <string_view>

#include "foundation/result.h"
#include "media/file_media.h"

namespace parlivox {

// `kind` is "image" or "video". Every failure is a refusal: 415, or 400 for the dimensions or the duration.
Result<FileMedia> parseMediaProbe(std::string_view output, std::string_view kind);

}  // namespace parlivox
