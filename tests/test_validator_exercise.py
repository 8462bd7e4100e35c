"""The exercise-order check: conversions into stock and puts back to the issuer."""

import datetime
import math

import pytest

from taloren.const import INSTRUMENT_TYPE, POSITION_EFFECT, SIDE
from taloren.model.order import Order

import taloren_mod_convertible.validator as validator
import validator_model as model
from validator_doubles import (  # noqa: F401
    BOND, Boom, Call, Log, MSG_NO_PRICE, MSG_OUTSIDE_CONVERSION, MSG_OUTSIDE_PUT, Probe, PutClient, Raise, Traced,
    bond, clear_put_cache, conversion, dt, host_env, put, put_frame, traced_host, traced_validator, warnings,
)

C = validator.ConvertibleValidator
SECOND = datetime.timedelta(seconds=1)
START = dt(2024, 1, 2, 9, 30)
END = dt(2024, 12, 31, 15, 0)
INSIDE = dt(2024, 6, 3, 10, 0)


# ---------------------------------------------------------------- conversion, on the host's own objects


@pytest.mark.parametrize("start, end, price, now, verdict, text", [
    (START, END, 101.5, START, True, None),
    (START, END, 101.5, END, True, None),
    (START, END, 101.5, INSIDE, True, None),
    (START, END, 101.5, START - SECOND, False,
     "转股失败，当前日期 2024-01-02 不在 110001.XSHG 的转股期内，转股期为 2024-01-02 至 2024-12-31"),
    (START, END, 101.5, END + SECOND, False,
     "转股失败，当前日期 2024-12-31 不在 110001.XSHG 的转股期内，转股期为 2024-01-02 至 2024-12-31"),
    # Compared as date-times: the first day before the opening time is outside.
    (START, END, 101.5, dt(2024, 1, 2, 9, 0), False,
     "转股失败，当前日期 2024-01-02 不在 110001.XSHG 的转股期内，转股期为 2024-01-02 至 2024-12-31"),
    (START, END, 101.5, dt(2025, 3, 1), False,
     "转股失败，当前日期 2025-03-01 不在 110001.XSHG 的转股期内，转股期为 2024-01-02 至 2024-12-31"),
    (None, END, 101.5, INSIDE, False, "转股失败，无法获取 110001.XSHG 的转股价格"),
    (START, None, 101.5, INSIDE, False, "转股失败，无法获取 110001.XSHG 的转股价格"),
    (None, None, 101.5, INSIDE, False, "转股失败，无法获取 110001.XSHG 的转股价格"),
    (START, END, None, INSIDE, False, "转股失败，无法获取 110001.XSHG 的转股价格"),
    (START, END, 0, INSIDE, False, "转股失败，无法获取 110001.XSHG 的转股价格"),
    (START, END, 0.0, INSIDE, False, "转股失败，无法获取 110001.XSHG 的转股价格"),
    # The price is taken by truth alone: NaN counts as on record.
    (START, END, math.nan, INSIDE, True, None),
    # No price outside the period: the missing price is what is reported.
    (START, END, None, END + SECOND, False, "转股失败，无法获取 110001.XSHG 的转股价格"),
], ids=["at start", "at end", "inside", "second before", "second after", "same day, earlier", "later year",
        "no start", "no end", "no period", "no price", "zero price", "zero float price", "NaN price",
        "no price, outside"])
def test_conversion(monkeypatch, warnings, start, end, price, now, verdict, text):
    prices = Call(Log(), "get_conversion_price", result=price)
    monkeypatch.setattr(validator, "get_conversion_price", prices)
    ins = bond(conversion_start_date=start, conversion_end_date=end)
    assert C(host_env([ins], now=now)).can_submit_order(conversion()) is verdict
    assert warnings.texts == ([] if text is None else [text])
    if start and end:
        # Asked for the current day, as a date.
        assert prices.calls == [((BOND, now.date()), {})]
        assert type(prices.calls[0][0][1]) is datetime.date
    else:
        assert prices.calls == []


