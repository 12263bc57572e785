-- A sensor may be pinned to one sensor node; NULL means every node runs it.

ALTER TABLE sensors ADD COLUMN IF NOT EXISTS sensor_node_id UUID;

-- A NULL node id selects only the sensors pinned to no node.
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
        WHERE s.tenant_id = p_tenant_id
          AND s.is_paused IS NOT TRUE
          AND (s.sensor_node_id IS NULL OR s.sensor_node_id = p_sensor_node_id)
        ORDER BY s.created_at, s.id;
END
$$;

DROP FUNCTION IF EXISTS "sensor-rall-tenant"(UUID);

CREATE OR REPLACE FUNCTION "sensor-rall-tenant"(p_tenant_id UUID)
RETURNS TABLE (result_code INT, id UUID, name TEXT, sensor_type TEXT, status TEXT,
               device_id UUID, device_name TEXT, dependency_sensor_id UUID, sensor_node_id UUID)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM tenants t WHERE t.id = p_tenant_id) THEN
        result_code := 9999; RETURN NEXT; RETURN;
    END IF;
    RETURN QUERY
        SELECT 0, s.id, s.name, s.sensor_type, s.status, s.device_id, d.name,
               s.dependency_sensor_id, s.sensor_node_id
        FROM sensors s
        JOIN devices d ON d.id = s.device_id
        WHERE s.tenant_id = p_tenant_id
        ORDER BY d.name, s.name, s.id;
END
$$;
