#include "pg/rows.h"

#include <libpq-fe.h>

#include "foundation/text.h"

namespace parlivox::pg {
namespace {

constexpr std::string_view kScanError = "pg::ScanError";

// Consumes one element, quoted or bare, and leaves the delimiter behind it.
std::string takeElement(std::string_view& text) {
  std::string element;
  bool quoted = false;
  for (; !text.empty() && (quoted || text[0] != ','); text.remove_prefix(1)) {
    if (text[0] == '"') {
      quoted = !quoted;
      continue;
    }
    if (text[0] == '\\' && text.size() > 1) text.remove_prefix(1);
    element += text[0];
  }
  return element;
}

}  // namespace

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
    if (!text.empty()) text.remove_prefix(1);
  }
  return elements;
}

Rows::Rows(pg_result* result) : result_(result, PQclear) {}

int Rows::size() const {
  return PQntuples(result_.get());
}

int64_t Rows::affected() const {
  return parseInteger(PQcmdTuples(result_.get())).value_or(0);
}

int Rows::columns() const {
  return PQnfields(result_.get());
}

std::string_view Rows::columnName(int column) const {
  return PQfname(result_.get(), column);
}

std::optional<std::string_view> Rows::cell(int row, int column) const {
  if (PQgetisnull(result_.get(), row, column) != 0) return std::nullopt;
  return std::string_view(PQgetvalue(result_.get(), row, column),
      static_cast<size_t>(PQgetlength(result_.get(), row, column)));
}

Failure Rows::unreadable(int column) const {
  return fault(kScanError, concat("column ", columnName(column), " has no member or does not fit it"));
}

Failure Rows::wrongColumnCount() {
  return fault(kScanError, "wrong number of columns");
}

}  // namespace parlivox::pg
