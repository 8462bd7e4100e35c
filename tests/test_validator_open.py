"""The issue-size limit on opening orders, on the compiled validator and on
its Python twin (`validator_impl`). Failures are in test_validator_failures.py."""

import math

import numpy as np
import pandas as pd
import pytest

from taloren.const import INSTRUMENT_TYPE, POSITION_DIRECTION
from taloren.portfolio import Portfolio

from validator_doubles import (
    BOND, BOTH, Call, Log, MSG_OVER_ISSUE_SIZE, Probe, Traced, bond, buy_open, host_env, traced_host,
    traced_validator,
)


def _env(size, price, held, direction=POSITION_DIRECTION.LONG):
    portfolio = Portfolio()
    portfolio.set_position(BOND, direction, held)
    return host_env([bond(total_issue_size=size, issue_price=price)], portfolio=portfolio)


class NoDivision(float):
    """An issue size that must not be divided."""

    def __truediv__(self, other):
        raise AssertionError("divided by %r" % (other,))


@pytest.mark.parametrize("size, price, held, quantity, text", [
    (500, 100, 3, 2, None),
    (500, 100, 3, 3, "订单创建失败：持仓数量 3 接近 110001.XSHG 债券发行总额上限 500"),
    # Exactly the number of bonds issued is still allowed.
    (500, 100, 0, 5, None),
    (500, 100, 5, 0, None),
    (500, 100, 0, 6, "订单创建失败：持仓数量 0 接近 110001.XSHG 债券发行总额上限 500"),
    # 5.5 bonds: half a bond of headroom passes, half a bond short does not.
    (550, 100, 3, 2, None),
    (550, 100, 3, 3, "订单创建失败：持仓数量 3 接近 110001.XSHG 债券发行总额上限 550"),
    # True division: 5 / 2 is 2.5, not 2.
    (5, 2, 0, 2.5, None),
    (5, 2, 0, 2.6, "订单创建失败：持仓数量 0 接近 110001.XSHG 债券发行总额上限 5"),
    # Values shown as str.format shows them, the size undivided.
    (500.0, 100, 3.0, 3, "订单创建失败：持仓数量 3.0 接近 110001.XSHG 债券发行总额上限 500.0"),
    (np.int64(500), np.float64(100), 3, 3, "订单创建失败：持仓数量 3 接近 110001.XSHG 债券发行总额上限 500"),
    (7e9, 100.0, 7e7, 1, "订单创建失败：持仓数量 70000000.0 接近 110001.XSHG 债券发行总额上限 7000000000.0"),
    # No issue size: no limit, and the price is not looked at.
    (None, 100, 10 ** 9, 1, None),
    (math.nan, 100, 10 ** 9, 1, None),
    (np.float64("nan"), 0, 10 ** 9, 1, None),
    # No issue price: no limit, no division.
    (NoDivision(500), None, 10 ** 9, 1, None),
    (NoDivision(500), 0, 10 ** 9, 1, None),
    (NoDivision(500), 0.0, 10 ** 9, 1, None),
    # A NaN price is true, so it divides: NaN headroom is never below zero.
    (500, math.nan, 10 ** 9, 1, None),
], ids=["3+2 of 5", "3+3 of 5", "0+5 of 5", "5+0 of 5", "0+6 of 5", "3+2 of 5.5", "3+3 of 5.5",
        "true division passes", "true division refuses", "floats", "numpy", "large",
        "size None", "size NaN", "size numpy NaN", "price None", "price 0", "price 0.0", "price NaN"])
def test_limit(validator_impl, user_log, size, price, held, quantity, text):
    verdict = validator_impl.ConvertibleValidator(_env(size, price, held)).can_submit_order(buy_open(quantity=quantity))
    assert verdict is (text is None)
    assert user_log.texts == ([] if text is None else [text])


def test_only_the_orders_own_direction_counts(validator_impl, user_log):
    portfolio = Portfolio()
    portfolio.set_position(BOND, POSITION_DIRECTION.LONG, 1)
    portfolio.set_position(BOND, POSITION_DIRECTION.SHORT, 4)
    env = host_env([bond(total_issue_size=500, issue_price=100)], portfolio=portfolio)
    v = validator_impl.ConvertibleValidator(env)
    assert v.can_submit_order(buy_open(quantity=4, direction=POSITION_DIRECTION.LONG)) is True
    assert v.can_submit_order(buy_open(quantity=4, direction=POSITION_DIRECTION.SHORT)) is False
    assert user_log.texts == [MSG_OVER_ISSUE_SIZE.format(4, BOND, 500)]


