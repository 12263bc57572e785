#!/usr/bin/env bash
# Requests per second and p50/p99 latency of the control server's health
# route and of a token-guarded read (GET /api/v2/sensor-keys: token guard,
# role guard, one store query), at 1, 16 and 64 concurrent connections.
#
#   bench/http/run.sh [SECONDS]     (default 5 seconds per run)
#
# Needs a built tree (scripts/build) and wrk. Uses the throwaway PostgreSQL of
# scripts/pg (the "test" cluster on port 55432, started when not running)
# with a database of its own, and the server on a loopback port.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
cd "$ROOT"
DURATION=${1:-5}
BIN=build/cmd/control/control
MINT=build/bench/http/bench_http_mint_token
[[ -x $BIN && -x $MINT ]] || { echo "bench: build first (scripts/build)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "bench: wrk missing (scripts/deps)" >&2; exit 1; }

ADMIN_URL=${BRINDLECOT_TEST_DATABASE_URL:-}
if [[ -z $ADMIN_URL ]]; then
  bash scripts/pg start test 55432 >/dev/null
  ADMIN_URL=$(bash scripts/pg url test)
fi
DBNAME=bench_http_$$
DB_URL=${ADMIN_URL/\/brindlecot\?//$DBNAME?}
psql -q "$ADMIN_URL" -c "CREATE DATABASE $DBNAME" >/dev/null
PORT=$((38000 + $$ % 1000))
LOG=$(mktemp)
export CONTROL_SECRET=$(openssl rand -hex 32) JWT_SECRET=$(openssl rand -hex 32)
export BRINDLECOT_ENCRYPTION_KEY=$(openssl rand -hex 16)
DATABASE_URL=$DB_URL HTTP_LISTEN=127.0.0.1:$PORT BRINDLECOT_RPC_PORT=127.0.0.1:0 "$BIN" 2>"$LOG" &
PID=$!
cleanup() {
  kill -TERM $PID 2>/dev/null || true
  wait $PID 2>/dev/null || true
  psql -q "$ADMIN_URL" -c "DROP DATABASE IF EXISTS $DBNAME WITH (FORCE)" >/dev/null || true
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
    out=$(wrk -t"$threads" -c"$3" -d"${DURATION}s" --latency -H "$4" "$2")
  else
    out=$(wrk -t"$threads" -c"$3" -d"${DURATION}s" --latency "$2")
  fi
  local rps p50 p99 errs
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errs=$(awk '/Non-2xx or 3xx responses:/ {print $5}' <<<"$out")
  printf '%-28s %5d %12s %10s %10s %8s\n' "$1" "$3" "$rps" "$p50" "$p99" "${errs:-0}"
}
printf '%-28s %5s %12s %10s %10s %8s\n' route conns req/s p50 p99 non-2xx
for c in 1 16 64; do
  measure "GET /api/v2/health" "http://127.0.0.1:$PORT/api/v2/health" "$c"
done
for c in 1 16 64; do
  measure "GET /api/v2/sensor-keys" "http://127.0.0.1:$PORT/api/v2/sensor-keys" "$c" "Authorization: Bearer $TOKEN"
done
