#include "pg/statement.h"

#include <algorithm>
#include <array>

#include "foundation/text.h"

namespace parlivox::pg {
namespace {

// Words that only a statement which may change something holds: a data-modifying WITH query, SELECT … INTO, and the
// row locks FOR UPDATE, FOR NO KEY UPDATE, FOR SHARE and FOR KEY SHARE.
constexpr std::array kChangingWords = {std::string_view("insert"), std::string_view("update"),
    std::string_view("delete"), std::string_view("merge"), std::string_view("into"), std::string_view("share")};

// Functions that change something, by name or by the start of their names. Every pg_ one counts: advisory locks,
// notifications and signals to other sessions are among them.
constexpr std::array kChangingFunctions = {std::string_view("set_config"), std::string_view("nextval"),
    std::string_view("setval"), std::string_view("txid_current")};
constexpr std::array kChangingPrefixes = {std::string_view("pg_"), std::string_view("lo_"), std::string_view("dblink")};

// The statements that, without any of those words, only read.
constexpr std::array kReadingStarts = {
    std::string_view("select"), std::string_view("values"), std::string_view("with")};

// Letters, digits, _ and $, and the bytes of characters beyond ASCII: what the server reads as one word.
bool inWord(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Where the text after blanks, comments and opening parentheses begins, or npos within a comment that does not end.
// Block comments nest.
size_t start(std::string_view sql) {
  size_t at = 0;
  while (at < sql.size()) {
    if (blank(sql[at]) || sql[at] == '(') {
      ++at;
    } else if (sql.substr(at).starts_with("--")) {
      at = sql.find('\n', at);
      if (at == std::string_view::npos) return at;
    } else if (sql.substr(at).starts_with("/*")) {
      int depth = 0;
      do {
        if (sql.substr(at).starts_with("/*")) {
          ++depth;
          at += 2;
        } else if (sql.substr(at).starts_with("*/")) {
          --depth;
          at += 2;
        } else if (++at >= sql.size()) {
          return std::string_view::npos;
        }
      } while (depth > 0);
    } else {
      break;
    }
  }
  return at;
}

bool changing(std::string_view word) {
  return contains(kChangingWords, word) || contains(kChangingFunctions, word) ||
         std::ranges::any_of(kChangingPrefixes, [&](std::string_view prefix) { return word.starts_with(prefix); });
}

// The run of word bytes that begins at `from`.
std::string_view wordAt(std::string_view sql, size_t from) {
  size_t end = from;
  while (end < sql.size() && inWord(sql[end])) ++end;
  return sql.substr(from, end - from);
}

// Whether a run of word bytes is one of those, lower-cased and without the digits and $ that it begins with: "1delete"
// is read as "delete", as an older server would read it.
bool namesAChange(std::string_view sql) {
  for (size_t at = 0; at < sql.size();) {
    if (!inWord(sql[at])) {
      ++at;
      continue;
    }
    std::string_view word = wordAt(sql, at);
    at += word.size();
    word.remove_prefix(std::min(word.find_first_not_of("0123456789$"), word.size()));
    if (changing(toLower(word))) return true;
  }
  return false;
}

}  // namespace

bool mayWrite(std::string_view sql) {
  // A name written in Unicode escapes could be any of those words.
  if (sql.contains("U&") || sql.contains("u&")) return true;
  const size_t at = start(sql);
  if (at == std::string_view::npos) return true;
  return !contains(kReadingStarts, toLower(wordAt(sql, at))) || namesAChange(sql);
}

std::string detail::timestampText(const Time& time) {
  return time.truncated().formatSQL();
}

std::string detail::arrayText(const std::vector<Parameter>& elements) {
  std::string out = "{";
  for (const Parameter& element : elements) {
    if (out.size() > 1) out += ',';
    if (!element) {
      out += "NULL";
      continue;
    }
    out += '"';
    for (const char c : *element) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out += '}';
}

}  // namespace parlivox::pg
