"""Importing the validator module, its namespace, and how the class is built.

Compiled-only: the twin is itself a module of import statements and a class
statement, the reference these tests hold the compiled module to.
"""

import abc
import builtins
import collections.abc
import datetime
import functools
import importlib.util
import sys
import types
import typing

import pandas
import pytest

import peltari
import taloren.const
import taloren.interface
import taloren.utils.logger
import taloren_mod_convertible.data
import taloren_mod_convertible.validator as validator

from helpers import Boom

MODULE = "taloren_mod_convertible.validator"

# What the import does, step by step: (module, fromlist, level) as the
# import statement hands them to __import__, and the names each step binds.
IMPORT_STEPS = [
    (("functools", ("lru_cache",), 0), ("lru_cache",)),
    (("typing", ("List", "Tuple"), 0), ("List", "Tuple")),
    (("datetime", ("datetime",), 0), ("datetime",)),
    (("pandas", None, 0), ("pd",)),
    (("peltari", None, 0), ("peltari",)),
    (("taloren.interface", ("AbstractFrontendValidator",), 0), ("AbstractFrontendValidator",)),
    (("taloren.const", ("INSTRUMENT_TYPE", "POSITION_EFFECT", "SIDE"), 0),
     ("INSTRUMENT_TYPE", "POSITION_EFFECT", "SIDE")),
    (("taloren.utils.logger", ("user_system_log",), 0), ("user_system_log",)),
    (("data", ("Instrument", "get_conversion_price"), 1), ("Instrument", "get_conversion_price")),
]
BOUND_NAMES = {n for _, names in IMPORT_STEPS for n in names} | {"ConvertibleValidator"}

# Attributes the interpreter itself gives a module; anything else is ours.
INTERPRETER_MODULE_ATTRS = {
    "__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__cached__", "__builtins__",
}

CLASS_BODY = ["__init__", "_get_put_info", "_can_submit_exercise_order", "_can_submit_open_order",
              "can_submit_order", "can_cancel_order"]


def new_module():
    """A fresh, not yet executed module object of the compiled validator."""
    spec = importlib.util.find_spec(MODULE)
    return spec, importlib.util.module_from_spec(spec)


def exec_fresh():
    spec, module = new_module()
    spec.loader.exec_module(module)
    return module


class ImportRecorder(object):
    """Replaces builtins.__import__ and records the calls made for one module."""

    def __init__(self, module, fail_at=None, exc=None):
        self.module = module
        self.fail_at = fail_at
        self.exc = exc
        self.calls = []
        self.real = builtins.__import__

    def __call__(self, name, globals=None, locals=None, fromlist=(), level=0):
        if globals is self.module.__dict__:
            self.calls.append((name, fromlist, level))
            assert locals is globals, "module-level imports pass the namespace as locals too"
            assert fromlist is None or type(fromlist) is tuple
            if len(self.calls) == self.fail_at:
                raise self.exc
        return self.real(name, globals, locals, fromlist, level)


def test_namespace_binds_exactly_the_imported_names():
    names = set(vars(validator))
    assert names - INTERPRETER_MODULE_ATTRS == BOUND_NAMES
    expected = {
        "lru_cache": functools.lru_cache,
        "List": typing.List,
        "Tuple": typing.Tuple,
        "datetime": datetime.datetime,
        "pd": pandas,
        "peltari": peltari,
        "AbstractFrontendValidator": taloren.interface.AbstractFrontendValidator,
        "INSTRUMENT_TYPE": taloren.const.INSTRUMENT_TYPE,
        "POSITION_EFFECT": taloren.const.POSITION_EFFECT,
        "SIDE": taloren.const.SIDE,
        "user_system_log": taloren.utils.logger.user_system_log,
        "Instrument": taloren_mod_convertible.data.Instrument,
        "get_conversion_price": taloren_mod_convertible.data.get_conversion_price,
    }
    for name, value in expected.items():
        assert getattr(validator, name) is value, name


def test_import_runs_its_steps_in_order(monkeypatch):
    spec, module = new_module()
    recorder = ImportRecorder(module)
    monkeypatch.setattr(builtins, "__import__", recorder)
    spec.loader.exec_module(module)
    assert recorder.calls == [call for call, _ in IMPORT_STEPS]
    assert set(vars(module)) - INTERPRETER_MODULE_ATTRS == BOUND_NAMES
    # A fresh execution builds a class of its own, on the same host base.
    assert module.ConvertibleValidator is not validator.ConvertibleValidator
    assert module.ConvertibleValidator.__bases__ == (taloren.interface.AbstractFrontendValidator,)


