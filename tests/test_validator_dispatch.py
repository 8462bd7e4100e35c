"""can_submit_order's routing, can_cancel_order, the constructor, and the
module names every call looks up afresh."""

import builtins
import datetime
import types

import pytest

from taloren.const import INSTRUMENT_TYPE, POSITION_DIRECTION, POSITION_EFFECT, SIDE
from taloren.interface import AbstractFrontendValidator
from taloren.portfolio import Portfolio

import taloren_mod_convertible.validator as validator
import validator_model as model
from validator_doubles import (  # noqa: F401
    BOND, Boom, Call, Log, MSG_NO_PRICE, MSG_OUTSIDE_PUT, MSG_OVER_ISSUE_SIZE, Probe, PutClient, Raise, Traced,
    WarningLog, bond, buy_open, clear_put_cache, conversion, dt, host_env, put, put_frame, stock,
    traced_host, traced_validator, warnings,
)

C = validator.ConvertibleValidator

EXERCISE_RESULT = object()
OPEN_RESULT = object()


def routed(log, env):
    """A validator whose private checks only log and answer a marker."""
    def exercise(self, *args, **kwargs):
        log.append(("exercise", args, kwargs))
        return EXERCISE_RESULT

    def open_(self, *args, **kwargs):
        log.append(("open", args, kwargs))
        return OPEN_RESULT

    return traced_validator(C, log, env, _can_submit_exercise_order=exercise, _can_submit_open_order=open_)


LOOKUP = [
    ("get", "self", "_env"), ("get", "env", "data_proxy"), ("get", "data_proxy", "instruments"),
    ("get", "order", "order_book_id"), ("call", "instruments", (BOND,), {}), ("get", "ins", "type"),
]


@pytest.mark.parametrize("ins_type, effect, result, tail", [
    # Not a convertible bond: admitted before position_effect is read.
    (INSTRUMENT_TYPE.CS, POSITION_EFFECT.EXERCISE, True, []),
    (None, POSITION_EFFECT.OPEN, True, []),
    # An exercise: position_effect read once, no OPEN test.
    (INSTRUMENT_TYPE.CONVERTIBLE, POSITION_EFFECT.EXERCISE, EXERCISE_RESULT, [
        ("get", "order", "position_effect"), ("get", "self", "_can_submit_exercise_order")]),
    (INSTRUMENT_TYPE.CONVERTIBLE, POSITION_EFFECT.OPEN, OPEN_RESULT, [
        ("get", "order", "position_effect"), ("get", "order", "position_effect"),
        ("get", "self", "_can_submit_open_order")]),
    (INSTRUMENT_TYPE.CONVERTIBLE, POSITION_EFFECT.CLOSE, True, [
        ("get", "order", "position_effect"), ("get", "order", "position_effect")]),
    (INSTRUMENT_TYPE.CONVERTIBLE, "OPEN", True, [
        ("get", "order", "position_effect"), ("get", "order", "position_effect")]),
], ids=["stock", "no type", "exercise", "open", "close", "effect's value, not the member"])
def test_routing(ins_type, effect, result, tail):
    log = Log()
    env, ins, order = traced_host(log, {"type": ins_type}, {"position_effect": effect})
    v = routed(log, env)
    del log[:]
    assert v.can_submit_order(order) is result
    calls = [("exercise", (order,), {})] if result is EXERCISE_RESULT else \
        [("open", (order,), {})] if result is OPEN_RESULT else []
    assert log == [("get", "self", "can_submit_order")] + LOOKUP + tail + calls


MEMBERS = {"type": ("INSTRUMENT_TYPE", INSTRUMENT_TYPE, "CONVERTIBLE"),
           "exercise": ("POSITION_EFFECT", POSITION_EFFECT, "EXERCISE"),
           "open": ("POSITION_EFFECT", POSITION_EFFECT, "OPEN")}


def _compared_host(log, where, host, member, monkeypatch):
    """A bond order whose `where` comparison is between `host` and `member`."""
    module_name, enum, member_name = MEMBERS[where]
    namespace = {m.name: m for m in enum}
    namespace[member_name] = member
    monkeypatch.setattr(validator, module_name, types.SimpleNamespace(**namespace))
    ins_type = host if where == "type" else INSTRUMENT_TYPE.CONVERTIBLE
    effect = POSITION_EFFECT.CLOSE if where == "type" else host
    return traced_host(log, {"type": ins_type}, {"position_effect": effect})


