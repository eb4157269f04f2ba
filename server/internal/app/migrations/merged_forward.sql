-- Records that must outlive the content of merged forwards and uploads.

-- Makes a merged forward safe to retry. It holds no content, so a retry still works after the card was purged.
CREATE TABLE IF NOT EXISTS merged_forward_requests (
  sender_id              text NOT NULL REFERENCES users (id),
  client_message_id      text NOT NULL,
  message_id             text NOT NULL REFERENCES messages (id) ON DELETE CASCADE,
  target_conversation_id text NOT NULL,
  source_conversation_id text NOT NULL,
  request_sha256         text NOT NULL,
  PRIMARY KEY (sender_id, client_message_id)
);
CREATE INDEX IF NOT EXISTS merged_forward_requests_message ON merged_forward_requests (message_id);

-- The images inside a merged card, so that retention treats them as attachments even once the card is purged.
CREATE TABLE IF NOT EXISTS merged_forward_attachments (
  message_id text NOT NULL REFERENCES messages (id) ON DELETE CASCADE,
  file_id    text NOT NULL REFERENCES files (id) ON DELETE CASCADE,
  version    integer NOT NULL,
  PRIMARY KEY (message_id, file_id, version)
);
CREATE INDEX IF NOT EXISTS merged_forward_attachments_file ON merged_forward_attachments (file_id, version);

-- Upload receipts. file_id is no reference: the receipt outlives the file, so a late retry never makes a second one.
CREATE TABLE IF NOT EXISTS file_upload_requests (
  owner_id        text NOT NULL REFERENCES users (id),
  request_id      text NOT NULL,
  conversation_id text NOT NULL,
  file_id         text NOT NULL,
  request_sha256  text NOT NULL,
  PRIMARY KEY (owner_id, request_id)
);
