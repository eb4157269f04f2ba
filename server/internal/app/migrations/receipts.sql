-- Message receipts. Only "processed" is stored; "received" is derived from the cursors that devices acknowledged.

-- An agent's mark that it has processed a message.
CREATE TABLE IF NOT EXISTS message_receipts (
  message_id   text NOT NULL REFERENCES messages (id) ON DELETE CASCADE,
  user_id      text NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  processed_at timestamptz NOT NULL DEFAULT parlivox_now(),
  PRIMARY KEY (message_id, user_id)
);

-- Finds the events that announced a message. A query must name the conversation and the type to use it.
CREATE INDEX IF NOT EXISTS events_message_receipts ON events (conversation_id, (data ->> 'id'), user_id, id)
  WHERE type = 'message.created';
