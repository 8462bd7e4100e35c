"""This module beside its peers: instructions and wall-clock time per call, for every path.

For each path (bench/paths.py) and each implementation - ours (the installed
taloren_mod_convertible), py (the pure-Python twins), Cython (the twins compiled
by Cython 3), floor (the host operations alone, from C) and limit (those
operations with the interpreter's caches, from C) - it prints:

- instructions per call, counted by valgrind's callgrind: a loop of N calls
  and one of 2N, each in its own process, the difference divided by N (with a
  fixed PYTHONHASHSEED and one BLAS thread, the counts repeat exactly);
- the ratios ours/limit, ours/floor, ours/Cython and ours/py of those counts;
- the same ratios of wall-clock time, from one process in which the
  implementations take turns, round after round (best of the rounds).

Only figures are printed; nothing is asserted. Needs valgrind, a C compiler and
pip access to PyPI (for Cython, installed into the build folder).

    python bench/compare.py                  the table for the running interpreter
    python bench/compare.py --markdown       the same as Markdown
    python bench/compare.py --all            build a venv per CPython (3.8, 3.13), install
                                             the package into each, print both tables as Markdown

CPython 3.14 and 3.15 run in the chroot of .ci/sid-chroot (pythonX.Y on its
PATH), once valgrind is installed there:

    .ci/sid-chroot run . -- sh -c 'apt-get install -y -q valgrind &&
        python3.15 bench/compare.py --all --versions 3.14,3.15'
"""

import argparse
import gc
import os
import platform
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
sys.path.insert(0, str(BENCH))

HOSTS = ("lean", "standins")
# The host is chosen before host.py is imported, here and in every count's process.
for _i, _a in enumerate(sys.argv):
    if _a.startswith("--host="):
        os.environ["BENCH_HOST"] = _a.split("=", 1)[1]
    elif _a == "--host" and _i + 1 < len(sys.argv):
        os.environ["BENCH_HOST"] = sys.argv[_i + 1]

import build  # noqa: E402
import paths  # noqa: E402

COUNT_ENV = dict(os.environ, PYTHONHASHSEED="0", OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1",
                 MKL_NUM_THREADS="1")


# ---------------------------------------------------------------- instructions

