#!/usr/bin/env bash
# Standard output and standard error in the order they happened, wherever
# both arrive: before the machine writes a line on standard error it writes
# out what it holds for standard output. For run, run-trace and run-debug,
# each on a program that prints and then faults, one that prints and ends
# with err, and one that prints and runs out of memory:
#   separate   standard output as run writes it, byte for byte
#   2>&1       into one file: every line of standard output before the
#              machine's line (the place of the fault or the out-of-memory
#              report); for run and run-trace the file is standard output
#              followed by standard error
#   terminal   the same through a terminal (script -q -c)
# The out-of-memory cases run under `ulimit -d` (the tools take the host's
# limit from it) and are left out in a sanitizer build, whose shadow memory
# does not fit under it.
set -u
source "$(dirname "$0")/../lib.sh"
sanitized=${2:-0}

program fault <<'T'
.vars 1
.routine main
        push "Hi"
        oscall 1
        pop v1
        end
T
program err <"$here/err.tasm"
program oom <<'T'
.vars 1
.routine main
        push "Hi"
        oscall 1
        mov v1, {1, 2}
grow:   concen v1, v1
        jmp grow
T
printf 'continue\n' >"$work/cmds"
have_script=0
script -q -e -c true /dev/null >/dev/null 2>&1 </dev/null && have_script=1
[ $have_script = 1 ] || echo "skipped: the terminal cases (no script(1))"

# The three ways for one tool and program; the files are
# $work/{out,err,both,tty}.
ways() {
  local limit=unlimited
  [ "$2" = oom ] && limit=60000
  local cmd="ulimit -d $limit && exec $bindir/$1 $work/$2.bin <$work/cmds"
  { bash -c "$cmd" >"$work/out" 2>"$work/err"; } 2>/dev/null
  { bash -c "$cmd" >"$work/both" 2>&1; } 2>/dev/null
  if [ $have_script = 1 ]; then
    script -q -e -c "$cmd" /dev/null </dev/null | tr -d '\r' | unemulated >"$work/tty"
  else
    cp "$work/both" "$work/tty"
  fi
  { bash -c "ulimit -d $limit && exec $bindir/run $work/$2.bin" >"$work/run.out" 2>/dev/null </dev/null; } 2>/dev/null
}

for tool in run run-trace run-debug; do
  for prog in fault err oom; do
    [ "$prog" = oom ] && [ "$sanitized" = 1 ] && continue
    ways "$tool" "$prog"
    python3 - "$tool" "$prog" "$work" <<'PY' || fail "$tool, $prog"
import sys
tool, prog, work = sys.argv[1:]
read = lambda name: open(f"{work}/{name}").read()
out, err, run_out = read("out"), read("err"), read("run.out")
failed = False
def complain(what):
    global failed
    print(f"{tool}, {prog}: {what}")
    failed = True
if out != run_out:
    complain(f"standard output {out!r}, run's {run_out!r}")
machine = lambda line: line.startswith(tool + ": ") or line.startswith("Virtual memory exceeded")
for way in ("both", "tty"):
    lines = read(way).splitlines()
    if sorted(lines) != sorted(out.splitlines() + err.splitlines()):
        complain(f"{way}: not the lines of the two streams: {lines!r}")
        continue
    first = next((i for i, line in enumerate(lines) if machine(line)), len(lines))
    if any(line in lines[first:] for line in out.splitlines()):
        complain(f"{way}: standard output after the machine's line: {lines!r}")
    if tool != "run-debug" and lines != out.splitlines() + err.splitlines():
        complain(f"{way}: {lines!r}, not standard output then standard error")
sys.exit(1 if failed else 0)
PY
  done
done

finish
echo "order: standard output before the machine's lines on standard error"
