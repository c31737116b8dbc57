#!/usr/bin/env bash
# Tests of run-trace, run through the real binaries (run, run-trace, assemble).
#
#   trace_test.sh BINDIR case NAME      one row of `cases`: the fixture run with
#                                       the row's options; standard output must
#                                       be NAME.out (after the three progress
#                                       lines), standard error exactly NAME.err,
#                                       and the exit status the row's
#   trace_test.sh BINDIR same FIXTURE.. each program prints the same standard
#                                       output and ends with the same status
#                                       under run and under run-trace with every
#                                       option; traced, the two streams
#                                       interleave in order
#   trace_test.sh BINDIR options        command-line errors and --help
#   trace_test.sh BINDIR oom            the profile when memory runs out
#   trace_test.sh BINDIR lost           output that cannot be written fails
#   trace_test.sh BINDIR signals        stopping signals: profile, line, status
set -u
fail_fast=1
source "$(dirname "$0")/../lib.sh"
what=$2
shift 2

# The profile's times differ from run to run: "#.###" in their place.
mask_times() {
  sed -E 's/^( +[0-9]+  +[0-9]+  +[0-9]+) +[0-9]+\.[0-9]{3} +[0-9]+\.[0-9]{3}  /\1       #.###       #.###  /' "$1"
}

# Runs a binary in $work: stdout to $work/out, stderr to $work/err, status to $status.
status=0
run_in_work() {
  (cd "$work" && "$@" >"$work/out" 2>"$work/err" </dev/null)
  status=$?
}

expect_file() {  # expected actual what
  cmp -s "$1" "$2" || { diff -u "$1" "$2" | head -n 60; fail "$3 differs"; }
}

progress() { printf 'Initalizing opcodes\nReading file\nRunning code\n'; }

case $what in
case)
  name=$1
  row=$(awk -v n="$name" '$1 == n' "$here/cases")
  [ -n "$row" ] || fail "no case $name in cases"
  read -r _ fixture expected_status options <<<"$row"
  # --stripped: the fixture assembled without its debug section.
  strip=
  case " $options " in *" --stripped "*) strip=-s; options=${options/--stripped/} ;; esac
  assemble "$fixture" $strip
  # shellcheck disable=SC2086  # the options are words
  run_in_work "$bindir/run-trace" $options "$fixture.bin"
  { progress; cat "$here/$name.out"; } >"$work/expected.out"
  expect_file "$work/expected.out" "$work/out" "standard output"
  mask_times "$work/err" >"$work/err.masked"
  # --folded FILE: the file follows standard error in NAME.err.
  case " $options " in *" --folded "*) cat "$work/$(sed -E 's/.*--folded ([^ ]+).*/\1/' <<<"$options")" >>"$work/err.masked" ;; esac
  expect_file "$here/$name.err" "$work/err.masked" "standard error"
  [ "$status" = "$expected_status" ] || fail "exit status $status, expected $expected_status"
  ;;

same)
  for fixture in "$@"; do
   for strip in "" -s; do
    assemble "$fixture" $strip
    run_in_work "$bindir/run" "$fixture.bin"
    cp "$work/out" "$work/run.out"
    run_status=$status
    run_in_work "$bindir/run-trace" --trace --profile --max-steps 100000000 "$fixture.bin"
    expect_file "$work/run.out" "$work/out" "$fixture: standard output under run-trace"
    [ "$status" = "$run_status" ] || fail "$fixture: run-trace ended with $status, run with $run_status"
    [ -s "$work/err" ] || fail "$fixture: no trace"
    # Both streams into one file: without the trace lines and the line that
    # names the place of a stop it is run's output, and the output of each
    # print comes right after the print's trace line.
    (cd "$work" && "$bindir/run-trace" --trace "$fixture.bin" >"$work/both" 2>&1 </dev/null)
    grep -v -e '^\[[a-z0-9_.]* #[0-9]*[] ]' -e '^run-trace: ' "$work/both" >"$work/untraced"
    expect_file "$work/run.out" "$work/untraced" "$fixture: the combined stream without trace lines"
    awk '/^\[[a-z0-9_.]+ #[0-9]+[] ].* oscall 1 / { getline; if ($0 ~ /^\[[a-z0-9_.]+ #/) { print "no output after: " NR; exit 1 } }' \
      "$work/both" || fail "$fixture: a print's output is not right after its trace line"
   done
  done
  ;;