def no_aslr():
    """`setarch <arch> -R` where it works: with the same addresses in every run
    (object hashes, dict probes), a count repeats to the instruction."""
    cmd = ["setarch", platform.machine(), "-R"]
    try:
        ok = subprocess.run(cmd + ["true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    except OSError:
        ok = False
    return cmd if ok else []


# The simulated caches, fixed rather than taken from the machine (valgrind
# reads the host's, and a virtual machine may report anything: a 400 MB
# last level has been seen), so that the figures repeat from one machine to
# another: a common desktop core's first level, 32 KB and 8 ways for code and
# for data, and a last level of 8 MB, 16 ways; 64-byte lines.
CACHES = ("--I1=32768,8,64", "--D1=32768,8,64", "--LL=8388608,16,64")
EVENTS = ("Ir", "I1mr", "D1mr", "D1mw", "ILmr", "DLmr", "DLmw", "Bc", "Bcm", "Bi", "Bim")


def estimate(e):
    """The classic estimate of cycles: a first-level miss or a mispredicted branch
    costs 10 instructions' time, a last-level miss 100."""
    return (e["Ir"] + 10 * (e["I1mr"] + e["D1mr"] + e["D1mw"] + e["Bcm"] + e["Bim"])
            + 100 * (e["ILmr"] + e["DLmr"] + e["DLmw"]))


def count(impl, key, n, build_dir, prefix, toggled, cache_sim=False, keep=None, layout=0):
    """The events of one counted process (Ir alone, or every cache and branch event)."""
    out_file = "/dev/null"
    if keep is not None:
        out_file = str(Path(keep) / "{}-{}-{}{}.callgrind".format(impl, key, n, "-l{}".format(layout) if layout else ""))
    cmd = prefix + ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out_file]
    if cache_sim:
        cmd += ["--cache-sim=yes", "--branch-sim=yes"] + list(CACHES)
    if toggled:
        cmd.append("--instr-atstart=no")  # paths.py switches it on around the loop
    cmd += [sys.executable, str(BENCH / "paths.py"), "--count", impl, key, str(n), "--build-dir", str(build_dir)]
    out = subprocess.run(cmd, env=dict(COUNT_ENV, BENCH_LAYOUT=str(layout)), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         universal_newlines=True)
    names = re.search(r"Events\s*:\s*([\w ]+)", out.stdout)
    values = re.search(r"Collected\s*:\s*([\d ]+)", out.stdout)
    if out.returncode != 0 or names is None or values is None:
        raise RuntimeError("count of {} {} failed:\n{}".format(impl, key, out.stdout[-3000:]))
    events = dict(zip(names.group(1).split(), map(int, values.group(1).split())))
    return {e: events.get(e, 0) for e in EVENTS}


def instructions(selected, n, jobs, build_dir, cache_sim=False, keep=None, layouts=1):
    """Events per call, for each (impl, key): the count of a loop of 2n calls less
    that of a loop of n, each in its own process, divided by n; with several
    heap layouts (paths.py, BENCH_LAYOUT), the mean over them.

    With the cache simulation the caches and branch tables start cold when
    instrumentation is switched on, before the loop: the first calls miss what
    a warm loop would find. Both processes run the same first n calls, so those
    misses, like the loop's entry and exit, are in both counts and cancel: what
    is left is n calls in the steady state. (The processes are deterministic,
    with address randomisation off and a fixed hash seed, so the first n calls
    of the longer loop are those of the shorter one.)"""
    import bench_floor

    prefix = no_aslr()
    toggled = bool(bench_floor.callgrind)
    if keep is not None:
        Path(keep).mkdir(parents=True, exist_ok=True)
    jobs_list = [(impl, key, k, layout) for _, key, impls in selected for impl in impls for k in (n, 2 * n)
                 for layout in range(layouts)]
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = {job: pool.submit(count, job[0], job[1], job[2], build_dir, prefix, toggled, cache_sim, keep,
                                    job[3])
                   for job in jobs_list}
        done = 0
        results = {}
        for job, future in futures.items():
            results[job] = future.result()
            done += 1
            progress("counting {}/{}".format(done, len(jobs_list)))
    return {(impl, key): {e: sum(results[impl, key, 2 * n, layout][e] - results[impl, key, n, layout][e]
                                 for layout in range(layouts)) / (n * layouts) for e in EVENTS}
            for _, key, impls in selected for impl in impls}


# ---------------------------------------------------------------- code size

def text_size(path):
    """The size of the ELF file's .text section, read from its section headers."""
    import struct

    with open(str(path), "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 2:
        return None  # not a 64-bit ELF file
    end = "<" if data[5] == 1 else ">"
    shoff, = struct.unpack_from(end + "Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from(end + "HHH", data, 0x3A)

    def header(i):
        # name, type, flags, addr, offset, size
        return struct.unpack_from(end + "IIQQQQ", data, shoff + i * shentsize)

    strtab = header(shstrndx)[4]
    for i in range(shnum):
        h = header(i)
        name = data[strtab + h[0]:data.index(b"\0", strtab + h[0])]
        if name == b".text":
            return h[5]
    return None


def text_sizes(build_dir):
    """(label, .text bytes) of each build: ours, the floor, the limit, Cython."""
    import importlib.util

    where = build.build(build_dir)
    found = []
    for label, module in (("ours validator", "taloren_mod_convertible.validator"),
                          ("ours dummy", "taloren_mod_convertible.dummy")):
        spec = importlib.util.find_spec(module)
        found.append((label, spec.origin if spec is not None else None))
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    for label, name in (("limit", "bench_limit"), ("floor", "bench_floor"), ("Cython validator", "validator_cy"),
                        ("Cython dummy", "dummy_cy")):
        found.append((label, str(where / (name + suffix))))
    return [(label, text_size(path) if path and os.path.exists(path) else None) for label, path in found]


# ---------------------------------------------------------------- wall clock

def wall_clock(selected, rounds, target):
    runs = {(impl, key): paths.runner(impl, key) for _, key, impls in selected for impl in impls}
    sizes = {}
    for _, key, impls in selected:
        n = 64
        while True:
            started = time.perf_counter()
            runs["ours", key](n)
            if time.perf_counter() - started >= target or n >= 1 << 24:
                break
            n *= 2
        sizes[key] = n
    times = {job: [] for job in runs}
    gc.collect()
    enabled = gc.isenabled()
    gc.disable()
    try:
        for r in range(rounds):
            progress("timing round {}/{}".format(r + 1, rounds))
            for _, key, impls in selected:
                order = impls[r % len(impls):] + impls[:r % len(impls)]
                for impl in order:
                    run, n = runs[impl, key], sizes[key]
                    started = time.perf_counter()
                    run(n)
                    times[impl, key].append((time.perf_counter() - started) / n)
    finally:
        if enabled:
            gc.enable()
    return {job: min(t) for job, t in times.items()}


# ---------------------------------------------------------------- table

HEAD = ("path", "ours", "py", "Cython", "floor", "limit", "ours÷limit", "ours÷floor", "ours÷Cython", "ours÷py",
        "ns ours", "t ours÷limit", "t ours÷floor", "t ours÷Cython", "t ours÷py")


def rows(selected, counts, best):
    def ratio(table, impl, key):
        if (impl, key) not in table:
            return "–"
        return "{:.2f}".format(table["ours", key] / table[impl, key])

    ir = {job: e["Ir"] for job, e in counts.items()}
    for label, key, _ in selected:
        cells = [label]
        for impl in paths.IMPLS:
            cells.append("{:,.0f}".format(ir[impl, key]) if (impl, key) in ir else "–")
        for impl in ("limit", "floor", "cython", "py"):
            cells.append(ratio(ir, impl, key))
        cells.append("{:,.0f}".format(best["ours", key] * 1e9) if ("ours", key) in best else "–")
        for impl in ("limit", "floor", "cython", "py"):
            cells.append(ratio(best, impl, key))
        yield cells


CACHE_HEAD = ("path", "Ir ours / limit", "I1 misses", "D1 misses", "LL misses", "mispredicts", "est ours",
              "est limit", "est ours÷limit", "est ours÷floor", "est ours÷Cython", "est ours÷py")


def few(x):
    """A per-call count of misses: a tenth shown below 10."""
    x = 0.0 if abs(x) < 0.05 else x  # no "-0.0" from a difference that rounds to nothing
    return "{:.1f}".format(x) if abs(x) < 9.95 else "{:,.0f}".format(x)


def cache_rows(selected, counts):
    """Per call, ours beside the limit (– where the limit has no such path):
    instructions, first-level misses (code; data read and written), last-level
    misses, mispredicted branches (conditional and indirect), and the estimate
    with its ratios."""
    parts = {
        "Ir": lambda e: e["Ir"],
        "I1": lambda e: e["I1mr"],
        "D1": lambda e: e["D1mr"] + e["D1mw"],
        "LL": lambda e: e["ILmr"] + e["DLmr"] + e["DLmw"],
        "B": lambda e: e["Bcm"] + e["Bim"],
    }
    est = {job: estimate(e) for job, e in counts.items()}
    for label, key, _ in selected:
        ours, limit = counts["ours", key], counts.get(("limit", key))
        cells = [label]
        for name, part in parts.items():
            show = (lambda x: "{:,.0f}".format(x)) if name == "Ir" else few
            cells.append(show(part(ours)) + " / " + (show(part(limit)) if limit is not None else "–"))
        cells.append("{:,.0f}".format(est["ours", key]))
        cells.append("{:,.0f}".format(est["limit", key]) if ("limit", key) in est else "–")
        for impl in ("limit", "floor", "cython", "py"):
            cells.append("{:.2f}".format(est["ours", key] / est[impl, key]) if (impl, key) in est else "–")
        yield cells


def render(cells_rows, markdown, head=HEAD):
    table = [list(head)] + list(cells_rows)
    if markdown:
        lines = ["| " + " | ".join(table[0]) + " |", "|" + "---|" * len(table[0])]
        lines += ["| " + " | ".join(r) + " |" for r in table[1:]]
        return "\n".join(lines)
    widths = [max(len(r[i]) for r in table) for i in range(len(table[0]))]
    return "\n".join("  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(r, widths)))
                     for r in table)


def describe(n, rounds, counted, timed, cache_sim=False, layouts=1):
    import taloren_mod_convertible

    import host

    bits = ["CPython {}".format(sys.version.split()[0]), "host {}".format(host.HOST),
            "module {}".format(Path(taloren_mod_convertible.__file__).parent),
            "Cython {}".format(build.CYTHON)]
    how = []
    if counted:
        import bench_floor

        extras = [x for x, on in (("loop only", bench_floor.callgrind), ("ASLR off", no_aslr())) if on]
        if layouts > 1:
            extras.append("mean of {} heap layouts".format(layouts))
        if cache_sim:
            extras.append("caches simulated: I1 and D1 32 KB 8-way, LL 8 MB 16-way, 64 B lines; branches simulated")
        how.append("instructions per call (callgrind, {:,} vs {:,} calls{})".format(
            n, 2 * n, "".join("; " + x for x in extras)))
    if timed:
        how.append("wall-clock ratios and ns: best of {} interleaved rounds".format(rounds))
    return "; ".join(bits) + "\n" + "; ".join(how)


def sizes_line(build_dir):
    cells = ["{} {}".format(label, "{:,}".format(size) if size is not None else "?")
             for label, size in text_sizes(build_dir)]
    return ".text bytes: " + ", ".join(cells)


def progress(text):
    if sys.stderr.isatty():
        sys.stderr.write("\r" + text.ljust(40))
        sys.stderr.flush()


# ---------------------------------------------------------------- several interpreters

def interpreter(version):
    """pyenv's CPython X.Y, else pythonX.Y on PATH (3.14 and 3.15 in the chroot of .ci/sid-chroot)."""
    try:
        found = subprocess.run(["pyenv", "prefix", version], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               universal_newlines=True)
    except OSError:
        found = None
    if found is not None and found.returncode == 0:
        return found.stdout.strip() + "/bin/python"
    python = shutil.which("python" + version)
    if python is None:
        raise SystemExit("CPython {} is neither in pyenv nor on PATH".format(version))
    return python


def run_all(args, passthrough):
    venv_root = Path(args.venv_dir)
    out = []
    for version in args.versions.split(","):
        python = interpreter(version)
        venv = venv_root / version
        vpython = venv / "bin" / "python"
        if not vpython.exists():
            print("creating {} ...".format(venv), file=sys.stderr)
            subprocess.run([python, "-m", "venv", str(venv)], check=True)
            subprocess.run([str(vpython), "-m", "pip", "install", "-q", "--disable-pip-version-check",
                            args.package], check=True)
        elif not args.no_install:
            print("installing {} into {} ...".format(args.package, venv), file=sys.stderr)
            subprocess.run([str(vpython), "-m", "pip", "install", "-q", "--disable-pip-version-check",
                            "--force-reinstall", "--no-deps", args.package], check=True)
        print("measuring on CPython {} ...".format(version), file=sys.stderr)
        started = time.time()
        table = subprocess.run([str(vpython), str(BENCH / "compare.py"), "--markdown"] + passthrough,
                               stdout=subprocess.PIPE, universal_newlines=True, check=True).stdout
        print("  {:.0f} s".format(time.time() - started), file=sys.stderr)
        out.append(table.rstrip())
    print("\n\n".join(out))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-n", type=int, default=2000, help="calls in the shorter counted loop (default 2000)")
    parser.add_argument("--rounds", type=int, default=15, help="interleaved timing rounds (default 15)")
    parser.add_argument("--target", type=float, default=0.005, help="seconds per timed loop (default 0.005)")
    parser.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 1), help="valgrind runs at once")
    parser.add_argument("--paths", help="comma-separated keys, of: " + ", ".join(paths.KEYS))
    parser.add_argument("--no-count", action="store_true", help="wall clock only (no valgrind)")
    parser.add_argument("--no-time", action="store_true", help="instructions only")
    parser.add_argument("--markdown", action="store_true", help="print the table as Markdown")
    parser.add_argument("--cache-sim", action="store_true",
                        help="simulate the caches and branch prediction too; print misses and the estimate")
    parser.add_argument("--keep", metavar="DIR", help="keep each count's callgrind profile in DIR")
    parser.add_argument("--layouts", type=int, help="count in this many heap layouts, print the mean "
                        "(default 4 with --cache-sim, else 1)")
    parser.add_argument("--impls", help="comma-separated implementations to measure, of: " + ", ".join(paths.IMPLS)
                        + " (default all; ours is always measured)")
    parser.add_argument("--host", choices=HOSTS, default=os.environ.get("BENCH_HOST", "lean"),
                        help="lean (default) or standins: see bench/host.py")
    parser.add_argument("--build-dir", default=str(build.default_build_dir()))
    group = parser.add_argument_group("several interpreters")
    group.add_argument("--all", action="store_true", help="run in a venv per CPython version, print Markdown")
    group.add_argument("--versions", default="3.8,3.13", help="pyenv versions for --all (default 3.8,3.13)")
    group.add_argument("--package", default=str(ROOT), help="what --all installs (default: this checkout)")
    group.add_argument("--venv-dir", default=os.path.join(tempfile.gettempdir(), "bench-venvs"))
    group.add_argument("--no-install", action="store_true", help="reuse the venvs' installed package as is")
    args = parser.parse_args()

    if args.all:
        passthrough = ["--host", args.host, "-n", str(args.n), "--rounds", str(args.rounds), "--target", str(args.target),
                       "--jobs", str(args.jobs), "--build-dir", args.build_dir]
        passthrough += ["--paths", args.paths] if args.paths else []
        passthrough += ["--no-count"] if args.no_count else []
        passthrough += ["--no-time"] if args.no_time else []
        passthrough += ["--cache-sim"] if args.cache_sim else []
        passthrough += ["--layouts", str(args.layouts)] if args.layouts else []
        passthrough += ["--impls", args.impls] if args.impls else []
        return run_all(args, passthrough)

    keys = args.paths.split(",") if args.paths else paths.KEYS
    unknown = set(keys) - set(paths.KEYS)
    if unknown:
        parser.error("unknown path(s): " + ", ".join(sorted(unknown)))
    selected = [p for p in paths.PATHS if p[1] in keys]
    if args.impls:
        wanted = set(args.impls.split(",")) | {"ours"}
        if wanted - set(paths.IMPLS):
            parser.error("unknown implementation(s): " + ", ".join(sorted(wanted - set(paths.IMPLS))))
        selected = [(label, key, tuple(i for i in impls if i in wanted)) for label, key, impls in selected]
    layouts = args.layouts or (4 if args.cache_sim else 1)

    build_dir = build.build(args.build_dir)
    sys.path.insert(0, str(build_dir))
    started = time.time()
    best = {}
    if not args.no_time:
        best = wall_clock(selected, args.rounds, args.target)
    keep = None
    if args.keep:
        keep = Path(args.keep) / sys.implementation.cache_tag / paths.host.HOST
    counts = {} if args.no_count else instructions(selected, args.n, args.jobs, args.build_dir, args.cache_sim, keep,
                                                      layouts)
    progress("")
    if sys.stderr.isatty():
        sys.stderr.write("\r")

    header = describe(args.n, args.rounds, not args.no_count, not args.no_time, args.cache_sim, layouts)
    if args.markdown:
        print("**" + header.splitlines()[0] + "**  \n" + header.splitlines()[1] + "\n")
    else:
        print(header + "\n")
    print(render(rows(selected, counts, best), args.markdown))
    if args.cache_sim and counts:
        print("\nPer call, with the caches and branches simulated; est = Ir + 10 × (I1 + D1 misses + mispredicts)"
              " + 100 × LL misses:\n")
        print(render(cache_rows(selected, counts), args.markdown, CACHE_HEAD))
    print("\n" + sizes_line(args.build_dir))
    if not args.markdown:
        print("\n({:.0f} s)".format(time.time() - started))


if __name__ == "__main__":
    main()