def _answer(where, result):
    """A comparison answer that gives `result` for the member under test
    only, and False for the other position effect."""
    if where == "type":
        return result
    target = "EXERCISE" if where == "exercise" else "OPEN"
    return lambda other: result if other is getattr(validator.POSITION_EFFECT, target) else False


@pytest.mark.parametrize("where", sorted(MEMBERS))
@pytest.mark.parametrize("left, right, expected", [
    # The host value is the left operand; Python falls back to the
    # reflected operation on the module's member only if it declines.
    (True, NotImplemented, [("left", "right")]),
    (NotImplemented, True, [("left", "right"), ("right", "left")]),
    (NotImplemented, NotImplemented, [("left", "right"), ("right", "left")]),
], ids=["left answers", "right answers", "neither"])
def test_comparisons_keep_the_host_value_on_the_left(monkeypatch, where, left, right, expected):
    log = Log()
    op = "!=" if where == "type" else "=="
    host = Probe(log, "left", cmp={op: _answer(where, left)})
    member = Probe(log, "right", cmp={op: right})
    env, ins, order = _compared_host(log, where, host, member, monkeypatch)
    routed(log, env).can_submit_order(order)
    compared = [(e[1], e[2]) for e in log if e[0] == op and e[2] in ("left", "right")]
    assert compared == expected


@pytest.mark.parametrize("where", sorted(MEMBERS))
@pytest.mark.parametrize("truth", [True, False])
def test_each_comparison_result_is_truth_tested_once(monkeypatch, where, truth):
    log = Log()
    op = "!=" if where == "type" else "=="
    verdict = Probe(log, "verdict", truth=truth)
    host = Probe(log, "host", cmp={op: _answer(where, verdict)})
    env, ins, order = _compared_host(log, where, host, MEMBERS[where][1][MEMBERS[where][2]], monkeypatch)
    result = routed(log, env).can_submit_order(order)
    assert log.count(("bool", "verdict")) == 1
    # A true `!=` admits at once; a true `==` routes; a false one goes on.
    routed_to = {"type": True, "exercise": EXERCISE_RESULT, "open": OPEN_RESULT}[where]
    assert result is (routed_to if truth else True)


# ---------------------------------------------------------------- failures


FAILURES = {
    "instruments raises": lambda log, boom: traced_host(
        log, {"type": INSTRUMENT_TYPE.CONVERTIBLE}, instruments=Call(log, "instruments", raises=boom)),
    "order_book_id raises": lambda log, boom: traced_host(log, {}, {"order_book_id": Raise(boom)}),
    "type raises": lambda log, boom: traced_host(log, {"type": Raise(boom)}),
    "!= raises": lambda log, boom: traced_host(log, {"type": Probe(log, "type", cmp={"!=": Raise(boom)})}),
    "truth of != raises": lambda log, boom: traced_host(
        log, {"type": Probe(log, "type", cmp={"!=": Probe(log, "ne", truth=Raise(boom))})}),
    "position_effect raises": lambda log, boom: traced_host(
        log, {"type": INSTRUMENT_TYPE.CONVERTIBLE}, {"position_effect": Raise(boom)}),
    "== raises": lambda log, boom: traced_host(
        log, {"type": INSTRUMENT_TYPE.CONVERTIBLE},
        {"position_effect": Probe(log, "effect", cmp={"==": Raise(boom)})}),
}


@pytest.mark.parametrize("case", sorted(FAILURES))
def test_host_errors_propagate_unchanged(warnings, case):
    log = Log()
    boom = Boom(case)
    env, ins, order = FAILURES[case](log, boom)
    with pytest.raises(Boom) as excinfo:
        C(env).can_submit_order(order)
    assert excinfo.value is boom
    assert warnings.calls == []


@pytest.mark.parametrize("which", ["_can_submit_exercise_order", "_can_submit_open_order"])
def test_private_check_errors_propagate_unchanged(warnings, which):
    boom = Boom(which)

    def check(self, order):
        raise boom
    effect = POSITION_EFFECT.EXERCISE if which == "_can_submit_exercise_order" else POSITION_EFFECT.OPEN
    env = host_env([bond()])
    v = traced_validator(C, Log(), env, **{which: check})
    with pytest.raises(Boom) as excinfo:
        v.can_submit_order(conversion() if effect is POSITION_EFFECT.EXERCISE else buy_open())
    assert excinfo.value is boom
    assert warnings.calls == []


