-- Indexes for look-ups that otherwise scan a whole table.

-- The status summary counts one tenant's sensors by status; without this it
-- read every tenant's sensors.
CREATE INDEX IF NOT EXISTS idx_sensors_tenant_status ON sensors (tenant_id, status);

-- Deleting a sensor clears or removes the rows that point at it; each of
-- these look-ups scanned its whole table once per deleted sensor, so a large
-- delete took time quadratic in the number of sensors.
CREATE INDEX IF NOT EXISTS idx_sensors_dependency ON sensors (dependency_sensor_id)
    WHERE dependency_sensor_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_api_keys_sensor ON api_keys (sensor_id)
    WHERE sensor_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_dependencies_depends_on ON dependencies (depends_on);
CREATE INDEX IF NOT EXISTS idx_maintenance_windows_sensor ON maintenance_windows (sensor_id)
    WHERE sensor_id IS NOT NULL;
