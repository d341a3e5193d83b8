#!/usr/bin/env bash
# Time from process start to the bridge accepting connections, and the idle resident
# memory of the running app. Usage: bench/app/startup.sh [build/release/bin/orvantis] [runs]
set -euo pipefail
bin=${1:-build/release/bin/orvantis}
runs=${2:-20}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
times=()
for i in $(seq "$runs"); do
  port=$((20000 + RANDOM % 20000))
  rm -rf "$tmp/orv" && mkdir -p "$tmp/home" "$tmp/orv"
  echo "{\"bridge_port\": $port}" > "$tmp/orv/config.json"
  start=$(date +%s%N)
  HOME=$tmp/home ORVANTIS_HOME=$tmp/orv ORVANTIS_HEADLESS=1 "$bin" >/dev/null 2>&1 &
  pid=$!
  deadline=$((start + 10000000000))
  until (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; do
    if [ "$(date +%s%N)" -gt "$deadline" ] || ! kill -0 $pid 2>/dev/null; then
      echo "the app did not accept connections on port $port within 10 s" >&2
      kill $pid 2>/dev/null || true
      exit 1
    fi
  done
  ready=$(date +%s%N)
  times+=($(( (ready - start) / 1000 )))
  if [ "$i" -eq "$runs" ]; then
    sleep 2
    rss=$(awk '/VmRSS/ {print $2}' /proc/$pid/status)
  fi
  kill -INT $pid; wait $pid || true
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
echo "ready after start: median $(( sorted[runs/2] / 1000 )).$(( sorted[runs/2] % 1000 / 100 )) ms, min $(( sorted[0] / 1000 )) ms, max $(( sorted[runs-1] / 1000 )) ms over $runs runs"
echo "idle resident memory: ${rss} kB"
