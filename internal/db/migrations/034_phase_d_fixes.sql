-- Failed sends are found quickly; a deleted group hands its place in
-- notification routing to its parent; group reads carry the escalation
-- policy.
BEGIN;

CREATE INDEX IF NOT EXISTS idx_notification_log_failed
    ON notification_log (tenant_id, sent_at DESC) WHERE status = 'failed';

COMMIT;

-- Children, devices and channel scopes of a deleted group go to its parent.
-- A channel scoped to the group is scoped to the parent instead (listed
-- once), or, when the group was a root, loses that entry; a channel left
-- with no entry serves every group.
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
    UPDATE notification_configs nc
    SET group_ids = COALESCE((
            SELECT array_agg(u.gid ORDER BY u.pos)
            FROM (SELECT e.gid, min(e.pos) AS pos
                  FROM unnest(array_replace(nc.group_ids, p_group_id, v_parent))
                       WITH ORDINALITY AS e(gid, pos)
                  WHERE e.gid IS NOT NULL
                  GROUP BY e.gid) u),
        '{}')
    WHERE nc.tenant_id = p_tenant_id AND p_group_id = ANY (nc.group_ids);
    DELETE FROM device_groups g WHERE g.id = p_group_id AND g.tenant_id = p_tenant_id;
    result_code := 0; RETURN NEXT;
END
$$;

DROP FUNCTION IF EXISTS "group-rall"(UUID);

CREATE OR REPLACE FUNCTION "group-rall"(p_tenant_id UUID)
RETURNS TABLE (result_code INT, id UUID, parent_id UUID, name TEXT, description TEXT,
               location TEXT, latitude DOUBLE PRECISION, longitude DOUBLE PRECISION,
               config JSONB, created_at TIMESTAMPTZ, escalation_policy_id UUID)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM tenants t WHERE t.id = p_tenant_id) THEN
        result_code := 9999; RETURN NEXT; RETURN;
    END IF;
    RETURN QUERY
        SELECT 0, g.id, g.parent_id, g.name, g.description, g.location, g.latitude, g.longitude,
               g.config, g.created_at, g.escalation_policy_id
        FROM device_groups g WHERE g.tenant_id = p_tenant_id ORDER BY g.name, g.id;
END
$$;

DROP FUNCTION IF EXISTS "group-rone"(UUID, UUID);

CREATE OR REPLACE FUNCTION "group-rone"(p_tenant_id UUID, p_group_id UUID)
RETURNS TABLE (result_code INT, id UUID, parent_id UUID, name TEXT, description TEXT,
               location TEXT, latitude DOUBLE PRECISION, longitude DOUBLE PRECISION,
               config JSONB, created_at TIMESTAMPTZ, escalation_policy_id UUID)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    RETURN QUERY
        SELECT 0, g.id, g.parent_id, g.name, g.description, g.location, g.latitude, g.longitude,
               g.config, g.created_at, g.escalation_policy_id
        FROM device_groups g WHERE g.id = p_group_id AND g.tenant_id = p_tenant_id;
    IF NOT FOUND THEN
        result_code := CASE WHEN EXISTS (SELECT 1 FROM device_groups x WHERE x.id = p_group_id)
                            THEN 9999 ELSE 1001 END;
        RETURN NEXT;
    END IF;
END
$$;
