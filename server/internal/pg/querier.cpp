#include "pg/querier.h"

namespace parlivox::pg {

bool unreachable(const Error& error) {
  if (error.kind != Error::Kind::fault) return false;
  if (error.type == "pg::ConnectionError") return true;
  // Class 08 is the connection's own; the others are a server that shuts down, crashed, or is still starting.
  const std::string_view sqlstate = error.code;
  return sqlstate.starts_with("08") || sqlstate == "57P01" || sqlstate == "57P02" || sqlstate == "57P03";
}

Result<Rows> Querier::run(Statement statement) const {
  std::vector<Statement> statements;
  statements.push_back(std::move(statement));
  return std::move(TRY(pipeline(std::move(statements))).front());
}

}  // namespace parlivox::pg
