#!/bin/sh
# Times /local/files on a workspace whose node_modules holds 100,000 files, and
# /local/info with two MCP servers configured (and, when SERVER and TOKEN are set, a
# stored account on that control plane).
# Usage: bench/bridge/run.sh BUILD_DIR   (configured with -DORVANTIS_BENCH=ON)
set -eu
build=${1:?build folder}
src=$(cd "$(dirname "$0")/../.." && pwd)
bin=$build/bin/routes_bench
dir=${BENCH_DIR:-/tmp/orvantis-routes-bench}
cmake --build "$build" --target routes_bench >/dev/null

if [ ! -d "$dir/ws/node_modules" ]; then
  mkdir -p "$dir/ws/node_modules"
  (cd "$dir/ws" && for d in $(seq 1 20); do mkdir -p src/d$d; for f in $(seq 1 15); do echo x > src/d$d/f$f.txt; done; done)
  (cd "$dir/ws/node_modules" && for d in $(seq 1 1000); do mkdir p$d; (cd p$d && touch $(seq -f 'f%g.js' 1 100)); done)
fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" ORVANTIS_HOME="$home/orvantis" SHELL=/bin/sh
mkdir -p "$ORVANTIS_HOME"

echo "== /local/files: $(find "$dir/ws/node_modules" -type f | wc -l) files in node_modules, $(find "$dir/ws/src" -type f | wc -l) elsewhere"
"$bin" files "$dir/ws" 20

cat > "$ORVANTIS_HOME/mcp.json" <<JSON
{"servers": {
  "fake": {"command": "node", "args": ["$src/testkit/mcp/fake_server.mjs"]},
  "everything": {"command": "node", "args": ["$src/e2e/node_modules/@modelcontextprotocol/server-everything/dist/index.js", "stdio"]}
}}
JSON
if [ -n "${SERVER:-}" ] && [ -n "${TOKEN:-}" ]; then
  printf '{"server": "%s", "token": "%s", "email": "bench@example.com"}\n' "$SERVER" "$TOKEN" > "$ORVANTIS_HOME/config.json"
fi
echo "== /local/info with two MCP servers"
"$bin" info 5
