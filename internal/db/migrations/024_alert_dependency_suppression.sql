-- The alert that suppressed this one (its sensor depends on the other's).

ALTER TABLE alerts ADD COLUMN IF NOT EXISTS suppressed_by UUID REFERENCES alerts(id) ON DELETE SET NULL;
CREATE INDEX IF NOT EXISTS idx_alerts_suppressed_by ON alerts (suppressed_by)
    WHERE suppressed_by IS NOT NULL;
