"""raise_error, PERMISSION_ERROR, the blocked host order functions and DummyDayBarStore."""

import inspect
import tracemalloc

import pytest

import taloren.apis.api_abstract as api
from taloren.const import INSTRUMENT_TYPE
from taloren.data.base_data_source.storages import AbstractDayBarStore
from taloren.data.data_proxy import DataProxy
from taloren.environment import Environment
from taloren.model.instrument import Instrument
from taloren.model.order import Order

import taloren_mod_convertible.dummy as dummy

import dummy_model

NOT_AN_EXCEPTION = "raise: exception class must be a subclass of BaseException"

BLOCKED = ["order", "order_to", "order_shares", "order_value", "order_target_value",
           "order_percent", "order_target_percent", "exercise"]
# One valid call of each host function after its first argument.
ARGS = {"order": (10,), "order_to": (10,), "order_shares": (10,), "order_value": (1000.0,),
        "order_target_value": (1000.0,), "order_percent": (0.1,), "order_target_percent": (0.1,),
        "exercise": (10,), "order_lots": (2,), "buy_open": (10,)}

BOND = "110001.XSHG"
STOCK = "600000.XSHG"


class Denied(Exception):
    pass


class NotAnException(Exception):
    # A class whose call gives something that cannot be raised.
    def __new__(cls):
        return 42


class FailingInit(Exception):
    def __init__(self):
        raise KeyError("cannot build")


class BuildsAnother(Exception):
    # Its call gives an instance of an unrelated exception class.
    def __new__(cls, *args):
        return KeyError("another")


def error_of(call):
    try:
        call()
    except BaseException as e:
        return type(e), str(e)
    raise AssertionError("did not raise")


@pytest.fixture
def permission_error(monkeypatch):
    def set_to(value):
        monkeypatch.setattr(dummy, "PERMISSION_ERROR", value)
        return value
    return set_to


# ---------------------------------------------------------------- the function


def test_is_a_plain_function_of_the_module():
    f = dummy.raise_error
    assert (f.__name__, f.__qualname__, f.__module__) == ("raise_error", "raise_error", "taloren_mod_convertible.dummy")
    assert f.__doc__ is None
    assert str(inspect.signature(f)) == "(*_, **__)"
    assert f.__globals__ is vars(dummy)


def test_binds_like_a_python_function():
    class Holder(object):
        compiled = dummy.raise_error
        python = dummy_model.raise_error

    holder = Holder()
    for name in ("compiled", "python"):
        func = vars(Holder)[name]
        assert getattr(Holder, name) is func
        bound = getattr(holder, name)
        assert inspect.ismethod(bound) and bound.__func__ is func and bound.__self__ is holder
    assert str(inspect.signature(holder.compiled)) == str(inspect.signature(holder.python))


def test_right_after_import_permission_error_is_none():
    # Nothing in the suite assigns it for good: every test restores it.
    assert dummy.PERMISSION_ERROR is None
    with pytest.raises(TypeError) as info:
        dummy.raise_error()
    assert str(info.value) == NOT_AN_EXCEPTION


@pytest.mark.parametrize("value", [None, 0, "denied", object(), int, ("a", "tuple")])
def test_a_value_that_cannot_be_raised_gives_type_error(permission_error, value):
    permission_error(value)
    with pytest.raises(TypeError) as info:
        dummy.raise_error(1, key=2)
    assert str(info.value) == NOT_AN_EXCEPTION
    assert info.value.__cause__ is None


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    ((1, 2, 3), {}),
    ((), {"key": 3}),
    ((object(),) * 20, {"self": 1, "_": 2, "__": 3}),
])
def test_takes_any_arguments_and_raises_the_instance_itself(permission_error, args, kwargs):
    exc = permission_error(Denied("blocked"))
    for _ in range(3):
        with pytest.raises(Denied) as info:
            dummy.raise_error(*args, **kwargs)
        assert info.value is exc


def test_keyword_names_must_be_strings_as_for_a_python_function(permission_error):
    permission_error(Denied())
    compiled = error_of(lambda: dummy.raise_error(**{1: 2}))
    assert compiled[0] is TypeError
    assert compiled == error_of(lambda: dummy_model.raise_error(**{1: 2}))


def test_a_class_is_raised_as_a_fresh_instance_each_call(permission_error):
    permission_error(Denied)
    raised = []
    for _ in range(2):
        with pytest.raises(Denied) as info:
            dummy.raise_error()
        raised.append(info.value)
    assert raised[0] is not raised[1]
    assert all(type(e) is Denied and e.args == () for e in raised)


@pytest.mark.parametrize("cls", [NotAnException, FailingInit, BuildsAnother])
def test_a_class_that_cannot_be_built_fails_as_python_raise_does(permission_error, cls):
    permission_error(cls)
    assert error_of(dummy.raise_error) == error_of(dummy_model.raise_error)


def test_reads_permission_error_at_every_call(permission_error):
    first = permission_error(Denied("first"))
    with pytest.raises(Denied) as info:
        dummy.raise_error()
    assert info.value is first
    permission_error(PermissionError)
    pytest.raises(PermissionError, dummy.raise_error)
    permission_error(None)
    pytest.raises(TypeError, dummy.raise_error)


def test_raised_inside_a_handler_chains_like_python_raise(permission_error):
    exc = permission_error(Denied())
    for raise_error in (dummy_model.raise_error, dummy.raise_error):
        exc.__context__ = None
        try:
            try:
                raise KeyError("handled")
            except KeyError as e:
                handled = e
                raise_error()
        except Denied as e:
            assert e is exc
            assert e.__context__ is handled and e.__cause__ is None


# ---------------------------------------------------------------- the mended traceback


