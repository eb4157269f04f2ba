-- A management conversation is a direct one between a manager and an agent of another organisation. It names its
-- pair, because access lasts only as long as the manager's authority over that agent.

ALTER TABLE conversations
  ADD COLUMN IF NOT EXISTS management_manager_id  text REFERENCES users (id),
  ADD COLUMN IF NOT EXISTS management_employee_id text REFERENCES users (id);

DO $$
BEGIN
  IF NOT EXISTS (
    SELECT FROM pg_constraint WHERE conrelid = 'conversations'::regclass AND conname = 'conversations_management_pair'
  ) THEN
    ALTER TABLE conversations ADD CONSTRAINT conversations_management_pair CHECK (
      (management_manager_id IS NULL AND management_employee_id IS NULL)
      OR (management_manager_id IS NOT NULL AND management_employee_id IS NOT NULL
        AND kind = 'direct' AND management_manager_id <> management_employee_id)
    );
  END IF;
END
$$;
