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
      // A subquery's own WHERE or FROM does not end the clause around it.
      {"UPDATE u SET a = CASE WHEN EXISTS (SELECT FROM s WHERE s.id = u.id) THEN a ELSE COALESCE($2, a) END WHERE id = $1",
          2, true},
      {"UPDATE u SET a = CASE WHEN EXISTS (SELECT FROM s WHERE s.id = u.id) THEN a ELSE COALESCE($2, a) END WHERE id = $1",
          1, false},
      {"INSERT INTO t (a, b) SELECT EXTRACT(EPOCH FROM now()), $1 FROM z WHERE z.id = $2", 1, true},
      {"INSERT INTO t (a, b) SELECT EXTRACT(EPOCH FROM now()), $1 FROM z WHERE z.id = $2", 2, false},
      {"INSERT INTO t (a, b) SELECT (SELECT x FROM y WHERE y.id = $2), $1 FROM z", 1, true},
      // What a query before the write binds may be what the write keeps.
      {"WITH v AS (SELECT $1 AS name) INSERT INTO t (name) SELECT name FROM v", 1, true},
      {"WITH v AS (SELECT $1 AS name) UPDATE t SET name = v.name FROM v WHERE t.id = $2", 1, true},
      {"WITH gone AS (DELETE FROM a WHERE id = $1) INSERT INTO b (id, n) VALUES ($2, $3) ON CONFLICT (id) "
       "DO UPDATE SET n = $3",
          3, true},
  };
  for (const auto& sample : cases) {
    EXPECT_EQ(storesParameter(sample.sql, sample.number), sample.stored) << sample.sql << " $" << sample.number;
  }
}

}  // namespace
}  // namespace parlivox::pg
