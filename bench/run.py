#!/usr/bin/env python3
"""The benchmark suite: `run` against lua5.4, luajit, luajit -joff, Python 3
and C++ (g++ -O2) on ten programs.

    python3 bench/run.py                 # 5 rounds, prints the table
    python3 bench/run.py --install --write-docs   # installs lua5.4 and luajit, writes docs/performance.md
    python3 bench/run.py --quick         # tiny sizes, 1 round: checks the checksums only
    python3 bench/run.py --only fib,sieve --systems run,lua5.4 --rounds 3

Every system runs every benchmark once per round, interleaved (benchmark by
benchmark, in an order that rotates each round), so that a slow phase of the
machine hits all systems alike. Each run's whole output must equal the first
system's; any difference, crash or non-zero exit stops the suite with the two
outputs. The table gives the median wall time and the peak resident set size
(from wait4, through a small launcher) of each system, the ratio of `run` to each peer and the
geometric means over the benchmarks. See bench/README.md.
"""
import argparse
import datetime
import hashlib
import math
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# Benchmark name -> the size each system gets (the tuned default, also written
# in each source). `run` reads it from the line of the .tasm marked "; size".
BENCHMARKS = {
    "intloop": 50000000,  # loop iterations
    "fib": 35,            # fib(n)
    "sieve": 10,          # sieves up to 1,000,000
    "mandel": 700,        # grid side
    "build": 10,          # lists of 1,000,000 appended elements
    "vector": 5000,       # rounds of three whole-sequence operations on 10,000 elements
    "strings": 20,        # strings of 600,000 characters
    "nbody": 500000,      # steps of the five bodies
    "spectral": 1000,     # n for an n x n matrix
    "fannkuch": 10,       # permutations of 1..n
}
QUICK = {"intloop": 1000, "fib": 15, "sieve": 1, "mandel": 30, "build": 1, "vector": 3, "strings": 1,
         "nbody": 1000, "spectral": 100, "fannkuch": 7}
# The checksums at the quick sizes, so that --quick also checks a system alone:
# the last line of the output, or the whole output when it has several lines.
# The last three are published results (energies -0.169075164 and
# -0.169087605 after 1000 steps; 1.274219991; checksum 228, 16 flips).
QUICK_SUMS = {"intloop": "630221", "fib": "610", "sieve": "78498", "mandel": "228", "build": "498503",
              "vector": "5046578", "strings": "549786", "nbody": "-0.169075\n-0.169088",
              "spectral": "1.274219991", "fannkuch": "228\nPfannkuchen(7) = 16"}

# A benchmark's twin: the same program as a compiler that shares its
# temporaries between routines writes it (programs/TWIN.tasm only; same size,
# same output). The machine runs each twin right after its benchmark, and
# the report gives the two times side by side: speed must not depend on how
# a program names its variables.
TWINS = {"spectral": "spectral-shared"}

SYSTEMS = ["run", "run --interpret", "lua5.4", "luajit", "luajit -joff", "python3", "c++"]
PEERS = SYSTEMS[1:]
# The benchmarks whose time goes to executing instructions rather than to the
# work inside one (whole-sequence arithmetic, appends and string building):
# there the native tier should be at least 2x faster than the interpreter.
INSTRUCTION_BOUND = ["intloop", "fib", "sieve", "mandel", "nbody", "spectral", "fannkuch"]
PROGRESS = b"Initalizing opcodes\nReading file\nRunning code\n"
# What `run --compile-stats` writes to standard error.
COMPILE_STATS = re.compile(rb"^(?:run: )?compiled (\d+) instructions in (\d+) routines in (\d+(?:\.\d*)?) ms$", re.M)
SIZE_LINE = re.compile(r"^(\s*mov\s+\w+\s*,\s*)(-?\d+)(\s*;\s*size\b.*)$", re.M)


def die(msg):
    print("bench: " + msg, file=sys.stderr)
    sys.exit(1)


