#include "foundation/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

#include <fmt/core.h>

#include "foundation/encoding.h"
#include "foundation/text.h"

namespace parlivox::json {
namespace {

// Bytes that are copied into a string without a second look.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (size_t byte = 0x20; byte < 0x80; ++byte) plain[byte] = true;
  for (const char special : std::string_view("\"\\<>&")) plain[static_cast<size_t>(special)] = false;
  return plain;
}();

// Whether all eight bytes are plain: none below 0x20, none from 0x80 up, and none special. Each test marks the high bit
// of a byte that fails it, or of one above that, so together they fail exactly when some byte is not plain.
bool plainWord(const char* bytes) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighBits = kOnes * 0x80;
  uint64_t word = 0;
  std::memcpy(&word, bytes, sizeof(word));
  const auto any_below = [](uint64_t value, uint64_t bound) { return (value - kOnes * bound) & ~value & kHighBits; };
  uint64_t failed = (word & kHighBits) | any_below(word, 0x20);
  for (const char special : std::string_view("\"\\<>&")) {
    failed |= any_below(word ^ (kOnes * static_cast<uint8_t>(special)), 1);
  }
  return failed == 0;
}

// Moves the plain bytes at the start of `text` to `out`, and says whether any text is left.
bool copyPlain(std::string& out, std::string_view& text) {
  size_t length = 0;
  while (length + sizeof(uint64_t) <= text.size() && plainWord(text.data() + length)) length += sizeof(uint64_t);
  while (length < text.size() && kPlain[static_cast<unsigned char>(text[length])]) ++length;
  out.append(text.data(), length);
  text.remove_prefix(length);
  return !text.empty();
}

// Moves the first character of `text`, which is not plain, to `out`.
void copySpecial(std::string& out, std::string_view& text) {
  constexpr std::string_view kShortEscaped = "\"\\\b\f\n\r\t";
  constexpr std::string_view kShortEscapes = "\"\\bfnrt";
  const CodePoint point = firstCodePoint(text);
  if (point.value >= 0x80 && point.value != 0x2028 && point.value != 0x2029) {
    out += point.valid() ? text.substr(0, point.bytes) : "\uFFFD";
  } else if (const size_t index = kShortEscaped.find(text[0]); index != std::string_view::npos) {
    out += '\\';
    out += kShortEscapes[index];
  } else {
    out += fmt::format("\\u{:04x}", static_cast<uint32_t>(point.value));
  }
  text.remove_prefix(point.bytes);
}

constexpr size_t kUnitEscapeBytes = std::string_view("\\uXXXX").size();

// The UTF-16 code unit of a \u escape at the start of `text`.
std::optional<char32_t> escapedUnit(std::string_view text) {
  if (!text.starts_with("\\u") || text.size() < kUnitEscapeBytes) return std::nullopt;
  char32_t unit = 0;
  for (const char digit : text.substr(2, 4)) {
    const int value = hexDigitValue(digit);
    if (value < 0) return std::nullopt;
    unit = unit << 4 | static_cast<char32_t>(value);
  }
  return unit;
}

// Moves the escape at the start of `text` to `out`. Half of a surrogate pair, which no UTF-8 text can hold, becomes
// U+FFFD, as the reader makes it.
void copyEscape(std::string& out, std::string_view& text) {
  const auto unit = escapedUnit(text);
  size_t length = unit ? kUnitEscapeBytes : 2;
  if (unit && *unit >= kHighSurrogates && *unit < kAfterSurrogates) {
    const auto second = *unit < kLowSurrogates ? escapedUnit(text.substr(length)) : std::nullopt;
    if (!second || *second < kLowSurrogates || *second >= kAfterSurrogates) {
      out += "\uFFFD";
      text.remove_prefix(length);
      return;
    }
    length *= 2;
  }
  out += text.substr(0, length);
  text.remove_prefix(length);
}