def test_missing_instrument_raises_attribute_error(warnings):
    env = host_env()
    env.data_proxy.instruments = lambda order_book_id: None
    with pytest.raises(AttributeError) as got:
        C(env).can_submit_order(buy_open())
    with pytest.raises(AttributeError) as expected:
        model.ConvertibleValidator(env).can_submit_order(buy_open())
    assert str(got.value) == str(expected.value)
    assert warnings.calls == []


# ---------------------------------------------------------------- account, cancel, constructor


def _world():
    portfolio = Portfolio()
    portfolio.set_position(BOND, POSITION_DIRECTION.LONG, 3)
    ins = [bond(total_issue_size=500, issue_price=100), stock()]
    return host_env(ins, now=dt(2024, 6, 3, 10), portfolio=portfolio)


@pytest.mark.parametrize("order, verdict", [
    (lambda: buy_open(quantity=2), True),
    (lambda: buy_open(quantity=3), False),
    (lambda: buy_open("600000.XSHG", quantity=10 ** 6), True),
    (lambda: conversion(), False),
], ids=["under the limit", "over the limit", "stock", "conversion without price"])
def test_account_makes_no_difference(warnings, order, verdict):
    log = Log()
    v = C(_world())
    account = Traced(log, "account")
    calls = [
        lambda o: v.can_submit_order(o),
        lambda o: v.can_submit_order(o, None),
        lambda o: v.can_submit_order(o, account),
        lambda o: v.can_submit_order(o, account=account),
        lambda o: v.can_submit_order(order=o, account=object()),
    ]
    assert [call(order()) for call in calls] == [verdict] * len(calls)
    assert len(warnings.calls) == (0 if verdict else len(calls))
    assert log == []


@pytest.mark.parametrize("args, kwargs", [
    ((None,), {}),
    ((None, None), {}),
    (("order",), {"account": "account"}),
    ((), {"order": 1}),
])
def test_cancel_is_always_admitted_and_reads_nothing(args, kwargs):
    log = Log()
    order = Traced(log, "order")
    account = Traced(log, "account")
    v = traced_validator(C, log, Traced(log, "env"))
    del log[:]
    assert v.can_cancel_order(*args, **kwargs) is True
    assert v.can_cancel_order(order, account) is True
    assert C.can_cancel_order(None, order) is True
    # Only the method lookup itself touches the instance.
    assert log == [("get", "self", "can_cancel_order")] * 2


def test_constructor_stores_env_and_reads_nothing(monkeypatch):
    log = Log()
    env = Traced(log, "env")

    def base_init(self, *args, **kwargs):
        raise AssertionError("the base initialiser is not called")
    monkeypatch.setattr(AbstractFrontendValidator, "__init__", base_init, raising=False)
    v = C(env)
    assert vars(v) == {"_env": env}
    assert v._env is env
    assert log == []
    assert C.__init__(v, None) is None and v._env is None


# ---------------------------------------------------------------- module names


def _open_over_limit():
    return C(_world()), buy_open(quantity=3)


def _conversion_in_period(price):
    ins = bond(conversion_start_date=dt(2024, 1, 1), conversion_end_date=dt(2024, 12, 31))
    return C(host_env([ins], now=dt(2024, 6, 3, 10))), conversion(), price


NAME_CASES = {
    # name: (validator and order, replacement, verdict before, verdict after)
    "INSTRUMENT_TYPE": (_open_over_limit, types.SimpleNamespace(CONVERTIBLE=INSTRUMENT_TYPE.CS), False, True),
    "POSITION_EFFECT": (_open_over_limit, types.SimpleNamespace(EXERCISE=POSITION_EFFECT.EXERCISE,
                                                                OPEN=POSITION_EFFECT.CLOSE), False, True),
    "pd": (_open_over_limit, types.SimpleNamespace(isnull=lambda value: True), False, True),
    "SIDE": (lambda: _conversion_in_period(None)[:2], types.SimpleNamespace(CONVERT_STOCK=SIDE.SELL), False, False),
    "get_conversion_price": (lambda: _conversion_in_period(None)[:2], lambda *args: 101.5, False, True),
}


