"""Unbounded recursion through the modules' functions alone.

A Python body that ends up calling itself without end raises RecursionError
when the interpreter's limit is reached. The same recursion through the
compiled functions, with no Python frame between two levels, must do the
same and not run the C stack out. Each case runs in a fresh interpreter
(a stack overflow kills it) beside its Python twin.
"""

import pytest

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

RUN = """
    import sys
    sys.path.insert(0, {tests!r})
{setup}
{case}
    try:
        attempt()
    except RecursionError as exc:
        print("RecursionError", str(exc).startswith("maximum recursion depth exceeded"))
    else:
        print("returned")
"""


def indent(text):
    import textwrap
    return textwrap.indent(textwrap.dedent(text), "    ")


@pytest.mark.parametrize("case", sorted(CASES))
@pytest.mark.parametrize("impl", ["python", "compiled"])
def test_endless_recursion_raises_recursion_error(case, impl):
    import os
    from conftest import run_python
    import hostile
    code = RUN.format(tests=os.path.dirname(os.path.abspath(__file__)),
                      setup=indent(hostile.IMPORTS[MODULE[case], impl]), case=indent(CASES[case]))
    proc = run_python(code, check=False)
    assert (proc.returncode, proc.stdout) == (0, "RecursionError True\n"), proc.stderr[-2000:]
