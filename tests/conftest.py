"""Shared test set-up: the host and client stand-ins, and fresh interpreters."""

import os
import subprocess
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
