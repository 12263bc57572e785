-- Speeds up the tree of a tenant: the tree only counts devices into their
-- groups and takes the worst status of each group, so it reads one row per
-- group instead of every device with all its columns in name order (reading
-- and sending 10,000 device rows was most of a tree's time).
--
-- One row per group_id of the tenant's devices, in no particular order
-- (devices without a group make the row with a null group_id): how many
-- devices, and the worst of their statuses as the tree ranks them, "down"
-- above "warning" above "up" above "paused" above any other text (given as
-- ''). `unreadable` is true when a device of the row holds an instant the
-- device list refuses (infinity, or before year 1); the caller then reads the
-- device list itself, so that the tree fails the way the list does. Unknown
-- tenant: one row with result code 9999, as "device-rall" gives.
--
-- The rows are counted in a hash table: with the row count of a tenant
-- unknown to the planner (no statistics yet, or the plan made once for any
-- tenant), it chose sorting 10,000 devices by group instead, which took
-- longer than the rest of the call. enable_sort = off prices that sort out.
CREATE OR REPLACE FUNCTION "device-group-counts"(p_tenant_id UUID)
RETURNS TABLE (result_code INT, group_id UUID, device_count BIGINT, worst_status TEXT,
               unreadable BOOLEAN)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp SET enable_sort = off
AS $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM tenants t WHERE t.id = p_tenant_id) THEN
        result_code := 9999; RETURN NEXT; RETURN;
    END IF;
    RETURN QUERY
        SELECT 0, c.group_id, c.n,
               CASE c.worst WHEN 4 THEN 'down' WHEN 3 THEN 'warning' WHEN 2 THEN 'up'
                            WHEN 1 THEN 'paused' ELSE '' END,
               c.unreadable
        FROM (SELECT d.group_id, count(*) AS n,
                     -- Equality under "C" is the same byte-wise equality, checked
                     -- without looking up the collation on every row; "up",
                     -- the most common status, is tried first.
                     max(CASE d.status COLLATE "C" WHEN 'up' THEN 2 WHEN 'down' THEN 4
                                                   WHEN 'warning' THEN 3 WHEN 'paused' THEN 1
                                                   ELSE 0 END) AS worst,
                     coalesce(bool_or(d.last_seen = 'infinity'
                                      OR d.last_seen < '0001-01-01 00:00:00+00'
                                      OR d.created_at = 'infinity'
                                      OR d.created_at < '0001-01-01 00:00:00+00'), false)
                         AS unreadable
              FROM devices d WHERE d.tenant_id = p_tenant_id
              GROUP BY d.group_id) c;
END
$$;
