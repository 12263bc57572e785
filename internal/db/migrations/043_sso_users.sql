-- Users who sign in through a directory or an identity provider (LDAP,
-- OpenID Connect, SAML) get a row of their own, made at their first sign-in
-- and found again by the pair (auth_source, sso_subject) within the tenant.
-- Such rows have no password hash, so the password sign-in never admits them.

ALTER TABLE users ADD COLUMN IF NOT EXISTS sso_subject TEXT;
ALTER TABLE users ADD COLUMN IF NOT EXISTS display_name TEXT;

CREATE UNIQUE INDEX IF NOT EXISTS idx_users_sso_identity
    ON users (tenant_id, auth_source, sso_subject)
    WHERE sso_subject IS NOT NULL;
