/*
 * Turns ffprobe's JSON into a FileMedia, or refuses it. The structs mirror the report, and
 * parseMediaProbe checks the stream, its dimensions and its rotation in that order. An image is
 * returned with its sides as stored, while a video has them swapped if it lies on its side and
 * gets a duration in milliseconds.
 */
#include "media/probe.h"

#include <charconv>
#include <cmath>

#include "foundation/json.h"
#include "media/sniff.h"

namespace parlivox {
namespace {

constexpr int64_t kMaxSide = 16384;
constexpr int64_t kMaxPixels = 40'000'000;
constexpr double kMaxDurationSeconds = 600;
constexpr double kAngleTolerance = 0.01;

// Members of this struct and those below are matched by name, so they are spelled like the keys in
// ffprobe's output.
struct Disposition {
  int64_t attached_pic = 0;
};
BOOST_DESCRIBE_STRUCT(Disposition, (), (attached_pic))

struct SideData {
  std::optional<double> rotation;
};
BOOST_DESCRIBE_STRUCT(SideData, (), (rotation))

struct Tags {
  std::string rotate;
};
BOOST_DESCRIBE_STRUCT(Tags, (), (rotate))

struct Stream {
  std::string codec_type;
  int64_t width = 0;
  int64_t height = 0;
  std::string duration;
  Disposition disposition;
  std::vector<SideData> side_data_list;
  Tags tags;
};
BOOST_DESCRIBE_STRUCT(Stream, (), (codec_type, width, height, duration, disposition, side_data_list, tags))

struct Format {
  std::string duration;
};
BOOST_DESCRIBE_STRUCT(Format, (), (duration))

struct MediaProbe {
  std::vector<Stream> streams;
  Format format;
};
BOOST_DESCRIBE_STRUCT(MediaProbe, (), (streams, format))

// "inf" and "nan" are numbers too, and one that a double cannot hold is infinite.
std::optional<double> parseDecimal(std::string_view text) {
  // from_chars takes no leading plus, so "+5" loses it. "+-5" is left whole and fails, where
  // stripping would have made it -5.
  if (text.starts_with('+') && !text.starts_with("+-")) text.remove_prefix(1);
  double value = 0;
  const char* end = text.data() + text.size();
  const auto parsed = std::from_chars(text.data(), end, value);
  if (parsed.ec == std::errc::invalid_argument || parsed.ptr != end) return std::nullopt;
  return parsed.ec == std::errc() ? value : HUGE_VAL;
}

// Side data overrides the older `rotate` tag, and the last entry that has a rotation wins. Missing
// or unreadable text counts as 0.
double rotation(const Stream& stream) {
  double degrees = parseDecimal(stream.tags.rotate).value_or(0);
  for (const SideData& entry : stream.side_data_list) degrees = entry.rotation.value_or(degrees);
  return degrees;
}

// Only quarter turns are accepted.
Result<bool> liesOnItsSide(double degrees) {
  // The sign does not matter here: -90 and 450 both become 90 and swap the sides. 359.995 is close
  // enough to 360 to be upright, and 45 is refused.
  const double angle = std::fmod(std::abs(degrees), 360);
  const auto near = [angle](double target) { return std::abs(angle - target) <= kAngleTolerance; };
  if (near(90) || near(270)) return true;
  if (near(0) || near(180) || near(360)) return false;
  return invalidMedia();
}

Result<int64_t> durationMilliseconds(std::initializer_list<std::string_view> candidates) {
  double longest = 0;
  for (const std::string_view candidate : candidates) {
    if (candidate.empty() || candidate == "N/A") continue;
    // Unreadable text becomes 0 and is refused below, unlike an absent value, which is skipped.
    // One bad candidate is enough to refuse the video.
    const double seconds = parseDecimal(candidate).value_or(0);
    const bool acceptable = seconds > 0 && seconds <= kMaxDurationSeconds;
    if (!acceptable) return fail(400, "media_duration", "视频时长必须大于零且不能超过 10 分钟");
    longest = std::max(longest, seconds);
  }
  if (longest == 0) return fail(400, "media_duration", "无法确认视频时长");
  // Rounds up, so 12.3456 seconds become 12346 and even the shortest video gets at least 1.
  return static_cast<int64_t>(std::ceil(longest * 1000));
}

}  // namespace

Result<FileMedia> parseMediaProbe(std::string_view output, std::string_view kind) {
  const auto probe = TRY_OR(json::decodeLenient<MediaProbe>(output), invalidMedia());
  if (probe.streams.size() != 1) return invalidMedia();

  // A still image is reported as a video stream. So is cover art, which is not what was uploaded.
  const Stream& stream = probe.streams.front();
  if (stream.codec_type != "video" || stream.disposition.attached_pic != 0) return invalidMedia();
  if (stream.width <= 0 || stream.height <= 0) return invalidMedia();
  // The sides are checked first, so the product cannot overflow. 8000 by 5000 just passes.
  if (stream.width > kMaxSide || stream.height > kMaxSide || stream.width * stream.height > kMaxPixels) {
    return fail(400, "media_dimensions", "媒体尺寸无效，最多 4000 万像素且单边不超过 16384");
  }

  FileMedia media{.kind = std::string(kind), .width = stream.width, .height = stream.height};
  const double degrees = rotation(stream);
  // Comes before the return for images, so a rotation of "inf" or "nan" refuses those as well. It
  // also keeps such values out of fmod.
  if (!std::isfinite(degrees)) return invalidMedia();
  if (kind == "image") return media;  // its orientation comes from EXIF

  if (TRY(liesOnItsSide(degrees))) std::swap(media.width, media.height);
  // Stream and container may differ or lack a duration. The longer one counts.
  media.duration_ms = TRY(durationMilliseconds({stream.duration, probe.format.duration}));
  return media;
}

}  // namespace parlivox