def test_default_data_module_knows_no_price(warnings):
    ins = bond(conversion_start_date=START, conversion_end_date=END)
    assert C(host_env([ins], now=INSIDE)).can_submit_order(conversion()) is False
    assert warnings.texts == [MSG_NO_PRICE.format(BOND)]


@pytest.mark.parametrize("side", [SIDE.SELL, SIDE.BUY, SIDE.FINANCING, SIDE.MARGIN, None, "CONVERT_STOCK"])
def test_any_other_side_is_a_put(monkeypatch, warnings, side):
    prices = Call(Log(), "get_conversion_price", result=101.5)
    monkeypatch.setattr(validator, "get_conversion_price", prices)
    client = PutClient()
    monkeypatch.setattr(validator, "peltari", client)
    ins = bond(conversion_start_date=START, conversion_end_date=END)
    assert C(host_env([ins], now=INSIDE)).can_submit_order(put(side=side)) is False
    assert warnings.texts == [MSG_OUTSIDE_PUT.format(BOND)]
    assert prices.calls == [] and len(client.requests) == 1


# ---------------------------------------------------------------- puts, on real frames

W1 = (dt(2023, 6, 8), dt(2023, 6, 14))
W2 = (dt(2024, 6, 3), dt(2024, 6, 7))


@pytest.mark.parametrize("answer, now, verdict", [
    ([W2], W2[0], True),
    ([W2], W2[1], True),
    ([W2], dt(2024, 6, 5, 14, 30), True),
    ([W2], W2[0] - SECOND, False),
    ([W2], W2[1] + SECOND, False),
    # A window of whole days ends at midnight of its last day.
    ([W2], dt(2024, 6, 7, 10, 0), False),
    ([W1, W2], dt(2024, 6, 4), True),
    ([W1, W2], dt(2023, 6, 10), True),
    ([W1, W2], dt(2024, 1, 1), False),
    ([W2, W1], dt(2023, 6, 10), True),
    # Overlapping and repeated windows: still one verdict, one message.
    ([W2, W2, W2], dt(2024, 6, 8), False),
    (None, dt(2024, 6, 4), False),
    ("empty", dt(2024, 6, 4), False),
], ids=["at start", "at end", "inside", "second before", "second after", "last day after midnight",
        "in second window", "in first window", "between windows", "rows unsorted", "repeated windows",
        "no record", "empty frame"])
def test_put(monkeypatch, warnings, answer, now, verdict):
    frame = put_frame([]) if answer == "empty" else None if answer is None else put_frame(answer)
    monkeypatch.setattr(validator, "peltari", PutClient({BOND: frame}))
    assert C(host_env([bond()], now=now)).can_submit_order(put()) is verdict
    assert warnings.texts == ([] if verdict else ["回售失败，当前时间不在可转债 110001.XSHG 回售登记日期范围内"])


def test_put_on_the_client_stand_in(warnings):
    # The stand-in's own sample: two registration windows for this bond.
    env = host_env([bond()], now=dt(2024, 6, 4, 10))
    v = C(env)
    assert v.can_submit_order(put()) is True
    env.calendar_dt = dt(2024, 6, 20)
    assert v.can_submit_order(put()) is False
    assert warnings.texts == [MSG_OUTSIDE_PUT.format(BOND)]


def _with_windows(cls, log, env, windows):
    def _get_put_info(self, order_book_id):
        log.append(("windows", order_book_id))
        return windows
    return traced_validator(cls, log, env, _get_put_info=_get_put_info)


