"""The exercise-order check: conversions into stock and puts back to the issuer.

Every test runs on the compiled validator and on its Python twin
(`validator_impl`); where the order of reads is the behaviour itself, the
expected trace is written out, elsewhere the compiled trace is compared
with the twin's on the same scene.
"""

import datetime
import math

import pytest

from taloren.const import POSITION_EFFECT, SIDE
from taloren.model.order import Order

from validator_doubles import (
    BOND, BOTH, Call, Log, MSG_NO_PRICE, MSG_OUTSIDE_CONVERSION, MSG_OUTSIDE_PUT, Probe, PutClient, Traced,
    bond, conversion, dt, host_env, put, put_frame, traced_host, traced_validator,
)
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
def test_conversion(validator_impl, monkeypatch, user_log, start, end, price, now, verdict, text):
    prices = Call(Log(), "get_conversion_price", result=price)
    monkeypatch.setattr(validator_impl, "get_conversion_price", prices)
    ins = bond(conversion_start_date=start, conversion_end_date=end)
    assert validator_impl.ConvertibleValidator(host_env([ins], now=now)).can_submit_order(conversion()) is verdict
    assert user_log.texts == ([] if text is None else [text])
    if start and end:
        # Asked for the current day, as a date.
        assert prices.calls == [((BOND, now.date()), {})]
        assert type(prices.calls[0][0][1]) is datetime.date
    else:
        assert prices.calls == []


def test_default_data_module_knows_no_price(validator_impl, user_log):
    ins = bond(conversion_start_date=START, conversion_end_date=END)
    assert validator_impl.ConvertibleValidator(host_env([ins], now=INSIDE)).can_submit_order(conversion()) is False
    assert user_log.texts == [MSG_NO_PRICE.format(BOND)]


@pytest.mark.parametrize("side", [SIDE.SELL, SIDE.BUY, SIDE.FINANCING, SIDE.MARGIN, None, "CONVERT_STOCK"])
def test_any_other_side_is_a_put(validator_impl, monkeypatch, user_log, side):
    prices = Call(Log(), "get_conversion_price", result=101.5)
    monkeypatch.setattr(validator_impl, "get_conversion_price", prices)
    client = PutClient()
    monkeypatch.setattr(validator_impl, "peltari", client)
    ins = bond(conversion_start_date=START, conversion_end_date=END)
    assert validator_impl.ConvertibleValidator(host_env([ins], now=INSIDE)).can_submit_order(put(side=side)) is False
    assert user_log.texts == [MSG_OUTSIDE_PUT.format(BOND)]
    assert prices.calls == [] and len(client.requests) == 1


def test_conversion_order_made_by_the_host(validator_impl, monkeypatch, user_log):
    # The host's own exercise() builds this order; it is judged as a conversion.
    monkeypatch.setattr(validator_impl, "get_conversion_price", lambda order_book_id, day: 100.0)
    ins = bond(conversion_start_date="2024-01-02", conversion_end_date="20241231")
    order = Order(BOND, 10, SIDE.CONVERT_STOCK, POSITION_EFFECT.EXERCISE)
    cls = validator_impl.ConvertibleValidator
    assert cls(host_env([ins], now=dt(2024, 12, 31))).can_submit_order(order) is True
    assert cls(host_env([ins], now=dt(2024, 12, 31, 0, 0, 1))).can_submit_order(order) is False
    assert user_log.texts == [MSG_OUTSIDE_CONVERSION.format("2024-12-31", BOND, "2024-01-02", "2024-12-31")]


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
def test_put(validator_impl, monkeypatch, user_log, answer, now, verdict):
    frame = put_frame([]) if answer == "empty" else None if answer is None else put_frame(answer)
    monkeypatch.setattr(validator_impl, "peltari", PutClient({BOND: frame}))
    assert validator_impl.ConvertibleValidator(host_env([bond()], now=now)).can_submit_order(put()) is verdict
    assert user_log.texts == ([] if verdict else ["回售失败，当前时间不在可转债 110001.XSHG 回售登记日期范围内"])


def test_put_on_the_client_stand_in(validator_impl, user_log):
    # The stand-in's own sample: two registration windows for this bond.
    env = host_env([bond()], now=dt(2024, 6, 4, 10))
    v = validator_impl.ConvertibleValidator(env)
    assert v.can_submit_order(put()) is True
    env.calendar_dt = dt(2024, 6, 20)
    assert v.can_submit_order(put()) is False
    assert user_log.texts == [MSG_OUTSIDE_PUT.format(BOND)]


def _with_windows(cls, log, env, windows):
    def _get_put_info(self, order_book_id):
        log.append(("windows", order_book_id))
        return windows
    return traced_validator(cls, log, env, _get_put_info=_get_put_info)