def note(msg):
    print("bench: " + msg, file=sys.stderr, flush=True)


# ---- setup ----------------------------------------------------------------

def ensure_machine(build_dir, rebuild, bindir=None):
    if bindir:  # given: used as it is (a cross build's emulated tools)
        for t in ("run", "assemble"):
            if not os.access(os.path.join(bindir, t), os.X_OK):
                die(f"{os.path.join(bindir, t)} is missing")
        return bindir
    bindir = os.path.join(build_dir, "bin")
    need = [os.path.join(bindir, t) for t in ("run", "assemble")]
    if rebuild or not all(os.access(p, os.X_OK) for p in need):
        note(f"building the machine in {build_dir}")
        cache = os.path.join(build_dir, "CMakeCache.txt")
        if not os.path.exists(cache):
            subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release"], check=True)
        subprocess.run(["cmake", "--build", build_dir, "-j", str(os.cpu_count() or 2),
                        "--target", "run", "assemble"], check=True)
    for p in need:
        if not os.access(p, os.X_OK):
            die(f"{p} is missing; build first (see bench/README.md)")
    cache = os.path.join(build_dir, "CMakeCache.txt")
    if os.path.exists(cache):
        with open(cache) as f:
            m = re.search(r"^CMAKE_BUILD_TYPE:\w+=(.*)$", f.read(), re.M)
        kind = m.group(1) if m else ""
        if kind != "Release":
            note(f"warning: {build_dir} is a '{kind or 'default'}' build, not Release; times are not comparable")
    return bindir


def ensure_peers(wanted, install):
    """With --install, installs the missing peers through the project's one
    installer (scripts/install-deps.sh bench: apt-get, as root or with sudo,
    saying what it installs); never otherwise."""
    missing = [p for p in ("lua5.4", "luajit") if shutil.which(p) is None
               and any(s.split()[0] == p for s in wanted)]
    if missing and install:
        r = subprocess.run(["bash", os.path.join(ROOT, "scripts", "install-deps.sh"), "bench"])
        if r.returncode != 0:
            note("warning: the peers could not be installed")
    available = []
    for s in wanted:
        exe = {"python3": sys.executable, "c++": "g++"}.get(s, s.split()[0])
        if s.startswith("run") or shutil.which(exe):
            available.append(s)
        else:
            note(f"warning: {exe} not found; {s} is left out "
                 f"(--install installs it, or apt-get install -y {'g++' if s == 'c++' else exe})")
    return available


def version_of(system):
    try:
        if system.startswith("lua"):
            exe = system.split()[0]
            out = subprocess.run([exe, "-v"], capture_output=True, text=True)
            return (out.stdout + out.stderr).split("--")[0].split("  ")[0].strip()
        if system == "python3":
            return "Python " + platform.python_version()
        if system == "c++":
            out = subprocess.run(["g++", "--version"], capture_output=True, text=True)
            return out.stdout.splitlines()[0] + ", -O2"
    except OSError:
        pass
    return ""


def probe_run(work, bindir):
    """Which of the options `--interpret` and `--compile-stats` this build of
    `run` has: each is tried on a program of one `end`. A `run` without an
    option takes it for the file name and fails."""
    os.makedirs(work, exist_ok=True)
    src, binary = os.path.join(work, "probe.tasm"), os.path.join(work, "probe.bin")
    with open(src, "w") as f:
        f.write("end\n")
    r = subprocess.run([os.path.join(bindir, "assemble"), src, "-o", binary], capture_output=True)
    if r.returncode != 0:
        die(f"assembling a one-line program failed:\n{r.stderr.decode(errors='replace')}")
    found = set()
    for option in ("--interpret", "--compile-stats"):
        r = subprocess.run([os.path.join(bindir, "run"), option, binary], capture_output=True,
                           stdin=subprocess.DEVNULL)
        if r.returncode == 0 and r.stdout == PROGRESS and (option != "--compile-stats"
                                                             or COMPILE_STATS.search(r.stderr)):
            found.add(option)
    return found