@pytest.mark.parametrize("step", range(1, len(IMPORT_STEPS) + 1))
def test_failing_step_ends_the_import_with_its_exception(monkeypatch, step):
    spec, module = new_module()
    boom = Boom("step %d" % step)
    recorder = ImportRecorder(module, fail_at=step, exc=boom)
    monkeypatch.setattr(builtins, "__import__", recorder)
    with pytest.raises(Boom) as excinfo:
        spec.loader.exec_module(module)
    assert excinfo.value is boom
    assert recorder.calls == [call for call, _ in IMPORT_STEPS[:step]]
    bound = set(vars(module)) - INTERPRETER_MODULE_ATTRS
    assert bound == {n for _, names in IMPORT_STEPS[:step - 1] for n in names}


def _without(module, name):
    fake = types.ModuleType(module.__name__)
    fake.__dict__.update({k: v for k, v in vars(module).items() if k != name})
    return fake


def _reference_error(statement):
    """What the interpreter's own import statement raises, at module level here."""
    namespace = {"__name__": MODULE, "__package__": "taloren_mod_convertible", "__builtins__": builtins}
    with pytest.raises(ImportError) as excinfo:
        exec(statement, namespace)
    return excinfo.value


@pytest.mark.parametrize("module, name, statement", [
    (taloren.interface, "AbstractFrontendValidator", "from taloren.interface import AbstractFrontendValidator"),
    (taloren.const, "INSTRUMENT_TYPE", "from taloren.const import INSTRUMENT_TYPE, POSITION_EFFECT, SIDE"),
    (taloren.const, "SIDE", "from taloren.const import INSTRUMENT_TYPE, POSITION_EFFECT, SIDE"),
    (taloren.utils.logger, "user_system_log", "from taloren.utils.logger import user_system_log"),
    # Nothing reads Instrument, yet the import needs it.
    (taloren_mod_convertible.data, "Instrument", "from .data import Instrument, get_conversion_price"),
    (taloren_mod_convertible.data, "get_conversion_price", "from .data import Instrument, get_conversion_price"),
])
def test_missing_name_fails_the_import_as_the_import_statement_does(monkeypatch, module, name, statement):
    monkeypatch.setitem(sys.modules, module.__name__, _without(module, name))
    expected = _reference_error(statement)
    spec, fresh = new_module()
    with pytest.raises(ImportError) as excinfo:
        spec.loader.exec_module(fresh)
    got = excinfo.value
    assert type(got) is type(expected)
    assert str(got) == str(expected)
    assert (got.name, got.path) == (expected.name, expected.path)
    assert getattr(got, "name_from", None) == getattr(expected, "name_from", None)
    assert "ConvertibleValidator" not in vars(fresh)


@pytest.mark.parametrize("missing, statement", [
    ("peltari", "import peltari"),
    ("pandas", "import pandas as pd"),
    ("taloren.utils.logger", "from taloren.utils.logger import user_system_log"),
])
def test_missing_module_fails_the_import(monkeypatch, missing, statement):
    monkeypatch.setitem(sys.modules, missing, None)
    expected = _reference_error(statement)
    spec, fresh = new_module()
    with pytest.raises(ImportError) as excinfo:
        spec.loader.exec_module(fresh)
    assert type(excinfo.value) is type(expected)
    assert str(excinfo.value) == str(expected)


def test_missing_client_fails_a_fresh_interpreter(python):
    # No peltari anywhere: the stand-ins' copy is shadowed by a blocker.
    proc = python("""
        import sys
        sys.modules["peltari"] = None
        try:
            import taloren_mod_convertible.validator
        except ImportError as exc:
            print(type(exc).__name__, exc)
        print(sorted(m for m in sys.modules if m.startswith("taloren_mod_convertible")))
    """)
    lines = proc.stdout.splitlines()
    assert lines[0] == "ModuleNotFoundError import of peltari halted; None in sys.modules"
    # The failed module is not left behind.
    assert "taloren_mod_convertible.validator" not in lines[1]


# ---------------------------------------------------------------- the class


