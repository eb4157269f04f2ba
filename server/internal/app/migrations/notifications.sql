-- Turns events into push jobs, inside the transaction that emits them.

ALTER TABLE sessions ADD COLUMN IF NOT EXISTS push_messages_enabled boolean NOT NULL DEFAULT true;

-- Queues each event worth a push for each of its recipient's phones, for all the rows of one insert at once: somebody
-- else's message or authorization request, and a call that rings for the recipient. A call rings even where message
-- pushes are switched off.
CREATE OR REPLACE FUNCTION enqueue_notification() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO push_delivery (event_id, session_id)
  SELECT e.id, s.id
  FROM inserted e JOIN sessions s ON s.user_id = e.user_id
  WHERE ((e.type IN ('message.created', 'authorization.requested')
           AND COALESCE(e.data ->> 'sender_id', '') <> e.user_id)
         OR (e.type = 'call.updated' AND e.data ->> 'state' = 'ringing' AND e.data ->> 'callee_id' = e.user_id))
    AND s.push_provider = 'getui' AND s.push_id <> ''
    AND s.expires_at > parlivox_now()
    AND (s.push_messages_enabled OR e.type = 'call.updated')
  ORDER BY e.id, s.id
  ON CONFLICT DO NOTHING;
  RETURN NULL;
END
$$;

-- Once for each statement, not for each row: a message to a group writes an event for every member.
DROP TRIGGER IF EXISTS event_notification ON events;
CREATE TRIGGER event_notification AFTER INSERT ON events REFERENCING NEW TABLE AS inserted
  FOR EACH STATEMENT EXECUTE FUNCTION enqueue_notification();
