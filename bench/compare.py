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


def count(impl, key, n, build_dir, prefix, toggled):
    cmd = prefix + ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"]
    if toggled:
        cmd.append("--instr-atstart=no")  # paths.py switches it on around the loop
    cmd += [sys.executable, str(BENCH / "paths.py"), "--count", impl, key, str(n), "--build-dir", str(build_dir)]
    out = subprocess.run(cmd, env=COUNT_ENV, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         universal_newlines=True)
    m = re.search(r"refs:\s*([\d,]+)", out.stdout)
    if out.returncode != 0 or m is None:
        raise RuntimeError("count of {} {} failed:\n{}".format(impl, key, out.stdout[-3000:]))
    return int(m.group(1).replace(",", ""))


def instructions(selected, n, jobs, build_dir):
    import bench_floor

    prefix = no_aslr()
    toggled = bool(bench_floor.callgrind)
    jobs_list = [(impl, key, k) for _, key, impls in selected for impl in impls for k in (n, 2 * n)]
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = {job: pool.submit(count, job[0], job[1], job[2], build_dir, prefix, toggled) for job in jobs_list}
        done = 0
        results = {}
        for job, future in futures.items():
            results[job] = future.result()
            done += 1
            progress("counting {}/{}".format(done, len(jobs_list)))
    return {(impl, key): (results[impl, key, 2 * n] - results[impl, key, n]) / n
            for _, key, impls in selected for impl in impls}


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

    for label, key, _ in selected:
        cells = [label]
        for impl in paths.IMPLS:
            cells.append("{:,.0f}".format(counts[impl, key]) if (impl, key) in counts else "–")
        for impl in ("limit", "floor", "cython", "py"):
            cells.append(ratio(counts, impl, key))
        cells.append("{:,.0f}".format(best["ours", key] * 1e9) if ("ours", key) in best else "–")
        for impl in ("limit", "floor", "cython", "py"):
            cells.append(ratio(best, impl, key))
        yield cells


def render(cells_rows, markdown):
    table = [list(HEAD)] + list(cells_rows)
    if markdown:
        lines = ["| " + " | ".join(table[0]) + " |", "|" + "---|" * len(table[0])]
        lines += ["| " + " | ".join(r) + " |" for r in table[1:]]
        return "\n".join(lines)
    widths = [max(len(r[i]) for r in table) for i in range(len(table[0]))]
    return "\n".join("  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(r, widths)))
                     for r in table)


def describe(n, rounds, counted, timed):
    import taloren_mod_convertible

    import host

    bits = ["CPython {}".format(sys.version.split()[0]), "host {}".format(host.HOST),
            "module {}".format(Path(taloren_mod_convertible.__file__).parent),
            "Cython {}".format(build.CYTHON)]
    how = []
    if counted:
        import bench_floor

        extras = [x for x, on in (("loop only", bench_floor.callgrind), ("ASLR off", no_aslr())) if on]
        how.append("instructions per call (callgrind, {:,} vs {:,} calls{})".format(
            n, 2 * n, "".join("; " + x for x in extras)))
    if timed:
        how.append("wall-clock ratios and ns: best of {} interleaved rounds".format(rounds))
    return "; ".join(bits) + "\n" + "; ".join(how)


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
        return run_all(args, passthrough)

    keys = args.paths.split(",") if args.paths else paths.KEYS
    unknown = set(keys) - set(paths.KEYS)
    if unknown:
        parser.error("unknown path(s): " + ", ".join(sorted(unknown)))
    selected = [p for p in paths.PATHS if p[1] in keys]

    build_dir = build.build(args.build_dir)
    sys.path.insert(0, str(build_dir))
    started = time.time()
    best = {}
    if not args.no_time:
        best = wall_clock(selected, args.rounds, args.target)
    counts = {} if args.no_count else instructions(selected, args.n, args.jobs, args.build_dir)
    progress("")
    if sys.stderr.isatty():
        sys.stderr.write("\r")

    header = describe(args.n, args.rounds, not args.no_count, not args.no_time)
    if args.markdown:
        print("**" + header.splitlines()[0] + "**  \n" + header.splitlines()[1] + "\n")
    else:
        print(header + "\n")
    print(render(rows(selected, counts, best), args.markdown))
    if not args.markdown:
        print("\n({:.0f} s)".format(time.time() - started))


if __name__ == "__main__":
    main()
