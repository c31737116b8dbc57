#!/usr/bin/env bash
# Runs one program test: assembles NAME.tasm, runs it with the real `run`
# binary and compares standard output and exit status with the expectation,
# under both tiers: native code (the default) and `run --interpret`, which
# must also agree on standard error.
#
#   NAME.tasm   the program; a line "; status: N" sets the expected exit
#               status (default 0; an abort is 134)
#   NAME.out    the exact standard output after the three progress lines
#               (with a third argument "whole": the whole standard output,
#               progress lines included, as for the bundled example)
#   NAME.err    the exact standard error, when given; without it standard
#               error is empty after a normal end, and after an abort it is
#               the one line naming the place of the stop and the last line
#               of standard output (the diagnostic)
#
# Then the round trip: disassemble, assemble again, disassemble again; the
# two texts must be equal and the reassembled program must run identically.
# All that with the program assembled without its debug section (-s); then
# once more with it: the same run, places named by source line, names back.
set -u
bindir=$1
src=$2
whole=${3:-}
name=${src%.tasm}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*"; exit 1; }

expected_status=$(sed -n 's/^; *status: *\([0-9]*\).*/\1/p' "$src" | head -n1)
expected_status=${expected_status:-0}

# First without the debug section (-s): places by number.
"$bindir/assemble" -s "$src" -o "$work/a.bin" 2>"$work/asm.err" || { cat "$work/asm.err"; fail "assembly failed"; }

run_one() {  # file N [option] -> out.N, err.N, status.N
  (cd "$work" && "$bindir/run" ${3:+"$3"} "$1" >"$work/out.$2" 2>"$work/err.$2" </dev/null)
  echo $? >"$work/status.$2"
}
run_one "$work/a.bin" 1
run_one "$work/a.bin" i --interpret
for f in out err status; do
  if ! cmp -s "$work/$f.1" "$work/$f.i"; then
    diff -u "$work/$f.i" "$work/$f.1" | head -n 20
    fail "the interpreter and the native tier differ ($f)"
  fi
done

if [ "$whole" = whole ]; then
  cp "$name.out" "$work/expected"
else
  { printf 'Initalizing opcodes\nReading file\nRunning code\n'; cat "$name.out"; } >"$work/expected"
fi
if ! cmp -s "$work/expected" "$work/out.1"; then
  diff -u "$work/expected" "$work/out.1" | head -n 40
  fail "standard output differs"
fi
status=$(cat "$work/status.1")
[ "$status" = "$expected_status" ] || fail "exit status $status, expected $expected_status"

# Standard error: where the program stopped, or nothing.
if [ -f "$name.err" ]; then
  cmp -s "$name.err" "$work/err.1" || { diff -u "$name.err" "$work/err.1" | head -n 20; fail "standard error differs"; }
elif [ "$status" = 0 ]; then
  [ ! -s "$work/err.1" ] || { head -n 5 "$work/err.1"; fail "standard error after a normal end"; }
else
  # The machine's own faults print their place after the message on
  # standard output: "MESSAGE (routine R, instruction I)".
  last=$(tail -n 1 "$work/out.1")
  place='routine [0-9]+, instruction [0-9]+'
  if [[ "$last" =~ ^(.*)\ \((routine [0-9]+, instruction [0-9]+)\)$ ]]; then
    message=${BASH_REMATCH[1]} place=${BASH_REMATCH[2]}
  else
    message=$last
  fi
  line=$(cat "$work/err.1")
  [[ "$line" =~ ^run:\ ($place)\ \(.+\):\ (.*)$ ]] && [ "${BASH_REMATCH[2]}" = "$message" ] &&
    [ "$(wc -l <"$work/err.1")" = 1 ] || fail "standard error '$line' does not name the place of '$last'"
fi

