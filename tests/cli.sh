#!/usr/bin/env bash
# The command lines of the tools, through the real binaries: run's usage
# line and byte-level example programs, the conventions every tool keeps
# (--help, --version, usage errors, "-"), inputs that are not regular files,
# outputs that would replace their input, run -q, assemble -w and -Werror,
# output kept when run is stopped by a signal, and no core file for a fault.
set -u
bin=$1
run=$bin/run
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
failed=0
progress=$'Initalizing opcodes\nReading file\nRunning code\n'
fail() { echo "FAIL $*"; failed=1; }

# expect NAME STDOUT STATUS COMMAND...: exact standard output and status.
expect() {
  local name=$1 out=$2 status=$3
  shift 3
  local got
  got=$("$@" 2>/dev/null; echo "status $?")
  [ "$got" = "${out}status $status" ] || { fail "$name:"; printf '%s\n' "$got" | head -n 10; }
}

# expect_err NAME STATUS STDERR COMMAND...: exact standard error and status.
expect_err() {
  local name=$1 status=$2 err=$3
  shift 3
  "$@" >"$work/out" 2>"$work/err" </dev/null
  local st=$?
  [ "$st" = "$status" ] || fail "$name: status $st, expected $status"
  [ "$(cat "$work/err")" = "$err" ] || { fail "$name: standard error:"; head -n 5 "$work/err"; }
}

# V = 3, N = 0, routine 0: MOV v3 <- 1000, END.
printf '\x01\x03\x00\x01\x02\x01\x01\x03\x02\xE8\x03\x63' >mov.bin
# No variables or routines: PUSH {72, 105}, OSCALL 1, END.
printf '\x00\x00\x01\x03\x66\x08\x01\x02\x01\x48\x01\x69\x6A\x01\x01\x63' >hi.bin
printf 'push "Hi"\noscall 1\nend\n' >hi.tasm

expect usage $'Usage: run file.bin\n' 2 "$run"
expect mov "$progress" 0 "$run" mov.bin
expect extra-argument-ignored "$progress" 0 "$run" mov.bin hi.bin
expect extra-option-after-the-file-ignored "$progress" 0 "$run" mov.bin --frob
expect hi "${progress}Hi"$'\n' 0 "$run" hi.bin
expect missing-file $'Initalizing opcodes\nCan\'t open none.bin: No such file or directory\n' 1 "$run" none.bin
expect quiet $'Hi\n' 0 "$run" -q hi.bin
expect quiet-long $'Hi\n' 0 "$run" --quiet hi.bin
expect quiet-load-error $'Can\'t open none.bin: No such file or directory\n' 1 "$run" -q none.bin

# ---- tal, the one command: each command runs its tool with the arguments
# as given (here the build tree's names), and ends with its status.
expect tal-run $'Hi\n' 0 "$bin/tal" run -q hi.bin
expect tal-run-status $'Initalizing opcodes\nCan\'t open none.bin: No such file or directory\n' 1 "$bin/tal" run none.bin
for c in "run run" "assemble assemble" "disassemble disassemble" "trace run-trace" "debug run-debug"; do
  set -- $c
  [ "$("$bin/tal" help "$1")" = "$("$bin/$2" --help)" ] || fail "tal help $1 is not $2 --help"
  [ "$("$bin/tal" "$1" --version | head -n1)" = "$2 (tal) $("$run" --version | head -n1 | cut -d' ' -f3)" ] ||
    fail "tal $1 --version"
done
"$bin/tal" help | grep -q '^  trace  ' || fail "tal help lists no trace"
"$bin/tal" --version | head -n1 | grep -qx 'tal (tal) [0-9.]*' || fail "tal --version"
expect_err tal-alone 2 $'tal: no command (tal help lists them)\nusage: tal [options] command [arguments]' "$bin/tal"
"$bin/tal" frob >out 2>err
[ $? = 2 ] && [ ! -s out ] && [ "$(head -n1 err)" = "tal: 'frob' is not a tal command" ] || fail "tal frob: $(cat err)"

