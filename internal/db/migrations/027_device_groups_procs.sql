-- Procedures of the device-group tree, the device list with each device's
-- group, sensor dependencies and the tenant-wide sensor list.

DROP FUNCTION IF EXISTS "device-rall"(UUID);

CREATE OR REPLACE FUNCTION "device-rall"(p_tenant_id UUID)
RETURNS TABLE (result_code INT, device_id UUID, name TEXT, address TEXT, device_type TEXT,
               status TEXT, last_seen TIMESTAMPTZ, created_at TIMESTAMPTZ, group_id UUID)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM tenants t WHERE t.id = p_tenant_id) THEN
        result_code := 9999; RETURN NEXT; RETURN;
    END IF;
    RETURN QUERY
        SELECT 0, d.id, d.name, d.address, d.device_type, d.status, d.last_seen, d.created_at,
               d.group_id
        FROM devices d WHERE d.tenant_id = p_tenant_id ORDER BY d.name, d.id;
END
$$;

-- Names lose the space characters at both ends (only spaces).
CREATE OR REPLACE FUNCTION "group-c"(p_tenant_id UUID, p_name TEXT, p_description TEXT DEFAULT NULL,
                                     p_parent_id UUID DEFAULT NULL, p_config JSONB DEFAULT '{}',
                                     p_location TEXT DEFAULT NULL,
                                     p_latitude DOUBLE PRECISION DEFAULT NULL,
                                     p_longitude DOUBLE PRECISION DEFAULT NULL)
RETURNS TABLE (result_code INT, group_id UUID)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    IF p_name IS NULL OR btrim(p_name, ' ') = '' THEN
        result_code := 1003; RETURN NEXT; RETURN;
    END IF;
    IF NOT EXISTS (SELECT 1 FROM tenants t WHERE t.id = p_tenant_id) THEN
        result_code := 9999; RETURN NEXT; RETURN;
    END IF;
    IF p_parent_id IS NOT NULL AND NOT EXISTS (
        SELECT 1 FROM device_groups g WHERE g.id = p_parent_id AND g.tenant_id = p_tenant_id) THEN
        result_code := 1003; RETURN NEXT; RETURN;
    END IF;
    INSERT INTO device_groups AS g (tenant_id, parent_id, name, description, config, location,
                                    latitude, longitude)
    VALUES (p_tenant_id, p_parent_id, btrim(p_name, ' '), p_description,
            COALESCE(p_config, '{}'::jsonb), p_location, p_latitude, p_longitude)
    RETURNING g.id INTO group_id;
    result_code := 0; RETURN NEXT;
END
$$;

CREATE OR REPLACE FUNCTION "group-rall"(p_tenant_id UUID)
RETURNS TABLE (result_code INT, id UUID, parent_id UUID, name TEXT, description TEXT,
               location TEXT, latitude DOUBLE PRECISION, longitude DOUBLE PRECISION,
               config JSONB, created_at TIMESTAMPTZ)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM tenants t WHERE t.id = p_tenant_id) THEN
        result_code := 9999; RETURN NEXT; RETURN;
    END IF;
    RETURN QUERY
        SELECT 0, g.id, g.parent_id, g.name, g.description, g.location, g.latitude, g.longitude,
               g.config, g.created_at
        FROM device_groups g WHERE g.tenant_id = p_tenant_id ORDER BY g.name, g.id;
END
$$;

CREATE OR REPLACE FUNCTION "group-rone"(p_tenant_id UUID, p_group_id UUID)
RETURNS TABLE (result_code INT, id UUID, parent_id UUID, name TEXT, description TEXT,
               location TEXT, latitude DOUBLE PRECISION, longitude DOUBLE PRECISION,
               config JSONB, created_at TIMESTAMPTZ)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    RETURN QUERY
        SELECT 0, g.id, g.parent_id, g.name, g.description, g.location, g.latitude, g.longitude,
               g.config, g.created_at
        FROM device_groups g WHERE g.id = p_group_id AND g.tenant_id = p_tenant_id;
    IF NOT FOUND THEN
        result_code := CASE WHEN EXISTS (SELECT 1 FROM device_groups x WHERE x.id = p_group_id)
                            THEN 9999 ELSE 1001 END;
        RETURN NEXT;
    END IF;
