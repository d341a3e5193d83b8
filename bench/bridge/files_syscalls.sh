#!/usr/bin/env bash
# System calls of the app per GET on a 20-file workspace, counted with strace over ten
# requests: /local/files next to the guarded GET /local/conversations/current floor (PATHS overrides;
# SHOW=1 prints the calls). Usage: bench/bridge/files_syscalls.sh build/release/bin/orvantis
set -euo pipefail
bin=$1
tmp=$(mktemp -d); trap 'kill $apid 2>/dev/null; rm -rf $tmp' EXIT
mkdir -p $tmp/home $tmp/orv $tmp/ws
for i in $(seq 1 20); do echo x > $tmp/ws/f$i.txt; done
port=$((20000 + RANDOM % 20000))
echo "{\"bridge_port\": $port, \"assistant_workspace\": \"$tmp/ws\"}" > $tmp/orv/config.json
HOME=$tmp/home ORVANTIS_HOME=$tmp/orv ORVANTIS_HEADLESS=1 SHELL=/bin/sh $bin > $tmp/app.log 2>&1 & apid=$!
until grep -q '服务运行中' $tmp/app.log 2>/dev/null; do sleep 0.05; done
token=$(sed -n 's/.*"bridge_token": *"\([^"]*\)".*/\1/p' $tmp/orv/config.json)
for path in ${PATHS:-/local/files /local/conversations/current}; do
  curl -s -o /dev/null -H "X-Local-Token: $token" http://127.0.0.1:$port$path
  strace -f -qq -p $apid -o $tmp/trace.$$ & spid=$!; sleep 0.3
  for i in 1 2 3 4 5 6 7 8 9 10; do curl -s -o /dev/null -H "X-Local-Token: $token" http://127.0.0.1:$port$path; done
  sleep 0.2; kill $spid; wait $spid 2>/dev/null || true
  echo "$path: $(($(grep -vc 'resumed>\|exited\|+++' $tmp/trace.$$) / 10)) system calls per request"
  [ -n "${SHOW:-}" ] && sed 's/^[0-9]* *//' $tmp/trace.$$ | cut -c1-110 | head -80
done
