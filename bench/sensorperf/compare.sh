#!/usr/bin/env bash
# Checks per core of the agent against Prometheus's blackbox_exporter, for
# TCP connect checks and HTTP GET checks on the same loopback targets.
#
# Each program runs pinned to one core (CPU 1, or BC_BENCH_CORE); the
# targets, nats-server and the load drivers run on CPUs 4-7 (or
# BC_BENCH_SERVER_CORES). Cost = CPU seconds (user + system) of the process
# per 1,000 results: probes answered for the exporter (its cost includes
# answering the probe request, as when Prometheus scrapes it), messages
# stored in the stream for the agent (which publishes every result to
# JetStream). Both sides are measured the same way, twice:
# - at the same offered rate: CHECKS checks every INTERVAL seconds for the
#   agent, and as many probes a second for the exporter, sent at a fixed
#   pace whether or not the earlier ones were answered
#   (bench_sensorperf_driver);
# - both saturated: the exporter probes as fast as wrk asks it, and the
#   agent is offered SATURATE checks every second, more than one core
#   carries, and stores what it can.
# Runs go in back-to-back pairs (exporter, then agent), so that the
# machine's other load hits both alike. The agent's lines also show how
# many of its results were not ok until it was stopped (all targets answer,
# so every one of them would be a false alarm).
#
#   bench/sensorperf/compare.sh [pairs] [seconds] [checks] [interval] [saturate]
#   (defaults: 3 pairs, 20 seconds measured, 2,500 checks every 5 seconds,
#   a rate that both carry on one core (the exporter's HTTP probes top out
#   near 1,200 a second), saturation with 20,000 checks every second)
#
# BC_BENCH_KINDS picks the kinds measured (default "tcp http");
# BC_BENCH_HTTP_HOST (common.sh) puts a host name in the HTTP URLs.
#
# Installs Debian's prometheus-blackbox-exporter when it is missing; needs
# root for that, a built tree, wrk and python3.
set -euo pipefail
source "$(dirname "$0")/common.sh"
PAIRS=${1:-3}
DUR=${2:-20}
CHECKS=${3:-2500}
INTERVAL=${4:-5}
SATURATE=${5:-20000}
DRIVER=$ROOT/build/bench/sensorperf/bench_sensorperf_driver
[[ -x $DRIVER ]] || { echo "bench: build first (scripts/build)" >&2; exit 1; }
CORE=${BC_BENCH_CORE:-1}
SERVERS=${BC_BENCH_SERVER_CORES:-4-7}

if ! command -v prometheus-blackbox-exporter >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    prometheus-blackbox-exporter >/dev/null
fi
command -v wrk >/dev/null || { echo "bench: wrk missing (scripts/deps)" >&2; exit 1; }

cat >"$WORK/blackbox.yml" <<YML
modules:
  tcp_connect:
    prober: tcp
    timeout: 5s
    tcp:
      preferred_ip_protocol: ip4
  http_2xx:
    prober: http
    timeout: 5s
    http:
      preferred_ip_protocol: ip4
YML

start_servers "$SERVERS"

# exporter KIND MODE: CPU seconds per 1,000 probes, and probes per second.
# MODE "rate": CHECKS/INTERVAL probes a second; "saturated": as fast as wrk
# asks.
exporter() {
  local module target
  if [[ $1 == tcp ]]; then module=tcp_connect target=$ADDR:$TCP_PORT
  else module=http_2xx target=http://$HTTP_HOST:$HTTP_PORT/; fi
  taskset -c $CORE prometheus-blackbox-exporter --config.file="$WORK/blackbox.yml" \
    --web.listen-address=$ADDR:$EXPORTER_PORT --log.level=error 2>>"$WORK/exporter.log" &
  local pid=$!
  PIDS+=($pid)
  wait_port $EXPORTER_PORT
  local url="http://$ADDR:$EXPORTER_PORT/probe?module=$module&target=$target"
  curl -s "$url" | grep -q '^probe_success 1' || { echo "bench: exporter probe fails" >&2; exit 1; }
  local c0 c1 out n
  if [[ $2 == rate ]]; then
    local rate=$(python3 -c "print($CHECKS / $INTERVAL)")
    taskset -c "$SERVERS" "$DRIVER" "$url" "$rate" 2 >/dev/null  # warm-up
    c0=$(cpu_seconds $pid)
    out=$(taskset -c "$SERVERS" "$DRIVER" "$url" "$rate" "$DUR")
    c1=$(cpu_seconds $pid)
    n=$(awk '{print $2}' <<<"$out")
    local refused=$(awk '{print $3}' <<<"$out")
    ((refused == 0)) || echo "bench: the exporter could not keep up: $refused probes not sent" >&2
  else
    taskset -c "$SERVERS" wrk -t2 -c8 -d2s "$url" >/dev/null  # warm-up
    c0=$(cpu_seconds $pid)
    out=$(taskset -c "$SERVERS" wrk -t2 -c8 -d"${DUR}s" "$url")
    c1=$(cpu_seconds $pid)
    n=$(awk '/requests in/ {print $1}' <<<"$out")
  fi
  kill $pid; wait $pid 2>/dev/null || true
  python3 -c "print('%.3f %d' % (($c1 - $c0) / $n * 1000, $n / $DUR))"
}

