# Shared set-up of the agent benchmarks (sourced by compare.sh and soak.sh):
# loopback targets, a nats-server with JetStream and its monitoring port, a
# stand-in for the control server that hands out a check list, and the
# agent itself. Ports come from BC_BENCH_PORT_BASE (default 56220) on, on
# the loopback address BC_BENCH_ADDR (default 127.0.0.2): the many checks
# leave client sockets on ephemeral ports of 127.0.0.1, which would make a
# later listener on 127.0.0.1 fail when its port is among them.
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
SENSOR=${BC_BENCH_SENSOR:-$ROOT/build/cmd/sensor/sensor}
TARGETS=$ROOT/build/bench/sensorperf/bench_sensorperf_targets
[[ -x $SENSOR && -x $TARGETS ]] || { echo "bench: build first (scripts/build)" >&2; exit 1; }
BASE=${BC_BENCH_PORT_BASE:-56220}
ADDR=${BC_BENCH_ADDR:-127.0.0.2}
# The host of the HTTP targets' URLs: the address, or a name for it (say a
# name the hosts file gives to 127.0.0.1, with BC_BENCH_ADDR=127.0.0.1).
HTTP_HOST=${BC_BENCH_HTTP_HOST:-$ADDR}
TCP_PORT=$BASE HTTP_PORT=$((BASE + 1)) NATS_PORT=$((BASE + 2)) NATS_MON=$((BASE + 3))
CONTROL_PORT=$((BASE + 4)) EXPORTER_PORT=$((BASE + 5))
WORK=$(mktemp -d /tmp/bc-sensorperf.XXXXXX)
PIDS=()

cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

wait_port() { # port
  for _ in $(seq 1 300); do
    (exec 3<>/dev/tcp/"$ADDR"/"$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "bench: nothing listens on port $1" >&2
  return 1
}

# start_servers CORES: targets and nats-server on the given CPU list.
# Refuses ports that something already listens on: a second run on the same
# ports would have its agent fetch another run's checks and publish to
# another run's stream (the targets even share their ports).
start_servers() {
  local p
  for p in "$TCP_PORT" "$HTTP_PORT" "$NATS_PORT" "$NATS_MON" "$CONTROL_PORT" "$EXPORTER_PORT"; do
    if (exec 3<>/dev/tcp/"$ADDR"/"$p") 2>/dev/null; then
      echo "bench: port $p on $ADDR is taken (another run?); set BC_BENCH_PORT_BASE" >&2
      exit 1
    fi
  done
  taskset -c "$1" "$TARGETS" "$TCP_PORT" "$HTTP_PORT" 4 "$ADDR" &
  PIDS+=($!)
  mkdir -p "$WORK/nats"
  printf 'jetstream {\n  store_dir: "%s"\n  max_file_store: 1TB\n}\n' "$WORK/nats" >"$WORK/nats.conf"
  taskset -c "$1" nats-server -a "$ADDR" -p "$NATS_PORT" -m "$NATS_MON" -js -c "$WORK/nats.conf" \
    -l "$WORK/nats.log" &
  PIDS+=($!)
  mkdir -p "$WORK/control/api"
  (cd "$WORK/control" && exec taskset -c "$1" python3 -m http.server "$CONTROL_PORT" \
    --bind "$ADDR" >/dev/null 2>&1) &
  PIDS+=($!)
  wait_port "$TCP_PORT" && wait_port "$HTTP_PORT" && wait_port "$NATS_PORT" &&
    wait_port "$CONTROL_PORT"
  for p in "${PIDS[@]}"; do
    kill -0 "$p" 2>/dev/null || { echo "bench: a server did not start" >&2; exit 1; }
  done
}

# check_list KIND COUNT INTERVAL: the control server's answer to the agent.
check_list() {
  python3 - "$1" "$2" "$3" "$TCP_PORT" "$HTTP_PORT" "$ADDR" "$HTTP_HOST" >"$WORK/control/api/sensors" <<'PY'
import json, sys
kind, n, interval, tcp, http, addr, http_host = (sys.argv[1], int(sys.argv[2]), int(sys.argv[3]),
                                                 sys.argv[4], sys.argv[5], sys.argv[6], sys.argv[7])
out = []
for i in range(n):
    k = kind if kind != "mixed" else ("tcp" if i % 2 == 0 else "http")
    c = {"device_id": "d", "sensor_id": "%s-%06d" % (k, i), "plugin_name": k,
         "interval_seconds": interval, "params": {}}
    if k == "tcp":
        c["target"] = addr
        c["params"]["port"] = tcp
    else:
        c["target"] = "http://%s:%s/" % (http_host, http)
    out.append(c)
json.dump(out, sys.stdout)
PY
}

# Messages in the metric stream so far.
stream_count() {
  curl -s "http://$ADDR:$NATS_MON/jsz" | python3 -c 'import json,sys; print(json.load(sys.stdin).get("messages", 0))'
}

# CPU seconds (user + system) a process has used.
cpu_seconds() { # pid
  awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$1/stat"
}

status_kb() { # pid field
  awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"
}

# start_agent CORES: the agent on the given CPUs, checks from the stand-in,
# results over NATS; its log goes to $WORK/agent.log.
start_agent() {
  rm -f "$WORK"/buffer.db*
  SENSOR_ID=bench CONTROL_URL="http://$ADDR:$CONTROL_PORT" CONTROL_API_KEY=bench \
    NATS_URLS="nats://$ADDR:$NATS_PORT" BUFFER_PATH="$WORK/buffer.db" \
    taskset -c "$1" "$SENSOR" 2>"$WORK/agent.log" &
  AGENT=$!
  PIDS+=($AGENT)
}

# Stops the agent with SIGTERM; one that has not ended a minute later is
# reported and killed, so that a run goes on.
stop_agent() {
  kill -TERM "$AGENT" 2>/dev/null || true
  for _ in $(seq 1 600); do
    kill -0 "$AGENT" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$AGENT" 2>/dev/null; then
    echo "bench: the agent did not stop within 60s of SIGTERM; killed" >&2
    kill -KILL "$AGENT" 2>/dev/null || true
  fi
  wait "$AGENT" 2>/dev/null || true
}
