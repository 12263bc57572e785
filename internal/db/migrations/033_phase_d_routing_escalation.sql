-- Notification routing by group and escalation of open alerts.
BEGIN;

ALTER TABLE notification_configs
    ADD COLUMN IF NOT EXISTS group_ids UUID[] NOT NULL DEFAULT '{}';
CREATE INDEX IF NOT EXISTS idx_notification_configs_group_ids
    ON notification_configs USING GIN (group_ids);

ALTER TABLE device_groups
    ADD COLUMN IF NOT EXISTS escalation_policy_id UUID
        REFERENCES escalation_policies(id) ON DELETE SET NULL;

ALTER TABLE tenants
    ADD COLUMN IF NOT EXISTS default_escalation_policy_id UUID
        REFERENCES escalation_policies(id) ON DELETE SET NULL;

ALTER TABLE escalation_policies
    ADD COLUMN IF NOT EXISTS repeat_last BOOLEAN NOT NULL DEFAULT false,
    ADD COLUMN IF NOT EXISTS created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    ADD COLUMN IF NOT EXISTS updated_at TIMESTAMPTZ NOT NULL DEFAULT now();
CREATE INDEX IF NOT EXISTS idx_escalation_policies_tenant ON escalation_policies (tenant_id);

ALTER TABLE alerts
    ADD COLUMN IF NOT EXISTS escalation_level INT NOT NULL DEFAULT 0,
    ADD COLUMN IF NOT EXISTS last_escalated_at TIMESTAMPTZ;
CREATE INDEX IF NOT EXISTS idx_alerts_open_for_escalation ON alerts (tenant_id)
    WHERE resolved_at IS NULL AND acknowledged_at IS NULL;

ALTER TABLE notification_log
    ADD COLUMN IF NOT EXISTS tenant_id UUID REFERENCES tenants(id) ON DELETE CASCADE,
    ADD COLUMN IF NOT EXISTS destination TEXT;
CREATE INDEX IF NOT EXISTS idx_notification_log_tenant_time
    ON notification_log (tenant_id, sent_at DESC);

COMMIT;
