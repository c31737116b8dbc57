#!/usr/bin/env bash
# A value nested 1,000,000 levels deep, written as an immediate operand:
# loaded (from the file and through a pipe), copied, compared, changed
# element-wise, kind-tested, printed and released, all under the default
# 8 MiB stack, ending normally. The same
# program as assembler text must assemble to a file that runs alike, and the
# disassembler must take the deep file apart and back.
set -u
bindir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
ulimit -s 8192 2>/dev/null || ulimit -S -s 8192
depth=1000000
printf 'Initalizing opcodes\nReading file\nRunning code\n0\n-1\nB\n1\n0\nAA\n0\n' >"$work/expected"

check() {  # file, what; under both tiers
  for tier in native --interpret; do
    "$bindir/run" ${tier/native/} "$1" >"$work/out" 2>"$work/err"
    status=$?
    [ "$status" = 0 ] || { head -c 2000 "$work/out"; cat "$work/err"; fail "$2 ($tier): exit status $status"; }
    cmp -s "$work/expected" "$work/out" || { diff "$work/expected" "$work/out" | head; fail "$2 ($tier): output differs"; }
  done
}

"$bindir/make_deep" bin $depth >"$work/deep.bin" || fail "make_deep bin"
check "$work/deep.bin" "program file"
# The same through a pipe, many chunks long, its size not known ahead.
cat "$work/deep.bin" | "$bindir/run" - >"$work/out" 2>"$work/err"
status=${PIPESTATUS[1]}
[ "$status" = 0 ] || { cat "$work/err"; fail "through a pipe: exit status $status"; }
cmp -s "$work/expected" "$work/out" || fail "through a pipe: output differs"

"$bindir/make_deep" tasm $depth >"$work/deep.tasm" || fail "make_deep tasm"
"$bindir/assemble" "$work/deep.tasm" -o "$work/text.bin" || fail "assembling the deep literal"
check "$work/text.bin" "assembled text"

"$bindir/disassemble" "$work/deep.bin" -o "$work/dis.tasm" || fail "disassembling the deep literal"
"$bindir/assemble" "$work/dis.tasm" -o "$work/round.bin" || fail "reassembling the disassembly"
check "$work/round.bin" "disassembled and reassembled"
echo "deep nesting: $depth levels, ok"
