"""What importing the placeholder module does to the host, step by step.

Importing `dummy` registers handlers on the host's order functions for the
rest of the process, so every check here runs in a fresh interpreter. To keep
the suite fast, one interpreter runs a plain import and reports what it saw;
another runs every failing import in turn, each on freshly reloaded host order
functions and a new module object, and reports them all.

Compiled-only: the twin leaves registering to the tests (see dummy_model).
"""

import json

import pytest

from conftest import run_python
from dummy_doubles import BLOCKED

# The module's own names, in the order the import binds them.
NAMES = (["Iterable", "peltari", "Instrument", "PropertyReprMeta", "AbstractDayBarStore",
          "AbstractInstrumentStore", "INSTRUMENT_TYPE"] + BLOCKED
         + ["PERMISSION_ERROR", "raise_error", "DummyDayBarStore", "DummyInstrumentMeta",
            "DummyInstrument", "DummyInstrumentStore"])

# Shared by both interpreters: wraps `register` on every dispatching host
# function so each call is logged with the module's namespace at that moment.
RECORDER = r"""
import json, sys
import taloren.apis.api_abstract as api
from taloren.const import INSTRUMENT_TYPE

MODULE = "taloren_mod_convertible.dummy"
DISPATCHING = sorted(n for n in vars(api) if hasattr(getattr(api, n), "register"))
log = []

def own_names(ns):
    return [n for n in ns if not (n.startswith("__") and n.endswith("__"))]

def record_registrations(namespace_of):
    for name in DISPATCHING:
        fn = getattr(api, name)
        def register(*args, _name=name, _real=fn.register, **kwargs):
            ns = namespace_of()
            entry = {"function": _name, "args": [repr(a) for a in args], "kwargs": sorted(kwargs),
                     "names": own_names(ns),
                     "permission_error": repr(ns.get("PERMISSION_ERROR", "<unbound>"))}
            log.append(entry)
            decorator = _real(*args, **kwargs)
            def recording_decorator(*dargs, **dkwargs):
                entry["handler_is_raise_error"] = len(dargs) == 1 and dargs[0] is ns.get("raise_error")
                entry["decorator_kwargs"] = sorted(dkwargs)
                return decorator(*dargs, **dkwargs)
            return recording_decorator
        fn.register = register

def handlers(raise_error):
    # What each dispatching host function now routes a convertible bond to.
    out = {}
    for name in DISPATCHING:
        handler = getattr(api, name).registry.get(INSTRUMENT_TYPE.CONVERTIBLE)
        out[name] = None if handler is None else ("raise_error" if handler is raise_error else repr(handler))
    return out
"""

PLAIN_IMPORT = RECORDER + r"""
import peltari.client
record_registrations(lambda: vars(sys.modules[MODULE]))
import taloren_mod_convertible.dummy as dummy
print(json.dumps({
    "names": own_names(vars(dummy)),
    "permission_error": repr(dummy.PERMISSION_ERROR),
    "registrations": log,
    "handlers": handlers(dummy.raise_error),
    "client_calls": len(peltari.client.calls),
    "dispatching": DISPATCHING,
}))
"""

FAILING_IMPORTS = RECORDER + r"""
import importlib, importlib.util
import peltari
import taloren.model.instrument, taloren.utils.repr, taloren.data.base_data_source.storages, taloren.const

HOST_MODULES = {
    "instrument": taloren.model.instrument, "repr": taloren.utils.repr,
    "storages": taloren.data.base_data_source.storages, "const": taloren.const, "api": api,
}

def attempt(breakage):
    global log
    log = []
    importlib.reload(api)  # new order functions, nothing registered on them
    spec = importlib.util.find_spec(MODULE)
    module = importlib.util.module_from_spec(spec)
    record_registrations(lambda: vars(module))
    undo = breakage()
    try:
        spec.loader.exec_module(module)
        error = None
    except Exception as e:
        error = {"type": type(e).__name__, "message": str(e), "name": getattr(e, "name", None)}
    finally:
        undo()
    return {"error": error, "names": own_names(vars(module)), "handlers": handlers(vars(module).get("raise_error")),
            "registrations": [entry["function"] for entry in log]}

def remove(module_key, name):
    def breakage():
        mod = HOST_MODULES[module_key]
        value = getattr(mod, name)
        delattr(mod, name)
        return lambda: setattr(mod, name, value)
    return breakage

def without_client():
    saved = sys.modules["peltari"]
    sys.modules["peltari"] = None
    def undo():
        sys.modules["peltari"] = saved
    return undo

def replace_register(fn_name, make):
    def breakage():
        fn = getattr(api, fn_name)
        if make is None:
            del fn.register
        else:
            fn.register = make(fn.register)
        return lambda: None  # the next attempt reloads the host functions anyway
    return breakage

class Refused(Exception):
    pass

def register_raises(real):
    def register(*args):
        raise Refused("register refused")
    return register

def decorator_raises(real):
    def register(*args):
        real(*args)
        def decorator(handler):
            raise Refused("decorator refused")
        return decorator
    return register

class OtherMeta(type):
    pass

class UnrelatedInstrument(metaclass=OtherMeta):
    pass

def unrelated_metaclass():
    mod = HOST_MODULES["instrument"]
    saved = mod.Instrument
    mod.Instrument = UnrelatedInstrument
    return lambda: setattr(mod, "Instrument", saved)

def python_error(statement):
    try:
        statement()
    except Exception as e:
        return {"type": type(e).__name__, "message": str(e)}

def python_client_import():
    sys.modules["peltari"], saved = None, sys.modules["peltari"]
    try:
        import peltari
    finally:
        sys.modules["peltari"] = saved

def python_conflict():
    class DerivedMeta(taloren.utils.repr.PropertyReprMeta):
        pass
    class Derived(UnrelatedInstrument, metaclass=DerivedMeta):
        pass

def python_missing_register():
    fn = api.order_value
    del fn.register
    fn.register

scenarios = {
    "no client module": without_client,
    "Instrument": remove("instrument", "Instrument"),
    "PropertyReprMeta": remove("repr", "PropertyReprMeta"),
    "AbstractInstrumentStore": remove("storages", "AbstractInstrumentStore"),
    "INSTRUMENT_TYPE": remove("const", "INSTRUMENT_TYPE"),
    "order_value": remove("api", "order_value"),
    "exercise": remove("api", "exercise"),
    "register missing": replace_register("order_value", None),
    "register raises": replace_register("order_value", register_raises),
    "decorator raises": replace_register("order_value", decorator_raises),
    "metaclass conflict": unrelated_metaclass,
}
results = {name: attempt(breakage) for name, breakage in scenarios.items()}
importlib.reload(api)
results["python"] = {
    "no client module": python_error(python_client_import),
    "metaclass conflict": python_error(python_conflict),
    "register missing": python_error(python_missing_register),
}
print(json.dumps(results))
"""


