"""Hosts that fail where hosts do not usually fail, and the read order at import.

A class attribute whose `__class__` raises, a class namespace that refuses
a key, a class-dict or module-namespace key whose `__eq__` raises, a key in
a host object's dict that raises once, a host module whose `__name__` is no
str: each ends as the Python twin ends, with the host's own error and no
SystemError, and holds on to nothing.
What changes the host for good (the classes a module's import makes, the
handlers it registers) runs in fresh interpreters, one per implementation.
"""

import os
import types

import pandas
import pytest

import hostile
from conftest import run_python
from helpers import Boom, error_of, raised
from taloren.const import INSTRUMENT_TYPE, POSITION_DIRECTION, POSITION_EFFECT
from validator_doubles import BOND, bond, conversion, host_env

TESTS = os.path.dirname(os.path.abspath(__file__))


def outcome_of(module, impl, setup, attempt="impl"):
    """What a fresh interpreter prints after `setup` and importing one implementation."""
    code = "\n".join([
        "import sys",
        "sys.path.insert(0, %r)" % TESTS,
        setup,
        "try:",
        "    " + hostile.IMPORTS[module, impl],
        "    result = repr(%s)" % attempt,
        "except BaseException as exc:",
        "    result = '%s: %s' % (type(exc).__name__, exc)",
        "print('outcome', 'ok' if result.startswith('<module') else result)",
    ])
    proc = run_python(code, check=False)
    lines = [line for line in proc.stdout.splitlines() if line.startswith(("outcome", "trace"))]
    assert proc.returncode == 0 and lines, proc.stdout + proc.stderr[-2000:]
    return lines


# ---------------------------------------------------------------- import-time read order


TRACED_IMPORT = """
import taloren.apis.api_abstract as api
import taloren.const as const

class Traced(object):
    def __init__(self, label, real):
        self.label, self.real = label, real
    def __getattr__(self, name):
        print("trace", self.label, name)
        return getattr(self.real, name)

const.INSTRUMENT_TYPE = Traced("INSTRUMENT_TYPE", const.INSTRUMENT_TYPE)
for name in ("order", "order_to", "order_shares", "order_value", "order_target_value",
             "order_percent", "order_target_percent", "exercise"):
    setattr(api, name, Traced(name, getattr(api, name)))
"""


def test_registration_reads_each_function_before_the_instrument_type():
    compiled, model = [outcome_of("dummy", impl, TRACED_IMPORT) for impl in ("compiled", "python")]
    assert compiled == model
    assert compiled[:2] == ["trace order register", "trace INSTRUMENT_TYPE CONVERTIBLE"]


# ---------------------------------------------------------------- class namespaces that refuse a key


# The host's own classes are made first, so that only the module's class
# statements meet the hostile namespace.
HOST_CLASSES = """
import taloren.model.instrument, taloren.data.base_data_source.storages, taloren.interface
"""

REFUSING = HOST_CLASSES + """
import atexit

class Refused(Exception):
    pass

REFUSED = set()
STORED = []
# What a 3.13 class body adds of its own is left out.
atexit.register(lambda: [print("trace set", key) for key in STORED
                         if key not in ("__firstlineno__", "__static_attributes__")])

class Refusing(dict):
    def __setitem__(self, key, value):
        # Kept by a call into C first, which completes even if its caller
        # left an error set: a store made after a refusal shows.
        STORED.append(key)
        if key in REFUSED:
            raise Refused("refused " + key)
        dict.__setitem__(self, key, value)

def refusing_prepare(mcs, name, bases, **kwargs):
    return Refusing()
"""

# (module, where the host gets a refusing __prepare__, keys to refuse)
NAMESPACES = [
    ("dummy", """
import taloren.utils.repr as r
r.PropertyReprMeta.__prepare__ = classmethod(refusing_prepare)
""", ["__module__", "__qualname__", "__init__", "type"]),
    ("dummy", """
import taloren.data.base_data_source.storages as storages
class Meta(type(storages.AbstractDayBarStore)):
    __prepare__ = classmethod(refusing_prepare)
storages.AbstractDayBarStore = Meta("AbstractDayBarStore", (storages.AbstractDayBarStore,), {})
storages.AbstractInstrumentStore = Meta("AbstractInstrumentStore", (storages.AbstractInstrumentStore,), {})
""", ["__module__", "get_bars", "get_all_instruments"]),
    ("validator", """
import taloren.interface as interface
class Meta(type(interface.AbstractFrontendValidator)):
    __prepare__ = classmethod(refusing_prepare)
interface.AbstractFrontendValidator = Meta("AbstractFrontendValidator", (interface.AbstractFrontendValidator,), {})
""", ["__qualname__", "__init__", "_get_put_info", "can_submit_order", "can_cancel_order"]),
]
REFUSALS = [pytest.param(module, setup, key, id="%s %s" % (module, key))
            for module, setup, keys in NAMESPACES for key in keys]


