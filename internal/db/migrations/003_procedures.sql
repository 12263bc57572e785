-- The first stored procedures. Every procedure runs with its owner's rights
-- and a fixed search_path, returns a table whose first column is
-- result_code (0 ok, 1001 not found, 1002 duplicate, 1003 invalid input,
-- 1004 invalid state, 9999 not authorized), and qualifies every column by a
-- table alias wherever a result column of the same name is in scope.

-- ---------------------------------------------------------------- tenants

CREATE OR REPLACE FUNCTION "tenant-c"(p_name TEXT, p_slug TEXT, p_config JSONB DEFAULT '{}')
RETURNS TABLE (result_code INT, tenant_id UUID)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    IF p_name IS NULL OR p_name = '' OR p_slug IS NULL OR p_slug = '' THEN
        result_code := 1003; RETURN NEXT; RETURN;
    END IF;
    BEGIN
        INSERT INTO tenants AS t (name, slug, config)
        VALUES (p_name, p_slug, COALESCE(p_config, '{}'::jsonb))
        RETURNING t.id INTO tenant_id;
    EXCEPTION WHEN unique_violation THEN
        tenant_id := NULL;
        result_code := 1002; RETURN NEXT; RETURN;
    END;
    result_code := 0; RETURN NEXT;
END
$$;

CREATE OR REPLACE FUNCTION "tenant-rone"(p_tenant_id UUID)
RETURNS TABLE (result_code INT, id UUID, name TEXT, slug TEXT, config JSONB,
               created_at TIMESTAMPTZ, updated_at TIMESTAMPTZ)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    RETURN QUERY
        SELECT 0, t.id, t.name, t.slug, t.config, t.created_at, t.updated_at
        FROM tenants t WHERE t.id = p_tenant_id;
    IF NOT FOUND THEN
        result_code := 1001; RETURN NEXT;
    END IF;
END
$$;

CREATE OR REPLACE FUNCTION "tenant-rall"()
RETURNS TABLE (result_code INT, id UUID, name TEXT, slug TEXT, created_at TIMESTAMPTZ)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    RETURN QUERY
        SELECT 0, t.id, t.name, t.slug, t.created_at
        FROM tenants t ORDER BY t.created_at DESC;
END
$$;

CREATE OR REPLACE FUNCTION "tenant-u"(p_tenant_id UUID, p_name TEXT DEFAULT NULL,
                                      p_config JSONB DEFAULT NULL)
RETURNS TABLE (result_code INT)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    UPDATE tenants t
    SET name = COALESCE(p_name, t.name),
        config = COALESCE(p_config, t.config),
        updated_at = now()
    WHERE t.id = p_tenant_id;
    IF NOT FOUND THEN
        result_code := 1001; RETURN NEXT; RETURN;
    END IF;
    result_code := 0; RETURN NEXT;
END
$$;

-- ---------------------------------------------------------------- users

CREATE OR REPLACE FUNCTION "user-c"(p_tenant_id UUID, p_username TEXT, p_email TEXT,
                                    p_password TEXT, p_role_id UUID DEFAULT NULL)
RETURNS TABLE (result_code INT, user_id UUID)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    IF p_username IS NULL OR p_username = '' OR p_password IS NULL OR p_password = '' THEN
        result_code := 1003; RETURN NEXT; RETURN;
    END IF;
    IF NOT EXISTS (SELECT 1 FROM tenants t WHERE t.id = p_tenant_id) THEN
        result_code := 9999; RETURN NEXT; RETURN;
    END IF;
    BEGIN
        INSERT INTO users AS u (tenant_id, username, email, password_hash, role_id)
        VALUES (p_tenant_id, p_username, p_email, crypt(p_password, gen_salt('bf', 10)), p_role_id)
        RETURNING u.id INTO user_id;
    EXCEPTION WHEN unique_violation THEN
        user_id := NULL;
        result_code := 1002; RETURN NEXT; RETURN;
    END;
    result_code := 0; RETURN NEXT;
END
$$;

