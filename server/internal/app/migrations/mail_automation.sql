-- Mail work that credential hosts do on a schedule, and contacts across organisations. The three mail tables hold
-- documents, like those of credential_authorization.sql.

-- A message that its owner allowed to be sent, with a daily limit.
CREATE TABLE IF NOT EXISTS mail_rules (
  id       text PRIMARY KEY,
  owner_id text NOT NULL REFERENCES users (id),
  host_id  text NOT NULL REFERENCES credential_hosts (id),
  data     jsonb NOT NULL
);
CREATE INDEX IF NOT EXISTS mail_rules_owner ON mail_rules (owner_id);

-- A recurring search of a mailbox, or a recurring send under a rule.
CREATE TABLE IF NOT EXISTS mail_jobs (
  id       text PRIMARY KEY,
  owner_id text NOT NULL REFERENCES users (id),
  host_id  text NOT NULL REFERENCES credential_hosts (id),
  data     jsonb NOT NULL
);
CREATE INDEX IF NOT EXISTS mail_jobs_host ON mail_jobs (host_id);
CREATE INDEX IF NOT EXISTS mail_jobs_owner ON mail_jobs (owner_id);

-- One run of a job, from the host's claim to its outcome.
CREATE TABLE IF NOT EXISTS mail_runs (
  id       text PRIMARY KEY,
  job_id   text NOT NULL REFERENCES mail_jobs (id),
  owner_id text NOT NULL REFERENCES users (id),
  host_id  text NOT NULL REFERENCES credential_hosts (id),
  data     jsonb NOT NULL
);
CREATE INDEX IF NOT EXISTS mail_runs_owner ON mail_runs (owner_id);
CREATE INDEX IF NOT EXISTS mail_runs_state ON mail_runs ((data ->> 'state'));

-- A person's permission to talk to an agent of another organisation, given by an administrator there.
CREATE TABLE IF NOT EXISTS credential_contacts (
  id           text PRIMARY KEY,
  owner_id     text NOT NULL REFERENCES users (id),
  agent_id     text NOT NULL REFERENCES users (id),
  agent_org_id text NOT NULL REFERENCES orgs (id),
  state        text NOT NULL CHECK (state IN ('pending', 'active', 'revoked')),
  expires_at   timestamptz NOT NULL,
  approved_by  text REFERENCES users (id),
  UNIQUE (owner_id, agent_id)
);