options)
  assemble err
  usage="usage: run-trace [options] file.bin"
  # Usage errors, with the program's places among them: one line with the
  # reason, then the usage line, status 2, nothing on standard output (not
  # even a progress line), nothing run.
  # arguments | first line of standard error
  assemble err -s
  cp "$work/err.bin" "$work/stripped.bin"
  assemble err
  while IFS='|' read -r args message; do
    [ -z "$args$message" ] && continue
    # shellcheck disable=SC2086
    run_in_work "$bindir/run-trace" $args
    [ "$status" = 2 ] || fail "'$args': exit status $status, expected 2"
    [ "$(head -n1 "$work/err")" = "run-trace: $message" ] || fail "'$args': stderr: $(head -n1 "$work/err")"
    [ "$(sed -n 2p "$work/err")" = "$usage" ] || fail "'$args': no usage line"
    [ ! -s "$work/out" ] || fail "'$args': wrote to standard output: $(head -n3 "$work/out")"
  done <<'EOF'
|no program file
--profile|no program file
--trace --bogus err.bin|unknown option '--bogus'
-x err.bin|unknown option '-x'
err.bin err.bin|unexpected argument 'err.bin'
err.bin --max-steps|--max-steps needs an argument (N)
--max-steps -1 err.bin|--max-steps needs a whole number from 0 to 18446744073709551615, not '-1'
--max-steps 12x err.bin|--max-steps needs a whole number from 0 to 18446744073709551615, not '12x'
--max-steps= err.bin|--max-steps needs a whole number from 0 to 18446744073709551615, not ''
--max-steps 18446744073709551616 err.bin|--max-steps needs a whole number from 0 to 18446744073709551615, not '18446744073709551616'
err.bin --folded|--folded needs an argument (FILE)
--trace-routine= err.bin|--trace-routine needs a name or a number, not ''
--interpret err.bin|--interpret means nothing here: the program is always interpreted
--compile-stats err.bin|--compile-stats means nothing here: the program is always interpreted
--perf-map err.bin|--perf-map means nothing here: the program is always interpreted
--max-memory lots err.bin|--max-memory needs a size such as 512M or 4G, not 'lots'
--max-call-depth 0 err.bin|--max-call-depth needs a count of 1 or more, not '0'
--trace-from nowhere err.bin|--trace-from nowhere: no instruction at a label of that name
--trace-from 99 err.bin|--trace-from 99: no instruction on that line
--trace-from 3 stripped.bin|--trace-from 3 needs the file's debug section (it has none)
--trace-routine square err.bin|--trace-routine square: no routine of that name
--trace-routine 1 err.bin|--trace-routine 1: the program has routines 0..0
--trace-routine show stripped.bin|--trace-routine show: no routine of that name (the file has no debug section)
-q --trace-from nowhere err.bin|--trace-from nowhere: no instruction at a label of that name
EOF

  # A folded file that cannot be created: one line, status 1, nothing run.
  run_in_work "$bindir/run-trace" --folded /nonexistent/f err.bin
  [ "$status" = 1 ] && [ ! -s "$work/out" ] &&
    [ "$(cat "$work/err")" = "run-trace: Can't create /nonexistent/f: No such file or directory" ] ||
    fail "--folded /nonexistent/f: status $status: $(cat "$work/err")"

  # run's options for running a program: -q leaves out the progress lines,
  # the limits hold.
  run_in_work "$bindir/run-trace" -q --profile err.bin
  [ "$status" = 0 ] && [ "$(cat "$work/out")" = "Error: 7" ] || fail "-q: $(head -n3 "$work/out")"
  run_in_work "$bindir/run-trace" --max-memory 64M --max-call-depth 5 --max-steps 100 err.bin
  [ "$status" = 0 ] && [ "$(tail -n1 "$work/out")" = "Error: 7" ] || fail "--max-memory and --max-call-depth"

  run_in_work "$bindir/run-trace" --help
  [ "$status" = 0 ] || fail "--help: exit status $status"
  [ "$(head -n1 "$work/out")" = "$usage" ] || fail "--help: no usage line"

  # Options after the file, and a file after --, are accepted.
  run_in_work "$bindir/run-trace" err.bin --max-steps 18446744073709551615
  [ "$status" = 0 ] && [ "$(tail -n1 "$work/out")" = "Error: 7" ] || fail "options after the file"
  run_in_work "$bindir/run-trace" --profile -- err.bin
  [ "$status" = 0 ] && [ "$(tail -n1 "$work/out")" = "Error: 7" ] || fail "a file after --"

  # A file that cannot be opened or loaded: exactly what run says and does.
  printf '\x01' >"$work/bad.bin"
  for f in missing.bin bad.bin; do
    run_in_work "$bindir/run" "$f"
    cp "$work/out" "$work/run.out"
    sed 's/^run: /run-trace: /' "$work/err" >"$work/run.err"
    run_status=$status
    run_in_work "$bindir/run-trace" --trace --profile "$f"
    expect_file "$work/run.out" "$work/out" "$f: standard output"
    [ "$status" = "$run_status" ] || fail "$f: exit status $status, run's $run_status"
    # Standard error: only run's diagnostic after the tool's name, no profile.
    expect_file "$work/run.err" "$work/err" "$f: standard error"
  done
  ;;