def prepare(work, bindir, names, sizes, systems):
    """Assembles the .tasm programs with their sizes and compiles the C++ ones."""
    os.makedirs(work, exist_ok=True)
    if shutil.which("g++") is None:
        die("g++ is needed for the launcher that measures every run (apt-get install -y g++)")
    compile_if_stale(os.path.join(HERE, "tools", "measure.cpp"), os.path.join(work, "measure"))
    for name in names:
        if any(s.startswith("run") for s in systems):
            for program in [name] + ([TWINS[name]] if name in TWINS else []):
                with open(os.path.join(HERE, "programs", program + ".tasm")) as f:
                    text = f.read()
                if len(SIZE_LINE.findall(text)) != 1:
                    die(f"programs/{program}.tasm needs exactly one 'mov vN, SIZE ; size' line")
                text = SIZE_LINE.sub(lambda m: m.group(1) + str(sizes[name]) + m.group(3), text)
                src = os.path.join(work, program + ".tasm")
                with open(src, "w") as f:
                    f.write(text)
                r = subprocess.run([os.path.join(bindir, "assemble"), src,
                                    "-o", os.path.join(work, program + ".bin")], capture_output=True, text=True)
                if r.returncode != 0 or r.stderr.strip():
                    die(f"assembling {program}.tasm:\n{r.stderr}")
        if "c++" in systems:
            compile_if_stale(os.path.join(HERE, "cpp", name + ".cpp"), os.path.join(work, name + "-cpp"))


def compile_if_stale(src, exe):
    if not os.path.exists(exe) or os.path.getmtime(exe) < os.path.getmtime(src):
        subprocess.run(["g++", "-O2", "-o", exe, src], check=True)


DEFAULT_SIZE = {  # how each source writes its own default size
    "lua": re.compile(r"tonumber\(arg\[1\]\) or (\d+)"),
    "python": re.compile(r"len\(sys\.argv\) > 1 else (\d+)"),
    "cpp": re.compile(r"argc > 1 \? std::atoi\(argv\[1\]\) : (\d+);"),
    "programs": SIZE_LINE,
}


def check_defaults():
    """Warns when a source's own default size differs from the runner's."""
    for name, size in BENCHMARKS.items():
        for folder, ext in (("programs", "tasm"), ("lua", "lua"), ("python", "py"), ("cpp", "cpp")):
            with open(os.path.join(HERE, folder, f"{name}.{ext}")) as f:
                m = DEFAULT_SIZE[folder].search(f.read())
            got = m.group(2 if folder == "programs" else 1) if m else None
            if got != str(size):
                note(f"warning: {folder}/{name}.{ext} defaults to size {got}, the runner uses {size}")
        if name in TWINS:
            with open(os.path.join(HERE, "programs", TWINS[name] + ".tasm")) as f:
                m = SIZE_LINE.search(f.read())
            if not m or m.group(2) != str(size):
                note(f"warning: programs/{TWINS[name]}.tasm defaults to size {m and m.group(2)}, the runner uses {size}")


RUN_OPTIONS = set()  # what probe_run found


def command(system, name, size, work, bindir):
    s = str(size)
    if system == "run":
        stats = ["--compile-stats"] if "--compile-stats" in RUN_OPTIONS else []
        return [os.path.join(bindir, "run")] + stats + [os.path.join(work, name + ".bin")]
    if system == "run --interpret":
        return [os.path.join(bindir, "run"), "--interpret", os.path.join(work, name + ".bin")]
    if system == "c++":
        return [os.path.join(work, name + "-cpp"), s]
    if system == "python3":
        return [sys.executable, os.path.join(HERE, "python", name + ".py"), s]
    return system.split() + [os.path.join(HERE, "lua", name + ".lua"), s]


# ---- measuring ------------------------------------------------------------