# ---- Conventions of every tool
for t in run assemble disassemble run-trace run-debug tal; do
  for o in --help --version; do
    "$bin/$t" $o >/dev/full 2>err
    [ $? = 1 ] && [ "$(cat err)" = "$t: Can't write standard output: No space left on device" ] ||
      fail "$t $o >/dev/full: $(cat err)"
  done
done
for t in run assemble disassemble run-trace run-debug; do
  "$bin/$t" --help >out 2>err
  [ $? = 0 ] && [ ! -s err ] && head -n1 out | grep -q "^usage: $t " || fail "$t --help"
  "$bin/$t" --version >out 2>err
  [ $? = 0 ] && [ ! -s err ] && grep -qx "$t (tal) [0-9.]*" out || fail "$t --version: $(cat out err)"
done
# --version: the version line, then the build's features, the same in every
# tool; --compile-stats agrees with the native line.
"$run" --version | tail -n +2 >features
grep -Eqx 'native: ((x86-64|aarch64) \(asmjit [0-9.]+\)|not built \(.+\))' features && grep -q '^dispatch: ' features &&
  grep -q '^sanitizers: ' features || fail "run --version features: $(cat features)"
for t in assemble disassemble run-trace run-debug; do
  "$bin/$t" --version | tail -n +2 | cmp -s - features || fail "$t --version features differ from run's"
done
"$run" -q --compile-stats mov.bin >out 2>err
if grep -Eq '^native: (x86-64|aarch64)' features; then
  grep -Eqx 'run: compiled 2 instructions in 1 routines in [0-9.]+ ms' err || fail "compile-stats: $(cat err)"
else
  [ "$(cat err)" = "run: native tier not built; the program is interpreted" ] || fail "compile-stats: $(cat err)"
fi
"$run" -q --compile-stats --interpret mov.bin >out 2>err
[ ! -s err ] || fail "compile-stats with --interpret: $(cat err)"
# --perf-map: /tmp/perf-PID.map of the process, "START SIZE NAME" in hex,
# the program's output unchanged; refused where there is no native code.
if grep -Eq '^native: (x86-64|aarch64)' features; then
  "$bin/assemble" hi.tasm -o hi-named.bin 2>/dev/null
  : >before-map
  "$run" --perf-map hi-named.bin >out 2>err &
  pid=$!
  wait $pid
  map=/tmp/perf-$pid.map
  # Under an emulator the process is the emulator's child, of another pid:
  # its map is the one of this program written since.
  [ -e "$map" ] || map=$(find /tmp -maxdepth 1 -name 'perf-*.map' -newer before-map -exec grep -l 'hi\.tasm' {} + | head -n 1)
  [ "$(cat out)" = "${progress}Hi" ] && [ ! -s err ] || fail "run --perf-map: $(cat out err)"
  grep -Eqx '[0-9a-f]+ [0-9a-f]+ tal entry' "$map" && grep -Eqx '[0-9a-f]+ [0-9a-f]+ routine main \(hi.tasm:[12]\)' "$map" &&
    ! grep -Evq '^[0-9a-f]+ [0-9a-f]+ (tal entry|routine main( \(hi.tasm:[0-9]+\))?)$' "$map" ||
    fail "run --perf-map wrote: $(cat "$map")"
  rm -f "$map"
else
  expect_err perf-map-no-native 2 $'run: --perf-map: native tier not built\nusage: run [options] file.bin' \
    "$run" --perf-map hi.bin
fi
usage_run="usage: run [options] file.bin"
usage_asm="usage: assemble [options] in.tasm"
usage_dis="usage: disassemble [options] file.bin"
usage_dbg="usage: run-debug [options] file.bin"
# Usage errors: one line with the reason, the usage line, status 2, nothing
# on standard output.
while IFS='|' read -r cmd reason usage; do
  [ -z "$cmd" ] && continue
  # shellcheck disable=SC2086  # the words of the command
  "$bin"/$cmd >out 2>err </dev/null
  st=$?
  [ "$st" = 2 ] && [ ! -s out ] && [ "$(cat err)" = "$reason"$'\n'"$usage" ] ||
    { fail "'$cmd': status $st"; cat err; }