CREATE OR REPLACE FUNCTION "user-rall"(p_tenant_id UUID)
RETURNS TABLE (result_code INT, id UUID, username TEXT, email TEXT, role_id UUID,
               is_active BOOLEAN, created_at TIMESTAMPTZ)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    RETURN QUERY
        SELECT 0, u.id, u.username, u.email, u.role_id, u.is_active, u.created_at
        FROM users u WHERE u.tenant_id = p_tenant_id ORDER BY u.created_at;
END
$$;

CREATE OR REPLACE FUNCTION "user-rone"(p_tenant_id UUID, p_user_id UUID)
RETURNS TABLE (result_code INT, id UUID, username TEXT, email TEXT, role_id UUID,
               is_active BOOLEAN, last_login TIMESTAMPTZ, created_at TIMESTAMPTZ)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    RETURN QUERY
        SELECT 0, u.id, u.username, u.email, u.role_id, u.is_active, u.last_login, u.created_at
        FROM users u WHERE u.id = p_user_id AND u.tenant_id = p_tenant_id;
    IF NOT FOUND THEN
        result_code := CASE WHEN EXISTS (SELECT 1 FROM users x WHERE x.id = p_user_id)
                            THEN 9999 ELSE 1001 END;
        RETURN NEXT;
    END IF;
END
$$;

CREATE OR REPLACE FUNCTION "user-u"(p_tenant_id UUID, p_user_id UUID, p_email TEXT DEFAULT NULL,
                                    p_role_id UUID DEFAULT NULL, p_is_active BOOLEAN DEFAULT NULL)
RETURNS TABLE (result_code INT)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    UPDATE users u
    SET email = COALESCE(p_email, u.email),
        role_id = COALESCE(p_role_id, u.role_id),
        is_active = COALESCE(p_is_active, u.is_active)
    WHERE u.id = p_user_id AND u.tenant_id = p_tenant_id;
    IF NOT FOUND THEN
        result_code := 1001; RETURN NEXT; RETURN;
    END IF;
    result_code := 0; RETURN NEXT;
END
$$;

-- The three refusals give the same code, so a caller cannot tell an unknown
-- user from an inactive one or a wrong password.
CREATE OR REPLACE FUNCTION "user-auth-v"(p_tenant_id UUID, p_username TEXT, p_password TEXT)
RETURNS TABLE (result_code INT, user_id UUID)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
DECLARE
    v_id     UUID;
    v_hash   TEXT;
    v_active BOOLEAN;
BEGIN
    SELECT u.id, u.password_hash, u.is_active INTO v_id, v_hash, v_active
    FROM users u WHERE u.tenant_id = p_tenant_id AND u.username = p_username;
    IF NOT FOUND OR v_active IS NOT TRUE OR v_hash IS NULL
       OR crypt(p_password, v_hash) IS DISTINCT FROM v_hash THEN
        result_code := 9999; RETURN NEXT; RETURN;
    END IF;
    UPDATE users u SET last_login = now() WHERE u.id = v_id;
    result_code := 0; user_id := v_id; RETURN NEXT;
END
$$;

-- ---------------------------------------------------------------- devices

-- Idempotent per tenant and address; creates for one tenant run one at a
-- time, so two of them cannot both insert the same address.
CREATE OR REPLACE FUNCTION "device-c"(p_tenant_id UUID, p_name TEXT, p_address TEXT,
                                      p_device_type TEXT DEFAULT NULL, p_group_id UUID DEFAULT NULL,
                                      p_config JSONB DEFAULT '{}')
RETURNS TABLE (result_code INT, device_id UUID)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    IF p_name IS NULL OR p_name = '' OR p_address IS NULL OR p_address = '' THEN
        result_code := 1003; RETURN NEXT; RETURN;
    END IF;
    IF NOT EXISTS (SELECT 1 FROM tenants t WHERE t.id = p_tenant_id) THEN
        result_code := 9999; RETURN NEXT; RETURN;
    END IF;
    IF p_group_id IS NOT NULL AND NOT EXISTS (
        SELECT 1 FROM device_groups g WHERE g.id = p_group_id AND g.tenant_id = p_tenant_id) THEN
        result_code := 1004; RETURN NEXT; RETURN;
    END IF;
    PERFORM pg_advisory_xact_lock(hashtext('device-c'), hashtext(p_tenant_id::text));
    SELECT d.id INTO device_id
    FROM devices d WHERE d.tenant_id = p_tenant_id AND d.address = p_address LIMIT 1;
    IF FOUND THEN
        result_code := 1002; RETURN NEXT; RETURN;
    END IF;
    INSERT INTO devices AS d (tenant_id, name, address, device_type, group_id, config)
    VALUES (p_tenant_id, p_name, p_address, p_device_type, p_group_id,
            COALESCE(p_config, '{}'::jsonb))
    RETURNING d.id INTO device_id;
    result_code := 0; RETURN NEXT;
