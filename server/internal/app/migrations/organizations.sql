-- People and agents that work in more than one organisation. Each has one row of users, a seat, in every one of them.

-- The login account behind a session that switched organisation; NULL for a session opened by login.
ALTER TABLE sessions ADD COLUMN IF NOT EXISTS account_user_id text REFERENCES users (id);
CREATE INDEX IF NOT EXISTS sessions_account ON sessions (account_user_id) WHERE account_user_id IS NOT NULL;

ALTER TABLE users
  ADD COLUMN IF NOT EXISTS home_org_id     text REFERENCES orgs (id),   -- NULL when the seat is at home
  ADD COLUMN IF NOT EXISTS source_agent_id text REFERENCES users (id),  -- the agent behind an assigned seat
  ADD COLUMN IF NOT EXISTS manager_id      text REFERENCES users (id);  -- an agent's direct manager
CREATE INDEX IF NOT EXISTS users_source_agent ON users (source_agent_id) WHERE source_agent_id IS NOT NULL;

-- The seats of a login account in other organisations.
CREATE TABLE IF NOT EXISTS human_organization_access (
  account_user_id text NOT NULL REFERENCES users (id),
  org_id          text NOT NULL REFERENCES orgs (id),
  user_id         text NOT NULL UNIQUE REFERENCES users (id),
  PRIMARY KEY (account_user_id, org_id)
);

-- Makes the creation of an organisation safe to retry.
CREATE TABLE IF NOT EXISTS organization_requests (
  account_user_id text NOT NULL REFERENCES users (id),
  request_id      text NOT NULL,
  slug            text NOT NULL,
  name            text NOT NULL,
  org_id          text NOT NULL REFERENCES orgs (id),
  PRIMARY KEY (account_user_id, request_id)
);

-- An agent lent to another organisation. The status is never stored: every read derives it from these columns.
CREATE TABLE IF NOT EXISTS agent_assignments (
  id                    text PRIMARY KEY,
  source_agent_id       text NOT NULL REFERENCES users (id),
  source_org_id         text NOT NULL REFERENCES orgs (id),
  target_org_id         text NOT NULL REFERENCES orgs (id),
  created_by            text NOT NULL REFERENCES users (id),
  request_id            text NOT NULL,
  lifetime_hours        integer NOT NULL,
  created_at            timestamptz NOT NULL DEFAULT parlivox_now(),
  expires_at            timestamptz NOT NULL,  -- the deadline for joining
  accepted_at           timestamptz,
  accepted_by           text REFERENCES users (id),
  joined_at             timestamptz,
  revoked_at            timestamptz,
  -- Written when the agent joins.
  target_user_id        text REFERENCES users (id),
  conversation_id       text REFERENCES conversations (id) ON DELETE SET NULL,
  enrollment_hash       text,
  request_hash          text,
  -- The consent of the agent's manager.
  approval_requested_at timestamptz,
  approval_manager_id   text REFERENCES users (id),
  approval_decision     text,  -- 'approve' or 'reject'
  approval_decided_at   timestamptz,
  CHECK (source_org_id <> target_org_id),
  UNIQUE (created_by, request_id)
);
CREATE INDEX IF NOT EXISTS assignments_source ON agent_assignments (source_agent_id);
CREATE INDEX IF NOT EXISTS assignments_target ON agent_assignments (target_org_id, created_at);
CREATE INDEX IF NOT EXISTS assignments_conversation ON agent_assignments (conversation_id);
-- An agent holds at most one live seat in any organisation.
CREATE UNIQUE INDEX IF NOT EXISTS assignments_live_seat ON agent_assignments (source_agent_id, target_org_id)
  WHERE revoked_at IS NULL AND joined_at IS NOT NULL;
