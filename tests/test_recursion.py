"""Unbounded recursion through the modules' functions alone.

A Python body that ends up calling itself without end raises RecursionError
when the interpreter's limit is reached. The same recursion through the
compiled functions, with no Python frame between two levels, must do the
same, at the same depth, and not run the C stack out, also in a thread
started with a small stack: from 3.12 a Python frame takes no C stack, and
CPython's own C limit (10,000 levels on 3.13) lets C recursion run past a
megabyte. Each case runs in a fresh interpreter (a stack overflow kills it)
beside its Python twin.
"""

import functools
import itertools
import operator
import sys
import types

import pytest

from taloren.const import INSTRUMENT_TYPE, POSITION_EFFECT
from taloren.data.data_proxy import DataProxy
from taloren.environment import Environment
from taloren.portfolio import Portfolio

from validator_doubles import BOND, bond, buy_open

CASES = {
    # An opening order whose check is the ruling itself.
    "ruling calls itself": """
        from taloren.const import POSITION_EFFECT
        from validator_doubles import BOND, bond, buy_open, host_env
        Validator = impl.ConvertibleValidator
        class Looping(Validator):
            _can_submit_open_order = Validator.can_submit_order
        attempt = lambda: Looping(host_env([bond()])).can_submit_order(buy_open(BOND))
    """,
    # super(DummyInstrument, self) where the global names a subclass: the
    # inherited __init__ finds itself again.
    "initialiser finds itself": """
        class Sub(impl.DummyInstrument):
            pass
        impl.DummyInstrument = Sub
        attempt = lambda: Sub("110001.XSHG")
    """,
    # The same for the metaclass's __new__.
    "metaclass finds itself": """
        class SubMeta(impl.DummyInstrumentMeta):
            pass
        impl.DummyInstrumentMeta = SubMeta
        attempt = lambda: SubMeta("Sub", (impl.Instrument,), {})
    """,
    # Each store generator's client answers a chain over the next, unstarted
    # one, and every lookup is a C callable: advancing the first advances
    # them all, one inside the other, with no Python frame between.
    "generators advance one another": """
        import functools, itertools, types
        store = impl.DummyInstrumentStore()
        gens = [store.get_all_instruments() for _ in range(80000)]
        clients = [types.SimpleNamespace(execute=functools.partial(itertools.chain, g)) for g in gens[1:]]
        impl.peltari = types.SimpleNamespace(client=types.SimpleNamespace(get_client=iter(clients).__next__))
        attempt = lambda: next(gens[0])
    """,
}

MODULE = {"ruling calls itself": "validator", "initialiser finds itself": "dummy", "metaclass finds itself": "dummy",
          "generators advance one another": "dummy"}

# Where the attempt runs: the main thread, or a thread with a 1 MiB stack,
# which the Python twins' recursion fits in on every version.
STACKS = {"main thread": 0, "1 MiB thread": 1 << 20}


def instrumented():
    """Whether the compiled modules are built with AddressSanitizer (the
    sanitizer jobs of .ci/run): their unoptimised, instrumented frames are
    several times larger, so their thread gets 16 times the stack."""
    import taloren_mod_convertible.validator as compiled
    with open(compiled.__file__, "rb") as f:
        return b"__asan_init" in f.read()

RUN = """
    import os, sys, threading, time
    sys.path.insert(0, {tests!r})
{setup}
{case}
    def cut_off(ident, frames):
        # A recursion the interpreter does not stop is ended here, once it is
        # far deeper than the limit, before it takes all memory.
        while True:
            time.sleep(0.05)
            frame = sys._current_frames().get(ident)
            depth = 0
            while frame is not None and depth <= frames:
                frame, depth = frame.f_back, depth + 1
            if depth > frames:
                print("unbounded", flush=True)
                os._exit(0)

    def run():
        threading.Thread(target=cut_off, args=(threading.get_ident(), 20 * sys.getrecursionlimit()),
                         daemon=True).start()
        try:
            attempt()
        except RecursionError as exc:
            print("RecursionError", str(exc).startswith("maximum recursion depth exceeded"))
        else:
            print("returned")

    if {stack}:
        threading.stack_size({stack})
        worker = threading.Thread(target=run)
        worker.start()
        worker.join()
    else:
        run()
"""

