#!/usr/bin/env bash
# The native tier under valgrind's memcheck: program tests that take the
# fast paths and runs with immediates of every kind, variables, calls,
# jumps and sequences, compiled and run as `run` runs them, with no report
# (no byte that was never written decides anything, in the compiler or in
# the code it makes). A few only: valgrind takes half a second to start.
# Skipped (77) without valgrind or in a sanitizer build.
set -u
source "$(dirname "$0")/../lib.sh"
sanitized=${2:-0}
[ "$sanitized" = 1 ] && { echo "skipped: sanitizer build"; exit 77; }
command -v valgrind >/dev/null || { echo "skipped: no valgrind"; exit 77; }

n=0
for test in arith/scalars arith/logic arith/walk compare/relational control/calls control/jumps \
  sequence/build stack/push_pop fused/paths; do
  name=${test#*/}
  "$bindir/assemble" -s "$here/../programs/$test.tasm" -o "$work/$name.bin" 2>/dev/null ||
    { fail "$name: assembly failed"; continue; }
  valgrind -q --error-exitcode=99 "$bindir/run" -q "$work/$name.bin" >/dev/null 2>"$work/$name.vg" </dev/null
  [ $? = 99 ] && fail "$name: $(head -c 600 "$work/$name.vg")"
  n=$((n + 1))
done

finish
echo "valgrind: $n programs under the native tier, no report"