def measure(cmd, out_path, launcher):
    """Runs cmd once through the launcher (tools/measure.cpp):
    (wall seconds, peak RSS in KiB, exit status, output bytes)."""
    result = out_path + ".time"
    with open(out_path, "wb") as out, open(out_path + ".err", "wb") as err:
        r = subprocess.run([launcher, result] + cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
    if r.returncode != 0:
        die(f"the launcher failed on {' '.join(cmd)}; see {out_path}.err")
    with open(result) as f:
        wall, kib, status = f.read().split()
    with open(out_path, "rb") as f:
        data = f.read()
    return float(wall), int(kib), int(status), data


def checksum_of(data):
    lines = data.rstrip(b"\n").split(b"\n")
    return lines[-1].decode(errors="replace") if lines and lines[-1] else "(no output)"


def check(system, name, status, data, ref, out_path):
    """The output after the progress lines, or a loud stop."""
    if system.startswith("run"):
        if not data.startswith(PROGRESS):
            die(f"{name}: {system} did not print the three progress lines; output in {out_path}")
        data = data[len(PROGRESS):]
    if status != 0:
        with open(out_path + ".err", "rb") as f:
            err = f.read().decode(errors="replace")[-2000:]
        die(f"{name}: {system} exited with status {status}\n  last output line: "
            f"{checksum_of(data)}\n  stderr: {err.strip()}")
    if ref is not None and data != ref[1]:
        die(f"CHECKSUM MISMATCH in {name}: {ref[0]} printed {checksum_of(ref[1])!r}, "
            f"{system} printed {checksum_of(data)!r}"
            + ("" if checksum_of(data) != checksum_of(ref[1]) else " (the lines before differ)")
            + f"\n  outputs: {out_path}")
    return data


# ---- the table ------------------------------------------------------------

def geomean(xs):
    xs = [x for x in xs if x and x > 0]
    return math.exp(sum(math.log(x) for x in xs) / len(xs)) if xs else None


def fmt_time(t):
    return "-" if t is None else (f"{t:.3f}" if t < 10 else f"{t:.2f}")


def fmt_ratio(r):
    return "-" if r is None else f"{r:.2f}"


def fmt_mb(kib):
    return "-" if kib is None else f"{kib / 1024:.1f}"


def md_table(header, rows):
    cols = [header] + rows
    widths = [max(len(r[i]) for r in cols) for i in range(len(header))]
    def line(r):
        return "| " + " | ".join(c.ljust(w) if i == 0 else c.rjust(w)
                                 for i, (c, w) in enumerate(zip(r, widths))) + " |"
    sep = "|" + "|".join("-" * (w + 1) + ":" if i else "-" * (w + 2)
                         for i, w in enumerate(widths)) + "|"
    return "\n".join([line(header), sep] + [line(r) for r in rows])


def compile_table(names, med, compiles):
    """One line per benchmark: what `run --compile-stats` reported (the median
    of the rounds) and its share of run's median wall time."""
    rows = []
    for n in names:
        got = compiles.get(n) or []
        if not got:
            rows.append([n, "-", "-", "-", "-"])
            continue
        ms = statistics.median(c[2] for c in got)
        rows.append([n, str(got[-1][0]), str(got[-1][1]), f"{ms:.3f}", f"{100 * ms / 1000 / med[n, 'run']:.2f}%"])
    return md_table(["benchmark", "instructions", "routines", "compile (ms)", "of run's time"], rows)


def twin_table(names, systems, times):
    """Each benchmark with a twin: the machine's median times on both and
    the twin's time over the benchmark's."""
    machine = [s for s in systems if s.startswith("run")]
    hdr = ["benchmark", "twin"]
    for s in machine:
        hdr += [f"{s} (s)", f"{s}, twin (s)", "twin/benchmark"]
    rows = []
    for n in names:
        if n not in TWINS:
            continue
        r = [n, TWINS[n]]
        for s in machine:
            a, b = statistics.median(times[n, s]), statistics.median(times[TWINS[n], s])
            r += [fmt_time(a), fmt_time(b), fmt_ratio(b / a)]
        rows.append(r)
    return md_table(hdr, rows)


def report(names, systems, times, rss, sums, sizes, rounds, machine_info, compiles):
    med = {(n, s): statistics.median(times[n, s]) for n in names for s in systems}
    peak = {(n, s): max(rss[n, s]) for n in names for s in systems}
    peers = [s for s in systems if s != "run"]
    has_run = "run" in systems
    ratio = lambda n, p: med[n, "run"] / med[n, p] if has_run else None

    hdr = ["benchmark", "size", "checksum"] + [f"{s} (s)" for s in systems]
    hdr += [f"run/{p}" for p in peers] if has_run else []
    rows = []
    for n in names:
        r = [n, str(sizes[n]), sums[n]] + [fmt_time(med[n, s]) for s in systems]
        r += [fmt_ratio(ratio(n, p)) for p in peers] if has_run else []
        rows.append(r)
    g = ["geomean", "", ""] + [fmt_time(geomean([med[n, s] for n in names])) for s in systems]
    g += [fmt_ratio(geomean([ratio(n, p) for n in names])) for p in peers] if has_run else []
    rows.append(g)
    time_table = md_table(hdr, rows)

    hdr = ["benchmark"] + [f"{s} (MB)" for s in systems]
    hdr += [f"run/{p}" for p in peers] if has_run else []
    rows = []
    for n in names:
        r = [n] + [fmt_mb(peak[n, s]) for s in systems]
        r += [fmt_ratio(peak[n, "run"] / peak[n, p]) for p in peers] if has_run else []
        rows.append(r)
    mem_table = md_table(hdr, rows)

    targets = []
    if has_run:
        def mark(ok):
            return "met" if ok else "**not met**"
        if "lua5.4" in systems:
            slower = [f"{n} ({ratio(n, 'lua5.4'):.2f}x)" for n in names if ratio(n, "lua5.4") >= 1]
            targets.append(f"- `run` faster than lua5.4 on every benchmark: {mark(not slower)}"
                           + (f"; slower on {', '.join(slower)}" if slower else ""))
        if "luajit -joff" in systems:
            gr = geomean([med[n, "run"] for n in names]) / geomean([med[n, "luajit -joff"] for n in names])
            targets.append(f"- geomean at or below luajit -joff: {mark(gr <= 1)} ({gr:.2f}x)")
        if "luajit" in systems:
            gr = geomean([med[n, "run"] for n in names]) / geomean([med[n, "luajit"] for n in names])
            targets.append(f"- geomean at or below luajit: {mark(gr <= 1)} ({gr:.2f}x)")
            targets.append(f"- geomean at or below 0.8x luajit: {mark(gr <= 0.8)} ({gr:.2f}x)")
            over = [f"{n} ({ratio(n, 'luajit'):.2f}x)" for n in names if ratio(n, "luajit") > 1.5]
            targets.append(f"- no benchmark above 1.5x luajit: {mark(not over)}"
                           + (f"; above on {', '.join(over)}" if over else ""))
        if "luajit -joff" in systems:
            slower = [f"{n} ({ratio(n, 'luajit -joff'):.2f}x)" for n in names if ratio(n, "luajit -joff") >= 1]
            targets.append(f"- `run` faster than luajit -joff on every benchmark: {mark(not slower)}"
                           + (f"; slower on {', '.join(slower)}" if slower else ""))
        bound = [n for n in INSTRUCTION_BOUND if n in names]
        if "run --interpret" in systems and bound:
            short = [f"{n} ({1 / ratio(n, 'run --interpret'):.2f}x)" for n in bound
                     if ratio(n, "run --interpret") > 0.5]
            targets.append(f"- `run` at least 2x faster than `run --interpret` on {', '.join(bound)}: "
                           f"{mark(not short)}" + (f"; the speed-up is only {', '.join(short)}" if short else ""))
        if any(compiles.get(n) for n in names):
            share = {n: statistics.median(c[2] for c in compiles[n]) / 1000 / med[n, "run"]
                     for n in names if compiles.get(n)}
            over = [f"{n} ({100 * v:.1f}%)" for n, v in share.items() if v >= 0.02]
            targets.append(f"- compilation under 2% of run's time on every benchmark: {mark(not over)}"
                           + (f"; over on {', '.join(over)}" if over else ""))
        twins = [n for n in names if n in TWINS]
        if twins:
            far = []
            for n in twins:
                a, b = statistics.median(times[n, "run"]), statistics.median(times[TWINS[n], "run"])
                if max(a / b, b / a) > 1.2:
                    far.append(f"{TWINS[n]} {b / a:.2f}x {n}")
            targets.append(f"- each twin within 1.2x of its benchmark under `run`: {mark(not far)}"
                           + (f"; {', '.join(far)}" if far else ""))
        if "c++" in systems and "vector" in names:
            v = ratio("vector", "c++")
            targets.append(f"- vector within 3x of C++: {mark(v <= 3)} ({v:.2f}x)")
        if "lua5.4" in systems:
            over = [f"{n} ({peak[n, 'run'] / peak[n, 'lua5.4']:.2f}x)" for n in names
                    if peak[n, "run"] > 1.5 * peak[n, "lua5.4"]]
            targets.append(f"- peak RSS within 1.5x of lua5.4: {mark(not over)}"
                           + (f"; over on {', '.join(over)}" if over else ""))

    spread = []
    if rounds > 1:
        for s in systems:
            worst = max(max(times[n, s]) / min(times[n, s]) for n in names)
            spread.append(f"{s} {worst:.2f}")
    text = [f"Median wall time of {rounds} interleaved round{'s' if rounds != 1 else ''} "
            "(seconds; lower is better); `run/X` is `run`'s time over X's, below 1 means `run` is faster.",
            "", time_table, ""]
    if spread:
        text += ["Largest spread between the rounds of one benchmark (slowest / fastest round): "
                 + ", ".join(spread) + ".", ""]
    if has_run and any(compiles.get(n) for n in names):
        text += ["Time `run` spent compiling to native code (`run --compile-stats`, the median of the rounds):",
                 "", compile_table(names, med, compiles), ""]
    if has_run and any(n in TWINS for n in names):
        text += ["The same programs as a compiler that shares temporaries between routines writes them "
                 "(`bench/programs/TWIN.tasm`, the median of the rounds):", "",
                 twin_table(names, systems, times), ""]
    text += [
            "Peak resident set size (MB, the largest of the rounds):", "", mem_table]
    if targets:
        text += ["", "Targets:", ""] + targets
    text += ["", "Machine and versions:", ""] + [f"- {x}" for x in machine_info]
    return "\n".join(text)


def nproc():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def machine_info(systems, bindir):
    info = []
    cpu = ""
    try:
        with open("/proc/cpuinfo") as f:
            m = re.search(r"^model name\s*:\s*(.*)$", f.read(), re.M)
            cpu = m.group(1).strip() if m else ""
    except OSError:
        pass
    info.append(f"{nproc()} cores (nproc){', ' + cpu if cpu else ''}; {platform.system()} {platform.release()}"
                + LOAD_AT_START)
    src = ROOT
    try:
        with open(os.path.join(os.path.dirname(bindir), "CMakeCache.txt")) as f:
            m = re.search(r"^CMAKE_HOME_DIRECTORY:\w+=(.*)$", f.read(), re.M)
            src = m.group(1).strip() if m else ROOT
    except OSError:
        pass
    try:
        head = subprocess.run(["git", "-C", src, "rev-parse", "--short", "HEAD"],
                              capture_output=True, text=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", src, "status", "--porcelain", "--untracked-files=no",
                                "engine", "values", "machine", "runtime"],
                               capture_output=True, text=True).stdout.strip()
        if head:
            info.append(f"run: commit {head}{' with local changes to the machine' if dirty else ''}, "
                        f"Release build")
    except OSError:
        pass
    for s in systems:
        if not s.startswith("run") and s != "luajit -joff":
            v = version_of(s)
            if v:
                info.append(f"{s}: {v}")
    return info


