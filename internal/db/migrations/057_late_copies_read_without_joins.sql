-- Reads of `metrics_hourly` stay linear in what they read, whatever the
-- statistics of the copies table say. Until now the view set the rolled-up
-- rows against the pending copies of late rows with an anti-join, whose
-- method the planner picks from those statistics. After a fold they may
-- show the table empty over the pages it keeps (when the vacuum that
-- follows cannot give them back, or an ANALYZE runs alone): the planner
-- then takes the next copies for one row, and a nested loop walked every
-- copy once per rolled-up row. After an outage's replay (300,000 copies)
-- one sensor's month took seconds until autovacuum analysed the table again.
--
-- Now the view holds no join at all:
--
--   * With no copy pending, which is the normal state, it reads the rolled-up
--     rows as they are. One look at the copies table, done once per query,
--     decides which of the two forms runs; the other one is not executed.
--   * With copies pending, the rolled-up rows and the copies aggregated per
--     hour, sensor and channel are put together and grouped by that key: a
--     key has at most one row of each kind, merged as before (counts and
--     sums add up, minima and maxima widen). A grouping costs about its input
--     whatever plan it gets (a hash, or a sort), so a read costs about the
--     rolled-up rows plus the copies it covers.
-- What the view gives is unchanged: one row per hour, sensor and channel,
-- equal to the aggregate of the raw rows, with the same values as before.
-- Filters on the view's key columns still reach the tables' indexes.
--
-- Only the view changes, in one statement that can be run again from the
-- start. Readers lock the view and then its tables, all in ACCESS SHARE
-- mode; this takes the same on the tables and then ACCESS EXCLUSIVE on the
-- view alone, so the one lock it may wait for is the view's, held by
-- readers that wait for nothing of its, and it holds nothing that an
-- insert or a job waits for. The view's lock lasts as long as the
-- statement. The wait for it holds back only reads of the view, and may
-- last as long as the migration runner allows for a view
-- (brindlecot.view_lock_timeout), enough to let the reads under way end.
--
-- On TimescaleDB nothing changes here.

DO $$
DECLARE
    v_lock_timeout TEXT := current_setting('lock_timeout');
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_namespace WHERE nspname = 'brindlecot_ts') THEN
        RETURN;
    END IF;

    -- Reads: the rolled-up rows when no copy is pending; else the rolled-up
    -- rows merged with the copies of their key (or the copies alone); and
    -- the raw rows from the watermark on.
    --   * The copies below the watermark are taken with the watermark read
    --     once (an InitPlan), as a call per copy would cost more than the
    --     copy. They are told by their time, as the raw rows are, so that
    --     each late row counts once, as a copy or as a raw row; and so that
    --     the planner, which cannot know that value, guesses its share apart
    --     from the hours a read asks for (compared with `bucket`, the two
    --     would make one narrow range, taken for a few copies even when the
    --     statistics hold them all).
    --   * Both groupings name the key in the order of the copies' index and
    --     of the rolled-up rows' primary key, (sensor_id, bucket, channel),
    --     so that a plan made for a few copies groups them as the index
    --     gives them instead of sorting them.
    PERFORM set_config('lock_timeout',
        COALESCE(NULLIF(current_setting('brindlecot.view_lock_timeout', true), ''),
                 v_lock_timeout), true);
    EXECUTE $ddl$
        CREATE OR REPLACE VIEW public.metrics_hourly AS
        SELECT h.bucket, h.sensor_id, h.channel,
               h.avg_value, h.min_value, h.max_value, h.sample_count
        FROM brindlecot_ts.metrics_hourly_data h
        WHERE h.bucket < brindlecot_ts.watermark('metrics_hourly')
          AND NOT EXISTS (SELECT 1 FROM brindlecot_ts.metrics_late)
        UNION ALL
        SELECT x.bucket, x.sensor_id, x.channel,
               CASE WHEN max(x.late_count) IS NULL THEN max(x.rolled_avg)
                    WHEN max(x.rolled_count) IS NULL THEN max(x.late_avg)
                    ELSE (max(x.rolled_avg) * max(x.rolled_count)
                          + max(x.late_avg) * max(x.late_count))
                         / (max(x.rolled_count) + max(x.late_count)) END,
               min(x.min_value), max(x.max_value),
               CASE WHEN max(x.late_count) IS NULL THEN max(x.rolled_count)
                    ELSE COALESCE(max(x.rolled_count), 0) + max(x.late_count) END
        FROM (SELECT h.bucket, h.sensor_id, h.channel,
                     h.avg_value AS rolled_avg, h.sample_count AS rolled_count,
                     NULL::double precision AS late_avg, NULL::bigint AS late_count,
                     h.min_value, h.max_value
              FROM brindlecot_ts.metrics_hourly_data h
              WHERE h.bucket < brindlecot_ts.watermark('metrics_hourly')
              UNION ALL
              SELECT l.bucket, l.sensor_id, l.channel, NULL, NULL,
                     avg(l.value), count(*), min(l.value), max(l.value)
              FROM brindlecot_ts.metrics_late l
              WHERE l.time < (SELECT brindlecot_ts.watermark('metrics_hourly'))
              GROUP BY l.sensor_id, l.bucket, l.channel) x
        WHERE EXISTS (SELECT 1 FROM brindlecot_ts.metrics_late)
        GROUP BY x.sensor_id, x.bucket, x.channel
        UNION ALL
        SELECT brindlecot_ts.time_bucket(INTERVAL '1 hour', m.time),
               m.sensor_id, m.channel,
               avg(m.value), min(m.value), max(m.value), count(*)
        FROM public.metrics m
        WHERE m.time >= brindlecot_ts.watermark('metrics_hourly')
          AND NOT brindlecot_ts.materialized_only('metrics_hourly')
        GROUP BY 1, 2, 3
    $ddl$;
    PERFORM set_config('lock_timeout', v_lock_timeout, true);
END
$$;