@pytest.fixture(scope="module")
def plain_import():
    return json.loads(run_python(PLAIN_IMPORT).stdout)


@pytest.fixture(scope="module")
def failing_imports():
    return json.loads(run_python(FAILING_IMPORTS).stdout)


def test_binds_its_names_in_order(plain_import):
    assert plain_import["names"] == NAMES
    assert plain_import["permission_error"] == "None"


def test_registers_raise_error_once_on_each_blocked_function_in_order(plain_import):
    regs = plain_import["registrations"]
    assert [r["function"] for r in regs] == BLOCKED
    for r in regs:
        assert r["args"] == ["INSTRUMENT_TYPE.CONVERTIBLE"] and r["kwargs"] == []
        assert r["handler_is_raise_error"] and r["decorator_kwargs"] == []


def test_other_host_functions_are_untouched(plain_import):
    # The stand-in has more dispatching functions than the eight blocked ones.
    others = set(plain_import["dispatching"]) - set(BLOCKED)
    assert {"order_lots", "buy_open"} <= others
    assert plain_import["handlers"] == {n: ("raise_error" if n in BLOCKED else None)
                                        for n in plain_import["dispatching"]}


def test_registration_comes_after_the_names_and_before_the_classes(plain_import):
    up_to_raise_error = NAMES[:NAMES.index("raise_error") + 1]
    for r in plain_import["registrations"]:
        assert r["names"] == up_to_raise_error
        assert r["permission_error"] == "None"


def test_import_makes_no_data_client_call(plain_import):
    assert plain_import["client_calls"] == 0


def test_missing_client_module_fails_before_any_registration(failing_imports):
    result = failing_imports["no client module"]
    expected = failing_imports["python"]["no client module"]
    assert {k: result["error"][k] for k in ("type", "message")} == expected
    assert result["registrations"] == []
    assert set(result["handlers"].values()) == {None}
    assert result["names"] == ["Iterable"]


@pytest.mark.parametrize("name, host_module", [
    ("Instrument", "taloren.model.instrument"),
    ("PropertyReprMeta", "taloren.utils.repr"),
    # second name of its from-import: the first is already bound
    ("AbstractInstrumentStore", "taloren.data.base_data_source.storages"),
    ("INSTRUMENT_TYPE", "taloren.const"),
    ("order_value", "taloren.apis.api_abstract"),
    ("exercise", "taloren.apis.api_abstract"),
])
def test_name_missing_from_host_module(failing_imports, name, host_module):
    result = failing_imports[name]
    assert result["error"] == {"type": "ImportError", "message": "cannot import name " + name,
                               "name": host_module}
    assert result["names"] == NAMES[:NAMES.index(name)]
    assert result["registrations"] == []
    assert set(result["handlers"].values()) == {None}


@pytest.mark.parametrize("scenario, error_type, message", [
    ("register missing", "AttributeError", None),
    ("register raises", "Refused", "register refused"),
    ("decorator raises", "Refused", "decorator refused"),
])
def test_failing_registration_ends_import_and_keeps_earlier_ones(failing_imports, scenario, error_type, message):
    result = failing_imports[scenario]
    if message is None:
        message = failing_imports["python"][scenario]["message"]
    assert result["error"]["type"] == error_type and result["error"]["message"] == message
    assert result["names"] == NAMES[:NAMES.index("raise_error") + 1]
    # The log sits behind the stand-in's register, so a register that fails
    # itself is not logged; a failing decorator is.
    logged = BLOCKED[:3] + (["order_value"] if scenario == "decorator raises" else [])
    assert result["registrations"] == logged
    # Only the three before order_value got their handler in.
    assert {n for n, h in result["handlers"].items() if h is not None} == set(BLOCKED[:3])
    assert all(result["handlers"][n] == "raise_error" for n in BLOCKED[:3])


def test_class_creation_failure_leaves_all_registrations(failing_imports):
    result = failing_imports["metaclass conflict"]
    expected = failing_imports["python"]["metaclass conflict"]
    assert {k: result["error"][k] for k in ("type", "message")} == expected
    assert expected["type"] == "TypeError" and "metaclass conflict" in expected["message"]
    assert result["registrations"] == BLOCKED
    assert {n for n, h in result["handlers"].items() if h == "raise_error"} == set(BLOCKED)
    assert result["names"] == NAMES[:NAMES.index("DummyInstrument")]
