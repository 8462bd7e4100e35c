"""Both modules in subinterpreters, reloaded, and imported again beside the old copy.

Each module keeps its state per module object, so a subinterpreter that
shares the main interpreter's GIL imports and uses its own copies; one with
a GIL of its own (3.12+) is refused with the interpreter's ImportError,
since the modules' function and generator types are shared statics (and
pandas cannot load there either). Everything runs in a fresh interpreter,
which creates the subinterpreters. Where numpy refuses to load in a
subinterpreter (3.13), and in every subinterpreter after the first of a
process (numpy crashes there on 3.8), pandas is replaced by a stub with the
one function the validator calls, and the put windows come from a client stub.
"""

import json
import os
import sys

import pytest

import peltari.client

import hostile
import validator_model
from conftest import run_python
from validator_doubles import ModuleNames, WarningLog

TESTS = os.path.dirname(os.path.abspath(__file__))

# Runs `code` in a new subinterpreter and ends it; a failure there is raised here.
RUNNER = """
import json, sys
sys.path.insert(0, {tests!r})

def in_subinterpreter(code, own_gil=False):
    if sys.version_info >= (3, 13):
        import _interpreters
        interp = _interpreters.create("isolated" if own_gil else "legacy")
        try:
            failure = _interpreters.exec(interp, code)
        finally:
            _interpreters.destroy(interp)
        if failure is not None:
            raise RuntimeError(failure.formatted)
    else:
        import _xxsubinterpreters as interpreters
        interp = interpreters.create(isolated=own_gil) if sys.version_info >= (3, 12) else interpreters.create()
        try:
            interpreters.run_string(interp, code)
        finally:
            interpreters.destroy(interp)
"""

# The subinterpreter's side: runs the body and writes `result` as JSON.
SUB = """
import json, sys
sys.path.insert(0, {tests!r})
result = {{}}
real_pandas = {real_pandas!r}
def outcome(action):
    try:
        return repr(action())
    except Exception as exc:
        return "%s: %s" % (type(exc).__name__, exc)
{body}
with open({out!r}, "w") as f:
    json.dump(result, f)
"""

PANDAS_OR_STUB = """
import types, warnings
warnings.simplefilter("ignore")   # numpy warns that it was loaded in a subinterpreter
try:
    if not real_pandas:
        raise ImportError("numpy is loaded in one subinterpreter at most")
    import pandas
    result["pandas"] = "real"
except ImportError:
    result["pandas"] = "stub"
    for name in [n for n in sys.modules if n.split(".")[0] in ("numpy", "pandas")]:
        del sys.modules[name]
    pandas = types.ModuleType("pandas")
    pandas.isnull = lambda value: value is None or value != value
    sys.modules["pandas"] = pandas
"""

VALIDATOR_BODY = PANDAS_OR_STUB + """
import datetime

# The test doubles declare pytest fixtures; pytest itself stays out, since
# it loads decimal, whose C module on 3.11 shares its state between
# interpreters and leaves the main one to crash once this one has ended.
def fixture(*args, **kwargs):
    return args[0] if args and callable(args[0]) else (lambda f: f)
sys.modules.setdefault("pytest", types.SimpleNamespace(fixture=fixture))
import taloren_mod_convertible.validator as validator
import validator_model, hostile
from validator_doubles import WarningLog

class Stamp(object):
    def __init__(self, day):
        self.day = day
    def to_pydatetime(self):
        # Not strptime: on 3.8 and 3.12 _datetime keeps the _strptime module
        # of the first interpreter that used it, dead in every later one.
        return datetime.datetime(*map(int, self.day.split("-")))

class Frame(object):
    # Just what the validator reads of the client's frame.
    def __init__(self, windows):
        self.rows = [types.SimpleNamespace(enrollment_start_date=Stamp(s), enrollment_end_date=Stamp(e))
                     for s, e in windows]
    empty = property(lambda self: not self.rows)
    def itertuples(self):
        return iter(self.rows)

def stub_client():
    import peltari.convertible
    records = peltari.convertible.put_records
    def get_put_info(order_book_id, start, end):
        windows = [(r["enrollment_start_date"], r["enrollment_end_date"]) for r in records.get(order_book_id, ())]
        return Frame(windows) if windows else None
    return types.SimpleNamespace(convertible=types.SimpleNamespace(get_put_info=get_put_info))

for name, impl in (("compiled", validator), ("python", validator_model)):
    impl.get_conversion_price = hostile.conversion_price
    impl.user_system_log = log = WarningLog()
    if result["pandas"] == "stub":
        impl.peltari = stub_client()
    env, orders = hostile.world()
    v = impl.ConvertibleValidator(env)
    result[name] = [v.can_submit_order(o) for o in orders]
    result[name + " again"] = [v.can_submit_order(o) for o in orders]   # the put windows cached
    result[name + " warnings"] = log.texts
"""

