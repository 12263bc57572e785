-- Deleting a device failed when an alert rule of one of its sensors had
-- raised an alert ("violates foreign key constraint
-- "alerts_rule_id_v2_fkey""): the delete first set the alert's device to
-- null, so when the sensor's delete then set its sensor to null, the alert's
-- rule was checked again, after the rule had gone with the sensor and before
-- the rule's own delete could set it to null.
--
-- The procedure now clears those links itself, in one statement before the
-- deletes: in every alert that points at the device, at one of its sensors or
-- at one of their alert rules, each of these that goes with the device is set
-- to null, as the deletes set it when they succeed. Nothing else changes.
CREATE OR REPLACE FUNCTION "device-d"(p_tenant_id UUID, p_device_id UUID)
RETURNS TABLE (result_code INT)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
DECLARE
    v_sensors UUID[];
    v_rules UUID[];
BEGIN
    -- The row lock keeps a sensor from being added while the samples go.
    PERFORM 1 FROM devices d WHERE d.id = p_device_id AND d.tenant_id = p_tenant_id FOR UPDATE;
    IF NOT FOUND THEN
        result_code := CASE WHEN EXISTS (SELECT 1 FROM devices x WHERE x.id = p_device_id)
                            THEN 9999 ELSE 1001 END;
        RETURN NEXT; RETURN;
    END IF;
    SELECT coalesce(array_agg(s.id), '{}') INTO v_sensors
    FROM sensors s WHERE s.device_id = p_device_id;
    SELECT coalesce(array_agg(r.id), '{}') INTO v_rules
    FROM alert_rules_v2 r WHERE r.sensor_id = ANY (v_sensors);
    UPDATE alerts a
    SET device_id = CASE WHEN a.device_id = p_device_id THEN NULL ELSE a.device_id END,
        sensor_id = CASE WHEN a.sensor_id = ANY (v_sensors) THEN NULL ELSE a.sensor_id END,
        rule_id = CASE WHEN a.rule_id = ANY (v_rules) THEN NULL ELSE a.rule_id END
    WHERE a.device_id = p_device_id OR a.sensor_id = ANY (v_sensors)
       OR a.rule_id = ANY (v_rules);
    DELETE FROM metrics m
    WHERE m.sensor_id IN (SELECT s.id FROM sensors s WHERE s.device_id = p_device_id);
    DELETE FROM devices d WHERE d.id = p_device_id AND d.tenant_id = p_tenant_id;
    result_code := 0; RETURN NEXT;
END
$$;