LOAD_AT_START = ""

BEGIN = "<!-- bench/run.py writes from here to the end marker; edits inside are lost -->"
END = "<!-- end of bench/run.py output -->"


def write_doc(path, body, nproc):
    today = datetime.date.today().isoformat()
    block = f"{BEGIN}\n## Latest run: {today}, {nproc} cores\n\n{body}\n{END}"
    old = ""
    if os.path.exists(path):
        with open(path) as f:
            old = f.read()
    if BEGIN in old and END in old:
        new = old[:old.index(BEGIN)] + block + old[old.index(END) + len(END):]
    else:
        new = (old.rstrip("\n") + "\n\n" if old else "# Performance\n\n") + block + "\n"
    with open(path, "w") as f:
        f.write(new)


# ---- main -----------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=5, help="runs of each system on each benchmark (default 5)")
    ap.add_argument("--only", help="comma-separated benchmarks (default: all ten)")
    ap.add_argument("--systems", help="comma-separated systems out of: " + ", ".join(SYSTEMS))
    ap.add_argument("--size", action="append", default=[], metavar="NAME=N", help="override one size")
    ap.add_argument("--quick", action="store_true", help="tiny sizes and 1 round; checks checksums, writes nothing")
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build"), help="the machine's build (default build/)")
    ap.add_argument("--bin-dir", help="the folder of run and assemble (default BUILD_DIR/bin)")
    ap.add_argument("--rebuild", action="store_true", help="run cmake --build for run and assemble first")
    ap.add_argument("--install", action="store_true",
                    help="install the missing peers (lua5.4, luajit) with apt-get first (as root or with sudo)")
    ap.add_argument("--write-docs", action="store_true",
                    help="write the table into docs/performance.md (or --doc), for the default selection and sizes")
    ap.add_argument("--doc", default=os.path.join(ROOT, "docs", "performance.md"),
                    help="where --write-docs writes the table")
    args = ap.parse_args()

    global LOAD_AT_START
    try:
        LOAD_AT_START = f"; load average {os.getloadavg()[0]:.1f} at the start"
    except OSError:
        pass
    check_defaults()
    names = list(BENCHMARKS) if not args.only else args.only.split(",")
    for n in names:
        if n not in BENCHMARKS:
            die(f"unknown benchmark {n!r}; known: {', '.join(BENCHMARKS)}")
    wanted = SYSTEMS if not args.systems else [s.strip() for s in args.systems.split(",")]
    for s in wanted:
        if s not in SYSTEMS:
            die(f"unknown system {s!r}; known: {', '.join(SYSTEMS)}")
    sizes = dict(QUICK if args.quick else BENCHMARKS)
    for kv in args.size:
        k, _, v = kv.partition("=")
        if k not in BENCHMARKS or not v.lstrip("-").isdigit():
            die(f"bad --size {kv!r}; use NAME=N")
        sizes[k] = int(v)
    rounds = 1 if args.quick else args.rounds
    if rounds < 1:
        die("--rounds must be at least 1")
    custom = args.quick or args.size or args.only or args.systems
    write = args.write_docs

    build_dir = os.path.abspath(args.build_dir)
    uses_run = any(s.startswith("run") for s in wanted)
    bindir = ensure_machine(build_dir, args.rebuild, args.bin_dir) if uses_run else os.path.join(build_dir, "bin")
    systems = ensure_peers(wanted, args.install)
    work = os.path.join(build_dir, "bench")
    if uses_run:
        RUN_OPTIONS.update(probe_run(work, bindir))
        if "run --interpret" in systems and "--interpret" not in RUN_OPTIONS:
            note("this run has no --interpret option: the column `run --interpret` is left out")
            systems.remove("run --interpret")
        if "run" in systems and "--compile-stats" not in RUN_OPTIONS:
            note("this run has no --compile-stats option: no compile times")
    if not systems:
        die("no system left to run")
    prepare(work, bindir, names, sizes, systems)
    launcher = os.path.join(work, "measure")

    machine_systems = [s for s in systems if s.startswith("run")]
    times = {(n, s): [] for n in names for s in systems}
    times.update({(TWINS[n], s): [] for n in names if n in TWINS for s in machine_systems})
    rss = {(n, s): [] for n in names for s in systems}
    sums = {}
    compiles = {n: [] for n in names}
    total = rounds * len(names) * len(systems)
    done = 0
    started = time.perf_counter()
    for r in range(rounds):
        for n in names:
            order = systems[r % len(systems):] + systems[:r % len(systems)]
            ref = None
            outs = {}
            for s in order:
                out_path = os.path.join(work, f"{n}.{s.replace(' ', '')}.out")
                t, kib, status, data = measure(command(s, n, sizes[n], work, bindir), out_path, launcher)
                data = check(s, n, status, data, ref, out_path)
                if s == "run" and "--compile-stats" in RUN_OPTIONS:
                    with open(out_path + ".err", "rb") as f:
                        m = COMPILE_STATS.search(f.read())
                    if m:
                        compiles[n].append((int(m.group(1)), int(m.group(2)), float(m.group(3))))
                if ref is None:
                    ref = (s, data)
                outs[s] = data
                times[n, s].append(t)
                rss[n, s].append(kib)
                done += 1
            twin = TWINS.get(n) if machine_systems else None
            if twin:
                order = machine_systems[r % len(machine_systems):] + machine_systems[:r % len(machine_systems)]
                for s in order:
                    out_path = os.path.join(work, f"{twin}.{s.replace(' ', '')}.out")
                    cmd = command(s, twin, sizes[n], work, bindir)
                    t, kib, status, data = measure(cmd, out_path, launcher)
                    check(s, twin, status, data, ref, out_path)
                    times[twin, s].append(t)
            if n in sums and checksum_of(ref[1]) != sums[n]:
                die(f"{n}: the checksum changed between rounds ({sums[n]} then {checksum_of(ref[1])})")
            sums[n] = checksum_of(ref[1])
            want = QUICK_SUMS[n]
            got = ref[1].decode(errors="replace").rstrip("\n") if "\n" in want else sums[n]
            if args.quick and sizes[n] == QUICK[n] and got != want:
                die(f"CHECKSUM MISMATCH in {n}: expected {want!r} at size {sizes[n]}, "
                    f"{'all systems' if len(systems) > 1 else systems[0]} printed {got!r}")
            line = "  ".join(f"{s} {times[n, s][-1]:.3f}" for s in systems)
            if twin:
                line += "  (" + "  ".join(f"{s} {times[twin, s][-1]:.3f}" for s in machine_systems) + f" {twin})"
            note(f"round {r + 1}/{rounds} {n:8} checksum {sums[n]:>10}  {line}")
    note(f"{done} of {total} runs in {time.perf_counter() - started:.0f} s; every system printed the same output")

    body = report(names, systems, times, rss, sums, sizes, rounds, machine_info(systems, bindir), compiles)
    print()
    print(body)
    if write:
        if custom and args.doc == os.path.join(ROOT, "docs", "performance.md"):
            note("custom selection or sizes: docs/performance.md left alone (use --doc to write elsewhere)")
        else:
            write_doc(args.doc, body, nproc())
            note(f"table written to {os.path.relpath(args.doc, ROOT)}")


if __name__ == "__main__":
    main()