def test_class_is_built_like_a_class_statement_on_the_host_base():
    cls = validator.ConvertibleValidator
    base = taloren.interface.AbstractFrontendValidator
    assert type(cls) is type(base) is abc.ABCMeta
    assert cls.__bases__ == (base,)
    assert cls.__name__ == cls.__qualname__ == "ConvertibleValidator"
    assert cls.__module__ == MODULE
    assert vars(cls)["__doc__"] is None
    assert cls.__abstractmethods__ == frozenset()
    # The class dict has the same keys in the same order as a class
    # statement with this body gives.
    class ConvertibleValidator(base):
        def __init__(self, env): pass
        @functools.lru_cache(1024)
        def _get_put_info(self, order_book_id): pass
        def _can_submit_exercise_order(self, order): pass
        def _can_submit_open_order(self, order): pass
        def can_submit_order(self, order, account=None): pass
        def can_cancel_order(self, order, account=None): pass
    # Less what 3.13's compiler adds from the source text of a class statement.
    from_source = {"__firstlineno__", "__static_attributes__"}
    assert list(vars(cls)) == [k for k in vars(ConvertibleValidator) if k not in from_source]
    assert [k for k in vars(cls) if k in CLASS_BODY] == CLASS_BODY


class RecordingNamespace(collections.abc.MutableMapping):
    """A class namespace that is not a dict and logs every store."""

    def __init__(self, log):
        self.log = log
        self.data = {}

    def __getitem__(self, key):
        return self.data[key]

    def __setitem__(self, key, value):
        self.log.append(("store", key, value))
        self.data[key] = value

    def __delitem__(self, key):
        del self.data[key]

    def __iter__(self):
        return iter(self.data)

    def __len__(self):
        return len(self.data)


def test_class_uses_the_base_metaclass_prepare_and_call(monkeypatch):
    log = []

    class Meta(abc.ABCMeta):
        @classmethod
        def __prepare__(mcls, name, bases, **kwargs):
            log.append(("prepare", mcls, name, bases, kwargs))
            return RecordingNamespace(log)

        def __new__(mcls, name, bases, namespace, **kwargs):
            log.append(("new", mcls, name, bases, namespace, kwargs))
            return super().__new__(mcls, name, bases, dict(namespace))

    class Base(metaclass=Meta):
        pass
    del log[:]

    real_lru_cache = functools.lru_cache

    def lru_cache(*args, **kwargs):
        log.append(("lru_cache", args, kwargs))
        real = real_lru_cache(*args, **kwargs)

        def decorator(func):
            wrapped = real(func)
            log.append(("decorate", func, wrapped))
            return wrapped
        return decorator

    host = types.ModuleType("taloren.interface")
    host.AbstractFrontendValidator = Base
    monkeypatch.setitem(sys.modules, "taloren.interface", host)
    monkeypatch.setattr(functools, "lru_cache", lru_cache)
    module = exec_fresh()
    cls = module.ConvertibleValidator

    assert type(cls) is Meta
    assert log[0] == ("prepare", Meta, "ConvertibleValidator", (Base,), {})
    namespace = log[-1][4]
    assert log[-1] == ("new", Meta, "ConvertibleValidator", (Base,), namespace, {})
    assert isinstance(namespace, RecordingNamespace)
    events = [e[:2] if e[0] == "store" else e[:1] for e in log[1:-1]]
    assert events == [
        ("store", "__module__"), ("store", "__qualname__"), ("store", "__init__"),
        ("lru_cache",), ("decorate",), ("store", "_get_put_info"),
        ("store", "_can_submit_exercise_order"), ("store", "_can_submit_open_order"),
        ("store", "can_submit_order"), ("store", "can_cancel_order"),
    ]
    stores = {e[1]: e[2] for e in log if e[0] == "store"}
    assert stores["__module__"] == MODULE
    assert stores["__qualname__"] == "ConvertibleValidator"
    # lru_cache is given the size alone, positionally; the decorator gets the
    # plain two-argument function, and its result is what the class holds.
    lru = next(e for e in log if e[0] == "lru_cache")
    assert lru == ("lru_cache", (1024,), {})
    _, func, wrapped = next(e for e in log if e[0] == "decorate")
    assert func.__qualname__ == "ConvertibleValidator._get_put_info"
    assert stores["_get_put_info"] is wrapped
    assert vars(cls)["_get_put_info"] is wrapped
