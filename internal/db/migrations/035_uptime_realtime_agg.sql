-- Reads of the hourly roll-up also cover the hours not rolled up yet
-- (real-time aggregation), on TimescaleDB and on the plain layer alike.

DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM pg_namespace WHERE nspname = 'brindlecot_ts') THEN
        EXECUTE $ts$UPDATE brindlecot_ts.rollups SET materialized_only = FALSE
                    WHERE name = 'metrics_hourly'$ts$;
    ELSE
        EXECUTE 'ALTER MATERIALIZED VIEW metrics_hourly SET (timescaledb.materialized_only = false)';
    END IF;
END
$$;
