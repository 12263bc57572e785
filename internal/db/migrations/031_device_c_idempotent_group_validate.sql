-- Device creation is idempotent per tenant and address, and checks that
-- the group belongs to the tenant (before the address test).
BEGIN;

CREATE OR REPLACE FUNCTION "device-c"(p_tenant_id UUID, p_name TEXT, p_address TEXT,
                                      p_device_type TEXT DEFAULT NULL, p_group_id UUID DEFAULT NULL,
                                      p_config JSONB DEFAULT '{}')
RETURNS TABLE (result_code INT, device_id UUID)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    IF p_name IS NULL OR p_name = '' OR p_address IS NULL OR p_address = '' THEN
        result_code := 1003; RETURN NEXT; RETURN;
    END IF;
    IF NOT EXISTS (SELECT 1 FROM tenants t WHERE t.id = p_tenant_id) THEN
        result_code := 9999; RETURN NEXT; RETURN;
    END IF;
    IF p_group_id IS NOT NULL AND NOT EXISTS (
        SELECT 1 FROM device_groups g WHERE g.id = p_group_id AND g.tenant_id = p_tenant_id) THEN
        result_code := 1004; RETURN NEXT; RETURN;
    END IF;
    -- Creates of one tenant run one after another from here to the end of
    -- the call's transaction, so an address is never inserted twice.
    PERFORM pg_advisory_xact_lock(hashtext('device-c'), hashtext(p_tenant_id::text));
    SELECT d.id INTO device_id
    FROM devices d WHERE d.tenant_id = p_tenant_id AND d.address = p_address
    ORDER BY d.created_at, d.id
    LIMIT 1;
    IF FOUND THEN
        result_code := 1002; RETURN NEXT; RETURN;
    END IF;
    INSERT INTO devices AS d (tenant_id, name, address, device_type, group_id, config)
    VALUES (p_tenant_id, p_name, p_address, p_device_type, p_group_id,
            COALESCE(p_config, '{}'::jsonb))
    RETURNING d.id INTO device_id;
    result_code := 0; RETURN NEXT;
END
$$;

COMMIT;
