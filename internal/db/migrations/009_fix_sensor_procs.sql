-- Sensor lists come ordered by name and refuse a device of another tenant;
-- sensor creation takes its interval as a text ("30s", "5 minutes").

CREATE OR REPLACE FUNCTION "sensor-rall"(p_tenant_id UUID, p_device_id UUID)
RETURNS TABLE (result_code INT, id UUID, name TEXT, sensor_type TEXT, status TEXT, message TEXT,
               is_paused BOOLEAN, created_at TIMESTAMPTZ)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM devices d WHERE d.id = p_device_id AND d.tenant_id = p_tenant_id) THEN
        result_code := 9999; RETURN NEXT; RETURN;
    END IF;
    RETURN QUERY
        SELECT 0, s.id, s.name, s.sensor_type, s.status, s.message, s.is_paused, s.created_at
        FROM sensors s WHERE s.device_id = p_device_id AND s.tenant_id = p_tenant_id
        ORDER BY s.name, s.id;
END
$$;

CREATE OR REPLACE FUNCTION "sensor-c"(p_tenant_id UUID, p_device_id UUID, p_name TEXT,
                                      p_sensor_type TEXT, p_config JSONB DEFAULT '{}',
                                      p_interval TEXT DEFAULT '60 seconds')
RETURNS TABLE (result_code INT, sensor_id UUID)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM devices d WHERE d.id = p_device_id AND d.tenant_id = p_tenant_id) THEN
        result_code := 9999; RETURN NEXT; RETURN;
    END IF;
    BEGIN
        INSERT INTO sensors AS s (tenant_id, device_id, name, sensor_type, config, "interval")
        VALUES (p_tenant_id, p_device_id, p_name, p_sensor_type, COALESCE(p_config, '{}'::jsonb),
                COALESCE(p_interval::INTERVAL, INTERVAL '60 seconds'))
        RETURNING s.id INTO sensor_id;
    EXCEPTION WHEN unique_violation THEN
        sensor_id := NULL;
        result_code := 1002; RETURN NEXT; RETURN;
    END;
    result_code := 0; RETURN NEXT;
END
$$;