def test_windows_tried_in_order_until_one_holds(warnings):
    log = Log()
    now = dt(2024, 6, 4)

    def window(name, start_le, end_ge):
        return (Probe(log, name + ".start", cmp={"<=": start_le}), Probe(log, name + ".end", cmp={">=": end_ge}))
    windows = [window("w1", False, True), window("w2", True, False), window("w3", True, True),
               window("w4", True, True)]
    env = Traced(log, "env", calendar_dt=now)
    v = _with_windows(C, log, env, windows)
    assert v._can_submit_exercise_order(Traced(log, "order", side=SIDE.SELL, order_book_id=BOND)) is True
    compared = [e for e in log if e[0] in ("<=", ">=")]
    # Start against now first; the end only when that holds; now is the
    # left operand of the second link, so the end sees the reflected >=.
    assert compared == [("<=", "w1.start", now), ("<=", "w2.start", now), (">=", "w2.end", now),
                        ("<=", "w3.start", now), (">=", "w3.end", now)]
    assert log.reads("env") == ["calendar_dt"] * 3
    assert warnings.calls == []


class ReversedPair(tuple):
    """A tuple subclass that iterates backwards: unpacking must use its __iter__."""

    def __iter__(self):
        return iter((self[1], self[0]))


JUN1, JUN2, JUN3, JUN9 = dt(2024, 6, 1), dt(2024, 6, 2), dt(2024, 6, 3), dt(2024, 6, 9)


# Each case makes the window list anew, since iterators are used up.
@pytest.mark.parametrize("windows", [
    lambda: [(JUN1,)],
    lambda: [(JUN1, JUN2, JUN3)],
    lambda: [[JUN1, JUN2, JUN3]],
    lambda: [()],
    lambda: [5],
    lambda: [None],
    lambda: ["ab"],
    lambda: ["abc"],
    lambda: [{"start": 1}],
    lambda: [iter([JUN1, JUN9])],
    lambda: [iter([JUN1])],
    lambda: [iter([JUN1, JUN2, JUN3])],
    lambda: [[JUN1, JUN9]],
    lambda: [ReversedPair((JUN9, JUN1))],
    lambda: [(JUN1, JUN2), (JUN1,)],
    # Stops at the first window that holds, so a bad one after it is never unpacked.
    lambda: [(JUN1, JUN9), 5],
    lambda: [],
    lambda: None,
    lambda: iter([(JUN1, JUN9)]),
], ids=["one item", "three items", "list of three", "empty tuple", "int", "None", "str of two", "str of three",
        "dict", "iterator of two", "iterator of one", "iterator of three", "list of two", "tuple subclass",
        "good then short", "holds then bad", "no windows", "not iterable", "iterator of windows"])
def test_windows_unpack_as_python_unpacks_them(warnings, windows):
    outcomes = []
    for cls in (model.ConvertibleValidator, C):
        del warnings.calls[:]
        v = _with_windows(cls, Log(), host_env(now=dt(2024, 6, 5)), windows())
        try:
            outcomes.append(("returned", v._can_submit_exercise_order(put()), warnings.texts))
        except Exception as exc:
            outcomes.append((type(exc), str(exc), warnings.texts))
    assert outcomes[1] == outcomes[0]


def test_windows_iterator_errors_propagate(warnings):
    boom = Boom("iteration")

    def windows():
        yield (dt(2024, 1, 1), dt(2024, 1, 2))
        raise boom
    v = _with_windows(C, Log(), host_env(now=dt(2024, 6, 5)), windows())
    with pytest.raises(Boom) as excinfo:
        v._can_submit_exercise_order(put())
    assert excinfo.value is boom
    assert warnings.calls == []


# ---------------------------------------------------------------- read order


def _traced_conversion(log, monkeypatch, start=START, end=END, price=101.5, now=INSIDE):
    env, ins, order = traced_host(log, {"conversion_start_date": start, "conversion_end_date": end},
                                  {"side": SIDE.CONVERT_STOCK}, {"calendar_dt": now})
    monkeypatch.setattr(validator, "get_conversion_price", Call(log, "get_conversion_price", result=price))
    monkeypatch.setattr(validator, "user_system_log",
                        Traced(log, "user_system_log", warning=Call(log, "warning")))
    v = traced_validator(C, log, env)
    return v, order


