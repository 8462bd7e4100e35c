"""No reference leaks on the raising and yielding paths of the placeholder module.

Each case repeats one path many times; the reference counts of everything
handed in (stores, items, exceptions, arguments) must end where they began,
and the allocated memory blocks must not grow with the repetitions.

Compiled-only: reference counts are what C++ code can get wrong.
"""

import gc
import types
import warnings

import pytest

import taloren.apis.api_abstract as api
from taloren.const import INSTRUMENT_TYPE
from taloren.model.instrument import Instrument

import taloren_mod_convertible.dummy as dummy

from dummy_doubles import fresh_str, install_client
from helpers import Denied, FailsToBuild, assert_no_leak, repeat, swallow


def raise_error_instance(env):
    exc, arg, kwarg = env.permission(Denied()), object(), object()
    return lambda: swallow(Denied, dummy.raise_error, arg, key=kwarg), [exc, arg, kwarg, Denied]


def raise_error_class(env):
    arg = object()
    env.permission(Denied)
    return lambda: swallow(Denied, dummy.raise_error, arg), [Denied, arg]


def raise_error_none(env):
    arg = object()
    return lambda: swallow(TypeError, dummy.raise_error, arg), [arg]


def raise_error_class_that_fails(env):
    env.permission(FailsToBuild)
    return lambda: swallow(KeyError, dummy.raise_error), [FailsToBuild]


def metaclass_keyword_beside_kwargs(env):
    # mcs by keyword next to **kwargs: the keywords left for kwargs are sorted out anew.
    value = object()
    return (lambda: swallow(TypeError, lambda: dummy.DummyInstrumentMeta.__new__(mcs=dummy.DummyInstrumentMeta,
                                                                                 flag=value))), [value]


def get_bars(env):
    store, arg, exc = dummy.DummyDayBarStore(), fresh_str("110001.XSHG"), env.permission(Denied())
    return lambda: swallow(Denied, store.get_bars, arg, frequency=arg), [store, arg, exc]


def blocked_order(env):
    exc, quantity = env.permission(Denied()), 10 ** 30
    bond = Instrument({"order_book_id": "110001.XSHG", "type": INSTRUMENT_TYPE.CONVERTIBLE})
    return lambda: swallow(Denied, api.order, bond, quantity), [exc, bond, quantity]


def blocked_property(env):
    exc, oid = env.permission(Denied()), fresh_str("110001.XSHG")
    ins = dummy.DummyInstrument(oid)
    return lambda: swallow(Denied, getattr, ins, "exchange"), [exc, ins, oid]


def spared_properties(env):
    oid = fresh_str("110001.XSHG")
    ins = dummy.DummyInstrument(oid)
    return lambda: (ins.type, ins.order_book_id, ins.symbol, repr(ins)), [ins, oid, INSTRUMENT_TYPE.CONVERTIBLE]


def instrument_creation(env):
    oid = fresh_str("110001.XSHG")
    # The base class's dict is where its __init__ is found.
    [base_dict] = gc.get_referents(vars(Instrument))
    return lambda: dummy.DummyInstrument(oid), [oid, base_dict]


def instrument_argument_error(env):
    oid, extra = fresh_str("110001.XSHG"), object()
    return lambda: swallow(TypeError, dummy.DummyInstrument, oid, extra=extra), [oid, extra]


def subclass_creation(env):
    getter = object()
    body = {"own": property(lambda self: getter)}
    return (lambda: type("Sub", (dummy.DummyInstrument,), dict(body))), [dummy.raise_error, body["own"]]


def full_iteration(env):
    ids = [fresh_str("110001.XSHG"), fresh_str("128001.XSHE"), fresh_str("110001.XSHG")]
    client = env.client(ids)
    store = dummy.DummyInstrumentStore()
    return lambda: list(store.get_all_instruments()), [store, client, ids] + ids


def closed_early(env):
    ids = [fresh_str("110001.XSHG"), fresh_str("128001.XSHE")]
    env.client(ids)
    store = dummy.DummyInstrumentStore()

    def action():
        gen = store.get_all_instruments()
        next(gen)
        gen.close()
    return action, [store, ids] + ids


def dropped_suspended(env):
    ids = [fresh_str("110001.XSHG"), fresh_str("128001.XSHE")]
    env.client(ids)
    store = dummy.DummyInstrumentStore()
    return lambda: next(store.get_all_instruments()), [store, ids] + ids


def dropped_fresh(env):
    store = dummy.DummyInstrumentStore()
    return lambda: store.get_all_instruments(), [store]


def execute_raises(env):
    env.client(Denied)
    store = dummy.DummyInstrumentStore()
    return lambda: swallow(Denied, next, store.get_all_instruments()), [store, Denied]


def execute_raises_stop_iteration(env):
    env.client(StopIteration)
    store = dummy.DummyInstrumentStore()
    return lambda: swallow(RuntimeError, next, store.get_all_instruments()), [store, StopIteration]


def send_and_throw(env):
    ids = [fresh_str("110001.XSHG"), fresh_str("128001.XSHE")]
    env.client(ids)
    store, value, thrown = dummy.DummyInstrumentStore(), object(), Denied()

    def action():
        gen = store.get_all_instruments()
        gen.send(None)
        gen.send(value)
        swallow(Denied, gen.throw, thrown)  # drops the traceback throw() keeps, as Python does
        swallow(StopIteration, gen.send, value)
    return action, [store, value, thrown, ids] + ids


def throw_into_fresh(env):
    store, thrown = dummy.DummyInstrumentStore(), Denied()

    def action():
        swallow(Denied, store.get_all_instruments().throw, thrown)
    return action, [store, thrown]


def throw_bad_arguments(env):
    store, value = dummy.DummyInstrumentStore(), object()

    def action():
        gen = store.get_all_instruments()
        swallow(TypeError, gen.throw, value)
        swallow(TypeError, gen.throw, Denied(), value)
        swallow(TypeError, gen.send, value)
    return action, [store, value]


CASES = [raise_error_instance, raise_error_class, raise_error_none, raise_error_class_that_fails,
         metaclass_keyword_beside_kwargs, get_bars, blocked_order, blocked_property, spared_properties,
         instrument_creation, instrument_argument_error, subclass_creation, full_iteration, closed_early,
         dropped_suspended, dropped_fresh, execute_raises, execute_raises_stop_iteration, send_and_throw,
         throw_into_fresh, throw_bad_arguments]


@pytest.fixture
def env(monkeypatch):
    def permission(value):
        monkeypatch.setattr(dummy, "PERMISSION_ERROR", value)
        return value

    def client(answer):
        return install_client(monkeypatch, dummy, answer, keep_requests=False)
    return types.SimpleNamespace(permission=permission, client=client)


@pytest.mark.parametrize("case", CASES, ids=lambda case: case.__name__)
def test_repeating_a_path_leaves_reference_counts_unchanged(env, case):
    action, watched = case(env)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        assert_no_leak(action, watched, warmup=20)


@pytest.mark.parametrize("nargs", [6, 7, 12], ids=lambda n: "%d positional" % n)
def test_a_metaclass_call_refused_with_many_arguments_leaves_traced_memory_flat(nargs):
    # From seven positional arguments on, the call passed on to type.__new__
    # needs more slots than the metaclass keeps at hand and allocates them.
    args = tuple(object() for _ in range(nargs))
    times = 2000
    result = repeat(lambda: swallow(TypeError, dummy.DummyInstrumentMeta, *args), times=times, trace_memory=True)
    assert result.traced < 8 * times, "%d bytes more after %d calls" % (result.traced, times)
