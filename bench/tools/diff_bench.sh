#!/bin/sh
# A 10,000-line file with 100 scattered changes: the time to work out a write_file's
# approval event (read, fingerprint, libgit2 diff, the event's JSON) against
# `git diff --no-index` of the same two files (process start included), and the size
# of the event on the stream.
# Usage: bench/tools/diff_bench.sh BUILD_DIR   (configured with -DORVANTIS_BENCH=ON)
set -eu
build=${1:?build folder}
dir=${BENCH_DIR:-/tmp/orvantis-diff-bench}
cmake --build "$build" --target diff_bench orvantis_diff_module >/dev/null
mkdir -p "$dir/ws"
python3 - "$dir" <<'PY'
import random, sys
d = sys.argv[1]
random.seed(7)
lines = [f"    value_{i} = compute({i}, {random.randint(0, 10**6)})  # step {i}\n" for i in range(10000)]
open(f"{d}/ws/big.py", "w").write("".join(lines))
for i in random.sample(range(10000), 100):
    lines[i] = lines[i].replace("compute", "recompute")
open(f"{d}/new.py", "w").write("".join(lines))
PY
echo "== $(wc -l < "$dir/ws/big.py") lines, $(git diff --no-index --numstat "$dir/ws/big.py" "$dir/new.py" | cut -f1) changed"
"$build/bin/diff_bench" "$dir/ws" big.py "$dir/new.py" 20
t0=$(date +%s%N)
for i in $(seq 20); do git diff --no-index "$dir/ws/big.py" "$dir/new.py" >/dev/null || true; done
t1=$(date +%s%N)
echo "git diff --no-index: mean $(awk "BEGIN{printf \"%.2f\", ($t1 - $t0) / 20 / 1e6}") ms over 20 runs; output $(git diff --no-index "$dir/ws/big.py" "$dir/new.py" | wc -c) bytes"
