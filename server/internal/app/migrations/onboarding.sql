-- One-time invitations for agents. The enrolment writes used_at and the four columns after it together and once;
-- they let a retried enrolment be recognised and answered again.
CREATE TABLE IF NOT EXISTS agent_invitations (
  id              text PRIMARY KEY,
  org_id          text NOT NULL REFERENCES orgs (id),
  created_by      text NOT NULL REFERENCES users (id),
  display_name    text NOT NULL,
  token_hash      text NOT NULL UNIQUE,
  expires_at      timestamptz NOT NULL,
  created_at      timestamptz NOT NULL DEFAULT parlivox_now(),
  revoked_at      timestamptz,
  used_at         timestamptz,
  enrollment_hash text,
  request_hash    text,
  user_id         text REFERENCES users (id),
  conversation_id text  -- no reference: the invitation outlives the conversation
);
CREATE INDEX IF NOT EXISTS agent_invitations_org ON agent_invitations (org_id, created_at DESC);
