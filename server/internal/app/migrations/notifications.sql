-- Turns events into push jobs, inside the transaction that emits them.

ALTER TABLE sessions ADD COLUMN IF NOT EXISTS push_messages_enabled boolean NOT NULL DEFAULT true;

-- Queues the event for each of its recipient's phones. A call rings even where message pushes are switched off.
CREATE OR REPLACE FUNCTION enqueue_notification() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO push_delivery (event_id, session_id)
  SELECT NEW.id, s.id
  FROM sessions s
  WHERE s.user_id = NEW.user_id
    AND s.push_provider = 'getui' AND s.push_id <> ''
    AND s.expires_at > statement_timestamp()
    AND (s.push_messages_enabled OR NEW.type = 'call.updated')
  ON CONFLICT DO NOTHING;
  RETURN NEW;
END
$$;

-- Worth a push: somebody else's message or authorization request, and a call that rings for the recipient.
-- Deciding that here spares all other events the call of the function.
DROP TRIGGER IF EXISTS event_notification ON events;
CREATE TRIGGER event_notification AFTER INSERT ON events FOR EACH ROW
  WHEN (
    (NEW.type IN ('message.created', 'authorization.requested')
      AND COALESCE(NEW.data ->> 'sender_id', '') <> NEW.user_id)
    OR (NEW.type = 'call.updated' AND NEW.data ->> 'state' = 'ringing' AND NEW.data ->> 'callee_id' = NEW.user_id)
  )
  EXECUTE FUNCTION enqueue_notification();
