/*
 * Finds the orientation of a JPEG by walking its segments up to the scan and reading the TIFF
 * directory inside each EXIF segment. Both levels read through a Cursor, which turns running out
 * of bytes into a refusal. The JPEG level is big-endian, while each TIFF block declares its own
 * byte order. Findings from entries and segments are merged by `agree`.
 */
#include "media/exif.h"

#include <bit>
#include <cstdint>

#include "media/sniff.h"

namespace parlivox {
namespace {

using namespace std::string_view_literals;

constexpr int kUpright = 1;
constexpr uint32_t kLastOrientation = 8;

constexpr uint32_t kMarkerPrefix = 0xFF;
constexpr uint32_t kTemporaryMarker = 0x01;
constexpr uint32_t kFirstRestartMarker = 0xD0;
constexpr uint32_t kLastRestartMarker = 0xD7;
constexpr uint32_t kEndOfImage = 0xD9;
constexpr uint32_t kStartOfScan = 0xDA;
constexpr uint32_t kExifMarker = 0xE1;
// The `sv` suffix keeps both zero bytes, which makes the label six bytes long. Built from a plain
// C string it would end after "Exif".
constexpr std::string_view kExifLabel = "Exif\0\0"sv;

constexpr uint32_t kTIFFMagic = 42;
constexpr size_t kTIFFHeaderBytes = 8;
constexpr size_t kEntryBytes = 12;
constexpr uint32_t kOrientationTag = 274;
constexpr uint32_t kShortType = 3;

// Every read is checked against the end.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes, std::endian order = std::endian::big) : rest_(bytes), order_(order) {}

  Result<std::string_view> bytes(size_t count) {
    if (count > rest_.size()) return invalidMedia();
    const std::string_view taken = rest_.substr(0, count);
    rest_.remove_prefix(count);
    return taken;
  }

  // Takes the most significant byte first in either order: 01 12 in big-endian and 12 01 in
  // little-endian both give 0x0112, which is 274. A width above 4 would overflow the result.
  Result<uint32_t> number(size_t width) {
    const std::string_view digits = TRY(bytes(width));
    uint32_t value = 0;
    for (size_t i = 0; i < width; ++i) {
      value = value << 8 | static_cast<uint8_t>(digits[order_ == std::endian::big ? i : width - 1 - i]);
    }
    return value;
  }

 private:
  std::string_view rest_;
  std::endian order_;
};

// The orientation may be given more than once, but only ever as the same.
Result<> agree(std::optional<int>& known, std::optional<int> found) {
  // A missing value never conflicts: 6 and nothing stay 6, whereas 6 and 8 are refused.
  if (known && found && known != found) return invalidMedia();
  if (found) known = found;
  return {};
}

// An entry is a tag, a type, a count and four bytes of value. A single short fills the first two
// of those four in either byte order, so the rest is not read.
Result<std::optional<int>> entryOrientation(Cursor entry) {
  if (TRY(entry.number(2)) != kOrientationTag) return std::optional<int>();
  const uint32_t type = TRY(entry.number(2));
  const uint32_t count = TRY(entry.number(4));
  const uint32_t value = TRY(entry.number(2));
  if (type != kShortType || count != 1 || value < 1 || value > kLastOrientation) return invalidMedia();
  return std::optional<int>(value);
}

Result<uint32_t> nextMarker(Cursor& file) {
  uint32_t marker = TRY(file.number(1));
  if (marker != kMarkerPrefix) return invalidMedia();
  while (marker == kMarkerPrefix) marker = TRY(file.number(1));
  return marker;
}

// These markers stand alone, with no length after them. The scan and the end of the image do not
// get here, as the loop returns on them first.
bool hasPayload(uint32_t marker) {
  return marker != kTemporaryMarker && (marker < kFirstRestartMarker || marker > kLastRestartMarker);
}

}  // namespace

Result<int> jpegOrientation(std::string_view start) {
  Cursor file(start);
  if (TRY(file.bytes(2)) != "\xFF\xD8") return invalidMedia();

  std::optional<int> orientation;
  for (;;) {
    const uint32_t marker = TRY(nextMarker(file));
    if (marker == kStartOfScan || marker == kEndOfImage) return orientation.value_or(kUpright);
    if (!hasPayload(marker)) continue;

    const uint32_t length = TRY(file.number(2));  // counts itself
    // A length of 1 would make the subtraction below wrap round to a huge count.
    if (length < 2) return invalidMedia();
    const std::string_view payload = TRY(file.bytes(length - 2));
    // Other data, such as XMP, uses the same marker, so the label decides.
    if (marker != kExifMarker || !payload.starts_with(kExifLabel)) continue;
    const std::optional<int> found = TRY(tiffOrientation(payload.substr(kExifLabel.size())));
    TRY(agree(orientation, found));
  }
}

Result<std::optional<int>> tiffOrientation(std::string_view block) {
  if (!block.starts_with("II") && !block.starts_with("MM")) return invalidMedia();
  const std::endian order = block.starts_with("II") ? std::endian::little : std::endian::big;

  Cursor header(block.substr(2), order);
  if (TRY(header.number(2)) != kTIFFMagic) return invalidMedia();
  const size_t directory_at = TRY(header.number(4));
  // Offsets count from the byte order mark, and one below 8 would point into the header. The upper
  // bound keeps `substr` from throwing.
  if (directory_at < kTIFFHeaderBytes || directory_at > block.size()) return invalidMedia();

  Cursor directory(block.substr(directory_at), order);
  std::optional<int> orientation;
  // An overstated count is refused as soon as the entries run out.
  for (uint32_t left = TRY(directory.number(2)); left > 0; --left) {
    const Cursor entry(TRY(directory.bytes(kEntryBytes)), order);
    const std::optional<int> found = TRY(entryOrientation(entry));
    TRY(agree(orientation, found));
  }
  return orientation;
}

}  // namespace parlivox
