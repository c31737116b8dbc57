#!/usr/bin/env bash
# The command line of `run` and the two byte-level example programs.
set -u
run=$1/run
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
progress=$'Initalizing opcodes\nReading file\nRunning code\n'

expect() {  # name, expected stdout, expected status, command...
  local name=$1 out=$2 status=$3
  shift 3
  local got
  got=$("$@" 2>/dev/null; echo "status $?")
  if [ "$got" != "${out}status $status" ]; then
    echo "FAIL $name:"; printf '%s\n' "$got" | head -n 10
    failed=1
  fi
}

# V = 3, N = 0, routine 0: MOV v3 <- 1000, END.
printf '\x01\x03\x00\x01\x02\x01\x01\x03\x02\xE8\x03\x63' >"$work/mov.bin"
# No variables or routines: PUSH {72, 105}, OSCALL 1, END.
printf '\x00\x00\x01\x03\x66\x08\x01\x02\x01\x48\x01\x69\x6A\x01\x01\x63' >"$work/hi.bin"

expect usage $'Usage: run file.bin\n' 2 "$run"
expect mov "$progress" 0 "$run" "$work/mov.bin"
expect extra-argument-ignored "$progress" 0 "$run" "$work/mov.bin" "$work/hi.bin"
expect hi "${progress}Hi"$'\n' 0 "$run" "$work/hi.bin"
expect missing-file $'Initalizing opcodes\nCan\'t open '"$work"$'/none.bin: No such file or directory\n' 1 "$run" "$work/none.bin"
exit $failed
