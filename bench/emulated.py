#!/usr/bin/env python3
"""Instruction counts of the benchmark programs under qemu's user-mode
emulation, for a target without hardware at hand (AArch64): the guest
instructions `run` executes, native tier against interpreter.

    python3 bench/emulated.py build-aarch64              # the quick sizes
    python3 bench/emulated.py build-aarch64 --scale 10   # ten times those
    python3 bench/emulated.py build-aarch64 --only fib,sieve --size fib=20

BUILD is a cross build (cmake/toolchains/): BUILD/bin/run and
BUILD/emulated/assemble. Each program runs once per tier under
`qemu-ARCH-static -d in_asm,exec,nochain`: qemu lists every translation
block (a straight stretch of guest code) as it translates it and logs each
execution of one, so the guest instructions executed are the sum over the
blocks of executions times length: the dynamic loader, the C library's
start, loading and compiling included. The same count for a
program of one `end` is the baseline, taken off as "net". Counts, not
times: an emulator's speed says nothing of the hardware's, and the count
does not weigh a cache miss or a mispredicted branch. The output is
checked against the checksums of the quick sizes where it has one.
"""
import argparse
import collections
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run as suite  # noqa: E402  (bench/run.py: the programs, their sizes and checksums)

TIERS = [("native", []), ("interpreter", ["--interpret"])]


def count(cmd, out_path):
    """Runs cmd with qemu's log on a pipe: (instructions, exit status).

    The log holds each translation block once as it is translated (in_asm:
    its instructions, one line each) and a line for each execution of one
    (exec, with nochain so that none runs unlogged, its guest address the
    second field in brackets): the instructions executed are each block's
    executions times its length."""
    r, w = os.pipe()
    with open(out_path, "wb") as out:
        p = subprocess.Popen(cmd[:1] + ["-D", f"/dev/fd/{w}"] + cmd[1:], stdout=out, stderr=subprocess.DEVNULL,
                             pass_fds=(w,))
    os.close(w)
    runs = collections.Counter()
    length = {}
    block, start = 0, None
    with os.fdopen(r, "rb", buffering=1 << 20) as log:
        for line in log:
            if line.startswith(b"Trace "):
                runs[line.split(b"/", 2)[1]] += 1
            elif line.startswith(b"0x"):
                if start is None:
                    start = line[2:line.index(b":")].rjust(16, b"0")
                block += 1
            elif start is not None:  # the blank line after a block
                length[start] = block
                block, start = 0, None
    if start is not None:
        length[start] = block
    status = p.wait()
    missing = [pc for pc in runs if pc not in length]
    if missing:
        sys.exit(f"{cmd[-1]}: blocks executed but never listed, at {missing[:3]}")
    return sum(n * length[pc] for pc, n in runs.items()), status


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build")
    ap.add_argument("--arch", default="aarch64")
    ap.add_argument("--scale", type=int, default=1, help="sizes: the quick ones times this")
    ap.add_argument("--only", default="")
    ap.add_argument("--size", action="append", default=[], metavar="NAME=N", help="one benchmark's size")
    args = ap.parse_args()
    sizes = {n: suite.QUICK[n] * args.scale for n in suite.BENCHMARKS}
    for item in args.size:
        n, _, v = item.partition("=")
        if n not in sizes or not v.isdigit():
            sys.exit(f"--size {item}: NAME=N, NAME one of {', '.join(sizes)}")
        sizes[n] = int(v)
    run = os.path.join(args.build, "bin", "run")
    assemble = os.path.join(args.build, "emulated", "assemble")
    triple = f"{args.arch}-linux-gnu"
    qemu = [f"qemu-{args.arch}-static", "-L", f"/usr/{triple}", "-d", "in_asm,exec,nochain"]
    names = [n for n in suite.BENCHMARKS if not args.only or n in args.only.split(",")]
    work = tempfile.mkdtemp(prefix="tal-emulated-")
    programs = [("(baseline: end)", None)]
    for name in names:
        programs += [(p, name) for p in [name] + ([suite.TWINS[name]] if name in suite.TWINS else [])]
    print(f"| program | size | native | interpreter | native, net | interpreter, net | interpreter / native (net) |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    base = {}
    for program, name in programs:
        src = os.path.join(work, "p.tasm")
        if name is None:
            text, size = ".routine main\n end\n", 0
        else:
            with open(os.path.join(HERE, "programs", program + ".tasm")) as f:
                text = f.read()
            size = sizes[name]
            text = suite.SIZE_LINE.sub(lambda m: m.group(1) + str(size) + m.group(3), text)
        with open(src, "w") as f:
            f.write(text)
        binary = os.path.join(work, "p.bin")
        subprocess.run([assemble, src, "-o", binary], check=True)
        counts = {}
        for tier, options in TIERS:
            out = os.path.join(work, "out")
            n, status = count(qemu + [run, "-q"] + options + [binary], out)
            if status != 0:
                sys.exit(f"{program} ({tier}): status {status}")
            with open(out, "rb") as f:
                data = f.read()
            quick = name is not None and size == suite.QUICK[name]
            want = suite.QUICK_SUMS[name].split("\n") if quick else []
            if want and data.decode(errors="replace").rstrip("\n").split("\n")[-len(want):] != want:
                sys.exit(f"{program} ({tier}): output {data[-80:]!r}, expected {want}")
            counts[tier] = n
        if name is None:
            base = counts
            net = {t: 0 for t in counts}
        else:
            net = {t: counts[t] - base[t] for t in counts}
        ratio = f"{net['interpreter'] / net['native']:.2f}" if name is not None and net["native"] > 0 else ""
        print(f"| {program} | {size} | {counts['native']:,} | {counts['interpreter']:,} | {net['native']:,} "
              f"| {net['interpreter']:,} | {ratio} |", flush=True)


if __name__ == "__main__":
    main()
