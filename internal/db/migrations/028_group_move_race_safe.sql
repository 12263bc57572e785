-- Moves of one tenant's groups run one at a time, so two opposing moves
-- cannot both pass their checks and close a cycle. Any cycle stored before
-- this is repaired first.

-- Cycle repair: walk upwards from every group that has a parent, carrying
-- the path walked so far, and stop at a root or at a group already on the
-- path. A group whose walk reaches itself lies on a cycle; of all such
-- groups the one with the smallest id (as text) becomes a root. Repeat
-- until no cycle is left; each pass breaks one.
DO $repair$
DECLARE
    v_victim UUID;
BEGIN
    LOOP
        WITH RECURSIVE walk(start_id, ancestor, path) AS (
            SELECT g.id, g.parent_id, ARRAY[g.id]
            FROM device_groups g
            WHERE g.parent_id IS NOT NULL
            UNION ALL
            SELECT w.start_id, p.parent_id, w.path || w.ancestor
            FROM walk w
            JOIN device_groups p ON p.id = w.ancestor
            WHERE p.parent_id IS NOT NULL AND NOT (w.ancestor = ANY (w.path))
        )
        SELECT w.start_id INTO v_victim
        FROM walk w
        WHERE w.ancestor = w.start_id
        ORDER BY w.start_id::text
        LIMIT 1;
        EXIT WHEN v_victim IS NULL;
        UPDATE device_groups SET parent_id = NULL WHERE id = v_victim;
    END LOOP;
END
$repair$;

CREATE OR REPLACE FUNCTION "group-move"(p_tenant_id UUID, p_group_id UUID,
                                        p_new_parent_id UUID DEFAULT NULL)
RETURNS TABLE (result_code INT)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    -- Held until the calling transaction ends: every check below sees all
    -- moves of this tenant committed before.
    PERFORM pg_advisory_xact_lock(hashtext('group-move'), hashtext(p_tenant_id::text));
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
        -- Descendants, walked down with the path so far, so that even a
        -- stored cycle cannot make the walk run forever.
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
