"""Nothing is caught: whatever the host, the client, pandas or the data module
raises reaches the caller unchanged, and errors Python itself raises read as
Python words them.

One table covers every step of every path that calls out; each row makes one
step of an otherwise admitted (or refused) order raise.
"""

import pytest

from taloren.const import INSTRUMENT_TYPE, POSITION_DIRECTION, POSITION_EFFECT, SIDE
from taloren.portfolio import Portfolio

from helpers import Boom, error_of
from validator_doubles import (
    BOND, BOTH, Call, Log, Probe, PutClient, Raise, Traced, bond, buy_open, conversion, dt, host_env, put_frame,
    traced_host, traced_validator,
)

START = dt(2024, 1, 2, 9, 30)
END = dt(2024, 12, 31, 15, 0)
INSIDE = dt(2024, 6, 3, 10, 0)
W1 = (dt(2023, 6, 8), dt(2023, 6, 14))


class Scene(object):
    """A convertible-bond conversion, put or opening order on a traced host.

    As built it passes every step; a row of FAILURES changes one part so that
    one step raises `boom`. `entry` is the validator method called.
    """

    def __init__(self, log, boom):
        self.log, self.boom = log, boom
        self.entry = "can_submit_order"
        self.ins = {"type": INSTRUMENT_TYPE.CONVERTIBLE, "conversion_start_date": START, "conversion_end_date": END,
                    "total_issue_size": 500, "issue_price": 100}
        self.order = {"side": SIDE.CONVERT_STOCK, "position_effect": POSITION_EFFECT.EXERCISE,
                      "position_direction": POSITION_DIRECTION.LONG, "quantity": 3}
        self.env = {"calendar_dt": INSIDE}
        self.position = {"quantity": 3}
        self.calls = {"instruments": None, "get_position": None}
        self.methods = {}
        self.names = {
            "get_conversion_price": Call(log, "get_conversion_price", result=1),
            "peltari": PutClient({BOND: put_frame([W1])}),
            "pd": Traced(log, "pd", isnull=lambda value: False),
        }
        self.warning = Call(log, "warning")
        self.data_proxy = None  # the env's own, unless a row gives another

    def put(self):
        self.order["side"] = SIDE.SELL

    def opening(self):
        # Called on the check itself; 3 held and 3 more of 5 issued is refused.
        self.entry = "_can_submit_open_order"

    def run_on(self, module, monkeypatch):
        log = self.log
        get_position = self.calls["get_position"] or Call(
            log, "get_position", result=Traced(log, "position", **self.position))
        env, _, order = traced_host(log, self.ins, self.order,
                                    dict(self.env, portfolio=Traced(log, "portfolio", get_position=get_position)),
                                    self.calls["instruments"])
        if self.data_proxy is not None:
            object.__getattribute__(env, "_attrs")["data_proxy"] = self.data_proxy
        names = dict(self.names, user_system_log=Traced(log, "user_system_log", warning=self.warning))
        for name, value in names.items():
            monkeypatch.setattr(module, name, value)
        v = traced_validator(module.ConvertibleValidator, log, env, **self.methods)
        return getattr(v, self.entry)(order)


def _raising_check(s):
    def check(self, order):
        raise s.boom
    return check


def _windows_then_boom(s):
    def _get_put_info(self, order_book_id):
        yield (dt(2024, 1, 1), dt(2024, 1, 2))
        raise s.boom
    return _get_put_info


class RowsThenBoom(object):
    """A put frame whose rows' iterator fails after the first row."""

    def __init__(self, s):
        self.s, self.empty = s, False

    def itertuples(self):
        for row in put_frame([W1]).itertuples():
            yield row
        raise self.s.boom


class PairThenBoom(object):
    """A window that is no tuple: its iterator fails asked for a third item."""

    def __init__(self, s):
        self.s = s

    def __iter__(self):
        yield W1[0]
        yield W1[1]
        raise self.s.boom


class DateFailsLater(Probe):
    """A current date-time whose date() answers once, then raises."""

    def __init__(self, log, label, date, boom):
        Probe.__init__(self, log, label, date=date)
        self._boom = boom

    def date(self):
        day = Probe.date(self)
        self._date = Raise(self._boom)
        return day


def _failing_isnull(s):
    def isnull(value):
        raise s.boom
    return isnull