done <<EOF
run --frob hi.bin|run: unknown option '--frob'|$usage_run
run -q|run: no program file|$usage_run
run --quiet=1 hi.bin|run: --quiet takes no argument|$usage_run
assemble|assemble: no input file|$usage_asm
assemble hi.tasm -x|assemble: unknown option '-x'|$usage_asm
assemble hi.tasm -o|assemble: -o needs an argument (FILE)|$usage_asm
assemble hi.tasm other.tasm|assemble: unexpected argument 'other.tasm'|$usage_asm
disassemble|disassemble: no input file|$usage_dis
disassemble hi.bin --offset|disassemble: unknown option '--offset'|$usage_dis
disassemble hi.bin -o|disassemble: -o needs an argument (FILE)|$usage_dis
disassemble hi.bin b.bin|disassemble: unexpected argument 'b.bin'|$usage_dis
run-debug|run-debug: no program file|$usage_dbg
run-debug -q|run-debug: no program file|$usage_dbg
run-debug --frob hi.bin|run-debug: unknown option '--frob'|$usage_dbg
run-debug hi.bin hi.bin|run-debug: unexpected argument 'hi.bin'|$usage_dbg
run-debug --interpret hi.bin|run-debug: --interpret means nothing here: the program is always interpreted|$usage_dbg
run-debug --max-memory x hi.bin|run-debug: --max-memory needs a size such as 512M or 4G, not 'x'|$usage_dbg
run --perf-map --interpret hi.bin|run: --perf-map maps native code; not with --interpret|$usage_run
EOF
# The tools that run programs share run's options for running one: -q and
# the limits (run-debug reads its commands from standard input).
for t in run-trace run-debug; do
  [ "$(echo continue | "$bin/$t" -q --max-memory 64M --max-call-depth 5 hi.bin 2>/dev/null)" = "Hi" ] ||
    fail "$t -q --max-memory --max-call-depth"
done

# "-": standard input, and standard output for -o -.
expect stdin-run "${progress}Hi"$'\n' 0 sh -c "'$run' - <hi.bin"
expect stdin-pipeline "Hi"$'\n' 0 sh -c "'$bin/assemble' - -o - <hi.tasm | '$run' -q -"
"$bin/disassemble" hi.bin >hi.d1 && "$bin/disassemble" - <hi.bin >hi.d2 && "$bin/disassemble" hi.bin -o - >hi.d3 &&
  cmp -s hi.d1 hi.d2 && cmp -s hi.d1 hi.d3 || fail "disassemble with -"
# (-s: the program alone, as hi.bin holds it.)
"$bin/assemble" -s hi.tasm -o - >hi2.bin && cmp -s hi.bin hi2.bin || fail "assemble -o -"
printf 'push "Hi"\noscall 1\nend\nfrob\n' | "$bin/assemble" - -o x.bin 2>err
[ $? = 1 ] && grep -qx "<stdin>:4:1: error: unknown instruction 'frob'" err || fail "assemble - names <stdin>: $(cat err)"

# ---- disassemble --offsets: each instruction's byte offset and bytes.
"$bin/disassemble" --offsets hi.bin >offsets.tasm
grep -qxF '    push "Hi"            ; 1  @4: 66 08 01 02 01 48 01 69' offsets.tasm &&
  grep -qxF '    oscall 1             ; 2  @12: 6A 01 01' offsets.tasm &&
  grep -qxF '    end                  ; 3  @15: 63' offsets.tasm || { fail "disassemble --offsets"; cat offsets.tasm; }
"$bin/assemble" -s offsets.tasm -o offsets.bin && cmp -s offsets.bin hi.bin || fail "the --offsets text does not assemble back"

