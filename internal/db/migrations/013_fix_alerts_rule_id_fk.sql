-- Alerts name the rule of the alert engine (alert_rules_v2) that raised
-- them; deleting the rule keeps its alerts with no rule.

ALTER TABLE alerts DROP CONSTRAINT IF EXISTS alerts_rule_id_fkey;
ALTER TABLE alerts DROP CONSTRAINT IF EXISTS alerts_rule_id_v2_fkey;
ALTER TABLE alerts ADD CONSTRAINT alerts_rule_id_v2_fkey
    FOREIGN KEY (rule_id) REFERENCES alert_rules_v2(id) ON DELETE SET NULL;
