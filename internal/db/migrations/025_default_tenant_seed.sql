-- A new database gets one tenant to sign up into; a database that already
-- has tenants gets none.

INSERT INTO tenants (name, slug)
SELECT 'Default', 'default'
WHERE NOT EXISTS (SELECT 1 FROM tenants);
