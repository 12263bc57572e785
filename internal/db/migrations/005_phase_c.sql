-- Threshold rules of the alert engine, notification channels, request
-- audit records; device and sensor targets of maintenance windows; sensor
-- binding of API keys.

CREATE TABLE IF NOT EXISTS alert_rules_v2 (
    id         UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id  UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    sensor_id  UUID REFERENCES sensors(id) ON DELETE CASCADE,
    condition  VARCHAR(10) NOT NULL CHECK (condition IN ('gt', 'lt', 'eq', 'gte', 'lte')),
    threshold  DOUBLE PRECISION NOT NULL,
    severity   VARCHAR(20) NOT NULL DEFAULT 'warning',
    message    TEXT,
    enabled    BOOLEAN NOT NULL DEFAULT true,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS idx_alert_rules_v2_tenant ON alert_rules_v2 (tenant_id);
CREATE INDEX IF NOT EXISTS idx_alert_rules_v2_sensor ON alert_rules_v2 (sensor_id);

CREATE TABLE IF NOT EXISTS notification_configs (
    id         UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id  UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    channel    VARCHAR(20) NOT NULL
               CONSTRAINT notification_configs_channel_check
               CHECK (channel IN ('email', 'slack', 'pagerduty', 'webhook', 'teams')),
    config     JSONB NOT NULL,
    enabled    BOOLEAN NOT NULL DEFAULT true,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS idx_notification_configs_tenant ON notification_configs (tenant_id);

CREATE TABLE IF NOT EXISTS audit_log_v2 (
    id          UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id   UUID,
    user_id     UUID,
    method      VARCHAR(10) NOT NULL,
    path        TEXT NOT NULL,
    status_code INT,
    duration_ms BIGINT,
    ip_addr     VARCHAR(45),
    created_at  TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS idx_audit_log_v2_tenant_time ON audit_log_v2 (tenant_id, created_at DESC);

ALTER TABLE maintenance_windows
    ADD COLUMN IF NOT EXISTS device_id UUID REFERENCES devices(id) ON DELETE CASCADE,
    ADD COLUMN IF NOT EXISTS sensor_id UUID REFERENCES sensors(id) ON DELETE CASCADE,
    ADD COLUMN IF NOT EXISTS starts_at TIMESTAMPTZ,
    ADD COLUMN IF NOT EXISTS ends_at TIMESTAMPTZ,
    ADD COLUMN IF NOT EXISTS recurring_cron VARCHAR(100);
CREATE INDEX IF NOT EXISTS idx_maintenance_windows_active
    ON maintenance_windows (tenant_id, starts_at, ends_at);

ALTER TABLE api_keys
    ADD COLUMN IF NOT EXISTS sensor_id UUID REFERENCES sensors(id) ON DELETE SET NULL;
