-- The instant of a writer's work. Writers share transactions, so a transaction's start (now()) is no writer's time,
-- and the start of each statement differs from one statement to the next. The server sets parlivox.now when a
-- writer's turn begins, after its wait for the lock, to the microseconds since 1970, and every time that its SQL stores
-- or compares reads it here.
-- Outside such a turn it is the start of the statement.
CREATE OR REPLACE FUNCTION parlivox_now() RETURNS timestamptz LANGUAGE sql STABLE PARALLEL RESTRICTED AS $$
  SELECT COALESCE(timestamptz 'epoch' + NULLIF(current_setting('parlivox.now', true), '')::bigint * interval '1 microsecond',
                  statement_timestamp())
$$;
