-- Status updates of many sensors in one call: the same result as calling
-- "sensor-status-by-id-u" once per entry, in array order, within one
-- transaction, with set-based statements in place of five statements per
-- entry. Speeds up metric ingest, which applies the statuses of a whole
-- batch of points at once.
--
-- Per sensor: the status of its last entry, the message of its last entry
-- that has one (else the stored message), a new status_since when any entry
-- changed the status from the one before it, updated_at now(). Per device
-- of an updated sensor: one roll-up after all its sensors are written, the
-- device's last_seen and updated_at now(), unless it is "paused".
--
-- The devices are locked before any sensor is written, in the order of
-- their ids, which is the lock order of the single call (device, then
-- sensor) and keeps two batches from waiting on each other.
--
-- Gives one row per entry: its 1-based position and the code the single
-- call gives (0, 1001 no such sensor, 1003 empty status).

CREATE OR REPLACE FUNCTION "sensor-status-by-id-ub"(p_sensor_ids UUID[], p_statuses TEXT[],
                                                    p_messages TEXT[])
RETURNS TABLE (ord INT, result_code INT)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
DECLARE
    v_updated UUID[];
    v_devices UUID[];
BEGIN
    PERFORM 1 FROM devices d
     WHERE d.id IN (SELECT s.device_id
                      FROM unnest(p_sensor_ids, p_statuses) AS u(sensor_id, status)
                      JOIN sensors s ON s.id = u.sensor_id
                     WHERE u.status IS NOT NULL AND u.status <> '')
     ORDER BY d.id
       FOR NO KEY UPDATE;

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
       SET status = COALESCE(r.rollup, 'unknown'), last_seen = now(), updated_at = now()
      FROM (SELECT dv.id,
                   (SELECT CASE
                               WHEN bool_or(s.status = 'crit') THEN 'down'
                               WHEN bool_or(s.status = 'warn') THEN 'warning'
                               WHEN bool_or(s.status = 'ok') THEN 'up'
                               ELSE 'unknown'
                           END
                      FROM sensors s
                     WHERE s.device_id = dv.id AND s.is_paused IS NOT TRUE) AS rollup
              FROM unnest(v_devices) AS dv(id)) AS r
     WHERE d.id = r.id AND d.status IS DISTINCT FROM 'paused';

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
