-- Test alerts are marked so that lists can leave them out.

ALTER TABLE alerts ADD COLUMN IF NOT EXISTS is_test BOOLEAN NOT NULL DEFAULT false;