DUMMY_BODY = """
import taloren.apis.api_abstract as api
import taloren_mod_convertible.dummy as dummy
dummy.PERMISSION_ERROR = PermissionError("no bond data")
store = dummy.DummyInstrumentStore()
result["listing"] = [i.order_book_id for i in store.get_all_instruments()]
ins = dummy.DummyInstrument("110001.XSHG")
result["answers"] = [ins.order_book_id, ins.symbol, repr(ins.type), repr(ins).startswith("DummyInstrument(")]
class Sub(dummy.DummyInstrument):
    own = property(lambda self: 1)
result["blocked"] = [outcome(lambda: ins.exchange), outcome(lambda: api.order(ins, 10)),
                     outcome(lambda: dummy.DummyDayBarStore().get_bars("110001.XSHG")),
                     outcome(lambda: Sub("110001.XSHG").own)]
# Left for the interpreter's end: a suspended generator and a cycle.
suspended = store.get_all_instruments()
next(suspended)
ins.me = ins
"""

BODIES = {"validator": VALIDATOR_BODY, "dummy": DUMMY_BODY}


def body_of(name):
    return BODIES.get(name, name)


def expected_validator():
    env, orders = hostile.world()
    log = WarningLog()
    with ModuleNames(validator_model, get_conversion_price=hostile.conversion_price, user_system_log=log):
        verdicts = [validator_model.ConvertibleValidator(env).can_submit_order(o) for o in orders]
    return verdicts, log.texts


def expected_dummy():
    blocked = "PermissionError: no bond data"
    return {"listing": list(peltari.client.convertible_ids),
            "answers": ["110001.XSHG", "110001.XSHG", "INSTRUMENT_TYPE.CONVERTIBLE", True],
            "blocked": [blocked] * 4}


def run_subinterpreters(tmp_path, bodies, main_first=False, own_gil=False):
    """Runs each body (named in BODIES, or given as code) in a subinterpreter
    of its own, in turn, in one fresh process; `main_first` runs each module's
    body in the main interpreter too, before and after. Returns (name,
    result) for each run, in order, and the process."""
    script = RUNNER.format(tests=TESTS)
    runs = []

    def code(name, out, real_pandas):
        runs.append((name, out))
        return SUB.format(tests=TESTS, body=body_of(name), out=str(out), real_pandas=real_pandas)

    def in_main(stage):
        return "".join("exec(compile(%r, %r, 'exec'), {'__name__': %r})\n" % (
            code(name, tmp_path / ("%s-%s.json" % (stage, name)), True), stage, stage) for name in sorted(set(bodies)))

    if main_first:
        script += in_main("main")
    for i, name in enumerate(bodies):
        sub = code(name, tmp_path / ("sub-%d.json" % i), name not in bodies[:i])
        script += "in_subinterpreter(%r, own_gil=%r)\n" % (sub, own_gil)
    if main_first:
        # The main interpreter's copies still work after the subinterpreters ended.
        script += in_main("after")
    proc = run_python(script, check=False)
    return [(name, json.loads(out.read_text()) if out.exists() else None) for name, out in runs], proc


def check(name, result):
    assert result is not None
    if name == "validator":
        verdicts, texts = expected_validator()
        for impl in ("compiled", "python"):
            assert result[impl] == result[impl + " again"] == verdicts
            assert result[impl + " warnings"] == texts + texts
    else:
        for key, value in expected_dummy().items():
            assert result[key] == value


@pytest.mark.parametrize("main_first", [False, True], ids=["subinterpreter only", "main interpreter too"])
@pytest.mark.parametrize("bodies", [["validator"], ["dummy"], ["validator", "dummy", "validator", "dummy"]],
                         ids=["validator", "dummy", "both, twice"])
def test_shared_gil_subinterpreters_import_and_use_their_own_copies(tmp_path, bodies, main_first):
    results, proc = run_subinterpreters(tmp_path, bodies, main_first)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert len(results) == len(bodies) + 2 * len(set(bodies)) * main_first
    for name, result in results:
        check(name, result)


@pytest.mark.skipif(sys.version_info < (3, 12), reason="interpreters with a GIL of their own came with 3.12")
@pytest.mark.parametrize("module", ["validator", "dummy"])
def test_an_own_gil_subinterpreter_is_refused_with_the_interpreters_import_error(tmp_path, module):
    body = """
try:
    import taloren_mod_convertible.{module}
    result["import"] = "imported"
except ImportError as exc:
    result["import"] = str(exc)
    result["host untouched"] = "taloren.apis.api_abstract" not in sys.modules
""".format(module=module)
    results, proc = run_subinterpreters(tmp_path, [body], own_gil=True)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert results[0][1] == {"import": "module taloren_mod_convertible.%s does not support loading in subinterpreters"
                                    % module, "host untouched": True}


# ---------------------------------------------------------------- reload and a second import


