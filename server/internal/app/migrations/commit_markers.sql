-- Each transaction that writers share writes a row here as it commits, so that when its connection is lost during the
-- commit, another connection can tell whether it committed: the row is there exactly when the commit is. Rows are kept
-- only for as long as that question can be asked, so the table stays small: it has no index, which would cost every
-- commit a second write.
CREATE TABLE IF NOT EXISTS commit_markers (
  token uuid NOT NULL,
  created_at timestamptz NOT NULL
);
