-- A NULL or empty interval text gives 60 seconds.

CREATE OR REPLACE FUNCTION "sensor-c"(p_tenant_id UUID, p_device_id UUID, p_name TEXT,
                                      p_sensor_type TEXT, p_config JSONB DEFAULT '{}',
                                      p_interval TEXT DEFAULT '60 seconds')
RETURNS TABLE (result_code INT, sensor_id UUID)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
DECLARE
    v_interval INTERVAL;
BEGIN
    IF NOT EXISTS (SELECT 1 FROM devices d WHERE d.id = p_device_id AND d.tenant_id = p_tenant_id) THEN
        result_code := 9999; RETURN NEXT; RETURN;
    END IF;
    IF p_interval IS NULL OR p_interval = '' THEN
        v_interval := INTERVAL '60 seconds';
    ELSE
        v_interval := p_interval::INTERVAL;
    END IF;
    BEGIN
        INSERT INTO sensors AS s (tenant_id, device_id, name, sensor_type, config, "interval")
        VALUES (p_tenant_id, p_device_id, p_name, p_sensor_type, COALESCE(p_config, '{}'::jsonb),
                v_interval)
        RETURNING s.id INTO sensor_id;
    EXCEPTION WHEN unique_violation THEN
        sensor_id := NULL;
        result_code := 1002; RETURN NEXT; RETURN;
    END;
    result_code := 0; RETURN NEXT;
END
$$;