// Moves the rest of an encoded string, with its closing quote, to `out`.
void copyEncodedString(std::string& out, std::string_view& text) {
  while (copyPlain(out, text)) {
    if (text[0] == '"') {
      out += '"';
      text.remove_prefix(1);
      return;
    }
    if (text[0] == '\\') {
      copyEscape(out, text);
    } else {
      copySpecial(out, text);
    }
  }
}

// Lays out 0.`digits` times ten to the power of `point`.
std::string layOutNumber(std::string digits, int point) {
  constexpr int kLongestPlainInteger = 21;
  constexpr int kMostLeadingZeros = 5;
  const int count = static_cast<int>(digits.size());
  if (point > kLongestPlainInteger || point < -kMostLeadingZeros) {
    if (count > 1) digits.insert(1, 1, '.');
    return fmt::format("{}e{:+}", digits, point - 1);
  }
  if (point <= 0) return concat("0.", std::string(static_cast<size_t>(-point), '0'), digits);
  if (point >= count) return digits.append(static_cast<size_t>(point - count), '0');
  return digits.insert(static_cast<size_t>(point), 1, '.');
}

}  // namespace

void Writer::key(std::string_view name) {
  string(name);
  out_ += ':';
  comma_due_ = false;
}

void Writer::plainKey(std::string_view name) {
  out_ += comma_due_ ? std::string_view(",\"") : "\"";
  out_ += name;
  out_ += "\":";
  comma_due_ = false;
}

void Writer::string(std::string_view text) {
  beginValue();
  out_ += '"';
  while (copyPlain(out_, text)) copySpecial(out_, text);
  out_ += '"';
}

void Writer::integer(int64_t value) {
  literal(std::to_string(value));
}

void Writer::number(double value) {
  if (!std::isfinite(value)) return literal("null");
  std::array<char, 32> buffer{};
  char* end = std::to_chars(buffer.begin(), buffer.end(), std::abs(value), std::chars_format::scientific).ptr;
  const std::string_view scientific(buffer.data(), end);
  const size_t mark = scientific.find('e');
  std::string digits(scientific.substr(0, mark));
  std::erase(digits, '.');
  const auto exponent = static_cast<int>(parseInteger(scientific.substr(mark + 1)).value_or(0));
  literal(concat(value < 0 ? "-" : "", layOutNumber(std::move(digits), exponent + 1)));  // -0 is 0
}

void Writer::literal(std::string_view text) {
  beginValue();
  out_ += text;
}

void Writer::raw(std::string_view text) {
  beginValue();
  while (!text.empty()) {
    // All but white space outside strings is kept, a run at a time.
    size_t run = 0;
    while (run < text.size() && text[run] > ' ' && text[run] != '"') ++run;
    out_.append(text.data(), run);
    text.remove_prefix(run);
    if (text.empty()) break;
    const char c = text[0];
    text.remove_prefix(1);
    if (c == '"') {
      out_ += c;
      copyEncodedString(out_, text);
    }
  }
}

void Writer::beginValue() {
  if (comma_due_) out_ += ',';
  comma_due_ = true;
}

void Writer::open(char bracket) {
  beginValue();
  out_ += bracket;
  comma_due_ = false;
}

void Writer::close(char bracket) {
  out_ += bracket;
  comma_due_ = true;
}

std::string indent(std::string_view compact) {
  std::string out;
  size_t depth = 0;
  const auto new_line = [&] { out.append(1, '\n').append(depth * 2, ' '); };
  const auto closes = [](char c) { return c == '}' || c == ']'; };
  bool just_opened = false;
  while (!compact.empty()) {
    const char c = compact[0];
    compact.remove_prefix(1);
    if (closes(c)) --depth;
    if (just_opened != closes(c)) new_line();  // an empty object or array stays on its line
    out += c;
    just_opened = c == '{' || c == '[';
    if (just_opened) ++depth;
    if (c == '"') copyEncodedString(out, compact);
    if (c == ':') out += ' ';
    if (c == ',') new_line();
  }
  return out;
}

}  // namespace parlivox::json
