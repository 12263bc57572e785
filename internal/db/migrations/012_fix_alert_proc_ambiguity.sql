-- Alert procedures with every column qualified by its table alias.

CREATE OR REPLACE FUNCTION "alert-rall"(p_tenant_id UUID)
RETURNS TABLE (result_code INT, id UUID, status TEXT, severity TEXT, message TEXT,
               triggered_at TIMESTAMPTZ, sensor_id UUID, device_id UUID)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM tenants t WHERE t.id = p_tenant_id) THEN
        result_code := 9999; RETURN NEXT; RETURN;
    END IF;
    RETURN QUERY
        SELECT 0, a.id, a.status, a.severity, a.message, a.triggered_at, a.sensor_id, a.device_id
        FROM alerts a
        WHERE a.tenant_id = p_tenant_id AND a.resolved_at IS NULL
        ORDER BY a.triggered_at DESC;
END
$$;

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
    INSERT INTO alerts AS a (tenant_id, rule_id, sensor_id, device_id, status, severity, message,
                             value, threshold, triggered_at)
    VALUES (p_tenant_id, p_rule_id, p_sensor_id, p_device_id, 'active', p_severity, p_message,
            p_value, p_threshold, now())
    RETURNING a.id INTO alert_id;
    result_code := 0; RETURN NEXT;
END
$$;