def _traced_open(module, log, monkeypatch, size=500, price=100, held=3, quantity=3):
    position = Traced(log, "position", quantity=held)
    portfolio = Traced(log, "portfolio", get_position=Call(log, "get_position", result=position))
    env, ins, order = traced_host(
        log, {"type": INSTRUMENT_TYPE.CONVERTIBLE, "total_issue_size": size, "issue_price": price},
        {"position_direction": POSITION_DIRECTION.LONG, "quantity": quantity}, {"portfolio": portfolio})
    monkeypatch.setattr(module, "pd", Traced(log, "pd", isnull=Call(log, "isnull", func=pd.isnull)))
    monkeypatch.setattr(module, "user_system_log", Traced(log, "user_system_log", warning=Call(log, "warning")))
    v = traced_validator(module.ConvertibleValidator, log, env)
    del log[:]
    return module.ConvertibleValidator._can_submit_open_order(v, order)


@pytest.mark.parametrize("kwargs, verdict", [
    ({}, False),
    ({"quantity": 2}, True),
    # Both lookups are made even when there is no limit to apply.
    ({"size": None}, True),
    ({"price": 0}, True),
], ids=["refused", "admitted", "no size", "no price"])
def test_read_order(monkeypatch, kwargs, verdict):
    logs = [Log() for _ in BOTH]
    assert [_traced_open(module, log, monkeypatch, **kwargs) for module, log in zip(BOTH, logs)] == [verdict] * 2
    assert ("call", "get_position", (BOND, "POSITION_DIRECTION.LONG"), {}) in logs[0]
    assert logs[0] == logs[1]


def test_arithmetic_order_and_operands(validator_impl, monkeypatch, user_log):
    # (size / price - order.quantity) - position.quantity < 0, each step
    # with the left value as the left operand.
    log = []

    class Num(object):
        def __init__(self, name, value):
            self.name, self.value = name, value

        def _op(self, op, other, fn):
            log.append((op, self.name, getattr(other, "name", other)))
            return Num("(%s%s%s)" % (self.name, op, getattr(other, "name", other)),
                       fn(self.value, getattr(other, "value", other)))

        def __truediv__(self, other):
            return self._op("/", other, lambda a, b: a / b)

        def __sub__(self, other):
            return self._op("-", other, lambda a, b: a - b)

        def __lt__(self, other):
            log.append(("<", self.name, other))
            return self.value < other

        def __bool__(self):
            return True

        def __format__(self, spec):
            return format(self.value, spec)

    env = _env(Num("size", 500), Num("price", 100), Num("held", 3))
    monkeypatch.setattr(validator_impl, "pd", Traced(Log(), "pd", isnull=lambda value: False))
    assert validator_impl.ConvertibleValidator(env).can_submit_order(buy_open(quantity=Num("qty", 3))) is False
    assert log == [("/", "size", "price"), ("-", "(size/price)", "qty"), ("-", "((size/price)-qty)", "held"),
                   ("<", "(((size/price)-qty)-held)", 0)]
    assert user_log.texts == [MSG_OVER_ISSUE_SIZE.format(3, BOND, 500)]


@pytest.mark.parametrize("truth", [True, False])
def test_truth_tests_are_made_once(validator_impl, monkeypatch, user_log, truth):
    log = Log()
    null = Probe(log, "isnull result", truth=False)
    price = Probe(log, "price", truth=truth)
    monkeypatch.setattr(validator_impl, "pd", Traced(log, "pd", isnull=lambda value: null))
    headroom = Probe(log, "lt", truth=False)

    class Size(float):
        def __truediv__(self, other):
            return Sized()

    class Sized(object):
        def __sub__(self, other):
            return self

        def __lt__(self, other):
            return headroom
    env = _env(Size(500), price, 3)
    assert validator_impl.ConvertibleValidator(env).can_submit_order(buy_open(quantity=3)) is True
    assert [e for e in log if e[0] == "bool"] == [("bool", "isnull result"), ("bool", "price")] + (
        [("bool", "lt")] if truth else [])
