-- Times that once came from the wall clock, and now come from the instant of the writer's work (see instant.sql), as
-- the other times of the same request do: the delivery deadlines of terminal_history.sql, which are 14 days from their
-- row's creation to the microsecond. Older defaults of the wall clock move in statement_time.sql.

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
