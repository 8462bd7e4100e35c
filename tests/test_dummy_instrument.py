"""DummyInstrumentMeta and DummyInstrument: the placeholder that answers only
its id, symbol and type, on the compiled module and on its Python twin
(`dummy_impl`). The classes' metadata is in test_dummy_classes.py.

Argument errors are compiled-only: the twin's functions are the Python
reference they are held to.
"""

import datetime
import functools
import types

import pytest

from taloren.const import INSTRUMENT_TYPE
from taloren.model.instrument import Instrument, instrument_property
from taloren.utils.repr import PropertyReprMeta

import taloren_mod_convertible.dummy as dummy

import dummy_model
from dummy_doubles import NOT_AN_EXCEPTION, REPLACED
from helpers import Boom, Denied, error_of

# A real host instrument with every field filled, to show the host still answers.
REAL_DATA = {
    "order_book_id": "110001.XSHG", "symbol": "Bond", "type": "Convertible", "round_lot": 10,
    "listed_date": "2020-01-02", "de_listed_date": "2026-01-02", "exchange": "XSHG",
    "board_type": "MainBoard", "trading_code": "110001", "stock_code": "600001.XSHG",
    "conversion_start_date": "2020-07-01", "conversion_end_date": "2025-12-31",
    "total_issue_size": 1e9, "issue_price": 100.0, "maturity_date": "2026-01-02",
    "par_value": 100.0, "coupon_rate": 0.02,
}


# ---------------------------------------------------------------- what a placeholder answers


@pytest.mark.parametrize("order_book_id", ["113002.XSHG", "", object()])
def test_answers_its_id_symbol_and_type(dummy_impl, denied, order_book_id):
    ins = dummy_impl.DummyInstrument(order_book_id)
    assert isinstance(ins, Instrument)
    assert ins.order_book_id is order_book_id and ins.symbol is order_book_id
    assert ins.type is INSTRUMENT_TYPE.CONVERTIBLE
    # order_book_id and symbol are the host's own properties, type the class body's.
    assert "order_book_id" not in vars(dummy_impl.DummyInstrument) and "symbol" not in vars(dummy_impl.DummyInstrument)


def test_repr_shows_only_what_it_answers(dummy_impl, denied):
    assert repr(dummy_impl.DummyInstrument("X")) == (
        "DummyInstrument(order_book_id='X', symbol='X', type=INSTRUMENT_TYPE.CONVERTIBLE)")


def test_type_reads_instrument_type_at_each_access(dummy_impl, monkeypatch):
    ins = dummy_impl.DummyInstrument("X")
    marker = object()
    monkeypatch.setattr(dummy_impl, "INSTRUMENT_TYPE", types.SimpleNamespace(CONVERTIBLE=marker))
    assert ins.type is marker
    monkeypatch.setattr(dummy_impl, "INSTRUMENT_TYPE", types.SimpleNamespace())
    pytest.raises(AttributeError, getattr, ins, "type")


@pytest.mark.parametrize("name", REPLACED)
def test_every_other_property_is_replaced_on_the_class_only(dummy_impl, denied, name):
    replacement = vars(dummy_impl.DummyInstrument)[name]
    assert type(replacement) is property
    assert replacement.fget is dummy_impl.raise_error
    assert (replacement.fset, replacement.fdel) == (None, None)
    # property() takes the getter's docstring: help() on a blocked field says it raises.
    assert replacement.__doc__ == dummy_impl.raise_error.__doc__

    ins = dummy_impl.DummyInstrument("X")
    with pytest.raises(Denied) as info:
        getattr(ins, name)
    assert info.value is denied

    # The host's class keeps its own property, which still answers.
    assert vars(dummy_impl.DummyInstrument)[name] is not getattr(Instrument, name)
    assert getattr(Instrument, name).fget is not dummy_impl.raise_error
    assert getattr(Instrument(REAL_DATA), name) is not None


def test_each_replaced_name_has_a_property_of_its_own(dummy_impl):
    replacements = [vars(dummy_impl.DummyInstrument)[n] for n in REPLACED]
    assert len({id(p) for p in replacements}) == len(REPLACED)


def test_properties_of_a_property_subclass_are_replaced_too(dummy_impl, denied):
    # The host marks bond terms with a subclass of property; they refuse as
    # any other property does.
    assert type(vars(Instrument)["par_value"]) is instrument_property
    replacement = vars(dummy_impl.DummyInstrument)["par_value"]
    assert type(replacement) is property and replacement.fget is dummy_impl.raise_error
    assert Instrument(REAL_DATA).par_value == 100.0
    pytest.raises(Denied, getattr, dummy_impl.DummyInstrument("X"), "par_value")


