-- Rows stored late for hours that the plain layer's hourly roll-up has
-- already rolled up keep counting at once, but no insert waits for the
-- roll-up's jobs any more, and rows on time cost next to nothing.
--
-- Until now (053) a statement trigger merged late rows straight into the
-- rolled-up rows, which the refresh therefore locked for the whole job
-- transaction (the daily roll-up and retention included), and raising the
-- threshold took a SHARE lock on `metrics`: one late point could hold all
-- ingest back for as long as a job ran, and a VACUUM could hold the raise,
-- and the inserts queued behind it. Now:
--
--   * The threshold is a constant in a row trigger's WHEN clause, so a row
--     on time costs one comparison and no query. A row below it is copied
--     into brindlecot_ts.metrics_late, which shares no lock with the jobs.
--   * set_late_threshold rewrites that trigger; the DDL waits for the
--     inserts under way (which saw the old threshold) and lets no new one
--     start until it commits. Callers take it with a short lock_timeout and
--     try again later (db/timeseries.cc), so it never holds inserts back for
--     longer than that; raise_threshold does it once an hour has passed.
--   * refresh_hourly_step rolls up the next hour that has rows, from the
--     watermark up to the threshold, in one statement that reads the raw
--     rows and removes that hour's copies of late rows under one snapshot:
--     a late row committed before it is counted from the raw rows, one
--     committed after it stays a copy. No lock is taken on what inserts
--     write. Every call is short; a job calls it until the watermark reaches
--     the threshold.
--   * fold_late_rows moves the copies below the watermark into the rolled-up
--     rows. Until it runs, the view adds them: metrics_hourly still gives one
--     row per hour, sensor and channel, equal to the aggregate of the raw
--     rows (and, for hours that retention has emptied, what the roll-up kept
--     plus what came late).
--
-- Readers of metrics_hourly lock the view and then `metrics`; this file
-- changes both, and takes the view's lock first, so that neither waits for
-- the other. That wait holds back only reads of the view, and may last as
-- long as the migration runner allows for a view
-- (brindlecot.view_lock_timeout), enough to let the reads under way end.
--
-- On TimescaleDB nothing changes here.