END
$$;

CREATE OR REPLACE FUNCTION "device-rone"(p_tenant_id UUID, p_device_id UUID)
RETURNS TABLE (result_code INT, device_id UUID, name TEXT, address TEXT, device_type TEXT,
               status TEXT, last_seen TIMESTAMPTZ, config JSONB, created_at TIMESTAMPTZ)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    RETURN QUERY
        SELECT 0, d.id, d.name, d.address, d.device_type, d.status, d.last_seen, d.config,
               d.created_at
        FROM devices d WHERE d.id = p_device_id AND d.tenant_id = p_tenant_id;
    IF NOT FOUND THEN
        result_code := CASE WHEN EXISTS (SELECT 1 FROM devices x WHERE x.id = p_device_id)
                            THEN 9999 ELSE 1001 END;
        RETURN NEXT;
    END IF;
END
$$;

CREATE OR REPLACE FUNCTION "device-rall"(p_tenant_id UUID)
RETURNS TABLE (result_code INT, device_id UUID, name TEXT, address TEXT, device_type TEXT,
               status TEXT, last_seen TIMESTAMPTZ, created_at TIMESTAMPTZ)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM tenants t WHERE t.id = p_tenant_id) THEN
        result_code := 9999; RETURN NEXT; RETURN;
    END IF;
    RETURN QUERY
        SELECT 0, d.id, d.name, d.address, d.device_type, d.status, d.last_seen, d.created_at
        FROM devices d WHERE d.tenant_id = p_tenant_id ORDER BY d.name;
END
$$;

CREATE OR REPLACE FUNCTION "device-u"(p_tenant_id UUID, p_device_id UUID, p_name TEXT DEFAULT NULL,
                                      p_address TEXT DEFAULT NULL, p_device_type TEXT DEFAULT NULL,
                                      p_status TEXT DEFAULT NULL, p_config JSONB DEFAULT NULL)
RETURNS TABLE (result_code INT)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    UPDATE devices d
    SET name = COALESCE(p_name, d.name),
        address = COALESCE(p_address, d.address),
        device_type = COALESCE(p_device_type, d.device_type),
        status = COALESCE(p_status, d.status),
        config = COALESCE(p_config, d.config),
        updated_at = now()
    WHERE d.id = p_device_id AND d.tenant_id = p_tenant_id;
    IF NOT FOUND THEN
        result_code := CASE WHEN EXISTS (SELECT 1 FROM devices x WHERE x.id = p_device_id)
                            THEN 9999 ELSE 1001 END;
        RETURN NEXT; RETURN;
    END IF;
    result_code := 0; RETURN NEXT;
END
$$;

-- Deletes the device with its sensors and all their samples; the samples
-- have no foreign key, so they are deleted here.
CREATE OR REPLACE FUNCTION "device-d"(p_tenant_id UUID, p_device_id UUID)
RETURNS TABLE (result_code INT)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    -- The row lock keeps a sensor from being added while the samples go.
    PERFORM 1 FROM devices d WHERE d.id = p_device_id AND d.tenant_id = p_tenant_id FOR UPDATE;
    IF NOT FOUND THEN
        result_code := CASE WHEN EXISTS (SELECT 1 FROM devices x WHERE x.id = p_device_id)
                            THEN 9999 ELSE 1001 END;
        RETURN NEXT; RETURN;
    END IF;
    DELETE FROM metrics m
    WHERE m.sensor_id IN (SELECT s.id FROM sensors s WHERE s.device_id = p_device_id);
    DELETE FROM devices d WHERE d.id = p_device_id AND d.tenant_id = p_tenant_id;
    result_code := 0; RETURN NEXT;
END
$$;

-- ---------------------------------------------------------------- sensors