@pytest.mark.parametrize("module, setup, key", REFUSALS)
def test_a_class_namespace_that_refuses_a_key_fails_the_import_as_in_python(module, setup, key):
    setup = REFUSING + setup + "REFUSED.add(%r)\n" % key
    compiled, model = [outcome_of(module, impl, setup) for impl in ("compiled", "python")]
    # Nothing more is stored once a key is refused.
    assert compiled == model
    assert (compiled[0], compiled[-1]) == ("outcome Refused: refused " + key, "trace set " + key)


@pytest.mark.parametrize("answer", ["42", "None"])
def test_a_prepare_that_gives_no_mapping_fails_the_import_as_in_python(answer):
    setup = HOST_CLASSES + "import taloren.utils.repr as r\n"
    setup += "r.PropertyReprMeta.__prepare__ = classmethod(lambda *a, **k: %s)\n" % answer
    compiled, model = [outcome_of("dummy", impl, setup) for impl in ("compiled", "python")]
    assert compiled == model and compiled[0].startswith("outcome TypeError: DummyInstrumentMeta.__prepare__() ")


IMPORTED_NAME_RAISES = """
import sys, types
class Logger(types.ModuleType):
    def __getattr__(self, name):
        if name == "user_system_log":
            raise LookupError("no " + name)
        raise AttributeError(name)
sys.modules["taloren.utils.logger"] = Logger("taloren.utils.logger")
"""


def test_an_imported_name_whose_read_raises_fails_the_import_with_that_error():
    compiled, model = [outcome_of("validator", impl, IMPORTED_NAME_RAISES) for impl in ("compiled", "python")]
    assert compiled == model == ["outcome LookupError: no user_system_log"]


# A host module whose __name__ is no str, without the name imported from it:
# the import fails, again and again, holding on to nothing.
NAME_NOT_A_STR = """
import gc, importlib.util, sys, types
class Name(object):
    pass
name = Name()
logger = types.ModuleType("taloren.utils.logger")
logger.__name__ = name
sys.modules["taloren.utils.logger"] = logger
spec = importlib.util.find_spec(%r)

def attempt():
    module = importlib.util.module_from_spec(spec)
    try:
        spec.loader.exec_module(module)
    except ImportError as exc:
        return "%%s: %%s" %% (type(exc).__name__, exc)
    return "imported"

first = attempt()
gc.collect()
before = sys.getrefcount(name)
again = set(attempt() for _ in range(100))
gc.collect()
print("outcome", first, again == {first}, sys.getrefcount(name) - before)
"""


def test_a_failed_import_from_a_module_whose_name_is_not_a_str():
    outcomes = [[line for line in run_python(NAME_NOT_A_STR % module).stdout.splitlines() if line.startswith("outcome")]
                for module in ("taloren_mod_convertible.validator", "validator_model")]
    assert outcomes[0] == outcomes[1] == ["outcome ImportError: cannot import name 'user_system_log' from "
                                          "'<unknown module name>' (unknown location) True 0"]


# ---------------------------------------------------------------- attributes and keys that raise


class ClassRaises(object):
    """A class attribute whose __class__ raises: isinstance() asks it."""

    @property
    def __class__(self):
        raise Boom("__class__")


def test_a_class_attribute_whose_class_raises(dummy_impl):
    exc = raised(type, "Sub", (dummy_impl.DummyInstrument,), {"odd": ClassRaises()})
    assert (type(exc), str(exc)) == (Boom, "__class__")


class Colliding(str):
    """A key with the hash of another name, whose __eq__ raises when asked."""

    def __hash__(self):
        return hash(str(self))

    def __eq__(self, other):
        raise Boom("__eq__ of %s" % str(self))

    __ne__ = __eq__


def raw_dict(obj):
    import gc
    [d] = gc.get_referents(vars(obj)) if isinstance(obj, type) else [vars(obj)]
    return d


def test_a_module_key_whose_eq_raises_in_a_lookup(validator_impl, monkeypatch):
    # SIDE deleted, and a key of its hash in its place: LOAD_GLOBAL asks it,
    # at every lookup (a failed one leaves nothing to remember).
    monkeypatch.delattr(validator_impl, "SIDE")
    key = Colliding("SIDE")
    raw_dict(validator_impl)[key] = "hostile"
    v = validator_impl.ConvertibleValidator(host_env([bond()]))
    try:
        errors = [error_of(v._can_submit_exercise_order, conversion()) for _ in range(2)]
    finally:
        del raw_dict(validator_impl)[key]
    assert errors == [(Boom, "__eq__ of SIDE")] * 2


