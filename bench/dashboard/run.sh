#!/usr/bin/env bash
# The dashboard's benchmarks in headless Chromium against the real control
# program on loopback:
#
#   bench/dashboard/run.sh [RUNS]                  first load of the sign-in
#       page: script and style (raw and gzipped) and time to interactive
#       (default 15 cold loads)
#   bench/dashboard/run.sh live [SENSORS] [SECONDS]   the dashboard page with
#       its default widgets while the sensors report once a second: long
#       tasks of the main thread (default 1000 sensors, 30 s)
#
# Needs a built tree (scripts/build). Uses the throwaway PostgreSQL of
# scripts/pg (the "test" cluster on port 55432, started when not running)
# with a database of its own.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
cd "$ROOT"
BIN=build/cmd/control/control
[[ -x $BIN ]] || { echo "bench: build first (scripts/build)" >&2; exit 1; }
if [[ -z ${BRINDLECOT_TEST_DATABASE_URL:-} ]]; then
  bash scripts/pg start test 55432 >/dev/null
  BRINDLECOT_TEST_DATABASE_URL=$(bash scripts/pg url test)
fi
export BRINDLECOT_TEST_DATABASE_URL
export BC_CONTROL_BINARY=$ROOT/$BIN
export BC_E2E_ARTIFACTS=${BC_E2E_ARTIFACTS:-$ROOT/build/dashboard/bench-artifacts}
cd dashboard
if [[ ${1:-} == live ]]; then
  shift
  exec node bench/live-dashboard.mjs "$@"
fi
exec node bench/first-load.mjs "$@"
