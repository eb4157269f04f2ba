// Bytes as text: hexadecimal, base64 and percent-encoding. Every decoder refuses what it does not understand.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace parlivox {

// Lower case.
std::string toHex(std::string_view bytes);

// The value of a hexadecimal digit of either case, or -1.
int hexDigitValue(char digit);

enum class Base64 {
  standard,  // "+" and "/", padded with "="
  url,       // "-" and "_", without padding
};

// Whether a decoder passes over CR and LF, as MIME's line length once demanded.
enum class LineBreaks { refused, skipped };

std::string toBase64(std::string_view bytes, Base64 form = Base64::standard);

// Demands exactly the padding of the form.
std::optional<std::string> fromBase64(std::string_view text, Base64 form = Base64::standard,
    LineBreaks line_breaks = LineBreaks::refused);

std::optional<std::string> percentDecode(std::string_view text);

// Keeps letters, digits and the characters of `kept`; everything else becomes %XX in upper case.
std::string percentEncode(std::string_view text, std::string_view kept);

// The encoding of query values, in which a space is "+".
std::string queryEscape(std::string_view text);
std::optional<std::string> queryUnescape(std::string_view text);

// Makes a text safe between tags and inside a quoted attribute.
std::string escapeHTML(std::string_view text);

}  // namespace parlivox
