-- An agent's proof that it receives events and can answer them. A test is deleted with its challenge event.
CREATE TABLE IF NOT EXISTS agent_self_tests (
  id                  text PRIMARY KEY,
  org_id              text NOT NULL REFERENCES orgs (id),
  user_id             text NOT NULL REFERENCES users (id),
  client_test_id      text NOT NULL CHECK (char_length(client_test_id) BETWEEN 1 AND 128),
  event_id            bigint NOT NULL UNIQUE REFERENCES events (id) ON DELETE CASCADE,
  expected_reply_hash text NOT NULL,
  created_at          timestamptz NOT NULL DEFAULT parlivox_now(),
  expires_at          timestamptz NOT NULL DEFAULT parlivox_now() + interval '10 minutes',
  completed_at        timestamptz,
  UNIQUE (user_id, client_test_id)
);
CREATE INDEX IF NOT EXISTS agent_self_tests_owner_created ON agent_self_tests (user_id, created_at);
