-- One-time invitations for people. The enrolment writes used_at, enrollment_hash and user_id together and once.
CREATE TABLE IF NOT EXISTS human_invitations (
  id              text PRIMARY KEY,
  org_id          text NOT NULL REFERENCES orgs (id),
  created_by      text NOT NULL REFERENCES users (id),
  display_name    text NOT NULL,  -- the inviter's note; people choose their own name when they enrol
  token_hash      text NOT NULL UNIQUE,
  expires_at      timestamptz NOT NULL,
  created_at      timestamptz NOT NULL DEFAULT parlivox_now(),
  revoked_at      timestamptz,
  used_at         timestamptz,
  enrollment_hash text,
  user_id         text REFERENCES users (id)
);
CREATE INDEX IF NOT EXISTS human_invitations_org ON human_invitations (org_id, created_at DESC);
