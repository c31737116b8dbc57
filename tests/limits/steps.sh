#!/usr/bin/env bash
# run --max-steps N: the program runs N instructions and stops before the
# next, with "step limit of N reached (routine R, instruction I)" on
# standard output, the place on standard error and an abort; at the same
# instruction, with the same output and machine state, under both tiers,
# whatever N: in a loop held in registers, between a comparison and the
# jump it decides, across calls and returns, in the plain forms after a
# loop's register guard fails. A program that ends within N instructions
# ends as without the option.
set -u
source "$(dirname "$0")/../lib.sh"

# 3 + 4 * 40 instructions to the end of main's loop, 5 for each call of f,
# then a variable that changes kind (an atom where the loop's registers
# would hold an integer), 4 times round, and 5 to the end: 191.
program loops -s <<'T'
.vars 4
.routine main
        setrv v4
        mov v1, 0
        mov v2, 0.5
loop:   add v1, 1
        mul v2, 1.5
        cl v1, 40
        cjmp loop, v4
        call f
        call f
        mov v1, 2.5
again:  add v1, 1
        cl v1, 6
        cjmp again, v4
        push v1
        oscall 1
        push v2
        oscall 1
        end
.routine f
        add v3, 1
        push v3
        oscall 1
        ret
T

total=191  # the instructions the program runs to its end
for n in $(seq 0 8) 43 100 $(seq 162 176) $(seq 185 192) 1000; do
  for tier in native --interpret; do
    "$bindir/run" -q ${tier/native/} --max-steps "$n" "$work/loops.bin" >"$work/out.$tier" 2>"$work/err.$tier" </dev/null
    echo $? >"$work/status.$tier"
  done
  for f in out err status; do
    cmp -s "$work/$f.native" "$work/$f.--interpret" ||
      fail "--max-steps $n: the tiers differ ($f): $(diff "$work/$f.--interpret" "$work/$f.native" | head -5)"
  done
  status=$(cat "$work/status.native")
  if [ "$n" -ge "$total" ]; then
    [ "$status" = 0 ] || fail "--max-steps $n: status $status, the program ends after $total"
  else
    [ "$status" = 134 ] || fail "--max-steps $n: status $status, expected the abort"
    tail -n 1 "$work/out.native" | grep -q "^step limit of $n reached (routine [01], instruction [0-9]*)$" ||
      fail "--max-steps $n: standard output $(tail -n 1 "$work/out.native")"
  fi
done

# The exact lines, at one point: before the second instruction of f's
# second call (163 instructions, a call of f, the second call, its add).
"$bindir/run" -q --max-steps 170 "$work/loops.bin" >"$work/out" 2>"$work/err" </dev/null
[ "$(cat "$work/out")" = "1"$'\n'"step limit of 170 reached (routine 1, instruction 2)" ] ||
  fail "standard output '$(cat "$work/out")'"
[ "$(cat "$work/err")" = "run: routine 1, instruction 2 (push v3): step limit of 170 reached" ] ||
  fail "standard error '$(cat "$work/err")'"

# Not a count: a usage error before anything runs.
"$bindir/run" --max-steps -1 "$work/loops.bin" >"$work/out" 2>"$work/err" </dev/null
status=$?
[ "$status" = 2 ] && [ ! -s "$work/out" ] || fail "--max-steps -1: status $status"
grep -q "max-steps" "$work/err" || fail "--max-steps -1: standard error '$(cat "$work/err")'"

finish
echo "steps: --max-steps stops both tiers at the same instruction"