def test_a_placeholder_module_key_whose_eq_raises(dummy_impl, monkeypatch):
    monkeypatch.delattr(dummy_impl, "PERMISSION_ERROR")
    key = Colliding("PERMISSION_ERROR")
    raw_dict(dummy_impl)[key] = "hostile"
    try:
        errors = [error_of(dummy_impl.raise_error) for _ in range(2)]
    finally:
        del raw_dict(dummy_impl)[key]
    assert errors == [(Boom, "__eq__ of PERMISSION_ERROR")] * 2


def test_a_base_class_key_whose_eq_raises_in_the_super_lookup(dummy_impl):
    # super(DummyInstrument, self).__init__ looks in Mixin's dict first, where
    # a key of __init__'s hash answers with an error.
    from taloren.model.instrument import Instrument

    class Mixin(Instrument):
        pass

    class Sub(dummy_impl.DummyInstrument, Mixin):
        pass
    key = Colliding("__init__")
    raw_dict(Mixin)[key] = "hostile"
    try:
        exc = raised(Sub, "110001.XSHG")
    finally:
        del raw_dict(Mixin)[key]
    assert (type(exc), str(exc)) == (Boom, "__eq__ of __init__")


class RaisesOnce(str):
    """A key with the hash of a name, whose __eq__, once armed, raises the
    first time it is asked and answers False after: a lookup that went on
    past the error, or asked again, would find the name's own entry."""

    def __init__(self, name):
        self.armed, self.asked = False, 0

    def __hash__(self):
        return hash(str(self))

    def __eq__(self, other):
        if not self.armed:
            return False
        self.asked += 1
        if self.asked == 1:
            raise Boom("__eq__ of %s" % str(self))
        return False

    __ne__ = __eq__


class Proxy(types.SimpleNamespace):
    """A data proxy whose dict the interpreter does not manage, with its lookup on the class."""

    def instruments(self, order_book_id):
        return self.instrument


def open_order_scene(module, monkeypatch):
    """An opening order that fits, on a host of namespaces, and the places
    of the three reads the cases below make raise."""
    pd = types.ModuleType("pandas")
    pd.isnull = pandas.isnull
    monkeypatch.setattr(module, "pd", pd)
    proxy = Proxy(instrument=types.SimpleNamespace(type=INSTRUMENT_TYPE.CONVERTIBLE, total_issue_size=1000.0,
                                                  issue_price=100.0))
    position = types.SimpleNamespace(quantity=0)
    portfolio = types.SimpleNamespace(get_position=lambda order_book_id, direction: position)
    order = types.SimpleNamespace(order_book_id=BOND, position_effect=POSITION_EFFECT.OPEN,
                                  position_direction=POSITION_DIRECTION.LONG, quantity=1)
    v = module.ConvertibleValidator(types.SimpleNamespace(data_proxy=proxy, portfolio=portfolio))
    return v, order, {"module": pd, "instance": order, "method": proxy}


# (where the key goes, the name it collides with)
RAISING_ONCE = {
    "a module's entry": ("module", "isnull"),
    "an instance dict's entry": ("instance", "order_book_id"),
    "a method's shadow in the instance dict": ("method", "instruments"),
}


@pytest.mark.parametrize("case", list(RAISING_ONCE))
def test_a_key_that_raises_once_in_a_host_objects_dict(validator_impl, monkeypatch, case):
    # Read twice first, so that each read is remembered; then the key goes
    # before the name in its probe sequence (the name's own entry, if any,
    # is stored again after it).
    where, name = RAISING_ONCE[case]
    v, order, places = open_order_scene(validator_impl, monkeypatch)
    assert [v.can_submit_order(order) for _ in range(3)] == [True] * 3
    d, key = vars(places[where]), RaisesOnce(name)
    value = d.pop(name, None)
    d[key] = "hostile"
    if value is not None:
        d[name] = value
    key.armed = True
    try:
        error = error_of(v.can_submit_order, order)
    finally:
        key.armed = False
        del d[key]
    assert (error, key.asked) == ((Boom, "__eq__ of " + name), 1)
    assert v.can_submit_order(order) is True


class Asked(str):
    """A name of a hash of its own, whose __eq__ raises whenever it is asked."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        raise Boom("__eq__ of %s" % str(self))


@pytest.mark.parametrize("key", [Colliding("type"), Asked("odd")], ids=["as dir() merges", "against the spared names"])
def test_a_class_key_whose_eq_raises_in_the_metaclass(dummy_impl, key):
    # dir(cls) of a new placeholder class merges its bases' dicts, then each
    # name is tested against the three that keep their properties.
    exc = raised(type, "Sub", (dummy_impl.DummyInstrument,), {key: 1})
    assert (type(exc), str(exc)) == (Boom, "__eq__ of " + str(key))