# Each row changes the scene so that one step raises; the group names the path.
FAILURES = {
    # can_submit_order's own steps
    "data_proxy raises": lambda s: setattr(s, "data_proxy", Raise(s.boom)),
    "instruments raises": lambda s: s.calls.update(instruments=Call(s.log, "instruments", raises=s.boom)),
    "order_book_id raises": lambda s: s.order.update(order_book_id=Raise(s.boom)),
    "type raises": lambda s: s.ins.update(type=Raise(s.boom)),
    "!= raises": lambda s: s.ins.update(type=Probe(s.log, "type", cmp={"!=": Raise(s.boom)})),
    "truth of != raises": lambda s: s.ins.update(
        type=Probe(s.log, "type", cmp={"!=": Probe(s.log, "ne", truth=Raise(s.boom))})),
    "position_effect raises": lambda s: s.order.update(position_effect=Raise(s.boom)),
    "== raises": lambda s: s.order.update(position_effect=Probe(s.log, "effect", cmp={"==": Raise(s.boom)})),
    "_can_submit_exercise_order raises": lambda s: s.methods.update(_can_submit_exercise_order=_raising_check(s)),
    "_can_submit_open_order raises": lambda s: (
        s.order.update(position_effect=POSITION_EFFECT.OPEN), s.methods.update(_can_submit_open_order=_raising_check(s))),
    # conversions
    "side": lambda s: s.order.update(side=Raise(s.boom)),
    "SIDE.CONVERT_STOCK": lambda s: s.names.update(SIDE=Traced(s.log, "SIDE", CONVERT_STOCK=Raise(s.boom))),
    "side ==": lambda s: s.order.update(side=Probe(s.log, "side", cmp={"==": Raise(s.boom)})),
    "truth of side ==": lambda s: s.order.update(
        side=Probe(s.log, "side", cmp={"==": Probe(s.log, "eq", truth=Raise(s.boom))})),
    "conversion_start_date": lambda s: s.ins.update(conversion_start_date=Raise(s.boom)),
    "truth of start": lambda s: s.ins.update(conversion_start_date=Probe(s.log, "start", truth=Raise(s.boom))),
    "get_conversion_price": lambda s: s.names.update(
        get_conversion_price=Call(s.log, "get_conversion_price", raises=s.boom)),
    "truth of price": lambda s: s.names.update(get_conversion_price=Call(
        s.log, "get_conversion_price", result=Probe(s.log, "price", truth=Raise(s.boom)))),
    "calendar_dt": lambda s: s.env.update(calendar_dt=Raise(s.boom)),
    "date()": lambda s: s.env.update(calendar_dt=Probe(s.log, "now", date=Raise(s.boom))),
    "start <= now": lambda s: s.ins.update(conversion_start_date=Probe(s.log, "start", cmp={"<=": Raise(s.boom)})),
    "now <= end": lambda s: s.ins.update(conversion_end_date=Probe(s.log, "end", cmp={">=": Raise(s.boom)})),
    "start.date() for the message": lambda s: s.ins.update(
        conversion_start_date=Probe(s.log, "start", cmp={"<=": False}, date=Raise(s.boom))),
    "date() for the message": lambda s: (
        s.env.update(calendar_dt=DateFailsLater(s.log, "now", INSIDE.date(), s.boom)),
        s.ins.update(conversion_start_date=Probe(s.log, "start", cmp={"<=": False}))),
    "warning": lambda s: (s.ins.update(conversion_start_date=None),
                          setattr(s, "warning", Call(s.log, "warning", raises=s.boom))),
    "reading warning": lambda s: (s.ins.update(conversion_start_date=None), setattr(s, "warning", Raise(s.boom))),
    # puts
    "put client": lambda s: (s.put(), s.names.update(peltari=PutClient(raises=s.boom))),
    "window comparison": lambda s: (s.put(), s.env.update(calendar_dt=Probe(s.log, "now", cmp={">=": Raise(s.boom)}))),
    "put warning": lambda s: (s.put(), setattr(s, "warning", Call(s.log, "warning", raises=s.boom))),
    "put rows iterator": lambda s: (s.put(), s.names.update(peltari=PutClient({BOND: RowsThenBoom(s)}))),
    "window unpacking": lambda s: (s.put(), s.methods.update(_get_put_info=lambda self, order_book_id: [PairThenBoom(s)])),
    "windows iterator": lambda s: (s.put(), s.methods.update(_get_put_info=_windows_then_boom(s))),
    # opening orders
    "get_position": lambda s: (s.opening(), s.calls.update(get_position=Call(s.log, "get_position", raises=s.boom))),
    "open data_proxy": lambda s: (s.opening(), setattr(s, "data_proxy", Raise(s.boom))),
    "open instruments": lambda s: (s.opening(), s.calls.update(instruments=Call(s.log, "instruments", raises=s.boom))),
    "position_direction": lambda s: (s.opening(), s.order.update(position_direction=Raise(s.boom))),
    "reading isnull": lambda s: (s.opening(), s.names.update(pd=Traced(s.log, "pd", isnull=Raise(s.boom)))),
    "isnull": lambda s: (s.opening(), s.names.update(pd=Traced(s.log, "pd", isnull=_failing_isnull(s)))),
    "truth of isnull": lambda s: (s.opening(), s.names.update(
        pd=Traced(s.log, "pd", isnull=lambda value: Probe(s.log, "null", truth=Raise(s.boom))))),
    "total_issue_size": lambda s: (s.opening(), s.ins.update(total_issue_size=Raise(s.boom))),
    "issue_price": lambda s: (s.opening(), s.ins.update(issue_price=Raise(s.boom))),
    "truth of issue_price": lambda s: (s.opening(), s.ins.update(issue_price=Probe(s.log, "price", truth=Raise(s.boom)))),
    "order quantity": lambda s: (s.opening(), s.order.update(quantity=Raise(s.boom))),
    "position quantity": lambda s: (s.opening(), s.position.update(quantity=Raise(s.boom))),
    "open warning": lambda s: (s.opening(), setattr(s, "warning", Call(s.log, "warning", raises=s.boom))),
}
RAISING_LOGGER = {"warning", "put warning", "open warning"}