# ---- Inputs that are not regular files: a directory is refused, "Can't
# open X: Is a directory", status 1; a device is read as a stream (an empty
# one is an empty file). limits/input.sh reads FIFOs and endless devices.
mkdir dir
msg="Can't open dir: Is a directory"
expect "run dir" "Initalizing opcodes"$'\n'"$msg"$'\n' 1 timeout 10 "$run" dir
expect_err "run dir: standard error" 1 "run: $msg" timeout 10 "$run" dir
expect_err "assemble dir" 1 "assemble: $msg" timeout 10 "$bin/assemble" dir -o x.bin
expect_err "disassemble dir" 1 "disassemble: $msg" timeout 10 "$bin/disassemble" dir
expect_err "run-trace dir" 1 "run-trace: $msg" timeout 10 "$bin/run-trace" dir
[ -e x.bin ] && fail "a refused input left an output"
empty="Malformed program file at byte 0: the file ends early"
expect_err "run /dev/null" 1 "run: /dev/null: $empty" timeout 10 "$run" /dev/null
expect_err "disassemble /dev/null" 1 "disassemble: /dev/null: $empty" timeout 10 "$bin/disassemble" /dev/null
# (An empty text: the assembler's own error.)
timeout 10 "$bin/assemble" /dev/null -o x.bin 2>/dev/null
[ $? = 1 ] && [ ! -e x.bin ] || fail "assemble /dev/null"

# ---- No tool replaces its input, by any of its names.
cp hi.bin keep.bin
ln keep.bin link.bin
ln -s keep.bin symlink.bin
cp hi.tasm keep.tasm
while IFS='|' read -r cmd err; do
  [ -z "$cmd" ] && continue
  # shellcheck disable=SC2086
  expect_err "'$cmd'" 1 "$err" "$bin"/$cmd
  cmp -s keep.bin hi.bin && cmp -s keep.tasm hi.tasm || fail "'$cmd' changed its input"
done <<'EOF'
disassemble keep.bin -o keep.bin|disassemble: -o keep.bin names the input file; nothing written
disassemble keep.bin -o ./keep.bin|disassemble: -o ./keep.bin names the input file; nothing written
disassemble keep.bin -o link.bin|disassemble: -o link.bin names the input file; nothing written
assemble keep.tasm -o keep.tasm|assemble: -o keep.tasm names the input file; nothing written
assemble keep.bin|assemble: the output keep.bin would replace the input; name another with -o
run-trace --folded keep.bin keep.bin|run-trace: --folded keep.bin names the input file; nothing written
run-trace --folded link.bin keep.bin|run-trace: --folded link.bin names the input file; nothing written
run-trace --folded symlink.bin keep.bin|run-trace: --folded symlink.bin names the input file; nothing written
EOF
# Standard input named by its descriptor, and standard output that is the input.
while IFS='|' read -r cmd input err; do
  [ -z "$cmd" ] && continue
  # shellcheck disable=SC2086
  "$bin"/$cmd <"$input" >"$work/out" 2>"$work/err"
  st=$?
  [ "$st" = 1 ] && [ "$(cat "$work/err")" = "$err" ] || fail "'$cmd <$input': status $st: $(cat "$work/err")"
  cmp -s keep.bin hi.bin && cmp -s keep.tasm hi.tasm || fail "'$cmd <$input' changed its input"
done <<'EOF'
assemble -o /proc/self/fd/0 -|keep.tasm|assemble: -o /proc/self/fd/0 names the input file; nothing written
disassemble -o /proc/self/fd/0 -|keep.bin|disassemble: -o /proc/self/fd/0 names the input file; nothing written
run-trace --folded /proc/self/fd/0 -|keep.bin|run-trace: --folded /proc/self/fd/0 names the input file; nothing written
EOF
"$bin/disassemble" - <keep.bin >>keep.bin 2>"$work/err"
[ $? = 1 ] && cmp -s keep.bin hi.bin || fail "disassemble - >>input: $(cat "$work/err")"

