#!/usr/bin/env bash
# The agent with many checks for a long time: resident memory (all, and the
# anonymous part), threads, open descriptors and results published, once a
# minute. Half TCP, half HTTP checks against
# loopback targets, every 60 seconds, results over NATS.
#
#   bench/sensorperf/soak.sh [minutes] [checks] [kind]
# (defaults: 60 minutes, 10,000 checks, kind "mixed"; "tcp" or "http" for one kind)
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
