"""Self-check of a deployment: ``python -m taloren_mod_convertible``.

Run it with the host's interpreter, where the host runs. It reports the
package's version, the commit it was built from (and whether that tree was
clean) and the CPython its modules were built for; what it supports; whether the host
framework, the market-data client and pandas import; whether both modules
import and the validator's class is made; and whether
``data.get_conversion_price`` is the shipped one that knows no prices. It exits
with 1, after one line saying what is missing, when anything needed is.

It is safe to run beside a live deployment: it runs in its own interpreter,
where importing ``dummy`` registers the placeholders on the host's order
functions for that process only. It sends no request to the data service (no
put lookup, no instrument list), calls no order function, reads no file but
the source of ``get_conversion_price``, writes none, and makes only a
validator with no environment and one placeholder instrument, which read
nothing from the host.

The host framework and the data client found on the path are named as
stand-ins when they are this project's (``standins/``, which the tests and
the demo use), not a real host's.
"""

import argparse
import ast
import importlib
import importlib.util
import inspect
import os
import platform
import re
import sys
import textwrap
from typing import Any, List, Optional, Tuple

import taloren_mod_convertible

PACKAGE = "taloren_mod_convertible"

# What the modules are written for. No release of the host is named: they
# rely on the module paths, names and calling forms that standins/ reproduces.
SUPPORTS = ("CPython 3.8 to 3.15; a taloren host and peltari client with the modules, names and calling "
            "forms of the stand-ins in standins/ (no release number of theirs is pinned)")

# (module, what it is to a deployer)
NEEDED = [
    ("taloren", "the host framework"),
    ("peltari", "the market-data client"),
    ("pandas", "the data-frame library"),
]


class Report:
    def __init__(self) -> None:
        self.missing: List[str] = []
        self.absent: List[str] = []  # needed modules that did not import

    def line(self, status: str, what: str, detail: str) -> None:
        print("  {:<8} {:<22} {}".format(status, what, detail))

    def ok(self, what: str, detail: str) -> None:
        self.line("ok", what, detail)

    def warn(self, what: str, detail: str) -> None:
        self.line("warning", what, detail)

    def fail(self, what: str, detail: str, summary: str) -> None:
        self.line("MISSING", what, detail)
        self.missing.append(summary)

    def fail_import(self, what: str, exc: BaseException) -> None:
        """A module of the package that does not import; said once if a needed module is the cause."""
        name = getattr(exc, "name", None) or ""
        cause = name.split(".")[0]
        if isinstance(exc, ModuleNotFoundError) and cause in self.absent:
            self.line("MISSING", what, "cannot import without {}".format(cause))
        else:
            self.fail(what, "does not import ({})".format(_error(exc)), "module {} ({})".format(what, _error(exc)))


def _error(exc: BaseException) -> str:
    return "{}: {}".format(type(exc).__name__, exc)


def _import(name: str) -> Tuple[Optional[Any], Optional[BaseException]]:
    try:
        return importlib.import_module(name), None
    except Exception as exc:  # anything a broken installation raises
        return None, exc


def built_for() -> str:
    """The CPython that the compiled modules in the package were built for."""
    tags = set()
    for folder in taloren_mod_convertible.__path__:
        try:
            names = os.listdir(folder)
        except OSError:
            continue
        for name in names:
            m = re.match(r"(?:validator|dummy)\.cpython-(\d)(\d+)", name)
            if m:
                tags.add("CPython {}.{}".format(m.group(1), m.group(2)))
    if not tags:
        # An editable install keeps its modules in the build tree.
        spec = importlib.util.find_spec(PACKAGE + ".validator")
        if spec is not None and spec.origin:
            m = re.search(r"\.cpython-(\d)(\d+)", spec.origin)
            if m:
                tags.add("CPython {}.{}".format(m.group(1), m.group(2)))
    return ", ".join(sorted(tags)) or "no compiled modules found"


def knows_no_prices(func: Any) -> Optional[bool]:
    """Whether ``func`` is a function whose body only answers None, as the shipped one.

    None when its source cannot be read.
    """
    try:
        source = textwrap.dedent(inspect.getsource(func))
        tree = ast.parse(source)
    except (OSError, TypeError, SyntaxError):
        return None
    if not tree.body or not isinstance(tree.body[0], (ast.FunctionDef, ast.AsyncFunctionDef)):
        return None
    body = list(tree.body[0].body)
    if body and isinstance(body[0], ast.Expr) and isinstance(getattr(body[0], "value", None), ast.Constant) \
            and isinstance(body[0].value.value, str):
        body = body[1:]  # the docstring
    if len(body) != 1:
        return False
    stmt = body[0]
    if isinstance(stmt, ast.Pass):
        return True
    return isinstance(stmt, ast.Return) and (
        stmt.value is None or (isinstance(stmt.value, ast.Constant) and stmt.value.value is None))


