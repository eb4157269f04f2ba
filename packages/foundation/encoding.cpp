/*
 * Converts bytes to hexadecimal, base64, percent-encoding and escaped HTML, and decodes base64 and
 * percent-encoding. Each function is a single pass that shares no state with the others. The query
 * functions wrap the percent functions and differ only in how they treat a space, while both
 * base64 directions draw on the same alphabets. Decoders return no value at the first input they
 * refuse, so a caller never sees a partial result.
 */
#include "foundation/encoding.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace parlivox {
namespace {

// The cast matters where char is signed: a byte from 0x80 up would otherwise be negative and index
// outside `digits`.
void appendHex(std::string& out, char byte, std::string_view digits) {
  const auto value = static_cast<unsigned char>(byte);
  out += digits[value >> 4];
  out += digits[value & 0xF];
}

std::string_view alphabetOf(Base64 form) {
  return form == Base64::standard ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
                                  : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}

}  // namespace

std::string toHex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char byte : bytes) appendHex(out, byte, "0123456789abcdef");
  return out;
}

int hexDigitValue(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

// `bits` collects bytes and `held` counts those of its low bits that are still unwritten. Older
// bits may run off the top, since they have been written already.
std::string toBase64(std::string_view bytes, Base64 form) {
  const std::string_view alphabet = alphabetOf(form);
  std::string out;
  uint32_t bits = 0;
  int held = 0;
  for (const char byte : bytes) {
    bits = bits << 8 | static_cast<unsigned char>(byte);
    for (held += 8; held >= 6; held -= 6) out += alphabet[bits >> (held - 6) & 0x3F];
  }
  // The leftover bits are filled up with zeros on the right. "M" is 01001101: the loop writes
  // 010011 as "T", then 01 becomes 010000, "Q", and padding makes it "TQ==".
  if (held > 0) out += alphabet[bits << (6 - held) & 0x3F];
  while (form == Base64::standard && out.size() % 4 != 0) out += '=';
  return out;
}

std::optional<std::string> fromBase64(std::string_view text, Base64 form, LineBreaks line_breaks) {
  const std::string_view alphabet = alphabetOf(form);
  std::string out;
  uint32_t bits = 0;
  int held = 0;
  size_t digits = 0;
  size_t padding = 0;
  for (const char c : text) {
    if ((c == '\r' || c == '\n') && line_breaks == LineBreaks::skipped) continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    const size_t value = alphabet.find(c);
    // Once padding has begun, only more padding may follow.
    if (value == std::string_view::npos || padding > 0) return std::nullopt;
    ++digits;
    bits = bits << 6 | static_cast<uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>(bits >> held & 0xFF);
    }
  }
  // Two digits in the last group need two "=", three need one, and a full group needs none.
  const size_t expected_padding = form == Base64::standard ? (4 - digits % 4) % 4 : 0;
  // A single digit left over carries six bits, too few for a byte.
  if (digits % 4 == 1 || padding != expected_padding) return std::nullopt;
  return out;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '%') {
      out += text[at];
      continue;
    }
    // Both digits must exist before they are read: "%4" stops here, "%41" passes and gives "A".
    if (at + 2 >= text.size()) return std::nullopt;
    const int high = hexDigitValue(text[++at]);
    const int low = hexDigitValue(text[++at]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high << 4 | low);
  }
  return out;
}

std::string percentEncode(std::string_view text, std::string_view kept) {
  std::string out;
  for (const char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0 || kept.contains(c)) {
      out += c;
    } else {
      out += '%';
      appendHex(out, c, "0123456789ABCDEF");
    }
  }
  return out;
}

std::string queryEscape(std::string_view text) {
  // The space is kept only to be replaced below. A "+" in the text has become %2B by then, so the
  // two stay distinct.
  std::string out = percentEncode(text, "-_.~ ");
  std::ranges::replace(out, ' ', '+');
  return out;
}

std::optional<std::string> queryUnescape(std::string_view text) {
  std::string spaced(text);
  // This must come before decoding, or a "+" decoded from %2B would turn into a space.
  std::ranges::replace(spaced, '+', ' ');
  return percentDecode(spaced);
}

std::string escapeHTML(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace parlivox