CREATE OR REPLACE FUNCTION "sensor-c"(p_tenant_id UUID, p_device_id UUID, p_name TEXT,
                                      p_sensor_type TEXT, p_config JSONB DEFAULT '{}',
                                      p_interval INTERVAL DEFAULT '60 seconds')
RETURNS TABLE (result_code INT, sensor_id UUID)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM devices d WHERE d.id = p_device_id AND d.tenant_id = p_tenant_id) THEN
        result_code := 9999; RETURN NEXT; RETURN;
    END IF;
    BEGIN
        INSERT INTO sensors AS s (tenant_id, device_id, name, sensor_type, config, "interval")
        VALUES (p_tenant_id, p_device_id, p_name, p_sensor_type, COALESCE(p_config, '{}'::jsonb),
                COALESCE(p_interval, INTERVAL '60 seconds'))
        RETURNING s.id INTO sensor_id;
    EXCEPTION WHEN unique_violation THEN
        sensor_id := NULL;
        result_code := 1002; RETURN NEXT; RETURN;
    END;
    result_code := 0; RETURN NEXT;
END
$$;

CREATE OR REPLACE FUNCTION "sensor-rone"(p_tenant_id UUID, p_sensor_id UUID)
RETURNS TABLE (result_code INT, id UUID, name TEXT, sensor_type TEXT, config JSONB, status TEXT,
               message TEXT, is_paused BOOLEAN, device_id UUID, created_at TIMESTAMPTZ)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    RETURN QUERY
        SELECT 0, s.id, s.name, s.sensor_type, s.config, s.status, s.message, s.is_paused,
               s.device_id, s.created_at
        FROM sensors s WHERE s.id = p_sensor_id AND s.tenant_id = p_tenant_id;
    IF NOT FOUND THEN
        result_code := CASE WHEN EXISTS (SELECT 1 FROM sensors x WHERE x.id = p_sensor_id)
                            THEN 9999 ELSE 1001 END;
        RETURN NEXT;
    END IF;
END
$$;

CREATE OR REPLACE FUNCTION "sensor-rall"(p_tenant_id UUID, p_device_id UUID)
RETURNS TABLE (result_code INT, id UUID, name TEXT, sensor_type TEXT, status TEXT, message TEXT,
               is_paused BOOLEAN, created_at TIMESTAMPTZ)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    RETURN QUERY
        SELECT 0, s.id, s.name, s.sensor_type, s.status, s.message, s.is_paused, s.created_at
        FROM sensors s WHERE s.device_id = p_device_id AND s.tenant_id = p_tenant_id
        ORDER BY s.created_at;
END
$$;

CREATE OR REPLACE FUNCTION "sensor-u"(p_tenant_id UUID, p_sensor_id UUID, p_config JSONB DEFAULT NULL,
                                      p_interval INTERVAL DEFAULT NULL, p_is_paused BOOLEAN DEFAULT NULL)
RETURNS TABLE (result_code INT)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    UPDATE sensors s
    SET config = COALESCE(p_config, s.config),
        "interval" = COALESCE(p_interval, s."interval"),
        is_paused = COALESCE(p_is_paused, s.is_paused),
        updated_at = now()
    WHERE s.id = p_sensor_id AND s.tenant_id = p_tenant_id;
    IF NOT FOUND THEN
        result_code := CASE WHEN EXISTS (SELECT 1 FROM sensors x WHERE x.id = p_sensor_id)
                            THEN 9999 ELSE 1001 END;
        RETURN NEXT; RETURN;
    END IF;
    result_code := 0; RETURN NEXT;
END
$$;

CREATE OR REPLACE FUNCTION "sensor-d"(p_tenant_id UUID, p_sensor_id UUID)
RETURNS TABLE (result_code INT)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    PERFORM 1 FROM sensors s WHERE s.id = p_sensor_id AND s.tenant_id = p_tenant_id FOR UPDATE;
    IF NOT FOUND THEN
        result_code := CASE WHEN EXISTS (SELECT 1 FROM sensors x WHERE x.id = p_sensor_id)
                            THEN 9999 ELSE 1001 END;
        RETURN NEXT; RETURN;
    END IF;
    DELETE FROM metrics m WHERE m.sensor_id = p_sensor_id;
    DELETE FROM sensors s WHERE s.id = p_sensor_id AND s.tenant_id = p_tenant_id;
    result_code := 0; RETURN NEXT;
