#!/usr/bin/env bash
# native-code.sh RUN FILE.bin [RUN-OPTIONS...]: the code the native tier
# generates for a program, disassembled, each range under the name
# `run --perf-map` gives it (routine NAME (file:line), tal entry, ...).
#
# A developer's tool, for reading what an instruction became: it starts
# RUN (a `run` binary with the native tier and its symbols) under gdb,
# stops it once the program is compiled, before its first instruction,
# disassembles every range of the map, prints them in address order and
# ends the process; the map file is removed afterwards. Needs gdb.
#   scripts/native-code.sh build/bin/run prog.bin | less
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 RUN FILE.bin [RUN-OPTIONS...]" >&2; exit 2; }
command -v gdb >/dev/null || { echo "$0: needs gdb" >&2; exit 2; }
run=$1
shift
script=$(mktemp --suffix=.py)
out=$(mktemp)
trap 'rm -f "$script" "$out"' EXIT
cat >"$script" <<'EOF'
import gdb, os
gdb.execute("set pagination off")
gdb.execute("break tal::native::Code::run")
gdb.execute("run")
path = "/tmp/perf-%d.map" % gdb.selected_inferior().pid
ranges = []
for line in open(path):
    start, size, name = line.rstrip("\n").split(" ", 2)
    ranges.append((int(start, 16), int(size, 16), name))
os.unlink(path)
with open(OUT, "w") as out:
    for start, size, name in sorted(ranges):
        out.write("==== %s (%d bytes)\n" % (name, size))
        # x/Ni reads N instructions: at most one a byte, cut at the range's end.
        for l in gdb.execute("x/%di 0x%x" % (size, start), to_string=True).splitlines():
            at = l.split(":")[0].split()[-1].split("<")[0]
            if int(at, 16) >= start + size:
                break
            out.write(l.replace("=> ", "   ") + "\n")
gdb.execute("kill")
EOF
gdb -q -batch -ex "python OUT = '$out'" -x "$script" --args "$run" -q --perf-map "$@" >/dev/null 2>&1 </dev/null || true
[ -s "$out" ] || { echo "$0: no code: is $run built with the native tier and its symbols?" >&2; exit 1; }
cat "$out"