oom)
  # Needs a memory cap that the machine itself meets: under `ulimit -v`, run
  # must give its out-of-memory report first (a sanitizer build cannot start
  # so capped; then there is nothing to test).
  assemble grow
  (cd "$work" && limited 300000 "$bindir/run" grow.bin >"$work/run.out" 2>"$work/run.err" </dev/null)
  run_status=$?
  if [ "$run_status" != 255 ] || ! grep -q "^Virtual memory exceeded in \`new'$" "$work/run.err"; then
    echo "skipped: run gives no out-of-memory report under ulimit -v here"
    exit 0
  fi
  (cd "$work" && limited 300000 "$bindir/run-trace" --profile grow.bin >"$work/out" 2>"$work/err" </dev/null)
  status=$?
  [ "$status" = 255 ] || fail "exit status $status, expected 255"
  expect_file "$work/run.out" "$work/out" "standard output"
  sed -n 2p "$work/err" | grep -qx 'end: out of memory (status 255)' || { cat "$work/err"; fail "no end line"; }
  grep -q '^hottest instructions:$' "$work/err" || fail "no hottest instructions"
  grep -q "  \[main #2 grow.tasm:4:9\] concen s, s$" "$work/err" || fail "the growing instruction is not listed"
  [ "$(tail -n1 "$work/err")" = "Virtual memory exceeded in \`new'" ] || fail "the report is not last"
  ;;

lost)
  # Output that cannot be written is a failure, never status 0: standard
  # error on /dev/full (the trace, the profile), --folded on /dev/full or
  # beyond the file size limit (with SIGXFSZ ignored, so the write fails),
  # each reported as "Can't write FILE: REASON" where it can be said.
  assemble callloop
  assemble endless
  # setup | options | standard error | its line
  while IFS='|' read -r setup options err message; do
    [ -z "$options" ] && continue
    # shellcheck disable=SC2086
    (cd "$work" && eval "$setup" && "$bindir/run-trace" $options 2>"$err" >/dev/null </dev/null
     echo "status $?") | cat >"$work/got"
    [ "$(cat "$work/got")" = "status 1" ] || fail "'$setup $options': $(cat "$work/got")"
    [ -z "$message" ] || [ "$(cat "$work/err")" = "$message" ] || fail "'$setup $options': $(cat "$work/err")"
  done <<'EOF'
