#!/usr/bin/env bash
# The native compiler's memory stays under --max-memory with the rest: it
# compiles only when its bound (linear in the program) fits beside what the
# machine holds, and interprets otherwise, with the same output. The whole
# process's peak (its resident set, from the kernel) stays within the limit
# and a small margin for the code and libraries, under both tiers:
#   routines  10^6 empty routines (80 MB counted): under 150M the compiler's
#             bound does not fit, so the program is interpreted
#   wide      45,000 instructions in one routine (the full form, the
#             costliest per instruction): under 120M it compiles
# Skipped (77) in a sanitizer build, whose shadow memory is resident too.
set -u
source "$(dirname "$0")/../lib.sh"
sanitized=${2:-0}
[ "$sanitized" = 1 ] && { echo "skipped: sanitizer build"; exit 77; }

# V = 0, N = 10^6, routines 1..N empty, routine 0: end.
{ printf '\x00\x03\x40\x42\x0f\x00'; head -c 1000000 /dev/zero; printf '\x01\x01\x63'; } >"$work/routines.bin"
{
  printf '.vars 6\n.routine main\n        end\n'
  for ((i = 0; i < 9000; i++)); do
    printf ' add v1, 1\n mul v2, 2.5\n movsi v3, v4, 1\n push v1\n pop v5\n'
  done
} | program wide

python3 - "$bindir/run" "$work" <<'PY' || fail "native compiler's memory"
import os, sys
run, work = sys.argv[1:]
margin = 24 << 20  # the code, the libraries, the stacks, the buffers

def spawn(args):  # (status, standard output, standard error, peak resident bytes)
    r1, w1 = os.pipe()
    r2, w2 = os.pipe()
    pid = os.posix_spawn(args[0], args, os.environ,
                         file_actions=[(os.POSIX_SPAWN_DUP2, w1, 1), (os.POSIX_SPAWN_DUP2, w2, 2)])
    os.close(w1)
    os.close(w2)
    out, err = os.read(r1, 1 << 20), os.read(r2, 1 << 20)  # small: -q, a program that ends at once
    _, status, usage = os.wait4(pid, 0)
    return os.waitstatus_to_exitcode(status), out, err, usage.ru_maxrss * 1024

failed = 0
for prog, limit, native in (("routines", 150, False), ("wide", 120, True)):
    for tier in ([], ["--interpret"]):
        status, out, err, peak = spawn([run, "-q", "--compile-stats", *tier, f"--max-memory={limit}M",
                                        f"{work}/{prog}.bin"])
        compiled = err.startswith(b"run: compiled ")
        if b"native tier not built" in err:
            native = False  # interpreted, and checked as such
        name = f"{prog} {' '.join(tier) or 'native'}"
        if status != 0 or out != b"":
            print(f"{name}: status {status}, output {out[:100]!r}")
            failed = 1
        if not tier and compiled != native:
            print(f"{name}: compiled {compiled}, expected {native} ({err!r})")
            failed = 1
        if peak > (limit << 20) + margin:
            print(f"{name}: peak {peak >> 20} MiB under --max-memory {limit}M")
            failed = 1
sys.exit(failed)
PY

finish
echo "native memory: the compiler within the limit"