END
$$;

-- status_since moves only when a stored status is replaced by another one.
CREATE OR REPLACE FUNCTION "sensor-status-u"(p_tenant_id UUID, p_sensor_id UUID, p_status TEXT,
                                             p_message TEXT DEFAULT NULL)
RETURNS TABLE (result_code INT)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    IF p_status IS NULL OR p_status = '' THEN
        result_code := 1003; RETURN NEXT; RETURN;
    END IF;
    UPDATE sensors s
    SET status = p_status,
        message = COALESCE(p_message, s.message),
        status_since = CASE WHEN s.status IS NOT NULL AND s.status <> p_status
                            THEN now() ELSE s.status_since END,
        updated_at = now()
    WHERE s.id = p_sensor_id AND s.tenant_id = p_tenant_id;
    IF NOT FOUND THEN
        result_code := CASE WHEN EXISTS (SELECT 1 FROM sensors x WHERE x.id = p_sensor_id)
                            THEN 9999 ELSE 1001 END;
        RETURN NEXT; RETURN;
    END IF;
    result_code := 0; RETURN NEXT;
END
$$;

-- ---------------------------------------------------------------- samples

CREATE OR REPLACE FUNCTION "metric-c"(p_sensor_id UUID, p_channel TEXT, p_value DOUBLE PRECISION,
                                      p_unit TEXT DEFAULT NULL, p_time TIMESTAMPTZ DEFAULT now())
RETURNS TABLE (result_code INT)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    IF p_channel IS NULL OR p_channel = '' THEN
        result_code := 1003; RETURN NEXT; RETURN;
    END IF;
    INSERT INTO metrics (time, sensor_id, channel, value, unit)
    VALUES (p_time, p_sensor_id, p_channel, p_value, p_unit);
    result_code := 0; RETURN NEXT;
END
$$;

CREATE OR REPLACE FUNCTION "metrics-rrange"(p_tenant_id UUID, p_sensor_id UUID, p_channel TEXT,
                                            p_start TIMESTAMPTZ, p_end TIMESTAMPTZ)
RETURNS TABLE (result_code INT, metric_time TIMESTAMPTZ, value DOUBLE PRECISION, unit TEXT)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM sensors s WHERE s.id = p_sensor_id AND s.tenant_id = p_tenant_id) THEN
        result_code := 9999; RETURN NEXT; RETURN;
    END IF;
    RETURN QUERY
        SELECT 0, m.time, m.value, m.unit
        FROM metrics m
        WHERE m.sensor_id = p_sensor_id AND m.channel = p_channel
          AND m.time >= p_start AND m.time <= p_end
        ORDER BY m.time;
END
$$;

CREATE OR REPLACE FUNCTION "metrics-latest-rone"(p_tenant_id UUID, p_sensor_id UUID, p_channel TEXT)
RETURNS TABLE (result_code INT, metric_time TIMESTAMPTZ, value DOUBLE PRECISION, unit TEXT)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM sensors s WHERE s.id = p_sensor_id AND s.tenant_id = p_tenant_id) THEN
        result_code := 9999; RETURN NEXT; RETURN;
    END IF;
    RETURN QUERY
        SELECT 0, m.time, m.value, m.unit
        FROM metrics m
        WHERE m.sensor_id = p_sensor_id AND m.channel = p_channel
        ORDER BY m.time DESC LIMIT 1;
    IF NOT FOUND THEN
        result_code := 1001; RETURN NEXT;
    END IF;
END
$$;

-- ---------------------------------------------------------------- alert rules (first engine)

CREATE OR REPLACE FUNCTION "alert-rule-c"(p_tenant_id UUID, p_name TEXT, p_trigger_type TEXT,
                                          p_match_config JSONB, p_threshold_config JSONB DEFAULT NULL,
                                          p_description TEXT DEFAULT NULL,
                                          p_latency_seconds INT DEFAULT 300)
