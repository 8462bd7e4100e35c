"""Shared test set-up, in sections:

- stand-ins: the host and client stand-ins on sys.path;
- fresh interpreters, for what changes the process for good;
- the two implementations the behaviour tests run over: `validator_impl` and
  `dummy_impl` give a test the compiled module (id `compiled`) or its Python
  twin (id `model`), so `pytest -k model` and `pytest -k compiled` each run
  the behaviour tables on one of them;
- the validator's put cache, cleared around every test in any file without
  an import or a name, and the user log both validators warn into;
- the placeholder module's globals, set on the implementation under test.

Doubles live in validator_doubles.py and dummy_doubles.py, what both share
(exceptions, the raise helper, the leak harness) in helpers.py. Tests only
the compiled module can pass (binding, introspection, reference counts, the
flat traceback, imports) take no implementation fixture and say so in their
module's docstring.
"""

import gc
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import pytest

# ---------------------------------------------------------------- stand-ins

TESTS = str(Path(__file__).resolve().parent)
STANDINS = str(Path(__file__).resolve().parent.parent / "standins")

# The stand-ins of the host framework and the market-data client are only
# ever on sys.path for the tests and the demo, never installed.
if STANDINS not in sys.path:
    sys.path.insert(0, STANDINS)


# ---------------------------------------------------------------- fresh interpreters


def run_python(code, check=True):
    """Run `code` in a fresh interpreter that sees the stand-ins and the tests' modules.

    Importing the placeholder module changes the host for the rest of the
    process, so import-time behaviour is tested this way.
    """
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (STANDINS, TESTS, env.get("PYTHONPATH")) if p)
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


# ---------------------------------------------------------------- the two implementations


@pytest.fixture(params=["compiled", "model"])
def validator_impl(request):
    """`taloren_mod_convertible.validator`, or its twin `validator_model`."""
    import validator_doubles

    return validator_doubles.IMPLEMENTATIONS[request.param]


@pytest.fixture(params=["compiled", "model"])
def dummy_impl(request):
    """`taloren_mod_convertible.dummy`, or its twin `dummy_model`; the host's
    blocked order functions route convertible bonds to the one given."""
    import dummy_doubles

    module = dummy_doubles.IMPLEMENTATIONS[request.param]
    with dummy_doubles.handlers_of(module):
        yield module


# ---------------------------------------------------------------- the validator's put cache and user log


@pytest.fixture(autouse=True)
def clear_put_cache():
    """The put cache is class-wide: no test sees another's entries, whichever
    file it is in and whether or not it names this fixture."""
    from taloren_mod_convertible.validator import ConvertibleValidator
    from validator_model import ConvertibleValidator as Model

    for cls in (ConvertibleValidator, Model):
        cls._get_put_info.cache_clear()
    yield
    for cls in (ConvertibleValidator, Model):
        cls._get_put_info.cache_clear()


@pytest.fixture
def user_log(monkeypatch):
    """Both validators warn into one list of texts instead of the host's log."""
    import validator_doubles

    log = validator_doubles.WarningLog()
    for module in validator_doubles.IMPLEMENTATIONS.values():
        monkeypatch.setattr(module, "user_system_log", log)
    return log


# ---------------------------------------------------------------- the placeholder module's globals


@pytest.fixture
def permission_error(monkeypatch, dummy_impl):
    """Sets `PERMISSION_ERROR` on the implementation under test, for this test only."""

    def set_to(value):
        monkeypatch.setattr(dummy_impl, "PERMISSION_ERROR", value)
        return value
    return set_to


@pytest.fixture
def denied(permission_error):
    """A Denied instance as PERMISSION_ERROR of the implementation under test."""
    from helpers import Denied

    return permission_error(Denied("no convertible data"))


@pytest.fixture
def client(monkeypatch, dummy_impl):
    """Installs a substitute client module as the implementation's `peltari`."""
    import dummy_doubles

    def install(answer=dummy_doubles.IDS, keep_requests=True):
        return dummy_doubles.install_client(monkeypatch, dummy_impl, answer, keep_requests)
    return install


# ---------------------------------------------------------------- hostile conditions
#
# `--gc-stress` (or TMC_GC_STRESS=1) runs the session with a collection at
# nearly every allocation, so the collector runs inside the host callbacks
# while the modules hold borrowed references; fresh interpreters started by
# run_python get the same threshold through a sitecustomize. `--stress N`
# (or TMC_STRESS=N) runs the thread and signal stress tests N times longer;
# `--stateful-examples N` (or TMC_STATEFUL_EXAMPLES=N) runs the host-changes
# state machine for N examples.

_GC_STRESS_SITE = "import gc\ngc.set_threshold(1)\n"


def pytest_addoption(parser):
    group = parser.getgroup("hostile conditions")
    group.addoption("--gc-stress", action="store_true", default=os.environ.get("TMC_GC_STRESS") == "1",
                    help="collect garbage at (nearly) every allocation for the whole session")
    group.addoption("--stress", type=int, metavar="N", default=int(os.environ.get("TMC_STRESS", "1")),
                    help="multiply the rounds of the stress tests by N")
    group.addoption("--stateful-examples", type=int, metavar="N",
                    default=int(os.environ.get("TMC_STATEFUL_EXAMPLES", "0")) or None,
                    help="run the host-changes state machine for N examples")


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
