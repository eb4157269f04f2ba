// Where statements run: on the pool, each on its own, or inside a transaction.
// See statement.h for what can be bound and rows.h for what can be read.
#pragma once

#include <string_view>
#include <vector>

#include "foundation/context.h"
#include "pg/rows.h"
#include "pg/statement.h"

namespace parlivox::pg {

class Querier {
 public:
  virtual ~Querier() = default;

  // The context that every wait of this querier honours.
  const Context& context() const { return context_; }

  // Gives the number of rows changed.
  template <class... Values>
  Result<int64_t> exec(std::string_view sql, const Values&... values) const {
    return TRY(run(Statement(sql, values...))).affected();
  }

  // The first row, or the no-rows error.
  template <class T, class... Values>
  Result<T> one(std::string_view sql, const Values&... values) const {
    return TRY(run(Statement(sql, values...))).template one<T>();
  }

  // The first row, if there is one.
  template <class T, class... Values>
  Result<std::optional<T>> optional(std::string_view sql, const Values&... values) const {
    return TRY(run(Statement(sql, values...))).template optional<T>();
  }

  template <class T, class... Values>
  Result<std::vector<T>> all(std::string_view sql, const Values&... values) const {
    return TRY(run(Statement(sql, values...))).template all<T>();
  }

  // Whether the statement gives any row: exists("SELECT FROM users WHERE id = $1", id).
  template <class... Values>
  Result<bool> exists(std::string_view sql, const Values&... values) const {
    return TRY(run(Statement(sql, values...))).size() > 0;
  }

  Result<Rows> run(Statement statement) const;

  // Runs the statements in order, in one round trip, and gives the rows of each. The first failure is the result.
  virtual Result<std::vector<Rows>> pipeline(std::vector<Statement> statements) const = 0;

 protected:
  explicit Querier(Context context) : context_(std::move(context)) {}
  Querier(const Querier&) = default;
  Querier(Querier&&) = default;

 private:
  Context context_;
};

}  // namespace parlivox::pg
