-- Indexes for the look-ups that deleting a device, an alert rule or a device
-- group makes: each deleted row has its foreign keys checked or cleared in
-- the tables that point at it, and without these each of those look-ups
-- scanned its whole table, every tenant's rows included, once per deleted
-- row. Alerts are the history of every tenant, so deleting a device (and,
-- through its sensors, their alert rules) took time that grew with the
-- alerts of all tenants: 112 devices took 2.8 s beside 200,000 alerts of
-- another tenant.

-- Deleting a device sets its alerts' device to null.
CREATE INDEX IF NOT EXISTS idx_alerts_device ON alerts (device_id)
    WHERE device_id IS NOT NULL;
-- Deleting an alert rule (also when its sensor is deleted) sets its alerts'
-- rule to null.
CREATE INDEX IF NOT EXISTS idx_alerts_rule ON alerts (rule_id)
    WHERE rule_id IS NOT NULL;
-- Deleting a device removes its maintenance windows.
CREATE INDEX IF NOT EXISTS idx_maintenance_windows_device ON maintenance_windows (device_id)
    WHERE device_id IS NOT NULL;
-- Deleting a device group checks that no device and no group is left in it
-- (the procedure moves them to its parent first).
CREATE INDEX IF NOT EXISTS idx_devices_group ON devices (group_id)
    WHERE group_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_device_groups_parent ON device_groups (parent_id)
    WHERE parent_id IS NOT NULL;