def _scene(case):
    scene = Scene(Log(), Boom(case))
    FAILURES[case](scene)
    return scene


@pytest.mark.parametrize("case", list(FAILURES))
def test_errors_propagate_unchanged(validator_impl, monkeypatch, case):
    scene = _scene(case)
    with pytest.raises(Boom) as excinfo:
        scene.run_on(validator_impl, monkeypatch)
    assert excinfo.value is scene.boom
    # Only a logger that raises has been called; nothing else was written.
    warned = [e for e in scene.log if e[:2] == ("call", "warning")]
    assert len(warned) == (1 if case in RAISING_LOGGER else 0)


@pytest.mark.parametrize("case", list(FAILURES))
def test_the_failing_step_is_reached_in_the_same_order_on_both(monkeypatch, case):
    logs = []
    for module in BOTH:
        scene = _scene(case)
        pytest.raises(Boom, scene.run_on, module, monkeypatch)
        logs.append(scene.log)
    assert logs[0] == logs[1]


# ---------------------------------------------------------------- errors worded by Python


@pytest.mark.parametrize("check, first_read", [
    (lambda v: v.can_submit_order(buy_open()), "type"),
    (lambda v: v._can_submit_exercise_order(conversion()), "conversion_start_date"),
], ids=["routing", "conversion"])
def test_missing_instrument_raises_attribute_error(validator_impl, user_log, check, first_read):
    env = host_env()
    env.data_proxy.instruments = lambda order_book_id: None
    assert error_of(check, validator_impl.ConvertibleValidator(env)) == error_of(getattr, None, first_read)
    assert user_log.calls == []


def _open_env(size, price, held):
    portfolio = Portfolio()
    portfolio.set_position(BOND, POSITION_DIRECTION.LONG, held)
    return host_env([bond(total_issue_size=size, issue_price=price)], portfolio=portfolio)


@pytest.mark.parametrize("size, price, held, quantity", [
    (500, 100, 3, None),
    (500, 100, None, 3),
    (500, "100", 3, 3),
    ("500", 100, 3, 3),
    (500, 100, 3, "3"),
    (500, 100, 3, 1j),
], ids=["order quantity None", "held None", "price text", "size text", "quantity text", "complex quantity"])
def test_arithmetic_errors_are_python_errors(validator_impl, user_log, size, price, held, quantity):
    got = error_of(validator_impl.ConvertibleValidator(_open_env(size, price, held)).can_submit_order,
                   buy_open(quantity=quantity))
    assert got == error_of(lambda: size / price - quantity - held < 0)
    assert got[0] is TypeError
    assert user_log.calls == []