# A function that calls itself as DummyInstrumentMeta.__new__ calls the next
# __new__, with *args and **kwargs: 3.15 enters a Python function called so
# without counting its frame (its CALL_FUNCTION_EX specialised for Python
# functions, gh-142982), and the Python twin's recursion is not stopped.
STAR_CALL = """
    def f(*args, **kwargs):
        return f(*args, **kwargs)
    attempt = lambda: f(1, x=2)
"""


def indent(text):
    import textwrap
    return textwrap.indent(textwrap.dedent(text), "    ")


def outcome(setup, case, stack):
    import os
    from conftest import run_python
    code = RUN.format(tests=os.path.dirname(os.path.abspath(__file__)), setup=indent(setup), case=indent(case),
                      stack=stack)
    proc = run_python(code, check=False)
    return proc.returncode, proc.stdout, proc.stderr[-2000:]


@pytest.fixture(scope="module")
def star_calls_bounded():
    """What this interpreter does with a Python function that calls itself
    with *args and **kwargs, alone."""
    returncode, stdout, stderr = outcome("", STAR_CALL, 0)
    assert returncode == 0 and stdout in ("RecursionError True\n", "unbounded\n"), stderr
    return stdout == "RecursionError True\n"


@pytest.mark.parametrize("stack", list(STACKS))
@pytest.mark.parametrize("case", sorted(CASES))
@pytest.mark.parametrize("impl", ["python", "compiled"])
def test_endless_recursion_raises_recursion_error(case, impl, stack, star_calls_bounded):
    import hostile
    size = STACKS[stack] * (16 if impl == "compiled" and instrumented() else 1)
    returncode, stdout, stderr = outcome(hostile.IMPORTS[MODULE[case], impl], CASES[case], size)
    # The compiled functions count toward the limit even where the
    # interpreter does not count the Python twin's calls.
    bounded = impl == "compiled" or case != "metaclass finds itself" or star_calls_bounded
    assert (returncode, stdout) == (0, "RecursionError True\n" if bounded else "unbounded\n"), stderr


class CountingProxy(DataProxy):
    def __init__(self, instruments):
        super(CountingProxy, self).__init__(instruments)
        self.calls = 0

    def instruments(self, order_book_id):
        self.calls += 1
        return super(CountingProxy, self).instruments(order_book_id)


def depth():
    frame, n = sys._getframe(1), 0
    while frame is not None:
        frame, n = frame.f_back, n + 1
    return n


def looping_levels(module, limit):
    """How many levels of the looping ruling run (each asks the data proxy
    once) before RecursionError, `limit` levels above the caller; and its message."""
    Validator = module.ConvertibleValidator

    class Looping(Validator):
        _can_submit_open_order = Validator.can_submit_order

    proxy = CountingProxy([bond()])
    v = Looping(Environment(proxy, Portfolio(), None))
    order = buy_open(BOND)
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(depth() + limit)
    try:
        with pytest.raises(RecursionError) as raised:
            v.can_submit_order(order)
    finally:
        sys.setrecursionlimit(old)
    return proxy.calls, str(raised.value)


@pytest.mark.parametrize("limit", [150, 400])
def test_recursion_stops_at_the_depth_python_reaches(limit):
    """The compiled ruling and its model, under the same limit: as many
    levels as the Python body gets, and its message (compiled only against
    the model)."""
    import taloren_mod_convertible.validator as compiled
    import validator_model
    assert looping_levels(compiled, limit) == looping_levels(validator_model, limit)


# ---------------------------------------------------------------- recursion through C alone

# The looping ruling on a host whose every part is C: a SimpleNamespace
# environment and order, and an instrument lookup that is a partial of next()
# over a finite repeat, whose length hint says how many lookups were made.
# Between two levels of the compiled ruling no Python frame runs, so at the
# Python limit only its own count can stop it.
def c_only(module, cap):
    """(ruling, order, how many lookups were made) of the looping ruling of
    `module` on that host, whose lookups run out after `cap`."""
    ins = types.SimpleNamespace(type=INSTRUMENT_TYPE.CONVERTIBLE)
    lookups = itertools.repeat(ins, cap)
    env = types.SimpleNamespace(data_proxy=types.SimpleNamespace(instruments=functools.partial(next, lookups)))
    order = types.SimpleNamespace(order_book_id=BOND, position_effect=POSITION_EFFECT.OPEN)
    Validator = module.ConvertibleValidator

    class Looping(Validator):
        _can_submit_open_order = Validator.can_submit_order

    # Once the repeat runs out, next() answers the order book id: a ruling
    # that got that far was not stopped.
    return Looping(env).can_submit_order, order, lambda: cap - operator.length_hint(lookups)


