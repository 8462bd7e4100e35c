"""raise_error, PERMISSION_ERROR, the blocked host order functions and
DummyDayBarStore, on the compiled module and on its Python twin (`dummy_impl`).

The flat traceback of a re-raised instance is the compiled module's own
mending, and its tests take the compiled module alone.
"""

import inspect

import pytest

import taloren.apis.api_abstract as api
from taloren.const import INSTRUMENT_TYPE
from taloren.data.data_proxy import DataProxy
from taloren.environment import Environment
from taloren.model.instrument import Instrument
from taloren.model.order import Order

import taloren_mod_convertible.dummy as dummy

import dummy_model
from dummy_doubles import ARGS, BLOCKED, BOND, NOT_AN_EXCEPTION, STOCK
from helpers import Denied, FailsToBuild, error_of, raised, repeat, stub_docs


class NotAnException(Exception):
    # A class whose call gives something that cannot be raised.
    def __new__(cls):
        return 42


class BuildsAnother(Exception):
    # Its call gives an instance of an unrelated exception class.
    def __new__(cls, *args):
        return KeyError("another")


# ---------------------------------------------------------------- the function


def test_is_a_plain_function_of_the_module(dummy_impl):
    f = dummy_impl.raise_error
    assert (f.__name__, f.__qualname__, f.__module__) == ("raise_error", "raise_error", dummy_impl.__name__)
    assert f.__doc__ == stub_docs("dummy")["raise_error"]
    assert str(inspect.signature(f)) == "(*_, **__)"
    assert f.__globals__ is vars(dummy_impl)


def test_binds_like_a_python_function(dummy_impl):
    class Holder(object):
        raise_error = dummy_impl.raise_error

    holder = Holder()
    func = vars(Holder)["raise_error"]
    assert Holder.raise_error is func
    bound = holder.raise_error
    assert inspect.ismethod(bound) and bound.__func__ is func and bound.__self__ is holder
    assert str(inspect.signature(bound)) == "(*_, **__)"


def test_right_after_import_permission_error_is_none(dummy_impl):
    # Nothing in the suite assigns it for good: every test restores it.
    assert dummy_impl.PERMISSION_ERROR is None
    assert error_of(dummy_impl.raise_error) == (TypeError, NOT_AN_EXCEPTION)


@pytest.mark.parametrize("value", [None, 0, "denied", object(), int, ("a", "tuple")])
def test_a_value_that_cannot_be_raised_gives_type_error(dummy_impl, permission_error, value):
    permission_error(value)
    with pytest.raises(TypeError) as info:
        dummy_impl.raise_error(1, key=2)
    assert str(info.value) == NOT_AN_EXCEPTION
    assert info.value.__cause__ is None


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    ((1, 2, 3), {}),
    ((), {"key": 3}),
    ((object(),) * 20, {"self": 1, "_": 2, "__": 3}),
])
def test_takes_any_arguments_and_raises_the_instance_itself(dummy_impl, permission_error, args, kwargs):
    exc = permission_error(Denied("blocked"))
    for _ in range(3):
        with pytest.raises(Denied) as info:
            dummy_impl.raise_error(*args, **kwargs)
        assert info.value is exc


def test_keyword_names_must_be_strings_as_for_a_python_function(monkeypatch):
    # Compiled-only, with the twin's Python function as the reference.
    for module in (dummy, dummy_model):
        monkeypatch.setattr(module, "PERMISSION_ERROR", Denied())
    compiled = error_of(lambda: dummy.raise_error(**{1: 2}))
    assert compiled[0] is TypeError
    assert compiled == error_of(lambda: dummy_model.raise_error(**{1: 2}))


def test_a_class_is_raised_as_a_fresh_instance_each_call(dummy_impl, permission_error):
    permission_error(Denied)
    raised = []
    for _ in range(2):
        with pytest.raises(Denied) as info:
            dummy_impl.raise_error()
        raised.append(info.value)
    assert raised[0] is not raised[1]
    assert all(type(e) is Denied and e.args == () for e in raised)


@pytest.mark.parametrize("cls", [NotAnException, FailsToBuild, BuildsAnother])
def test_a_class_that_cannot_be_built_fails_as_python_raise_does(dummy_impl, permission_error, cls):
    def python_raise():
        raise cls

    permission_error(cls)
    assert error_of(dummy_impl.raise_error) == error_of(python_raise)


def test_reads_permission_error_at_every_call(dummy_impl, permission_error):
    first = permission_error(Denied("first"))
    with pytest.raises(Denied) as info:
        dummy_impl.raise_error()
    assert info.value is first
    permission_error(PermissionError)
    pytest.raises(PermissionError, dummy_impl.raise_error)
    permission_error(None)
    pytest.raises(TypeError, dummy_impl.raise_error)


