#!/usr/bin/env bash
# Runs bench_sensorperf_lateness in a network namespace of its own
# ("bcsp-lateness"): loopback up, and 198.18.0.0/24 (the range set aside for
# benchmarks) on one end of a veth pair whose other end sits, without any
# address, in a second namespace ("bcsp-lateness-sink") that forwards
# nothing. Whatever is sent there is dropped without an answer (the link
# resolves no neighbours, so not even ARP is answered). Neither namespace
# has a link to any other network: nothing leaves them.
#
#   bench/sensorperf/lateness.sh [checks] [interval-s] [measured-s] [fibers|pool]
# Needs root (namespaces, raw ICMP sockets) and a built tree.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BIN=$ROOT/build/bench/sensorperf/bench_sensorperf_lateness
[[ -x $BIN ]] || { echo "bench: build first (scripts/build)" >&2; exit 1; }
NS=bcsp-lateness
SINK=bcsp-lateness-sink
cleanup() {
  ip netns del "$NS" 2>/dev/null || true
  ip netns del "$SINK" 2>/dev/null || true
}
cleanup
trap cleanup EXIT
ip netns add "$NS"
ip netns add "$SINK"
ip -n "$NS" link set lo up
ip -n "$NS" link add bh0 type veth peer name sink0 netns "$SINK"
ip -n "$NS" link set bh0 arp off
ip -n "$NS" addr add 198.18.0.1/24 dev bh0
ip -n "$NS" link set bh0 up
ip netns exec "$SINK" sysctl -qw net.ipv4.ip_forward=0
ip -n "$SINK" link set sink0 up
ip netns exec "$NS" "$BIN" "$@"
