-- Outgoing signed webhooks of a tenant and their procedures.

CREATE TABLE IF NOT EXISTS webhook_endpoints (
    id         UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id  UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    url        TEXT NOT NULL,
    secret     TEXT NOT NULL DEFAULT '',
    events     TEXT[] NOT NULL DEFAULT ARRAY['alert.triggered', 'alert.resolved'],
    active     BOOLEAN NOT NULL DEFAULT TRUE,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS idx_webhook_endpoints_tenant ON webhook_endpoints (tenant_id)
    WHERE active = TRUE;

CREATE OR REPLACE FUNCTION "webhook-c"(p_tenant_id UUID, p_url TEXT, p_secret TEXT DEFAULT '',
                                       p_events TEXT[] DEFAULT ARRAY['alert.triggered', 'alert.resolved'])
RETURNS TABLE (result_code INT, webhook_id UUID)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM tenants t WHERE t.id = p_tenant_id) THEN
        result_code := 9999; RETURN NEXT; RETURN;
    END IF;
    IF p_url IS NULL OR p_url = '' THEN
        result_code := 1003; RETURN NEXT; RETURN;
    END IF;
    INSERT INTO webhook_endpoints AS w (tenant_id, url, secret, events)
    VALUES (p_tenant_id, p_url, COALESCE(p_secret, ''),
            COALESCE(p_events, ARRAY['alert.triggered', 'alert.resolved']))
    RETURNING w.id INTO webhook_id;
    result_code := 0; RETURN NEXT;
END
$$;

CREATE OR REPLACE FUNCTION "webhook-rall"(p_tenant_id UUID)
RETURNS TABLE (result_code INT, id UUID, url TEXT, secret TEXT, events TEXT[], active BOOLEAN,
               created_at TIMESTAMPTZ, updated_at TIMESTAMPTZ)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM tenants t WHERE t.id = p_tenant_id) THEN
        result_code := 9999; RETURN NEXT; RETURN;
    END IF;
    RETURN QUERY
        SELECT 0, w.id, w.url, w.secret, w.events, w.active, w.created_at, w.updated_at
        FROM webhook_endpoints w
        WHERE w.tenant_id = p_tenant_id
        ORDER BY w.created_at DESC, w.id;
END
$$;

CREATE OR REPLACE FUNCTION "webhook-rone"(p_tenant_id UUID, p_id UUID)
RETURNS TABLE (result_code INT, id UUID, url TEXT, secret TEXT, events TEXT[], active BOOLEAN,
               created_at TIMESTAMPTZ, updated_at TIMESTAMPTZ)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    RETURN QUERY
        SELECT 0, w.id, w.url, w.secret, w.events, w.active, w.created_at, w.updated_at
        FROM webhook_endpoints w
        WHERE w.id = p_id AND w.tenant_id = p_tenant_id;
    IF NOT FOUND THEN
        result_code := CASE WHEN EXISTS (SELECT 1 FROM webhook_endpoints x WHERE x.id = p_id)
                            THEN 9999 ELSE 1001 END;
        RETURN NEXT;
    END IF;
END
$$;

CREATE OR REPLACE FUNCTION "webhook-u"(p_tenant_id UUID, p_id UUID, p_url TEXT DEFAULT NULL,
                                       p_secret TEXT DEFAULT NULL, p_events TEXT[] DEFAULT NULL,
                                       p_active BOOLEAN DEFAULT NULL)
RETURNS TABLE (result_code INT)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    UPDATE webhook_endpoints w
    SET url = COALESCE(p_url, w.url),
        secret = COALESCE(p_secret, w.secret),
        events = COALESCE(p_events, w.events),
        active = COALESCE(p_active, w.active),
        updated_at = now()
    WHERE w.id = p_id AND w.tenant_id = p_tenant_id;
    IF NOT FOUND THEN
        result_code := CASE WHEN EXISTS (SELECT 1 FROM webhook_endpoints x WHERE x.id = p_id)
                            THEN 9999 ELSE 1001 END;
        RETURN NEXT; RETURN;
    END IF;
    result_code := 0; RETURN NEXT;
END
$$;

CREATE OR REPLACE FUNCTION "webhook-d"(p_tenant_id UUID, p_id UUID)
RETURNS TABLE (result_code INT)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    DELETE FROM webhook_endpoints w WHERE w.id = p_id AND w.tenant_id = p_tenant_id;
    IF NOT FOUND THEN
        result_code := CASE WHEN EXISTS (SELECT 1 FROM webhook_endpoints x WHERE x.id = p_id)
                            THEN 9999 ELSE 1001 END;
        RETURN NEXT; RETURN;
    END IF;
    result_code := 0; RETURN NEXT;
END
$$;

CREATE OR REPLACE FUNCTION "webhook-ractive"(p_tenant_id UUID, p_event TEXT)
RETURNS TABLE (result_code INT, id UUID, url TEXT, secret TEXT)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    RETURN QUERY
        SELECT 0, w.id, w.url, w.secret
        FROM webhook_endpoints w
        WHERE w.tenant_id = p_tenant_id AND w.active AND p_event = ANY (w.events);
END
$$;
