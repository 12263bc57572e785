-- On TimescaleDB, the hourly roll-up's refresh policy reaches back over the
-- whole time raw samples are kept (less a day, so that no refresh window
-- reaches a chunk that retention may drop), not only over the last three
-- hours. A refresh rolls up again only the hours that received rows since
-- it last ran, so a run costs what was written, and rows stored late for an
-- older hour (an agent replaying its buffer, a back-dated batch) reach the
-- roll-up at the next hourly refresh instead of never. The plain layer
-- merges them as they are stored (053) and is left as it is.

DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM pg_extension WHERE extname = 'timescaledb') THEN
        PERFORM remove_continuous_aggregate_policy('metrics_hourly', if_not_exists => TRUE);
        PERFORM add_continuous_aggregate_policy('metrics_hourly',
            start_offset => INTERVAL '89 days',
            end_offset => INTERVAL '1 hour',
            schedule_interval => INTERVAL '1 hour',
            if_not_exists => TRUE);
    END IF;
END
$$;
