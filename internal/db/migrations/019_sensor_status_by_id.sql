-- Status update of a sensor by its id alone, rolled up to its device: the
-- worst status of the device's sensors that are not paused ("crit" gives
-- "down", else "warn" gives "warning", else "ok" gives "up", else
-- "unknown"). A device whose status is "paused" keeps it.
--
-- The device row is locked before the sensor is written, so roll-ups of
-- one device run one after another and the last one sees every status
-- committed before it (and the lock order device, then sensor, is the same
-- as a device deletion's).

CREATE OR REPLACE FUNCTION "sensor-status-by-id-u"(p_sensor_id UUID, p_status TEXT,
                                                   p_message TEXT DEFAULT NULL)
RETURNS TABLE (result_code INT)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
DECLARE
    v_device UUID;
    v_rollup TEXT;
BEGIN
    IF p_status IS NULL OR p_status = '' THEN
        result_code := 1003; RETURN NEXT; RETURN;
    END IF;
    SELECT s.device_id INTO v_device FROM sensors s WHERE s.id = p_sensor_id;
    IF NOT FOUND THEN
        result_code := 1001; RETURN NEXT; RETURN;
    END IF;
    IF v_device IS NOT NULL THEN
        PERFORM 1 FROM devices d WHERE d.id = v_device FOR NO KEY UPDATE;
    END IF;
    UPDATE sensors s
    SET status = p_status,
        message = COALESCE(p_message, s.message),
        status_since = CASE WHEN s.status IS DISTINCT FROM p_status
                            THEN now() ELSE s.status_since END,
        updated_at = now()
    WHERE s.id = p_sensor_id
    RETURNING s.device_id INTO v_device;
    IF NOT FOUND THEN
        result_code := 1001; RETURN NEXT; RETURN;
    END IF;
    IF v_device IS NOT NULL THEN
        SELECT CASE
                   WHEN bool_or(s.status = 'crit') THEN 'down'
                   WHEN bool_or(s.status = 'warn') THEN 'warning'
                   WHEN bool_or(s.status = 'ok') THEN 'up'
                   ELSE 'unknown'
               END INTO v_rollup
        FROM sensors s
        WHERE s.device_id = v_device AND s.is_paused IS NOT TRUE;
        UPDATE devices d
        SET status = COALESCE(v_rollup, 'unknown'), last_seen = now(), updated_at = now()
        WHERE d.id = v_device AND d.status IS DISTINCT FROM 'paused';
    END IF;
    result_code := 0; RETURN NEXT;
END
$$;
