-- Device-held history. While the policy is on, the server only delivers: new messages and conversation files get a
-- deadline of 14 days, after which their content is purged. Rows stored while it was off never get one.

-- The policy's single row. Every start sets it from the configuration.
CREATE TABLE IF NOT EXISTS terminal_history_policy (
  singleton        boolean PRIMARY KEY DEFAULT true CHECK (singleton),
  enabled          boolean NOT NULL DEFAULT false,
  first_enabled_at timestamptz
);
INSERT INTO terminal_history_policy (singleton) VALUES (true) ON CONFLICT DO NOTHING;

ALTER TABLE messages
  ADD COLUMN IF NOT EXISTS delivery_expires_at timestamptz,
  ADD COLUMN IF NOT EXISTS body_purged_at      timestamptz,
  ADD COLUMN IF NOT EXISTS body_digest         text;  -- verifies a body that a device supplies after the purge

ALTER TABLE events
  ADD COLUMN IF NOT EXISTS delivery_expires_at timestamptz,
  ADD COLUMN IF NOT EXISTS body_purged_at      timestamptz;

ALTER TABLE devices
  ADD COLUMN IF NOT EXISTS history_version    integer NOT NULL DEFAULT 0,  -- 0: the device keeps no history
  ADD COLUMN IF NOT EXISTS history_session_id text NOT NULL DEFAULT '';    -- the login under which it registered

ALTER TABLE file_versions
  ADD COLUMN IF NOT EXISTS content_sha256      text,
  ADD COLUMN IF NOT EXISTS preview_sha256      text,
  ADD COLUMN IF NOT EXISTS preview_size        bigint,
  ADD COLUMN IF NOT EXISTS delivery_expires_at timestamptz;

-- These hold only the rows that still await their purge.
CREATE INDEX IF NOT EXISTS messages_delivery_expiry ON messages (delivery_expires_at)
  WHERE delivery_expires_at IS NOT NULL AND body_purged_at IS NULL;
CREATE INDEX IF NOT EXISTS events_delivery_expiry ON events (delivery_expires_at)
  WHERE delivery_expires_at IS NOT NULL AND body_purged_at IS NULL;
CREATE INDEX IF NOT EXISTS file_versions_history_expiry ON file_versions (delivery_expires_at)
  WHERE delivery_expires_at IS NOT NULL AND expired_at IS NULL;

-- The file version that an attachment message shows, which its body no longer says once it is purged.
CREATE TABLE IF NOT EXISTS history_attachments (
  message_id text PRIMARY KEY REFERENCES messages (id) ON DELETE CASCADE,
  file_id    text NOT NULL REFERENCES files (id) ON DELETE CASCADE,
  version    integer NOT NULL
);
CREATE INDEX IF NOT EXISTS history_attachments_file ON history_attachments (file_id);

-- Every message gets its digest, taken over the database's own rendering of the body so that the client's key order
-- and spacing do not matter. It gets a deadline only under the policy.
CREATE OR REPLACE FUNCTION set_message_delivery_expiry() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  NEW.body_digest := encode(sha256(convert_to(NEW.body::text, 'UTF8')), 'hex');
  IF (SELECT enabled FROM terminal_history_policy) THEN
    NEW.delivery_expires_at := parlivox_now() + interval '14 days';
  END IF;
  RETURN NEW;
END
$$;

DROP TRIGGER IF EXISTS message_delivery_expiry ON messages;
CREATE TRIGGER message_delivery_expiry BEFORE INSERT ON messages FOR EACH ROW
  EXECUTE FUNCTION set_message_delivery_expiry();

-- The events that carry a message share its deadline.
CREATE OR REPLACE FUNCTION set_event_delivery_expiry() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  SELECT delivery_expires_at INTO NEW.delivery_expires_at FROM messages WHERE id = NEW.data ->> 'id';
  RETURN NEW;
END
$$;

DROP TRIGGER IF EXISTS event_delivery_expiry ON events;
CREATE TRIGGER event_delivery_expiry BEFORE INSERT ON events FOR EACH ROW
  WHEN (NEW.type = 'message.created')
  EXECUTE FUNCTION set_event_delivery_expiry();

-- Conversation files get a deadline; personal files are kept.
CREATE OR REPLACE FUNCTION set_attachment_delivery_expiry() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF (SELECT enabled FROM terminal_history_policy)
    AND EXISTS (SELECT FROM files WHERE id = NEW.file_id AND conversation_id IS NOT NULL)
  THEN
    NEW.delivery_expires_at := parlivox_now() + interval '14 days';
  END IF;
  RETURN NEW;
END
$$;

DROP TRIGGER IF EXISTS attachment_delivery_expiry ON file_versions;
CREATE TRIGGER attachment_delivery_expiry BEFORE INSERT ON file_versions FOR EACH ROW
  EXECUTE FUNCTION set_attachment_delivery_expiry();

-- A body that names no usable version shows the file's current one. The pattern keeps the cast from ever failing.
CREATE OR REPLACE FUNCTION record_history_attachment() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
  cited_version text := NEW.body ->> 'file_version';
BEGIN
  INSERT INTO history_attachments (message_id, file_id, version)
  SELECT NEW.id, f.id, COALESCE(substring(cited_version FROM '^[0-9]{1,9}$')::integer, f.version)
  FROM files f
  WHERE f.id = NEW.body ->> 'file_id';
  RETURN NEW;
END
$$;

DROP TRIGGER IF EXISTS message_history_attachment ON messages;
CREATE TRIGGER message_history_attachment AFTER INSERT ON messages FOR EACH ROW
  WHEN (NEW.delivery_expires_at IS NOT NULL AND NEW.kind IN ('image', 'video', 'file', 'voice'))
  EXECUTE FUNCTION record_history_attachment();
