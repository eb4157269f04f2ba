-- Files, calls, agent tasks and the push queue.

-- Files and folders. size, mime and version copy the current row of file_versions and change together with it.
CREATE TABLE IF NOT EXISTS files (
  id              text PRIMARY KEY,
  org_id          text NOT NULL REFERENCES orgs (id),
  conversation_id text REFERENCES conversations (id),  -- NULL for a personal file
  parent_id       text REFERENCES files (id),
  name            text NOT NULL,
  is_folder       boolean NOT NULL DEFAULT false,
  size            bigint NOT NULL DEFAULT 0,
  mime            text NOT NULL DEFAULT 'application/octet-stream',
  version         integer NOT NULL DEFAULT 1,
  owner_id        text NOT NULL REFERENCES users (id),
  created_at      timestamptz NOT NULL DEFAULT parlivox_now()
);
CREATE INDEX IF NOT EXISTS files_scope ON files (org_id, conversation_id, parent_id);
CREATE INDEX IF NOT EXISTS files_conversation ON files (conversation_id) WHERE conversation_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS files_parent ON files (parent_id) WHERE parent_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS files_personal ON files (owner_id) WHERE conversation_id IS NULL;

-- Every stored version of a file. Copies share a blob, so several rows may have the same storage_key.
CREATE TABLE IF NOT EXISTS file_versions (
  file_id     text NOT NULL REFERENCES files (id) ON DELETE CASCADE,
  version     integer NOT NULL,
  storage_key text NOT NULL,
  size        bigint NOT NULL,
  mime        text NOT NULL,
  created_at  timestamptz NOT NULL DEFAULT parlivox_now(),
  PRIMARY KEY (file_id, version)
);
-- Finds the other users of a blob and, thanks to the operator class, all remote blobs by their prefix.
CREATE INDEX IF NOT EXISTS file_versions_storage_key ON file_versions (storage_key text_pattern_ops);

-- Calls between the two members of a direct conversation. 'ringing' and 'accepted' are live, the other states final.
CREATE TABLE IF NOT EXISTS calls (
  id                  text PRIMARY KEY,
  org_id              text NOT NULL REFERENCES orgs (id),
  conversation_id     text NOT NULL REFERENCES conversations (id),
  caller_id           text NOT NULL REFERENCES users (id),
  callee_id           text NOT NULL REFERENCES users (id),
  client_call_id      text NOT NULL,
  state               text NOT NULL
                      CHECK (state IN ('ringing', 'accepted', 'rejected', 'cancelled', 'ended', 'missed')),
  created_at          timestamptz NOT NULL DEFAULT parlivox_now(),
  expires_at          timestamptz NOT NULL,  -- the end of ringing
  accepted_at         timestamptz,
  ended_at            timestamptz,
  media_closed        boolean NOT NULL DEFAULT false,  -- the media room is known to be gone
  record_written      boolean NOT NULL DEFAULT false,  -- the call_record message exists
  mode                text NOT NULL DEFAULT 'audio' CHECK (mode IN ('audio', 'video')),
  -- What each party could do when the call was made.
  caller_video_input  boolean NOT NULL DEFAULT false,
  caller_video_output boolean NOT NULL DEFAULT false,
  callee_video_input  boolean NOT NULL DEFAULT false,
  callee_video_output boolean NOT NULL DEFAULT false,
  UNIQUE (caller_id, client_call_id),
  CHECK (caller_id <> callee_id)
);
CREATE INDEX IF NOT EXISTS calls_active ON calls (state, expires_at);
CREATE INDEX IF NOT EXISTS calls_conversation ON calls (conversation_id);
CREATE INDEX IF NOT EXISTS calls_open_rooms ON calls (ended_at) WHERE NOT media_closed;

-- The work that agents report in a conversation. version guards against lost updates.
CREATE TABLE IF NOT EXISTS tasks (
  id              text PRIMARY KEY,
  org_id          text NOT NULL REFERENCES orgs (id),  -- the agent's organisation
  agent_id        text NOT NULL REFERENCES users (id),
  conversation_id text NOT NULL REFERENCES conversations (id),
  client_task_id  text NOT NULL,
  request_hash    text NOT NULL,
  title           text NOT NULL,
  status          text NOT NULL
                  CHECK (status IN ('pending', 'running', 'waiting_input', 'completed', 'failed', 'cancelled')),
  summary         text NOT NULL DEFAULT '',
  step            text NOT NULL DEFAULT '',
  progress        double precision CHECK (progress BETWEEN 0 AND 100),
  version         integer NOT NULL DEFAULT 1,
  result_file_ids text[] NOT NULL DEFAULT '{}',
  updated_at      timestamptz NOT NULL DEFAULT parlivox_now(),
  UNIQUE (agent_id, client_task_id)
);
CREATE INDEX IF NOT EXISTS tasks_scope ON tasks (org_id, conversation_id, updated_at);
CREATE INDEX IF NOT EXISTS tasks_conversation ON tasks (conversation_id);

-- The push queue: one job per event and login session, added by the trigger in notifications.sql. A job is
-- 'pending', 'inflight' or 'retry' until it ends as 'sent', 'skipped' or 'failed'.
CREATE TABLE IF NOT EXISTS push_delivery (
  event_id        bigint NOT NULL REFERENCES events (id) ON DELETE CASCADE,
  session_id      text NOT NULL REFERENCES sessions (id) ON DELETE CASCADE,
  state           text NOT NULL DEFAULT 'pending',
  attempts        integer NOT NULL DEFAULT 0,
  next_attempt_at timestamptz NOT NULL DEFAULT parlivox_now(),  -- while in flight, the end of the claim's lease
  last_error      text NOT NULL DEFAULT '',
  PRIMARY KEY (event_id, session_id)
);
CREATE INDEX IF NOT EXISTS push_delivery_pending ON push_delivery (state, next_attempt_at);
CREATE INDEX IF NOT EXISTS push_delivery_session ON push_delivery (session_id);
-- Finished jobs stay in the table; this lets a claim take the oldest open ones without walking past them.
CREATE INDEX IF NOT EXISTS push_delivery_open ON push_delivery (event_id)
  WHERE state IN ('pending', 'retry', 'inflight');
