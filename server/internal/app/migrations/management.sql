-- The management console's grants, hosts and orders, and the audit trail that records every change to them.

-- The audit trail. It has no references, so a row can name anything, even the target of a refused request.
CREATE TABLE IF NOT EXISTS management_audit (
  id         bigserial PRIMARY KEY,
  org_id     text NOT NULL DEFAULT '',
  host_id    text NOT NULL DEFAULT '',
  actor_id   text NOT NULL,
  request_id text NOT NULL,
  action     text NOT NULL,
  target_id  text NOT NULL,
  outcome    text NOT NULL,  -- 'succeeded', 'rejected' or 'failed'
  details    jsonb NOT NULL DEFAULT '{}',
  created_at timestamptz NOT NULL DEFAULT parlivox_now()
);
CREATE INDEX IF NOT EXISTS management_audit_org ON management_audit (org_id, id);
CREATE INDEX IF NOT EXISTS management_audit_host ON management_audit (host_id, id);

-- Makes the creation of an agent through the console safe to retry.
CREATE TABLE IF NOT EXISTS management_creations (
  actor_id        text NOT NULL REFERENCES users (id),
  request_id      text NOT NULL,
  request_hash    text NOT NULL,
  enrollment_hash text NOT NULL,
  user_id         text NOT NULL REFERENCES users (id),
  created_at      timestamptz NOT NULL DEFAULT parlivox_now(),
  PRIMARY KEY (actor_id, request_id)
);

-- Capabilities that an administrator gave an agent over one organisation, one host or the whole platform.
CREATE TABLE IF NOT EXISTS management_grants (
  id           text PRIMARY KEY,
  org_id       text NOT NULL DEFAULT '',
  host_id      text NOT NULL DEFAULT '',
  subject_id   text NOT NULL REFERENCES users (id),
  scope        text NOT NULL CHECK (scope IN ('organization', 'platform', 'host')),
  capabilities text[] NOT NULL,
  granted_by   text NOT NULL REFERENCES users (id),
  reason       text NOT NULL,
  expires_at   timestamptz NOT NULL,
  revoked_at   timestamptz,
  created_at   timestamptz NOT NULL DEFAULT parlivox_now(),
  request_id   text,
  request_hash text,
  CHECK (
    (scope = 'organization' AND org_id <> '' AND host_id = '')
    OR (scope = 'platform' AND org_id = '' AND host_id = '')
    OR (scope = 'host' AND org_id = '' AND host_id <> '')
  )
);
CREATE UNIQUE INDEX IF NOT EXISTS management_grants_request ON management_grants (granted_by, request_id);
CREATE INDEX IF NOT EXISTS management_grants_subject ON management_grants (subject_id) WHERE revoked_at IS NULL;

-- Machines that run agents, each operated by its node agent.
CREATE TABLE IF NOT EXISTS management_hosts (
  id         text PRIMARY KEY,  -- chosen by the administrator
  node_id    text NOT NULL REFERENCES users (id),
  created_by text NOT NULL REFERENCES users (id),
  reason     text NOT NULL,
  revoked_at timestamptz,
  created_at timestamptz NOT NULL DEFAULT parlivox_now()
);
-- An agent is the node of at most one active host, but of any number of revoked ones.
ALTER TABLE management_hosts DROP CONSTRAINT IF EXISTS management_hosts_node_id_key;
CREATE UNIQUE INDEX IF NOT EXISTS management_hosts_active_node ON management_hosts (node_id) WHERE revoked_at IS NULL;

-- The host that each agent runs on.
CREATE TABLE IF NOT EXISTS management_host_members (
  user_id    text PRIMARY KEY REFERENCES users (id),
  host_id    text NOT NULL REFERENCES management_hosts (id),
  bound_by   text NOT NULL REFERENCES users (id),
  reason     text NOT NULL,
  updated_at timestamptz NOT NULL DEFAULT parlivox_now()
);
CREATE INDEX IF NOT EXISTS management_members_host ON management_host_members (host_id, user_id);

