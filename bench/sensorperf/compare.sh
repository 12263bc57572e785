#!/usr/bin/env bash
# Checks per core of the agent against Prometheus's blackbox_exporter, for
# TCP connect checks and HTTP GET checks on the same loopback targets.
#
# Each program runs pinned to one core (CPU 1, or BC_BENCH_CORE); the
# targets, nats-server and the load driver run on CPUs 4-7 (or
# BC_BENCH_SERVER_CORES). The exporter probes as fast as wrk asks it
# (its cost includes answering the probe request, as when Prometheus scrapes
# it); the agent runs CHECKS checks every INTERVAL seconds and publishes each
# result to JetStream. Cost = CPU seconds (user + system) of the process per
# 1,000 results: probes answered for the exporter, messages stored in the
# stream for the agent. Runs go in back-to-back pairs (exporter, then
# agent), so that the machine's other load hits both alike.
#
#   bench/sensorperf/compare.sh [pairs] [seconds] [checks] [interval]
#   (defaults: 3 pairs, 20 seconds measured, 5,000 checks every 5 seconds)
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
CHECKS=${3:-5000}
INTERVAL=${4:-5}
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

# exporter KIND: CPU seconds per 1,000 probes.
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
  taskset -c "$SERVERS" wrk -t2 -c8 -d2s "$url" >/dev/null  # warm-up
  local c0 c1 out n
  c0=$(cpu_seconds $pid)
  out=$(taskset -c "$SERVERS" wrk -t2 -c8 -d"${DUR}s" "$url")
  c1=$(cpu_seconds $pid)
  kill $pid; wait $pid 2>/dev/null || true
  n=$(awk '/requests in/ {print $1}' <<<"$out")
  python3 -c "print('%.3f %d' % (($c1 - $c0) / $n * 1000, $n))"
}

# agent KIND: CPU seconds per 1,000 published results.
agent() {
  check_list "$1" "$CHECKS" "$INTERVAL"
  start_agent $CORE
  sleep $((INTERVAL + 3))  # every first run is behind us
  local c0 c1 m0 m1
  c0=$(cpu_seconds $AGENT); m0=$(stream_count)
  sleep "$DUR"
  c1=$(cpu_seconds $AGENT); m1=$(stream_count)
  stop_agent
  local bad
  bad=$(grep -c '\[scheduler\].* status=' "$WORK/agent.log" || true)
  local ok
  ok=$(grep -c '\[scheduler\].* status=ok' "$WORK/agent.log" || true)
  if [[ $ok != "$bad" ]]; then
    # What went wrong, most frequent first, with the numbers blanked out.
    echo "bench: $((bad - ok)) agent results were not ok:" >&2
    grep '\[scheduler\].* status=' "$WORK/agent.log" | grep -v ' status=ok ' |
      sed -E 's/.* status=([a-z]+) .* message=/\1 /; s/[0-9]+(\.[0-9]+)?/N/g' |
      sort | uniq -c | sort -rn | head -3 >&2
    # Publishing or buffering trouble of the agent itself, if any.
    grep -E '\[publisher\]|\[fibers\]' "$WORK/agent.log" | grep -v 'NATS connected$' |
      sed -E 's/^[0-9/]+ [0-9:]+ //; s/[0-9]+/N/g' | sort |
      uniq -c | sort -rn | head -3 >&2
  fi
  python3 -c "print('%.3f %d' % (($c1 - $c0) / ($m1 - $m0) * 1000, $m1 - $m0))"
}

echo "pinned to CPU $CORE; ${DUR}s per run; agent: $CHECKS checks every ${INTERVAL}s; HTTP URLs on $HTTP_HOST"
printf '%-5s %5s %22s %22s %8s\n' kind pair "exporter CPU-s/1000 (n)" "agent CPU-s/1000 (n)" ratio
for kind in ${BC_BENCH_KINDS:-tcp http}; do
  ex_all=() ag_all=()
  for pair in $(seq 1 "$PAIRS"); do
    read -r ex exn <<<"$(exporter $kind)"
    read -r ag agn <<<"$(agent $kind)"
    ex_all+=("$ex") ag_all+=("$ag")
    printf '%-5s %5d %14s (%6d) %14s (%6d) %7.2fx\n' $kind "$pair" "$ex" "$exn" "$ag" "$agn" \
      "$(python3 -c "print($ex / $ag)")"
  done
  python3 - "$kind" "${ex_all[*]}" "${ag_all[*]}" <<'PY'
import statistics, sys
kind, ex, ag = sys.argv[1], [float(x) for x in sys.argv[2].split()], [float(x) for x in sys.argv[3].split()]
me, ma = statistics.median(ex), statistics.median(ag)
print("%-5s median: exporter %.3f, agent %.3f CPU-s per 1,000 -> agent runs %.2fx the exporter's checks per core"
      % (kind, me, ma, me / ma))
PY
done