def plain(cap, default):
    """The same recursion as one plain Python function, called with all its
    arguments or with one left to its default, as the ruling is."""
    lookups = itertools.repeat(types.SimpleNamespace(type=None), cap)
    instruments = functools.partial(next, lookups)

    if default:
        def ruling(order, account=None):
            instruments(order).type
            return ruling(order)
    else:
        def ruling(order):
            instruments(order).type
            return ruling(order)
    return ruling, "110001.XSHG", lambda: cap - operator.length_hint(lookups)


def levels_under(limit, scene):
    """How many levels run `limit` levels above the caller, and how it ended."""
    ruling, order, made = scene
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(depth() + limit)
    try:
        ruling(order)
    except (RecursionError, AttributeError) as exc:
        ended = "%s: %s" % (type(exc).__name__, exc)
    finally:
        sys.setrecursionlimit(old)
    return made(), ended


@pytest.mark.parametrize("limit", [50, 400])
def test_recursion_through_c_alone_stops_at_the_depth_python_reaches(limit):
    """Levels and message of the compiled ruling against the model's, under
    the same limit (the model's levels are Python frames)."""
    import taloren_mod_convertible.validator as compiled
    import validator_model
    cap = 4 * limit
    got = levels_under(limit, c_only(compiled, cap))
    model = levels_under(limit, c_only(validator_model, cap))
    if model[0] == cap:
        # This interpreter lets the model's calls, which leave `account` to
        # its default, past the limit (3.13.0): a plain function called so
        # runs past it too, and one given every argument stops where the
        # compiled ruling must.
        assert levels_under(limit, plain(cap, default=True))[0] == cap
        assert got == levels_under(limit, plain(cap, default=False))
    else:
        assert got == model
    assert got[0] < cap


# Recursions of compiled calls alone under a Python limit far above what the
# C stack takes: each defines `attempt`, and `made`, how many levels ran, or None.
HIGH_LIMIT_CASES = {
    # Each level also calls next() and compares, which CPython counts as C
    # levels of its own at the depth ours have reached.
    "ruling through C alone": """
        import taloren_mod_convertible.validator as impl
        from test_recursion import c_only
        ruling, order, made = c_only(impl, 10 ** 6)
        attempt = lambda: ruling(order)
    """,
    # Nothing between two levels that CPython counts: the compiled count alone stops it.
    "initialiser finds itself": """
        import taloren_mod_convertible.dummy as impl
        class Sub(impl.DummyInstrument):
            pass
        impl.DummyInstrument = Sub
        attempt, made = lambda: Sub("110001.XSHG"), None
    """,
}

HIGH_LIMIT = """
import sys
{setup}
sys.setrecursionlimit(200000)
try:
    import _testinternalcapi
    left = _testinternalcapi.get_c_recursion_remaining()
except (ImportError, AttributeError):
    left = None
try:
    attempt()
except RecursionError as exc:
    print(made and made(), left, exc)
else:
    print("returned")
"""


@pytest.mark.skipif(sys.version_info < (3, 12), reason="up to 3.11 one count serves Python frames and C calls alike")
@pytest.mark.parametrize("case", list(HIGH_LIMIT_CASES))
def test_recursion_of_compiled_calls_stops_at_the_c_limit_above_a_high_python_limit(python, case):
    """With the Python limit far above what the C stack takes, the C stack
    guard ends the recursion, in the main thread (compiled only: the model's
    Python frames take no C stack). On 3.12 and 3.13 the guard counts C
    levels, and the ruling runs exactly as many as are left."""
    import textwrap
    proc = python(HIGH_LIMIT.format(setup=textwrap.dedent(HIGH_LIMIT_CASES[case])))
    made, left, message = proc.stdout.strip().split(" ", 2)
    assert message.endswith(" while calling a Python object"), proc.stdout
    if made != "None" and left != "None" and sys.version_info < (3, 14):
        # The count read by a call that CPython counts as one C level itself.
        assert int(made) == int(left) + 1