-- Orders given to agents. Every update must raise version, because each one adds a report under that number.
CREATE TABLE IF NOT EXISTS management_orders (
  id           text PRIMARY KEY,
  org_id       text NOT NULL REFERENCES orgs (id),
  host_id      text NOT NULL DEFAULT '',
  created_by   text NOT NULL REFERENCES users (id),
  assignee_id  text NOT NULL REFERENCES users (id),
  request_id   text NOT NULL,
  request_hash text NOT NULL,
  action       text NOT NULL CHECK (
                 action IN ('task', 'decision', 'host.create_employee', 'host.destroy_employee',
                            'host.restart_employee')),
  instruction  text NOT NULL,
  reason       text NOT NULL,
  status       text NOT NULL CHECK (status IN ('pending', 'approved', 'running', 'completed', 'failed', 'cancelled')),
  approved_by  text NOT NULL DEFAULT '',
  approved_at  timestamptz,
  summary      text NOT NULL DEFAULT '',
  version      integer NOT NULL DEFAULT 1,
  expires_at   timestamptz NOT NULL,
  created_at   timestamptz NOT NULL DEFAULT parlivox_now(),
  updated_at   timestamptz NOT NULL DEFAULT parlivox_now(),
  UNIQUE (created_by, request_id)
);
CREATE INDEX IF NOT EXISTS management_orders_assignee ON management_orders (assignee_id, created_at, id);
CREATE INDEX IF NOT EXISTS management_orders_org ON management_orders (org_id, host_id, created_at, id);

-- Every version of every order. Only management_audit_change writes here.
CREATE TABLE IF NOT EXISTS management_order_reports (
  order_id   text NOT NULL REFERENCES management_orders (id),
  version    integer NOT NULL,
  actor_id   text NOT NULL,
  status     text NOT NULL,
  summary    text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT parlivox_now(),
  PRIMARY KEY (order_id, version)
);

-- The reason given for an assignment that was made through the console.
ALTER TABLE agent_assignments ADD COLUMN IF NOT EXISTS management_reason text NOT NULL DEFAULT '';

-- The audit trail and the order reports can only grow.
CREATE OR REPLACE FUNCTION management_audit_immutable() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  RAISE EXCEPTION 'audit records are append only';
END
$$;

DROP TRIGGER IF EXISTS management_audit_immutable ON management_audit;
CREATE TRIGGER management_audit_immutable BEFORE UPDATE OR DELETE OR TRUNCATE ON management_audit
  FOR EACH STATEMENT EXECUTE FUNCTION management_audit_immutable();

DROP TRIGGER IF EXISTS management_reports_immutable ON management_order_reports;
CREATE TRIGGER management_reports_immutable BEFORE UPDATE OR DELETE OR TRUNCATE ON management_order_reports
  FOR EACH STATEMENT EXECUTE FUNCTION management_audit_immutable();

-- Writes the audit row for one inserted or updated row. Who acted, in which request and under which authority comes
-- from the parlivox.* settings of the transaction. Details are copied field by field, never as whole rows, so that
-- digests of secrets and the instructions of orders stay out of the trail. On an insert the fields of OLD are NULL.
CREATE OR REPLACE FUNCTION management_audit_change() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
  actor   text := COALESCE(NULLIF(current_setting('parlivox.actor_id', true), ''), 'system');
  request text := NULLIF(current_setting('parlivox.request_id', true), '');
  label   text := COALESCE(current_setting('parlivox.authorization_id', true), '');
  verb    text := TG_TABLE_NAME || '.' || lower(TG_OP);
  org     text;
  host    text;
  target  text;
  facts   jsonb;
