#!/usr/bin/env bash
# Peak resident memory of the app while a run prints far more than it keeps: a file run
# (plain and with live output) that writes MB megabytes to stdout and as much to stderr.
# The figure to watch is the peak after each run against the peak before: it should not
# grow with MB. Usage: bench/app/flood_memory.sh [build/release/bin/orvantis] [MB]
set -euo pipefail
bin=${1:-build/release/bin/orvantis}
mb=${2:-100}
tmp=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill $pid 2>/dev/null; rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/orv" "$tmp/ws"
port=$((20000 + RANDOM % 20000))
echo "{\"bridge_port\": $port, \"assistant_workspace\": \"$tmp/ws\"}" > "$tmp/orv/config.json"
cat > "$tmp/ws/flood.sh" <<SH
head -c $((mb * 1024 * 1024)) /dev/zero | tr '\\0' 'x' &
head -c $((mb * 1024 * 1024)) /dev/zero | tr '\\0' 'y' >&2
wait
SH
HOME=$tmp/home ORVANTIS_HOME=$tmp/orv ORVANTIS_HEADLESS=1 SHELL=/bin/sh "$bin" >"$tmp/log" 2>&1 &
pid=$!
until grep -q '服务运行中' "$tmp/log" 2>/dev/null; do sleep 0.1; done
token=$(sed -n 's/.*"bridge_token": *"\([^"]*\)".*/\1/p' "$tmp/orv/config.json")
peak() { awk '/VmHWM/ {print $2 " kB"}' /proc/$pid/status; }
call() {
  curl -s -o "$tmp/reply" -w '%{http_code}' -X POST -H "X-Local-Token: $token" -H 'Content-Type: application/json' \
    --data '{"path": "flood.sh"}' "http://127.0.0.1:$port/local/file/run$1"
}
echo "peak before:            $(peak)"
start=$(date +%s%N)
echo "plain run: HTTP $(call '') in $(( ($(date +%s%N) - start) / 1000000 )) ms, reply $(wc -c < "$tmp/reply") bytes"
echo "peak after plain run:   $(peak)"
start=$(date +%s%N)
echo "live run:  HTTP $(call '?live=1') in $(( ($(date +%s%N) - start) / 1000000 )) ms, stream $(wc -c < "$tmp/reply") bytes"
echo "peak after live run:    $(peak)"