END
$$;

-- The parent is not changed here (see group-move); the clear-location flag
-- empties location, latitude and longitude whatever else is given.
CREATE OR REPLACE FUNCTION "group-u"(p_tenant_id UUID, p_group_id UUID, p_name TEXT DEFAULT NULL,
                                     p_description TEXT DEFAULT NULL, p_config JSONB DEFAULT NULL,
                                     p_location TEXT DEFAULT NULL,
                                     p_latitude DOUBLE PRECISION DEFAULT NULL,
                                     p_longitude DOUBLE PRECISION DEFAULT NULL,
                                     p_clear_location BOOLEAN DEFAULT false)
RETURNS TABLE (result_code INT)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
DECLARE
    v_clear BOOLEAN := COALESCE(p_clear_location, false);
BEGIN
    UPDATE device_groups g
    SET name = CASE WHEN p_name IS NOT NULL AND btrim(p_name, ' ') <> ''
                    THEN btrim(p_name, ' ') ELSE g.name END,
        description = COALESCE(p_description, g.description),
        config = COALESCE(p_config, g.config),
        location = CASE WHEN v_clear THEN NULL ELSE COALESCE(p_location, g.location) END,
        latitude = CASE WHEN v_clear THEN NULL ELSE COALESCE(p_latitude, g.latitude) END,
        longitude = CASE WHEN v_clear THEN NULL ELSE COALESCE(p_longitude, g.longitude) END
    WHERE g.id = p_group_id AND g.tenant_id = p_tenant_id;
    IF NOT FOUND THEN
        result_code := CASE WHEN EXISTS (SELECT 1 FROM device_groups x WHERE x.id = p_group_id)
                            THEN 9999 ELSE 1001 END;
        RETURN NEXT; RETURN;
    END IF;
    result_code := 0; RETURN NEXT;
END
$$;

CREATE OR REPLACE FUNCTION "group-move"(p_tenant_id UUID, p_group_id UUID,
                                        p_new_parent_id UUID DEFAULT NULL)
RETURNS TABLE (result_code INT)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM device_groups g WHERE g.id = p_group_id AND g.tenant_id = p_tenant_id) THEN
        result_code := CASE WHEN EXISTS (SELECT 1 FROM device_groups x WHERE x.id = p_group_id)
                            THEN 9999 ELSE 1001 END;
        RETURN NEXT; RETURN;
    END IF;
    IF p_new_parent_id IS NOT NULL THEN
        IF NOT EXISTS (SELECT 1 FROM device_groups g
                       WHERE g.id = p_new_parent_id AND g.tenant_id = p_tenant_id) THEN
            result_code := 1003; RETURN NEXT; RETURN;
        END IF;
        IF p_new_parent_id = p_group_id THEN
            result_code := 1004; RETURN NEXT; RETURN;
        END IF;
        IF EXISTS (
            WITH RECURSIVE below(gid, path) AS (
                SELECT g.id, ARRAY[p_group_id, g.id]
                FROM device_groups g
                WHERE g.parent_id = p_group_id AND g.tenant_id = p_tenant_id
                UNION ALL
                SELECT c.id, b.path || c.id
                FROM device_groups c
                JOIN below b ON c.parent_id = b.gid
                WHERE c.tenant_id = p_tenant_id AND NOT (c.id = ANY (b.path))
            )
            SELECT 1 FROM below b WHERE b.gid = p_new_parent_id) THEN
            result_code := 1004; RETURN NEXT; RETURN;
        END IF;
    END IF;
    UPDATE device_groups g SET parent_id = p_new_parent_id
    WHERE g.id = p_group_id AND g.tenant_id = p_tenant_id;
    result_code := 0; RETURN NEXT;
END
$$;

