-- Indexes for the common reads of devices, sensors, alerts, audit entries
-- and API keys.

CREATE INDEX IF NOT EXISTS idx_devices_tenant_status ON devices (tenant_id, status);
CREATE INDEX IF NOT EXISTS idx_sensors_device_status ON sensors (device_id, status);
CREATE INDEX IF NOT EXISTS idx_alerts_active_tenant ON alerts (tenant_id, resolved_at)
    WHERE resolved_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_audit_tenant_time ON audit_log (tenant_id, timestamp DESC);
CREATE INDEX IF NOT EXISTS idx_api_keys_hash ON api_keys (key_hash);
CREATE INDEX IF NOT EXISTS idx_alerts_sensor_time ON alerts (sensor_id, triggered_at DESC);
CREATE INDEX IF NOT EXISTS idx_audit_user_time ON audit_log (user_id, timestamp DESC);
CREATE INDEX IF NOT EXISTS idx_audit_resource ON audit_log (resource, resource_id, timestamp DESC);
