"""Objects of the modules' own types after the collector's tp_clear.

The collector clears the objects of a dead reference cycle one by one, and
a finaliser that runs meanwhile can still reach a cleared one. Python's own
functions and generators stay safe then: every attribute, repr() and every
call either works or raises. Compiled-only: the models are Python objects.

The clear is made directly, through the type's tp_clear slot (ctypes), in a
fresh interpreter, since a fault here would end the process.
"""

import pytest

CLEAR_SLOT = """
import ctypes, sys

# tp_clear follows tp_flags, tp_doc and tp_traverse in every PyTypeObject
# from 3.8 to 3.15; the neighbours we can check confirm the layout.
WORD = ctypes.sizeof(ctypes.c_void_p)
FLAGS, BASICSIZE, CLEAR = 21 * WORD, 4 * WORD, 24 * WORD

def tp_clear(obj):
    t = id(type(obj))
    assert ctypes.c_ulong.from_address(t + FLAGS).value == type(obj).__flags__
    assert ctypes.c_ssize_t.from_address(t + BASICSIZE).value == type(obj).__basicsize__
    slot = ctypes.c_void_p.from_address(t + CLEAR).value
    assert slot
    assert ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(slot)(obj) == 0

def outcome(fn):
    try:
        value = fn()
    except Exception as exc:
        return type(exc).__name__
    return "ok"
"""

FUNCTION = CLEAR_SLOT + """
import inspect, pickle
from taloren_mod_convertible import dummy, validator

C = validator.ConvertibleValidator
targets = {
    "can_cancel_order": vars(C)["can_cancel_order"],
    "_get_put_info": vars(C)["_get_put_info"].__wrapped__,
    "raise_error": dummy.raise_error,
    "meta __new__": vars(dummy.DummyInstrumentMeta)["__new__"].__func__,
}
for label, fn in targets.items():
    fn.extra = 1  # a __dict__ to clear
    tp_clear(fn)
    r = repr(fn)
    assert r.startswith("<function  at "), r
    for attr in dir(fn):
        getattr(fn, attr)
    assert fn.__name__ == fn.__qualname__ == ""
    assert fn.__globals__ is None and fn.__defaults__ is None and fn.__dict__ == {}
    results = [outcome(call) for call in (
        lambda: fn(), lambda: fn(1, 2), lambda: fn(1, order=2), lambda: fn(**{"x": 1}),
        lambda: fn.__get__(C(None))(None), lambda: inspect.signature(fn), lambda: pickle.dumps(fn),
        lambda: setattr(fn, "__qualname__", "again"), lambda: fn.__reduce__())]
    print(label, results)
    assert results[:5] == ["RuntimeError"] * 5, results
print("done")
"""

GENERATOR = CLEAR_SLOT + """
import peltari.client
from taloren_mod_convertible import dummy

class Client:
    def execute(self, *args):
        return ["110001.XSHG", "110002.XSHG"]

peltari.client.get_client = lambda: Client()
for started in (False, True):
    gen = dummy.DummyInstrumentStore().get_all_instruments()
    if started:
        next(gen)
    tp_clear(gen)
    repr(gen)
    for attr in ("__name__", "__qualname__", "gi_running", "gi_suspended", "gi_yieldfrom"):
        getattr(gen, attr)
    results = [outcome(call) for call in (
        lambda: next(gen), lambda: gen.send(None), lambda: gen.throw(ValueError), lambda: gen.close(),
        lambda: list(gen))]
    print(started, results)
    assert results == ["StopIteration", "StopIteration", "ValueError", "ok", "ok"], results
print("done")
"""


@pytest.mark.parametrize("script", [FUNCTION, GENERATOR], ids=["function", "generator"])
def test_cleared_objects_work_or_raise(python, script):
    proc = python(script)
    assert proc.stdout.rstrip().endswith("done"), proc.stdout + proc.stderr