CREATE OR REPLACE FUNCTION "group-d"(p_tenant_id UUID, p_group_id UUID)
RETURNS TABLE (result_code INT)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
DECLARE
    v_parent UUID;
BEGIN
    SELECT g.parent_id INTO v_parent
    FROM device_groups g WHERE g.id = p_group_id AND g.tenant_id = p_tenant_id;
    IF NOT FOUND THEN
        result_code := CASE WHEN EXISTS (SELECT 1 FROM device_groups x WHERE x.id = p_group_id)
                            THEN 9999 ELSE 1001 END;
        RETURN NEXT; RETURN;
    END IF;
    UPDATE device_groups g SET parent_id = v_parent
    WHERE g.parent_id = p_group_id AND g.tenant_id = p_tenant_id;
    UPDATE devices d SET group_id = v_parent
    WHERE d.group_id = p_group_id AND d.tenant_id = p_tenant_id;
    DELETE FROM device_groups g WHERE g.id = p_group_id AND g.tenant_id = p_tenant_id;
    result_code := 0; RETURN NEXT;
END
$$;

-- Ids of other tenants' devices, and ids that name no device, are ignored;
-- a text that is not a UUID fails the call.
CREATE OR REPLACE FUNCTION "group-assign-devices"(p_tenant_id UUID, p_group_id UUID,
                                                  p_device_ids TEXT[])
RETURNS TABLE (result_code INT, affected INT)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    IF p_group_id IS NOT NULL AND NOT EXISTS (
        SELECT 1 FROM device_groups g WHERE g.id = p_group_id AND g.tenant_id = p_tenant_id) THEN
        result_code := 1003; affected := 0; RETURN NEXT; RETURN;
    END IF;
    UPDATE devices d SET group_id = p_group_id, updated_at = now()
    WHERE d.tenant_id = p_tenant_id AND d.id = ANY (p_device_ids::UUID[]);
    GET DIAGNOSTICS affected = ROW_COUNT;
    result_code := 0; RETURN NEXT;
END
$$;

-- Only the sensor itself is refused as its own dependency.
CREATE OR REPLACE FUNCTION "sensor-set-dependency"(p_tenant_id UUID, p_sensor_id UUID,
                                                   p_depends_on UUID DEFAULT NULL)
RETURNS TABLE (result_code INT)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM sensors s WHERE s.id = p_sensor_id AND s.tenant_id = p_tenant_id) THEN
        result_code := CASE WHEN EXISTS (SELECT 1 FROM sensors x WHERE x.id = p_sensor_id)
                            THEN 9999 ELSE 1001 END;
        RETURN NEXT; RETURN;
    END IF;
    IF p_depends_on IS NOT NULL THEN
        IF p_depends_on = p_sensor_id THEN
            result_code := 1004; RETURN NEXT; RETURN;
        END IF;
        IF NOT EXISTS (SELECT 1 FROM sensors s
                       WHERE s.id = p_depends_on AND s.tenant_id = p_tenant_id) THEN
            result_code := 1003; RETURN NEXT; RETURN;
        END IF;
    END IF;
    UPDATE sensors s SET dependency_sensor_id = p_depends_on, updated_at = now()
    WHERE s.id = p_sensor_id AND s.tenant_id = p_tenant_id;
    result_code := 0; RETURN NEXT;
END
$$;

CREATE OR REPLACE FUNCTION "sensor-rall-tenant"(p_tenant_id UUID)
RETURNS TABLE (result_code INT, id UUID, name TEXT, sensor_type TEXT, status TEXT,
               device_id UUID, device_name TEXT, dependency_sensor_id UUID)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM tenants t WHERE t.id = p_tenant_id) THEN
        result_code := 9999; RETURN NEXT; RETURN;
    END IF;
    RETURN QUERY
        SELECT 0, s.id, s.name, s.sensor_type, s.status, s.device_id, d.name,
               s.dependency_sensor_id
        FROM sensors s
        JOIN devices d ON d.id = s.device_id
        WHERE s.tenant_id = p_tenant_id
        ORDER BY d.name, s.name, s.id;
END
$$;
