-- Speeds up the set-based status updates of metric ingest
-- ("sensor-status-by-id-ub", used by the NATS consumer and by large HTTP
-- batches): when no sensor has two entries, which is the common case, each
-- sensor is updated straight from its one entry. The grouping of the entries
-- per sensor (the last status, the last message, the first status, whether
-- the status changed within the batch) comes to the entry itself then, and
-- it cost more than the update of the sensors. With two entries for a sensor
-- the statements of 045 run as they were. Same locks in the same order, same
-- rows written, same result codes.
--
-- sensor_status_batch_locked is the procedure's work once the devices are
-- locked: the one-call batch store (050) locks them from its own look-up of
-- the batch's sensors and runs it too.

CREATE OR REPLACE FUNCTION sensor_status_batch_locked(p_sensor_ids UUID[], p_statuses TEXT[],
                                                      p_messages TEXT[])
RETURNS TABLE (ord INT, result_code INT)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp SET random_page_cost = 1.1
AS $$
DECLARE
    v_updated UUID[];
    v_devices UUID[];
BEGIN
    IF (SELECT count(DISTINCT x.id) = count(*) FROM unnest(p_sensor_ids) AS x(id)) THEN
        WITH upd AS (
            UPDATE sensors s
               SET status = u.status,
                   message = COALESCE(u.message, s.message),
                   status_since = CASE WHEN s.status IS DISTINCT FROM u.status
                                       THEN now() ELSE s.status_since END,
                   updated_at = now()
              FROM unnest(p_sensor_ids, p_statuses, p_messages) AS u(sensor_id, status, message)
             WHERE s.id = u.sensor_id AND u.status IS NOT NULL AND u.status <> ''
            RETURNING s.id, s.device_id
        )
        SELECT array_agg(upd.id),
               array_agg(DISTINCT upd.device_id) FILTER (WHERE upd.device_id IS NOT NULL)
          INTO v_updated, v_devices
          FROM upd;
    ELSE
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
    END IF;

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

CREATE OR REPLACE FUNCTION "sensor-status-by-id-ub"(p_sensor_ids UUID[], p_statuses TEXT[],
                                                    p_messages TEXT[])
RETURNS TABLE (ord INT, result_code INT)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp SET random_page_cost = 1.1
AS $$
DECLARE
    v_lock UUID[];
BEGIN
    -- The devices of the sensors the batch updates, locked in id order.
    SELECT array_agg(DISTINCT s.device_id) INTO v_lock
      FROM unnest(p_sensor_ids, p_statuses) AS u(sensor_id, status)
      JOIN sensors s ON s.id = u.sensor_id
     WHERE u.status IS NOT NULL AND u.status <> '' AND s.device_id IS NOT NULL;
    PERFORM 1 FROM devices d WHERE d.id = ANY(v_lock) ORDER BY d.id FOR NO KEY UPDATE;

    RETURN QUERY SELECT * FROM sensor_status_batch_locked(p_sensor_ids, p_statuses, p_messages);
END
$$;
