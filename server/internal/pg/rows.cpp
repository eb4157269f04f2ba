/*
 * Gives access to a libpq result and parses the text forms of arrays and UTC times. The templates
 * in rows.h fetch each cell as a view, leave the default where there is none, and pass other texts
 * to the parsers here. A time in the plain UTC form goes into JSON without being parsed, so
 * `isUTCTimestamp` has to accept a text before `writeUTCTimestamp` cuts it by position. The views
 * point into the result that `Rows` owns and must not outlive it.
 */
#include "pg/rows.h"

#include <algorithm>

#include <libpq-fe.h>

#include "foundation/text.h"

namespace parlivox::pg {
namespace {

constexpr std::string_view kScanError = "pg::ScanError";

// Consumes one element, quoted or bare, and leaves the delimiter behind it.
std::string takeElement(std::string_view& text) {
  std::string element;
  bool quoted = false;
  // A comma inside quotes belongs to the element: "a,b",c gives a,b and leaves ,c behind.
  for (; !text.empty() && (quoted || text[0] != ','); text.remove_prefix(1)) {
    if (text[0] == '"') {
      quoted = !quoted;
      continue;
    }
    // With the backslash gone the next character is taken literally, so an escaped quote does not
    // end the quoted part.
    if (text[0] == '\\' && text.size() > 1) text.remove_prefix(1);
    element += text[0];
  }
  return element;
}

bool digits(std::string_view text, size_t from, size_t count) {
  return std::all_of(text.begin() + static_cast<ptrdiff_t>(from), text.begin() + static_cast<ptrdiff_t>(from + count),
      [](char c) { return c >= '0' && c <= '9'; });
}

int number(std::string_view text, size_t from, size_t count) {
  int value = 0;
  for (const char c : text.substr(from, count)) value = value * 10 + (c - '0');
  return value;
}

constexpr std::string_view kUTC = "+00";
constexpr size_t kClockEnd = std::string_view("2026-03-01 12:30:45").size();

}  // namespace

// "YYYY-MM-DD hh:mm:ss", then a fraction without trailing zeros, as Time writes it too, and the offset.
bool detail::isUTCTimestamp(std::string_view text) {
  // At least 22 characters, so the fixed positions below all lie within the clock's first 19.
  if (text.size() < kClockEnd + kUTC.size() || !text.ends_with(kUTC)) return false;
  const std::string_view clock = text.substr(0, text.size() - kUTC.size());
  if (!digits(clock, 0, 4) || clock[4] != '-' || !digits(clock, 5, 2) || clock[7] != '-' || !digits(clock, 8, 2) ||
      clock[10] != ' ' || !digits(clock, 11, 2) || clock[13] != ':' || !digits(clock, 14, 2) || clock[16] != ':' ||
      !digits(clock, 17, 2)) {
    return false;
  }
  if (clock.size() > kClockEnd) {
    // With 12:30:45.5 the clock has 21 characters, and 21 - 19 - 1 = 1 digit; a bare point gives 0
    // and is refused.
    const size_t fraction = clock.size() - kClockEnd - 1;
    constexpr size_t kMostFractionDigits = 9;
    if (clock[kClockEnd] != '.' || fraction == 0 || fraction > kMostFractionDigits ||
        !digits(clock, kClockEnd + 1, fraction) || clock.back() == '0') {
      return false;
    }
  }
  return validDate(number(clock, 0, 4), number(clock, 5, 2), number(clock, 8, 2)) && number(clock, 11, 2) < 24 &&
         number(clock, 14, 2) < 60 && number(clock, 17, 2) < 60;
}

void detail::writeUTCTimestamp(json::Writer& out, std::string_view text) {
  out.plainString([text](std::string& into) {
    // Of 24 characters, 24 - 11 - 3 = 10 follow the space: 12:30:45.5.
    into.append(text.substr(0, 10))
        .append(1, 'T')
        .append(text.substr(11, text.size() - 11 - kUTC.size()))
        .append(1, 'Z');
  });
}

// Every connection is set to write times as Time::parseSQL reads them.
bool detail::parseTimestamp(std::string_view text, Time& out) {
  const auto time = Time::parseSQL(text);
  if (time) out = *time;
  return time.has_value();
}

std::optional<std::vector<std::string>> detail::parseArray(std::string_view text) {
  if (!text.starts_with('{') || !text.ends_with('}')) return std::nullopt;
  text = text.substr(1, text.size() - 2);
  std::vector<std::string> elements;
  while (!text.empty()) {
    elements.push_back(takeElement(text));
    // `takeElement` stops at the comma; left there, it would yield empty elements without end.
    if (!text.empty()) text.remove_prefix(1);
  }
  return elements;
}

Rows::Rows(pg_result* result) : result_(result, PQclear) {}

int Rows::size() const {
  return PQntuples(result_.get());
}

int64_t Rows::affected() const {
  // libpq gives an empty text for a command that counts no rows, which becomes 0.
  return parseInteger(PQcmdTuples(result_.get())).value_or(0);
}

int Rows::columns() const {
  return PQnfields(result_.get());
}

std::string_view Rows::columnName(int column) const {
  return PQfname(result_.get(), column);
}

std::optional<std::string_view> Rows::cell(int row, int column) const {
  // libpq gives an empty value for NULL too, so only this check tells it from empty text.
  if (PQgetisnull(result_.get(), row, column) != 0) return std::nullopt;
  return std::string_view(PQgetvalue(result_.get(), row, column),
      static_cast<size_t>(PQgetlength(result_.get(), row, column)));
}

size_t Rows::rowBytes(int row) const {
  size_t bytes = 0;
  for (int column = 0; column < columns(); ++column)
    bytes += static_cast<size_t>(PQgetlength(result_.get(), row, column));
  return bytes;
}

Failure Rows::unreadable(int column) const {
  return fault(kScanError, concat("column ", columnName(column), " has no member or does not fit it"));
}

Failure Rows::wrongColumnCount() {
  return fault(kScanError, "wrong number of columns");
}

}  // namespace parlivox::pg
