"""The deployment self-check, ``python -m taloren_mod_convertible``, run as a deployer runs it."""

import json
import os
import re
import subprocess
import sys
import textwrap
from importlib import metadata

import pytest

import taloren_mod_convertible
import taloren_mod_convertible.__main__ as selfcheck
from conftest import STANDINS

THIS_CPYTHON = "CPython {}.{}".format(*sys.version_info[:2])


def run_selfcheck(cwd, path=(STANDINS,), prelude=""):
    """Run the self-check in a fresh interpreter whose sys.path has `path` in front.

    `prelude` runs first, in the same interpreter (to hide a module, say).
    """
    code = textwrap.dedent(prelude) + textwrap.dedent("""
        import runpy
        runpy.run_module("taloren_mod_convertible", run_name="__main__", alter_sys=True)
    """)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(str(p) for p in path)
    return subprocess.run(
        [sys.executable, "-c", code], cwd=str(cwd), env=env,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=120,
    )


def lines_of(proc):
    return dict(
        (line.split()[1], line.split(None, 2)[0]) for line in proc.stdout.splitlines()[1:] if line.startswith("  ")
    )


def test_on_the_standins_everything_needed_is_there(tmp_path):
    proc = run_selfcheck(tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stderr == ""
    header, supports, *rest = proc.stdout.splitlines()
    assert header.startswith("taloren_mod_convertible {} ({}), built for {};".format(
        taloren_mod_convertible.__version__, selfcheck.build_record(), THIS_CPYTHON))
    assert supports.startswith("supports CPython 3.8 to 3.15; ")
    assert lines_of(proc) == {
        "taloren": "warning", "peltari": "warning",  # named as the stand-ins they are
        "pandas": "ok", "validator": "ok", "dummy": "ok",
        "conversion": "warning",  # the shipped data.py knows no prices
    }
    assert "the project's stand-in of the host framework" in proc.stdout
    assert rest[-1] == "ready"


def test_the_build_recorded_its_commit():
    """Built from a checkout, or from an sdist that carries the record: the commit and the tree's state."""
    from taloren_mod_convertible import _build_info

    assert re.fullmatch("[0-9a-f]{40}", _build_info.commit)
    assert _build_info.clean in (True, False)
    assert selfcheck.build_record().startswith("commit " + _build_info.commit + ", ")


@pytest.mark.parametrize("argv", [["--help"], ["-h"]])
def test_help_describes_and_checks_nothing(argv, capsys):
    with pytest.raises(SystemExit) as info:
        selfcheck.main(argv)
    assert info.value.code == 0
    out = capsys.readouterr().out
    assert out.startswith("usage: python -m taloren_mod_convertible")
    assert "Self-check of a deployment" in out and "ready" not in out


def test_the_version_in_the_metadata_is_the_one_in_the_package():
    assert metadata.version("taloren-mod-convertible") == taloren_mod_convertible.__version__


def test_a_development_build_names_its_commit_in_its_version():
    """So that two builds of different commits install over each other; an editable install's record moves on
    with its rebuilds, its metadata does not."""
    from taloren_mod_convertible import _build_info

    version = metadata.version("taloren-mod-convertible")
    public, _, label = version.partition("+")
    if ".dev" not in public:
        pytest.skip("a release build: {}".format(version))
    direct_url = json.loads(metadata.distribution("taloren-mod-convertible").read_text("direct_url.json") or "{}")
    if direct_url.get("dir_info", {}).get("editable"):
        pytest.skip("an editable install")
    assert _build_info.commit, "a development build without a record of its commit"
    assert label.split(".") == ["g" + _build_info.commit[:12]] + ([] if _build_info.clean else ["dirty"])


def link_standins(folder, names):
    for name in names:
        os.symlink(os.path.join(STANDINS, name), str(folder / name))
    return folder


# (stand-ins on the path, module hidden in the interpreter, the one failure line, lines marked MISSING)
ABSENT = [
    pytest.param(["taloren"], None, "NOT READY, missing: peltari (the market-data client)",
                 {"peltari", "validator", "dummy"}, id="data-client"),
    pytest.param(["peltari"], None, "NOT READY, missing: taloren (the host framework)",
                 {"taloren", "validator", "dummy", "data"}, id="host"),
    pytest.param([], None, "NOT READY, missing: taloren (the host framework); peltari (the market-data client)",
                 {"taloren", "peltari", "validator", "dummy", "data"}, id="host-and-client"),
    pytest.param(["taloren", "peltari"], "pandas", "NOT READY, missing: pandas (the data-frame library)",
                 {"pandas", "validator"}, id="pandas"),  # dummy does without pandas
]


@pytest.mark.parametrize("present, hidden, failure, missing", ABSENT)
def test_a_missing_part_fails_with_one_line_naming_it(tmp_path, present, hidden, missing, failure):
    folder = tmp_path / "path"
    folder.mkdir()
    # None in sys.modules makes an import fail as if the module were not installed.
    prelude = "import sys; sys.modules[{!r}] = None\n".format(hidden) if hidden else ""
    proc = run_selfcheck(tmp_path, path=[link_standins(folder, present)], prelude=prelude)
    assert proc.returncode == 1
    assert proc.stderr.splitlines() == [failure]
    assert {k for k, v in lines_of(proc).items() if v == "MISSING"} == missing


def own_data_module(folder, body):
    """A package data module of a deployment, put in place before the validator imports it."""
    (folder / "deployment_data.py").write_text(textwrap.dedent(body))
    return """
        import sys
        sys.path.insert(0, {!r})
        import deployment_data
        sys.modules["taloren_mod_convertible.data"] = deployment_data
    """.format(str(folder))


def test_a_deployment_that_supplies_prices_gets_no_warning(tmp_path):
    prelude = own_data_module(tmp_path, """
        from taloren.model.instrument import Instrument
        PRICES = {"110001.XSHG": 10.52}

        def get_conversion_price(order_book_id, date):
            return PRICES.get(order_book_id)
    """)
    proc = run_selfcheck(tmp_path, prelude=prelude)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert lines_of(proc)["conversion"] == "ok"
    assert "from deployment_data.get_conversion_price" in proc.stdout


def test_a_data_module_without_instrument_stops_the_validator(tmp_path):
    prelude = own_data_module(tmp_path, """
        def get_conversion_price(order_book_id, date):
            return 10.0
    """)
    proc = run_selfcheck(tmp_path, prelude=prelude)
    assert proc.returncode == 1
    assert lines_of(proc)["validator"] == "MISSING"
    [failure] = proc.stderr.splitlines()
    assert failure.startswith("NOT READY, missing: module validator (ImportError: cannot import name 'Instrument'")


def test_modules_built_for_another_cpython_are_named(tmp_path):
    # As if the wheel of another CPython had been installed: the package holds
    # only that version's modules.
    other = "38" if sys.version_info[:2] != (3, 8) else "313"
    for name in ("validator", "dummy"):
        (tmp_path / "{}.cpython-{}-x86_64-linux-gnu.so".format(name, other)).write_bytes(b"")
    code = textwrap.dedent("""
        import sys
        import taloren_mod_convertible
        import taloren_mod_convertible.__main__ as selfcheck
        taloren_mod_convertible.__path__[:] = [{!r}]
        sys.exit(selfcheck.main())
    """).format(str(tmp_path))
    env = dict(os.environ, PYTHONPATH=STANDINS)
    proc = subprocess.run([sys.executable, "-c", code], cwd=str(tmp_path), env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
    built = "CPython {}.{}".format(other[0], other[1:])
    assert proc.returncode == 1
    assert "built for {};".format(built) in proc.stdout.splitlines()[0]
    assert "compiled modules for this {} (they are built for {})".format(THIS_CPYTHON, built) in proc.stderr


def test_it_sends_nothing_to_the_data_service_and_calls_no_order_function(tmp_path):
    proc = run_selfcheck(tmp_path, prelude="""
        import atexit
        import peltari
        import taloren.apis.api_abstract as api

        put_lookups = []
        real_get_put_info = peltari.convertible.get_put_info
        peltari.convertible.get_put_info = lambda *a: put_lookups.append(a) or real_get_put_info(*a)
        orders = []
        for name in ("order", "order_to", "order_shares", "order_value", "order_target_value",
                     "order_percent", "order_target_percent", "exercise"):
            real = getattr(api, name)
            wrapped = lambda *a, _real=real, _name=name, **k: orders.append(_name) or _real(*a, **k)
            wrapped.register = real.register
            setattr(api, name, wrapped)

        @atexit.register
        def report():
            print("requests", peltari.client.calls, put_lookups, orders)
    """)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.splitlines()[-1] == "requests [] [] []"


def shipped(order_book_id, date):
    """Return the conversion price of ``order_book_id`` on ``date``, or ``None``."""
    return None


def bare_return(order_book_id, date):
    return


def only_pass(order_book_id, date):
    pass


PRICES = {"110001.XSHG": 10.52}


def looks_up(order_book_id, date):
    """The deployment's prices."""
    return PRICES.get(order_book_id)


def none_after_work(order_book_id, date):
    PRICES.get(order_book_id)
    return None


def no_docstring_constant(order_book_id, date):
    "a docstring"
    return 0


@pytest.mark.parametrize("func, expected", [
    (shipped, True),
    (bare_return, True),
    (only_pass, True),
    (looks_up, False),
    (none_after_work, False),
    (no_docstring_constant, False),
    (len, None),  # no source to read
])
def test_which_functions_know_no_prices(func, expected):
    assert selfcheck.knows_no_prices(func) is expected


def test_the_shipped_data_module_knows_no_prices():
    import taloren_mod_convertible.data as data

    assert selfcheck.knows_no_prices(data.get_conversion_price) is True