INSTRUMENT = [("get", "order", "side"), ("get", "self", "_env"), ("get", "env", "data_proxy"),
              ("get", "data_proxy", "instruments"), ("get", "order", "order_book_id"),
              ("call", "instruments", (BOND,), {})]
NOW = [("get", "self", "_env"), ("get", "env", "calendar_dt")]
AVAILABLE = [("get", "ins", "conversion_start_date"), ("get", "ins", "conversion_end_date"),
             ("get", "order", "order_book_id")] + NOW + [("call", "get_conversion_price", (BOND, INSIDE.date()), {})]


@pytest.mark.parametrize("kwargs, verdict, expected", [
    ({}, True, AVAILABLE + [("get", "ins", "conversion_start_date")] + NOW + [("get", "ins", "conversion_end_date")]),
    # start <= now fails: conversion_end_date is not read for the chain, only for the message.
    ({"start": INSIDE + SECOND}, False, AVAILABLE + [("get", "ins", "conversion_start_date")] + NOW + [
        ("get", "user_system_log", "warning")] + NOW + [
        ("get", "order", "order_book_id"), ("get", "ins", "conversion_start_date"),
        ("get", "ins", "conversion_end_date"),
        ("call", "warning", (MSG_OUTSIDE_CONVERSION.format(INSIDE.date(), BOND, "2024-06-03", "2024-12-31"),), {})]),
    ({"end": INSIDE - SECOND}, False, AVAILABLE + [("get", "ins", "conversion_start_date")] + NOW + [
        ("get", "ins", "conversion_end_date"), ("get", "user_system_log", "warning")] + NOW + [
        ("get", "order", "order_book_id"), ("get", "ins", "conversion_start_date"),
        ("get", "ins", "conversion_end_date"),
        ("call", "warning", (MSG_OUTSIDE_CONVERSION.format(INSIDE.date(), BOND, "2024-01-02", "2024-06-03"),), {})]),
    # A missing date: no price is asked for.
    ({"start": None}, False, [("get", "ins", "conversion_start_date"), ("get", "user_system_log", "warning"),
                       ("get", "order", "order_book_id"), ("call", "warning", (MSG_NO_PRICE.format(BOND),), {})]),
    ({"end": 0}, False, [("get", "ins", "conversion_start_date"), ("get", "ins", "conversion_end_date"),
                  ("get", "user_system_log", "warning"), ("get", "order", "order_book_id"),
                  ("call", "warning", (MSG_NO_PRICE.format(BOND),), {})]),
    ({"price": None}, False, AVAILABLE + [("get", "user_system_log", "warning"), ("get", "order", "order_book_id"),
                                   ("call", "warning", (MSG_NO_PRICE.format(BOND),), {})]),
], ids=["admitted", "before start", "after end", "no start", "no end", "no price"])
def test_conversion_read_order(monkeypatch, kwargs, verdict, expected):
    log = Log()
    v, order = _traced_conversion(log, monkeypatch, **kwargs)
    del log[:]
    assert C._can_submit_exercise_order(v, order) is verdict
    assert log == INSTRUMENT + expected


def test_put_read_order(monkeypatch):
    log = Log()
    env = Traced(log, "env", calendar_dt=dt(2024, 6, 8))
    order = Traced(log, "order", side=SIDE.SELL, order_book_id=BOND)
    frame = put_frame([W1, W2])
    convertible = Traced(log, "convertible", get_put_info=Call(log, "get_put_info", result=frame))
    monkeypatch.setattr(validator, "peltari", Traced(log, "peltari", convertible=convertible))
    monkeypatch.setattr(validator, "user_system_log", Traced(log, "user_system_log", warning=Call(log, "warning")))
    v = traced_validator(C, log, env)
    del log[:]
    assert C._can_submit_exercise_order(v, order) is False
    # The method is looked up before its argument is read, as in
    # `self._get_put_info(order.order_book_id)`.
    assert log == [
        ("get", "order", "side"), ("get", "self", "_get_put_info"), ("get", "order", "order_book_id"),
        ("get", "peltari", "convertible"), ("get", "convertible", "get_put_info"),
        ("call", "get_put_info", (BOND, "20000104", "29991231"), {}),
        ("get", "self", "_env"), ("get", "env", "calendar_dt"),
        ("get", "self", "_env"), ("get", "env", "calendar_dt"),
        ("get", "user_system_log", "warning"), ("get", "order", "order_book_id"),
        ("call", "warning", (MSG_OUTSIDE_PUT.format(BOND),), {}),
    ]


