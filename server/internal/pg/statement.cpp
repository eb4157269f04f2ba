#include "pg/statement.h"

#include <regex>

#include "foundation/text.h"

namespace parlivox::pg {
namespace {

using Span = std::pair<size_t, size_t>;  // [from, to) of the text

// Where `keyword` first stands as a word at or after `from`, or npos.
size_t find(std::string_view sql, std::string_view keyword, size_t from = 0) {
  const std::regex word(concat("\\b", keyword, "\\b"), std::regex::icase);
  std::match_results<std::string_view::const_iterator> match;
  if (from > sql.size() ||
      !std::regex_search(sql.begin() + static_cast<std::ptrdiff_t>(from), sql.end(), match, word)) {
    return std::string_view::npos;
  }
  return from + static_cast<size_t>(match.position(0));
}

// Where `keyword` first stands as a word at or after `from` outside any parentheses opened after `from`, or where the
// parentheses around `from` close first, or npos: so that a subquery's own WHERE or FROM does not end a clause.
size_t findAtLevel(std::string_view sql, std::string_view keyword, size_t from) {
  int depth = 0;
  size_t at = from;
  for (size_t next = find(sql, keyword, from); next != std::string_view::npos; next = find(sql, keyword, next + 1)) {
    for (; at < next; ++at) {
      if (sql[at] == '(') ++depth;
      if (sql[at] == ')' && --depth < 0) return at;
    }
    if (depth == 0) return next;
  }
  return std::string_view::npos;
}

// The spans of a write in which a value is kept, or nothing when the statement is not of a form that is understood.
std::optional<std::vector<Span>> keepingSpans(std::string_view sql) {
  constexpr auto kEnd = std::string_view::npos;
  const size_t insert = find(sql, "INSERT"), update = find(sql, "UPDATE"), remove = find(sql, "DELETE");
  const bool upsert = insert != kEnd && update != kEnd && remove == kEnd;
  const int writes = (insert != kEnd) + (update != kEnd) + (remove != kEnd);
  if (find(sql, "MERGE") != kEnd || find(sql, "set_config") != kEnd || (writes > 1 && !upsert)) return std::nullopt;
  if (writes == 0 || remove != kEnd) return std::vector<Span>();
  std::vector<Span> spans;
  // A value bound in a query that comes before the write may be what the write keeps.
  const size_t write = std::min(insert, update);
  if (find(sql, "WITH") < write) spans.emplace_back(0, write);
  // ON CONFLICT … DO UPDATE SET keeps what it sets, up to its WHERE.
  const auto setClause = [&](size_t from) {
    const size_t set = find(sql, "SET", from);
    if (set != kEnd) spans.emplace_back(set, findAtLevel(sql, "WHERE", set));
  };
  if (insert == kEnd) {
    setClause(update);
    return spans;
  }
  if (upsert && find(sql, "ON\\s+CONFLICT", insert) == kEnd) return std::nullopt;
  const size_t values = find(sql, "VALUES", insert), select = find(sql, "SELECT", insert);
  if (values != kEnd && (select == kEnd || values < select)) {
    spans.emplace_back(insert, find(sql, "ON\\s+CONFLICT", values));
  } else if (select != kEnd) {
    spans.emplace_back(insert, findAtLevel(sql, "FROM", select));
  } else {
    return std::nullopt;
  }
  if (update != kEnd) setClause(update);
  return spans;
}

}  // namespace

bool storesParameter(std::string_view sql, size_t number) {
  const auto spans = keepingSpans(sql);
  if (!spans) return true;
  const std::string placeholder = concat("$", std::to_string(number));
  for (size_t at = sql.find(placeholder); at != std::string_view::npos; at = sql.find(placeholder, at + 1)) {
    const size_t after = at + placeholder.size();
    if (after < sql.size() && sql[after] >= '0' && sql[after] <= '9') continue;  // $12 is not $1
    for (const auto& [from, to] : *spans) {
      if (at >= from && at < to) return true;
    }
  }
  return false;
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
