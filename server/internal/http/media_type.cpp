/*
 * Parses and writes header values that carry parameters. Both parsers read the leading value and
 * hand the rest to one shared routine, which collects the `;name=value` pairs and then lets
 * extended parameters replace their plain forms. The `take` helpers share a view of the unread
 * text and shorten it as they go, so the order of the calls is the grammar. Writing goes the other
 * way and picks the simplest form that can hold the name.
 */
#include "http/media_type.h"

#include "foundation/encoding.h"
#include "foundation/text.h"

namespace parlivox::http {
namespace {

constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?=";

// What an extended value keeps besides letters and digits.
constexpr std::string_view kExtendedValueMarks = "!#$&+-.^_`|~";

// Bytes of 0x80 and above fail whether `char` is signed or not: they are either negative or
// greater than '~'.
bool isPrintableASCII(char c) {
  return c >= ' ' && c <= '~';
}

bool isTokenCharacter(char c) {
  return isPrintableASCII(c) && c != ' ' && !kSeparators.contains(c);
}

bool isToken(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, isTokenCharacter);
}

// Each `take` removes what it reads from the start of `rest`.

void takeBlanks(std::string_view& rest) {
  // In text that is all blanks the search gives `npos`, which `min` turns into the whole length.
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
}

bool takeMark(std::string_view& rest, char mark) {
  takeBlanks(rest);
  if (!rest.starts_with(mark)) return false;
  rest.remove_prefix(1);
  return true;
}

std::optional<std::string> takeToken(std::string_view& rest) {
  takeBlanks(rest);
  std::string token(rest.begin(), std::ranges::find_if_not(rest, isTokenCharacter));
  rest.remove_prefix(token.size());
  if (token.empty()) return std::nullopt;
  return token;
}

// A backslash escapes separators only: some clients send Windows paths as they are.
std::optional<std::string> takeValue(std::string_view& rest) {
  if (!takeMark(rest, '"')) return takeToken(rest);
  std::string value;
  while (!rest.empty() && !rest.starts_with('"')) {
    // `\"` gives a bare quote, while the backslash in `C:\temp` stays because `t` is no separator.
    // A backslash at the very end is kept too, but the value then fails for want of its closing
    // quote.
    if (rest.starts_with('\\') && rest.size() > 1 && kSeparators.contains(rest[1])) rest.remove_prefix(1);
    value += rest.front();
    rest.remove_prefix(1);
  }
  if (!takeMark(rest, '"')) return std::nullopt;
  return value;
}

// charset'language'percent-encoded text
std::optional<std::string> decodeExtended(std::string_view text) {
  const size_t first = text.find('\'');
  // Without a first quote, `first + 1` wraps to 0 and this search fails as well, so one check
  // covers both.
  const size_t second = text.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  if (!oneOf(toLower(text.substr(0, first)), {"utf-8", "us-ascii"})) return std::nullopt;
  return percentDecode(text.substr(second + 1));
}

// An extended value that does not decode leaves the plain one in force. Inserting into a map keeps
// its iterators valid, so the loop may add names as it runs.
void resolveExtendedParameters(ParameterizedValue& header) {
  for (const auto& [name, value] : header.parameters) {
    if (!name.ends_with('*')) continue;
    // The plain name sorts earlier, so the loop does not meet it again.
    if (auto decoded = decodeExtended(value)) header.parameters[name.substr(0, name.size() - 1)] = *std::move(decoded);
  }
}

// Reads the parameters that follow `value`.
std::optional<ParameterizedValue> withParameters(std::string_view value, std::string_view rest) {
  ParameterizedValue header{.value = toLower(value)};
  // A trailing semicolon with nothing after it is accepted, as in `text/plain;`.
  while (takeMark(rest, ';') && !isBlank(rest)) {
    const auto name = takeToken(rest);
    const auto text = name && takeMark(rest, '=') ? takeValue(rest) : std::nullopt;
    if (!text) return std::nullopt;
    // `try_emplace` keeps the value already stored, so the next line compares the old with the
    // new; an exact repeat passes.
    const auto stored = header.parameters.try_emplace(toLower(*name), *text).first;
    if (stored->second != *text) return std::nullopt;  // repeated, with another value
  }
  if (!isBlank(rest)) return std::nullopt;
  resolveExtendedParameters(header);
  return header;
}

}  // namespace

std::string_view ParameterizedValue::parameter(std::string_view name) const {
  const auto found = parameters.find(name);
  return found != parameters.end() ? std::string_view(found->second) : "";
}

std::optional<ParameterizedValue> parseMediaType(std::string_view text) {
  // Without a semicolon this is the whole length, and the parameters below are parsed from empty
  // text.
  const size_t end = std::min(text.find(';'), text.size());
  const std::string_view type = trim(text.substr(0, end));
  const std::vector<std::string_view> halves = split(type, '/');
  if (halves.size() != 2 || !std::ranges::all_of(halves, isToken)) return std::nullopt;
  return withParameters(type, text.substr(end));
}

std::optional<ParameterizedValue> parseDisposition(std::string_view text) {
  const auto type = takeToken(text);
  return type ? withParameters(*type, text) : std::nullopt;
}

std::string attachmentDisposition(std::string_view file_name) {
  if (isToken(file_name)) return concat("attachment; filename=", file_name);
  // Control characters, line breaks among them, also take this branch, so the quoted form below
  // holds printable characters only. An empty name ends up there, as `filename=""`.
  if (!std::ranges::all_of(file_name, isPrintableASCII)) {
    return "attachment; filename*=utf-8''" + percentEncode(file_name, kExtendedValueMarks);
  }
  std::string header = "attachment; filename=\"";
  for (const char c : file_name) {
    if (c == '"' || c == '\\') header += '\\';
    header += c;
  }
  return header + '"';
}

}  // namespace parlivox::http
