#!/usr/bin/env bash
# The fsync and rename calls of the app during one task of two turns (one tool call, then
# text): each turn should write the session once, off the loop, and the end not again.
# Usage: bench/runtime/session_saves.sh build/release/bin/orvantis build/release/bin/orvantis-testcp
set -euo pipefail
bin=$1; tp=$2
tmp=$(mktemp -d); trap 'kill $cpid $apid 2>/dev/null; rm -rf $tmp' EXIT
cat > $tmp/script.json <<J
[[{"type":"tool_call","name":"list_files","arguments":"{}","call_id":"c1"},{"type":"done"}],[{"type":"text","text":"ok"},{"type":"done"}]]
J
$tp --port 0 --script $tmp/script.json --account a@b.c:password1 --token tok > $tmp/cp.log 2>&1 & cpid=$!
until grep -q listening $tmp/cp.log; do sleep 0.05; done
cpport=$(sed -n 's/.*:\([0-9]*\)$/\1/p' $tmp/cp.log | head -1)
mkdir -p $tmp/home $tmp/orv $tmp/ws
port=$((20000 + RANDOM % 20000))
echo "{\"bridge_port\": $port, \"server\": \"http://127.0.0.1:$cpport\", \"token\": \"tok\", \"approval_mode\": \"auto\", \"assistant_workspace\": \"$tmp/ws\"}" > $tmp/orv/config.json
HOME=$tmp/home ORVANTIS_HOME=$tmp/orv ORVANTIS_HEADLESS=1 SHELL=/bin/sh $bin > $tmp/app.log 2>&1 & apid=$!
until grep -q '服务运行中' $tmp/app.log 2>/dev/null; do sleep 0.05; done
token=$(sed -n 's/.*"bridge_token": *"\([^"]*\)".*/\1/p' $tmp/orv/config.json)
strace -f -qq -e trace=fsync,fdatasync,rename,renameat,renameat2 -p $apid -o $tmp/trace 2>/dev/null & spid=$!
sleep 0.5
curl -s -N -X POST -H "X-Local-Token: $token" -H 'Content-Type: application/json' --data '{"prompt":"hi"}' http://127.0.0.1:$port/local/run > $tmp/out
sleep 0.3; kill $spid; wait $spid 2>/dev/null || true
echo "events: $(grep -c '^data:' $tmp/out); fsync: $(grep -c 'fsync(' $tmp/trace); renames of session files: $(grep -c 'sessions/' $tmp/trace)"
grep -E "fsync|rename" $tmp/trace | sed 's/^[0-9]* *//' | cut -c1-140
