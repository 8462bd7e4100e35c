"""Repeating every path, admitting, refusing and raising, leaks no reference.

Each scenario is run many times after a warm-up; the reference counts of
the objects passed in must not move, and the number of allocated memory
blocks must not grow with the number of calls (a leaked new object per
call, say a message or a window tuple, shows there).

Compiled-only: reference counts are what C++ code can get wrong.
"""

import gc
import importlib.util
import sys
import types

import pytest

from taloren.const import POSITION_DIRECTION, POSITION_EFFECT, SIDE
from taloren.model.instrument import Instrument
from taloren.model.order import Order
from taloren.portfolio import Portfolio

import taloren_mod_convertible.validator as validator
from helpers import Boom, assert_no_leak, repeat, swallow
from validator_doubles import PutClient, bond, dt, host_env, put_frame, stock

C = validator.ConvertibleValidator

# Built at run time, so not interned: a leak shows in its count.
BOND = "".join(["110001", ".XSHG"])
STOCK = "".join(["600000", ".XSHG"])
NOW = dt(2024, 6, 4, 10)


class Price(object):
    """A conversion price: true, and its own object so its count can be watched."""


class World(object):
    """One validator with its host, and the objects a leak would show on."""

    def __init__(self, monkeypatch, windows=((dt(2024, 6, 3), dt(2024, 6, 7)),), price=None):
        self.price = price if price is not None else Price()
        self.frame = put_frame(list(windows))
        self.client = PutClient({BOND: self.frame}, keep_requests=False)
        monkeypatch.setattr(validator, "peltari", self.client)
        monkeypatch.setattr(validator, "user_system_log", types.SimpleNamespace(warning=lambda text: None))
        monkeypatch.setattr(validator, "get_conversion_price", lambda order_book_id, day: self.price)
        self.portfolio = Portfolio()
        self.portfolio.set_position(BOND, POSITION_DIRECTION.LONG, 3)
        self.ins = bond(BOND, total_issue_size=500, issue_price=100,
                        conversion_start_date=dt(2024, 1, 2), conversion_end_date=dt(2024, 12, 31))
        self.env = host_env([self.ins, stock(STOCK)], now=NOW, portfolio=self.portfolio)
        self.v = C(self.env)
        self.account = object()

    def order(self, side, effect, quantity=1, order_book_id=BOND):
        return Order(order_book_id, quantity, side, effect)

    def watched(self, *extra):
        return [self.v, self.env, self.ins, self.account, self.price, self.env.calendar_dt, BOND] + HOST_PROPERTIES + [
            type_dict(Instrument)] + list(extra)


def type_dict(cls):
    """The dict a class keeps its attributes in (vars() gives a proxy of it)."""
    [d] = gc.get_referents(vars(cls))
    return d


# The host's properties the rulings read, which the attribute reads remember.
HOST_PROPERTIES = [vars(Instrument)[name] for name in (
    "type", "conversion_start_date", "conversion_end_date", "total_issue_size", "issue_price")]


def _submit(world, order):
    return lambda: world.v.can_submit_order(order, world.account), [order]


def _raises(exc_type, call):
    return lambda: swallow(exc_type, call)


def admit_stock(w):
    return _submit(w, w.order(SIDE.BUY, POSITION_EFFECT.OPEN, order_book_id=STOCK))


def admit_conversion(w):
    return _submit(w, w.order(SIDE.CONVERT_STOCK, POSITION_EFFECT.EXERCISE))


def refuse_conversion_outside(w):
    w.env.calendar_dt = dt(2025, 1, 1)
    return _submit(w, w.order(SIDE.CONVERT_STOCK, POSITION_EFFECT.EXERCISE))


def refuse_conversion_no_price(w):
    w.price = 0.0
    return _submit(w, w.order(SIDE.CONVERT_STOCK, POSITION_EFFECT.EXERCISE))


def admit_put(w):
    run, objs = _submit(w, w.order(SIDE.SELL, POSITION_EFFECT.EXERCISE))
    return run, objs + [w.v._get_put_info(BOND)]


def refuse_put(w):
    w.env.calendar_dt = dt(2024, 7, 1)
    run, objs = _submit(w, w.order(SIDE.SELL, POSITION_EFFECT.EXERCISE))
    return run, objs + [w.v._get_put_info(BOND)]


