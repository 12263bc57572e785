-- Probe keys belong to a tenant rather than to one sensor.

ALTER TABLE api_keys
    ADD COLUMN IF NOT EXISTS tenant_id UUID REFERENCES tenants(id) ON DELETE CASCADE;