RETURNS TABLE (result_code INT, rule_id UUID)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    IF p_name IS NULL OR p_name = '' OR p_trigger_type IS NULL OR p_trigger_type = '' THEN
        result_code := 1003; RETURN NEXT; RETURN;
    END IF;
    IF NOT EXISTS (SELECT 1 FROM tenants t WHERE t.id = p_tenant_id) THEN
        result_code := 9999; RETURN NEXT; RETURN;
    END IF;
    INSERT INTO alert_rules AS r (tenant_id, name, description, trigger_type, match_config,
                                  threshold_config, latency_seconds)
    VALUES (p_tenant_id, p_name, p_description, p_trigger_type, p_match_config,
            p_threshold_config, COALESCE(p_latency_seconds, 300))
    RETURNING r.id INTO rule_id;
    result_code := 0; RETURN NEXT;
END
$$;

CREATE OR REPLACE FUNCTION "alert-rule-rall"(p_tenant_id UUID, p_sensor_id UUID DEFAULT NULL)
RETURNS TABLE (result_code INT, id UUID, name TEXT, trigger_type TEXT, is_active BOOLEAN,
               created_at TIMESTAMPTZ)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM tenants t WHERE t.id = p_tenant_id) THEN
        result_code := 9999; RETURN NEXT; RETURN;
    END IF;
    RETURN QUERY
        SELECT 0, r.id, r.name, r.trigger_type, r.is_active, r.created_at
        FROM alert_rules r
        WHERE r.tenant_id = p_tenant_id
          AND (p_sensor_id IS NULL OR r.match_config ->> 'sensor_id' = p_sensor_id::text)
        ORDER BY r.created_at DESC;
END
$$;

-- ---------------------------------------------------------------- alerts

CREATE OR REPLACE FUNCTION "alert-c"(p_tenant_id UUID, p_rule_id UUID, p_sensor_id UUID,
                                     p_device_id UUID, p_severity TEXT, p_message TEXT DEFAULT NULL,
                                     p_value DOUBLE PRECISION DEFAULT NULL,
                                     p_threshold DOUBLE PRECISION DEFAULT NULL)
RETURNS TABLE (result_code INT, alert_id UUID)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM tenants t WHERE t.id = p_tenant_id) THEN
        result_code := 9999; RETURN NEXT; RETURN;
    END IF;
    INSERT INTO alerts AS a (tenant_id, rule_id, sensor_id, device_id, status, severity, message,
                             value, threshold, triggered_at)
    VALUES (p_tenant_id, p_rule_id, p_sensor_id, p_device_id, 'active', p_severity, p_message,
            p_value, p_threshold, now())
    RETURNING a.id INTO alert_id;
    result_code := 0; RETURN NEXT;
END
$$;

CREATE OR REPLACE FUNCTION "alert-rall"(p_tenant_id UUID)
RETURNS TABLE (result_code INT, id UUID, status TEXT, severity TEXT, message TEXT,
               triggered_at TIMESTAMPTZ, sensor_id UUID, device_id UUID)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM tenants t WHERE t.id = p_tenant_id) THEN
        result_code := 9999; RETURN NEXT; RETURN;
    END IF;
    RETURN QUERY
        SELECT 0, a.id, a.status, a.severity, a.message, a.triggered_at, a.sensor_id, a.device_id
        FROM alerts a
        WHERE a.tenant_id = p_tenant_id AND a.resolved_at IS NULL
        ORDER BY a.triggered_at DESC;
END
$$;

-- Acknowledging again replaces the time, the user and the message.
CREATE OR REPLACE FUNCTION "alert-ack"(p_tenant_id UUID, p_alert_id UUID, p_user_id UUID,
                                       p_message TEXT DEFAULT NULL)
RETURNS TABLE (result_code INT)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    UPDATE alerts a
    SET status = 'acknowledged',
        acknowledged_at = now(),
        acknowledged_by = p_user_id,
        ack_message = p_message
    WHERE a.id = p_alert_id AND a.tenant_id = p_tenant_id AND a.resolved_at IS NULL;
    IF NOT FOUND THEN
        result_code := CASE
            WHEN EXISTS (SELECT 1 FROM alerts x WHERE x.id = p_alert_id
                                                  AND x.tenant_id IS DISTINCT FROM p_tenant_id)
                THEN 9999
            WHEN EXISTS (SELECT 1 FROM alerts x WHERE x.id = p_alert_id) THEN 1004
            ELSE 1001 END;
        RETURN NEXT; RETURN;
    END IF;
    result_code := 0; RETURN NEXT;
