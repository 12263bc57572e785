-- Rows stored late for an hour that the plain layer's hourly roll-up has
-- already rolled up (an agent replaying its buffer after an outage, a
-- back-dated batch) now count in `metrics_hourly` at once. Until now the
-- refresh went back only 3 hours, so such rows were missing from the roll-up
-- for good, or until the next run when 1 to 3 hours late.
--
--   * A statement trigger on `metrics`, which every way of inserting fires
--     (the store procedures, the ingest statements, COPY), merges the rows
--     whose time lies below the roll-up's threshold into the rolled-up rows
--     of their (hour, sensor, channel): counts and sums add up, minima and
--     maxima widen. Rows on time cost the trigger one look at the threshold.
--   * The threshold is the end of what a refresh may roll up. The refresh
--     raises it under a SHARE lock on `metrics`, so the inserts under way
--     (which saw the old one) commit first and later ones see the new one;
--     RunTimeSeriesJob does that in a transaction of its own before the job,
--     so that inserts wait only for those under way, not for the refresh.
--   * The refresh works under an EXCLUSIVE lock on the rolled-up rows: it
--     waits for late inserts under way, which have merged into them (their
--     rows are then in what it reads), and later ones merge into what it
--     wrote once it is done (their rows were not in what it read).
--   * Reads are unchanged: the view adds the hours above the watermark from
--     the raw rows, as before.
-- The hours that retention has emptied keep their rolled-up rows, and late
-- rows for them add to those.
--
-- The rows already stored late before this change are taken in by moving
-- the watermark back to where the raw rows are still complete: the view
-- reads those hours from the raw rows, and the next hourly job rolls them up
-- again.
--
-- On TimescaleDB nothing changes here.

DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_namespace WHERE nspname = 'brindlecot_ts') THEN
        RETURN;
    END IF;

    IF NOT EXISTS (SELECT 1 FROM information_schema.columns
                   WHERE table_schema = 'brindlecot_ts' AND table_name = 'rollups'
                     AND column_name = 'threshold') THEN
        EXECUTE $ddl$
            ALTER TABLE brindlecot_ts.rollups
                ADD COLUMN threshold TIMESTAMPTZ NOT NULL DEFAULT '-infinity'
        $ddl$;
        -- Raw rows are complete from the last retention cut, no later than
        -- the cut it would make now, when the daily job (which applies
        -- retention) has ever run; else from the start.
        EXECUTE $ddl$
            UPDATE brindlecot_ts.rollups h
            SET watermark = LEAST(h.watermark, c.complete_from),
                threshold = LEAST(h.watermark, c.complete_from)
            FROM (SELECT CASE WHEN d.refreshed_at IS NULL THEN TIMESTAMPTZ '-infinity'
                              ELSE date_bin(INTERVAL '7 days', now() - INTERVAL '90 days',
                                            TIMESTAMPTZ '1970-01-01 00:00:00+00')
                         END AS complete_from
                  FROM brindlecot_ts.rollups d WHERE d.name = 'metrics_daily') c
            WHERE h.name = 'metrics_hourly'
        $ddl$;
    END IF;

    -- Merges the rows below the threshold into the rolled-up rows, in key
    -- order, so that concurrent late inserts of the same keys wait for each
    -- other instead of deadlocking.
    EXECUTE $ddl$
        CREATE OR REPLACE FUNCTION brindlecot_ts.merge_late_rows()
        RETURNS TRIGGER
        LANGUAGE plpgsql
        SET search_path = pg_catalog, pg_temp
        AS $fn$
        DECLARE
            v_threshold TIMESTAMPTZ;
        BEGIN
            SELECT r.threshold INTO v_threshold
            FROM brindlecot_ts.rollups r WHERE r.name = 'metrics_hourly';
            IF NOT EXISTS (SELECT 1 FROM new_rows n WHERE n.time < v_threshold) THEN
                RETURN NULL;
            END IF;
            INSERT INTO brindlecot_ts.metrics_hourly_data AS h
                (bucket, sensor_id, channel, avg_value, min_value, max_value, sample_count)
            SELECT brindlecot_ts.time_bucket(INTERVAL '1 hour', n.time), n.sensor_id, n.channel,
                   avg(n.value), min(n.value), max(n.value), count(*)
            FROM new_rows n
            WHERE n.time < v_threshold
            GROUP BY 1, 2, 3
            ORDER BY 2, 1, 3
            ON CONFLICT (sensor_id, bucket, channel) DO UPDATE SET
                avg_value = (h.avg_value * h.sample_count
                             + EXCLUDED.avg_value * EXCLUDED.sample_count)
                            / (h.sample_count + EXCLUDED.sample_count),
                min_value = LEAST(h.min_value, EXCLUDED.min_value),
                max_value = GREATEST(h.max_value, EXCLUDED.max_value),
                sample_count = h.sample_count + EXCLUDED.sample_count;
            RETURN NULL;
        END
        $fn$
    $ddl$;
    IF NOT EXISTS (SELECT 1 FROM pg_trigger
                   WHERE tgrelid = 'public.metrics'::regclass
                     AND tgname = 'metrics_merge_late_rows') THEN
        EXECUTE $ddl$
            CREATE TRIGGER metrics_merge_late_rows
            AFTER INSERT ON public.metrics
            REFERENCING NEW TABLE AS new_rows
            FOR EACH STATEMENT EXECUTE FUNCTION brindlecot_ts.merge_late_rows()
        $ddl$;
    END IF;

    -- Raises the threshold to the end of the window that a refresh at p_now
    -- rolls up. Gives false when it was already there.
    EXECUTE $ddl$
        CREATE OR REPLACE FUNCTION brindlecot_ts.advance_threshold(p_now TIMESTAMPTZ DEFAULT now())
        RETURNS BOOLEAN
        LANGUAGE plpgsql
        SET search_path = pg_catalog, pg_temp
        AS $fn$
        DECLARE
            v_end TIMESTAMPTZ := brindlecot_ts.time_bucket(INTERVAL '1 hour', p_now - INTERVAL '1 hour');
        BEGIN
            IF (SELECT r.threshold FROM brindlecot_ts.rollups r
                WHERE r.name = 'metrics_hourly') >= v_end THEN
                RETURN FALSE;
            END IF;
            LOCK TABLE public.metrics IN SHARE MODE;
            UPDATE brindlecot_ts.rollups r SET threshold = GREATEST(r.threshold, v_end)
            WHERE r.name = 'metrics_hourly';
            RETURN TRUE;
        END
        $fn$
    $ddl$;

    -- Refresh of the hourly roll-up, as before: every whole hour from the
    -- watermark (or from 3 hours before p_now, if that is earlier) up to the
    -- hour that holds 1 hour before p_now is aggregated again from the raw
    -- rows, and the watermark moves to the end of that window; first the
    -- threshold is raised and the rolled-up rows are locked against late
    -- inserts.
    EXECUTE $ddl$
        CREATE OR REPLACE FUNCTION brindlecot_ts.refresh_hourly(p_now TIMESTAMPTZ DEFAULT now())
        RETURNS BIGINT
        LANGUAGE plpgsql
        SET search_path = pg_catalog, pg_temp
        AS $fn$
        DECLARE
            v_mark  TIMESTAMPTZ;
            v_start TIMESTAMPTZ;
            v_end   TIMESTAMPTZ;
            v_rows  BIGINT;
        BEGIN
            PERFORM brindlecot_ts.advance_threshold(p_now);
            LOCK TABLE brindlecot_ts.metrics_hourly_data IN EXCLUSIVE MODE;
            SELECT r.watermark INTO v_mark
            FROM brindlecot_ts.rollups r WHERE r.name = 'metrics_hourly' FOR UPDATE;
            v_end := brindlecot_ts.time_bucket(INTERVAL '1 hour', p_now - INTERVAL '1 hour');
            v_start := LEAST(v_mark,
                brindlecot_ts.time_bucket(INTERVAL '1 hour', p_now - INTERVAL '3 hours'));
            IF v_end <= v_start THEN
                RETURN 0;
            END IF;
            DELETE FROM brindlecot_ts.metrics_hourly_data h
            WHERE h.bucket >= v_start AND h.bucket < v_end;
            INSERT INTO brindlecot_ts.metrics_hourly_data
                (bucket, sensor_id, channel, avg_value, min_value, max_value, sample_count)
            SELECT brindlecot_ts.time_bucket(INTERVAL '1 hour', m.time), m.sensor_id, m.channel,
                   avg(m.value), min(m.value), max(m.value), count(*)
            FROM public.metrics m
            WHERE m.time >= v_start AND m.time < v_end
            GROUP BY 1, 2, 3;
            GET DIAGNOSTICS v_rows = ROW_COUNT;
            UPDATE brindlecot_ts.rollups r
            SET watermark = GREATEST(r.watermark, v_end), refreshed_at = now()
            WHERE r.name = 'metrics_hourly';
            RETURN v_rows;
        END
        $fn$
    $ddl$;
END
$$;
