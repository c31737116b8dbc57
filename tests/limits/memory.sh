#!/usr/bin/env bash
# Memory exhaustion through the real `run` under `ulimit -v`: every way a
# program can ask for unbounded memory ends in the machine's own report.
#   - append's own message when a sequence cannot grow by one more element:
#     "newElements == 0 N M" on standard output, then an abort (status 134),
#     and on standard error that line after the place of the instruction;
#   - everywhere else the out-of-memory report, "Virtual memory exceeded in
#     `new'" on standard error, then the same after the place of the
#     instruction, exit status 255 (-1);
#   - a file declaring 2^31 - 1 variables: the report alone, from the loader.
# Skipped (77) in a sanitizer build, whose shadow memory needs far more
# address space than the limit allows.
set -u
source "$(dirname "$0")/../lib.sh"
sanitized=${2:-0}
[ "$sanitized" = 1 ] && { echo "skipped: sanitizer build"; exit 77; }
limit_kib=200000
oom="Virtual memory exceeded in \`new'"

# expect NAME FILE STATUS STDOUT_LAST_LINE_REGEX STDERR_EXACT
# (STDERR_EXACT "place:P" stands for P followed by the last line of stdout)
# Under both tiers.
expect() {
  local tier
  for tier in native --interpret; do
    (limited $limit_kib "$bindir/run" ${tier/native/} "$2") >"$work/out" 2>"$work/err" </dev/null
    local status=$?
    local last
    last=$(tail -n1 "$work/out")
    [ "$status" = "$3" ] || fail "$1 ($tier): exit status $status, expected $3"
    [[ "$last" =~ $4 ]] || fail "$1 ($tier): last line of standard output '$last' does not match '$4'"
    local err=$5
    [ "${err#place:}" != "$err" ] && err="${err#place:}$last"
    [ "$(cat "$work/err")" = "$err" ] || fail "$1 ($tier): standard error '$(head -c 200 "$work/err")', expected '$5'"
  done
}

# The programs are assembled with -s: places by number.
program append -s <<'T'
.vars 1
.routine main
        mov v1, {}
grow:   append v1, 7
        jmp grow
T
expect "append without bound" "$work/append.bin" 134 '^newElements == 0 [0-9]+ [0-9]+$' \
  "place:run: routine 0, instruction 2 (append v1, 7): "

program concen -s <"$here/concen.tasm"
expect "concen doubling" "$work/concen.bin" 255 '^Running code$' \
  "$oom"$'\n'"run: routine 0, instruction 2 (concen v1, v1): $oom"

program repeat -s <<'T'
.vars 1
.routine main
        mov v1, 1
grow:   repeat v1, 2
        jmp grow
T
expect "repeat doubling" "$work/repeat.bin" 255 '^Running code$' \
  "$oom"$'\n'"run: routine 0, instruction 2 (repeat v1, 2): $oom"

program push -s <"$here/push.tasm"
expect "value stack without bound" "$work/push.bin" 255 '^Running code$' \
  "$oom"$'\n'"run: routine 0, instruction 2 (push v1): $oom"

program call -s <<'T'
.routine main
        call 0
T
expect "calls without return" "$work/call.bin" 255 '^Running code$' \
  "$oom"$'\n'"run: routine 0, instruction 1 (call 0): $oom"

# V = 2^31 - 1, N = 0, routine 0 empty.
printf '\x03\xff\xff\xff\x7f\x00\x00' >"$work/vars.bin"
expect "2^31 - 1 variables" "$work/vars.bin" 255 '^Reading file$' "$oom"

finish
echo "memory exhaustion: all cases end in the machine's report"
