-- Whether an agent can read files and see images. A declaration counts only while the runtime, device and instance
-- that made it hold the agent's reply lease.
CREATE TABLE IF NOT EXISTS agent_attachment_capabilities (
  user_id     text PRIMARY KEY REFERENCES users (id) ON DELETE CASCADE,
  runtime_id  text NOT NULL,
  device_id   text NOT NULL,
  instance_id text NOT NULL,
  file_read   text NOT NULL CHECK (file_read IN ('verified', 'unavailable', 'unknown')),
  vision      text NOT NULL CHECK (vision IN ('verified', 'unavailable', 'unknown')),
  updated_at  timestamptz NOT NULL DEFAULT parlivox_now()
);
