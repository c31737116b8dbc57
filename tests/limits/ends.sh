#!/usr/bin/env bash
# The ends that are not the machine's diagnostics say on standard error where
# the program was, under both tiers:
#   - out of memory while the program runs: the report, then the same after
#     the place of the instruction (by number, or by source place and name
#     with a debug section); out of memory while loading: the report alone;
#   - SIGTERM, SIGINT, SIGHUP while the program runs: what it printed is
#     kept, one line names the routine it was in ("run: routine spin: stopped
#     by SIGTERM"), and the process ends as the signal ends it, also when
#     the signal comes twice (timeout(1) sends it to the process and to its
#     group), and also when standard output is a pipe that is never read.
set -u
source "$(dirname "$0")/../lib.sh"
oom="Virtual memory exceeded in \`new'"

# ---- Out of memory.
program concen -s <"$here/concen.tasm"
cp "$work/concen.tasm" "$work/named.tasm"
"$bindir/assemble" "$work/named.tasm" -o "$work/named.bin" || fail "named: assembly failed"
program deep -s <<'T'
.vars 1
.routine main
        mov v1, 1
        call down
        end
.routine down
        push v1
        call down
T
# V = 10^7 (240 MB of variables), N = 0, routine 0: end.
printf '\x03\x80\x96\x98\x00\x00\x01\x01\x63' >"$work/vars.bin"

# oom NAME FILE STDERR: under --max-memory 16M, both tiers.
oom() {
  local tier
  for tier in native --interpret; do
    "$bindir/run" ${tier/native/} --max-memory 16M "$2" >"$work/out" 2>"$work/err" </dev/null
    local status=$?
    [ "$status" = 255 ] || fail "$1 ($tier): exit status $status"
    [ "$(cat "$work/err")" = "$3" ] || fail "$1 ($tier): standard error '$(head -c 300 "$work/err")'"
  done
}
oom "concen doubling" "$work/concen.bin" "$oom"$'\n'"run: routine 0, instruction 2 (concen v1, v1): $oom"
oom "with a debug section" "$work/named.bin" \
  "$oom"$'\n'"run: $work/named.tasm:4:9: routine main, instruction 2 (concen v1, v1): $oom"
oom "the value stack in another routine" "$work/deep.bin" "$oom"$'\n'"run: routine 1, instruction 1 (push v1): $oom"
oom "while loading" "$work/vars.bin" "$oom"

# ---- Stopping signals.
program spin <<'T'
.vars 1
.routine main
        push "before"
        oscall 1
        call spin
.routine spin
loop:   add v1, 1
        jmp loop
T
program numbered -s <"$work/spin.tasm"
# (Started from Python, so that signals ignored where this script runs are
# not ignored by run.) The cases start at once, then get their signals.
python3 - "$bindir/run" "$work" <<'PY' || fail "stopping signals"
import os, signal, subprocess, sys, time
run, work = sys.argv[1], sys.argv[2]
progress = "Initalizing opcodes\nReading file\nRunning code\n"
cases = []
table = ((signal.SIGTERM, "spin", "spin", False), (signal.SIGTERM, "numbered", "1", True),
         (signal.SIGINT, "spin", "spin", True), (signal.SIGHUP, "numbered", "1", False))
for tier in ([], ["--interpret"]):
    for sig, prog, routine, twice in table:
        n = len(cases)
        out = open(f"{work}/sig{n}.out", "wb")
        err = open(f"{work}/sig{n}.err", "wb")
        p = subprocess.Popen([run, *tier, f"{work}/{prog}.bin"], stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                             preexec_fn=lambda: [signal.signal(s, signal.SIG_DFL) for s in (1, 2, 15)])
        cases.append((n, p, tier, sig, prog, routine, twice))
time.sleep(1.5)
for n, p, tier, sig, prog, routine, twice in cases:
    p.send_signal(sig)
    if twice:
        p.send_signal(sig)
failed = 0
for n, p, tier, sig, prog, routine, twice in cases:
    p.wait()
    got = open(f"{work}/sig{n}.out").read()
    err = open(f"{work}/sig{n}.err").read()
    want = f"run: routine {routine}: stopped by {sig.name}\n"
    if p.returncode != -sig or got != progress + "before\n" or err != want:
        print(f"{prog} {tier} {sig.name}{' twice' if twice else ''}: status {p.returncode}, "
              f"output {got!r}, standard error {err!r}")
        failed = 1
sys.exit(failed)
PY

# A reader that never reads: the program blocks writing to the full pipe.
# Each stopping signal still ends it, as the signal ends it and with its
# line, after at most a second of trying to write; a second stopping signal
# after the first tenth of a second ends it at once, by that signal (its
# line may be left out then).
program endless <<'T'
.routine main
loop:   push "endless"
        oscall 1
        jmp loop
T
python3 - "$bindir/run" "$work" <<'PY' || fail "stopping signals with a stalled reader"
import array, fcntl, os, signal, subprocess, sys, termios, time
run, work = sys.argv[1], sys.argv[2]
cases = []
for tier in ([], ["--interpret"]):
    for sig, then in ((signal.SIGTERM, None), (signal.SIGINT, None), (signal.SIGHUP, None),
                      (signal.SIGTERM, signal.SIGINT)):
        r, w = os.pipe()
        err = open(f"{work}/stall{len(cases)}.err", "wb")
        p = subprocess.Popen([run, "-q", *tier, f"{work}/endless.bin"], stdout=w, stderr=err,
                             stdin=subprocess.DEVNULL,
                             preexec_fn=lambda: [signal.signal(s, signal.SIG_DFL) for s in (1, 2, 15)])
        os.close(w)
        cases.append((len(cases), p, r, tier, sig, then))
def held(fd):
    n = array.array("i", [0])
    fcntl.ioctl(fd, termios.FIONREAD, n)
    return n[0]
for n, p, r, tier, sig, then in cases:
    size = fcntl.fcntl(r, 1032)  # F_GETPIPE_SZ
    for _ in range(1000):  # until the pipe is full and the writer waits
        if held(r) >= size:
            break
        time.sleep(0.01)
for n, p, r, tier, sig, then in cases:
    p.send_signal(sig)
for _ in range(600):  # the second signals, until every case has ended
    waiting = [c for c in cases if c[1].poll() is None]
    if not waiting:
        break
    for n, p, r, tier, sig, then in waiting:
        if then:
            p.send_signal(then)
    time.sleep(0.05)
failed = 0
for n, p, r, tier, sig, then in cases:
    if p.poll() is None:
        p.kill()
    p.wait()
    want = -(then or sig)
    line = f"run: routine main: stopped by {sig.name}\n"
    got = open(f"{work}/stall{n}.err").read()
    if p.returncode != want or (got != line and not then):
        print(f"{tier} {sig.name}{' then ' + then.name if then else ''}: status {p.returncode}, expected {want}, "
              f"standard error {got!r}")
        failed = 1
    os.close(r)
sys.exit(failed)
PY

finish
echo "ends: out of memory and stopping signals name the place"