DO $$
DECLARE
    v_threshold TIMESTAMPTZ;
    v_lock_timeout TEXT := current_setting('lock_timeout');
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_namespace WHERE nspname = 'brindlecot_ts') THEN
        RETURN;
    END IF;

    -- The view's lock, by defining it as it is.
    PERFORM set_config('lock_timeout',
        COALESCE(NULLIF(current_setting('brindlecot.view_lock_timeout', true), ''),
                 v_lock_timeout), true);
    EXECUTE 'CREATE OR REPLACE VIEW public.metrics_hourly AS '
            || pg_get_viewdef('public.metrics_hourly'::regclass);
    PERFORM set_config('lock_timeout', v_lock_timeout, true);

    EXECUTE 'DROP TRIGGER IF EXISTS metrics_merge_late_rows ON public.metrics';
    EXECUTE 'DROP FUNCTION IF EXISTS brindlecot_ts.merge_late_rows()';
    EXECUTE 'DROP FUNCTION IF EXISTS brindlecot_ts.advance_threshold(TIMESTAMPTZ)';

    -- Copies of the rows stored below the threshold, until a refresh or a
    -- fold takes them in.
    EXECUTE $ddl$
        CREATE TABLE IF NOT EXISTS brindlecot_ts.metrics_late (
            time      TIMESTAMPTZ NOT NULL,
            sensor_id UUID NOT NULL,
            channel   TEXT NOT NULL,
            value     DOUBLE PRECISION NOT NULL
        )
    $ddl$;
    EXECUTE $ddl$
        CREATE INDEX IF NOT EXISTS metrics_late_key_idx ON brindlecot_ts.metrics_late
            (sensor_id, channel, brindlecot_ts.time_bucket(INTERVAL '1 hour', time))
    $ddl$;

    EXECUTE $ddl$
        CREATE OR REPLACE FUNCTION brindlecot_ts.keep_late_row()
        RETURNS TRIGGER
        LANGUAGE plpgsql
        SET search_path = pg_catalog, pg_temp
        AS $fn$
        BEGIN
            INSERT INTO brindlecot_ts.metrics_late (time, sensor_id, channel, value)
            VALUES (NEW.time, NEW.sensor_id, NEW.channel, NEW.value);
            RETURN NULL;
        END
        $fn$
    $ddl$;

    -- Sets the threshold: the trigger and the roll-up's record together.
    -- Waits for the lock on `metrics` as long as the session's lock_timeout
    -- lets it.
    EXECUTE $ddl$
        CREATE OR REPLACE FUNCTION brindlecot_ts.set_late_threshold(p_threshold TIMESTAMPTZ)
        RETURNS VOID
        LANGUAGE plpgsql
        SET search_path = pg_catalog, pg_temp
        AS $fn$
        BEGIN
            EXECUTE format(
                'CREATE OR REPLACE TRIGGER metrics_late_rows AFTER INSERT ON public.metrics '
                'FOR EACH ROW WHEN (NEW.time < %L::timestamptz) '
                'EXECUTE FUNCTION brindlecot_ts.keep_late_row()', p_threshold);
            UPDATE brindlecot_ts.rollups r SET threshold = p_threshold
            WHERE r.name = 'metrics_hourly';
        END
        $fn$
    $ddl$;

    -- Raises the threshold to the end of the window that a refresh at p_now
    -- rolls up (the whole hour before p_now - 1 hour). Gives false when it
    -- was there already, or while another session runs a job.
    EXECUTE $ddl$
        CREATE OR REPLACE FUNCTION brindlecot_ts.raise_threshold(p_now TIMESTAMPTZ DEFAULT now())
        RETURNS BOOLEAN
        LANGUAGE plpgsql
        SET search_path = pg_catalog, pg_temp
        AS $fn$
        DECLARE
            v_end TIMESTAMPTZ := brindlecot_ts.time_bucket(INTERVAL '1 hour', p_now - INTERVAL '1 hour');
        BEGIN
            -- 4774752746782148178 is "BCTSREFR", the jobs' lock.
            IF NOT pg_try_advisory_xact_lock(4774752746782148178) THEN
                RETURN FALSE;
            END IF;
            IF (SELECT r.threshold FROM brindlecot_ts.rollups r
                WHERE r.name = 'metrics_hourly') >= v_end THEN
                RETURN FALSE;
            END IF;
            PERFORM brindlecot_ts.set_late_threshold(v_end);
            RETURN TRUE;
        END
        $fn$
    $ddl$;

    -- One step of the hourly refresh: from the watermark to the end of the
    -- first hour below the threshold that has raw rows (or to the threshold
    -- when none has), the rolled-up rows are made again from the raw rows,
    -- the copies of late rows in that span go, and the watermark moves to
    -- its end. Gives false when the watermark is at the threshold already.
    EXECUTE $ddl$
        CREATE OR REPLACE FUNCTION brindlecot_ts.refresh_hourly_step()
        RETURNS BOOLEAN
        LANGUAGE plpgsql
        SET search_path = pg_catalog, pg_temp
        AS $fn$
        DECLARE
            v_mark      TIMESTAMPTZ;
            v_threshold TIMESTAMPTZ;
            v_first     TIMESTAMPTZ;
            v_end       TIMESTAMPTZ;
        BEGIN
            SELECT r.watermark, r.threshold INTO v_mark, v_threshold
            FROM brindlecot_ts.rollups r WHERE r.name = 'metrics_hourly' FOR UPDATE;
            IF v_mark >= v_threshold THEN
                RETURN FALSE;
            END IF;
            SELECT min(m.time) INTO v_first FROM public.metrics m
            WHERE m.time >= v_mark AND m.time < v_threshold;
            v_end := CASE WHEN v_first IS NULL THEN v_threshold
                          ELSE LEAST(brindlecot_ts.time_bucket(INTERVAL '1 hour', v_first)
                                     + INTERVAL '1 hour', v_threshold) END;
            DELETE FROM brindlecot_ts.metrics_hourly_data h
            WHERE h.bucket >= v_mark AND h.bucket < v_end;
            -- One statement, one snapshot: a late row is either in the raw
            -- rows read here and its copy goes, or in neither.
            WITH gone AS (
                DELETE FROM brindlecot_ts.metrics_late l
                WHERE l.time >= v_mark AND l.time < v_end)
            INSERT INTO brindlecot_ts.metrics_hourly_data
                (bucket, sensor_id, channel, avg_value, min_value, max_value, sample_count)
            SELECT brindlecot_ts.time_bucket(INTERVAL '1 hour', m.time), m.sensor_id, m.channel,
                   avg(m.value), min(m.value), max(m.value), count(*)
            FROM public.metrics m
            WHERE m.time >= v_mark AND m.time < v_end
            GROUP BY 1, 2, 3;
            UPDATE brindlecot_ts.rollups r SET watermark = v_end, refreshed_at = now()
            WHERE r.name = 'metrics_hourly';
            RETURN TRUE;
        END
        $fn$
    $ddl$;

    -- Moves the copies of late rows below the watermark into the rolled-up
    -- rows. Gives the number of rows moved.
    EXECUTE $ddl$
        CREATE OR REPLACE FUNCTION brindlecot_ts.fold_late_rows()
        RETURNS BIGINT
        LANGUAGE plpgsql
        SET search_path = pg_catalog, pg_temp
        AS $fn$
        DECLARE
            v_rows BIGINT;
        BEGIN
            WITH moved AS (
                DELETE FROM brindlecot_ts.metrics_late l
                WHERE l.time < brindlecot_ts.watermark('metrics_hourly')
                RETURNING l.time, l.sensor_id, l.channel, l.value),
            merged AS (
                INSERT INTO brindlecot_ts.metrics_hourly_data AS h
                    (bucket, sensor_id, channel, avg_value, min_value, max_value, sample_count)
                SELECT brindlecot_ts.time_bucket(INTERVAL '1 hour', n.time), n.sensor_id, n.channel,
                       avg(n.value), min(n.value), max(n.value), count(*)
                FROM moved n
                GROUP BY 1, 2, 3
                ON CONFLICT (sensor_id, bucket, channel) DO UPDATE SET
                    avg_value = (h.avg_value * h.sample_count
                                 + EXCLUDED.avg_value * EXCLUDED.sample_count)
                                / (h.sample_count + EXCLUDED.sample_count),
                    min_value = LEAST(h.min_value, EXCLUDED.min_value),
                    max_value = GREATEST(h.max_value, EXCLUDED.max_value),
                    sample_count = h.sample_count + EXCLUDED.sample_count)
            SELECT count(*) INTO v_rows FROM moved;
            RETURN v_rows;
        END
        $fn$
    $ddl$;

    -- The hourly refresh: every step up to the threshold, then the fold.
    -- p_now is kept for callers of the old form; the threshold bounds it.
    EXECUTE $ddl$
        CREATE OR REPLACE FUNCTION brindlecot_ts.refresh_hourly(p_now TIMESTAMPTZ DEFAULT now())
        RETURNS BIGINT
        LANGUAGE plpgsql
        SET search_path = pg_catalog, pg_temp
        AS $fn$
        DECLARE
            v_steps BIGINT := 0;
        BEGIN
            WHILE brindlecot_ts.refresh_hourly_step() LOOP
                v_steps := v_steps + 1;
            END LOOP;
            PERFORM brindlecot_ts.fold_late_rows();
            RETURN v_steps;
        END
        $fn$
    $ddl$;

    -- The maintenance jobs in one transaction, for a caller that does not
    -- mind holding its locks that long (the control server runs the steps
    -- in transactions of their own, db/timeseries.cc). Neither raises the
    -- threshold: that DDL would hold every insert back until the commit.
    EXECUTE $ddl$
        CREATE OR REPLACE FUNCTION brindlecot_ts.run_job(p_job TEXT, p_now TIMESTAMPTZ DEFAULT now())
        RETURNS BOOLEAN
        LANGUAGE plpgsql
        SET search_path = pg_catalog, pg_temp
        AS $fn$
        BEGIN
            IF p_job IS DISTINCT FROM 'hourly' AND p_job IS DISTINCT FROM 'daily' THEN
                RAISE EXCEPTION 'unknown time-series job %', p_job USING ERRCODE = '22023';
            END IF;
            IF NOT pg_try_advisory_xact_lock(4774752746782148178) THEN
                RETURN FALSE;
            END IF;
            PERFORM brindlecot_ts.refresh_hourly(p_now);
            IF p_job = 'daily' THEN
                PERFORM brindlecot_ts.refresh_daily(p_now);
                PERFORM brindlecot_ts.apply_retention(p_now);
            END IF;
            RETURN TRUE;
        END
        $fn$
    $ddl$;

    -- Reads: the rolled-up rows without late copies, the rolled-up rows
    -- merged with their late copies (or the copies alone), and the raw rows
    -- above the watermark. The first part matches keys by equality, so that
    -- the planner can set the (mostly empty) copies against the rolled-up
    -- rows with one hash rather than a probe per row.
    EXECUTE $ddl$
        CREATE OR REPLACE VIEW public.metrics_hourly AS
        SELECT h.bucket, h.sensor_id, h.channel,
               h.avg_value, h.min_value, h.max_value, h.sample_count
        FROM brindlecot_ts.metrics_hourly_data h
        WHERE h.bucket < brindlecot_ts.watermark('metrics_hourly')
          AND NOT EXISTS (SELECT 1 FROM brindlecot_ts.metrics_late l
                          WHERE l.sensor_id = h.sensor_id AND l.channel = h.channel
                            AND brindlecot_ts.time_bucket(INTERVAL '1 hour', l.time) = h.bucket)
        UNION ALL
        SELECT l.bucket, l.sensor_id, l.channel,
               CASE WHEN h.sample_count IS NULL THEN l.avg_value
                    ELSE (h.avg_value * h.sample_count + l.avg_value * l.sample_count)
                         / (h.sample_count + l.sample_count) END,
               LEAST(h.min_value, l.min_value), GREATEST(h.max_value, l.max_value),
               COALESCE(h.sample_count, 0) + l.sample_count
        FROM (SELECT brindlecot_ts.time_bucket(INTERVAL '1 hour', l.time) AS bucket,
                     l.sensor_id, l.channel, avg(l.value) AS avg_value,
                     min(l.value) AS min_value, max(l.value) AS max_value,
                     count(*) AS sample_count
              FROM brindlecot_ts.metrics_late l
              WHERE l.time < brindlecot_ts.watermark('metrics_hourly')
              GROUP BY 1, 2, 3) l
        LEFT JOIN brindlecot_ts.metrics_hourly_data h
               ON h.sensor_id = l.sensor_id AND h.bucket = l.bucket AND h.channel = l.channel
        UNION ALL
        SELECT brindlecot_ts.time_bucket(INTERVAL '1 hour', m.time),
               m.sensor_id, m.channel,
               avg(m.value), min(m.value), max(m.value), count(*)
        FROM public.metrics m
        WHERE m.time >= brindlecot_ts.watermark('metrics_hourly')
          AND NOT brindlecot_ts.materialized_only('metrics_hourly')
        GROUP BY 1, 2, 3
    $ddl$;

    -- The trigger, at the threshold the roll-up has reached.
    SELECT r.threshold INTO v_threshold FROM brindlecot_ts.rollups r
    WHERE r.name = 'metrics_hourly';
    PERFORM brindlecot_ts.set_late_threshold(COALESCE(v_threshold, '-infinity'));
END
$$;
