-- The first layout of the inventory, alerting and audit tables.
-- Later files add the columns, tables and procedures that came after.

CREATE EXTENSION IF NOT EXISTS pgcrypto;

CREATE TABLE IF NOT EXISTS tenants (
    id          UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    name        TEXT NOT NULL,
    slug        TEXT NOT NULL UNIQUE,
    config      JSONB DEFAULT '{}',
    created_at  TIMESTAMPTZ DEFAULT now(),
    updated_at  TIMESTAMPTZ DEFAULT now()
);

CREATE TABLE IF NOT EXISTS roles (
    id          UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id   UUID REFERENCES tenants(id),
    name        TEXT NOT NULL,
    permissions JSONB NOT NULL,
    is_system   BOOLEAN DEFAULT FALSE,
    UNIQUE (tenant_id, name)
);

CREATE TABLE IF NOT EXISTS users (
    id            UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id     UUID REFERENCES tenants(id),
    username      TEXT NOT NULL,
    email         TEXT,
    password_hash TEXT,
    role_id       UUID REFERENCES roles(id),
    auth_source   TEXT DEFAULT 'local',
    is_active     BOOLEAN DEFAULT TRUE,
    last_login    TIMESTAMPTZ,
    created_at    TIMESTAMPTZ DEFAULT now(),
    UNIQUE (tenant_id, username)
);

CREATE TABLE IF NOT EXISTS api_keys (
    id          UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id     UUID REFERENCES users(id),
    name        TEXT NOT NULL,
    key_hash    TEXT NOT NULL,
    scopes      JSONB DEFAULT '["read"]',
    expires_at  TIMESTAMPTZ,
    last_used   TIMESTAMPTZ,
    created_at  TIMESTAMPTZ DEFAULT now()
);

CREATE TABLE IF NOT EXISTS device_groups (
    id          UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id   UUID REFERENCES tenants(id),
    parent_id   UUID REFERENCES device_groups(id),
    name        TEXT NOT NULL,
    description TEXT,
    config      JSONB DEFAULT '{}',
    location    TEXT,
    latitude    DOUBLE PRECISION,
    longitude   DOUBLE PRECISION,
    created_at  TIMESTAMPTZ DEFAULT now()
);

CREATE TABLE IF NOT EXISTS credentials (
    id          UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id   UUID REFERENCES tenants(id),
    name        TEXT NOT NULL,
    cred_type   TEXT NOT NULL,
    data        BYTEA NOT NULL,
    created_at  TIMESTAMPTZ DEFAULT now(),
    updated_at  TIMESTAMPTZ DEFAULT now(),
    UNIQUE (tenant_id, name)
);

CREATE TABLE IF NOT EXISTS devices (
    id             UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id      UUID REFERENCES tenants(id),
    group_id       UUID REFERENCES device_groups(id),
    name           TEXT NOT NULL,
    address        TEXT NOT NULL,
    device_type    TEXT,
    vendor         TEXT,
    model          TEXT,
    firmware       TEXT,
    sys_descr      TEXT,
    sys_object_id  TEXT,
    config         JSONB DEFAULT '{}',
    credentials_id UUID REFERENCES credentials(id),
    status         TEXT DEFAULT 'unknown',
    last_seen      TIMESTAMPTZ,
    created_at     TIMESTAMPTZ DEFAULT now(),
    updated_at     TIMESTAMPTZ DEFAULT now()
);

-- A sensor that another one depends on can be deleted: the dependent sensor
-- just loses its dependency.
CREATE TABLE IF NOT EXISTS sensors (
    id                   UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id            UUID REFERENCES tenants(id),
    device_id            UUID REFERENCES devices(id) ON DELETE CASCADE,
    name                 TEXT NOT NULL,
    sensor_type          TEXT NOT NULL,
    config               JSONB NOT NULL,
    interval             INTERVAL NOT NULL DEFAULT '60 seconds',
    status               TEXT DEFAULT 'unknown',
    status_since         TIMESTAMPTZ,
    message              TEXT,
    is_paused            BOOLEAN DEFAULT FALSE,
    pause_reason         TEXT,
    dependency_sensor_id UUID REFERENCES sensors(id) ON DELETE SET NULL,
    created_at           TIMESTAMPTZ DEFAULT now(),
    updated_at           TIMESTAMPTZ DEFAULT now()
);

