#!/bin/sh
# Builds the benchmark trees under $BENCH_DIR (default /tmp/orvantis-tools-bench) and
# times walk_files, zip_all and run_command against find, zip and a plain spawn.
# Usage: bench/tools/run.sh BUILD_DIR   (configured with -DORVANTIS_BENCH=ON)
set -eu
build=${1:?build folder}
bin=$build/bin/tools_bench
dir=${BENCH_DIR:-/tmp/orvantis-tools-bench}
cmake --build "$build" --target tools_bench >/dev/null

if [ ! -d "$dir/walk" ]; then
  mkdir -p "$dir/walk/node_modules"
  (cd "$dir/walk" && for d in $(seq 1 40); do mkdir -p src/d$d; for f in $(seq 1 50); do echo x > src/d$d/f$f.txt; done; done)
  (cd "$dir/walk/node_modules" && for d in $(seq 1 1000); do mkdir p$d; (cd p$d && touch $(seq -f 'f%g.js' 1 100)); done)
fi
if [ ! -d "$dir/zip" ]; then
  mkdir -p "$dir/zip"
  # ~200 MB: text that compresses well, random bytes that do not, and many small files.
  python3 - "$dir/zip" <<'PY'
import os, sys, random
root = sys.argv[1]
random.seed(1)
words = [''.join(random.choice('abcdefghij') for _ in range(random.randint(2, 9))) for _ in range(5000)]
os.makedirs(f'{root}/text', exist_ok=True); os.makedirs(f'{root}/bin', exist_ok=True); os.makedirs(f'{root}/small', exist_ok=True)
for i in range(20):
    with open(f'{root}/text/t{i}.txt', 'w') as f:
        f.write(' '.join(random.choice(words) for _ in range(800000)))
for i in range(10):
    with open(f'{root}/bin/b{i}.bin', 'wb') as f:
        f.write(os.urandom(10 * 1024 * 1024))
for i in range(2000):
    with open(f'{root}/small/s{i}.txt', 'w') as f:
        f.write(' '.join(random.choice(words) for _ in range(300)))
PY
fi

echo "== walk: $(find "$dir/walk" -type f | wc -l) files"
"$bin" walk "$dir/walk" 5
/usr/bin/time -f "find: %e s" find "$dir/walk" >/dev/null

echo "== zip: $(du -sm "$dir/zip" | cut -f1) MB, three interleaved rounds against zip -r -q (the floor)"
ours=""; floor=""
for round in 1 2 3; do
  t0=$(date +%s.%N); /usr/bin/time -f "zip_all peak RSS %M KB" "$bin" zip "$dir/zip"; t1=$(date +%s.%N)
  ours="$ours $(awk "BEGIN{print $t1 - $t0}")"
  rm -f /tmp/orvantis-bench.zip
  t0=$(date +%s.%N); (cd "$dir/zip" && zip -r -q /tmp/orvantis-bench.zip .); t1=$(date +%s.%N)
  floor="$floor $(awk "BEGIN{print $t1 - $t0}")"
done
ls -l /tmp/orvantis-bench.zip | awk '{printf "zip archive %.1f MB\n", $5/1e6}'
rm -f /tmp/orvantis-bench.zip /tmp/orvantis-files-*.zip
median() { printf '%s\n' $1 | sort -n | sed -n 2p; }
m_ours=$(median "$ours"); m_floor=$(median "$floor")
echo "zip_all median ${m_ours} s, zip -r -q median ${m_floor} s: $(awk "BEGIN{printf \"%.2f\", $m_floor / $m_ours}") x the floor's speed"

echo "== commands"
# Against the login shell the app really uses, and against a bare one.
"$bin" cmd 200
SHELL=/bin/sh "$bin" cmd 200

echo "== the sandbox of commands (true, and cp -r of 1,000 files), with and without it"
"$bin" sandbox 100
