-- How agents get permission to use a person's credentials. No credential is ever stored here.
--
-- Each record is one JSON document in data; the other columns repeat the fields that references and filters need.
-- Finished records are kept, so the sweeper finds the open ones through the indexes on state. Those are not partial,
-- because only a full index gives the planner statistics about a field of a document.

-- The programs that hold an agent's credentials, each paired by its signing key.
CREATE TABLE IF NOT EXISTS credential_hosts (
  id       text PRIMARY KEY,
  org_id   text NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  agent_id text NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  data     jsonb NOT NULL,
  revoked  boolean NOT NULL DEFAULT false  -- kept equal to the document's
);
CREATE UNIQUE INDEX IF NOT EXISTS credential_host_active_agent ON credential_hosts (agent_id) WHERE NOT revoked;

-- A period in which an agent may ask one owner for permissions.
CREATE TABLE IF NOT EXISTS authorization_sessions (
  id       text PRIMARY KEY,
  org_id   text NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  agent_id text NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  owner_id text NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  host_id  text NOT NULL REFERENCES credential_hosts (id),
  data     jsonb NOT NULL
);
CREATE INDEX IF NOT EXISTS authorization_sessions_state ON authorization_sessions ((data ->> 'state'));
CREATE INDEX IF NOT EXISTS authorization_sessions_owner ON authorization_sessions (owner_id);
CREATE INDEX IF NOT EXISTS authorization_sessions_agent ON authorization_sessions (agent_id);

-- A request for permission to run one invocation of an operation.
CREATE TABLE IF NOT EXISTS authorization_requests (
  id            text PRIMARY KEY,
  session_id    text NOT NULL REFERENCES authorization_sessions (id),
  invocation_id text NOT NULL UNIQUE,
  data          jsonb NOT NULL
);
CREATE INDEX IF NOT EXISTS authorization_requests_state ON authorization_requests ((data ->> 'state'));
CREATE INDEX IF NOT EXISTS authorization_requests_session ON authorization_requests (session_id);

-- What an owner allowed: once, for a session, or until revoked.
CREATE TABLE IF NOT EXISTS authorization_grants (
  id       text PRIMARY KEY,
  org_id   text NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  owner_id text NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  agent_id text NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  host_id  text NOT NULL REFERENCES credential_hosts (id),
  data     jsonb NOT NULL
);
CREATE INDEX IF NOT EXISTS authorization_grants_match ON authorization_grants (org_id, owner_id, agent_id, host_id);

-- The run of an approved request; there is never a second one.
CREATE TABLE IF NOT EXISTS authorization_executions (
  id         text PRIMARY KEY,
  request_id text NOT NULL UNIQUE REFERENCES authorization_requests (id),
  session_id text NOT NULL REFERENCES authorization_sessions (id),
  data       jsonb NOT NULL
);
CREATE INDEX IF NOT EXISTS authorization_executions_state ON authorization_executions ((data ->> 'state'));

-- An owner's account with an outside service, whose credential a host holds.
CREATE TABLE IF NOT EXISTS credential_connections (
  id       text PRIMARY KEY,
  org_id   text NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  owner_id text NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  agent_id text NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  host_id  text NOT NULL REFERENCES credential_hosts (id),
  data     jsonb NOT NULL
);
CREATE INDEX IF NOT EXISTS credential_connections_owner ON credential_connections (owner_id);
CREATE INDEX IF NOT EXISTS credential_connections_host ON credential_connections (host_id);

-- What happened to an owner's authorizations, in order.
CREATE TABLE IF NOT EXISTS authorization_audit (
  seq        bigserial PRIMARY KEY,
  org_id     text NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  owner_id   text NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  actor_id   text REFERENCES users (id),
  object_id  text NOT NULL,
  event      text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT parlivox_now()
);
CREATE INDEX IF NOT EXISTS authorization_audit_owner ON authorization_audit (owner_id, seq);

-- An expiry has no actor, whatever shape an existing table had.
ALTER TABLE authorization_audit ALTER COLUMN actor_id DROP NOT NULL;