class Rows(object):
    """The client's answer as the lookup uses it, with pandas timestamps.

    Not a DataFrame: pandas 2.0's itertuples() itself keeps a few blocks
    per call on 3.8, which would hide what the module does.
    """

    empty = False

    def __init__(self, frame):
        self.rows = list(frame.itertuples())

    def itertuples(self):
        return iter(self.rows)


def put_missing_the_cache(w):
    order = w.order(SIDE.SELL, POSITION_EFFECT.EXERCISE)
    rows = Rows(w.frame)
    w.client.answers[BOND] = rows

    def run():
        C._get_put_info.cache_clear()
        w.v.can_submit_order(order, w.account)
    # Only the timestamps the lookup reads: a row's index is a small int,
    # whose count moves with whatever else the interpreter does.
    stamps = [getattr(row, name) for row in rows.rows for name in ("enrollment_start_date", "enrollment_end_date")]
    return run, [order, rows] + rows.rows + stamps


def admit_open(w):
    return _submit(w, w.order(SIDE.BUY, POSITION_EFFECT.OPEN, quantity=2))


def refuse_open(w):
    # The held quantity is its own object, read again for the warning.
    held = float("".join(["3", ".0"]))
    w.portfolio.set_position(BOND, POSITION_DIRECTION.LONG, held)
    run, extra = _submit(w, w.order(SIDE.BUY, POSITION_EFFECT.OPEN, quantity=3))
    return run, extra + [held]


def admit_close(w):
    return _submit(w, w.order(SIDE.SELL, POSITION_EFFECT.CLOSE))


def cancel(w):
    order = w.order(SIDE.SELL, POSITION_EFFECT.CLOSE)
    return lambda: w.v.can_cancel_order(order, w.account), [order]


def construct(w):
    return lambda: C(w.env), []


def instruments_raise(w):
    boom = Boom("lookup")

    def instruments(order_book_id):
        raise boom
    w.env.data_proxy.instruments = instruments
    order = w.order(SIDE.BUY, POSITION_EFFECT.OPEN)
    return _raises(Boom, lambda: w.v.can_submit_order(order, w.account)), [order, boom]


def instrument_missing(w):
    w.env.data_proxy.instruments = lambda order_book_id: None
    order = w.order(SIDE.BUY, POSITION_EFFECT.OPEN)
    return _raises(AttributeError, lambda: w.v.can_submit_order(order)), [order]


def client_raises(w):
    boom = Boom("client")
    w.client.raises = boom
    order = w.order(SIDE.SELL, POSITION_EFFECT.EXERCISE)
    return _raises(Boom, lambda: w.v.can_submit_order(order)), [order, boom]


class Day(object):
    """A current date-time that has a date but cannot be compared."""

    def date(self):
        return NOW.date()


def uncomparable_now(w):
    w.env.calendar_dt = Day()
    order = w.order(SIDE.CONVERT_STOCK, POSITION_EFFECT.EXERCISE)
    return _raises(TypeError, lambda: w.v.can_submit_order(order)), [order]


def price_raises(w):
    boom = Boom("price")

    def get_conversion_price(order_book_id, day):
        raise boom
    validator.get_conversion_price = get_conversion_price
    order = w.order(SIDE.CONVERT_STOCK, POSITION_EFFECT.EXERCISE)
    return _raises(Boom, lambda: w.v.can_submit_order(order)), [order, boom]


def warning_raises(w):
    boom = Boom("warning")

    def warning(text):
        raise boom
    validator.user_system_log = types.SimpleNamespace(warning=warning)
    order = w.order(SIDE.BUY, POSITION_EFFECT.OPEN, quantity=3)
    return _raises(Boom, lambda: w.v.can_submit_order(order)), [order, boom]


def arithmetic_error(w):
    order = w.order(SIDE.BUY, POSITION_EFFECT.OPEN, quantity=None)
    return _raises(TypeError, lambda: w.v.can_submit_order(order)), [order]


def bad_windows(w):
    good = (dt(2024, 1, 1), dt(2024, 1, 2))
    windows = [good, (dt(2024, 1, 1),), good]
    v = type(C)("Windows", (C,), {"_get_put_info": lambda self, order_book_id: windows})(w.env)
    order = w.order(SIDE.SELL, POSITION_EFFECT.EXERCISE)
    return _raises(ValueError, lambda: v._can_submit_exercise_order(order)), [order, v, windows, good]


