#!/usr/bin/env bash
# The machine's own limits through the real `run`: the call-stack depth
# (default 10^7 frames, `--max-call-depth N`) and the memory limit
# (`--max-memory SIZE`, default from the host). Running out of either is
# the machine's report, never the kernel's.
set -u
source "$(dirname "$0")/../lib.sh"
oom="Virtual memory exceeded in \`new'"

program runaway <<'T'
.routine main
        call 0
T
# Recursion exactly 1000 calls deep, then back out: prints 1000.
program thousand <<'T'
.vars 2
.routine main
        setrv v2
        mov v1, 0
        call down
        push v1
        oscall 1
        end
.routine down
        add v1, 1
        cl v1, 1000
        cjmp deeper, v2
        ret
deeper: call down
        ret
T
program push <"$here/push.tasm"
# V = 10^7 (240 MB of variables), N = 0, routine 0: end.
printf '\x03\x80\x96\x98\x00\x00\x01\x01\x63' >"$work/vars.bin"

# expect NAME STATUS STDOUT_LAST_LINE_REGEX STDERR ARGS..., STDERR a regex
# for all of standard error or =LINE for one line of it
expect() {
  local name=$1 want=$2 out=$3 err=$4
  shift 4
  { "$bindir/run" "$@" >"$work/out" 2>"$work/err" </dev/null; } 2>/dev/null  # no "Aborted" from the shell
  local status=$?
  [ "$status" = "$want" ] || fail "$name: exit status $status, expected $want"
  [[ "$(tail -n 1 "$work/out")" =~ $out ]] || fail "$name: last line '$(tail -n 1 "$work/out" | head -c 200)'"
  if [[ "$err" == =* ]]; then  # =LINE: standard error holds this line, maybe among others
    grep -qxF "${err#=}" "$work/err" || fail "$name: standard error '$(head -c 200 "$work/err")'"
  else
    [[ "$(cat "$work/err")" =~ $err ]] || fail "$name: standard error '$(head -c 200 "$work/err")'"
  fi
}

expect "runaway recursion, default depth" 134 '^call stack overflow at depth 10000000 \(routine 0, instruction 1\)$' '' \
  "$work/runaway.bin"
expect "runaway recursion, --max-call-depth 5" 134 '^call stack overflow at depth 5 \(routine 0, instruction 1\)$' '' \
  --max-call-depth 5 "$work/runaway.bin"
expect "depth 1000 under a limit of 1000" 0 '^1000$' '^$' --max-call-depth 1000 "$work/thousand.bin"
expect "depth 1000 under a limit of 999" 134 '^call stack overflow at depth 999 \(routine 1, instruction 5\)$' '' \
  --max-call-depth 999 "$work/thousand.bin"
expect "value stack under --max-memory 1M" 255 '^Running code$' "=$oom" --max-memory 1M "$work/push.bin"
expect "10^7 variables under --max-memory 100M" 255 '^Reading file$' "=$oom" --max-memory 100M "$work/vars.bin"
expect "10^7 variables under --max-memory 1G" 0 '^Running code$' '^$' --max-memory 1G "$work/vars.bin"
expect "both options" 134 '^call stack overflow at depth 7 ' '' --max-memory 64M --max-call-depth 7 "$work/runaway.bin"
expect "both options, with =" 134 '^call stack overflow at depth 8 ' '' --max-memory=64M --max-call-depth=8 "$work/runaway.bin"
for bad in "--max-call-depth 0" "--max-call-depth 1.5" "--max-call-depth 2000000000" "--max-memory 12Q" \
  "--max-memory -1" "--max-memory=" "--max-call-depth=x" "--max-memory"; do
  # shellcheck disable=SC2086
  expect "bad option: $bad" 2 '' "^run: ${bad%%[ =]*} needs " $bad "$work/runaway.bin"
done

finish
echo "machine limits: call depth and memory reported by the machine"
