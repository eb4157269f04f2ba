#include "pg/statement.h"

namespace parlivox::pg {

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
