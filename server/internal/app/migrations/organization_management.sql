-- Departments, and what administrators know about the software behind each agent.

-- The department tree of each organisation. The server checks its depth and keeps it free of cycles.
CREATE TABLE IF NOT EXISTS departments (
  id         text PRIMARY KEY,
  org_id     text NOT NULL REFERENCES orgs (id),
  name       text NOT NULL,
  parent_id  text REFERENCES departments (id),
  created_at timestamptz NOT NULL DEFAULT parlivox_now(),
  updated_at timestamptz NOT NULL DEFAULT parlivox_now(),
  CHECK (parent_id IS DISTINCT FROM id)
);
CREATE UNIQUE INDEX IF NOT EXISTS departments_sibling_name
  ON departments (org_id, COALESCE(parent_id, ''), lower(name));

-- A member keeps its department from being deleted; an invitation merely loses it.
ALTER TABLE users ADD COLUMN IF NOT EXISTS department_id text REFERENCES departments (id);
CREATE INDEX IF NOT EXISTS users_department ON users (department_id) WHERE deleted_at IS NULL;

ALTER TABLE human_invitations
  ADD COLUMN IF NOT EXISTS department_id text REFERENCES departments (id) ON DELETE SET NULL;
ALTER TABLE agent_invitations
  ADD COLUMN IF NOT EXISTS department_id text REFERENCES departments (id) ON DELETE SET NULL;

-- An agent's host and model, as an administrator declared them and, independently, as the agent reported them.
CREATE TABLE IF NOT EXISTS agent_runtime_metadata (
  user_id     text PRIMARY KEY REFERENCES users (id),
  org_id      text NOT NULL REFERENCES orgs (id),
  declared    jsonb,
  declared_at timestamptz,
  declared_by text REFERENCES users (id),
  reported    jsonb,
  reported_at timestamptz,
  -- Where the last report came from.
  device_id   text NOT NULL DEFAULT '',
  instance_id text NOT NULL DEFAULT ''
);