def test_replaced_property_raises_type_error_while_permission_error_is_none(dummy_impl):
    with pytest.raises(TypeError) as info:
        dummy_impl.DummyInstrument("X").exchange
    assert str(info.value) == NOT_AN_EXCEPTION


@pytest.mark.parametrize("use, answer", [
    (lambda ins: ins.days_from_listed("2020-01-12"), 10),
    (lambda ins: ins.listing_at("2020-01-12"), True),
    (lambda ins: (ins.exchange, ins.listed_date), ("XSHG", datetime.datetime(2020, 1, 2))),
], ids=["days_from_listed", "listing_at", "properties"])
def test_inherited_methods_stay_callable_and_refuse_through_the_properties(dummy_impl, denied, use, answer):
    # What answers on a real host instrument refuses on the placeholder.
    assert dummy_impl.DummyInstrument.days_from_listed is Instrument.days_from_listed
    assert use(Instrument(REAL_DATA)) == answer
    with pytest.raises(Denied) as info:
        use(dummy_impl.DummyInstrument("X"))
    assert info.value is denied


@pytest.mark.parametrize("change", [
    lambda ins: setattr(ins, "exchange", "XSHE"),
    lambda ins: delattr(ins, "exchange"),
])
def test_replaced_property_cannot_be_set_or_deleted(dummy_impl, denied, change):
    ins = dummy_impl.DummyInstrument("X")
    pytest.raises(AttributeError, change, ins)
    pytest.raises(Denied, getattr, ins, "exchange")


# ---------------------------------------------------------------- __init__


def test_init_hands_the_base_one_dict_of_id_and_symbol(dummy_impl, monkeypatch):
    calls = []

    def recording_init(*args, **kwargs):
        calls.append((args, kwargs))
        return "ignored"

    monkeypatch.setattr(Instrument, "__init__", recording_init)
    order_book_id = object()
    ins = dummy_impl.DummyInstrument(order_book_id)
    assert dummy_impl.DummyInstrument.__init__(ins, order_book_id) is None
    for args, kwargs in calls:
        assert kwargs == {} and len(args) == 2 and args[0] is ins
        fields = args[1]
        assert type(fields) is dict
        assert list(fields) == ["order_book_id", "symbol"]
        assert fields["order_book_id"] is order_book_id and fields["symbol"] is order_book_id
    assert len(calls) == 2
    assert calls[0][0][1] is not calls[1][0][1]


def test_init_passes_on_what_the_base_raises(dummy_impl, monkeypatch):
    def failing_init(self, dic):
        raise KeyError("base refused")

    monkeypatch.setattr(Instrument, "__init__", failing_init)
    with pytest.raises(KeyError, match="base refused"):
        dummy_impl.DummyInstrument("X")


def test_init_finds_its_class_through_the_module_global(dummy_impl, monkeypatch):
    original = dummy_impl.DummyInstrument
    stray = type("DummyInstrument", (Instrument,), {})
    monkeypatch.setattr(dummy_impl, "DummyInstrument", stray)
    # super(<the current binding>, self), as in Python: an instance of the
    # original class is not one of the stray class.
    assert error_of(lambda: original("X")) == error_of(lambda: super(stray, object.__new__(original)))


@pytest.mark.parametrize("call", [
    lambda cls: cls(order_book_id="X"),
    # a keyword the compiler did not intern
    lambda cls: cls(**{"".join(["order_book", "_id"]): "X"}),
])
def test_init_takes_its_argument_by_keyword(dummy_impl, call):
    assert call(dummy_impl.DummyInstrument).order_book_id == "X"


# ---------------------------------------------------------------- classes made later by the metaclass


class Descriptor(object):
    """Not a property, whatever it gives on an instance."""

    def __get__(self, obj, cls=None):
        return "descriptor"


class GivesPropertyOnClass(object):
    """Looked up on the class, it is a property: that is what the metaclass sees."""

    def __get__(self, obj, cls=None):
        return property(lambda self: "from descriptor") if obj is None else "from descriptor"


def subclass_body():
    return {
        "own": property(lambda self: "own"),
        "own_marked": instrument_property(lambda self: "marked"),
        "on_class": GivesPropertyOnClass(),
        "symbol": property(lambda self: "own symbol"),
        "type": property(lambda self: "own type"),
        "order_book_id": property(lambda self: "own id"),
        "cached": functools.cached_property(lambda self: "cached"),
        "static": staticmethod(lambda: "static"),
        "klass": classmethod(lambda cls: "klass"),
        "method": lambda self: "method",
        "descriptor": Descriptor(),
        "plain": 7,
    }


