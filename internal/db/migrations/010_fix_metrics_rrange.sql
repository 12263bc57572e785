-- An empty or NULL channel reads the samples of every channel.

CREATE OR REPLACE FUNCTION "metrics-rrange"(p_tenant_id UUID, p_sensor_id UUID, p_channel TEXT,
                                            p_start TIMESTAMPTZ, p_end TIMESTAMPTZ)
RETURNS TABLE (result_code INT, metric_time TIMESTAMPTZ, value DOUBLE PRECISION, unit TEXT)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM sensors s WHERE s.id = p_sensor_id AND s.tenant_id = p_tenant_id) THEN
        result_code := 9999; RETURN NEXT; RETURN;
    END IF;
    RETURN QUERY
        SELECT 0, m.time, m.value, m.unit
        FROM metrics m
        WHERE m.sensor_id = p_sensor_id
          AND (p_channel IS NULL OR p_channel = '' OR m.channel = p_channel)
          AND m.time >= p_start AND m.time <= p_end
        ORDER BY m.time;
END
$$;
