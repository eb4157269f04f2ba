/*
 * Sends a lone statement through `pipeline` as a list of one and unwraps its rows.
 */
#include "pg/querier.h"

namespace parlivox::pg {

Result<Rows> Querier::run(Statement statement) const {
  std::vector<Statement> statements;
  statements.push_back(std::move(statement));
  return std::move(TRY(pipeline(std::move(statements))).front());
}

}  // namespace parlivox::pg
