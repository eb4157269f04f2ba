/*
 * Walks UTF-8 text one code point at a time, mostly by asking `firstCodePoint` for the next and
 * removing its bytes until none are left. The checks for hex, URL-safe text and equality without
 * case compare bytes and know ASCII alone. Trimmed and split results are views into the argument,
 * so they last only as long as the text it points to.
 */
#include "foundation/text.h"

#include <array>
#include <charconv>

#include <utf8proc.h>

namespace parlivox {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

char lowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

// Needs at least one byte, as it reads the first unchecked. A sequence that does not decode counts
// as one replacement character of one byte, so loops that remove `bytes` still move on.
CodePoint firstCodePoint(std::string_view text) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  if (bytes[0] < 0x80) return {bytes[0], 1};
  utf8proc_int32_t value = 0;
  const auto length = utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(text.size()), &value);
  if (length <= 0) return {kReplacementCharacter, 1};
  return {static_cast<char32_t>(value), static_cast<size_t>(length)};
}

void appendCodePoint(std::string& out, char32_t value) {
  std::array<utf8proc_uint8_t, 4> bytes{};
  const auto length = utf8proc_encode_char(static_cast<utf8proc_int32_t>(value), bytes.data());
  out.append(reinterpret_cast<const char*>(bytes.data()), static_cast<size_t>(length));
}

size_t countCodePoints(std::string_view text) {
  size_t count = 0;
  for (; !text.empty(); ++count) text.remove_prefix(firstCodePoint(text).bytes);
  return count;
}

bool validUTF8(std::string_view text) {
  while (!text.empty()) {
    const CodePoint point = firstCodePoint(text);
    if (!point.valid()) return false;
    text.remove_prefix(point.bytes);
  }
  return true;
}

// U+200B, a space of no width, lies just past the range that ends at U+200A and does not count.
bool isSpace(char32_t value) {
  if (value < 0x80) return value == ' ' || (value >= '\t' && value <= '\r');
  return value == 0x85 || value == 0xA0 || value == 0x1680 || (value >= 0x2000 && value <= 0x200A) || value == 0x2028 ||
         value == 0x2029 || value == 0x202F || value == 0x205F || value == 0x3000;
}

namespace {

std::string_view trimStart(std::string_view text) {
  while (!text.empty()) {
    const CodePoint point = firstCodePoint(text);
    if (!isSpace(point.value)) break;
    text.remove_prefix(point.bytes);
  }
  return text;
}

}  // namespace

std::string_view trim(std::string_view text) {
  text = trimStart(text);
  // Code points can only be read forwards, so `end` follows the last one that is not a space: for
  // "a b " it goes to 1, then to 3, and the final space is cut.
  size_t end = 0;
  for (size_t at = 0; at < text.size();) {
    const CodePoint point = firstCodePoint(text.substr(at));
    at += point.bytes;
    if (!isSpace(point.value)) end = at;
  }
  return text.substr(0, end);
}

bool isBlank(std::string_view text) {
  return trimStart(text).empty();
}

bool hasNUL(std::string_view text) {
  return text.contains('\0');
}

// U+0080 to U+009F take two bytes in UTF-8, and the second also occurs in other characters, so
// this must compare code points.
bool hasControl(std::string_view text) {
  while (!text.empty()) {
    const CodePoint point = firstCodePoint(text);
    if (point.value < 0x20 || (point.value >= 0x7F && point.value <= 0x9F)) return true;
    text.remove_prefix(point.bytes);
  }
  return false;
}

// The maximum counts bytes, not characters. Empty text fails as blank.
bool clean(std::string_view text, size_t maximum) {
  return text.size() <= maximum && !isBlank(text) && !hasNUL(text);
}

bool isLowerHex(std::string_view text, size_t length) {
  return text.size() == length &&
         std::ranges::all_of(text, [](char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); });
}

bool isURLSafe(std::string_view text, size_t minimum, size_t maximum) {
  const auto allowed = [](char c) {
    const char lower = lowerASCII(c);
    return isDigit(c) || (lower >= 'a' && lower <= 'z') || c == '_' || c == '-';
  };
  return text.size() >= minimum && text.size() <= maximum && std::ranges::all_of(text, allowed);
}

// The result may differ in length, so offsets do not carry over: the Kelvin sign of three bytes
// becomes a "k" of one.
std::string toLower(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const CodePoint point = firstCodePoint(text);
    appendCodePoint(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(point.value))));
    text.remove_prefix(point.bytes);
  }
  return out;
}

bool equalIgnoringASCIICase(std::string_view left, std::string_view right) {
  return std::ranges::equal(left, right, {}, lowerASCII, lowerASCII);
}

std::optional<int64_t> parseInteger(std::string_view text) {
  // `from_chars` takes a minus but no plus. Requiring a digit after the plus keeps "+-5" from
  // passing as -5.
  if (text.size() > 1 && text[0] == '+' && isDigit(text[1])) text.remove_prefix(1);
  int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto parsed = std::from_chars(text.data(), end, value);
  // The whole text must be used up, so "12a" gives no value, and neither does empty text or a
  // number beyond 64 bits.
  if (parsed.ec != std::errc() || parsed.ptr != end) return std::nullopt;
  return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  // Without this, empty text would give one empty piece. Otherwise empty pieces are kept: "a,,b"
  // gives three, and "a," gives "a" and an empty one.
  if (text.empty()) return pieces;
  for (size_t cut = text.find(separator); cut != std::string_view::npos; cut = text.find(separator)) {
    pieces.push_back(text.substr(0, cut));
    text.remove_prefix(cut + 1);
  }
  pieces.push_back(text);
  return pieces;
}

}  // namespace parlivox