BEGIN
  CASE TG_TABLE_NAME
  WHEN 'users' THEN
    verb := CASE
      WHEN TG_OP = 'INSERT' THEN CASE WHEN NEW.kind = 'agent' THEN 'employee.created' END
      WHEN NEW.deleted_at IS DISTINCT FROM OLD.deleted_at AND NEW.kind = 'agent' THEN 'employee.destroyed'
      WHEN NEW.role <> OLD.role THEN 'member.role_changed'
      WHEN NEW.manager_id IS DISTINCT FROM OLD.manager_id THEN 'employee.manager_changed'
      WHEN NEW.tier <> OLD.tier THEN 'employee.tier_changed'
    END;
    IF verb IS NULL THEN
      RETURN NEW;
    END IF;
    org := NEW.org_id;
    host := (SELECT host_id FROM management_host_members WHERE user_id = NEW.id);
    target := NEW.id;
    facts := jsonb_build_object(
      'kind', NEW.kind,
      'old_role', OLD.role, 'role', NEW.role,
      'old_manager_id', OLD.manager_id, 'manager_id', NEW.manager_id,
      'source_agent_id', NEW.source_agent_id,
      'old_tier', COALESCE(OLD.tier, 'business'), 'tier', NEW.tier,
      'reason', COALESCE(current_setting('parlivox.tier_reason', true), ''));

  WHEN 'management_grants' THEN
    org := NEW.org_id;
    host := NEW.host_id;
    target := NEW.id;
    facts := jsonb_build_object(
      'subject_id', NEW.subject_id, 'scope', NEW.scope, 'capabilities', NEW.capabilities,
      'granted_by', NEW.granted_by, 'expires_at', NEW.expires_at, 'revoked_at', NEW.revoked_at,
      'reason', NEW.reason);

  WHEN 'management_hosts' THEN
    host := NEW.id;
    target := NEW.id;
    facts := jsonb_build_object(
      'old_node_id', OLD.node_id, 'node_id', NEW.node_id, 'revoked_at', NEW.revoked_at, 'reason', NEW.reason);

  WHEN 'management_host_members' THEN
    org := (SELECT org_id FROM users WHERE id = NEW.user_id);
    host := NEW.host_id;
    target := NEW.user_id;
    facts := jsonb_build_object('old_host_id', OLD.host_id, 'bound_by', NEW.bound_by, 'reason', NEW.reason);

  WHEN 'management_orders' THEN
    org := NEW.org_id;
    host := NEW.host_id;
    target := NEW.id;
    facts := jsonb_build_object(
      'action', NEW.action, 'assignee_id', NEW.assignee_id,
      'created_by', NEW.created_by, 'approved_by', NEW.approved_by,
      'old_status', OLD.status, 'status', NEW.status, 'version', NEW.version,
      'reason', NEW.reason, 'request_hash', NEW.request_hash);
    INSERT INTO management_order_reports (order_id, version, actor_id, status, summary)
    VALUES (NEW.id, NEW.version, actor, NEW.status, NEW.summary);

  WHEN 'agent_assignments' THEN
    org := NEW.source_org_id;
    target := NEW.id;
    facts := jsonb_build_object(
      'source_agent_id', NEW.source_agent_id, 'target_org_id', NEW.target_org_id,
      'target_user_id', NEW.target_user_id, 'created_by', NEW.created_by, 'accepted_by', NEW.accepted_by,
      'revoked_at', NEW.revoked_at, 'joined_at', NEW.joined_at, 'reason', NEW.management_reason,
      'approval_manager_id', NEW.approval_manager_id, 'approval_decision', NEW.approval_decision,
      'approval_requested_at', NEW.approval_requested_at::text, 'approval_decided_at', NEW.approval_decided_at::text);
  END CASE;

  INSERT INTO management_audit (org_id, host_id, actor_id, request_id, action, target_id, outcome, details)
  VALUES (
    COALESCE(org, ''), COALESCE(host, ''), actor, COALESCE(request, 'transaction:' || pg_current_xact_id()::text),
    verb, target, 'succeeded', facts || jsonb_build_object('authorization_id', label));
  RETURN NEW;
END
$$;

-- The trigger on users is in employee_tiers.sql, which adds the last of the columns that it watches.

DROP TRIGGER IF EXISTS management_grants_audit ON management_grants;
CREATE TRIGGER management_grants_audit AFTER INSERT OR UPDATE ON management_grants
  FOR EACH ROW EXECUTE FUNCTION management_audit_change();

DROP TRIGGER IF EXISTS management_hosts_audit ON management_hosts;
CREATE TRIGGER management_hosts_audit AFTER INSERT OR UPDATE ON management_hosts
  FOR EACH ROW EXECUTE FUNCTION management_audit_change();

DROP TRIGGER IF EXISTS management_bindings_audit ON management_host_members;
CREATE TRIGGER management_bindings_audit AFTER INSERT OR UPDATE ON management_host_members
  FOR EACH ROW EXECUTE FUNCTION management_audit_change();

DROP TRIGGER IF EXISTS management_orders_audit ON management_orders;
CREATE TRIGGER management_orders_audit AFTER INSERT OR UPDATE ON management_orders
  FOR EACH ROW EXECUTE FUNCTION management_audit_change();

DROP TRIGGER IF EXISTS management_assignments_audit ON agent_assignments;
CREATE TRIGGER management_assignments_audit AFTER INSERT OR UPDATE ON agent_assignments
  FOR EACH ROW EXECUTE FUNCTION management_audit_change();
