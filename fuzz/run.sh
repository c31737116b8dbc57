#!/usr/bin/env bash
# Runs the fuzz target for a given time and fails on any finding.
#
#   fuzz/run.sh SECONDS [WORKERS]
#
# Builds build-fuzz with clang when needed, seeds the corpus from the
# generated programs and the program tests, then runs WORKERS jobs in
# parallel (default: half the cores, at most 6) for SECONDS each. The corpus
# grows in fuzz/corpus-run/ and is kept between runs; findings (crash-*,
# leak-*, timeout-*, oom-*) land in fuzz/findings/ with the job logs.
# Environment: FUZZ_BUILD (build directory, default build-fuzz), FUZZ_CORPUS
# and FUZZ_FINDINGS (the two directories above), FUZZ_TARGET (fuzz_run, the
# default, or fuzz_debuginfo; its corpus is fuzz/corpus-debuginfo/).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
seconds=${1:?usage: fuzz/run.sh SECONDS [WORKERS]}
cores=$(nproc)
default_workers=$(( cores / 2 > 0 ? cores / 2 : 1 ))
[ "$default_workers" -gt 6 ] && default_workers=6
workers=${2:-$default_workers}
build=${FUZZ_BUILD:-$root/build-fuzz}
target=${FUZZ_TARGET:-fuzz_run}

if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DTAL_FUZZ=ON -DTAL_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target "$target" assemble -j"$cores" >/dev/null

seeds=$build/seeds
rm -rf "$seeds"
"$here/seed.sh" "$seeds" "$build/bin"
corpus=${FUZZ_CORPUS:-$here/corpus-${target#fuzz_}}
findings=${FUZZ_FINDINGS:-$here/findings}
mkdir -p "$corpus" "$findings"
rm -f "$findings"/fuzz-*.log

echo "fuzzing $target for ${seconds}s with $workers workers"
(cd "$findings" && "$build/bin/$target" -jobs="$workers" -workers="$workers" \
  -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" "$seeds" >/dev/null 2>&1) || true

execs=0
for log in "$findings"/fuzz-*.log; do
  n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
  execs=$((execs + ${n:-0}))
done
echo "executions: $execs in ${seconds}s x $workers workers; corpus: $(ls "$corpus" | wc -l) inputs"

shopt -s nullglob
found=("$findings"/crash-* "$findings"/leak-* "$findings"/timeout-* "$findings"/oom-* "$findings"/slow-unit-*)
if [ ${#found[@]} -gt 0 ]; then
  echo "FINDINGS:"
  for f in "${found[@]}"; do echo "  $f"; done
  for log in "$findings"/fuzz-*.log; do
    if grep -q -E "ERROR: |runtime error|deadly signal|Timeout|out-of-memory|memory accounting" "$log"; then
      echo "---- $log"
      grep -m1 -A12 -E "ERROR: |runtime error|deadly signal|Timeout|out-of-memory|memory accounting" "$log"
    fi
  done
  exit 1
fi
echo "no findings"
