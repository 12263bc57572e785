-- The interval handed to agents: whole seconds, 60 when the stored interval
-- is missing or rounds to zero or less (an agent must never be told to run a
-- check every second because of a negative or zero interval), and at most
-- the largest 32-bit count (a long interval must not fail the whole list).

CREATE OR REPLACE FUNCTION sensor_interval_seconds(p_interval INTERVAL)
RETURNS INT
LANGUAGE sql IMMUTABLE
AS $$
    SELECT CASE
        WHEN p_interval IS NULL OR round(EXTRACT(EPOCH FROM p_interval)) < 1 THEN 60
        ELSE LEAST(round(EXTRACT(EPOCH FROM p_interval)), 2147483647)::INT
    END
$$;

CREATE OR REPLACE FUNCTION "sensor-rnode"(p_tenant_id UUID, p_sensor_node_id UUID)
RETURNS TABLE (result_code INT, sensor_id UUID, device_id UUID, plugin TEXT, target TEXT,
               interval_seconds INT, config JSONB)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    RETURN QUERY
        SELECT 0, s.id, s.device_id, s.sensor_type, d.address,
               sensor_interval_seconds(s."interval"),
               s.config
        FROM sensors s
        JOIN devices d ON d.id = s.device_id
        WHERE s.tenant_id = p_tenant_id
          AND s.is_paused IS NOT TRUE
          AND (s.sensor_node_id IS NULL OR s.sensor_node_id = p_sensor_node_id)
        ORDER BY s.created_at, s.id;
END
$$;
