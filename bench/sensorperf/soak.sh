#!/usr/bin/env bash
# The agent with many checks for a long time: resident memory (all, and the
# anonymous part), threads, open descriptors and results published, once a
# minute. Half TCP, half HTTP checks against
# loopback targets, every 60 seconds, results over NATS.
#
#   bench/sensorperf/soak.sh [minutes] [checks] [kind]
# (defaults: 60 minutes, 10,000 checks, kind "mixed"; "tcp" or "http" for one kind)
#
# At the end, the spread of the runs: results per second (from the agent's
# result lines) over each whole minute after the first interval. Even
# spreading gives about checks/60 every second; checks that fire together
# would show a few busy seconds and many empty ones.
set -euo pipefail
source "$(dirname "$0")/common.sh"
MINUTES=${1:-60}
CHECKS=${2:-10000}
KIND=${3:-mixed}
start_servers 4-7
check_list "$KIND" "$CHECKS" 60
start_agent 0-3
printf '%6s %10s %10s %8s %6s %12s %10s\n' minute rss_kB anon_kB threads fds published cpu_s
start=$(date +%s)
for m in $(seq 0 "$MINUTES"); do
  while (( $(date +%s) < start + m * 60 )); do sleep 1; done
  printf '%6d %10s %10s %8s %6s %12s %10.1f\n' "$m" "$(status_kb "$AGENT" VmRSS)" \
    "$(status_kb "$AGENT" RssAnon)" "$(status_kb "$AGENT" Threads)" \
    "$(ls /proc/"$AGENT"/fd | wc -l)" "$(stream_count)" "$(cpu_seconds "$AGENT")"
done
stop_agent
python3 - "$WORK/agent.log" "$CHECKS" <<'PY'
import collections, datetime, statistics, sys
per_second = collections.Counter()
for line in open(sys.argv[1], errors="replace"):
    if "[scheduler]" in line and " status=" in line:
        per_second[datetime.datetime.strptime(line[:19], "%Y/%m/%d %H:%M:%S")] += 1
if not per_second:
    sys.exit("bench: no result lines in the agent's log")
first, last = min(per_second), max(per_second)
# After the first interval; the last second may be cut short.
seconds = [first + datetime.timedelta(seconds=i) for i in range(60, int((last - first).total_seconds()))]
counts = [per_second[s] for s in seconds]
print("results per second (expected %.0f):" % (int(sys.argv[2]) / 60))
for i in range(0, len(counts) - 59, 60):
    w = counts[i:i + 60]
    print("  minute from %s: min %d  median %d  max %d  total %d" %
          (seconds[i].strftime("%H:%M:%S"), min(w), statistics.median(w), max(w), sum(w)))
PY
