#!/usr/bin/env bash
# Checkpoints against git itself on the same folder, in the same run:
#   bench/checkpoints/run.sh [FILES] [MB]      (default 10000 files, 500 MB)
# git runs with a git folder of its own (GIT_DIR), the workspace as its work tree and the
# same folders excluded; its figures are `git add -A && git write-tree`, first and again.
# Needs a build with -DORVANTIS_BENCH=ON (build/bench).
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
files="${1:-10000}"
mb="${2:-500}"
build="${BUILD:-$repo/build/bench}"
if [ ! -x "$build/bin/checkpoints_bench" ]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANTIS_BENCH=ON -DORVANTIS_TESTS=OFF >/dev/null
  cmake --build "$build" -j2 --target checkpoints_bench orvantis_checkpoints_engine >/dev/null
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
ws="$work/ws"
export ORVANTIS_HOME="$work/home"
"$build/bin/checkpoints_bench" make "$ws" "$files" "$mb"
mkdir -p "$ws/node_modules/pkg" && echo 'skipped' > "$ws/node_modules/pkg/index.js"
sync

echo "== orvantis checkpoints"
"$build/bin/checkpoints_bench" time "$ws"
echo "store: $(du -sm "$ORVANTIS_HOME/checkpoints" | cut -f1) MB"

echo "== git add -A && git write-tree (separate git folder, same exclusions)"
export GIT_DIR="$work/git" GIT_WORK_TREE="$ws"
git init -q
printf '%s\n' .git/ .venv/ .cache/ .mypy_cache/ venv/ __pycache__/ node_modules/ > "$GIT_DIR/info/exclude"
t() { local s e; s=$(date +%s%N); "$@" >/dev/null; e=$(date +%s%N); echo "$(( (e - s) / 1000000 )) ms"; }
echo "first: $(t sh -c 'git add -A && git write-tree')"
for i in 1 2 3; do echo "nothing changed: $(t sh -c 'git add -A && git write-tree')"; done
echo "one more line" >> "$ws/d0/s0/f0.txt"
echo "one file changed: $(t sh -c 'git add -A && git write-tree')"
echo "git folder: $(du -sm "$GIT_DIR" | cut -f1) MB"
unset GIT_DIR GIT_WORK_TREE

echo "== 100 tasks, one line of a 1 MB file each"
rm -rf "$ORVANTIS_HOME"
"$build/bin/checkpoints_bench" tasks "$work/tasks" 100
echo "store on disk: $(du -sk "$ORVANTIS_HOME/checkpoints" | cut -f1) KB"
