-- What the analysis of an image or video upload found ({kind, width, height, duration_ms}), and its preview's blob.

ALTER TABLE files ADD COLUMN IF NOT EXISTS media jsonb;

ALTER TABLE file_versions
  ADD COLUMN IF NOT EXISTS media       jsonb,
  ADD COLUMN IF NOT EXISTS preview_key text;

-- Finds the other users of a preview before it is removed.
CREATE INDEX IF NOT EXISTS file_versions_preview_key ON file_versions (preview_key) WHERE preview_key IS NOT NULL;
