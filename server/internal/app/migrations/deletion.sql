-- What remains of deleted members and conversations.

-- A deleted member keeps its row, because messages, files, calls and the audit trail refer to it.
ALTER TABLE users ADD COLUMN IF NOT EXISTS deleted_at timestamptz;

-- Tombstones, so that a repeated deletion gets a stable answer. They hold identifiers and no content.
CREATE TABLE IF NOT EXISTS deleted_conversations (
  id         text PRIMARY KEY,
  org_id     text NOT NULL REFERENCES orgs (id),
  owner_id   text NOT NULL REFERENCES users (id),
  member_ids text[] NOT NULL,
  deleted_at timestamptz NOT NULL DEFAULT parlivox_now()
);

-- Media rooms that still have to be closed although their calls went with a conversation.
CREATE TABLE IF NOT EXISTS deleted_call_rooms (
  call_id    text PRIMARY KEY,
  org_id     text NOT NULL REFERENCES orgs (id),
  created_at timestamptz NOT NULL DEFAULT parlivox_now()
);
CREATE INDEX IF NOT EXISTS deleted_call_rooms_queue ON deleted_call_rooms (created_at);

-- Notices to removed members name their conversation only in the payload, and are deleted with it.
CREATE INDEX IF NOT EXISTS events_conversation_notices ON events ((data ->> 'id'))
  WHERE conversation_id IS NULL AND type = 'conversation.updated';
