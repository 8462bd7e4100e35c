"""Builds the benchmark's compiled peers for the running interpreter.

- `validator_cy` and `dummy_cy`: the pure-Python twins (tests/validator_model.py,
  tests/dummy_model.py) compiled unchanged by Cython 3 with its default
  directives and `language_level=3`, as a user's ordinary build would;
- `bench_floor`: bench/floor.c, the host operations alone;
- `bench_limit`: bench/limit.c, those operations with the interpreter's caches;
  both include bench/rulings.h, the rulings and the module around them.

Everything is compiled with the running interpreter's headers and its own
compiler command and flags (sysconfig's CC, CFLAGS, CCSHARED, LDSHARED, as a
setuptools build uses them); the floor and the limit also with the flags of
the module's own build that change how it calls the interpreter
(MODULE_FLAGS: -fno-plt). Cython is installed with pip into a folder of the
build directory, not into the environment being measured. Results are kept per
interpreter and source hash, so a second run reuses them.

    python bench/build.py [--build-dir DIR]    prints the folder to put on sys.path
"""

import argparse
import hashlib
import os
import shlex
import shutil
import subprocess
import sys
import sysconfig
import tempfile
from pathlib import Path

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent

# Pinned for repeatable figures: the newest Cython 3 releases there are for each interpreter.
CYTHON = "3.2.9" if sys.version_info < (3, 9) else "3.3.2"

SOURCES = {
    "validator_cy": ROOT / "tests" / "validator_model.py",
    "dummy_cy": ROOT / "tests" / "dummy_model.py",
}
FLOOR = BENCH / "floor.c"
LIMIT = BENCH / "limit.c"
RULINGS = BENCH / "rulings.h"


def default_build_dir():
    return Path(os.environ.get("BENCH_BUILD_DIR") or Path(tempfile.gettempdir()) / "bench-build")


def _tag():
    h = hashlib.sha256()
    for path in (*SOURCES.values(), FLOOR, LIMIT, RULINGS, Path(__file__)):
        h.update(path.read_bytes())
    h.update(CYTHON.encode())
    h.update(sys.version.encode())
    h.update(sys.executable.encode())
    return "{}-{}".format(sys.implementation.cache_tag, h.hexdigest()[:12])


def _run(cmd, **kw):
    try:
        subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       universal_newlines=True, **kw)
    except subprocess.CalledProcessError as e:
        raise SystemExit("bench: command failed: {}\n{}".format(" ".join(map(str, cmd)), e.stdout))


def cython_dir(root):
    """Cython, pip-installed into a folder of its own for this interpreter."""
    target = root / "cython-{}-{}".format(CYTHON, sys.implementation.cache_tag)
    if not (target / "Cython").is_dir():
        tmp = Path(tempfile.mkdtemp(dir=str(root)))
        _run([sys.executable, "-m", "pip", "install", "-q", "--disable-pip-version-check", "--no-warn-script-location",
              "--target", str(tmp), "Cython=={}".format(CYTHON)])
        if target.exists():
            shutil.rmtree(str(target))
        tmp.rename(target)
    return target


# The code-generation flags the module's own build adds (CMakeLists.txt) that
# change how a C peer of it calls the interpreter: the floor and the limit get
# them too, so that ours÷limit compares the code, not the flags. (Cython's
# build stays a user's ordinary one.)
MODULE_FLAGS = ["-fno-plt"]


def _accepted(flags):
    """Those of `flags` the interpreter's compiler takes."""
    cc = shlex.split(sysconfig.get_config_var("CC"))
    taken = []
    for flag in flags:
        probe = subprocess.run(cc + [flag, "-x", "c", "-c", "-o", os.devnull, "-"], input="int x;\n",
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, universal_newlines=True)
        if probe.returncode == 0:
            taken.append(flag)
    return taken


def compile_extension(c_file, name, out_dir, extra=()):
    """`c_file` -> `out_dir/<name><EXT_SUFFIX>`, with the interpreter's own build command (and `extra` flags)."""
    cv = sysconfig.get_config_var
    obj = out_dir / (name + ".o")
    so = out_dir / (name + cv("EXT_SUFFIX"))
    include = sysconfig.get_paths()["include"]
    _run(shlex.split(cv("CC")) + shlex.split(cv("CFLAGS")) + shlex.split(cv("CCSHARED")) + list(extra)
         + ["-I" + include, "-c", str(c_file), "-o", str(obj)])
    _run(shlex.split(cv("LDSHARED")) + [str(obj), "-o", str(so)])
    return so


def build(root=None):
    """Builds what is missing; returns the folder holding the four modules."""
    root = Path(root) if root else default_build_dir()
    root.mkdir(parents=True, exist_ok=True)
    out = root / _tag()
    if (out / "done").exists():
        return out
    work = Path(tempfile.mkdtemp(dir=str(root)))
    try:
        cy = cython_dir(root)
        env = dict(os.environ, PYTHONPATH=str(cy))
        for name, src in SOURCES.items():
            py = work / (name + ".py")
            shutil.copyfile(str(src), str(py))
            c = work / (name + ".c")
            _run([sys.executable, "-m", "cython", "-3", str(py), "-o", str(c)], env=env)
            compile_extension(c, name, work)
            py.unlink()  # only the compiled module is to be found on the path
        module_flags = _accepted(MODULE_FLAGS)
        compile_extension(FLOOR, "bench_floor", work, module_flags)
        compile_extension(LIMIT, "bench_limit", work, module_flags)
        (work / "done").write_text("Cython {}\n".format(CYTHON))
        if out.exists():
            shutil.rmtree(str(out))
        work.rename(out)
    finally:
        if work.exists():
            shutil.rmtree(str(work))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", help="where to build (default: $BENCH_BUILD_DIR or <tmp>/bench-build)")
    print(build(parser.parse_args().build_dir))


if __name__ == "__main__":
    main()
