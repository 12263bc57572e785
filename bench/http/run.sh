#!/usr/bin/env bash
# Requests per second and p50/p99 latency of the control server's health
# route and of a token-guarded read (GET /api/v2/sensor-keys: token guard,
# role guard, one store query), at 1, 16 and 64 concurrent connections.
# Then, at 64 connections, each beside the limit it is measured against in
# the same run:
# - the frame: a route without the database (GET /api/v2/config) and a
#   guarded list of 10 devices, against `pgbench -S` with 64 clients;
# - the tree of 1,000 groups and 10,000 devices (p99) and the device list of
#   1,000 devices, each also against what PostgreSQL gives for the same
#   procedure calls with pgbench;
# - the status summary with no other tenant, then with 200,000 sensors in
#   another tenant (ratio of the two);
# - the time to delete 20,000 of those sensors (capped at 120 s); 20,000 of
#   the 200,000 depend on another one of them;
# - the time to delete 1,000 devices with their sensors, alert rules and
#   alerts, beside 200,000 alerts of that other tenant.
#
#   bench/http/run.sh [SECONDS]     (default 5 seconds per run)
#   BIN=path/to/control MINT=path/to/mint_token bench/http/run.sh   (other builds)
#
# Needs a built tree (scripts/build) and wrk. Uses the throwaway PostgreSQL of
# scripts/pg (the "test" cluster on port BENCH_PG_PORT, default 25532, started
# when not running) with a database of its own, and the server on a loopback
# port (BENCH_HTTP_PORT, default one of 38000-38999).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
cd "$ROOT"
DURATION=${1:-5}
BIN=${BIN:-build/cmd/control/control}
MINT=${MINT:-build/bench/http/bench_http_mint_token}
[[ -x $BIN && -x $MINT ]] || { echo "bench: build first (scripts/build)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "bench: wrk missing (scripts/deps)" >&2; exit 1; }
command -v pgbench >/dev/null || { echo "bench: pgbench missing (scripts/deps)" >&2; exit 1; }

ADMIN_URL=${BRINDLECOT_TEST_DATABASE_URL:-}
if [[ -z $ADMIN_URL ]]; then
  bash scripts/pg start test "${BENCH_PG_PORT:-25532}" >/dev/null
  ADMIN_URL=$(bash scripts/pg url test)
fi
DBNAME=bench_http_$$
DB_URL=${ADMIN_URL/\/brindlecot\?//$DBNAME?}
psql -q "$ADMIN_URL" -c "CREATE DATABASE $DBNAME" >/dev/null
PORT=${BENCH_HTTP_PORT:-$((38000 + $$ % 1000))}
LOG=$(mktemp)
export CONTROL_SECRET=$(openssl rand -hex 32) JWT_SECRET=$(openssl rand -hex 32)
export BRINDLECOT_ENCRYPTION_KEY=$(openssl rand -hex 16)
DATABASE_URL=$DB_URL HTTP_LISTEN=127.0.0.1:$PORT BRINDLECOT_RPC_PORT=127.0.0.1:0 "$BIN" 2>"$LOG" &
PID=$!
cleanup() {
  kill -TERM $PID 2>/dev/null || true
  wait $PID 2>/dev/null || true
  psql -q "$ADMIN_URL" -c "DROP DATABASE IF EXISTS $DBNAME WITH (FORCE)" >/dev/null || true
  psql -q "$ADMIN_URL" -c "DROP DATABASE IF EXISTS ${DBNAME}_pgbench WITH (FORCE)" >/dev/null || true
  rm -f "$LOG"
}
trap cleanup EXIT
for _ in $(seq 1 200); do
  curl -sf "http://127.0.0.1:$PORT/health" >/dev/null && break
  sleep 0.05
done

# The tables the guarded read touches, when the schema did not make them.
psql -q "$DB_URL" >/dev/null <<'SQL'
CREATE TABLE IF NOT EXISTS tenants (id uuid PRIMARY KEY DEFAULT gen_random_uuid(), name text NOT NULL, slug text NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS users (id uuid PRIMARY KEY DEFAULT gen_random_uuid(), tenant_id uuid REFERENCES tenants(id), username text NOT NULL, role text NOT NULL DEFAULT 'viewer');
CREATE TABLE IF NOT EXISTS sensors (id uuid PRIMARY KEY DEFAULT gen_random_uuid(), tenant_id uuid REFERENCES tenants(id), name text NOT NULL);
CREATE TABLE IF NOT EXISTS api_keys (id uuid PRIMARY KEY DEFAULT gen_random_uuid(), user_id uuid REFERENCES users(id), name text NOT NULL, key_hash text NOT NULL, scopes jsonb DEFAULT '["read"]', expires_at timestamptz, last_used timestamptz, created_at timestamptz DEFAULT now(), sensor_id uuid REFERENCES sensors(id) ON DELETE SET NULL, tenant_id uuid REFERENCES tenants(id) ON DELETE CASCADE);
SQL
TENANT=$(psql -qtA "$DB_URL" -c "INSERT INTO tenants (name, slug) VALUES ('Bench', 'bench-$$') RETURNING id" | head -1)
USER_ID=$(psql -qtA "$DB_URL" -c "INSERT INTO users (tenant_id, username, role) VALUES ('$TENANT', 'bench', 'admin') RETURNING id" | head -1)
for i in 1 2 3; do
  psql -q "$DB_URL" -c "INSERT INTO api_keys (user_id, name, key_hash, tenant_id) VALUES ('$USER_ID', 'k$i', md5('$i'), '$TENANT')" >/dev/null
done
TOKEN=$("$MINT" "$USER_ID" "$TENANT" admin)
status=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$PORT/api/v2/sensor-keys")
[[ $status == 200 ]] || { echo "bench: guarded read answers $status" >&2; exit 1; }

# wrk's latency distribution gives the percentiles.
measure() { # name url connections [header]
  local threads=$(( $3 < 4 ? $3 : 4 ))
  local out
  if [[ -n ${4:-} ]]; then
    out=$(wrk -t"$threads" -c"$3" -d"${DURATION}s" --timeout 30s --latency -H "$4" "$2")
  else
    out=$(wrk -t"$threads" -c"$3" -d"${DURATION}s" --timeout 30s --latency "$2")
  fi
  local rps p50 p99 errs
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errs=$(awk '/Non-2xx or 3xx responses:/ {print $5}' <<<"$out")
  printf '%-34s %5d %12s %10s %10s %8s\n' "$1" "$3" "$rps" "$p50" "$p99" "${errs:-0}"
  LAST_RPS=$rps
  LAST_P99=$p99
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }
# What the figures were measured on: load generator and server share it.
echo "cores: $(nproc); wrk -t<min(conns,4)> -c<conns> -d${DURATION}s; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-34s %5s %12s %10s %10s %8s\n' route conns req/s p50 p99 non-2xx
for c in 1 16 64; do
  measure "GET /api/v2/health" "http://127.0.0.1:$PORT/api/v2/health" "$c"
done
for c in 1 16 64; do
  measure "GET /api/v2/sensor-keys" "http://127.0.0.1:$PORT/api/v2/sensor-keys" "$c" "Authorization: Bearer $TOKEN"
done

# ---------------------------------------------------------------- at 64 connections

# A bearer token for a tenant made here with `devices` devices (and, given a
# group count, that many groups with the devices filed among them).
tenant_with() { # slug devices [groups]
  local t u
  t=$(psql -qtA "$DB_URL" -c "INSERT INTO tenants (name, slug) VALUES ('$1', '$1') RETURNING id" | head -1)
  u=$(psql -qtA "$DB_URL" -c "INSERT INTO users (tenant_id, username, role) VALUES ('$t', '$1', 'admin') RETURNING id" | head -1)
  psql -q "$DB_URL" >/dev/null <<SQL
INSERT INTO device_groups (tenant_id, name, parent_id)
SELECT '$t', 'group ' || i, NULL FROM generate_series(1, ${3:-0}) AS i;
UPDATE device_groups g SET parent_id = p.id
  FROM (SELECT id, row_number() OVER (ORDER BY id) AS n FROM device_groups WHERE tenant_id = '$t') p,
       (SELECT id, row_number() OVER (ORDER BY id) AS n FROM device_groups WHERE tenant_id = '$t') c
 WHERE g.id = c.id AND c.n > 10 AND p.n = c.n / 10;
INSERT INTO devices (tenant_id, name, address, status, group_id)
SELECT '$t', 'dev ' || i, '10.' || (i / 65536) || '.' || (i / 256 % 256) || '.' || (i % 256),
       (ARRAY['up','up','up','warning','down','unknown'])[1 + i % 6],
       (SELECT id FROM device_groups WHERE tenant_id = '$t' ORDER BY id OFFSET (i % GREATEST(${3:-0}, 1)) LIMIT 1)
  FROM generate_series(1, $2) AS i;
SQL
  "$MINT" "$u" "$t" admin
}
TOK10=$(tenant_with bench-ten 10)
TOKTREE=$(tenant_with bench-tree 10000 1000)
TOKLIST=$(tenant_with bench-list 1000)
U() { echo "http://127.0.0.1:$PORT$1"; }

PGB_URL=${ADMIN_URL/\/brindlecot\?//${DBNAME}_pgbench?}
psql -q "$ADMIN_URL" -c "CREATE DATABASE ${DBNAME}_pgbench" >/dev/null
pgbench -q -i -s 10 "$PGB_URL" >/dev/null 2>&1
PGB=$(pgbench -S -n -c 64 -j 4 -T "$DURATION" "$PGB_URL" 2>/dev/null | awk '/^tps = / {print $3}')
printf '%-34s %5d %12s\n' "pgbench -S" 64 "$PGB"

echo
measure "GET /api/v2/config (no database)" "$(U /api/v2/config)" 64
CONFIG=$LAST_RPS
measure "GET /api/v2/devices (10 devices)" "$(U /api/v2/devices)" 64 "Authorization: Bearer $TOK10"
LIST10=$LAST_RPS
measure "GET /api/v2/tree (10,000 devices)" "$(U /api/v2/tree)" 64 "Authorization: Bearer $TOKTREE"
TREE_P99=$LAST_P99
TREE_RPS=$LAST_RPS
measure "GET /api/v2/devices (1,000 devices)" "$(U /api/v2/devices)" 64 "Authorization: Bearer $TOKLIST"
LIST1000=$LAST_RPS
# What PostgreSQL itself gives for the reads of those two routes, called as
# the server calls them (prepared, 64 clients): the tree's two procedures in
# turn, and the device list's one. pgbench reads text, which costs the
# server a little more than the binary form the control server reads.
store_limit() { # name script-file
  local out tps lat
  out=$(pgbench -n -M prepared -c 64 -j 4 -T "$DURATION" -f "$2" "$DB_URL" 2>/dev/null)
  tps=$(awk '/^tps = / {print $3}' <<<"$out")
  lat=$(awk '/^latency average = / {print $4 "ms"}' <<<"$out")
  printf '%-34s %5d %12s %10s %10s\n' "$1" 64 "$tps" "(mean)" "$lat"
  LAST_TPS=$tps
}
SQLDIR=$(mktemp -d)
tenant_id() { psql -qtA "$DB_URL" -c "SELECT id FROM tenants WHERE slug = '$1'"; }
TREE_T=$(tenant_id bench-tree)
LIST_T=$(tenant_id bench-list)
printf 'SELECT * FROM "group-rall"(%s);\nSELECT * FROM "device-group-counts"(%s);\n' \
  "'$TREE_T'" "'$TREE_T'" >"$SQLDIR/tree.sql"
printf 'SELECT * FROM "device-rall"(%s);\n' "'$LIST_T'" >"$SQLDIR/list.sql"
store_limit "store: the tree's reads" "$SQLDIR/tree.sql"
TREE_STORE=$LAST_TPS
store_limit "store: the device list's read" "$SQLDIR/list.sql"
LIST_STORE=$LAST_TPS
rm -rf "$SQLDIR"
measure "GET /api/v2/status (alone)" "$(U /api/v2/status)" 64 "Authorization: Bearer $TOK10"
STATUS0=$LAST_RPS

# 200,000 sensors in another tenant, 20,000 of them depending on another.
BIG=$(psql -qtA "$DB_URL" -c "INSERT INTO tenants (name, slug) VALUES ('big', 'bench-big') RETURNING id" | head -1)
psql -q "$DB_URL" >/dev/null <<SQL
INSERT INTO sensors (tenant_id, name, sensor_type, config, status)
SELECT '$BIG', 's' || i, 'ping', '{}', 'ok' FROM generate_series(1, 200000) AS i;
UPDATE sensors s SET dependency_sensor_id = d.id
  FROM generate_series(1, 20000) AS n
  JOIN sensors d ON d.tenant_id = '$BIG' AND d.name = 's' || n
 WHERE s.tenant_id = '$BIG' AND s.name = 's' || (100000 + n);
ANALYZE;
SQL
measure "GET /api/v2/status (200,000 other)" "$(U /api/v2/status)" 64 "Authorization: Bearer $TOK10"
STATUS1=$LAST_RPS
# The 20,000 are picked before the clock starts: only the delete is timed.
psql -q "$DB_URL" -c "CREATE TABLE bench_doomed AS SELECT id FROM sensors WHERE tenant_id = '$BIG' ORDER BY name LIMIT 20000" >/dev/null
start=$(date +%s%N)
if psql -q "$DB_URL" -c "SET statement_timeout = '120s'" \
     -c "DELETE FROM sensors WHERE id IN (SELECT id FROM bench_doomed)" >/dev/null 2>&1; then
  DEL=$(awk -v ns=$(( $(date +%s%N) - start )) 'BEGIN { printf "%.2f s", ns / 1e9 }')
else
  DEL="over 120 s (cancelled)"
fi

# 1,000 devices, each with a sensor, an alert rule and an alert it raised,
# deleted one by one as the server deletes them, beside 200,000 alerts of the
# big tenant (the history the look-ups of a delete must not scan).
psql -q "$DB_URL" >/dev/null <<SQL
INSERT INTO alerts (tenant_id, status, severity, message, triggered_at, resolved_at)
SELECT '$BIG', 'resolved', 'warning', 'old', now() - i * interval '1 minute', now()
  FROM generate_series(1, 200000) AS i;
INSERT INTO tenants (name, slug) VALUES ('gone', 'bench-gone');
INSERT INTO devices (tenant_id, name, address)
SELECT t.id, 'gone ' || i, '10.9.' || (i / 256) || '.' || (i % 256)
  FROM tenants t, generate_series(1, 1000) AS i WHERE t.slug = 'bench-gone';
INSERT INTO sensors (tenant_id, device_id, name, sensor_type, config, status)
SELECT d.tenant_id, d.id, 'ping', 'ping', '{}', 'ok'
  FROM devices d JOIN tenants t ON t.id = d.tenant_id WHERE t.slug = 'bench-gone';
INSERT INTO alert_rules_v2 (tenant_id, sensor_id, condition, threshold)
SELECT s.tenant_id, s.id, 'gt', 1 FROM sensors s JOIN tenants t ON t.id = s.tenant_id
 WHERE t.slug = 'bench-gone';
INSERT INTO alerts (tenant_id, rule_id, sensor_id, device_id, status, severity, triggered_at)
SELECT r.tenant_id, r.id, r.sensor_id, s.device_id, 'active', 'warning', now()
  FROM alert_rules_v2 r JOIN sensors s ON s.id = r.sensor_id
  JOIN tenants t ON t.id = r.tenant_id WHERE t.slug = 'bench-gone';
ANALYZE;
SQL
start=$(date +%s%N)
if psql -q "$DB_URL" -c "SET statement_timeout = '120s'" \
     -c "SELECT count(*) FROM devices d JOIN tenants t ON t.id = d.tenant_id,
                LATERAL \"device-d\"(d.tenant_id, d.id) WHERE t.slug = 'bench-gone'" \
     >/dev/null 2>"$LOG.del"; then
  DELDEV=$(awk -v ns=$(( $(date +%s%N) - start )) 'BEGIN { printf "%.2f s", ns / 1e9 }')
else
  DELDEV="failed: $(head -1 "$LOG.del")"
fi
rm -f "$LOG.del"

echo
echo "no-database route / pgbench -S:         $(ratio "$CONFIG" "$PGB")"
echo "guarded list of 10 / pgbench -S:        $(ratio "$LIST10" "$PGB")"
echo "tree p99 at 64 connections:             $TREE_P99 (limit 100ms)"
echo "tree / the store's own tree reads:      $(ratio "$TREE_RPS" "$TREE_STORE")"
echo "device list of 1,000 / 5,000 req/s:     $(ratio "$LIST1000" 5000)"
echo "device list / the store's own list read: $(ratio "$LIST1000" "$LIST_STORE")"
echo "status with 200,000 other / alone:      $(ratio "$STATUS1" "$STATUS0")"
echo "delete 20,000 sensors:                  $DEL (limit 2 s)"
echo "delete 1,000 devices, 200,000 alerts:   $DELDEV"