# ---- A closed standard descriptor: no file a tool opens takes its place
# (the program's output or the tool's lines would land in it), and the lost
# stream is a failed write, status 1.
"$bin/run-trace" --folded folded.want hi.bin >/dev/null 2>&1
printf 'push 0.1\noscall 1\nend\n' >warn.tasm
"$bin/assemble" warn.tasm -o warn.want 2>/dev/null
while IFS='|' read -r cmd file want; do
  [ -z "$cmd" ] && continue
  rm -f "$file"
  sh -c "$cmd" sh "$bin" </dev/null >/dev/null 2>&1
  st=$?
  [ "$st" = 1 ] && cmp -s "$file" "$want" || { fail "'$cmd': status $st, $file:"; head -c 300 "$file"; }
done <<'EOF'
"$1/run-trace" --folded folded.got hi.bin >&-|folded.got|folded.want
"$1/run-trace" --folded folded.got hi.bin >&- 2>&-|folded.got|folded.want
"$1/assemble" warn.tasm -o warn.got 2>&- >&-|warn.got|warn.want
EOF
for t in run run-trace run-debug; do
  "$bin/$t" hi.bin <&- >&- 2>&-
  st=$?
  [ "$st" = 1 ] || fail "$t with every standard descriptor closed: status $st"
done

# ---- assemble -w and -Werror
printf 'push 0.1\noscall 1\nend\n' >w.tasm
warning="w.tasm:1:6: warning: 0.1 is not exact in single precision; stored as 0.100000001490116119384765625"
caret=$'\n    1 | push 0.1\n      |      ^~~'
expect_err "assemble warns" 0 "$warning$caret" "$bin/assemble" w.tasm -o w.bin
expect_err "assemble -w" 0 "" "$bin/assemble" -w w.tasm -o w2.bin
cmp -s w.bin w2.bin || fail "assemble -w wrote another file"
rm -f w.bin
expect_err "assemble -Werror" 1 "${warning/warning:/error:} [-Werror]$caret" "$bin/assemble" -Werror w.tasm
[ -e w.bin ] && fail "assemble -Werror wrote the file"

# ---- A stopping signal: what the program printed is kept, then the process
# ends as the signal ends it.
printf 'push "before"\noscall 1\nspin: jmp spin\n' >spin.tasm
"$bin/assemble" spin.tasm -o spin.bin
# (Started from Python, so that signals ignored where this script runs are
# not ignored by run.)
python3 - "$run" spin.bin "$progress" <<'PY' || fail "a stopping signal"
import os, signal, subprocess, sys, time
failed = 0
for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
    with open("out.sig", "wb") as out:
        p = subprocess.Popen(sys.argv[1:3], stdout=out, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                             preexec_fn=lambda: [signal.signal(s, signal.SIG_DFL) for s in (2, 1, 15)])
        time.sleep(1)
        p.send_signal(sig)
        p.wait()
    got = open("out.sig").read()
    if p.returncode != -sig or got != sys.argv[3] + "before\n":
        print(f"{sig.name}: status {p.returncode}, output {got!r}")
        failed = 1
sys.exit(failed)
PY

# ---- A fault ends with SIGABRT and leaves no core file, where core files
# are allowed.
printf 'ret\n' >fault.tasm
"$bin/assemble" fault.tasm -o fault.bin
python3 - "$run" fault.bin <<'PY' || fail "a fault: a core dump, or not SIGABRT"
import os, resource, sys
soft, hard = resource.getrlimit(resource.RLIMIT_CORE)
resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))
pid = os.fork()
if pid == 0:
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    os.dup2(null, 2)
    os.execv(sys.argv[1], sys.argv[1:])
_, st = os.waitpid(pid, 0)
sys.exit(0 if os.WIFSIGNALED(st) and os.WTERMSIG(st) == 6 and not os.WCOREDUMP(st) else 1)
PY
ls core* >/dev/null 2>&1 && fail "a core file was written"
exit $failed