def test_subclass_properties_are_replaced_except_the_spared_three(dummy_impl, denied):
    before = dict(vars(dummy_impl.DummyInstrument))
    sub = type(dummy_impl.DummyInstrument)("Sub", (dummy_impl.DummyInstrument,), subclass_body())
    for name in ["own", "own_marked", "on_class"] + REPLACED:
        replacement = vars(sub)[name]
        assert type(replacement) is property and replacement.fget is dummy_impl.raise_error
        assert replacement is not before.get(name)
    ins = sub("X")
    assert (ins.symbol, ins.type, ins.order_book_id) == ("own symbol", "own type", "own id")
    assert (ins.cached, sub.static(), sub.klass(), ins.method(), ins.descriptor, sub.plain) == (
        "cached", "static", "klass", "method", "descriptor", 7)
    for name in ["own", "own_marked", "on_class", "exchange"]:
        pytest.raises(Denied, getattr, ins, name)
    # Making the subclass changed nothing on the class it derives from.
    assert dict(vars(dummy_impl.DummyInstrument)) == before


@pytest.mark.parametrize("make", [
    lambda impl, body: type("Sub", (impl.DummyInstrument,), body),
    lambda impl, body: impl.DummyInstrumentMeta("Sub", (Instrument,), body),
    lambda impl, body: impl.DummyInstrumentMeta.__new__(impl.DummyInstrumentMeta, "Sub", (Instrument,), body),
    lambda impl, body: impl.DummyInstrumentMeta.__new__(impl.DummyInstrumentMeta, "Sub", (), body),
])
def test_every_way_of_making_a_class_goes_through_the_replacement(dummy_impl, make):
    cls = make(dummy_impl, {"own": property(lambda self: "own")})
    assert type(cls) is dummy_impl.DummyInstrumentMeta
    assert vars(cls)["own"].fget is dummy_impl.raise_error


def test_class_statement_on_a_subclass(dummy_impl, denied):
    class Sub(dummy_impl.DummyInstrument):
        @property
        def own(self):
            return "own"

    assert vars(Sub)["own"].fget is dummy_impl.raise_error
    assert vars(Sub)["exchange"] is not vars(dummy_impl.DummyInstrument)["exchange"]
    pytest.raises(Denied, getattr, Sub("X"), "own")


def test_later_classes_use_the_current_raise_error(dummy_impl, monkeypatch):
    original = dummy_impl.raise_error
    calls = []

    def replacement(*args, **kwargs):
        calls.append((args, kwargs))
        return "answered"

    monkeypatch.setattr(dummy_impl, "raise_error", replacement)
    sub = type("Sub", (dummy_impl.DummyInstrument,), {"own": property(lambda self: "own")})
    ins = sub("X")
    assert (ins.own, ins.exchange) == ("answered", "answered")
    assert calls == [((ins,), {}), ((ins,), {})]
    # The class made at import keeps the function it was given.
    assert vars(dummy_impl.DummyInstrument)["exchange"].fget is original


def test_class_keywords_reach_the_base_metaclass(dummy_impl):
    seen = []

    class Base(dummy_impl.DummyInstrument):
        def __init_subclass__(cls, **kwargs):
            seen.append((cls.__name__, kwargs))

    class Sub(Base, flag=1, other="two"):
        pass

    assert seen == [("Sub", {"flag": 1, "other": "two"})]
    assert vars(Sub)["exchange"].fget is dummy_impl.raise_error
    with pytest.raises(TypeError) as info:
        class Unwanted(dummy_impl.DummyInstrument, flag=1):
            pass
    with pytest.raises(TypeError) as expected:
        class Python(Instrument, flag=1):
            pass
    assert str(info.value).replace("Unwanted", "X") == str(expected.value).replace("Python", "X")


def test_replacement_visits_names_in_dir_order(dummy_impl):
    assigned = []

    class RecordingMeta(dummy_impl.DummyInstrumentMeta):
        def __setattr__(cls, name, value):
            assigned.append(name)
            super().__setattr__(name, value)

    class Sub(dummy_impl.DummyInstrument, metaclass=RecordingMeta):
        zz_last = property(lambda self: 0)
        aa_first = property(lambda self: 0)

    # PropertyReprMeta's __init__ sets its own two afterwards.
    assert assigned == sorted(REPLACED + ["aa_first", "zz_last"]) + ["__repr_properties__", "__repr__"]


class RaisingOnClass(object):
    def __get__(self, obj, cls=None):
        raise Boom("attribute read")


def _dir_raises(meta):
    return type(meta)("DirRaises", (meta,), {"__dir__": lambda cls: (_ for _ in ()).throw(Boom("dir"))})


def _setattr_raises(meta):
    def __setattr__(cls, name, value):
        raise Boom("setattr " + name)
    return type(meta)("SetattrRaises", (meta,), {"__setattr__": __setattr__})


