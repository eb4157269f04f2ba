-- The core of the schema: tenants, members, logins, conversations, messages and the event stream.
--
-- Every script in this folder runs at every start, in a fixed order and inside one transaction, so each statement
-- must change nothing the second time. Identifiers are text made by the server; secrets are stored only as digests.

-- Keeps the "already exists, skipping" notices of a restart out of the log.
SET LOCAL client_min_messages = warning;

-- The scripts lock most tables even when they change nothing. Taken one by one, those locks would deadlock with the
-- queries of a process that is already serving, so all are taken here. Only the first is waited for patiently. If a
-- later one is busy, every lock is given back long before a deadlock would be declared, and the busy one goes first.
DO $$
DECLARE
  usual_timeout text := current_setting('lock_timeout');
  relations regclass[] := ARRAY(
    SELECT oid FROM pg_class
    WHERE relnamespace = (SELECT oid FROM pg_namespace WHERE nspname = current_schema())
      AND relkind IN ('r', 'v') AND pg_has_role(relowner, 'USAGE')
    ORDER BY oid);
  relation regclass;
BEGIN
  LOOP
    BEGIN
      FOREACH relation IN ARRAY relations LOOP
        -- A view counts as several locks, because locking it locks its tables too.
        IF relation <> relations[1] OR (SELECT relkind = 'v' FROM pg_class WHERE oid = relation) THEN
          SET LOCAL lock_timeout = '20ms';
        END IF;
        EXECUTE format('LOCK TABLE %s IN ACCESS EXCLUSIVE MODE', relation);
      END LOOP;
      EXIT;
    EXCEPTION WHEN lock_not_available THEN
      relations := relation || array_remove(relations, relation);
    END;
  END LOOP;
  PERFORM set_config('lock_timeout', usual_timeout, true);
END
$$;

-- Records when the database was first set up. It never decides which scripts run.
CREATE TABLE IF NOT EXISTS schema_migrations (
  version    integer PRIMARY KEY,
  applied_at timestamptz NOT NULL DEFAULT parlivox_now()
);

-- The tenants.
CREATE TABLE IF NOT EXISTS orgs (
  id         text PRIMARY KEY,
  slug       text NOT NULL UNIQUE,
  name       text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT parlivox_now()
);

-- One row per seat of a person or agent in an organisation. Rows are only ever soft-deleted.
CREATE TABLE IF NOT EXISTS users (
  id               text PRIMARY KEY,
  org_id           text NOT NULL REFERENCES orgs (id),
  username         text NOT NULL,
  display_name     text NOT NULL,
  kind             text NOT NULL CHECK (kind IN ('human', 'agent')),
  role             text NOT NULL DEFAULT 'member' CHECK (role IN ('admin', 'member')),
  password_hash    text NOT NULL DEFAULT '',  -- bcrypt; empty for a seat that cannot log in
  agent_token_hash text UNIQUE,
  realtime_audio   boolean NOT NULL DEFAULT false,
  last_seen        timestamptz,  -- rewritten constantly: left unindexed so that those updates touch no index
  avatar_id        text NOT NULL DEFAULT '',
  video_input      boolean NOT NULL DEFAULT false,
  video_output     boolean NOT NULL DEFAULT false,
  UNIQUE (org_id, username)
);

-- People can always take part in video calls; only agents have to declare it.
UPDATE users SET video_input = true, video_output = true
WHERE kind = 'human' AND NOT (video_input AND video_output);

-- A member's picture. The row is current only while its avatar_id equals the one in users.
CREATE TABLE IF NOT EXISTS user_avatars (
  user_id    text PRIMARY KEY REFERENCES users (id),
  avatar_id  text NOT NULL UNIQUE,
  mime       text NOT NULL CHECK (mime IN ('image/png', 'image/jpeg')),
  size       bigint NOT NULL CHECK (size > 0 AND size <= 2097152),
  created_at timestamptz NOT NULL DEFAULT parlivox_now()
);

-- One row per device of a seat, with that device's position in the event stream.
CREATE TABLE IF NOT EXISTS devices (
  user_id          text NOT NULL REFERENCES users (id),
  device_id        text NOT NULL,
  machine_name     text NOT NULL DEFAULT '',
  instance_id      text NOT NULL DEFAULT '',  -- the agent instance that holds the lease, if any
  last_seen        timestamptz NOT NULL DEFAULT parlivox_now(),
  ack_cursor       bigint NOT NULL DEFAULT 0,
  delivered_cursor bigint NOT NULL DEFAULT 0,
  PRIMARY KEY (user_id, device_id)
);

