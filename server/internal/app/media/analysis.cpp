/*
 * Turns an uploaded file into its dimensions, duration, MIME type and a small JPEG preview by
 * running two external tools on it. The first bytes choose the format, and its demuxer is then
 * forced on both tools. ffprobe's JSON goes through parseMediaProbe, the orientation of a JPEG is
 * read in this process, and ffmpeg renders a single frame whose bytes are decoded once more before
 * they are accepted. Both runs share one slot and one deadline.
 */
#include "media/analysis.h"

#include <array>
#include <cstdlib>

#include "foundation/command.h"
#include "foundation/encoding.h"
#include "foundation/file_io.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "media/exif.h"
#include "media/image.h"
#include "media/probe.h"
#include "media/sniff.h"

namespace parlivox {
namespace {

constexpr auto kAnalysisTimeout = 30s;  // for both tools together
constexpr size_t kMaxProbeBytes = 128 << 10;
constexpr size_t kExifWindowBytes = 1 << 20;
constexpr int64_t kMaxPreviewSide = 640;
constexpr size_t kMagicBytes = 16;

// Shrinks but never enlarges: 1280 by 720 gets a box of 640 by 640 and becomes 640 by 360, while
// 300 by 200 stays. It must contain no space, since addOptions splits there.
constexpr std::string_view kScaleFilter =
    "scale=w='min(640,iw)':h='min(640,ih)':force_original_aspect_ratio=decrease,setsar=1";

// What makes an image upright, for the EXIF orientations from 1 to 8.
struct Correction {
  std::string_view filters;
  bool swaps_sides = false;
};

// Indexed by the orientation less one: 6 finds the sixth entry, a clockwise turn that swaps the
// sides. Each filter text ends in a comma because kScaleFilter is appended directly.
constexpr auto kCorrections = std::to_array<Correction>({
    {"", false},
    {"hflip,", false},
    {"hflip,vflip,", false},
    {"vflip,", false},
    {"transpose=clock,hflip,", true},
    {"transpose=clock,", true},
    {"transpose=clock,vflip,", true},
    {"transpose=cclock,", true},
});

using Arguments = std::vector<std::string>;

// Options are written as on a command line. Only the path, which may hold spaces, is added on its own.
void addOptions(Arguments& arguments, std::string_view options) {
  for (const std::string_view word : split(options, ' ')) arguments.emplace_back(word);
}

// The tools apply options to the input that follows them, so all of these must come before `-i`.
// For mov, the last two keep the demuxer from following references to other files. The pixel limit
// equals the one in parseMediaProbe.
void addInput(Arguments& arguments, std::string_view demuxer, const std::string& path) {
  addOptions(arguments, "-max_alloc 268435456 -max_pixels 40000000 -threads 1");
  addOptions(arguments, concat("-protocol_whitelist file -format_whitelist ", demuxer));
  addOptions(arguments, concat("-probesize 8388608 -analyzeduration 5000000 -max_streams 8 -f ", demuxer));
  if (demuxer == "mov") addOptions(arguments, "-enable_drefs 0 -use_absolute_path 0");
  arguments.insert(arguments.end(), {"-i", path});
}

// The entries asked for here are the ones that the structs in probe.cpp decode, so a new field has
// to be added in both places.
Arguments probeArguments(std::string_view demuxer, const std::string& path) {
  Arguments arguments;
  addOptions(arguments, "-v error");
  addInput(arguments, demuxer, path);
  addOptions(arguments,
      "-select_streams v:0 -show_entries stream=codec_type,width,height,duration"
      ":stream_disposition=attached_pic:stream_side_data=rotation:stream_tags=rotate:format=duration -of json");
  return arguments;
}

// The tool turns videos upright by itself; images are turned by `correction` alone.
Arguments previewArguments(std::string_view kind, std::string_view demuxer, const std::string& path,
    const Correction& correction) {
  Arguments arguments;
  addOptions(arguments, "-hide_banner -loglevel error -nostdin -xerror -filter_threads 1");
  // Without this the tool could apply the orientation itself, and the filters of `correction`
  // would turn the image a second time.
  if (kind == "image") addOptions(arguments, "-noautorotate");
  addInput(arguments, demuxer, path);
  addOptions(arguments, "-map 0:v:0 -frames:v 1 -an -sn -dn -map_metadata -1 -map_chapters -1 -metadata:s:v rotate=0");
  addOptions(arguments, concat("-vf ", correction.filters, kScaleFilter));
  addOptions(arguments, "-threads 1 -c:v mjpeg -q:v 5 -f image2pipe pipe:1");
  return arguments;
}

std::vector<std::string> toolEnvironment() {
  std::vector<std::string> environment;
  for (const char* name : {"SystemRoot", "WINDIR", "TEMP", "TMP", "TMPDIR", "PATH"}) {
    if (const char* value = std::getenv(name)) environment.push_back(concat(name, "=", value));
  }
  environment.insert(environment.end(), {"LC_ALL=C", "AV_LOG_FORCE_NOCOLOR=1"});
  return environment;
}

// The context alone tells failures apart: once it has ended, by deadline or by cancellation, the
// answer is 422. Any other failure is put down to the media.
Result<std::string> runMediaTool(const Context& context, const std::string& tool, Arguments arguments, size_t limit) {
  auto output = runCommand(context, {tool, std::move(arguments), toolEnvironment()}, limit);
  if (output) return output;
  if (context.ended()) return fail(422, "media_processing_timeout", "媒体处理已取消或超时，请尝试较小的文件");
  return invalidMedia();
}

// Only the first MiB is read. A file whose headers run on beyond that is refused, because
// jpegOrientation has to reach the scan.
Result<Correction> jpegCorrection(const std::string& path) {
  const Descriptor file = TRY(openForReading(path));
  const std::string start = TRY(readAt(file, 0, kExifWindowBytes));
  return kCorrections.at(static_cast<size_t>(TRY(jpegOrientation(start)) - 1));
}

// Measured before it is decoded, since decoding allocates by the stated dimensions.
bool usablePreview(std::string_view preview) {
  const auto size = measureJPEG(preview);
  return size && size->fits(kMaxPreviewSide) && intactJPEG(preview);
}

}  // namespace

Result<MediaAnalysis> analyzeMedia(const Context& context, const MediaTools& tools, const std::string& path,
    std::string_view kind, std::string_view head) {
  const MediaFormat format = TRY(mediaFormat(kind, head));
  const auto ffmpeg = findExecutable(tools.ffmpeg.empty() ? "ffmpeg" : tools.ffmpeg);
  const auto ffprobe = findExecutable(tools.ffprobe.empty() ? "ffprobe" : tools.ffprobe);
  if (!ffmpeg || !ffprobe) return fail(503, "media_processing_unavailable", "服务器尚未配置媒体处理工具");

  // Held in a local until the function returns, so that one slot covers both tool runs.
  const Semaphore::Permit slot = tools.slots.tryAcquire();
  if (!slot) return fail(429, "media_processing_busy", "媒体处理繁忙，请稍后重试");
  const Context bounded = context.withTimeout(kAnalysisTimeout);

  const std::string probe = TRY(runMediaTool(bounded, *ffprobe, probeArguments(format.demuxer, path), kMaxProbeBytes));
  FileMedia media = TRY(parseMediaProbe(probe, kind));

  Correction correction;
  if (format.demuxer == "jpeg_pipe") correction = TRY_OR(jpegCorrection(path), invalidMedia());
  // The probe reports an image's sides as stored: 4000 by 3000 with orientation 6 is displayed as
  // 3000 by 4000.
  if (correction.swaps_sides) std::swap(media.width, media.height);

  std::string preview =
      TRY(runMediaTool(bounded, *ffmpeg, previewArguments(kind, format.demuxer, path, correction), kMaxPreviewBytes));
  if (!usablePreview(preview)) return invalidMedia();
  return MediaAnalysis{std::move(media), std::move(preview), std::string(format.mime)};
}

Error mediaErrorDetail(std::string_view kind, std::string_view head, Error error) {
  if (!error.refused() || error.status != 415) return error;
  const std::string magic = head.empty() ? "empty" : toHex(head.substr(0, kMagicBytes));
  logWarn("media rejected", {{"media_kind", kind}, {"magic", magic}, {"sniffed_bytes", head.size()}});
  // The check keeps a second call from appending the detail twice, though it does log again.
  if (!error.message.contains("文件头=")) error.message += concat("（media_kind=", kind, "，文件头=", magic, "）");
  return error;
}

}  // namespace parlivox
