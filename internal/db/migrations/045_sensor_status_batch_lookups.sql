-- Speeds up the set-based status updates of metric ingest
-- ("sensor-status-by-id-ub"): the devices of a batch are locked and rolled
-- up through their primary key. The joins of the first form against the list
-- of a batch's devices were planned as scans of the whole devices table, once
-- for the lock and once for the roll-up, so every batch cost time in the
-- number of devices of all tenants. The planner is told that reading a row by
-- its key costs about as much as reading the next one (the default prices it
-- as a disk seek, which made a scan of every device look cheaper than a
-- hundred key look-ups of rows the batch has just read). Same statements
-- otherwise, same results.

CREATE OR REPLACE FUNCTION "sensor-status-by-id-ub"(p_sensor_ids UUID[], p_statuses TEXT[],
                                                    p_messages TEXT[])
RETURNS TABLE (ord INT, result_code INT)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp SET random_page_cost = 1.1
AS $$
DECLARE
    v_updated UUID[];
    v_devices UUID[];
    v_lock UUID[];
BEGIN
    -- The devices of the sensors the batch updates, locked in id order.
    SELECT array_agg(DISTINCT s.device_id) INTO v_lock
      FROM unnest(p_sensor_ids, p_statuses) AS u(sensor_id, status)
      JOIN sensors s ON s.id = u.sensor_id
     WHERE u.status IS NOT NULL AND u.status <> '' AND s.device_id IS NOT NULL;
    PERFORM 1 FROM devices d WHERE d.id = ANY(v_lock) ORDER BY d.id FOR NO KEY UPDATE;

    WITH b AS (
        SELECT u.sensor_id, u.status, u.message, u.n,
               lag(u.status) OVER (PARTITION BY u.sensor_id ORDER BY u.n) AS prev
          FROM unnest(p_sensor_ids, p_statuses, p_messages) WITH ORDINALITY
               AS u(sensor_id, status, message, n)
         WHERE u.status IS NOT NULL AND u.status <> ''
    ), per AS (
        SELECT b.sensor_id,
               (array_agg(b.status ORDER BY b.n DESC))[1] AS last_status,
               (array_agg(b.message ORDER BY b.n DESC) FILTER (WHERE b.message IS NOT NULL))[1]
                   AS last_message,
               (array_agg(b.status ORDER BY b.n))[1] AS first_status,
               bool_or(b.prev IS NOT NULL AND b.prev <> b.status) AS changed_within
          FROM b
         GROUP BY b.sensor_id
    ), upd AS (
        UPDATE sensors s
           SET status = per.last_status,
               message = COALESCE(per.last_message, s.message),
               status_since = CASE WHEN s.status IS DISTINCT FROM per.first_status
                                        OR per.changed_within
                                   THEN now() ELSE s.status_since END,
               updated_at = now()
          FROM per
         WHERE s.id = per.sensor_id
        RETURNING s.id, s.device_id
    )
    SELECT array_agg(upd.id),
           array_agg(DISTINCT upd.device_id) FILTER (WHERE upd.device_id IS NOT NULL)
      INTO v_updated, v_devices
      FROM upd;

    UPDATE devices d
       SET status = (SELECT CASE
                                WHEN bool_or(s.status = 'crit') THEN 'down'
                                WHEN bool_or(s.status = 'warn') THEN 'warning'
                                WHEN bool_or(s.status = 'ok') THEN 'up'
                                ELSE 'unknown'
                            END
                       FROM sensors s
                      WHERE s.device_id = d.id AND s.is_paused IS NOT TRUE),
           last_seen = now(), updated_at = now()
     WHERE d.id = ANY(v_devices) AND d.status IS DISTINCT FROM 'paused';

    RETURN QUERY
        SELECT u.n::int,
               CASE WHEN u.status IS NULL OR u.status = '' THEN 1003
                    WHEN x.id IS NOT NULL THEN 0
                    ELSE 1001 END
          FROM unnest(p_sensor_ids, p_statuses) WITH ORDINALITY AS u(sensor_id, status, n)
          LEFT JOIN (SELECT DISTINCT y.id FROM unnest(v_updated) AS y(id)) AS x
            ON x.id = u.sensor_id
         ORDER BY u.n;
END
$$;
