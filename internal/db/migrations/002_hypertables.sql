-- Time-series storage of samples: the raw table `metrics` and its hourly and
-- daily roll-ups `metrics_hourly` and `metrics_daily`.
--
-- With the TimescaleDB extension these are a hypertable (7-day chunks,
-- compression after 2 days, retention of 90 days) and two continuous
-- aggregates with their refresh and retention policies.
--
-- Without it, the same names are built on plain PostgreSQL, with the helpers
-- in the schema brindlecot_ts (so that a later TimescaleDB install cannot
-- clash with them):
--   * `metrics` is a plain table with the same indexes (and, like a
--     hypertable, an index on time);
--   * `metrics_hourly` and `metrics_daily` are views with the same columns:
--     the rolled-up rows below each roll-up's watermark, plus (real-time
--     aggregation) the rows above it aggregated on the fly;
--   * brindlecot_ts.time_bucket buckets like TimescaleDB's time_bucket with
--     its default origin, in absolute time (no session time zone);
--   * brindlecot_ts.run_job('hourly' | 'daily') refreshes the roll-ups and
--     applies retention (90 days raw, by 7-day chunk; 365 days hourly; 1825
--     days daily). The control server runs it hourly and daily; it takes an
--     advisory lock of its own so that one server at a time does the work.
-- Compression has no stand-in.

DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM pg_available_extensions WHERE name = 'timescaledb') THEN
        EXECUTE 'CREATE EXTENSION IF NOT EXISTS timescaledb';
    END IF;
END
$$;

CREATE TABLE IF NOT EXISTS metrics (
    time      TIMESTAMPTZ NOT NULL,
    sensor_id UUID NOT NULL,
    channel   TEXT NOT NULL,
    value     DOUBLE PRECISION NOT NULL,
    unit      TEXT
);

-- TimescaleDB: hypertable, compression and retention of the raw samples.
DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM pg_extension WHERE extname = 'timescaledb') THEN
        PERFORM create_hypertable('metrics', 'time',
            chunk_time_interval => INTERVAL '7 days', if_not_exists => TRUE);
        EXECUTE $ts$ALTER TABLE metrics SET (
            timescaledb.compress,
            timescaledb.compress_segmentby = 'sensor_id, channel',
            timescaledb.compress_orderby = 'time DESC')$ts$;
        PERFORM add_compression_policy('metrics', INTERVAL '2 days', if_not_exists => TRUE);
        PERFORM add_retention_policy('metrics', INTERVAL '90 days', if_not_exists => TRUE);
    END IF;
END
$$;

CREATE INDEX IF NOT EXISTS idx_metrics_sensor_time ON metrics (sensor_id, time DESC);
CREATE INDEX IF NOT EXISTS idx_metrics_channel ON metrics (sensor_id, channel, time DESC);

-- TimescaleDB: the two continuous aggregates and their policies.
DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM pg_extension WHERE extname = 'timescaledb') THEN
        EXECUTE $ts$
            CREATE MATERIALIZED VIEW IF NOT EXISTS metrics_hourly
            WITH (timescaledb.continuous) AS
            SELECT time_bucket(INTERVAL '1 hour', time) AS bucket,
                   sensor_id,
                   channel,
                   avg(value) AS avg_value,
                   min(value) AS min_value,
                   max(value) AS max_value,
                   count(*)   AS sample_count
            FROM metrics
            GROUP BY time_bucket(INTERVAL '1 hour', time), sensor_id, channel
            WITH NO DATA
        $ts$;
        PERFORM add_continuous_aggregate_policy('metrics_hourly',
            start_offset => INTERVAL '3 hours',
            end_offset => INTERVAL '1 hour',
            schedule_interval => INTERVAL '1 hour',
            if_not_exists => TRUE);
        PERFORM add_retention_policy('metrics_hourly', INTERVAL '365 days', if_not_exists => TRUE);

        EXECUTE $ts$
            CREATE MATERIALIZED VIEW IF NOT EXISTS metrics_daily
            WITH (timescaledb.continuous) AS
            SELECT time_bucket(INTERVAL '1 day', bucket) AS bucket,
                   sensor_id,
                   channel,
                   avg(avg_value)    AS avg_value,
                   min(min_value)    AS min_value,
                   max(max_value)    AS max_value,
                   sum(sample_count) AS sample_count
            FROM metrics_hourly
            GROUP BY time_bucket(INTERVAL '1 day', bucket), sensor_id, channel
            WITH NO DATA
        $ts$;
        PERFORM add_continuous_aggregate_policy('metrics_daily',
            start_offset => INTERVAL '3 days',
            end_offset => INTERVAL '1 day',
            schedule_interval => INTERVAL '1 day',
            if_not_exists => TRUE);
        PERFORM add_retention_policy('metrics_daily', INTERVAL '1825 days', if_not_exists => TRUE);
    END IF;
END
$$;

