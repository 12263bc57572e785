#!/usr/bin/env bash
# The agent offered more checks than its core carries: CPU per stored result
# at 2 and 5 times what it stores when saturated, against the figure of an
# agent that is not (1,000 checks a second), with the results that were not
# ok (every target answers, so each would be a false alarm; the runs still
# under way when the agent is stopped report their cancellation, as they
# must, and are left out) and the time the agent took to shut down.
#
#   bench/sensorperf/overload.sh [kind] [seconds] [rounds]
#   (defaults: kind "http", 20 seconds measured, 3 rounds)
#
# The agent runs pinned to CPU 1 (BC_BENCH_CORE), the targets and
# nats-server on CPUs 4-7 (BC_BENCH_SERVER_CORES). BC_BENCH_SENSORS lists
# the agent binaries to measure (default: the built one); each round runs
# every load with every binary back to back, so that the machine's other
# load hits them alike. The capacity comes from a first run of the first
# binary offered 50,000 checks a second.
set -euo pipefail
source "$(dirname "$0")/common.sh"
KIND=${1:-http}
DUR=${2:-20}
ROUNDS=${3:-3}
CORE=${BC_BENCH_CORE:-1}
SERVERS=${BC_BENCH_SERVER_CORES:-4-7}
read -r -a BINS <<<"${BC_BENCH_SENSORS:-$SENSOR}"

start_servers "$SERVERS"

# run BIN CHECKS INTERVAL: CPU-s per 1,000 stored, stored per second,
# results not ok before the stop, milliseconds from SIGTERM to the end.
run() {
  SENSOR=$1
  check_list "$KIND" "$2" "$3"
  start_agent $CORE
  sleep $(($3 + 3))  # every first run is behind us
  local c0 c1 m0 m1 t0 t1
  c0=$(cpu_seconds $AGENT); m0=$(stream_count)
  sleep "$DUR"
  c1=$(cpu_seconds $AGENT); m1=$(stream_count)
  t0=$(date +%s%N); stop_agent; t1=$(date +%s%N)
  local bad
  bad=$(awk '/ received signal / {exit} /\[scheduler\].* status=/ && !/ status=ok / {n++} END {print n + 0}' \
    "$WORK/agent.log")
  python3 -c "print('%.3f %d %d %d' % (($c1 - $c0) / ($m1 - $m0) * 1000, ($m1 - $m0) / $DUR, $bad, ($t1 - $t0) / 1e6))"
}

read -r _ cap _ _ <<<"$(run "${BINS[0]}" 50000 1)"
echo "$KIND checks; agent pinned to CPU $CORE; ${DUR}s per run; saturated, ${BINS[0]} stores $cap results/s"
printf '%-6s %-40s %-22s %14s %9s %8s %7s %8s\n' round binary load "CPU-s/1000" stored/s ratio "not ok" stop_ms
for round in $(seq 1 "$ROUNDS"); do
  for bin in "${BINS[@]}"; do
    read -r base n bad stop <<<"$(run "$bin" 5000 5)"
    printf '%-6d %-40s %-22s %14s %9d %8s %7d %8d\n' "$round" "$bin" "1,000/s" "$base" "$n" "1.00x" "$bad" "$stop"
    for times in 2 5; do
      read -r cost n bad stop <<<"$(run "$bin" $((times * cap)) 1)"
      printf '%-6d %-40s %-22s %14s %9d %7.2fx %7d %8d\n' "$round" "$bin" \
        "${times}x = $((times * cap))/s" "$cost" "$n" "$(python3 -c "print($cost / $base)")" "$bad" "$stop"
    done
  done
done
