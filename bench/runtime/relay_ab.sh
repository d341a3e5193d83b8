#!/bin/sh
# The relay's p50 ratio of two builds, run after one another so that whatever else the
# machine does falls on both alike: task_relay_bench from each build folder, `runs`
# times each, with 2,000 paced events per round (a p50 taken from a few hundred events
# moves with the machine's noise). Prints each run's ratio, p50s and flood rates.
#
#   bench/runtime/relay_ab.sh NEW_BIN_DIR OLD_BIN_DIR [runs=10]
#   (both folders built with -DORVANTIS_BENCH=ON)
set -eu
new=$1
old=$2
runs=${3:-10}
i=0
while [ "$i" -lt "$runs" ]; do
  i=$((i + 1))
  for which in new old; do
    if [ "$which" = new ]; then dir=$new; else dir=$old; fi
    out=$(ORVANTIS_TEST_BIN_DIR=$dir "$dir/task_relay_bench" 20000 2000 3 100 2>&1)
    ratio=$(echo "$out" | awk '/^bridge \/ bare/ {print $7}')
    bare=$(echo "$out" | awk '/^bare relay hop/ {print $4 " us, flood " $7 "/s"}')
    bridge=$(echo "$out" | awk '/^bridge \/local\/run/ {print $3 " us, flood " $6 "/s"}')
    echo "$which  ratio $ratio  bare hop p50 $bare  bridge p50 $bridge"
  done
done