@pytest.mark.parametrize("name", sorted(NAME_CASES))
def test_module_names_are_looked_up_at_each_call(monkeypatch, warnings, name):
    make, replacement, before, after = NAME_CASES[name]
    monkeypatch.setattr(validator, "peltari", PutClient())
    v, order = make()
    assert v.can_submit_order(order) is before
    with monkeypatch.context() as m:
        m.setattr(validator, name, replacement)
        assert v.can_submit_order(order) is after
    assert v.can_submit_order(order) is before
    if name == "SIDE":
        # Same verdict, other branch: the put's message shows it.
        assert warnings.texts == [MSG_NO_PRICE.format(BOND), MSG_OUTSIDE_PUT.format(BOND),
                                  MSG_NO_PRICE.format(BOND)]


def test_user_log_is_looked_up_at_each_call(monkeypatch):
    v, order = _open_over_limit()
    first, second = WarningLog(), WarningLog()
    monkeypatch.setattr(validator, "user_system_log", first)
    v.can_submit_order(order)
    monkeypatch.setattr(validator, "user_system_log", second)
    v.can_submit_order(order)
    assert first.texts == second.texts == [MSG_OVER_ISSUE_SIZE.format(3, BOND, 500)]


def test_client_is_looked_up_at_each_request(monkeypatch, warnings):
    now = dt(2024, 6, 3, 10)
    inside = PutClient({BOND: put_frame([(dt(2024, 6, 1), dt(2024, 6, 7))])})
    env = host_env([bond()], now=now)
    monkeypatch.setattr(validator, "peltari", PutClient())
    assert C(env).can_submit_order(put()) is False
    monkeypatch.setattr(validator, "peltari", inside)
    assert C(env).can_submit_order(put()) is True
    assert len(inside.requests) == 1


@pytest.mark.parametrize("name, order", [
    ("INSTRUMENT_TYPE", buy_open), ("POSITION_EFFECT", buy_open), ("SIDE", conversion),
    ("get_conversion_price", conversion), ("user_system_log", conversion), ("pd", buy_open),
    ("peltari", put),
])
def test_deleted_module_name_raises_name_error(monkeypatch, name, order):
    errors = []
    for module, cls in ((model, model.ConvertibleValidator), (validator, C)):
        monkeypatch.delattr(module, name)
        ins = bond(total_issue_size=500, issue_price=100, conversion_start_date=dt(2024, 1, 1),
                   conversion_end_date=dt(2024, 12, 31))
        with pytest.raises(NameError) as excinfo:
            cls(host_env([ins], now=dt(2024, 6, 3))).can_submit_order(order())
        errors.append((str(excinfo.value), getattr(excinfo.value, "name", None)))
    assert errors[1] == errors[0] == ("name '%s' is not defined" % name, errors[0][1])


def test_module_names_fall_back_to_builtins(monkeypatch):
    monkeypatch.delattr(validator, "INSTRUMENT_TYPE")
    monkeypatch.setattr(builtins, "INSTRUMENT_TYPE", types.SimpleNamespace(CONVERTIBLE=INSTRUMENT_TYPE.CS),
                        raising=False)
    v, order = _open_over_limit()
    assert v.can_submit_order(order) is True


def test_builtins_are_the_modules_not_the_callers(monkeypatch):
    # A caller running with builtins of its own (exec with a __builtins__)
    # does not change what the module's names resolve to.
    results = []
    for module, cls in ((model, model.ConvertibleValidator), (validator, C)):
        monkeypatch.delattr(module, "INSTRUMENT_TYPE")
        env = host_env([stock()], now=datetime.datetime(2024, 6, 3))
        scope = {"__builtins__": {"INSTRUMENT_TYPE": types.SimpleNamespace(CONVERTIBLE=INSTRUMENT_TYPE.CS)},
                 "v": cls(env), "order": buy_open("600000.XSHG")}
        try:
            exec("result = v.can_submit_order(order)", scope)
            results.append(scope["result"])
        except NameError as exc:
            results.append(str(exc))
    assert results[1] == results[0] == "name 'INSTRUMENT_TYPE' is not defined"