@pytest.mark.parametrize("builtin", [None, Denied("from the builtins")], ids=["missing", "builtin"])
def test_a_deleted_permission_error_is_looked_up_as_a_global(dummy_impl, monkeypatch, builtin):
    import builtins
    monkeypatch.delattr(dummy_impl, "PERMISSION_ERROR")
    if builtin is not None:
        monkeypatch.setattr(builtins, "PERMISSION_ERROR", builtin, raising=False)
        assert raised(dummy_impl.raise_error) is builtin
    else:
        exc = raised(dummy_impl.raise_error)
        assert (type(exc), str(exc)) == (NameError, "name 'PERMISSION_ERROR' is not defined")


def test_raised_inside_a_handler_chains_like_python_raise(dummy_impl, permission_error):
    exc = permission_error(Denied())
    try:
        try:
            raise KeyError("handled")
        except KeyError as e:
            handled = e
            dummy_impl.raise_error()
    except Denied as e:
        assert e is exc
        assert e.__context__ is handled and e.__cause__ is None


# ---------------------------------------------------------------- the mended traceback (compiled-only)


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


@pytest.fixture
def compiled_denied(monkeypatch):
    """A Denied instance as the compiled module's PERMISSION_ERROR."""
    exc = Denied()
    monkeypatch.setattr(dummy, "PERMISSION_ERROR", exc)
    return exc


def test_an_instance_raised_again_and_again_keeps_a_short_traceback(compiled_denied):
    bond = Instrument({"order_book_id": BOND, "type": INSTRUMENT_TYPE.CONVERTIBLE})

    def through_host():
        api.order(bond, 10)

    for raise_error in (dummy.raise_error, through_host):
        raise_and_catch(raise_error, Denied, 1)
        once = tb_length(compiled_denied)
        raise_and_catch(raise_error, Denied, 1000)
        assert tb_length(compiled_denied) == once
    assert once <= 4


def test_memory_stays_flat_across_many_raises_of_one_instance(compiled_denied):
    def python_raise():
        raise compiled_denied

    # The fault being mended: Python's own raise of one instance keeps every
    # earlier traceback entry.
    python = repeat(lambda: raise_and_catch(python_raise, Denied, 100), warmup=1, times=200, trace_memory=True)
    assert tb_length(compiled_denied) > 20000
    assert python.traced > 20000 * 40

    compiled_denied.__traceback__ = None
    compiled = repeat(lambda: raise_and_catch(dummy.raise_error, Denied, 100), warmup=1, times=1000,
                      trace_memory=True)
    assert tb_length(compiled_denied) == 1
    assert compiled.traced < 64 * 1024


# ---------------------------------------------------------------- blocked host functions


@pytest.fixture
def environment(monkeypatch, dummy_impl):
    monkeypatch.setattr(Environment, "_instance", Environment._instance)
    bond = Instrument({"order_book_id": BOND, "symbol": "Bond", "type": INSTRUMENT_TYPE.CONVERTIBLE})
    stock = Instrument({"order_book_id": STOCK, "symbol": "Stock", "type": INSTRUMENT_TYPE.CS})
    placeholder = dummy_impl.DummyInstrument("113002.XSHG")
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


def test_rebinding_raise_error_changes_neither_registrations_nor_get_bars(dummy_impl, monkeypatch,
                                                                          permission_error):
    original = dummy_impl.raise_error
    monkeypatch.setattr(dummy_impl, "raise_error", lambda *a, **k: "replaced")
    exc = permission_error(Denied())
    for name in BLOCKED:
        assert getattr(api, name).registry[INSTRUMENT_TYPE.CONVERTIBLE] is original
    assert dummy_impl.DummyDayBarStore.get_bars is original
    with pytest.raises(Denied) as info:
        dummy_impl.DummyDayBarStore().get_bars(BOND)
    assert info.value is exc


# ---------------------------------------------------------------- DummyDayBarStore


@pytest.mark.parametrize("args, kwargs", [((), {}), ((BOND,), {}), ((BOND, 1, 2), {"frequency": "1d"})])
def test_get_bars_raises_with_any_arguments(dummy_impl, permission_error, args, kwargs):
    store = dummy_impl.DummyDayBarStore()
    with pytest.raises(TypeError, match=NOT_AN_EXCEPTION):
        store.get_bars(*args, **kwargs)
    exc = permission_error(Denied())
    with pytest.raises(Denied) as info:
        store.get_bars(*args, **kwargs)
    assert info.value is exc
    # Inherited from the host's base, untouched.
    pytest.raises(NotImplementedError, store.get_date_range, BOND)