def test_windows_tried_in_order_until_one_holds(validator_impl, user_log):
    log = Log()
    now = dt(2024, 6, 4)

    def window(name, start_le, end_ge):
        return (Probe(log, name + ".start", cmp={"<=": start_le}), Probe(log, name + ".end", cmp={">=": end_ge}))
    windows = [window("w1", False, True), window("w2", True, False), window("w3", True, True),
               window("w4", True, True)]
    env = Traced(log, "env", calendar_dt=now)
    v = _with_windows(validator_impl.ConvertibleValidator, log, env, windows)
    assert v._can_submit_exercise_order(Traced(log, "order", side=SIDE.SELL, order_book_id=BOND)) is True
    compared = [e for e in log if e[0] in ("<=", ">=")]
    # Start against now first; the end only when that holds; now is the
    # left operand of the second link, so the end sees the reflected >=.
    assert compared == [("<=", "w1.start", now), ("<=", "w2.start", now), (">=", "w2.end", now),
                        ("<=", "w3.start", now), (">=", "w3.end", now)]
    assert log.reads("env") == ["calendar_dt"] * 3
    assert user_log.calls == []


class ReversedPair(tuple):
    """A tuple subclass that iterates backwards: unpacking must use its __iter__."""

    def __iter__(self):
        return iter((self[1], self[0]))


class Triple(tuple):
    """Only an exact tuple, list or dict has its length in the message (3.14)."""


JUN1, JUN2, JUN3, JUN5, JUN9 = dt(2024, 6, 1), dt(2024, 6, 2), dt(2024, 6, 3), dt(2024, 6, 5), dt(2024, 6, 9)


def python_windows(windows, now):
    """The loop as Python runs it: what it gives, or what it raises."""
    try:
        for start, end in windows:
            if start <= now <= end:
                return ("returned", True, [])
    except Exception as exc:
        return (type(exc), str(exc), [])
    return ("returned", False, [MSG_OUTSIDE_PUT.format(BOND)])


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
    lambda: [{"start": 1, "end": 2, "put_price": 3}],
    lambda: [Triple((JUN1, JUN2, JUN3))],
    lambda: [iter([JUN1, JUN9])],
    lambda: [iter([JUN1])],
    lambda: [iter([JUN1, JUN2, JUN3])],
    lambda: [[JUN1, JUN9]],
    lambda: [ReversedPair((JUN9, JUN1))],
    lambda: [(JUN1, JUN2), (JUN1,)],
    # Comparisons that raise: the error, not a verdict.
    lambda: [(None, JUN9)],
    lambda: [(JUN1, None)],
    # Stops at the first window that holds, so a bad one after it is never unpacked.
    lambda: [(JUN1, JUN9), 5],
    lambda: [],
    lambda: None,
    lambda: iter([(JUN1, JUN9)]),
], ids=["one item", "three items", "list of three", "empty tuple", "int", "None", "str of two", "str of three",
        "dict", "dict of three", "tuple subclass of three", "iterator of two", "iterator of one", "iterator of three",
        "list of two", "tuple subclass", "good then short", "start not comparable", "end not comparable",
        "holds then bad", "no windows", "not iterable", "iterator of windows"])
def test_windows_unpack_as_python_unpacks_them(validator_impl, user_log, windows):
    v = _with_windows(validator_impl.ConvertibleValidator, Log(), host_env(now=JUN5), windows())
    try:
        got = ("returned", v._can_submit_exercise_order(put()), user_log.texts)
    except Exception as exc:
        got = (type(exc), str(exc), user_log.texts)
    assert got == python_windows(windows(), JUN5)


class Meddling(object):
    """A window's start that changes the window list while it is compared."""

    def __init__(self, windows, change, answer):
        self.windows, self.change, self.answer = windows, change, answer

    def __le__(self, other):
        self.change(self.windows)
        return self.answer


def _emptied(windows):
    del windows[:]


def _grown(windows):
    if len(windows) == 1:
        windows.append((JUN1, JUN9))


# The list is read as its iterator reads it, its length afresh at each step;
# a window whose last reference the list drops mid-comparison is still held.
@pytest.mark.parametrize("change, answer, verdict", [
    (_emptied, False, False),
    (_grown, False, True),
    (_emptied, True, True),
], ids=["emptied: no more windows", "grown: the new window is tried", "emptied while its end is compared"])
def test_windows_changed_while_walked_read_as_in_python(validator_impl, user_log, change, answer, verdict):
    windows = []
    windows.append((Meddling(windows, change, answer), JUN9))
    v = _with_windows(validator_impl.ConvertibleValidator, Log(), host_env(now=JUN5), windows)
    assert v._can_submit_exercise_order(put()) is verdict
    assert user_log.texts == ([] if verdict else [MSG_OUTSIDE_PUT.format(BOND)])


# ---------------------------------------------------------------- read order


def _traced_conversion(module, log, monkeypatch, start=START, end=END, price=101.5, now=INSIDE):
    env, ins, order = traced_host(log, {"conversion_start_date": start, "conversion_end_date": end},
                                  {"side": SIDE.CONVERT_STOCK}, {"calendar_dt": now})
    monkeypatch.setattr(module, "get_conversion_price", Call(log, "get_conversion_price", result=price))
    monkeypatch.setattr(module, "user_system_log", Traced(log, "user_system_log", warning=Call(log, "warning")))
    v = traced_validator(module.ConvertibleValidator, log, env)
    del log[:]
    return module.ConvertibleValidator._can_submit_exercise_order(v, order)