# agent KIND CHECKS INTERVAL: CPU seconds per 1,000 stored results, stored
# results per second, and results that were not ok.
agent() {
  check_list "$1" "$2" "$3"
  start_agent $CORE
  sleep $(($3 + 3))  # every first run is behind us
  local c0 c1 m0 m1
  c0=$(cpu_seconds $AGENT); m0=$(stream_count)
  sleep "$DUR"
  c1=$(cpu_seconds $AGENT); m1=$(stream_count)
  stop_agent
  # The results until the stop: runs still under way then report their
  # cancellation, as they must.
  sed '/ received signal /q' "$WORK/agent.log" >"$WORK/agent.running.log"
  local all ok
  all=$(grep -c '\[scheduler\].* status=' "$WORK/agent.running.log" || true)
  ok=$(grep -c '\[scheduler\].* status=ok' "$WORK/agent.running.log" || true)
  if [[ $ok != "$all" ]]; then
    # What went wrong, most frequent first, with the numbers blanked out.
    echo "bench: $((all - ok)) agent results were not ok:" >&2
    grep '\[scheduler\].* status=' "$WORK/agent.running.log" | grep -v ' status=ok ' |
      sed -E 's/.* status=([a-z]+) .* message=/\1 /; s/[0-9]+(\.[0-9]+)?/N/g' |
      sort | uniq -c | sort -rn | head -3 >&2
    # Publishing or buffering trouble of the agent itself, if any.
    grep -E '\[publisher\]|\[fibers\]' "$WORK/agent.log" | grep -v 'NATS connected$' |
      sed -E 's/^[0-9/]+ [0-9:]+ //; s/[0-9]+/N/g' | sort |
      uniq -c | sort -rn | head -3 >&2
  fi
  python3 -c "print('%.3f %d %d' % (($c1 - $c0) / ($m1 - $m0) * 1000, ($m1 - $m0) / $DUR, $all - $ok))"
}

echo "pinned to CPU $CORE; ${DUR}s per run; same rate: $CHECKS checks every ${INTERVAL}s;" \
  "saturated: exporter as fast as wrk asks, agent offered $SATURATE checks every 1s; HTTP URLs on $HTTP_HOST"
printf '%-5s %-9s %4s %24s %30s %8s\n' kind mode pair "exporter CPU-s/1000 (/s)" \
  "agent CPU-s/1000 (/s, not ok)" ratio
for kind in ${BC_BENCH_KINDS:-tcp http}; do
  rate_ex=() rate_ag=() sat_ex=() sat_ag=()
  for pair in $(seq 1 "$PAIRS"); do
    for mode in rate saturated; do
      read -r ex exn <<<"$(exporter $kind $mode)"
      if [[ $mode == rate ]]; then
        read -r ag agn bad <<<"$(agent $kind "$CHECKS" "$INTERVAL")"
        rate_ex+=("$ex") rate_ag+=("$ag")
      else
        read -r ag agn bad <<<"$(agent $kind "$SATURATE" 1)"
        sat_ex+=("$ex") sat_ag+=("$ag")
      fi
      printf '%-5s %-9s %4d %15s (%6d) %15s (%6d, %5d) %7.2fx\n' $kind $mode "$pair" "$ex" "$exn" \
        "$ag" "$agn" "$bad" "$(python3 -c "print($ex / $ag)")"
    done
  done
  python3 - "$kind" "${rate_ex[*]}" "${rate_ag[*]}" "${sat_ex[*]}" "${sat_ag[*]}" <<'PY'
import statistics, sys
kind = sys.argv[1]
for mode, ex, ag in (("same rate", sys.argv[2], sys.argv[3]), ("saturated", sys.argv[4], sys.argv[5])):
    me, ma = statistics.median(float(x) for x in ex.split()), statistics.median(float(x) for x in ag.split())
    print("%-5s %-9s median: exporter %.3f, agent %.3f CPU-s per 1,000 -> agent runs %.2fx the exporter's checks per core"
          % (kind, mode, me, ma, me / ma))
PY
done
