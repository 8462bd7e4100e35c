"""Shared test set-up: the host and client stand-ins, and fresh interpreters."""

import gc
import os
import shutil
import subprocess
import tempfile
import sys
import textwrap
from pathlib import Path

import pytest

STANDINS = str(Path(__file__).resolve().parent.parent / "standins")

# The stand-ins of the host framework and the market-data client are only
# ever on sys.path for the tests and the demo, never installed.
if STANDINS not in sys.path:
    sys.path.insert(0, STANDINS)


def run_python(code, check=True):
    """Run `code` in a fresh interpreter that sees the stand-ins.

    Importing the placeholder module changes the host for the rest of the
    process, so import-time behaviour is tested this way.
    """
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (STANDINS, env.get("PYTHONPATH")) if p)
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        timeout=120,
    )
    if check and proc.returncode != 0:
        pytest.fail("subprocess failed ({}):\n{}\n{}".format(proc.returncode, proc.stdout, proc.stderr))
    return proc


@pytest.fixture
def python():
    return run_python


# ---------------------------------------------------------------- hostile conditions
#
# `--gc-stress` (or TMC_GC_STRESS=1) runs the session with a collection at
# nearly every allocation, so the collector runs inside the host callbacks
# while the modules hold borrowed references; fresh interpreters started by
# run_python get the same threshold through a sitecustomize. `--stress N`
# (or TMC_STRESS=N) runs the thread and signal stress tests N times longer.

_GC_STRESS_SITE = "import gc\ngc.set_threshold(1)\n"


def pytest_addoption(parser):
    group = parser.getgroup("hostile conditions")
    group.addoption("--gc-stress", action="store_true", default=os.environ.get("TMC_GC_STRESS") == "1",
                    help="collect garbage at (nearly) every allocation for the whole session")
    group.addoption("--stress", type=int, metavar="N", default=int(os.environ.get("TMC_STRESS", "1")),
                    help="multiply the rounds of the stress tests by N")


def pytest_configure(config):
    if not config.getoption("--gc-stress"):
        return
    site = tempfile.mkdtemp(prefix="tmc-gc-stress-")
    config.add_cleanup(lambda: shutil.rmtree(site, ignore_errors=True))
    with open(os.path.join(site, "sitecustomize.py"), "w") as f:
        f.write(_GC_STRESS_SITE)
    os.environ["PYTHONPATH"] = os.pathsep.join(p for p in (site, os.environ.get("PYTHONPATH")) if p)
    gc.set_threshold(1)


@pytest.fixture(scope="session")
def stress(request):
    """How many times longer the stress tests run (1 unless --stress says more)."""
    return max(1, request.config.getoption("--stress"))


# ---------------------------------------------------------------- end of hostile conditions
