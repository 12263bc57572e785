#!/usr/bin/env bash
# Scan times of the network scanner (see discovery_bench.cc), in namespaces
# of their own that this script sets up and removes. Needs root and a built
# tree (scripts/build).
#
#   bench/discovery/run.sh [TIMEOUT-MS] [skip16]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BIN=$ROOT/build/bench/discovery/bench_discovery
[[ -x $BIN ]] || { echo "bench: build first (scripts/build)" >&2; exit 1; }
tag=bench$$
trap 'bash "$ROOT/scripts/netns-discovery" down "$tag"' EXIT
bash "$ROOT/scripts/netns-discovery" up "$tag"
BRINDLECOT_TEST_DISCOVERY_NETNS=bcdi-$tag "$BIN" "$@"
