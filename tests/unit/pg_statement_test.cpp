/*
 * Checks the verdict of `mayWrite`, which judges from the text of an SQL statement alone whether
 * running it could change anything. Three multi-row inserts stand first as constants, and one
 * table pairs them and shorter statements with the verdict expected. A single loop then runs the
 * table, so a new case needs only a new entry. The cases lean one way: a text that can't be told
 * to be a plain read, even an empty one, has to count as a write.
 */
#include <gtest/gtest.h>

#include "pg/statement.h"

namespace parlivox::pg {
namespace {

// A write of several rows at once reads its parameters in a FROM clause, as a read does: it still writes.
constexpr std::string_view kDevicesSeen = R"sql(
      INSERT INTO devices (user_id, device_id) SELECT DISTINCT * FROM unnest($1::text[], $2::text[])
      ON CONFLICT (user_id, device_id) DO UPDATE SET last_seen = parlivox_now())sql";
// One INSERT may not update the same row twice through ON CONFLICT, so GROUP BY first folds
// repeated devices into one row. Cursors 5 and 9 sent for one device become 9, and GREATEST keeps
// a stored 12 from going back to 9.
constexpr std::string_view kDelivered = R"sql(
      INSERT INTO devices AS d (user_id, device_id, delivered_cursor)
      SELECT user_id, device_id, max(cursor)
      FROM unnest($1::text[], $2::text[], $3::bigint[]) AS sent (user_id, device_id, cursor)
      GROUP BY user_id, device_id
      ON CONFLICT (user_id, device_id)
      DO UPDATE SET delivered_cursor = GREATEST(d.delivered_cursor, excluded.delivered_cursor))sql";
// If no message has the payload's id, the inner SELECT yields NULL, `||` makes the whole payload
// NULL, and the WHERE clause then drops every recipient, so nothing is inserted.
constexpr std::string_view kCompletedFanOut = R"sql(
      INSERT INTO events (org_id, user_id, conversation_id, type, data)
      SELECT u.org_id, u.id, NULLIF($2::text, ''), $3::text, payload.data
      FROM (SELECT $4::jsonb || (
      SELECT jsonb_build_object('seq', m.seq, 'created_at', (to_json(m.created_at AT TIME ZONE 'UTC') #>> '{}') || 'Z')
      FROM messages m WHERE m.id = $4::jsonb ->> 'id')) AS payload (data), (SELECT * FROM unnest($5::text[]) WITH ORDINALITY) AS candidate (id, position)
      JOIN users u ON u.id = candidate.id
      WHERE payload.data IS NOT NULL AND u.deleted_at IS NULL
        AND (u.org_id = $1 OR EXISTS (
          SELECT FROM conversations c JOIN conversation_members m ON m.conversation_id = c.id
          WHERE c.id = $2 AND m.user_id = u.id AND u.id IN (c.management_manager_id, c.management_employee_id)))
      ORDER BY candidate.position)sql";

// The first word doesn't settle it: a WITH that ends in a SELECT still runs the DELETE inside it,
// and EXPLAIN ANALYZE executes what it explains. Locks, notifications and settings count as writes
// too, though no row changes.
TEST(MayWrite, CountsAsAReadOnlyWhatCannotChangeAnything) {
  const struct {
    std::string_view sql;
    bool writes;
  } cases[] = {
      {kDevicesSeen, true},
      {kDelivered, true},
      {kCompletedFanOut, true},
      {"SELECT id FROM files WHERE id = $1", false},
      {"\n  select id from users where updated_at > $1 and deleted_at is null", false},
      {"(SELECT a FROM t WHERE b = $1) UNION (SELECT a FROM u WHERE b = $1)", false},
      {"VALUES ($1)", false},
      {"WITH v AS (SELECT id FROM t WHERE name = $1) SELECT count(*) FROM v", false},
      {"-- the newest\nSELECT max(id) FROM events WHERE user_id = $1", false},
      {"/* nested /* comment */ still */ SELECT 1 WHERE $1 = ''", false},

      {"DELETE FROM departments WHERE id = $1 AND org_id = $2", true},
      {"UPDATE files SET name = $2 WHERE id = $1", true},
      {"WITH gone AS (DELETE FROM a WHERE id = $1 RETURNING *) SELECT count(*) FROM gone", true},
      {"WITH moved AS (UPDATE a SET b = 1 WHERE id = $1 RETURNING id) SELECT id FROM moved", true},
      {"WITH added AS (INSERT INTO a (id) VALUES ($1) RETURNING id) SELECT id FROM added", true},
      {"WITH m AS (MERGE INTO a USING b ON a.id = b.id WHEN MATCHED THEN DO NOTHING) SELECT 1 WHERE $1 = ''", true},
      {"SELECT pg_advisory_xact_lock(hashtext('parlivox-direct:' || $1))", true},
      {"SELECT PG_TRY_ADVISORY_XACT_LOCK(hashtext($1))", true},
      {"SELECT pg_catalog.pg_notify('channel', $1)", true},
      {"SELECT set_config('parlivox.tier_reason', $1, true)", true},
      {"SELECT nextval($1)", true},
      {"SELECT id FROM files WHERE name = $1 FOR UPDATE", true},
      {"SELECT id FROM files WHERE name = $1 FOR KEY SHARE", true},
      {"SELECT * INTO copied FROM files WHERE name = $1", true},
      {"CALL archive($1)", true},
      {"COPY files FROM PROGRAM $1", true},
      {"EXPLAIN ANALYZE DELETE FROM files WHERE id = $1", true},
      // What a read's text hides from a reader of words still counts.
      {"/* SELECT */ DELETE FROM files WHERE id = $1", true},
      {"-- SELECT\nDELETE FROM files WHERE id = $1", true},
      {"/* SELECT /* */ DELETE FROM files WHERE id = $1", true},
      {"SELECT \"nextval\"($1)", true},
      {"SELECT U&\"\\006Eextval\"($1)", true},
      {"SELECT 1DELETE", true},
      {"", true},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the streamed SQL tells which entry failed.
  for (const auto& sample : cases) EXPECT_EQ(mayWrite(sample.sql), sample.writes) << sample.sql;
}

}  // namespace
}  // namespace parlivox::pg