def test_message_values_are_formatted_by_str_format(monkeypatch):
    # Probes show each value's __format__ runs, in placeholder order, after
    # every value has been read.
    log = Log()
    start = Probe(log, "start", cmp={"<=": False}, date=Probe(log, "start day", text="S"))
    end = Probe(log, "end", date=Probe(log, "end day", text="E"))
    now = Probe(log, "now", date=Probe(log, "today", text="T"))
    prices = Call(log, "get_conversion_price", result=1)
    monkeypatch.setattr(validator, "get_conversion_price", prices)
    monkeypatch.setattr(validator, "user_system_log", Traced(log, "user_system_log", warning=Call(log, "warning")))
    env, ins, order = traced_host(log, {"conversion_start_date": start, "conversion_end_date": end},
                                  {"side": SIDE.CONVERT_STOCK, "order_book_id": Probe(log, "id", text="ID")},
                                  {"calendar_dt": now})
    assert C(env)._can_submit_exercise_order(order) is False
    tail = log[[i for i, e in enumerate(log) if e == ("get", "user_system_log", "warning")][-1]:]
    assert [e for e in tail if e[0] in ("call", "format")] == [
        ("call", "now.date", (), {}), ("call", "start.date", (), {}), ("call", "end.date", (), {}),
        ("format", "today"), ("format", "id"), ("format", "start day"), ("format", "end day"),
        ("call", "warning", (MSG_OUTSIDE_CONVERSION.format("T", "ID", "S", "E"),), {}),
    ]
    # One truth test for each availability condition and for the failed link.
    assert [e for e in log if e[0] == "bool"] == [("bool", "start"), ("bool", "end")]


# ---------------------------------------------------------------- failures


