#!/usr/bin/env bash
# The dashboard's first load: script and style of the sign-in page (raw and
# gzipped) and its time to interactive in headless Chromium on loopback.
#
#   bench/dashboard/run.sh [RUNS]     (default 15 cold loads)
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
exec node bench/first-load.mjs "$@"
