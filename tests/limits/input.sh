#!/usr/bin/env bash
# Program files that are not plain regular files, through the real tools.
# A FIFO, a device or standard input is read as a stream, by name as by
# `-`, and the loader reads only as far as the end of routine 0: a pipe
# whose writer stays open does not hang it, an endless device does not
# exhaust memory; the disassembler reads the debug section after it too,
# and never more. A read that fails is "Can't read FILE: REASON" (status
# 1), never a malformed file; an open that fails names the whole path
# however long.
set -u
source "$(dirname "$0")/../lib.sh"
progress=$'Initalizing opcodes\nReading file\nRunning code'

# PUSH {72, 105}, OSCALL 1, END.
printf '\x00\x00\x01\x03\x66\x08\x01\x02\x01\x48\x01\x69\x6A\x01\x01\x63' >"$work/hi.bin"

# expect NAME STATUS STDOUT COMMAND...; standard input from $input.
input=/dev/null
expect() {
  local name=$1 want=$2 out=$3
  shift 3
  local got
  got=$(timeout 20 "$@" 2>"$work/err" <"$input")
  local status=$?
  [ "$status" = "$want" ] || fail "$name: exit status $status, expected $want ($(head -c 200 "$work/err"))"
  [[ "$got" =~ $out ]] || fail "$name: standard output '$(printf '%s' "$got" | head -c 300)'"
}

# A FIFO on standard input whose writer has written a whole program and
# stays open (this shell holds it open on descriptor 3, for reading too, so
# opening it never blocks).
mkfifo "$work/fifo"
exec 3<>"$work/fifo"
cat "$work/hi.bin" >&3
input=$work/fifo
expect "FIFO, writer kept open" 0 "^$progress"$'\nHi$' "$bindir/run" -
# By name, the same.
input=/dev/null
cat "$work/hi.bin" >&3
expect "FIFO by name" 0 "^$progress"$'\nHi$' "$bindir/run" "$work/fifo"
cat "$work/hi.bin" >&3
expect "FIFO by name, traced" 0 "^$progress"$'\nHi$' "$bindir/run-trace" --profile "$work/fifo"
exec 3>&-
expect "process substitution" 0 "^$progress"$'\nHi$' bash -c '"$1" <(cat "$2")' bash "$bindir/run" "$work/hi.bin"
input=$work/hi.bin
expect "/dev/stdin" 0 "^$progress"$'\nHi$' "$bindir/run" /dev/stdin
input=/dev/null

# Endless zeros: V = 0, N = 0 and an empty routine 0, then nothing more is
# read; the empty routine runs past its end. The disassembler reads six
# bytes more (no debug section's tag) and shows the empty program.
for zero in - /dev/zero; do
  input=/dev/zero
  expect "run $zero < /dev/zero" 134 "^$progress"$'\nran past the last instruction of the routine' "$bindir/run" "$zero"
  expect "disassemble $zero < /dev/zero" 0 $'^; program file: 0 variables, 1 routine\n.vars 0\n\n.routine 0$' \
    "$bindir/disassemble" "$zero"
done
input=/dev/null
expect "/dev/null" 1 "^Initalizing opcodes"$'\n'"Reading file"$'\n'"Malformed program file at byte 0: the file ends early$" \
  "$bindir/run" /dev/null
# A file of /proc says it is empty and holds bytes all the same.
expect "disassemble /proc/self/pagemap" 0 "^; program file: " "$bindir/disassemble" /proc/self/pagemap

# Through a pipe a program loads as from a regular file: routine table,
# instruction arrays and sequences grow as they arrive (past their first
# capacities here: 40 routines, 100 instructions, a 300-element literal).
{
  echo ".vars 1"
  echo ".routine main"
  for r in $(seq 1 40); do echo "        call r$r"; done
  for i in $(seq 1 30); do echo "        push $i"; echo "        oscall 1"; done
  printf '        push "'; printf 'x%.0s' $(seq 1 300); echo '"'
  echo "        oscall 1"
  echo "        end"
  for r in $(seq 1 40); do printf '.routine r%s\n        push %s\n        oscall 1\n        ret\n' "$r" "$r"; done
} >"$work/big.tasm"
"$bindir/assemble" "$work/big.tasm" -o "$work/big.bin" || fail "big: assembly failed"
"$bindir/run" "$work/big.bin" >"$work/big.expected" 2>&1 </dev/null
expect "a program through a pipe" 0 '^$' \
  sh -c 'cat "$1" | "$2" - >"$3.out"; s=$?; cmp -s "$3.out" "$3.expected" || s=99; exit $s' \
  sh "$work/big.bin" "$bindir/run" "$work/big"
# Disassembled through a pipe, the same text as from the file: the names of
# the debug section and the bytes of every instruction, over several of the
# loader's 64 KiB chunks (some 200 KB of instructions).
awk 'BEGIN { print ".vars 1\n.var n 1\n.routine main"; for (i = 0; i < 20000; i++) print "        add n, 100000"; print "        end" }' \
  >"$work/wide.tasm"
"$bindir/assemble" "$work/wide.tasm" -o "$work/wide.bin" || fail "wide: assembly failed"
"$bindir/disassemble" --offsets "$work/wide.bin" >"$work/wide.dis" || fail "wide: disassembly failed"
expect "disassembled through a pipe" 0 '^$' \
  sh -c 'cat "$1" | "$2" --offsets - | cmp -s - "$3"' sh "$work/wide.bin" "$bindir/disassemble" "$work/wide.dis"

# Through a pipe the size is not known ahead, so storage grows only as
# elements arrive: a 40 KB file whose every nested sequence claims about all
# the bytes left is refused for its end, within 4 MiB.
python3 - "$work/claims.bin" <<'P'
import struct, sys
value, total = bytearray(), 40000
while len(value) + 6 < total:
    value += bytes([0x08, 0x03]) + struct.pack("<i", (total - len(value) - 6) // 2)
value += bytes([0x01]) * (total - len(value))
open(sys.argv[1], "wb").write(bytes([0x01, 0x01, 0x00, 0x01, 0x01, 0x01, 0x01, 0x01]) + value)
P
expect "nested claims through a pipe" 1 \
  "^Initalizing opcodes"$'\nReading file\n'"Malformed program file at byte 40008 \\(routine 0, instruction 1\\): the file ends early$" \
  sh -c 'cat "$1" | "$2" --max-memory 4M -' sh "$work/claims.bin" "$bindir/run"

# A directory opens, but cannot be read.
expect "directory" 1 "^Initalizing opcodes"$'\n'"(Reading file"$'\n'")?Can't (open|read) $work: Is a directory$" \
  "$bindir/run" "$work"

# A read that fails, injected where strace can trace us.
if strace -o /dev/null -e trace=read true 2>/dev/null; then
  expect "EIO on read" 1 "^Initalizing opcodes"$'\nReading file\n'"Can't read $work/hi.bin: Input/output error$" \
    strace -f -o /dev/null -P "$work/hi.bin" -e trace=read -e inject=read:error=EIO "$bindir/run" "$work/hi.bin"
else
  echo "skipped: EIO injection (strace cannot trace here)"
fi

# A path of some 3000 bytes that does not exist: named whole.
long=$work
for i in $(seq 1 30); do long="$long/$(printf 'd%.0s' $(seq 1 99))"; done
long="$long/prog.bin"
expect "long path" 1 "^Initalizing opcodes"$'\n'"Can't open $long: No such file or directory$" "$bindir/run" "$long"

finish
echo "input files: read as far as the program, read errors reported"
