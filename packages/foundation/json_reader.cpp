/*
 * Reads JSON by moving one cursor, `at_`, over a text it does not own. The public operations skip
 * leading white space and then match tokens with `take`, which neither skips space nor moves on a
 * mismatch. `skip` picks the operation from `peek` and calls itself for nested values, with
 * `kMaxDepth` bounding that recursion. Strings are decoded even when merely skipped, so
 * `replacements_` also counts repairs in values nobody keeps.
 */
#include "foundation/json_reader.h"

#include "foundation/encoding.h"
#include "foundation/text.h"

namespace parlivox::json {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// ASCII that stands for itself inside a string.
bool isPlain(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
}

}  // namespace

// Judges by the first character alone, so "nope" counts as null here and fails only in `null()`.
Type Reader::peek() {
  if (atEnd()) return Type::invalid;
  switch (const char first = text_[at_]) {
    case 'n':
      return Type::null;
    case 't':
    case 'f':
      return Type::boolean;
    case '"':
      return Type::string;
    case '[':
      return Type::array;
    case '{':
      return Type::object;
    default:
      return first == '-' || isDigit(first) ? Type::number : Type::invalid;
  }
}

bool Reader::atEnd() {
  skipSpace();
  return at_ == text_.size();
}

bool Reader::null() {
  skipSpace();
  return take("null");
}

bool Reader::boolean(bool& out) {
  skipSpace();
  out = take("true");
  return out || take("false");
}

// A leading zero ends the integer part: of "012" only "0" is consumed, and the caller fails on the
// "1" that follows. As `take` skips no space, "- 1" is refused.
bool Reader::number(std::string_view& out) {
  skipSpace();
  const size_t start = at_;
  take("-");
  if (!take("0") && !digits()) return false;
  if (take(".") && !digits()) return false;
  if (take("e") || take("E")) {
    if (!take("+")) take("-");
    if (!digits()) return false;
  }
  // The view points into the reader's text and is valid only as long as that text is.
  out = text_.substr(start, at_ - start);
  return true;
}

bool Reader::string(std::string& out) {
  out.clear();
  if (!accept('"')) return false;
  for (;;) {
    const size_t start = at_;
    while (at_ < text_.size() && isPlain(text_[at_])) ++at_;
    // Plain ASCII is copied in runs. What ends a run is a quote, a backslash, the end of the text,
    // a control character or a byte outside ASCII, handled below in that order.
    out += text_.substr(start, at_ - start);

    if (take("\"")) return true;
    if (take("\\")) {
      if (!escape(out)) return false;
      continue;
    }
    if (at_ == text_.size()) return false;
    const CodePoint point = firstCodePoint(text_.substr(at_));
    // JSON demands that control characters be escaped, so a raw line break in a string is an
    // error.
    if (point.value < 0x20) return false;
    if (!point.valid()) ++replacements_;
    appendCodePoint(out, point.value);
    at_ += point.bytes;
  }
}

bool Reader::raw(std::string_view& out) {
  skipSpace();
  const size_t start = at_;
  if (!skip()) return false;
  out = text_.substr(start, at_ - start);
  return true;
}

bool Reader::skip() {
  bool flag = false;
  std::string_view literal;
  std::string text;
  switch (peek()) {
    case Type::null:
      return null();
    case Type::boolean:
      return boolean(flag);
    case Type::number:
      return number(literal);
    case Type::string:
      return string(text);
    case Type::array:
      return array([this] { return skip(); });
    case Type::object:
      return object([this](const std::string&) { return skip(); });
    case Type::invalid:
      break;
  }
  return false;
}

void Reader::skipSpace() {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (at_ < text_.size() && is_space(text_[at_])) ++at_;
}

// Skips white space before the token, unlike `take`, so it suits punctuation between values but
// not the inside of a literal.
bool Reader::accept(char token) {
  if (atEnd() || text_[at_] != token) return false;
  ++at_;
  return true;
}

bool Reader::take(std::string_view exact) {
  if (!text_.substr(at_).starts_with(exact)) return false;
  at_ += exact.size();
  return true;
}

bool Reader::digits() {
  const size_t start = at_;
  while (at_ < text_.size() && isDigit(text_[at_])) ++at_;
  return at_ > start;
}

// Expects the backslash to be consumed already.
bool Reader::escape(std::string& out) {
  if (take("u")) {
    const auto unit = codeUnit();
    if (!unit) return false;
    const bool surrogate = *unit >= kHighSurrogates && *unit < kAfterSurrogates;
    appendCodePoint(out, surrogate ? completeSurrogate(*unit) : *unit);
    return true;
  }
  constexpr std::string_view kNames = "\"\\/bfnrt";
  constexpr std::string_view kMeanings = "\"\\/\b\f\n\r\t";
  // The two tables run in parallel: "n" has index 5 in `kNames`, and index 5 of `kMeanings` is a
  // line feed.
  const size_t index = at_ < text_.size() ? kNames.find(text_[at_++]) : std::string_view::npos;
  if (index == std::string_view::npos) return false;
  out += kMeanings[index];
  return true;
}

std::optional<char32_t> Reader::codeUnit() {
  char32_t unit = 0;
  for (int count = 0; count < 4; ++count) {
    const int digit = at_ < text_.size() ? hexDigitValue(text_[at_++]) : -1;
    if (digit < 0) return std::nullopt;
    unit = unit << 4 | static_cast<char32_t>(digit);
  }
  return unit;
}

// Consumes the second half of a pair. Whatever else follows is left to be read in its own right.
char32_t Reader::completeSurrogate(char32_t first) {
  const size_t start = at_;
  // A low half that comes first can begin no pair and is replaced at once.
  if (first < kLowSurrogates && take("\\u")) {
    const char32_t second = codeUnit().value_or(0);
    if (second >= kLowSurrogates && second < kAfterSurrogates) {
      // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
      return 0x10000 + ((first - kHighSurrogates) << 10) + (second - kLowSurrogates);
    }
  }
  at_ = start;
  ++replacements_;
  return kReplacementCharacter;
}

}  // namespace parlivox::json
