"""The placeholder module's four classes, as class statements would make them,
on the compiled module and on its Python twin (`dummy_impl`)."""

import inspect

import pytest

from taloren.data.base_data_source.storages import AbstractDayBarStore, AbstractInstrumentStore
from taloren.model.instrument import Instrument
from taloren.utils.repr import PropertyReprMeta

from dummy_doubles import REPLACED

# What any class statement (and abc, and 3.13's compiler) puts in a class dict.
CLASS_STATEMENT = {"__module__", "__qualname__", "__doc__", "__abstractmethods__", "_abc_impl",
                   "__firstlineno__", "__static_attributes__",
                   # From 3.14 reading a class's __annotations__ (help() does) stores these in its dict.
                   "__annotate_func__", "__annotations_cache__"}


def _day_bar_store(impl, cls):
    assert cls.get_bars is impl.raise_error


def _metaclass(impl, meta):
    new = vars(meta)["__new__"]
    assert isinstance(new, staticmethod) and meta.__new__ is new.__func__
    assert (new.__func__.__name__, new.__func__.__qualname__) == ("__new__", "DummyInstrumentMeta.__new__")
    assert str(inspect.signature(meta.__new__)) == "(mcs, *args, **kwargs)"


def _instrument(impl, cls):
    init = vars(cls)["__init__"]
    assert (init.__name__, init.__qualname__) == ("__init__", "DummyInstrument.__init__")
    assert str(inspect.signature(init)) == "(self, order_book_id)"
    assert str(inspect.signature(cls)) == "(order_book_id)"
    type_property = vars(cls)["type"]
    assert type(type_property) is property
    assert (type_property.fset, type_property.fdel) == (None, None)
    assert type_property.fget.__qualname__ == "DummyInstrument.type"


def _instrument_store(impl, cls):
    method = cls.get_all_instruments
    assert (method.__name__, method.__qualname__, method.__module__) == (
        "get_all_instruments", "DummyInstrumentStore.get_all_instruments", impl.__name__)
    assert str(inspect.signature(method)) == "(self)"
    store = cls()
    assert store.get_all_instruments.__func__ is method and store.get_all_instruments.__self__ is store


# name: (its one base, what its body defines beyond a class statement's own, further checks)
CLASSES = {
    "DummyDayBarStore": (AbstractDayBarStore, {"get_bars"}, _day_bar_store),
    "DummyInstrumentMeta": (PropertyReprMeta, {"__new__"}, _metaclass),
    # The metaclass adds a replacement for each property, and the host's
    # metaclass its repr.
    "DummyInstrument": (Instrument, {"__init__", "type", "__repr__", "__repr_properties__"} | set(REPLACED),
                        _instrument),
    "DummyInstrumentStore": (AbstractInstrumentStore, {"get_all_instruments"}, _instrument_store),
}


@pytest.mark.parametrize("name", list(CLASSES))
def test_class_metadata(dummy_impl, name):
    base, own, check = CLASSES[name]
    cls = getattr(dummy_impl, name)
    assert cls.__bases__ == (base,)
    # The metaclass is the base's, as for a class statement, but where one is given.
    assert type(cls) is (dummy_impl.DummyInstrumentMeta if name == "DummyInstrument" else type(base))
    assert (cls.__module__, cls.__qualname__, cls.__doc__) == (dummy_impl.__name__, name, None)
    assert set(vars(cls)) - CLASS_STATEMENT == own
    if hasattr(base, "__abstractmethods__"):
        assert cls.__abstractmethods__ == frozenset()
    check(dummy_impl, cls)
