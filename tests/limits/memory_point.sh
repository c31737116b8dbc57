#!/usr/bin/env bash
# Where memory runs out under `--max-memory` depends on the program and the
# limit alone: for growing programs under a range of limits, both tiers
# give the same standard output (up to the same last line), the same
# standard error and the same status, and so does a second run, and a run
# whose allocator is set up otherwise (MALLOC_* variables).
#   stack   pushes one small sequence a turn and prints the count
#   append  appends to a sequence and copies it, printing its length: the
#           end is append's own message (status 134) or the out-of-memory
#           report (255), whichever enlargement fails first
# (Under the smallest limits the native compiler's memory does not fit
# beside the program's, and both runs interpret.)
set -u
source "$(dirname "$0")/../lib.sh"

program stack -s <<'T'
.vars 1
.routine main
        mov v1, 0
grow:   push {1, 2}
        add v1, 1
        push v1
        oscall 1
        jmp grow
T
program append -s <<'T'
.vars 3
.routine main
        mov v1, {}
grow:   append v1, 7
        mov v2, v1
        movlen v3, v2
        push v3
        oscall 1
        jmp grow
T

# run_ NAME ARGS...: standard output, standard error and status into
# $work/NAME.{out,err}.
run_() {
  local name=$1
  shift
  { "$@" >"$work/$name.out" 2>"$work/$name.err" </dev/null; } 2>/dev/null
  echo "status $?" >>"$work/$name.err"
}

# table PROGRAM LIMIT...
ends=""
table() {
  local prog=$1 limit other
  shift
  for limit in "$@"; do
    run_ native "$bindir/run" -q --max-memory "$limit" "$work/$prog.bin"
    run_ again "$bindir/run" -q --max-memory "$limit" "$work/$prog.bin"
    run_ interp "$bindir/run" -q --interpret --max-memory "$limit" "$work/$prog.bin"
    run_ malloc env MALLOC_MMAP_THRESHOLD_=0 MALLOC_TOP_PAD_=1 MALLOC_ARENA_MAX=1 \
      "$bindir/run" -q --max-memory "$limit" "$work/$prog.bin"
    for other in again interp malloc; do
      cmp -s "$work/native.out" "$work/$other.out" ||
        fail "$prog, $limit: standard output of $other differs ($(wc -l <"$work/native.out") and $(wc -l <"$work/$other.out") lines)"
      cmp -s "$work/native.err" "$work/$other.err" ||
        fail "$prog, $limit: standard error of $other: '$(cat "$work/$other.err")', native: '$(cat "$work/native.err")'"
    done
    ends+="$(tail -n 1 "$work/native.err") "
  done
}
table stack 64K 100K 257K 1M 1500K 2M 3333K 4200K 4500K 5M 6M 7M
# Each turn copies the whole sequence: small limits keep it quick.
table append 64K 150K 300K 350K 400K 450K 500K 600K 800K
# Both ends occur in the table.
[[ "$ends" == *"status 134"* && "$ends" == *"status 255"* ]] || fail "ends: $ends"

finish
echo "memory point: the same end under both tiers and every allocator"