CREATE TABLE IF NOT EXISTS sensor_channels (
    id            UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    sensor_id     UUID REFERENCES sensors(id) ON DELETE CASCADE,
    name          TEXT NOT NULL,
    unit          TEXT,
    mode          TEXT DEFAULT 'gauge',
    warning_upper DOUBLE PRECISION,
    warning_lower DOUBLE PRECISION,
    error_upper   DOUBLE PRECISION,
    error_lower   DOUBLE PRECISION,
    UNIQUE (sensor_id, name)
);

CREATE TABLE IF NOT EXISTS dependencies (
    id          UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    sensor_id   UUID REFERENCES sensors(id) ON DELETE CASCADE,
    depends_on  UUID REFERENCES sensors(id) ON DELETE CASCADE,
    UNIQUE (sensor_id, depends_on)
);

CREATE TABLE IF NOT EXISTS alert_rules (
    id               UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id        UUID REFERENCES tenants(id),
    name             TEXT NOT NULL,
    description      TEXT,
    trigger_type     TEXT NOT NULL,
    match_config     JSONB NOT NULL,
    threshold_config JSONB,
    latency_seconds  INT DEFAULT 300,
    is_active        BOOLEAN DEFAULT TRUE,
    created_at       TIMESTAMPTZ DEFAULT now()
);

-- Alerts outlive what they were about: deleting a sensor or a device keeps
-- its alert history and clears the reference.
CREATE TABLE IF NOT EXISTS alerts (
    id              UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id       UUID REFERENCES tenants(id),
    rule_id         UUID REFERENCES alert_rules(id),
    sensor_id       UUID REFERENCES sensors(id) ON DELETE SET NULL,
    device_id       UUID REFERENCES devices(id) ON DELETE SET NULL,
    status          TEXT NOT NULL,
    severity        TEXT NOT NULL,
    message         TEXT,
    value           DOUBLE PRECISION,
    threshold       DOUBLE PRECISION,
    triggered_at    TIMESTAMPTZ NOT NULL,
    acknowledged_at TIMESTAMPTZ,
    acknowledged_by UUID REFERENCES users(id),
    ack_message     TEXT,
    resolved_at     TIMESTAMPTZ,
    created_at      TIMESTAMPTZ DEFAULT now()
);

CREATE TABLE IF NOT EXISTS notification_log (
    id             UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    alert_id       UUID REFERENCES alerts(id),
    channel_type   TEXT NOT NULL,
    channel_config TEXT,
    status         TEXT NOT NULL,
    attempt        INT DEFAULT 1,
    error_message  TEXT,
    sent_at        TIMESTAMPTZ DEFAULT now()
);

CREATE TABLE IF NOT EXISTS escalation_policies (
    id          UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id   UUID REFERENCES tenants(id),
    name        TEXT NOT NULL,
    steps       JSONB NOT NULL
);

CREATE TABLE IF NOT EXISTS maintenance_windows (
    id               UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id        UUID REFERENCES tenants(id),
    name             TEXT NOT NULL,
    target_type      TEXT,
    target_id        UUID,
    start_time       TIMESTAMPTZ,
    end_time         TIMESTAMPTZ,
    recurrence       TEXT,
    suppress_alerts  BOOLEAN DEFAULT TRUE,
    exclude_from_sla BOOLEAN DEFAULT TRUE,
    created_by       UUID REFERENCES users(id),
    created_at       TIMESTAMPTZ DEFAULT now()
);

CREATE TABLE IF NOT EXISTS audit_log (
    id          BIGSERIAL PRIMARY KEY,
    tenant_id   UUID,
    user_id     UUID,
    username    TEXT,
    action      TEXT NOT NULL,
    resource    TEXT NOT NULL,
    resource_id TEXT,
    old_value   JSONB,
    new_value   JSONB,
    ip_address  INET,
    user_agent  TEXT,
    timestamp   TIMESTAMPTZ DEFAULT now()
);