def build_record() -> str:
    """The commit the package was built from and whether the tree was clean, as the build recorded them."""
    try:
        from taloren_mod_convertible import _build_info  # type: ignore[attr-defined]
    except ImportError:
        return "commit unknown (no build record)"
    commit = getattr(_build_info, "commit", None)
    clean = getattr(_build_info, "clean", None)
    if not commit:
        return "commit unknown"
    state = {True: "clean tree", False: "tree with uncommitted changes"}.get(clean, "tree state unknown")
    return "commit {}, {}".format(commit, state)


def check(report: Report) -> None:
    # First: in an editable install this import is what rebuilds, and the record with it.
    validator, validator_exc = _import(PACKAGE + ".validator")
    running = "{} {}".format(platform.python_implementation(), platform.python_version())
    made_for = built_for()
    print("{} {} ({}), built for {}; running on {}".format(
        PACKAGE, taloren_mod_convertible.__version__, build_record(), made_for, running))
    print("supports {}".format(SUPPORTS))
    this = "CPython {}.{}".format(*sys.version_info[:2])
    if platform.python_implementation() != "CPython" or this not in made_for.split(", "):
        report.fail("compiled modules", "built for {}, not for this {}".format(made_for, running),
                    "compiled modules for this {} (they are built for {})".format(this, made_for))

    for name, what in NEEDED:
        module, exc = _import(name)
        if module is None:
            report.fail(name, "does not import ({})".format(_error(exc)), "{} ({})".format(name, what))
            report.absent.append(name)
        else:
            version = getattr(module, "__version__", None)
            where = os.path.dirname(getattr(module, "__file__", None) or "") or "?"
            if getattr(module, "__standin__", False):
                report.warn(name, "the project's stand-in of {} at {}, not a real one".format(what, where))
            else:
                report.ok(name, "{} {}".format(what, version) if version else "{} at {}".format(what, where))

    if validator is None:
        report.fail_import("validator", validator_exc)
    else:
        try:
            cls = validator.ConvertibleValidator
            cls(None)  # stores the environment and reads nothing
        except Exception as exc:
            report.fail("validator", "ConvertibleValidator is not made ({})".format(_error(exc)),
                        "ConvertibleValidator ({})".format(_error(exc)))
        else:
            report.ok("validator", "ConvertibleValidator made (metaclass {}, base {})".format(
                type(cls).__name__, ", ".join(b.__name__ for b in cls.__bases__)))

    dummy, exc = _import(PACKAGE + ".dummy")
    if dummy is None:
        report.fail_import("dummy", exc)
    else:
        try:
            placeholder = dummy.DummyInstrument("SELFCHECK")
            answer = (placeholder.order_book_id, placeholder.symbol, placeholder.type)
            expected = ("SELFCHECK", "SELFCHECK", dummy.INSTRUMENT_TYPE.CONVERTIBLE)
            if answer != expected:
                raise ValueError("a placeholder answers {!r}, not {!r}".format(answer, expected))
        except Exception as exc:
            report.fail("dummy", "placeholders do not work ({})".format(_error(exc)),
                        "DummyInstrument ({})".format(_error(exc)))
        else:
            report.ok("dummy", "imported; blocks convertible-bond orders in this process only")

    data, exc = _import(PACKAGE + ".data")
    if data is None:
        report.fail_import("data", exc)
        return
    if not hasattr(data, "get_conversion_price"):
        report.fail("data", "has no get_conversion_price", "get_conversion_price in module data")
        return
    func = data.get_conversion_price
    where = "{}.{}".format(getattr(func, "__module__", "?"), getattr(func, "__qualname__", "?"))
    shipped = knows_no_prices(func)
    if shipped:
        report.warn("conversion prices", "the shipped data.get_conversion_price knows none: conversions are "
                    "refused unless the start-up code rebinds validator.get_conversion_price")
    elif shipped is None:
        report.ok("conversion prices", "{} (its source cannot be read)".format(where))
    else:
        report.ok("conversion prices", "from {}".format(where))


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m " + PACKAGE, description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.parse_args(argv)
    report = Report()
    check(report)
    if report.missing:
        print("NOT READY, missing: {}".format("; ".join(report.missing)), file=sys.stderr)
        return 1
    print("ready")
    return 0


if __name__ == "__main__":
    sys.exit(main())
