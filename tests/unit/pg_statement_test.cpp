#include <gtest/gtest.h>

#include "pg/statement.h"

namespace parlivox::pg {
namespace {

TEST(StoresParameter, TellsAValueKeptFromOneCompared) {
  const struct {
    std::string_view sql;
    size_t number;
    bool stored;
  } cases[] = {
      {"SELECT id FROM files WHERE id = $1", 1, false},
      {"DELETE FROM departments WHERE id = $1 AND org_id = $2", 1, false},
      {"UPDATE files SET name = $2 WHERE id = $1", 2, true},
      {"UPDATE files SET name = $2 WHERE id = $1", 1, false},
      {"UPDATE files SET name = $12 WHERE id = $1", 1, false},
      {"UPDATE files SET name = $1", 1, true},
      {"INSERT INTO devices (user_id, device_id) VALUES ($1, $2)", 2, true},
      {"INSERT INTO t (a) VALUES ($1) ON CONFLICT (a) DO UPDATE SET b = $2 WHERE t.c = $3", 2, true},
      {"INSERT INTO t (a) VALUES ($1) ON CONFLICT (a) DO UPDATE SET b = $2 WHERE t.c = $3", 3, false},
      {"INSERT INTO t (a) VALUES ($1)\n    ON CONFLICT DO NOTHING", 1, true},
      {"INSERT INTO m (c, u) SELECT $1, id FROM users WHERE id = $2", 1, true},
      {"INSERT INTO m (c, u) SELECT $1, id FROM users WHERE id = $2", 2, false},
      {"SELECT set_config('parlivox.actor_id', $1, true)", 1, true},
      {"WITH gone AS (DELETE FROM a WHERE id = $1 RETURNING *) INSERT INTO b SELECT * FROM gone", 1, true},
      {"select id from users where updated_at > $1 and deleted_at is null", 1, false},
  };
  for (const auto& sample : cases) {
    EXPECT_EQ(storesParameter(sample.sql, sample.number), sample.stored) << sample.sql << " $" << sample.number;
  }
}

}  // namespace
}  // namespace parlivox::pg
