-- Network scans and what they found.

CREATE TABLE IF NOT EXISTS discovery_jobs (
    id         UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id  UUID NOT NULL REFERENCES tenants(id),
    status     VARCHAR(20) NOT NULL DEFAULT 'running',
    cidr       VARCHAR(50),
    results    JSONB,
    error_msg  TEXT,
    created_at TIMESTAMPTZ DEFAULT now(),
    updated_at TIMESTAMPTZ DEFAULT now()
);
CREATE INDEX IF NOT EXISTS idx_discovery_jobs_tenant ON discovery_jobs (tenant_id);
