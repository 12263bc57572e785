-- An invitation is good only in the tenant that issued it. Invitations made
-- before this keep a NULL tenant and can never be used.

ALTER TABLE invite_tokens ADD COLUMN IF NOT EXISTS tenant_id UUID;
CREATE INDEX IF NOT EXISTS idx_invite_tokens_tenant_id ON invite_tokens (tenant_id);