@pytest.mark.parametrize("meta, body, message", [
    (lambda meta: meta, {"broken": RaisingOnClass()}, "attribute read"),
    (_dir_raises, {}, "dir"),
    (_setattr_raises, {}, "setattr " + REPLACED[0]),
], ids=["attribute read", "dir", "setattr"])
def test_failures_while_replacing_end_class_creation(dummy_impl, meta, body, message):
    with pytest.raises(Boom) as info:
        meta(dummy_impl.DummyInstrumentMeta)("Sub", (dummy_impl.DummyInstrument,), body)
    assert str(info.value) == message


def test_unbound_raise_error_is_a_name_error_at_class_creation(dummy_impl, monkeypatch):
    monkeypatch.delattr(dummy_impl, "raise_error")
    with pytest.raises(NameError) as info:
        type("Sub", (dummy_impl.DummyInstrument,), {})
    assert str(info.value) == "name 'raise_error' is not defined"


def test_metaclass_conflict_is_pythons(dummy_impl):
    class OtherMeta(type):
        pass

    other = OtherMeta("Other", (), {})
    got = error_of(dummy_impl.DummyInstrumentMeta, "Sub", (dummy_impl.DummyInstrument, other), {})
    assert got[0] is TypeError and "metaclass conflict" in got[1]
    assert got == error_of(PropertyReprMeta, "Sub", (Instrument, other), {})


# ---------------------------------------------------------------- argument errors (compiled-only)


@pytest.mark.parametrize("call", [
    lambda cls: cls(),
    lambda cls: cls("a", "b"),
    lambda cls: cls(order_book_id="a", extra=1),
    lambda cls: cls(order_book_idd="a"),  # 3.13 suggests the parameter meant
    lambda cls: cls("a", order_book_id="b"),
    lambda cls: cls("a", self=1),
    lambda cls: cls("a", **{1: 2}),
    lambda cls: cls.__init__(),
    lambda cls: cls.__init__(None),
    lambda cls: cls.__init__(None, "a", "b", "c"),
])
def test_init_argument_errors_read_as_for_a_python_function(call):
    compiled = error_of(call, dummy.DummyInstrument)
    assert compiled[0] is TypeError
    assert compiled == error_of(call, dummy_model.DummyInstrument)


@pytest.mark.parametrize("call", [
    lambda meta: meta.__new__(),
    lambda meta: meta.__new__(**{"name": "X"}),
    lambda meta: meta.__new__(mcs=meta, flag=1),
    lambda meta: meta.__new__(1, "Sub", (), {}),
])
def test_metaclass_new_argument_errors_read_as_for_a_python_function(call):
    compiled = error_of(call, dummy.DummyInstrumentMeta)
    assert compiled[0] is TypeError
    assert compiled == error_of(call, dummy_model.DummyInstrumentMeta)


# ---------------------------------------------------------------- the base initialiser, as super finds it


class _Mixin(Instrument):
    def __init__(self, fields):
        self.seen_by_mixin = sorted(fields.items())
        super(_Mixin, self).__init__(fields)


def _through_a_mixin(impl):
    class Sub(impl.DummyInstrument, _Mixin):
        pass
    made = Sub("X")
    return made.seen_by_mixin, made.order_book_id


def _base_init_replaced_meanwhile(impl):
    calls = []

    class Base(Instrument):
        pass

    class Sub(impl.DummyInstrument, Base):
        pass
    Sub("X")
    Base.__init__ = lambda self, fields: calls.append(("function", sorted(fields)))
    Sub("Y")
    Base.__init__ = staticmethod(lambda fields: calls.append(("static", sorted(fields))))
    Sub("Z")
    Base.__init__ = classmethod(lambda cls, fields: calls.append(("class", cls.__name__, sorted(fields))))
    Sub("W")
    class Plain(object):  # a callable that is no descriptor: called without the instance
        def __call__(self, fields):
            calls.append(("plain", sorted(fields)))

    Base.__init__ = Plain()
    Sub("V")
    return calls


def _global_not_a_type(impl):
    original = impl.DummyInstrument
    impl.DummyInstrument = 1
    try:
        return error_of(lambda: original("X"))
    finally:
        impl.DummyInstrument = original


def _called_on_a_non_instance(impl):
    return error_of(lambda: impl.DummyInstrument.__init__(object(), "X"))


def _called_on_the_class_itself(impl):
    return error_of(lambda: impl.DummyInstrument.__init__(impl.DummyInstrument, "X"))


@pytest.mark.parametrize("scene", [_through_a_mixin, _base_init_replaced_meanwhile, _global_not_a_type,
                                   _called_on_a_non_instance, _called_on_the_class_itself])
def test_base_initialiser_is_found_as_super_finds_it(scene):
    # Compiled against the twin: the twin's super() is the reference.
    assert scene(dummy) == scene(dummy_model)