def test_reload_leaves_each_module_as_it_is():
    # An extension module with state is executed once per module object:
    # reload hands back the same module, its state and its rebindings.
    run_python("""
        import importlib
        import taloren.apis.api_abstract as api
        import taloren_mod_convertible.dummy as dummy
        import taloren_mod_convertible.validator as validator
        from taloren.const import INSTRUMENT_TYPE
        from taloren.model.instrument import Instrument
        dummy.PERMISSION_ERROR = PermissionError("no bond data")
        validator.get_conversion_price = lambda *args: 5.5
        functions = (dummy.raise_error, validator.ConvertibleValidator, api.order.registry[INSTRUMENT_TYPE.CONVERTIBLE])
        assert importlib.reload(dummy) is dummy and importlib.reload(validator) is validator
        assert (dummy.raise_error, validator.ConvertibleValidator, api.order.registry[INSTRUMENT_TYPE.CONVERTIBLE]) \\
            == functions
        assert api.order.registry[INSTRUMENT_TYPE.CONVERTIBLE] is dummy.raise_error
        assert validator.get_conversion_price("x", None) == 5.5
        bond = Instrument({"order_book_id": "110001.XSHG", "type": INSTRUMENT_TYPE.CONVERTIBLE})
        try:
            api.order(bond, 10)
        except PermissionError as exc:
            assert str(exc) == "no bond data"
        else:
            raise AssertionError("not blocked")
        assert [i.order_book_id for i in dummy.DummyInstrumentStore().get_all_instruments()]
    """)


SECOND_IMPORT = """
import sys
sys.path.insert(0, {tests!r})
import hostile
from validator_doubles import WarningLog, conversion
from taloren.const import INSTRUMENT_TYPE
from taloren.model.instrument import Instrument
import taloren.apis.api_abstract as api

def outcome(action):
    try:
        return repr(action())
    except Exception as exc:
        return "%s: %s" % (type(exc).__name__, exc)

{import_validator} as old_validator
{import_dummy} as old_dummy
{register_old}
old_dummy.PERMISSION_ERROR = PermissionError("old")
old_validator.get_conversion_price = lambda *args: 5.5
old_validator.user_system_log = WarningLog()
env, orders = hostile.world()
old_rule = old_validator.ConvertibleValidator(env)
print([old_rule.can_submit_order(o) for o in orders])

del sys.modules[old_validator.__name__], sys.modules[old_dummy.__name__]
{import_validator} as new_validator
{import_dummy} as new_dummy
{register_new}
print(new_validator is old_validator, new_dummy is old_dummy)
print(new_dummy.PERMISSION_ERROR, new_validator.get_conversion_price is old_validator.get_conversion_price)
new_dummy.PERMISSION_ERROR = PermissionError("new")
new_validator.user_system_log = WarningLog()
new_rule = new_validator.ConvertibleValidator(env)

# Side by side, each with its own globals, classes and put cache.
bond = Instrument({{"order_book_id": "110001.XSHG", "type": INSTRUMENT_TYPE.CONVERTIBLE}})
print(outcome(old_dummy.raise_error), outcome(new_dummy.raise_error), outcome(lambda: api.order(bond, 1)))
print(outcome(lambda: old_dummy.DummyInstrument("x").exchange),
      outcome(lambda: new_dummy.DummyInstrument("x").exchange))
print(isinstance(new_dummy.DummyInstrument("x"), old_dummy.DummyInstrument))
print([i.order_book_id for i in old_dummy.DummyInstrumentStore().get_all_instruments()] ==
      [i.order_book_id for i in new_dummy.DummyInstrumentStore().get_all_instruments()])
print([old_rule.can_submit_order(o) for o in orders], [new_rule.can_submit_order(o) for o in orders])
print(old_rule.can_submit_order(conversion(hostile.CONVERTING)),
      new_rule.can_submit_order(conversion(hostile.CONVERTING)))
print(old_validator.ConvertibleValidator._get_put_info.cache_info().currsize,
      new_validator.ConvertibleValidator._get_put_info.cache_info().currsize)
print(len(old_validator.user_system_log.calls), len(new_validator.user_system_log.calls))
"""


def test_a_second_import_beside_the_first_reads_as_with_python_modules():
    imports = {
        # The model registers on the host when told, the module when imported.
        "compiled": ("import taloren_mod_convertible.validator", "import taloren_mod_convertible.dummy", False),
        "python": ("import validator_model", "import dummy_model", True),
    }
    outputs = {}
    for impl, (import_validator, import_dummy, told) in imports.items():
        register = "{}_dummy.block_host_functions()" if told else "pass"
        proc = run_python(SECOND_IMPORT.format(tests=TESTS, import_validator=import_validator,
                                               import_dummy=import_dummy, register_old=register.format("old"),
                                               register_new=register.format("new")))
        outputs[impl] = proc.stdout
    assert outputs["compiled"] == outputs["python"]
    assert "PermissionError: new" in outputs["compiled"]
