-- The lease of an agent's auto-reply runtime, held by one runtime on one device and instance.
CREATE TABLE IF NOT EXISTS agent_reply_sessions (
  user_id     text PRIMARY KEY REFERENCES users (id) ON DELETE CASCADE,
  org_id      text NOT NULL REFERENCES orgs (id),
  device_id   text NOT NULL,
  instance_id text NOT NULL,
  runtime_id  text NOT NULL,
  ready       boolean NOT NULL,
  expires_at  timestamptz NOT NULL,
  updated_at  timestamptz NOT NULL DEFAULT parlivox_now()
);
CREATE INDEX IF NOT EXISTS agent_reply_sessions_expiry ON agent_reply_sessions (expires_at) WHERE ready;
