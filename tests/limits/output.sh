#!/usr/bin/env bash
# Standard output that cannot be written, through the real `run`. A failed
# write is never a success: at every end that would have been normal (end,
# err, a loader error, the usage line) standard error says "Can't write
# standard output: REASON" and the exit status is a failure; a program that
# goes on printing ends so at its next line; an abort stays an abort; a
# descriptor that would block is waited for and nothing is lost; a broken
# pipe ends by SIGPIPE (status 141), as filters do.
set -u
source "$(dirname "$0")/../lib.sh"

program hi <<'T'
.routine main
        push "Hi"
        oscall 1
        end
T
program err <"$here/err.tasm"
program fault <<'T'
.routine main
        push "Hi"
        oscall 1
        ret
T
# About 1.4 MB of lines: more than any pipe holds.
program lots <<'T'
.vars 2
.routine main
        setrv v2
        mov v1, 0
loop:   push "0123456789012345678901234567890123456789012345678901234567890123456789"
        oscall 1
        add v1, 1
        cl v1, 20000
        cjmp loop, v2
        end
T
printf '\x01\x03\x00\x01\x01\x72' >"$work/malformed.bin"
"$bindir/run" "$work/lots.bin" >"$work/lots.expected" 2>/dev/null || fail "lots: does not run"

# case NAME STATUS STDERR_LINE COMMAND...: standard output goes where the
# command sends it; the status is checked, and that standard error holds
# the line (other lines, such as the place of an abnormal end, may be
# there too); an empty STDERR_LINE checks nothing.
case_() {
  local name=$1 want=$2 line=$3
  shift 3
  "$@" 2>"$work/err"
  local status=$?
  [ "$status" = "$want" ] || fail "$name: exit status $status, expected $want"
  [ -z "$line" ] || grep -qxF "$line" "$work/err" || fail "$name: standard error '$(head -c 300 "$work/err")'"
}
full() { "$bindir/run" "$@" >/dev/full; }
closed() { "$bindir/run" "$@" >&-; }
nospace="run: Can't write standard output: No space left on device"
badfd="run: Can't write standard output: Bad file descriptor"

case_ "end, /dev/full" 1 "$nospace" full "$work/hi.bin"
case_ "end, large output, /dev/full" 1 "$nospace" full "$work/lots.bin"
case_ "err, /dev/full" 1 "$nospace" full "$work/err.bin"
case_ "loader error, /dev/full" 1 "$nospace" full "$work/malformed.bin"
case_ "usage line, /dev/full" 2 "$nospace" full
case_ "--help, /dev/full" 1 "$nospace" full --help
case_ "--help, closed" 1 "$badfd" closed --help
case_ "end, closed" 1 "$badfd" closed "$work/hi.bin"
case_ "err, closed" 1 "$badfd" closed "$work/err.bin"
case_ "abort stays an abort" 134 "" full "$work/fault.bin"
grep -q "Can't write standard output" "$work/err" && fail "abort: reported as a failed write"

# EIO on the first write, injected where strace can trace us.
if strace -o /dev/null -e trace=write true 2>/dev/null; then
  eio() { strace -f -o /dev/null -e trace=write -e inject=write:error=EIO:when=1 "$bindir/run" "$@" >"$work/out"; }
  case_ "end, EIO" 1 "run: Can't write standard output: Input/output error" eio "$work/hi.bin"
  # A disk that fills after two buffers: what was written stays, the rest
  # is not written, and the end says so.
  filling() { strace -f -o /dev/null -P "$work/out" -e trace=write -e inject=write:error=ENOSPC:when=3+ \
    "$bindir/run" "$@" >"$work/out"; }
  case_ "end, disk full after 128 KiB" 1 "$nospace" filling "$work/lots.bin"
  [ "$(wc -c <"$work/out")" = 131072 ] || fail "disk full after 128 KiB: $(wc -c <"$work/out") bytes written"
  cmp -s -n 131072 "$work/out" "$work/lots.expected" || fail "disk full after 128 KiB: the bytes written differ"
else
  echo "skipped: EIO injection (strace cannot trace here)"
fi

# A non-blocking pipe whose reader starts late and reads slowly: every byte
# arrives, the status is 0.
python3 - "$bindir/run" "$work/lots.bin" "$work/lots.expected" <<'P' || fail "non-blocking pipe read late"
import fcntl, os, subprocess, sys, time
run, prog, expected = sys.argv[1:]
r, w = os.pipe()
fcntl.fcntl(w, fcntl.F_SETFL, fcntl.fcntl(w, fcntl.F_GETFL) | os.O_NONBLOCK)
p = subprocess.Popen([run, prog], stdout=w, stderr=subprocess.PIPE)
os.close(w)
time.sleep(0.3)
data = bytearray()
for _ in range(20):  # slowly at first
    data += os.read(r, 4096)
    time.sleep(0.01)
while True:
    chunk = os.read(r, 1 << 16)
    if not chunk:
        break
    data += chunk
err = p.stderr.read()
status = p.wait()
want = open(expected, "rb").read()
if status != 0 or bytes(data) != want or err:
    print(f"status {status}, {len(data)} of {len(want)} bytes, stderr {err[:200]!r}")
    sys.exit(1)
P

# A reader that leaves: SIGPIPE, status 141, nothing on standard error.
"$bindir/run" "$work/lots.bin" 2>"$work/err" | head -n 1 >/dev/null
status=${PIPESTATUS[0]}
[ "$status" = 141 ] || fail "broken pipe: exit status $status, expected 141"
[ -s "$work/err" ] && fail "broken pipe: standard error '$(head -c 200 "$work/err")'"

# An endless printer ends at its next line once a write has failed for
# good: status 1 and the reason, under both tiers. (timeout only guards
# against a hang: the end comes after the first full buffer.)
program endless <<'T'
.routine main
loop:   push "endless"
        oscall 1
        jmp loop
T
program warns <<'T'
.vars 2
.routine main
        mov v1, {1}
        setrv v2
loop:   cl v1, 1
        jmp loop
T
pipe="run: Can't write standard output: Broken pipe"
for tier in native --interpret; do
  for prog in endless warns; do
    guard() { timeout 60 "$bindir/run" ${tier/native/} "$@"; }
    full() { guard "$@" >/dev/full; }
    closed() { guard "$@" >&-; }
    # The reader reads one line and leaves; SIGPIPE is ignored, as a
    # server's children often inherit it.
    broken() {
      (trap '' PIPE && exec timeout 60 "$bindir/run" ${tier/native/} "$@") | head -n 1 >/dev/null
      return "${PIPESTATUS[0]}"
    }
    case_ "$prog ($tier), /dev/full" 1 "$nospace" full "$work/$prog.bin"
    case_ "$prog ($tier), closed" 1 "$badfd" closed "$work/$prog.bin"
    case_ "$prog ($tier), broken pipe, SIGPIPE ignored" 1 "$pipe" broken "$work/$prog.bin"
  done
done

finish
echo "standard output failures: reported at every normal end, and an endless printer ends"
