-- Forms through which a person hands a secret to an agent's host. The server sees only a sealed envelope.

-- Holds both broker-signed secure inputs and host-signed credential forms; the latter have protocol_version 2 in
-- their metadata.
CREATE TABLE IF NOT EXISTS secure_inputs (
  id              text PRIMARY KEY,
  org_id          text NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  conversation_id text NOT NULL REFERENCES conversations (id) ON DELETE CASCADE,
  agent_id        text NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  human_id        text NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  metadata        jsonb NOT NULL,
  state           text NOT NULL DEFAULT 'pending' CHECK (
                    state IN ('pending', 'submitted', 'consuming', 'completed', 'failed', 'cancelled', 'expired')),
  envelope        jsonb,  -- present only while the form is submitted
  expires_at      timestamptz NOT NULL DEFAULT parlivox_now() + interval '10 minutes'
);
CREATE INDEX IF NOT EXISTS secure_inputs_expiry ON secure_inputs (state, expires_at);
CREATE INDEX IF NOT EXISTS secure_inputs_agent ON secure_inputs (agent_id, expires_at);
CREATE INDEX IF NOT EXISTS secure_inputs_conversation ON secure_inputs (conversation_id);

-- The Ed25519 public key (base64) of the broker that signs an agent's secure inputs.
CREATE TABLE IF NOT EXISTS secure_input_brokers (
  agent_id    text PRIMARY KEY REFERENCES users (id) ON DELETE CASCADE,
  org_id      text NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  signing_key text NOT NULL,
  updated_by  text NOT NULL REFERENCES users (id),
  updated_at  timestamptz NOT NULL DEFAULT parlivox_now()
);
