#!/usr/bin/env bash
# Malformed program files through the real `run`: the progress lines up to
# "Reading file", one line saying what is wrong and where, exit status 1,
# nothing run; the same on standard error after the tool's name and the
# file's. (tests/unit/loader_test.cpp covers every case in-process.)
set -u
bindir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# check NAME BYTES(printf format) MESSAGE [STDERR-MESSAGE]: standard error
# names the file, and puts the hint first where there is one.
check() {
  printf "$2" >"$work/f.bin"
  "$bindir/run" "$work/f.bin" >"$work/out" 2>"$work/err" </dev/null
  local status=$?
  printf 'Initalizing opcodes\nReading file\n%s\n' "$3" >"$work/expected"
  printf 'run: %s: %s\n' "$work/f.bin" "${4:-$3}" >"$work/expected.err"
  if [ "$status" != 1 ] || ! cmp -s "$work/expected" "$work/out" || ! cmp -s "$work/expected.err" "$work/err"; then
    echo "FAIL: $1: status $status"; diff "$work/expected" "$work/out"; cat "$work/err"
    failures=$((failures + 1))
  fi
}

at="Malformed program file at byte"
# V = 3, N = 0, routine 0 of one instruction, then the instruction.
check "ends early" '\x01\x03\x00\x01\x01\x01\x01\x01\x04\x00' "$at 10 (routine 0, instruction 1): the file ends early"
check "opcode 114" '\x01\x03\x00\x01\x01\x72' "$at 5 (routine 0, instruction 1): opcode 114 is not an instruction"
check "negative count" '\x05\x01' "$at 0: negative variable count -1"
check "destination" '\x01\x03\x00\x01\x01\x01\x01\x04\x01\x00' "$at 6 (routine 0, instruction 1): destination is not an integer from 1 to 3"
check "sequence count" '\x01\x03\x00\x01\x01\x01\x01\x01\x08\xff' "$at 9 (routine 0, instruction 1): sequence count 255 larger than the 0 bytes left could hold"
# Nothing runs: a valid first instruction that prints is followed by a bad one.
# Program text where a program file belongs.
check "assembler text" '; a program\n.vars 1\n  mov v1, 2\n' "$at 1: routine count 32 larger than the 30 bytes left (this looks like assembler text: assemble it first)" \
  "this looks like assembler text: assemble it first ($at 1: routine count 32 larger than the 30 bytes left)"
# The disassembler says it the same way, hint first.
printf '; a program\n.vars 1\n  mov v1, 2\n' >"$work/text.tasm"
"$bindir/disassemble" "$work/text.tasm" >"$work/out" 2>"$work/err"
[ $? = 1 ] && [ ! -s "$work/out" ] && [ "$(cat "$work/err")" = "disassemble: $work/text.tasm: this looks like assembler text: assemble it first ($at 1: routine count 32 larger than the 30 bytes left)" ] ||
  { echo "FAIL: disassemble of text: $(cat "$work/err")"; failures=$((failures + 1)); }
check "refused before running" '\x01\x03\x00\x01\x03\x66\x01\x41\x6a\x01\x01\x72' "$at 11 (routine 0, instruction 3): opcode 114 is not an instruction"

[ $failures = 0 ] || exit 1
echo "malformed files: refused with their messages"
