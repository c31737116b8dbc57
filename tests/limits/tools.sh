#!/usr/bin/env bash
# The tools' inputs under a memory limit (`ulimit -v`, which sets the
# tools' own as it sets run's): an input the tool cannot hold ends with the
# machine's out-of-memory line and status 1, never an uncaught exception;
# what the disassembler never runs (the variables) costs nothing.
# Skipped (77) in a sanitizer build, whose shadow memory needs far more
# address space than the limit allows.
set -u
source "$(dirname "$0")/../lib.sh"
sanitized=${2:-0}
[ "$sanitized" = 1 ] && { echo "skipped: sanitizer build"; exit 77; }
limit_kib=300000
oom="Virtual memory exceeded in \`new'"

# expect NAME STATUS STDERR STDOUT_FIRST_LINE COMMAND...: under the limit,
# standard input from $input.
input=/dev/null
expect() {
  local name=$1 status=$2 err=$3 out=$4
  shift 4
  (limited $limit_kib timeout 60 "$@") >"$work/out" 2>"$work/err" <"$input"
  local st=$?
  [ "$st" = "$status" ] || fail "$name: exit status $st, expected $status ($(head -c 200 "$work/err"))"
  [ "$(cat "$work/err")" = "$err" ] || fail "$name: standard error '$(head -c 300 "$work/err")'"
  [ "$(head -n1 "$work/out")" = "$out" ] || fail "$name: standard output '$(head -c 200 "$work/out")'"
}

# Text without end, and a text larger than the limit (a sparse file: its
# size is known before it is read, and refused then).
input=/dev/zero
expect "assemble - < /dev/zero" 1 "$oom" "" "$bindir/assemble" - -o "$work/x.bin"
input=/dev/null
truncate -s 500M "$work/big.tasm"
expect "assemble of 500 MB" 1 "$oom" "" "$bindir/assemble" "$work/big.tasm" -o "$work/x.bin"
truncate -s 2G "$work/huge.tasm"
expect "assemble of 2 GiB" 1 "assemble: Can't read $work/huge.tasm: larger than 1073741824 bytes" "" \
  "$bindir/assemble" "$work/huge.tasm" -o "$work/x.bin"
[ -e "$work/x.bin" ] && fail "an input that did not fit left an output"

# 2^30 declared variables (24 GiB were they made), one instruction.
printf '\x03\x00\x00\x00\x40\x00\x01\x01\x63' >"$work/vars.bin"
expect "disassemble of 2^30 variables" 0 "" "; program file: 1073741824 variables, 1 routine" \
  "$bindir/disassemble" "$work/vars.bin"

# 10^8 declared variables and a minimal debug section (no names): the
# section's tables are bounded by its bytes, not by the variables declared.
printf '\x03\x00\xE1\xF5\x05\x00\x01\x01\x63TALDBG\x01\x01\x14\x00\x00\x00\x01\x01f\x01\x01\x01\x01\x04main\x01\x01\x01\x01\x01\x01\x00\x00' \
  >"$work/named.bin"
expect "disassemble of 10^8 variables with a debug section" 0 "" "; program file: 100000000 variables, 1 routine" \
  "$bindir/disassemble" "$work/named.bin"
grep -qx '.routine main' "$work/out" || fail "the section was not read: $(cat "$work/out")"

# A command line of 64 MiB for the debugger: read in constant memory and
# linear time, kept to its first 4096 bytes.
printf '.routine main\n        end\n' >"$work/end.tasm"
"$bindir/assemble" "$work/end.tasm" -o "$work/end.bin" || fail "assembling end"
{ head -c 64M /dev/zero | tr '\0' x; printf '\nquit\n'; } |
  (limited 60000 timeout 60 "$bindir/run-debug" "$work/end.bin") >/dev/null 2>"$work/err"
st=$?
[ "$st" = 0 ] && grep -q "^unknown command xxxx" "$work/err" || fail "a 64 MiB command line: status $st, $(head -c 200 "$work/err")"

finish
echo "tool inputs: bounded by the memory limit, variables not made"
