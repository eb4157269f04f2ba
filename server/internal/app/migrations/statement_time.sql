-- Times are the instant of the writer's work (parlivox_now(), see instant.sql), never the start of a transaction that
-- several writers' work may share, nor the wall clock. Tables made before that kept an older default, since a table
-- that exists is not made again; this gives them the writer's instant. It runs last, to see every table, and alters
-- nothing once every default has moved.
DO $$
DECLARE
  stale record;
BEGIN
  FOR stale IN
    SELECT n.nspname AS schema_name, c.relname AS table_name, a.attname AS column_name,
           pg_get_expr(d.adbin, d.adrelid) AS expression
    FROM pg_attrdef d
    JOIN pg_class c ON c.oid = d.adrelid
    JOIN pg_namespace n ON n.oid = c.relnamespace
    JOIN pg_attribute a ON a.attrelid = d.adrelid AND a.attnum = d.adnum
    WHERE n.nspname = current_schema() AND c.relkind IN ('r', 'p')
      AND pg_get_expr(d.adbin, d.adrelid) ~ '\m(now|statement_timestamp|clock_timestamp)\(\)'
  LOOP
    EXECUTE format('ALTER TABLE %I.%I ALTER COLUMN %I SET DEFAULT %s', stale.schema_name, stale.table_name,
                   stale.column_name,
                   regexp_replace(stale.expression, '\m(now|statement_timestamp|clock_timestamp)\(\)', 'parlivox_now()',
                                  'g'));
  END LOOP;
END
$$;
