-- Roles become a text on the user ("viewer", "operator", "admin"); the
-- roles table stays but nothing refers to it any more.

ALTER TABLE users ADD COLUMN IF NOT EXISTS role TEXT NOT NULL DEFAULT 'viewer';

-- Copy each user's role name, then drop the reference. Users whose role_id
-- named no role keep 'viewer'.
DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM pg_attribute
               WHERE attrelid = 'users'::regclass AND attname = 'role_id' AND NOT attisdropped) THEN
        EXECUTE 'UPDATE users u SET role = r.name FROM roles r WHERE r.id = u.role_id';
        EXECUTE 'ALTER TABLE users DROP COLUMN role_id';
    END IF;
END
$$;

DROP FUNCTION IF EXISTS "user-c"(UUID, TEXT, TEXT, TEXT, UUID);
DROP FUNCTION IF EXISTS "user-rall"(UUID);
DROP FUNCTION IF EXISTS "user-rone"(UUID, UUID);

CREATE OR REPLACE FUNCTION "user-c"(p_tenant_id UUID, p_username TEXT, p_email TEXT,
                                    p_password TEXT, p_role TEXT DEFAULT 'viewer')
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
        INSERT INTO users AS u (tenant_id, username, email, password_hash, role)
        VALUES (p_tenant_id, p_username, p_email, crypt(p_password, gen_salt('bf', 10)),
                COALESCE(p_role, 'viewer'))
        RETURNING u.id INTO user_id;
    EXCEPTION WHEN unique_violation THEN
        user_id := NULL;
        result_code := 1002; RETURN NEXT; RETURN;
    END;
    result_code := 0; RETURN NEXT;
END
$$;

CREATE OR REPLACE FUNCTION "user-rall"(p_tenant_id UUID)
RETURNS TABLE (result_code INT, id UUID, username TEXT, email TEXT, role TEXT,
               is_active BOOLEAN, created_at TIMESTAMPTZ)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    RETURN QUERY
        SELECT 0, u.id, u.username, u.email, u.role, u.is_active, u.created_at
        FROM users u WHERE u.tenant_id = p_tenant_id ORDER BY u.created_at, u.id;
END
$$;

CREATE OR REPLACE FUNCTION "user-rone"(p_tenant_id UUID, p_user_id UUID)
RETURNS TABLE (result_code INT, id UUID, username TEXT, email TEXT, role TEXT,
               is_active BOOLEAN, last_login TIMESTAMPTZ, created_at TIMESTAMPTZ)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    RETURN QUERY
        SELECT 0, u.id, u.username, u.email, u.role, u.is_active, u.last_login, u.created_at
        FROM users u WHERE u.id = p_user_id AND u.tenant_id = p_tenant_id;
    IF NOT FOUND THEN
        result_code := CASE WHEN EXISTS (SELECT 1 FROM users x WHERE x.id = p_user_id)
                            THEN 9999 ELSE 1001 END;
        RETURN NEXT;
    END IF;
END
$$;

-- A user outside the tenant reads as missing (1001).
CREATE OR REPLACE FUNCTION "user-u"(p_tenant_id UUID, p_user_id UUID, p_username TEXT DEFAULT NULL,
                                    p_email TEXT DEFAULT NULL, p_is_active BOOLEAN DEFAULT NULL,
                                    p_role TEXT DEFAULT NULL)
RETURNS TABLE (result_code INT)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    UPDATE users u
    SET username = COALESCE(p_username, u.username),
        email = COALESCE(p_email, u.email),
        is_active = COALESCE(p_is_active, u.is_active),
        role = COALESCE(p_role, u.role)
    WHERE u.id = p_user_id AND u.tenant_id = p_tenant_id;
    IF NOT FOUND THEN
        result_code := 1001; RETURN NEXT; RETURN;
    END IF;
    result_code := 0; RETURN NEXT;
END
$$;
