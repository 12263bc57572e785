-- Speeds up the HTTP batch ingest (POST /api/metrics): the tenant check of a
-- batch's sensors, the insert of its samples and the status updates of its
-- points in one call and one transaction, in place of three statements, each
-- a round trip and a transaction of its own, and with one look-up of the
-- batch's sensors in place of three. Its plans are kept for the session with
-- sequential scans priced out, so that one made while "metrics" was small
-- (the replay guard's) never scans the grown table for every entry. The
-- results are those of the statements it replaces:
--
--  1. One look-up of p_ids (the batch's sensors, each once). When
--     p_check_tenant, the 1-based position in p_ids of the first that is no
--     sensor of p_tenant: the call gives only that (kind 0) and stores
--     nothing.
--  2. The samples, in one INSERT (a NULL time stores now()); an error ends
--     the call and stores nothing.
--  3. One row per existing sensor of p_ids: its tenant and device (kind 1).
--  4. The status updates: each that is older than the newest main value
--     ("value") stored for its sensor, the samples of step 2 included, is
--     left out (a NULL time is never older); the rest are applied as
--     "sensor-status-by-id-ub" applies them in their order, each that fails
--     giving its 1-based position in the status arrays and the procedure's
--     code (kind 2): the devices are locked in id order (found by the
--     look-up of step 1, so p_ids names every sensor of the entries), then
--     the procedure's own work runs (sensor_status_batch_locked, 049). A
--     failure of this step undoes only this step and is given as its
--     SQLSTATE and message (kind 3), so that the samples stay stored as they
--     did when they were committed before the status updates began.

CREATE OR REPLACE FUNCTION metric_batch_store(
    p_check_tenant BOOLEAN, p_tenant UUID, p_ids UUID[],
    p_sensor_ids UUID[], p_channels TEXT[], p_values FLOAT8[], p_units TEXT[],
    p_times TIMESTAMPTZ[],
    p_st_sensor_ids UUID[], p_st_statuses TEXT[], p_st_messages TEXT[],
    p_st_times TIMESTAMPTZ[])
RETURNS TABLE (kind INT, pos INT, sensor_id UUID, tenant_id UUID, device_id UUID,
               result_code INT, err_state TEXT, err_text TEXT)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp SET enable_seqscan = off
AS $$
DECLARE
    v_refused BIGINT;
    v_sids UUID[];
    v_stenants UUID[];
    v_sdevices UUID[];
    v_ids UUID[];
    v_statuses TEXT[];
    v_messages TEXT[];
    v_idx BIGINT[];
    v_lock UUID[];
BEGIN
    SELECT array_agg(s.id) FILTER (WHERE s.id IS NOT NULL),
           array_agg(s.tenant_id) FILTER (WHERE s.id IS NOT NULL),
           array_agg(s.device_id) FILTER (WHERE s.id IS NOT NULL),
           min(a.n) FILTER (WHERE s.tenant_id IS DISTINCT FROM p_tenant)
      INTO v_sids, v_stenants, v_sdevices, v_refused
      FROM unnest(p_ids) WITH ORDINALITY AS a(id, n)
      LEFT JOIN sensors s ON s.id = a.id;
    IF p_check_tenant AND v_refused IS NOT NULL THEN
        RETURN QUERY SELECT 0, v_refused::int, NULL::uuid, NULL::uuid, NULL::uuid,
                            NULL::int, NULL::text, NULL::text;
        RETURN;
    END IF;

    INSERT INTO metrics (time, sensor_id, channel, value, unit)
    SELECT COALESCE(u.t, now()), u.sensor_id, u.channel, u.value, u.unit
      FROM unnest(p_sensor_ids, p_channels, p_values, p_units, p_times)
           AS u(sensor_id, channel, value, unit, t);

    RETURN QUERY
        SELECT 1, NULL::int, l.id, l.tenant_id, l.device_id, NULL::int, NULL::text, NULL::text
          FROM unnest(v_sids, v_stenants, v_sdevices) AS l(id, tenant_id, device_id);

    IF coalesce(cardinality(p_st_sensor_ids), 0) = 0 THEN
        RETURN;
    END IF;
    BEGIN
        -- The entries the replay guard lets through, and the devices to lock.
        SELECT array_agg(v.sensor_id ORDER BY v.i), array_agg(v.status ORDER BY v.i),
               array_agg(v.message ORDER BY v.i), array_agg(v.i ORDER BY v.i),
               array_agg(DISTINCT l.device_id)
                   FILTER (WHERE v.status IS NOT NULL AND v.status <> ''
                             AND l.device_id IS NOT NULL)
          INTO v_ids, v_statuses, v_messages, v_idx, v_lock
          FROM unnest(p_st_sensor_ids, p_st_statuses, p_st_messages, p_st_times)
               WITH ORDINALITY AS v(sensor_id, status, message, t, i)
          LEFT JOIN unnest(v_sids, v_sdevices) AS l(id, device_id) ON l.id = v.sensor_id
         WHERE v.t IS NULL
            OR NOT EXISTS (SELECT 1 FROM metrics m
                            WHERE m.sensor_id = v.sensor_id AND m.channel = 'value'
                              AND m.time > v.t);

        -- The devices of the sensors to update, locked in id order before
        -- any sensor is written.
        PERFORM 1 FROM devices d WHERE d.id = ANY(v_lock) ORDER BY d.id FOR NO KEY UPDATE;
        RETURN QUERY
            SELECT 2, v_idx[r.ord]::int, NULL::uuid, NULL::uuid, NULL::uuid, r.result_code,
                   NULL::text, NULL::text
              FROM sensor_status_batch_locked(v_ids, v_statuses, v_messages) AS r
             WHERE r.result_code IS DISTINCT FROM 0;
    EXCEPTION WHEN OTHERS THEN
        RETURN QUERY SELECT 3, NULL::int, NULL::uuid, NULL::uuid, NULL::uuid, NULL::int,
                            SQLSTATE::text, SQLERRM::text;
    END;
END
$$;
