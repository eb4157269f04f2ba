-- What an agent is doing in a conversation right now: one row per run, bound to the message that started it.
-- The sweeper removes rows a day after they expire; deleting a conversation must remove them before its messages.
CREATE TABLE IF NOT EXISTS agent_activity (
  agent_id          text NOT NULL REFERENCES users (id),
  conversation_id   text NOT NULL REFERENCES conversations (id),
  run_id            text NOT NULL,
  source_message_id text NOT NULL REFERENCES messages (id),
  seq               bigint NOT NULL CHECK (seq > 0),
  phase             text NOT NULL,
  updated_at        timestamptz NOT NULL,
  expires_at        timestamptz NOT NULL,
  PRIMARY KEY (agent_id, conversation_id, run_id)
);
CREATE INDEX IF NOT EXISTS agent_activity_active ON agent_activity (conversation_id, expires_at);
CREATE INDEX IF NOT EXISTS agent_activity_expiry ON agent_activity (expires_at);
CREATE INDEX IF NOT EXISTS agent_activity_source ON agent_activity (source_message_id);

-- Replaced at every start, so that a phase added to this list reaches existing databases.
ALTER TABLE agent_activity
  DROP CONSTRAINT IF EXISTS agent_activity_phase_check,
  ADD CONSTRAINT agent_activity_phase_check CHECK (phase IN (
    'working', 'reading', 'searching', 'writing', 'running', 'waiting', 'tool_done', 'tool_failed', 'done', 'failed'));
