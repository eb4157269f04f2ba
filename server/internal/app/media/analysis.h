// Examines an uploaded image or video with ffprobe and renders its preview with ffmpeg.
//
// The upload is hostile until proved otherwise, so the tools run boxed in: one at a time, with one thread, one
// demuxer, no other file or protocol, none of the server's settings, and bounds on memory, time and output.
#pragma once

#include <string>
#include <string_view>

#include "foundation/semaphore.h"
#include "media/file_media.h"

namespace parlivox {

inline constexpr size_t kMaxPreviewBytes = 512 << 10;

struct MediaAnalysis {
  FileMedia media;
  std::string preview;  // an upright JPEG that fits 640 by 640
  std::string mime;
};

struct MediaTools {
  // Empty means the tool's usual name. They are looked up for each analysis, so installing them needs no restart.
  std::string_view ffprobe;
  std::string_view ffmpeg;

  Semaphore& slots;  // an analysis that finds none free is refused with 429, not queued
};

// `kind` is "image" or "video", and `head` the first bytes of the file at `path`. Every failure is a refusal.
Result<MediaAnalysis> analyzeMedia(const Context& context, const MediaTools& tools, const std::string& path,
    std::string_view kind, std::string_view head);

// Logs a 415 and adds to its message what the upload began with. Any other error stays as it is.
Error mediaErrorDetail(std::string_view kind, std::string_view head, Error error);

}  // namespace parlivox
