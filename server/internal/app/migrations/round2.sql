-- How far each member has read each conversation: private to that member, and only ever growing. No row means 0.
CREATE TABLE IF NOT EXISTS conversation_reads (
  user_id         text NOT NULL REFERENCES users (id),
  conversation_id text NOT NULL REFERENCES conversations (id),
  read_seq        bigint NOT NULL DEFAULT 0 CHECK (read_seq >= 0),
  updated_at      timestamptz NOT NULL DEFAULT parlivox_now(),
  PRIMARY KEY (user_id, conversation_id)
);
CREATE INDEX IF NOT EXISTS conversation_reads_conversation ON conversation_reads (conversation_id);
