-- A blob at the remote storage site is delivered for at most seven days from its first registration. Copies share
-- the blob, so each inherits the earliest deadline instead of starting a week of its own.
CREATE OR REPLACE FUNCTION cap_tokyo_file_lifetime() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
  inherited timestamptz;
BEGIN
  SELECT min(COALESCE(delivery_expires_at, created_at + interval '7 days')) INTO inherited
  FROM file_versions
  WHERE storage_key = NEW.storage_key;

  NEW.delivery_expires_at := LEAST(NEW.delivery_expires_at, inherited, NEW.created_at + interval '7 days');
  RETURN NEW;
END
$$;

-- Triggers fire in the order of their names, and this one must follow attachment_delivery_expiry to cap its deadline.
DROP TRIGGER IF EXISTS tokyo_file_lifetime ON file_versions;
CREATE TRIGGER tokyo_file_lifetime BEFORE INSERT ON file_versions FOR EACH ROW
  WHEN (NEW.storage_key ~ '^tokyo_[0-9a-f]{32}$')
  EXECUTE FUNCTION cap_tokyo_file_lifetime();
