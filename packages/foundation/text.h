// Checks and small operations on UTF-8 text. Bounds count bytes unless a name says otherwise.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlivox {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// The UTF-16 surrogates, high then low, which stand for no character on their own and which UTF-8 cannot hold.
inline constexpr char32_t kHighSurrogates = 0xD800;
inline constexpr char32_t kLowSurrogates = 0xDC00;
inline constexpr char32_t kAfterSurrogates = 0xE000;

struct CodePoint {
  char32_t value;
  size_t bytes;

  bool valid() const { return value != kReplacementCharacter || bytes > 1; }
};

// The first code point of a text that is not empty. A byte that starts none reads as U+FFFD, one byte long.
CodePoint firstCodePoint(std::string_view text);
void appendCodePoint(std::string& out, char32_t value);
size_t countCodePoints(std::string_view text);
bool validUTF8(std::string_view text);

// Unicode's White_Space property.
bool isSpace(char32_t value);
std::string_view trim(std::string_view text);
bool isBlank(std::string_view text);
bool hasNUL(std::string_view text);

// Whether the text holds any of U+0000 to U+001F and U+007F to U+009F.
bool hasControl(std::string_view text);

// Whether a text will do as a required field: not blank, at most `maximum` bytes untrimmed, and without NUL.
bool clean(std::string_view text, size_t maximum);

// Exactly `length` characters of 0-9 and a-f.
bool isLowerHex(std::string_view text, size_t length);

// From `minimum` to `maximum` characters of A-Z, a-z, 0-9, "_" and "-".
bool isURLSafe(std::string_view text, size_t minimum, size_t maximum);

// Simple Unicode lower-casing, code point by code point.
std::string toLower(std::string_view text);
bool equalIgnoringASCIICase(std::string_view left, std::string_view right);

// A whole text as a base-10 integer with an optional sign; nothing for anything else, overflow included.
std::optional<int64_t> parseInteger(std::string_view text);

// Cuts at every separator, keeping empty pieces. An empty text has no pieces.
std::vector<std::string_view> split(std::string_view text, char separator);

namespace detail {

inline size_t lengthOf(char) {
  return 1;
}

inline size_t lengthOf(std::string_view text) {
  return text.size();
}

}  // namespace detail

template <class... Pieces>
std::string concat(const Pieces&... pieces) {
  std::string out;
  out.reserve((detail::lengthOf(pieces) + ...));
  ((out += pieces), ...);
  return out;
}

inline bool oneOf(std::string_view text, std::initializer_list<std::string_view> choices) {
  return std::ranges::find(choices, text) != choices.end();
}

template <class Range, class Value>
bool contains(const Range& range, const Value& value) {
  return std::find(std::begin(range), std::end(range), value) != std::end(range);
}

}  // namespace parlivox
