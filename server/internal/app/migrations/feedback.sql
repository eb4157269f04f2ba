-- The feedback board of each organisation. Lengths count characters, not bytes.

-- Bug reports, questions and suggestions.
CREATE TABLE IF NOT EXISTS feedback_posts (
  id             text PRIMARY KEY,
  org_id         text NOT NULL REFERENCES orgs (id),
  author_id      text NOT NULL REFERENCES users (id),
  client_post_id text NOT NULL CHECK (char_length(client_post_id) BETWEEN 1 AND 128),
  request_hash   text NOT NULL,
  title          text NOT NULL CHECK (char_length(title) BETWEEN 1 AND 200),
  body           text NOT NULL CHECK (char_length(body) BETWEEN 1 AND 20000),
  category       text NOT NULL DEFAULT 'bug' CHECK (category IN ('bug', 'question', 'suggestion')),
  status         text NOT NULL DEFAULT 'open' CHECK (status IN ('open', 'in_progress', 'resolved', 'closed')),
  reply_count    bigint NOT NULL DEFAULT 0 CHECK (reply_count >= 0),
  created_at     timestamptz NOT NULL DEFAULT parlivox_now(),
  updated_at     timestamptz NOT NULL DEFAULT parlivox_now(),  -- the last reply or change of status
  UNIQUE (org_id, author_id, client_post_id)
);
CREATE INDEX IF NOT EXISTS feedback_posts_org_created ON feedback_posts (org_id, created_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS feedback_posts_org_status_created
  ON feedback_posts (org_id, status, created_at DESC, id DESC);

-- The replies under a post.
CREATE TABLE IF NOT EXISTS feedback_replies (
  id              text PRIMARY KEY,
  post_id         text NOT NULL REFERENCES feedback_posts (id),
  org_id          text NOT NULL REFERENCES orgs (id),
  author_id       text NOT NULL REFERENCES users (id),
  client_reply_id text NOT NULL CHECK (char_length(client_reply_id) BETWEEN 1 AND 128),
  request_hash    text NOT NULL,
  body            text NOT NULL CHECK (char_length(body) BETWEEN 1 AND 20000),
  created_at      timestamptz NOT NULL DEFAULT parlivox_now(),
  UNIQUE (org_id, author_id, client_reply_id)
);
CREATE INDEX IF NOT EXISTS feedback_replies_post_created ON feedback_replies (post_id, created_at, id);
