#!/usr/bin/env bash
# The machine and its tools read no environment: under a hostile one (every
# name the code once read, and the C library allocator's tunables) each tool
# writes exactly what it writes under a clean one, standard output, standard
# error, status and output files, and leaves its input as it was.
set -u
source "$(dirname "$0")/../lib.sh"
bindir=$(cd "$bindir" && pwd)

cat >"$work/prog.tasm" <<'T'
.vars 3
.routine main
        setrv v3
        mov v1, {1, 2}
        mov v2, 0
grow:   concen v1, v1
        add v2, 1
        cl v2, 10
        cjmp grow, v3
        movlen v2, v1
        push v2
        oscall 1
        push "done"
        oscall 1
        push v1
        call f
        end
.routine f
        pop v1
        ret
T
(cd "$work" && "$bindir/assemble" -s prog.tasm -o prog.bin) || fail "assembling prog"

# The environment of the test run without any name of the two kinds; the
# hostile one adds them, aimed at the input where a name takes a path.
clean=(env)
for name in $(env | sed -n 's/^\(TAL_[A-Za-z0-9_]*\|MALLOC_[A-Za-z0-9_]*\|GLIBC_TUNABLES\)=.*/\1/p'); do
  clean+=(-u "$name")
done
hostile=("${clean[@]}" TAL_DUMP_CODE="$work/prog.bin" MALLOC_PERTURB_=165 MALLOC_ARENA_MAX=1
  MALLOC_TOP_PAD_=1 MALLOC_MMAP_THRESHOLD_=0 MALLOC_TRIM_THRESHOLD_=0 MALLOC_CHECK_=3
  GLIBC_TUNABLES=glibc.malloc.perturb=90:glibc.malloc.mmap_threshold=4096:glibc.malloc.tcache_count=0)

cp "$work/prog.tasm" "$work/prog.tasm.orig"
cp "$work/prog.bin" "$work/prog.bin.orig"

# same NAME STDIN TOOL ARGS...: in $work, once per environment; OUT, when
# the arguments write one, is the file named "out".
same() {
  local name=$1 input=$2 how
  shift 2
  for how in clean hostile; do
    local -n envcmd=$how
    rm -f "$work/out"
    (cd "$work" && "${envcmd[@]}" "$bindir/$@" <"$input" >"$work/$how.stdout" 2>"$work/$how.stderr")
    echo "status $?" >>"$work/$how.stderr"
    [ -e "$work/out" ] && mv "$work/out" "$work/$how.file"
  done
  for part in stdout stderr file; do
    [ -e "$work/clean.$part" ] || [ -e "$work/hostile.$part" ] || continue
    cmp -s "$work/clean.$part" "$work/hostile.$part" ||
      fail "$name: $part differs: '$(head -c 200 "$work/clean.$part")' / '$(head -c 200 "$work/hostile.$part")'"
  done
  rm -f "$work"/clean.* "$work"/hostile.*
  cmp -s "$work/prog.bin" "$work/prog.bin.orig" || fail "$name: prog.bin changed"
  cmp -s "$work/prog.tasm" "$work/prog.tasm.orig" || fail "$name: prog.tasm changed"
  cp "$work/prog.bin.orig" "$work/prog.bin"
}

cat >"$work/debug.cmd" <<'C'
break f
continue
vars
stack
backtrace
continue
C
same "run" /dev/null run prog.bin
same "run --interpret" /dev/null run --interpret prog.bin
same "run, standard input" "$work/prog.bin" run -q -
same "run --max-memory" /dev/null run --max-memory 1M prog.bin
same "run, out of memory" /dev/null run --max-memory 40K prog.bin
same "run --interpret, out of memory" /dev/null run --interpret --max-memory 40K prog.bin
same "run-trace --trace" /dev/null run-trace --trace prog.bin
same "run-debug" "$work/debug.cmd" run-debug prog.bin
same "assemble" /dev/null assemble -s prog.tasm -o out
same "disassemble" /dev/null disassemble prog.bin

finish
echo "environment: no tool reads it"