def tb_length(exc):
    n, tb = 0, exc.__traceback__
    while tb is not None:
        n, tb = n + 1, tb.tb_next
    return n


def raise_and_catch(raise_error, exc_type, times):
    for _ in range(times):
        try:
            raise_error()
        except exc_type:
            pass


def test_an_instance_raised_again_and_again_keeps_a_short_traceback(permission_error):
    exc = permission_error(Denied())
    bond = Instrument({"order_book_id": BOND, "type": INSTRUMENT_TYPE.CONVERTIBLE})

    def through_host():
        api.order(bond, 10)

    for raise_error in (dummy.raise_error, through_host):
        raise_and_catch(raise_error, Denied, 1)
        once = tb_length(exc)
        raise_and_catch(raise_error, Denied, 1000)
        assert tb_length(exc) == once
    assert once <= 4


def memory_growth(raise_error, times):
    raise_and_catch(raise_error, Denied, 10)
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        raise_and_catch(raise_error, Denied, times)
        return tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()


def test_memory_stays_flat_across_many_raises_of_one_instance(permission_error):
    exc = permission_error(Denied())

    def python_raise():
        raise exc

    # The fault being mended: Python's own raise of one instance keeps every
    # earlier traceback entry.
    python_growth = memory_growth(python_raise, 20000)
    assert tb_length(exc) > 20000
    assert python_growth > 20000 * 40

    exc.__traceback__ = None
    growth = memory_growth(dummy.raise_error, 100000)
    assert tb_length(exc) == 1
    assert growth < 64 * 1024


# ---------------------------------------------------------------- blocked host functions


@pytest.fixture
def environment(monkeypatch):
    monkeypatch.setattr(Environment, "_instance", Environment._instance)
    bond = Instrument({"order_book_id": BOND, "symbol": "Bond", "type": INSTRUMENT_TYPE.CONVERTIBLE})
    stock = Instrument({"order_book_id": STOCK, "symbol": "Stock", "type": INSTRUMENT_TYPE.CS})
    placeholder = dummy.DummyInstrument("113002.XSHG")
    Environment(data_proxy=DataProxy([bond, stock, placeholder]))
    return {"bond": bond, "stock": stock, "placeholder": placeholder,
            "bond id": BOND, "stock id": STOCK, "placeholder id": "113002.XSHG"}


@pytest.mark.parametrize("name", BLOCKED)
@pytest.mark.parametrize("target", ["bond", "bond id", "placeholder", "placeholder id"])
def test_blocked_functions_raise_the_current_permission_error_for_convertibles(
        environment, permission_error, name, target):
    func = getattr(api, name)
    with pytest.raises(TypeError) as info:
        func(environment[target], *ARGS[name])
    assert str(info.value) == NOT_AN_EXCEPTION
    exc = permission_error(Denied(name))
    with pytest.raises(Denied) as info:
        func(environment[target], *ARGS[name])
    assert info.value is exc


@pytest.mark.parametrize("name", BLOCKED + ["order_lots", "buy_open"])
@pytest.mark.parametrize("target", ["stock", "stock id"])
def test_other_instrument_types_are_not_blocked(environment, permission_error, name, target):
    permission_error(Denied())
    order = getattr(api, name)(environment[target], *ARGS[name])
    assert isinstance(order, Order) and order.order_book_id == STOCK


@pytest.mark.parametrize("name", ["order_lots", "buy_open"])
@pytest.mark.parametrize("target", ["bond", "bond id"])
def test_functions_outside_the_eight_still_trade_convertibles(environment, permission_error, name, target):
    permission_error(Denied())
    order = getattr(api, name)(environment[target], *ARGS[name])
    assert isinstance(order, Order) and order.order_book_id == BOND


def test_rebinding_raise_error_changes_neither_registrations_nor_get_bars(monkeypatch, permission_error):
    original = dummy.raise_error
    monkeypatch.setattr(dummy, "raise_error", lambda *a, **k: "replaced")
    exc = permission_error(Denied())
    for name in BLOCKED:
        assert getattr(api, name).registry[INSTRUMENT_TYPE.CONVERTIBLE] is original
    assert dummy.DummyDayBarStore.get_bars is original
    with pytest.raises(Denied) as info:
        dummy.DummyDayBarStore().get_bars(BOND)
    assert info.value is exc


# ---------------------------------------------------------------- DummyDayBarStore


def test_day_bar_store_class():
    cls = dummy.DummyDayBarStore
    assert cls.__bases__ == (AbstractDayBarStore,)
    assert type(cls) is type(AbstractDayBarStore)
    assert (cls.__module__, cls.__qualname__, cls.__doc__) == ("taloren_mod_convertible.dummy", "DummyDayBarStore", None)
    assert cls.get_bars is dummy.raise_error
    assert cls.__abstractmethods__ == frozenset()
    # Nothing of its own but get_bars: the rest is what any class statement adds.
    assert set(vars(cls)) - {"__module__", "__qualname__", "__doc__", "__abstractmethods__", "_abc_impl"} == {"get_bars"}


@pytest.mark.parametrize("args, kwargs", [((), {}), ((BOND,), {}), ((BOND, 1, 2), {"frequency": "1d"})])
def test_get_bars_raises_with_any_arguments(permission_error, args, kwargs):
    store = dummy.DummyDayBarStore()
    with pytest.raises(TypeError, match=NOT_AN_EXCEPTION):
        store.get_bars(*args, **kwargs)
    exc = permission_error(Denied())
    with pytest.raises(Denied) as info:
        store.get_bars(*args, **kwargs)
    assert info.value is exc
    # Inherited from the host's base, untouched.
    pytest.raises(NotImplementedError, store.get_date_range, BOND)