-- One row per login of a person on a device, with the phone that it pushes to.
CREATE TABLE IF NOT EXISTS sessions (
  id            text PRIMARY KEY,
  user_id       text NOT NULL REFERENCES users (id),
  device_id     text NOT NULL,
  token_hash    text NOT NULL UNIQUE,
  expires_at    timestamptz NOT NULL,
  push_provider text NOT NULL DEFAULT '',
  push_id       text NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS sessions_expiry ON sessions (expires_at);
CREATE INDEX IF NOT EXISTS sessions_user ON sessions (user_id, device_id);
CREATE INDEX IF NOT EXISTS sessions_push_id ON sessions (push_id);

-- Direct conversations and groups. direct_key, the two member ids sorted and joined by ':', makes a pair's plain
-- direct conversation unique; it is NULL for groups and for the further sessions of a pair.
CREATE TABLE IF NOT EXISTS conversations (
  id                text PRIMARY KEY,
  org_id            text NOT NULL REFERENCES orgs (id),
  kind              text NOT NULL CHECK (kind IN ('direct', 'group')),
  title             text NOT NULL,
  owner_id          text NOT NULL REFERENCES users (id),
  seq               bigint NOT NULL DEFAULT 0,  -- of the newest message
  automation_paused boolean NOT NULL DEFAULT false,
  agent_streak      integer NOT NULL DEFAULT 0,  -- agent messages since a person last spoke
  direct_key        text,
  created_at        timestamptz NOT NULL DEFAULT parlivox_now(),
  UNIQUE (org_id, direct_key)
);

-- Who is in which conversation.
CREATE TABLE IF NOT EXISTS conversation_members (
  conversation_id text NOT NULL REFERENCES conversations (id),
  user_id         text NOT NULL REFERENCES users (id),
  joined_at       timestamptz NOT NULL DEFAULT parlivox_now(),
  PRIMARY KEY (conversation_id, user_id)
);
CREATE INDEX IF NOT EXISTS conversation_members_user ON conversation_members (user_id, conversation_id);

-- Messages, numbered without gaps within their conversation. A sender's client_message_id makes retries safe.
CREATE TABLE IF NOT EXISTS messages (
  id                text PRIMARY KEY,
  conversation_id   text NOT NULL REFERENCES conversations (id),
  seq               bigint NOT NULL,
  sender_id         text NOT NULL REFERENCES users (id),
  client_message_id text NOT NULL,
  kind              text NOT NULL,
  body              jsonb NOT NULL,
  reply_to          text REFERENCES messages (id),
  created_at        timestamptz NOT NULL DEFAULT parlivox_now(),
  CONSTRAINT messages_conversation_seq UNIQUE (conversation_id, seq),  -- its index also serves the history
  UNIQUE (sender_id, client_message_id)
);
-- Deleting a row looks for the rows that refer to it. Here and in later scripts such columns are indexed, or deleting
-- a conversation would scan a whole table for every row that it removes.
CREATE INDEX IF NOT EXISTS messages_reply_to ON messages (reply_to) WHERE reply_to IS NOT NULL;

-- The event stream: one row per event and recipient, read in the order of id.
CREATE TABLE IF NOT EXISTS events (
  id              bigserial PRIMARY KEY,
  org_id          text NOT NULL REFERENCES orgs (id),  -- the recipient's organisation
  user_id         text NOT NULL REFERENCES users (id),
  conversation_id text REFERENCES conversations (id),
  type            text NOT NULL,
  data            jsonb NOT NULL,
  created_at      timestamptz NOT NULL DEFAULT parlivox_now()
);
CREATE INDEX IF NOT EXISTS events_user_cursor ON events (user_id, id);
CREATE INDEX IF NOT EXISTS events_conversation ON events (conversation_id) WHERE conversation_id IS NOT NULL;

-- The lease of an agent's voice runtime, and the video that this runtime can take and make.
CREATE TABLE IF NOT EXISTS agent_audio_sessions (
  user_id      text PRIMARY KEY REFERENCES users (id),
  org_id       text NOT NULL REFERENCES orgs (id),
  device_id    text NOT NULL,
  instance_id  text NOT NULL,
  runtime_id   text NOT NULL,
  ready        boolean NOT NULL DEFAULT false,
  expires_at   timestamptz NOT NULL,
  updated_at   timestamptz NOT NULL DEFAULT parlivox_now(),
  video_input  boolean NOT NULL DEFAULT false,
  video_output boolean NOT NULL DEFAULT false
);
CREATE INDEX IF NOT EXISTS agent_audio_sessions_expiry ON agent_audio_sessions (expires_at) WHERE ready;
