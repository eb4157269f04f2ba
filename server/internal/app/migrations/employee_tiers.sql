-- An agent's tier grants nothing itself: it is the ceiling of what platform and host grants may give the agent.

ALTER TABLE users ADD COLUMN IF NOT EXISTS tier text NOT NULL DEFAULT 'business';

DO $$
BEGIN
  ALTER TABLE users ADD CONSTRAINT users_tier_check CHECK (tier IN ('business', 'operations', 'management'));
EXCEPTION WHEN duplicate_object THEN
  NULL;
END
$$;

-- Names the columns whose changes are audited, so that the constant updates of last_seen never call the function.
DROP TRIGGER IF EXISTS management_users_audit ON users;
CREATE TRIGGER management_users_audit AFTER INSERT OR UPDATE OF deleted_at, role, manager_id, tier ON users
  FOR EACH ROW EXECUTE FUNCTION management_audit_change();