def tuple_of_windows(w):
    # Not a list: walked through its iterator.
    windows = ((dt(2024, 1, 1), dt(2024, 1, 2)), (dt(2024, 6, 3), dt(2024, 6, 7)))
    v = type(C)("Windows", (C,), {"_get_put_info": lambda self, order_book_id: windows})(w.env)
    order = w.order(SIDE.SELL, POSITION_EFFECT.EXERCISE)
    return (lambda: v._can_submit_exercise_order(order)), [order, v, windows] + list(windows)


def too_many_windows_values(w):
    window = (dt(2024, 1, 1), dt(2024, 1, 2), dt(2024, 1, 3))
    windows = [window]
    v = type(C)("Windows", (C,), {"_get_put_info": lambda self, order_book_id: windows})(w.env)
    order = w.order(SIDE.SELL, POSITION_EFFECT.EXERCISE)
    return _raises(ValueError, lambda: v._can_submit_exercise_order(order)), [order, v, windows, window]


def argument_errors(w):
    order = w.order(SIDE.BUY, POSITION_EFFECT.OPEN)
    calls = [
        lambda: C.can_submit_order(),
        lambda: C.can_submit_order(w.v),
        lambda: w.v.can_submit_order(order, w.account, w.env),
        lambda: w.v.can_submit_order(order, bogus=w.account),
        lambda: w.v.can_submit_order(order, order=order),
        lambda: w.v.can_submit_order(order, **{1: w.account}),
        lambda: w.v._can_submit_open_order(order, w.account),
        lambda: w.v._get_put_info(),
        lambda: w.v._get_put_info(BOND, w.account),
        lambda: C(),
        lambda: C(w.env, env=w.env),
    ]

    def run():
        for call in calls:
            swallow(TypeError, call)
    return run, [order]


SCENARIOS = [
    admit_stock, admit_conversion, refuse_conversion_outside, refuse_conversion_no_price, admit_put, refuse_put,
    put_missing_the_cache, admit_open, refuse_open, admit_close, cancel, construct, instruments_raise,
    instrument_missing, client_raises, uncomparable_now, price_raises, warning_raises, arithmetic_error,
    bad_windows, tuple_of_windows, too_many_windows_values, argument_errors,
]


@pytest.mark.parametrize("scenario", SCENARIOS, ids=[s.__name__ for s in SCENARIOS])
def test_no_reference_leaks(monkeypatch, scenario):
    world = World(monkeypatch)
    # The scenario may rebind module names; monkeypatch puts them back.
    for name in ("get_conversion_price", "user_system_log"):
        monkeypatch.setattr(validator, name, getattr(validator, name))
    run, extra = scenario(world)
    assert_no_leak(run, world.watched(*extra))


def test_a_failed_import_from_a_module_without_a_location_keeps_no_reference(monkeypatch):
    # "cannot import name ... (unknown location)", worded with the module's name.
    name = "".join(["taloren.utils", ".logger"])
    module = types.ModuleType(name)
    monkeypatch.setitem(sys.modules, "taloren.utils.logger", module)
    spec = importlib.util.find_spec("taloren_mod_convertible.validator")

    def attempt():
        swallow(ImportError, spec.loader.exec_module, importlib.util.module_from_spec(spec))
    # The counts only: each failed execution leaves some of the import
    # machinery's own memory behind, more after a long session.
    result = repeat(attempt, [name, module], warmup=5, times=400)
    assert result.after == result.before


@pytest.mark.skipif(sys.version_info >= (3, 12), reason="None is immortal from 3.12")
@pytest.mark.parametrize("path", ["validator __init__", "placeholder __init__", "generator close"])
def test_none_is_returned_with_a_reference_of_its_own(monkeypatch, path):
    import taloren_mod_convertible.dummy as dummy
    env = host_env([])
    actions = {
        "validator __init__": lambda: C(env),
        "placeholder __init__": lambda: dummy.DummyInstrument(BOND),
        "generator close": lambda: dummy.DummyInstrumentStore().get_all_instruments().close(),
    }
    action = actions[path]
    result = repeat(action, [None], times=20000)
    # A reference given back without being taken shows as one per call.
    assert abs(result.after[0] - result.before[0]) < 1000
