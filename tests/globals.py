#!/usr/bin/env python3
"""No mutable state outside a machine: the library's objects (runtime/,
values/, machine/, engine/, the C API) define no writable variable of
static storage, at namespace or function scope, thread-local or not.

Every object the machine's library is made of is read with nm; a symbol in
a writable section (.data, .bss and their thread-local forms .tdata and
.tbss, and common symbols) is a finding, named with its object. Constant
tables (.rodata, and .data.rel.ro, which the loader makes read-only) and
the compiler's own symbols (DW.ref for exception handling, the sanitizers'
bookkeeping) are not.
Several machines run at once on their own threads, so everything a run
changes must be in its Machine.

    tests/globals.py NM LIBRARY.a
"""
import re
import subprocess
import sys

WRITABLE = re.compile(r"^\.(data|bss|tdata|tbss)(\.|$)")


def main():
    nm, library = sys.argv[1], sys.argv[2]
    out = subprocess.run([nm, "--format=sysv", "--demangle", library], capture_output=True, text=True,
                         check=True).stdout
    found = []
    member = "?"
    for line in out.splitlines():
        m = re.match(r"^Symbols from .*\[(.+)\]:$", line) or re.match(r"^Symbols from (.+):$", line)
        if m:
            member = m.group(1)
            continue
        fields = [f.strip() for f in line.split("|")]
        if len(fields) < 7:
            continue
        name, kind, section = fields[0], fields[2], fields[6]
        # The compiler's own: exception handling, the sanitizers' bookkeeping.
        if name.startswith(("DW.ref", "__odr_asan", "__asan", "___asan", "__tsan", "__ubsan", "__sancov")):
            continue
        if section.startswith(".data.rel.ro"):
            continue
        if WRITABLE.match(section) or section == "*COM*" or kind in ("C",):
            found.append(f"{member}: {name} ({section})")
    if found:
        print("mutable state outside a machine (make it a member of Machine, or const):")
        for f in sorted(set(found)):
            print("  " + f)
        return 1
    print(f"no mutable globals in {library}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