END
$$;

CREATE OR REPLACE FUNCTION "alert-resolve"(p_tenant_id UUID, p_alert_id UUID)
RETURNS TABLE (result_code INT)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    UPDATE alerts a
    SET status = 'resolved', resolved_at = now()
    WHERE a.id = p_alert_id AND a.tenant_id = p_tenant_id AND a.resolved_at IS NULL;
    IF NOT FOUND THEN
        result_code := CASE
            WHEN EXISTS (SELECT 1 FROM alerts x WHERE x.id = p_alert_id
                                                  AND x.tenant_id IS DISTINCT FROM p_tenant_id)
                THEN 9999
            WHEN EXISTS (SELECT 1 FROM alerts x WHERE x.id = p_alert_id) THEN 1004
            ELSE 1001 END;
        RETURN NEXT; RETURN;
    END IF;
    result_code := 0; RETURN NEXT;
END
$$;

-- ---------------------------------------------------------------- API keys

-- Keys are kept only as their lower-case hexadecimal SHA-256.
CREATE OR REPLACE FUNCTION "api-key-c"(p_tenant_id UUID, p_user_id UUID, p_name TEXT, p_key TEXT,
                                       p_scopes JSONB DEFAULT '["read"]',
                                       p_expires_at TIMESTAMPTZ DEFAULT NULL)
RETURNS TABLE (result_code INT, key_id UUID)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    IF p_name IS NULL OR p_name = '' OR p_key IS NULL OR p_key = '' THEN
        result_code := 1003; RETURN NEXT; RETURN;
    END IF;
    IF NOT EXISTS (SELECT 1 FROM users u WHERE u.id = p_user_id AND u.tenant_id = p_tenant_id) THEN
        result_code := 9999; RETURN NEXT; RETURN;
    END IF;
    INSERT INTO api_keys AS k (user_id, name, key_hash, scopes, expires_at)
    VALUES (p_user_id, p_name, encode(digest(p_key, 'sha256'), 'hex'),
            COALESCE(p_scopes, '["read"]'::jsonb), p_expires_at)
    RETURNING k.id INTO key_id;
    result_code := 0; RETURN NEXT;
END
$$;

CREATE OR REPLACE FUNCTION "api-key-v"(p_key TEXT)
RETURNS TABLE (result_code INT, user_id UUID, scopes JSONB)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
DECLARE
    v_id UUID;
BEGIN
    SELECT k.id, k.user_id, k.scopes INTO v_id, user_id, scopes
    FROM api_keys k
    WHERE k.key_hash = encode(digest(p_key, 'sha256'), 'hex')
      AND (k.expires_at IS NULL OR k.expires_at > now())
    LIMIT 1;
    IF NOT FOUND THEN
        user_id := NULL; scopes := NULL;
        result_code := 9999; RETURN NEXT; RETURN;
    END IF;
    UPDATE api_keys k SET last_used = now() WHERE k.id = v_id;
    result_code := 0; RETURN NEXT;
END
$$;

-- ---------------------------------------------------------------- audit

CREATE OR REPLACE FUNCTION "audit-c"(p_tenant_id UUID, p_user_id UUID, p_username TEXT,
                                     p_action TEXT, p_resource TEXT, p_resource_id TEXT DEFAULT NULL,
                                     p_old_value JSONB DEFAULT NULL, p_new_value JSONB DEFAULT NULL,
                                     p_ip_address INET DEFAULT NULL, p_user_agent TEXT DEFAULT NULL)
RETURNS TABLE (result_code INT, entry_id BIGINT)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    IF p_action IS NULL OR p_action = '' OR p_resource IS NULL OR p_resource = '' THEN
        result_code := 1003; RETURN NEXT; RETURN;
    END IF;
    INSERT INTO audit_log AS l (tenant_id, user_id, username, action, resource, resource_id,
                                old_value, new_value, ip_address, user_agent)
    VALUES (p_tenant_id, p_user_id, p_username, p_action, p_resource, p_resource_id,
            p_old_value, p_new_value, p_ip_address, p_user_agent)
    RETURNING l.id INTO entry_id;
    result_code := 0; RETURN NEXT;
END
$$;
