-- The open-alert list leaves out test alerts.
BEGIN;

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
        WHERE a.tenant_id = p_tenant_id AND a.resolved_at IS NULL AND a.is_test = false
        ORDER BY a.triggered_at DESC, a.id;
END
$$;

COMMIT;
