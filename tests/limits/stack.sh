#!/usr/bin/env bash
# Every tool under a 64 KiB C++ stack (`ulimit -s 64`): nothing any of them
# does needs more than a few kilobytes of stack (buffers live on the heap,
# walks over values keep their own stacks), so each does its whole work on
# a program that calls, prints and traces, as it does with the default
# stack. run under both tiers. Skipped (77) in a sanitizer build, whose
# frames are many times larger.
set -u
source "$(dirname "$0")/../lib.sh"
sanitized=${2:-0}
[ "$sanitized" = 1 ] && { echo "skipped: sanitizer build"; exit 77; }
cp "$here/../debug/prog.tasm" "$work/prog.tasm"

# small NAME COMMAND...: the command under a 64 KiB stack ends as under the
# default one, with the same standard output.
small() {
  local name=$1
  shift
  (cd "$work" && "$@" >"$work/big.out" 2>&1 </dev/null)
  local want=$?
  (cd "$work" && stack_limited 64 "$@" >"$work/small.out" 2>&1 </dev/null)
  local got=$?
  [ "$got" = "$want" ] || fail "$name: status $got under a 64 KiB stack, $want under the default one"
  cmp -s "$work/big.out" "$work/small.out" || fail "$name: its output differs under a 64 KiB stack"
}

small assemble "$bindir/assemble" prog.tasm -o prog.bin
"$bindir/assemble" "$work/prog.tasm" -o "$work/prog.bin" || fail "assembling"
small "assemble -" sh -c '"$1/assemble" - -o - <prog.tasm | cmp -s - prog.bin' sh "$bindir"
small disassemble "$bindir/disassemble" --offsets prog.bin
small run "$bindir/run" prog.bin
small "run --interpret" "$bindir/run" --interpret prog.bin
small "run -" sh -c '"$1/run" - <prog.bin' sh "$bindir"
# (The profile's times masked, with the spaces that align them: a time of
# 10 ms or more is a column wider.)
small run-trace bash -c 'set -o pipefail; "$1/run-trace" --trace --profile --folded folded.txt prog.bin 2>&1 |
  sed -E "s/ *[0-9]+[.][0-9]{3}/ #.###/g"' bash "$bindir"
small run-debug sh -c 'printf "break down\ncontinue\nbacktrace\nlist\nvars\nstack\ncontinue\nquit\n" | "$1/run-debug" prog.bin' \
  sh "$bindir"

finish
echo "a 64 KiB stack: every tool"
