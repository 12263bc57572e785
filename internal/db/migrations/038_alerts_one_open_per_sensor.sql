-- Alerts: at most one open alert per sensor, and alerts that name only what
-- belongs to their tenant.
--
-- Several control servers evaluate the same sensors against one database.
-- A partial unique index now holds at most one open (unresolved) alert per
-- sensor; "alert-c" answers 1002 with the id of the sensor's open alert
-- instead of inserting a second one, so the second server's attempt is a
-- quiet no-op. Open duplicates left by earlier versions are resolved first,
-- keeping the newest open alert of each sensor.
--
-- "alert-c" also refuses (9999) a sensor, device or rule of another tenant,
-- and "alert-ack" an acting user of another tenant.
BEGIN;

UPDATE alerts a
SET status = 'resolved', resolved_at = now()
WHERE a.resolved_at IS NULL
  AND a.sensor_id IS NOT NULL
  AND EXISTS (SELECT 1 FROM alerts b
              WHERE b.sensor_id = a.sensor_id AND b.resolved_at IS NULL
                AND (b.triggered_at, b.id) > (a.triggered_at, a.id));

CREATE UNIQUE INDEX IF NOT EXISTS uq_alerts_open_per_sensor ON alerts (sensor_id)
    WHERE resolved_at IS NULL AND sensor_id IS NOT NULL;

CREATE OR REPLACE FUNCTION "alert-c"(p_tenant_id UUID, p_rule_id UUID, p_sensor_id UUID,
                                     p_device_id UUID, p_severity TEXT, p_message TEXT DEFAULT NULL,
                                     p_value DOUBLE PRECISION DEFAULT NULL,
                                     p_threshold DOUBLE PRECISION DEFAULT NULL)
RETURNS TABLE (result_code INT, alert_id UUID)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM tenants t WHERE t.id = p_tenant_id) THEN
        result_code := 9999; RETURN NEXT; RETURN;
    END IF;
    IF (p_sensor_id IS NOT NULL AND EXISTS (
            SELECT 1 FROM sensors s
            WHERE s.id = p_sensor_id AND s.tenant_id IS DISTINCT FROM p_tenant_id))
       OR (p_device_id IS NOT NULL AND EXISTS (
            SELECT 1 FROM devices d
            WHERE d.id = p_device_id AND d.tenant_id IS DISTINCT FROM p_tenant_id))
       OR (p_rule_id IS NOT NULL AND EXISTS (
            SELECT 1 FROM alert_rules_v2 r
            WHERE r.id = p_rule_id AND r.tenant_id IS DISTINCT FROM p_tenant_id)) THEN
        result_code := 9999; RETURN NEXT; RETURN;
    END IF;
    LOOP
        INSERT INTO alerts AS a (tenant_id, rule_id, sensor_id, device_id, status, severity,
                                 message, value, threshold, triggered_at)
        VALUES (p_tenant_id, p_rule_id, p_sensor_id, p_device_id, 'active', p_severity,
                p_message, p_value, p_threshold, now())
        ON CONFLICT (sensor_id) WHERE resolved_at IS NULL AND sensor_id IS NOT NULL
        DO NOTHING
        RETURNING a.id INTO alert_id;
        IF alert_id IS NOT NULL THEN
            result_code := 0; RETURN NEXT; RETURN;
        END IF;
        -- The sensor already has an open alert: hand back its id.
        SELECT a.id INTO alert_id FROM alerts a
        WHERE a.sensor_id = p_sensor_id AND a.resolved_at IS NULL;
        IF alert_id IS NOT NULL THEN
            result_code := 1002; RETURN NEXT; RETURN;
        END IF;
        -- It was resolved in between; try the insert again.
    END LOOP;
END
$$;

CREATE OR REPLACE FUNCTION "alert-ack"(p_tenant_id UUID, p_alert_id UUID, p_user_id UUID,
                                       p_message TEXT DEFAULT NULL)
RETURNS TABLE (result_code INT)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    IF p_user_id IS NOT NULL AND EXISTS (
            SELECT 1 FROM users u
            WHERE u.id = p_user_id AND u.tenant_id IS DISTINCT FROM p_tenant_id) THEN
        result_code := 9999; RETURN NEXT; RETURN;
    END IF;
    UPDATE alerts a
    SET status = 'acknowledged',
        acknowledged_at = now(),
        acknowledged_by = p_user_id,
        ack_message = p_message
    WHERE a.id = p_alert_id AND a.tenant_id = p_tenant_id AND a.resolved_at IS NULL;
    IF NOT FOUND THEN
        result_code := CASE
            WHEN EXISTS (SELECT 1 FROM alerts x WHERE x.id = p_alert_id
                                                  AND x.tenant_id IS DISTINCT FROM p_tenant_id)
                THEN 9999
            WHEN EXISTS (SELECT 1 FROM alerts x WHERE x.id = p_alert_id) THEN 1004
            ELSE 1001 END;
        RETURN NEXT; RETURN;
    END IF;
    result_code := 0; RETURN NEXT;
END
$$;

COMMIT;
