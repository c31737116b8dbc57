#!/usr/bin/env python3
"""The layering of the tree, checked on every #include "..." of every C++
file under git (or, outside a checkout, under the source folder).

The layers are the top folders in the order of the table under "## The
tree" in docs/design.md: a file may include files of its own folder and of
the folders before it in the table, never of one after it (runtime/ before
values/ before machine/ before engine/, and the tools, tests, benchmarks
and fuzz targets after those). A program's `main` is a tool whatever its
folder (engine/run.cpp is `run`): a file that defines main() sits with the
tools, on top of the machine's layers. A C++ file in a folder the table
does not name, or an include that names no file of the tree, is an error
too, so that the table stays the map of the tree.

    tests/layering.py [SOURCE_DIR]
"""
import os
import re
import subprocess
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
SOURCES = (".cpp", ".h", ".def")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
MAIN = re.compile(r"^int main\(", re.M)


def layers():
    """Top folder -> rank, in the order of the design table's rows."""
    with open(os.path.join(ROOT, "docs", "design.md"), encoding="utf-8") as f:
        text = f.read()
    start = text.index("\n## The tree")
    end = text.find("\n## ", start + 1)
    ranks = {}
    for line in text[start:end if end >= 0 else len(text)].splitlines():
        m = re.match(r"^\|\s*`([^`]+)`", line)
        if m and "/" in m.group(1):
            top = m.group(1).split("/")[0]
            ranks.setdefault(top, len(ranks))
    if len(ranks) < 4:
        sys.exit("docs/design.md: no folder table under '## The tree'")
    return ranks


def sources():
    try:
        out = subprocess.run(["git", "-C", ROOT, "ls-files"], capture_output=True, text=True, check=True).stdout
        files = out.splitlines()
    except (OSError, subprocess.CalledProcessError):
        files = []
        for d, subdirs, names in os.walk(ROOT):
            subdirs[:] = [s for s in subdirs if not s.startswith(("build", "."))]
            files += [os.path.relpath(os.path.join(d, n), ROOT) for n in names]
    return sorted(f for f in files if f.endswith(SOURCES) and "/" in f)


def main():
    ranks = layers()
    errors = []
    files = sources()
    for path in files:
        top = path.split("/")[0]
        if top not in ranks:
            errors.append(f"{path}: its folder {top}/ is not in the table of docs/design.md")
            continue
        with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        rank = max(ranks[top], ranks.get("tools", ranks[top])) if MAIN.search(text) else ranks[top]
        for m in INCLUDE.finditer(text):
            name = m.group(1)
            line = text.count("\n", 0, m.start()) + 1
            # From the root (the include path of every target), else beside the file.
            if os.path.exists(os.path.join(ROOT, name)):
                target = os.path.normpath(name)
            elif os.path.exists(os.path.join(ROOT, os.path.dirname(path), name)):
                target = os.path.normpath(os.path.join(os.path.dirname(path), name))
            else:
                errors.append(f"{path}:{line}: includes \"{name}\", which is no file of the tree")
                continue
            there = target.split("/")[0] if "/" in target else ""
            if there not in ranks:
                errors.append(f"{path}:{line}: includes {target}, outside the folders of docs/design.md")
            elif ranks[there] > rank:
                errors.append(f"{path}:{line}: includes {target}: {top}/ may not include {there}/, "
                              f"a layer above it")
    for e in errors:
        print(e)
    if errors:
        sys.exit(1)
    order = " < ".join(f"{t}/" for t, _ in sorted(ranks.items(), key=lambda kv: kv[1]))
    print(f"{len(files)} files keep the layers {order}")


if __name__ == "__main__":
    main()
