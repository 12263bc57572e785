#!/usr/bin/env bash
# Runs bench_sensorperf_lateness in a network namespace of its own
# ("bcsp-lateness"): loopback up, and 198.18.0.0/24 (the range set aside
# for benchmarks) on a dummy device, which drops whatever is sent to it.
# The namespace has no link to any other network, so nothing leaves it; the
# addresses there simply never answer.
#
#   bench/sensorperf/lateness.sh [checks] [interval-s] [measured-s] [fibers|pool]
# Needs root (namespaces, raw ICMP sockets) and a built tree.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BIN=$ROOT/build/bench/sensorperf/bench_sensorperf_lateness
[[ -x $BIN ]] || { echo "bench: build first (scripts/build)" >&2; exit 1; }
NS=bcsp-lateness
ip netns del "$NS" 2>/dev/null || true
ip netns add "$NS"
trap 'ip netns del "$NS" 2>/dev/null || true' EXIT
ip -n "$NS" link set lo up
ip -n "$NS" link add bh0 type dummy
ip -n "$NS" addr add 198.18.0.1/24 dev bh0
ip -n "$NS" link set bh0 up
ip netns exec "$NS" "$BIN" "$@"
