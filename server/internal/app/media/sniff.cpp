/*
 * Classifies content by its leading bytes, in two separate ways. `sniffContentType` names a type
 * for any input, trying HTML tags, the XML prologue and the signature table in turn, and falls
 * back on whether the bytes look like text. `mediaFormat` consults a much shorter table and
 * refuses whatever is not in it for the given kind. Both tables are read from the top through
 * `matches` and the first hit wins, so a new entry must not shadow a later, more specific one.
 */
#include "media/sniff.h"

#include <array>
#include <cstdint>

#include "foundation/text.h"

namespace parlivox {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kPNGStart = "\x89PNG\r\n\x1A\n";
constexpr std::string_view kJPEGStart = "\xFF\xD8\xFF";

// The head is cut to the pattern's length, and sequences of different lengths are unequal. A head
// that is too short therefore fails instead of matching in part: "GIF8" against "GIF89a" compares
// 4 bytes with 6.
bool matches(std::string_view head, std::string_view pattern) {
  const auto fits = [](char byte, char wanted) { return wanted == '?' || byte == wanted; };
  return std::ranges::equal(head.substr(0, pattern.size()), pattern, fits);
}

// The first box is a whole "ftyp", and one of its brands begins with "mp4".
bool startsMP4(std::string_view head) {
  constexpr size_t kWord = 4;
  constexpr size_t kMajorBrandAt = 8;
  constexpr size_t kMinorVersionAt = 12;
  // A match also proves that 12 bytes are there, enough for the size word and the major brand.
  if (!matches(head, "????ftyp????")) return false;

  size_t box_size = 0;
  // The size is big-endian: 00 00 00 18 gives 24. Without the cast, a byte from 0x80 up would be
  // sign-extended where `char` is signed and spoil the sum.
  for (const char byte : head.substr(0, kWord)) box_size = box_size << 8 | static_cast<uint8_t>(byte);
  // The box must lie wholly within the head, which keeps `substr(at)` below in range. A size of 8
  // or less gets past this line at most to a loop that never runs, and so is no MP4.
  if (box_size > head.size() || box_size % kWord != 0) return false;
  for (size_t at = kMajorBrandAt; at < box_size; at += kWord) {
    // Bytes 12 to 15 hold the minor version, not a brand. A box of 24 bytes has its brands read at
    // 8, 16 and 20.
    if (at != kMinorVersionAt && head.substr(at).starts_with("mp4")) return true;
  }
  return false;
}

// Tried in the order of the standard: images come before audio and video.
struct Signature {
  std::string_view pattern;  // "?" stands for any byte
  std::string_view mime;
  bool (*recognizes)(std::string_view head) = nullptr;  // in place of a pattern, for what no pattern can tell
};

// Patterns that contain a NUL need the `sv` suffix. A plain literal ends at its first NUL, so
// "\0asm" would become an empty pattern, which matches everything.
constexpr auto kSignatures = std::to_array<Signature>({
    {"%PDF-", "application/pdf"},
    {"%!PS-Adobe-", "application/postscript"},
    {"\xFE\xFF??", "text/plain; charset=utf-16be"},
    {"\xFF\xFE??", "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF?", kPlainText},
    {"\0\0\1\0"sv, "image/x-icon"},
    {"\0\0\2\0"sv, "image/x-icon"},
    {"BM", "image/bmp"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {"RIFF????WEBPVP", "image/webp"},
    {kPNGStart, "image/png"},
    {kJPEGStart, "image/jpeg"},
    {"FORM????AIFF", "audio/aiff"},
    {"ID3", "audio/mpeg"},
    {"OggS\0"sv, "application/ogg"},
    {"MThd\0\0\0\6"sv, "audio/midi"},
    {"RIFF????AVI ", "video/avi"},
    {"RIFF????WAVE", "audio/wave"},
    {"", "video/mp4", startsMP4},
    {"\x1A\x45\xDF\xA3", "video/webm"},
    {"??????????????????????????????????LP", "application/vnd.ms-fontobject"},
    {"\0\1\0\0"sv, "font/ttf"},
    {"OTTO", "font/otf"},
    {"ttcf", "font/collection"},
    {"wOFF", "font/woff"},
    {"wOF2", "font/woff2"},
    {"\x1F\x8B\x08", "application/x-gzip"},
    {"PK\3\4", "application/zip"},
    {"Rar!\x1A\7\0"sv, "application/x-rar-compressed"},
    {"Rar!\x1A\7\1\0"sv, "application/x-rar-compressed"},
    {"\0asm"sv, "application/wasm"},
});

constexpr auto kHTMLTags = std::to_array<std::string_view>({"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME",
    "<H1", "<DIV", "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"});

struct Container {
  std::string_view kind;
  std::string_view pattern;
  MediaFormat format;
};

constexpr MediaFormat kMP4 = {"mov", "video/mp4"};
constexpr MediaFormat kQuickTime = {"mov", "video/quicktime"};

// For video only the first box counts, by its type at byte 4 and, for "ftyp", its major brand at
// byte 8. Compatible brands, which `startsMP4` does read, play no part here.
constexpr auto kContainers = std::to_array<Container>({
    {"image", kJPEGStart, {"jpeg_pipe", "image/jpeg"}},
    {"image", kPNGStart, {"png_pipe", "image/png"}},
    {"image", "GIF87a", {"gif", "image/gif"}},
    {"image", "GIF89a", {"gif", "image/gif"}},
    {"image", "RIFF????WEBP", {"webp_pipe", "image/webp"}},
    {"video", "????ftypqt  ", kQuickTime},
    {"video", "????ftypiso?", kMP4},
    {"video", "????ftypmp4?", kMP4},
    {"video", "????ftypavc1", kMP4},
    {"video", "????ftypM4V ", kMP4},
    {"video", "????ftypMSNV", kMP4},
    {"video", "????ftypdash", kMP4},
    {"video", "????moov????", kQuickTime},
    {"video", "????mdat????", kQuickTime},
    {"video", "????wide????", kQuickTime},
});

// A space or ">" must follow the tag, so "<B" does not claim "<BODY>" and "<br/>" is not
// recognised. The strict size comparison is what makes reading that following byte valid.
bool startsHTML(std::string_view text) {
  return std::ranges::any_of(kHTMLTags, [text](std::string_view tag) {
    return text.size() > tag.size() && equalIgnoringASCIICase(text.substr(0, tag.size()), tag) &&
           (text[tag.size()] == ' ' || text[tag.size()] == '>');
  });
}

// Bytes from 0x80 up do not count as binary, so UTF-8 text stays text. The cast matters for them:
// as a signed `char` they would compare below a space.
bool isBinaryByte(char byte) {
  return static_cast<uint8_t>(byte) < ' ' && !"\t\n\f\r\x1B"sv.contains(byte);
}

}  // namespace

std::string_view sniffContentType(std::string_view head) {
  head = head.substr(0, kSniffedBytes);
  // For a head of nothing but whitespace the search returns `npos`; the clamp turns that into an
  // empty text where `substr` would throw. Only the HTML and XML tests skip whitespace, while
  // signatures must start at the first byte.
  const std::string_view text = head.substr(std::min(head.find_first_not_of("\t\n\f\r "), head.size()));
  if (startsHTML(text)) return "text/html; charset=utf-8";
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";
  for (const Signature& signature : kSignatures) {
    const bool recognized = signature.recognizes ? signature.recognizes(head) : matches(head, signature.pattern);
    if (recognized) return signature.mime;
  }
  // An empty head matches nothing above and has no binary byte, so it counts as plain text.
  return std::ranges::any_of(head, isBinaryByte) ? "application/octet-stream" : kPlainText;
}

// The kind is part of the match: a PNG sent as "video" is refused. No pattern here is longer than
// 12 bytes.
Result<MediaFormat> mediaFormat(std::string_view kind, std::string_view head) {
  for (const Container& container : kContainers) {
    if (container.kind == kind && matches(head, container.pattern)) return container.format;
  }
  return invalidMedia();
}

Failure invalidMedia() {
  return fail(415, "invalid_media", "媒体格式不受支持、内容损坏或无法生成预览");
}

}  // namespace parlivox
