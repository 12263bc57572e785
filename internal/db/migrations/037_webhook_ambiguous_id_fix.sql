-- Webhook reads with every id qualified by the table alias, so that it
-- never collides with the result column "id".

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