"$bindir/disassemble" "$work/a.bin" -o "$work/d1.tasm" || fail "disassembly failed"
"$bindir/assemble" -s "$work/d1.tasm" -o "$work/b.bin" 2>"$work/asm2.err" || { cat "$work/asm2.err"; fail "reassembly failed"; }
"$bindir/disassemble" "$work/b.bin" -o "$work/d2.tasm" || fail "second disassembly failed"
cmp -s "$work/d1.tasm" "$work/d2.tasm" || { diff -u "$work/d1.tasm" "$work/d2.tasm" | head -n 20; fail "round trip text differs"; }
run_one "$work/b.bin" 2
cmp -s "$work/out.1" "$work/out.2" && cmp -s "$work/err.1" "$work/err.2" || fail "reassembled program prints differently"
[ "$(cat "$work/status.2")" = "$status" ] || fail "reassembled program ends differently"

# With its debug section (assembled beside the source, so that the section
# names it NAME.tasm) the program runs exactly the same; each line of
# standard error that names a place names the same instruction, now with
# its source place and routine name, and that line of the source holds the
# instruction.
base=$(basename "$src")
(cd "$(dirname "$src")" && "$bindir/assemble" "$base" -o "$work/n.bin" 2>/dev/null) || fail "assembly with the debug section failed"
run_one "$work/n.bin" 3
cmp -s "$work/out.1" "$work/out.3" || fail "the program with its debug section prints differently"
[ "$(cat "$work/status.3")" = "$status" ] || fail "the program with its debug section ends differently"
[ "$(wc -l <"$work/err.1")" = "$(wc -l <"$work/err.3")" ] || fail "standard error differs with the debug section"
while IFS= read -r plain <&3 && IFS= read -r named <&4; do
  if [[ "$plain" =~ ^run:\ routine\ [0-9]+,\ instruction\ ([0-9]+)\ \(after\ the\ last\ instruction\):\ (.*)$ ]]; then
    [[ "$named" =~ ^run:\ routine\ [A-Za-z0-9_.]+,\ instruction\ ${BASH_REMATCH[1]}\ \(after\ the\ last\ instruction\):\ (.*)$ ]] ||
      fail "'$named' does not name the place of '$plain'"
  elif [[ "$plain" =~ ^run:\ routine\ [0-9]+,\ instruction\ ([0-9]+)\ \(([a-z]+)[^\)]*\):\ (.*)$ ]]; then
    index=${BASH_REMATCH[1]} mnemonic=${BASH_REMATCH[2]} message=${BASH_REMATCH[3]}
    [[ "$named" =~ ^run:\ ${base//./\\.}:([0-9]+):[0-9]+:\ routine\ [A-Za-z0-9_.]+,\ instruction\ $index\ \(.*\):\ (.*)$ ]] &&
      [ "${BASH_REMATCH[2]}" = "$message" ] || fail "'$named' does not name the source place of '$plain'"
    sed -n "${BASH_REMATCH[1]}p" "$src" | grep -qiw "$mnemonic" ||
      fail "line ${BASH_REMATCH[1]} of $base does not hold '$mnemonic'"
  else
    [ "$plain" = "$named" ] || fail "standard error '$named' differs from '$plain'"
  fi
done 3<"$work/err.1" 4<"$work/err.3"

# Its disassembly gives back the names, and reads back to the same text.
"$bindir/disassemble" "$work/n.bin" -o "$work/d3.tasm" || fail "disassembly with names failed"
"$bindir/assemble" "$work/d3.tasm" -o "$work/c.bin" 2>"$work/asm3.err" || { cat "$work/asm3.err"; fail "reassembly with names failed"; }
"$bindir/disassemble" "$work/c.bin" -o "$work/d4.tasm" || fail "second disassembly with names failed"
cmp -s "$work/d3.tasm" "$work/d4.tasm" || { diff -u "$work/d3.tasm" "$work/d4.tasm" | head -n 20; fail "round trip text with names differs"; }
run_one "$work/c.bin" 4
cmp -s "$work/out.1" "$work/out.4" || fail "the program reassembled with names prints differently"
exit 0