INSTRUMENT = [("get", "order", "side"), ("get", "self", "_env"), ("get", "env", "data_proxy"),
              ("get", "data_proxy", "instruments"), ("get", "order", "order_book_id"),
              ("call", "instruments", (BOND,), {})]
NOW = [("get", "self", "_env"), ("get", "env", "calendar_dt")]
AVAILABLE = [("get", "ins", "conversion_start_date"), ("get", "ins", "conversion_end_date"),
             ("get", "order", "order_book_id")] + NOW + [("call", "get_conversion_price", (BOND, INSIDE.date()), {})]


def test_conversion_end_is_read_only_when_the_start_holds(validator_impl, monkeypatch):
    # start <= now fails: conversion_end_date is not read for the chain, only for the message.
    log = Log()
    assert _traced_conversion(validator_impl, log, monkeypatch, start=INSIDE + SECOND) is False
    assert log == INSTRUMENT + AVAILABLE + [("get", "ins", "conversion_start_date")] + NOW + [
        ("get", "user_system_log", "warning")] + NOW + [
        ("get", "order", "order_book_id"), ("get", "ins", "conversion_start_date"),
        ("get", "ins", "conversion_end_date"),
        ("call", "warning", (MSG_OUTSIDE_CONVERSION.format(INSIDE.date(), BOND, "2024-06-03", "2024-12-31"),), {})]


@pytest.mark.parametrize("kwargs, verdict", [
    ({}, True),
    ({"start": INSIDE + SECOND}, False),
    ({"end": INSIDE - SECOND}, False),
    # A missing date: no price is asked for.
    ({"start": None}, False),
    ({"end": 0}, False),
    ({"price": None}, False),
], ids=["admitted", "before start", "after end", "no start", "no end", "no price"])
def test_conversion_read_order(monkeypatch, kwargs, verdict):
    logs = [Log() for _ in BOTH]
    assert [_traced_conversion(module, log, monkeypatch, **kwargs) for module, log in zip(BOTH, logs)] == [verdict] * 2
    assert logs[0][:len(INSTRUMENT)] == INSTRUMENT
    assert logs[0] == logs[1]


def test_put_read_order(validator_impl, monkeypatch):
    log = Log()
    env = Traced(log, "env", calendar_dt=dt(2024, 6, 8))
    order = Traced(log, "order", side=SIDE.SELL, order_book_id=BOND)
    frame = put_frame([W1, W2])
    convertible = Traced(log, "convertible", get_put_info=Call(log, "get_put_info", result=frame))
    monkeypatch.setattr(validator_impl, "peltari", Traced(log, "peltari", convertible=convertible))
    monkeypatch.setattr(validator_impl, "user_system_log",
                        Traced(log, "user_system_log", warning=Call(log, "warning")))
    v = traced_validator(validator_impl.ConvertibleValidator, log, env)
    del log[:]
    assert validator_impl.ConvertibleValidator._can_submit_exercise_order(v, order) is False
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


def test_message_values_are_formatted_by_str_format(validator_impl, monkeypatch):
    # Probes show each value's __format__ runs, in placeholder order, after
    # every value has been read.
    log = Log()
    start = Probe(log, "start", cmp={"<=": False}, date=Probe(log, "start day", text="S"))
    end = Probe(log, "end", date=Probe(log, "end day", text="E"))
    now = Probe(log, "now", date=Probe(log, "today", text="T"))
    prices = Call(log, "get_conversion_price", result=1)
    monkeypatch.setattr(validator_impl, "get_conversion_price", prices)
    monkeypatch.setattr(validator_impl, "user_system_log",
                        Traced(log, "user_system_log", warning=Call(log, "warning")))
    env, ins, order = traced_host(log, {"conversion_start_date": start, "conversion_end_date": end},
                                  {"side": SIDE.CONVERT_STOCK, "order_book_id": Probe(log, "id", text="ID")},
                                  {"calendar_dt": now})
    assert validator_impl.ConvertibleValidator(env)._can_submit_exercise_order(order) is False
    tail = log[[i for i, e in enumerate(log) if e == ("get", "user_system_log", "warning")][-1]:]
    assert [e for e in tail if e[0] in ("call", "format")] == [
        ("call", "now.date", (), {}), ("call", "start.date", (), {}), ("call", "end.date", (), {}),
        ("format", "today"), ("format", "id"), ("format", "start day"), ("format", "end day"),
        ("call", "warning", (MSG_OUTSIDE_CONVERSION.format("T", "ID", "S", "E"),), {}),
    ]
    # One truth test for each availability condition and for the failed link.
    assert [e for e in log if e[0] == "bool"] == [("bool", "start"), ("bool", "end")]