def _failing(case, log, boom, monkeypatch):
    """A validator and conversion/put order in which `case` raises `boom`."""
    ins_attrs = {"type": INSTRUMENT_TYPE.CONVERTIBLE, "conversion_start_date": START, "conversion_end_date": END}
    order_attrs = {"side": SIDE.CONVERT_STOCK, "position_effect": POSITION_EFFECT.EXERCISE}
    env_attrs = {"calendar_dt": INSIDE}
    instruments = None
    price = Call(log, "get_conversion_price", result=1)
    client = PutClient({BOND: put_frame([W1])})
    warning = Call(log, "warning")
    if case == "side":
        order_attrs["side"] = Raise(boom)
    elif case == "SIDE.CONVERT_STOCK":
        monkeypatch.setattr(validator, "SIDE", Traced(log, "SIDE", CONVERT_STOCK=Raise(boom)))
    elif case == "side ==":
        order_attrs["side"] = Probe(log, "side", cmp={"==": Raise(boom)})
    elif case == "truth of side ==":
        order_attrs["side"] = Probe(log, "side", cmp={"==": Probe(log, "eq", truth=Raise(boom))})
    elif case == "instruments":
        instruments = Call(log, "instruments", raises=boom)
    elif case == "conversion_start_date":
        ins_attrs["conversion_start_date"] = Raise(boom)
    elif case == "truth of start":
        ins_attrs["conversion_start_date"] = Probe(log, "start", truth=Raise(boom))
    elif case == "get_conversion_price":
        price = Call(log, "get_conversion_price", raises=boom)
    elif case == "truth of price":
        price = Call(log, "get_conversion_price", result=Probe(log, "price", truth=Raise(boom)))
    elif case == "calendar_dt":
        env_attrs["calendar_dt"] = Raise(boom)
    elif case == "date()":
        env_attrs["calendar_dt"] = Probe(log, "now", date=Raise(boom))
    elif case == "start <= now":
        ins_attrs["conversion_start_date"] = Probe(log, "start", cmp={"<=": Raise(boom)})
    elif case == "now <= end":
        ins_attrs["conversion_end_date"] = Probe(log, "end", cmp={">=": Raise(boom)})
    elif case == "start.date() for the message":
        ins_attrs["conversion_start_date"] = Probe(log, "start", cmp={"<=": False}, date=Raise(boom))
    elif case == "warning":
        ins_attrs["conversion_start_date"] = None
        warning = Call(log, "warning", raises=boom)
    elif case == "reading warning":
        ins_attrs["conversion_start_date"] = None
        warning = Raise(boom)
    elif case == "put client":
        order_attrs["side"] = SIDE.SELL
        client = PutClient(raises=boom)
    elif case == "window comparison":
        order_attrs["side"] = SIDE.SELL
        env_attrs["calendar_dt"] = Probe(log, "now", cmp={">=": Raise(boom)})
    elif case == "put warning":
        order_attrs["side"] = SIDE.SELL
        warning = Call(log, "warning", raises=boom)
    else:
        raise AssertionError(case)
    monkeypatch.setattr(validator, "get_conversion_price", price)
    monkeypatch.setattr(validator, "peltari", client)
    monkeypatch.setattr(validator, "user_system_log", Traced(log, "user_system_log", warning=warning))
    env, ins, order = traced_host(log, ins_attrs, order_attrs, env_attrs, instruments)
    return C(env), order


FAILURE_CASES = [
    "side", "SIDE.CONVERT_STOCK", "side ==", "truth of side ==", "instruments", "conversion_start_date",
    "truth of start", "get_conversion_price", "truth of price", "calendar_dt", "date()", "start <= now",
    "now <= end", "start.date() for the message", "warning", "reading warning", "put client",
    "window comparison", "put warning",
]


@pytest.mark.parametrize("case", FAILURE_CASES)
def test_errors_propagate_unchanged(monkeypatch, case):
    log = Log()
    boom = Boom(case)
    v, order = _failing(case, log, boom, monkeypatch)
    with pytest.raises(Boom) as excinfo:
        v.can_submit_order(order)
    assert excinfo.value is boom
    # Only a logger that raises has been called; nothing else was written.
    warned = [e for e in log if e[:2] == ("call", "warning")]
    assert len(warned) == (1 if case in ("warning", "put warning") else 0)


def test_missing_instrument_on_conversion_raises_attribute_error(warnings):
    env = host_env()
    env.data_proxy.instruments = lambda order_book_id: None
    errors = []
    for cls in (model.ConvertibleValidator, C):
        with pytest.raises(AttributeError) as excinfo:
            cls(env)._can_submit_exercise_order(conversion())
        errors.append(str(excinfo.value))
    assert errors[1] == errors[0]
    assert warnings.calls == []


def test_conversion_order_made_by_the_host(monkeypatch, warnings):
    # The host's own exercise() builds this order; it is judged as a conversion.
    monkeypatch.setattr(validator, "get_conversion_price", lambda order_book_id, day: 100.0)
    ins = bond(conversion_start_date="2024-01-02", conversion_end_date="20241231")
    order = Order(BOND, 10, SIDE.CONVERT_STOCK, POSITION_EFFECT.EXERCISE)
    assert C(host_env([ins], now=dt(2024, 12, 31))).can_submit_order(order) is True
    assert C(host_env([ins], now=dt(2024, 12, 31, 0, 0, 1))).can_submit_order(order) is False
    assert warnings.texts == [MSG_OUTSIDE_CONVERSION.format("2024-12-31", BOND, "2024-01-02", "2024-12-31")]
