-- Marks each member whose standing as a caller may have changed, with the transaction that changed it, so that open
-- event sockets need to check again only the callers that a commit may have touched. The marks cover every column
-- that the caller check reads: the member's organisation, kind, role, deletion and agent token; its sessions' tokens,
-- expiry and login account; and its devices' instances.
--
-- A transaction's id is drawn at its first write, and transactions commit in any order. So a reader remembers the
-- oldest transaction still running when it looked (`pg_snapshot_xmin`), and reads the marks from that one on next
-- time: whatever it did not see then has an id at least as high, whichever process wrote it.
CREATE TABLE IF NOT EXISTS caller_changes (
  user_id text PRIMARY KEY,
  changed xid8 NOT NULL
);
CREATE INDEX IF NOT EXISTS caller_changes_changed ON caller_changes (changed);

CREATE OR REPLACE FUNCTION mark_caller_change() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
  changed_ids text[];
BEGIN
  IF TG_TABLE_NAME = 'users' THEN
    changed_ids := CASE TG_OP WHEN 'INSERT' THEN ARRAY[NEW.id] WHEN 'UPDATE' THEN ARRAY[OLD.id, NEW.id] ELSE ARRAY[OLD.id] END;
  ELSE
    changed_ids := CASE TG_OP
      WHEN 'INSERT' THEN ARRAY[NEW.user_id] WHEN 'UPDATE' THEN ARRAY[OLD.user_id, NEW.user_id] ELSE ARRAY[OLD.user_id]
    END;
  END IF;
  -- A second change in the same transaction finds its mark made.
  INSERT INTO caller_changes AS c (user_id, changed)
  SELECT DISTINCT id, pg_current_xact_id() FROM unnest(changed_ids) AS id
  ON CONFLICT (user_id) DO UPDATE SET changed = excluded.changed WHERE c.changed <> excluded.changed;
  RETURN NULL;
END
$$;

-- Each names its columns, and compares them, so that the constant updates of presence and of cursors never call the
-- function. A new session or member takes nothing from a caller; a new device does once it holds an instance.
DROP TRIGGER IF EXISTS caller_change_user ON users;
CREATE TRIGGER caller_change_user AFTER UPDATE OF id, org_id, kind, role, deleted_at, agent_token_hash ON users
  FOR EACH ROW
  WHEN ((OLD.id, OLD.org_id, OLD.kind, OLD.role, OLD.deleted_at, OLD.agent_token_hash)
        IS DISTINCT FROM (NEW.id, NEW.org_id, NEW.kind, NEW.role, NEW.deleted_at, NEW.agent_token_hash))
  EXECUTE FUNCTION mark_caller_change();
DROP TRIGGER IF EXISTS caller_change_user_removal ON users;
CREATE TRIGGER caller_change_user_removal AFTER DELETE ON users FOR EACH ROW EXECUTE FUNCTION mark_caller_change();

DROP TRIGGER IF EXISTS caller_change_session ON sessions;
CREATE TRIGGER caller_change_session AFTER UPDATE OF user_id, token_hash, expires_at, account_user_id ON sessions
  FOR EACH ROW
  WHEN ((OLD.user_id, OLD.token_hash, OLD.expires_at, OLD.account_user_id)
        IS DISTINCT FROM (NEW.user_id, NEW.token_hash, NEW.expires_at, NEW.account_user_id))
  EXECUTE FUNCTION mark_caller_change();
DROP TRIGGER IF EXISTS caller_change_session_removal ON sessions;
CREATE TRIGGER caller_change_session_removal AFTER DELETE ON sessions FOR EACH ROW
  EXECUTE FUNCTION mark_caller_change();

DROP TRIGGER IF EXISTS caller_change_device_lease ON devices;
CREATE TRIGGER caller_change_device_lease AFTER INSERT ON devices FOR EACH ROW
  WHEN (NEW.instance_id <> '')
  EXECUTE FUNCTION mark_caller_change();
DROP TRIGGER IF EXISTS caller_change_device ON devices;
CREATE TRIGGER caller_change_device AFTER UPDATE OF user_id, device_id, instance_id ON devices
  FOR EACH ROW
  WHEN ((OLD.user_id, OLD.device_id, OLD.instance_id) IS DISTINCT FROM (NEW.user_id, NEW.device_id, NEW.instance_id))
  EXECUTE FUNCTION mark_caller_change();
DROP TRIGGER IF EXISTS caller_change_device_removal ON devices;
CREATE TRIGGER caller_change_device_removal AFTER DELETE ON devices FOR EACH ROW
  WHEN (OLD.instance_id <> '')
  EXECUTE FUNCTION mark_caller_change();
