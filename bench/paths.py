"""The measured paths and the five implementations of each.

Implementations:

- ours: the installed `taloren_mod_convertible` (whatever is in the running environment);
- py: the pure-Python twins, tests/validator_model.py and tests/dummy_model.py;
- cython: those same files compiled by Cython 3 (bench/build.py);
- floor: the host operations alone, from C (bench/floor.c); admitted rulings, cancel and raise_error only;
- limit: the same with the interpreter's caches (bench/limit.c); the same paths.

`runner(impl, path)` sets one implementation up on a fresh host, checks that it
takes the intended path (it admits, or raises PermissionError, or yields
placeholders of its own class), and returns `run(n)`, which makes n calls
(for the listing, lists n placeholders) in a loop of its own: each
implementation gets a fresh copy of the loop's code, so the interpreter's
inline caches at the call site see one implementation only, also when the
implementations are timed by turns in one process.

Counting entry point, used by compare.py under valgrind:

    python bench/paths.py --count IMPL PATH N --build-dir DIR
"""

import argparse
import gc
import os
import sys
from importlib.machinery import EXTENSION_SUFFIXES
from itertools import repeat
from pathlib import Path
from types import SimpleNamespace

sys.path.insert(0, str(Path(__file__).resolve().parent))

# The heap's layout, shifted by BENCH_LAYOUT=k before anything else is
# allocated: k more objects of each small size and a block of k × 4,160
# bytes, kept alive, move what comes after them by a different amount in
# each size class. Cache misses depend on where the hot objects lie (which
# first-level sets they share), and that changes with anything that
# allocates first, down to the number of files in a folder on sys.path; a
# count over several layouts is what a change of the code itself moves.
_LAYOUT = int(os.environ.get("BENCH_LAYOUT") or 0)
_LAYOUT_PAD = ([bytes(size) for size in range(0, 496, 16) for _ in range(_LAYOUT)], bytearray(4160 * _LAYOUT))

import host  # noqa: E402  (puts standins/, tests/ and bench/ on sys.path)
from host import BOND, INSTRUMENT_TYPE, ORDERS  # noqa: E402

IMPLS = ("ours", "py", "cython", "floor", "limit")

# (label, key, implementations that have it)
PATHS = (
    ("stock order", "stock", IMPLS),
    ("open admit", "open", IMPLS),
    ("convert admit", "convert", IMPLS),
    ("put admit, cached", "put", IMPLS),
    ("open refusal", "open_refused", IMPLS[:3]),
    ("cancel", "cancel", IMPLS),
    ("raise_error", "raise_error", IMPLS),
    ("blocked order function", "blocked_order", IMPLS[:3]),
    ("blocked property", "blocked_property", IMPLS[:3]),
    ("placeholder construction", "placeholder", IMPLS[:3]),
    ("listing, per placeholder", "listing", IMPLS[:3]),
)
KEYS = tuple(key for _, key, _ in PATHS)

# One loop per kind of path; `n` calls, nothing else in the body.
LOOPS = {
    "submit": "def loop(n, v, order):\n"
              "    for _ in repeat(None, n):\n"
              "        v.can_submit_order(order)\n",
    "cancel": "def loop(n, v, order):\n"
              "    for _ in repeat(None, n):\n"
              "        v.can_cancel_order(order)\n",
    "raise": "def loop(n, raise_error):\n"
             "    for _ in repeat(None, n):\n"
             "        try:\n"
             "            raise_error()\n"
             "        except PermissionError:\n"
             "            pass\n",
    "order": "def loop(n, order, bond):\n"
             "    for _ in repeat(None, n):\n"
             "        try:\n"
             "            order(bond, 100)\n"
             "        except PermissionError:\n"
             "            pass\n",
    "property": "def loop(n, ins):\n"
                "    for _ in repeat(None, n):\n"
                "        try:\n"
                "            ins.listed_date\n"
                "        except PermissionError:\n"
                "            pass\n",
    "construct": "def loop(n, cls, order_book_id):\n"
                 "    for _ in repeat(None, n):\n"
                 "        cls(order_book_id)\n",
    "listing": "def loop(store):\n"
               "    for _ in store.get_all_instruments():\n"
               "        pass\n",
}


def fresh_loop(kind):
    # repeat() rather than range(): past 256, range makes an int at every step.
    namespace = {"repeat": repeat}
    exec(compile(LOOPS[kind], "<bench loop {}>".format(kind), "exec"), namespace)
    return namespace["loop"]


# ---------------------------------------------------------------- implementations

_loaded = {}


def load(impl, build_dir=None):
    """The implementation's two modules, as a namespace with `validator` and `dummy`."""
    if impl in _loaded:
        return _loaded[impl]
    if impl in ("cython", "floor", "limit"):
        _compiled_on_path(build_dir)
    if impl == "ours":
        from taloren_mod_convertible import dummy, validator
    elif impl == "py":
        import dummy_model as dummy
        import validator_model as validator
    elif impl == "cython":
        import dummy_cy as dummy
        import validator_cy as validator
        for m in (dummy, validator):
            if not m.__file__.endswith(tuple(EXTENSION_SUFFIXES)):
                raise RuntimeError("{} is not compiled: {}".format(m.__name__, m.__file__))
    elif impl in ("floor", "limit"):
        validator, dummy = _from_c(impl)
    else:
        raise ValueError(impl)
    if impl in ("py", "cython"):
        dummy.block_host_functions()  # what the module's import does
    if impl not in ("floor", "limit"):
        validator.get_conversion_price = host.conversion_price
        dummy.PERMISSION_ERROR = PermissionError("convertible bonds are not covered by your data licence")
    _loaded[impl] = SimpleNamespace(validator=validator, dummy=dummy)
    return _loaded[impl]


