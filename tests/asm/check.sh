#!/usr/bin/env bash
# One case of the assembler's messages: assembles cases/NAME.tasm from this
# folder (so that messages name cases/NAME.tasm and the files it includes)
# and compares standard error with cases/NAME.err byte for byte (no file:
# nothing on standard error). The status must be 1 when the expected text
# holds an error, else 0. When the program assembles and cases/NAME.out is
# given, the program runs (run -q, both tiers) and prints exactly that; its
# standard error is cases/NAME.run.err when given, else empty.
#   check.sh BIN_DIR NAME
set -u
bin=$1 name=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $name: $*"; exit 1; }

cd "$here" || exit 1
src=cases/$name.tasm
"$bin/assemble" --color=never "$src" -o "$work/p.bin" 2>"$work/err"
status=$?
want=/dev/null
[ -f "cases/$name.err" ] && want=cases/$name.err
cmp -s "$want" "$work/err" || { diff -u "$want" "$work/err" | head -n 60; fail "standard error differs"; }
expected=0
grep -q ': error: ' "$want" && expected=1
[ "$status" = "$expected" ] || fail "status $status, expected $expected"

if [ -f "cases/$name.out" ]; then
  for tier in "" --interpret; do
    "$bin/run" -q $tier "$work/p.bin" >"$work/out" 2>"$work/rerr" </dev/null
    cmp -s "cases/$name.out" "$work/out" || { diff -u "cases/$name.out" "$work/out" | head -n 20; fail "run $tier: standard output differs"; }
    rwant=/dev/null
    [ -f "cases/$name.run.err" ] && rwant=cases/$name.run.err
    cmp -s "$rwant" "$work/rerr" || { diff -u "$rwant" "$work/rerr" | head -n 20; fail "run $tier: standard error differs"; }
  done
fi
exit 0
