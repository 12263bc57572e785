-- The check list of a sensor node within one tenant.

CREATE OR REPLACE FUNCTION "sensor-rnode"(p_tenant_id UUID, p_sensor_node_id UUID)
RETURNS TABLE (result_code INT, sensor_id UUID, device_id UUID, plugin TEXT, target TEXT,
               interval_seconds INT, config JSONB)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    RETURN QUERY
        SELECT 0, s.id, s.device_id, s.sensor_type, d.address,
               GREATEST(1, COALESCE(round(EXTRACT(EPOCH FROM s."interval"))::INT, 60)),
               s.config
        FROM sensors s
        JOIN devices d ON d.id = s.device_id
        WHERE s.tenant_id = p_tenant_id AND s.is_paused IS NOT TRUE
        ORDER BY s.created_at, s.id;
END
$$;