def _compiled_on_path(build_dir):
    import build

    where = str(build.build(build_dir))
    if where not in sys.path:
        sys.path.insert(0, where)


def _from_c(impl):
    from functools import lru_cache
    from importlib import import_module

    bench_floor = import_module("bench_" + impl)
    import pandas as pd
    import validator_model
    from taloren.const import POSITION_EFFECT, SIDE
    from taloren.interface import AbstractFrontendValidator

    bench_floor.setup(INSTRUMENT_TYPE=INSTRUMENT_TYPE, POSITION_EFFECT=POSITION_EFFECT, SIDE=SIDE, pd=pd,
                      get_conversion_price=host.conversion_price,
                      PERMISSION_ERROR=PermissionError("convertible bonds are not covered by your data licence"))

    # A class like the module's: the same base, _env in the instance's dict,
    # the class-wide cache; the rulings are the C bodies, each a method, so
    # that can_submit_order looks the one it hands over to up on self.
    class ConvertibleValidator(AbstractFrontendValidator):
        _get_put_info = lru_cache(1024)(validator_model.ConvertibleValidator._get_put_info.__wrapped__)
        can_submit_order = bench_floor.can_submit_order
        can_cancel_order = bench_floor.can_cancel_order
        _can_submit_exercise_order = bench_floor._can_submit_exercise_order
        _can_submit_open_order = bench_floor._can_submit_open_order

        def __init__(self, env):
            self._env = env

    return SimpleNamespace(ConvertibleValidator=ConvertibleValidator), bench_floor


# ---------------------------------------------------------------- paths

def runner(impl, key, build_dir=None):
    ns = load(impl, build_dir)
    if key in ("stock", "open", "convert", "put", "open_refused", "cancel"):
        v = ns.validator.ConvertibleValidator(host.environment())
        order = ORDERS.get(key, ORDERS["stock"])
        expected = key != "open_refused"
        if not expected:
            # The message is made and the logger called; the logger, off,
            # writes nothing.
            from taloren.utils.logger import user_system_log

            user_system_log.disabled = True
        if key == "cancel":
            loop = fresh_loop("cancel")
            verdict = v.can_cancel_order(order)
        else:
            loop = fresh_loop("submit")
            verdict = v.can_submit_order(order)  # for a put, this call fills the cache
        if verdict is not expected:
            raise RuntimeError("{} does not {} the {} order: {!r}".format(
                impl, "admit" if expected else "refuse", key, verdict))
        return lambda n: loop(n, v, order)

    dummy = ns.dummy
    if key == "raise_error":
        loop = fresh_loop("raise")
        _expect_permission_error(impl, key, dummy.raise_error)
        return lambda n: loop(n, dummy.raise_error)

    if key == "blocked_order":
        from taloren.apis import api_abstract

        loop, bond = fresh_loop("order"), host.bond()
        order = api_abstract.order

        def run(n):
            # Every implementation registers itself; the one measured goes last.
            order.register(INSTRUMENT_TYPE.CONVERTIBLE)(dummy.raise_error)
            loop(n, order, bond)

        order.register(INSTRUMENT_TYPE.CONVERTIBLE)(dummy.raise_error)
        _expect_permission_error(impl, key, lambda: order(bond, 100))
        return run

    if key == "blocked_property":
        loop, ins = fresh_loop("property"), dummy.DummyInstrument(BOND)
        _expect_permission_error(impl, key, lambda: ins.listed_date)
        return lambda n: loop(n, ins)

    if key == "placeholder":
        loop, cls = fresh_loop("construct"), dummy.DummyInstrument
        if cls(BOND).order_book_id != BOND:
            raise RuntimeError("{}: a placeholder does not answer its id".format(impl))
        return lambda n: loop(n, cls, BOND)

    if key == "listing":
        import peltari

        loop, store = fresh_loop("listing"), dummy.DummyInstrumentStore()

        def run(n):
            peltari.client.convertible_ids = [BOND] * n
            loop(store)

        peltari.client.convertible_ids = [BOND] * 3
        listed = list(store.get_all_instruments())
        if len(listed) != 3 or not all(type(i) is dummy.DummyInstrument for i in listed):
            raise RuntimeError("{}: the store does not list its own placeholders".format(impl))
        return run

    raise ValueError(key)


def _expect_permission_error(impl, key, fn):
    try:
        fn()
    except PermissionError:
        return
    raise RuntimeError("{}: {} does not raise PermissionError".format(impl, key))


def count_main(impl, key, n, build_dir):
    """One process of a count: set up, warm up, then run n calls with callgrind's instrumentation on (if it can be)."""
    _compiled_on_path(build_dir)
    import bench_floor

    run = runner(impl, key, build_dir)
    run(200)  # past the interpreter's specialisation warm-up
    gc.collect()
    gc.disable()
    bench_floor.callgrind_start()
    run(n)
    bench_floor.callgrind_stop()


def main():
    parser = argparse.ArgumentParser(description="One counted loop (used by compare.py).")
    parser.add_argument("--count", nargs=3, metavar=("IMPL", "PATH", "N"), required=True)
    parser.add_argument("--build-dir")
    args = parser.parse_args()
    impl, key, n = args.count
    count_main(impl, key, int(n), args.build_dir)


if __name__ == "__main__":
    main()
