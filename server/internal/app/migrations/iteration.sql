-- The provenance of forwarded messages, and attachment retention.

-- Names the message that this one was forwarded from, never an earlier link of the chain.
ALTER TABLE messages ADD COLUMN IF NOT EXISTS forwarded_from jsonb;

-- Set once the version's content has been removed. The row stays, so that messages can show it as expired.
ALTER TABLE file_versions ADD COLUMN IF NOT EXISTS expired_at timestamptz;
CREATE INDEX IF NOT EXISTS file_versions_retention ON file_versions (created_at) WHERE expired_at IS NULL;

-- Retention expires only the versions that some message cites; this finds those messages.
CREATE INDEX IF NOT EXISTS messages_attachment ON messages ((body ->> 'file_id'))
  WHERE kind IN ('image', 'video', 'file', 'voice');

-- One row per retention run, for the operator. finished_at stays NULL if the process died during the run.
CREATE TABLE IF NOT EXISTS media_retention_runs (
  id          text PRIMARY KEY,
  started_at  timestamptz NOT NULL DEFAULT parlivox_now(),
  finished_at timestamptz,
  examined    integer NOT NULL DEFAULT 0,
  expired     integer NOT NULL DEFAULT 0,
  failed      integer NOT NULL DEFAULT 0,
  error_code  text NOT NULL DEFAULT ''
);