-- Plain PostgreSQL: the stand-in layer in schema brindlecot_ts.
DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM pg_extension WHERE extname = 'timescaledb') THEN
        RETURN;
    END IF;

    EXECUTE 'CREATE SCHEMA IF NOT EXISTS brindlecot_ts';

    -- A hypertable carries an index on its time column; retention and the
    -- roll-up refresh scan by time.
    EXECUTE 'CREATE INDEX IF NOT EXISTS metrics_time_idx ON public.metrics (time DESC)';

    -- TimescaleDB's time_bucket(interval, timestamptz) with its default
    -- origin (Monday 2000-01-03, UTC). date_bin works on absolute time, so
    -- the session's time zone plays no part.
    EXECUTE $ddl$
        CREATE OR REPLACE FUNCTION brindlecot_ts.time_bucket(bucket_width INTERVAL, ts TIMESTAMPTZ)
        RETURNS TIMESTAMPTZ
        LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
        RETURN pg_catalog.date_bin(bucket_width, ts, TIMESTAMPTZ '2000-01-03 00:00:00+00')
    $ddl$;

    -- One row per roll-up: rows before `watermark` are rolled up in its data
    -- table; later rows are aggregated from the source on each read unless
    -- the roll-up is materialized-only.
    EXECUTE $ddl$
        CREATE TABLE IF NOT EXISTS brindlecot_ts.rollups (
            name              TEXT PRIMARY KEY,
            watermark         TIMESTAMPTZ NOT NULL DEFAULT '-infinity',
            materialized_only BOOLEAN NOT NULL,
            refreshed_at      TIMESTAMPTZ
        )
    $ddl$;
    EXECUTE $ddl$
        INSERT INTO brindlecot_ts.rollups (name, materialized_only)
        VALUES ('metrics_hourly', TRUE), ('metrics_daily', FALSE)
        ON CONFLICT (name) DO NOTHING
    $ddl$;

    EXECUTE $ddl$
        CREATE OR REPLACE FUNCTION brindlecot_ts.watermark(p_rollup TEXT)
        RETURNS TIMESTAMPTZ
        LANGUAGE sql STABLE PARALLEL SAFE
        RETURN (SELECT r.watermark FROM brindlecot_ts.rollups r WHERE r.name = p_rollup)
    $ddl$;
    EXECUTE $ddl$
        CREATE OR REPLACE FUNCTION brindlecot_ts.materialized_only(p_rollup TEXT)
        RETURNS BOOLEAN
        LANGUAGE sql STABLE PARALLEL SAFE
        RETURN (SELECT r.materialized_only FROM brindlecot_ts.rollups r WHERE r.name = p_rollup)
    $ddl$;

    EXECUTE $ddl$
        CREATE TABLE IF NOT EXISTS brindlecot_ts.metrics_hourly_data (
            bucket       TIMESTAMPTZ NOT NULL,
            sensor_id    UUID NOT NULL,
            channel      TEXT NOT NULL,
            avg_value    DOUBLE PRECISION,
            min_value    DOUBLE PRECISION,
            max_value    DOUBLE PRECISION,
            sample_count BIGINT,
            PRIMARY KEY (sensor_id, bucket, channel)
        )
    $ddl$;
    EXECUTE 'CREATE INDEX IF NOT EXISTS metrics_hourly_data_bucket_idx
             ON brindlecot_ts.metrics_hourly_data (bucket)';

    EXECUTE $ddl$
        CREATE TABLE IF NOT EXISTS brindlecot_ts.metrics_daily_data (
            bucket       TIMESTAMPTZ NOT NULL,
            sensor_id    UUID NOT NULL,
            channel      TEXT NOT NULL,
            avg_value    DOUBLE PRECISION,
            min_value    DOUBLE PRECISION,
            max_value    DOUBLE PRECISION,
            sample_count NUMERIC,
            PRIMARY KEY (sensor_id, bucket, channel)
        )
    $ddl$;
    EXECUTE 'CREATE INDEX IF NOT EXISTS metrics_daily_data_bucket_idx
             ON brindlecot_ts.metrics_daily_data (bucket)';

    EXECUTE $ddl$
        CREATE OR REPLACE VIEW public.metrics_hourly AS
        SELECT h.bucket, h.sensor_id, h.channel,
               h.avg_value, h.min_value, h.max_value, h.sample_count
        FROM brindlecot_ts.metrics_hourly_data h
        WHERE h.bucket < brindlecot_ts.watermark('metrics_hourly')
        UNION ALL
        SELECT brindlecot_ts.time_bucket(INTERVAL '1 hour', m.time),
               m.sensor_id, m.channel,
               avg(m.value), min(m.value), max(m.value), count(*)
        FROM public.metrics m
        WHERE m.time >= brindlecot_ts.watermark('metrics_hourly')
          AND NOT brindlecot_ts.materialized_only('metrics_hourly')
        GROUP BY 1, 2, 3
    $ddl$;

    EXECUTE $ddl$
        CREATE OR REPLACE VIEW public.metrics_daily AS
        SELECT d.bucket, d.sensor_id, d.channel,
               d.avg_value, d.min_value, d.max_value, d.sample_count
        FROM brindlecot_ts.metrics_daily_data d
        WHERE d.bucket < brindlecot_ts.watermark('metrics_daily')
        UNION ALL
        SELECT brindlecot_ts.time_bucket(INTERVAL '1 day', h.bucket),
               h.sensor_id, h.channel,
               avg(h.avg_value), min(h.min_value), max(h.max_value), sum(h.sample_count)
        FROM public.metrics_hourly h
        WHERE h.bucket >= brindlecot_ts.watermark('metrics_daily')
          AND NOT brindlecot_ts.materialized_only('metrics_daily')
        GROUP BY 1, 2, 3
    $ddl$;

    -- Refresh of the hourly roll-up: every whole hour from the watermark (or
    -- from 3 hours before p_now, if that is earlier) up to the hour that
    -- holds 1 hour before p_now is aggregated again from the raw rows. The
    -- watermark then moves to the end of that window, so a missed run leaves
    -- no gap: the next one starts where the last one ended.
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

    -- Refresh of the daily roll-up from the hourly one, the same way: whole
    -- days from the watermark (or 3 days before p_now) up to the day that
    -- holds 1 day before p_now.
    EXECUTE $ddl$
        CREATE OR REPLACE FUNCTION brindlecot_ts.refresh_daily(p_now TIMESTAMPTZ DEFAULT now())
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
            SELECT r.watermark INTO v_mark
            FROM brindlecot_ts.rollups r WHERE r.name = 'metrics_daily' FOR UPDATE;
            v_end := brindlecot_ts.time_bucket(INTERVAL '1 day', p_now - INTERVAL '1 day');
            v_start := LEAST(v_mark,
                brindlecot_ts.time_bucket(INTERVAL '1 day', p_now - INTERVAL '3 days'));
            IF v_end <= v_start THEN
                RETURN 0;
            END IF;
            DELETE FROM brindlecot_ts.metrics_daily_data d
            WHERE d.bucket >= v_start AND d.bucket < v_end;
            INSERT INTO brindlecot_ts.metrics_daily_data
                (bucket, sensor_id, channel, avg_value, min_value, max_value, sample_count)
            SELECT brindlecot_ts.time_bucket(INTERVAL '1 day', h.bucket), h.sensor_id, h.channel,
                   avg(h.avg_value), min(h.min_value), max(h.max_value), sum(h.sample_count)
            FROM public.metrics_hourly h
            WHERE h.bucket >= v_start AND h.bucket < v_end
            GROUP BY 1, 2, 3;
            GET DIAGNOSTICS v_rows = ROW_COUNT;
            UPDATE brindlecot_ts.rollups r
            SET watermark = GREATEST(r.watermark, v_end), refreshed_at = now()
            WHERE r.name = 'metrics_daily';
            RETURN v_rows;
        END
        $fn$
    $ddl$;

    -- Retention. Raw samples go a whole 7-day chunk at a time (chunks
    -- aligned to the Unix epoch, as TimescaleDB aligns them) once the chunk
    -- lies entirely before p_now - 90 days; roll-up rows go once their
    -- bucket starts before p_now - 365 days (hourly) or - 1825 days (daily).
    -- Gives the number of rows removed.
    EXECUTE $ddl$
        CREATE OR REPLACE FUNCTION brindlecot_ts.apply_retention(p_now TIMESTAMPTZ DEFAULT now())
        RETURNS BIGINT
        LANGUAGE plpgsql
        SET search_path = pg_catalog, pg_temp
        AS $fn$
        DECLARE
            v_total BIGINT := 0;
            v_rows  BIGINT;
        BEGIN
            DELETE FROM public.metrics m
            WHERE m.time < date_bin(INTERVAL '7 days', p_now - INTERVAL '90 days',
                                    TIMESTAMPTZ '1970-01-01 00:00:00+00');
            GET DIAGNOSTICS v_rows = ROW_COUNT;
            v_total := v_total + v_rows;
            DELETE FROM brindlecot_ts.metrics_hourly_data h
            WHERE h.bucket < p_now - INTERVAL '365 days';
            GET DIAGNOSTICS v_rows = ROW_COUNT;
            v_total := v_total + v_rows;
            DELETE FROM brindlecot_ts.metrics_daily_data d
            WHERE d.bucket < p_now - INTERVAL '1825 days';
            GET DIAGNOSTICS v_rows = ROW_COUNT;
            RETURN v_total + v_rows;
        END
        $fn$
    $ddl$;

    -- The maintenance jobs. 'hourly' refreshes the hourly roll-up; 'daily'
    -- refreshes both roll-ups and then applies retention (after the hourly
    -- refresh, so raw rows are rolled up before they go). Gives false, doing
    -- nothing, while another session runs a job.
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
            -- 4774752746782148178 is "BCTSREFR".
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
END
$$;
