-- Reads of `metrics_hourly` cost about what aggregating the pending copies
-- of late rows costs, not (rolled-up rows x copies). Until now the copies
-- were matched to the rolled-up rows by time_bucket(time), through an index
-- in another key order than the rolled-up rows' own, so the planner could
-- join the two on the hour alone and test sensor and channel pair by pair;
-- and every copy was filtered through a call of brindlecot_ts.watermark().
-- With many copies pending (agents replaying their buffers after an outage
-- or an upgrade) a month's read took seconds until the next hourly fold.
--
--   * Each copy keeps its hour in a stored column, `bucket`, computed as the
--     row is copied; an index on (sensor_id, bucket, channel), the rolled-up
--     rows' key in their order, matches the two by equality on every column.
--   * The view compares the copies' hours with the watermark read once per
--     query, not once per copy.
-- What the view gives is unchanged: one row per hour, sensor and channel,
-- equal to the aggregate of the raw rows, computed as before. Rows on time
-- cost the trigger one comparison, as before; a late row's copy costs one
-- time_bucket more.
--
-- Adding the column rewrites the copies table, whose size is what is
-- pending when the upgrade runs (normally less than an hour of late rows;
-- 300,000 copies take about a second). Reads of `metrics_hourly` and late
-- inserts wait for it; rows on time do not, as nothing here locks `metrics`.
-- The view is locked first, so that no reader holds the copies table while
-- waiting for the view (readers lock a view before its tables); that wait
-- holds back only reads of the view, and may last as long as the migration
-- runner allows for a view (brindlecot.view_lock_timeout), enough to let the
-- reads under way end. All of it is one transaction, which may be run again
-- from the start.
--
-- On TimescaleDB nothing changes here.

DO $$
DECLARE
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

    EXECUTE 'DROP INDEX IF EXISTS brindlecot_ts.metrics_late_key_idx';
    EXECUTE $ddl$
        ALTER TABLE brindlecot_ts.metrics_late ADD COLUMN IF NOT EXISTS bucket TIMESTAMPTZ
            GENERATED ALWAYS AS (brindlecot_ts.time_bucket(INTERVAL '1 hour', time)) STORED
    $ddl$;
    EXECUTE $ddl$
        CREATE INDEX IF NOT EXISTS metrics_late_bucket_idx ON brindlecot_ts.metrics_late
            (sensor_id, bucket, channel)
    $ddl$;

    -- Reads: the rolled-up rows without late copies, the rolled-up rows
    -- merged with their late copies (or the copies alone), and the raw rows
    -- above the watermark. The copies below the watermark are taken with the
    -- watermark read once (an InitPlan), as a call per copy would cost more
    -- than the copy.
    EXECUTE $ddl$
        CREATE OR REPLACE VIEW public.metrics_hourly AS
        SELECT h.bucket, h.sensor_id, h.channel,
               h.avg_value, h.min_value, h.max_value, h.sample_count
        FROM brindlecot_ts.metrics_hourly_data h
        WHERE h.bucket < brindlecot_ts.watermark('metrics_hourly')
          AND NOT EXISTS (SELECT 1 FROM brindlecot_ts.metrics_late l
                          WHERE l.sensor_id = h.sensor_id AND l.bucket = h.bucket
                            AND l.channel = h.channel)
        UNION ALL
        SELECT l.bucket, l.sensor_id, l.channel,
               CASE WHEN h.sample_count IS NULL THEN l.avg_value
                    ELSE (h.avg_value * h.sample_count + l.avg_value * l.sample_count)
                         / (h.sample_count + l.sample_count) END,
               LEAST(h.min_value, l.min_value), GREATEST(h.max_value, l.max_value),
               COALESCE(h.sample_count, 0) + l.sample_count
        FROM (SELECT l.bucket, l.sensor_id, l.channel, avg(l.value) AS avg_value,
                     min(l.value) AS min_value, max(l.value) AS max_value,
                     count(*) AS sample_count
              FROM brindlecot_ts.metrics_late l
              WHERE l.bucket < (SELECT brindlecot_ts.watermark('metrics_hourly'))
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
END
$$;