:|--profile callloop.bin|/dev/full|
:|--trace callloop.bin|/dev/full|
:|--trace endless.bin|/dev/full|
:|--folded /dev/full callloop.bin|err|run-trace: Can't write /dev/full: No space left on device
trap '' XFSZ; ulimit -f 0|--folded f.txt callloop.bin|/dev/stderr|
EOF
  ;;

signals)
  # A stopping signal ends a traced run as it ends run (its line, then the
  # signal's own end), with the profile and the folded stacks written;
  # also when it comes twice at once, as timeout(1) sends it. A program
  # whose output is blocked on a reader that never reads ends too, the
  # machine's way, as under run. run-debug writes run's line.
  assemble endless
  program printer <<'T'
.routine main
loop:   push "printing"
        oscall 1
        jmp loop
T
  python3 - "$bindir" "$work" <<'PY' || fail "stopping signals"
import os, signal, subprocess, sys, time
bindir, work = sys.argv[1], sys.argv[2]
dfl = lambda: [signal.signal(s, signal.SIG_DFL) for s in (1, 2, 15)]
failed = 0
def check(what, p, sig, err, *lines):
    global failed
    try:
        p.wait(timeout=20)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    got = open(err).read().splitlines()
    missing = [l for l in lines if l not in got]
    if p.returncode != -sig or missing:
        print(f"{what}: status {p.returncode}, expected {-sig}; missing {missing}; standard error {got[:6]}")
        failed = 1
for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
    err, folded = f"{work}/{sig.name}.err", f"{work}/{sig.name}.folded"
    p = subprocess.Popen([f"{bindir}/run-trace", "--profile", "--folded", folded, f"{work}/endless.bin"],
                         stdout=subprocess.DEVNULL, stderr=open(err, "wb"), stdin=subprocess.DEVNULL,
                         preexec_fn=dfl)
    time.sleep(0.3)
    p.send_signal(sig)
    p.send_signal(sig)
    check(f"run-trace {sig.name}", p, sig, err, f"run-trace: routine main: stopped by {sig.name}",
          f"end: stopped by {sig.name}", "hottest instructions:")
    if not open(folded).read().startswith("main "):
        print(f"run-trace {sig.name}: folded stacks {open(folded).read()!r}")
        failed = 1
# Output blocked on a pipe that is never read.
r, w = os.pipe()
err = f"{work}/stalled.err"
p = subprocess.Popen([f"{bindir}/run-trace", "--profile", f"{work}/printer.bin"], stdout=w,
                     stderr=open(err, "wb"), stdin=subprocess.DEVNULL, preexec_fn=dfl)
os.close(w)
time.sleep(0.5)
p.send_signal(signal.SIGTERM)
check("run-trace, a stalled reader", p, signal.SIGTERM, err, "run-trace: routine main: stopped by SIGTERM")
os.close(r)
# The debugger, the program running.
err = f"{work}/debug.err"
p = subprocess.Popen([f"{bindir}/run-debug", f"{work}/endless.bin"], stdout=subprocess.DEVNULL,
                     stderr=open(err, "wb"), stdin=subprocess.PIPE, preexec_fn=dfl)
p.stdin.write(b"continue\n")
p.stdin.flush()
time.sleep(0.3)
p.send_signal(signal.SIGTERM)
check("run-debug", p, signal.SIGTERM, err, "run-debug: routine main: stopped by SIGTERM")
sys.exit(failed)
PY
  ;;

*)
  fail "unknown test kind $what"
  ;;
esac
exit 0
