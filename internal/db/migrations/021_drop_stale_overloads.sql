-- Each procedure name keeps exactly one definition: drop the first forms
-- that later files replaced with other parameter types.

DROP FUNCTION IF EXISTS "user-u"(UUID, UUID, TEXT, UUID, BOOLEAN);
DROP FUNCTION IF EXISTS "sensor-c"(UUID, UUID, TEXT, TEXT, JSONB, INTERVAL);
