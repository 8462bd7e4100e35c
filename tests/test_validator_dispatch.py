"""can_submit_order's routing, can_cancel_order, the constructor, and the
module names every call looks up afresh, on the compiled validator and on its
Python twin (`validator_impl`)."""

import builtins
import datetime
import types

import pytest

from taloren.const import INSTRUMENT_TYPE, POSITION_DIRECTION, POSITION_EFFECT, SIDE
from taloren.interface import AbstractFrontendValidator
from taloren.portfolio import Portfolio

from helpers import raised
from validator_doubles import (
    BOND, BOTH, Log, MSG_NO_PRICE, MSG_OUTSIDE_PUT, MSG_OVER_ISSUE_SIZE, Probe, PutClient, Traced,
    WarningLog, bond, buy_open, conversion, describe, dt, host_env, put, put_frame, stock, traced_host, traced_validator,
)

EXERCISE_RESULT = object()
OPEN_RESULT = object()


def routed(cls, log, env):
    """A validator whose private checks only log and answer a marker."""
    def exercise(self, *args, **kwargs):
        log.append(("exercise", describe(args), describe(kwargs)))
        return EXERCISE_RESULT

    def open_(self, *args, **kwargs):
        log.append(("open", describe(args), describe(kwargs)))
        return OPEN_RESULT

    return traced_validator(cls, log, env, _can_submit_exercise_order=exercise, _can_submit_open_order=open_)


ROUTES = [
    # Not a convertible bond: admitted before position_effect is read.
    (INSTRUMENT_TYPE.CS, POSITION_EFFECT.EXERCISE, True),
    (None, POSITION_EFFECT.OPEN, True),
    (INSTRUMENT_TYPE.CONVERTIBLE, POSITION_EFFECT.EXERCISE, EXERCISE_RESULT),
    (INSTRUMENT_TYPE.CONVERTIBLE, POSITION_EFFECT.OPEN, OPEN_RESULT),
    (INSTRUMENT_TYPE.CONVERTIBLE, POSITION_EFFECT.CLOSE, True),
    (INSTRUMENT_TYPE.CONVERTIBLE, "OPEN", True),
]
ROUTE_IDS = ["stock", "no type", "exercise", "open", "close", "effect's value, not the member"]


def _route(cls, log, ins_type, effect):
    env, ins, order = traced_host(log, {"type": ins_type}, {"position_effect": effect})
    v = routed(cls, log, env)
    del log[:]
    return v.can_submit_order(order)


@pytest.mark.parametrize("ins_type, effect, result", ROUTES, ids=ROUTE_IDS)
def test_routing(validator_impl, ins_type, effect, result):
    log = Log()
    got = _route(validator_impl.ConvertibleValidator, log, ins_type, effect)
    assert got is result
    calls = [("exercise", ("order",), {})] if result is EXERCISE_RESULT else \
        [("open", ("order",), {})] if result is OPEN_RESULT else []
    assert [e for e in log if e[0] in ("exercise", "open")] == calls
    # The bond's type is read before the order's effect, which is not read at all for other instruments.
    reads = log.reads()
    assert reads.index("type") < (reads.index("position_effect") if "position_effect" in reads else len(reads))
    assert ("position_effect" in reads) is (ins_type is INSTRUMENT_TYPE.CONVERTIBLE)


class _Callable(object):
    """A class attribute that is callable but no descriptor: called without the instance."""

    def __init__(self, calls):
        self.calls = calls

    def __call__(self, *args):
        self.calls.append(args)
        return EXERCISE_RESULT


def _shadowing_instance(cls, calls):
    def check(*args):
        calls.append(args)
        return EXERCISE_RESULT
    v = cls(None)
    v._can_submit_exercise_order = check  # shadows the class's function
    return v


def _static_method(cls, calls):
    def check(*args):
        calls.append(args)
        return EXERCISE_RESULT
    return type(cls)("Sub", (cls,), {"_can_submit_exercise_order": staticmethod(check)})(None)


def _callable_object(cls, calls):
    return type(cls)("Sub", (cls,), {"_can_submit_exercise_order": _Callable(calls)})(None)


class _Proxy(object):
    def __init__(self, ins):
        self.ins = ins

    def instruments(self, order_book_id):
        return stock()


# What an instance or its class holds under a method's name is what is called,
# as Python's method call finds it: an instance attribute before the class's
# function, a class attribute that is no function as it is.
@pytest.mark.parametrize("make", [_shadowing_instance, _static_method, _callable_object],
                         ids=["instance attribute", "staticmethod", "callable object"])
def test_methods_are_found_as_python_finds_them(validator_impl, make):
    calls = []
    v = make(validator_impl.ConvertibleValidator, calls)
    proxy = _Proxy(bond())
    proxy.instruments = lambda order_book_id: proxy.ins  # the host's method, shadowed on its instance
    v._env = types.SimpleNamespace(data_proxy=proxy)
    order = conversion()
    assert v.can_submit_order(order) is EXERCISE_RESULT
    assert calls == [(order,)]


@pytest.mark.parametrize("ins_type, effect, result", ROUTES, ids=ROUTE_IDS)
def test_routing_read_order(ins_type, effect, result):
    logs = [Log() for _ in BOTH]
    for module, log in zip(BOTH, logs):
        _route(module.ConvertibleValidator, log, ins_type, effect)
    assert logs[0] == logs[1]


MEMBERS = {"type": ("INSTRUMENT_TYPE", INSTRUMENT_TYPE, "CONVERTIBLE"),
           "exercise": ("POSITION_EFFECT", POSITION_EFFECT, "EXERCISE"),
           "open": ("POSITION_EFFECT", POSITION_EFFECT, "OPEN")}


def _compared_host(module, log, where, host, member, monkeypatch):
    """A bond order whose `where` comparison is between `host` and `member`."""
    module_name, enum, member_name = MEMBERS[where]
    namespace = {m.name: m for m in enum}
    namespace[member_name] = member
    monkeypatch.setattr(module, module_name, types.SimpleNamespace(**namespace))
    ins_type = host if where == "type" else INSTRUMENT_TYPE.CONVERTIBLE
    effect = POSITION_EFFECT.CLOSE if where == "type" else host
    return traced_host(log, {"type": ins_type}, {"position_effect": effect})


def _answer(module, where, result):
    """A comparison answer that gives `result` for the member under test
    only, and False for the other position effect."""
    if where == "type":
        return result
    target = "EXERCISE" if where == "exercise" else "OPEN"
    return lambda other: result if other is getattr(module.POSITION_EFFECT, target) else False


@pytest.mark.parametrize("where", sorted(MEMBERS))
@pytest.mark.parametrize("left, right, expected", [
    # The host value is the left operand; Python falls back to the
    # reflected operation on the module's member only if it declines.
    (True, NotImplemented, [("left", "right")]),
    (NotImplemented, True, [("left", "right"), ("right", "left")]),
    (NotImplemented, NotImplemented, [("left", "right"), ("right", "left")]),
], ids=["left answers", "right answers", "neither"])
def test_comparisons_keep_the_host_value_on_the_left(validator_impl, monkeypatch, where, left, right, expected):
    log = Log()
    op = "!=" if where == "type" else "=="
    host = Probe(log, "left", cmp={op: _answer(validator_impl, where, left)})
    member = Probe(log, "right", cmp={op: right})
    env, ins, order = _compared_host(validator_impl, log, where, host, member, monkeypatch)
    routed(validator_impl.ConvertibleValidator, log, env).can_submit_order(order)
    compared = [(e[1], e[2]) for e in log if e[0] == op and e[2] in ("left", "right")]
    assert compared == expected


@pytest.mark.parametrize("where", sorted(MEMBERS))
@pytest.mark.parametrize("truth", [True, False])
def test_each_comparison_result_is_truth_tested_once(validator_impl, monkeypatch, where, truth):
    log = Log()
    op = "!=" if where == "type" else "=="
    verdict = Probe(log, "verdict", truth=truth)
    host = Probe(log, "host", cmp={op: _answer(validator_impl, where, verdict)})
    env, ins, order = _compared_host(validator_impl, log, where, host, MEMBERS[where][1][MEMBERS[where][2]],
                                     monkeypatch)
    result = routed(validator_impl.ConvertibleValidator, log, env).can_submit_order(order)
    assert log.count(("bool", "verdict")) == 1
    # A true `!=` admits at once; a true `==` routes; a false one goes on.
    routed_to = {"type": True, "exercise": EXERCISE_RESULT, "open": OPEN_RESULT}[where]
    assert result is (routed_to if truth else True)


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
def test_account_makes_no_difference(validator_impl, user_log, order, verdict):
    log = Log()
    v = validator_impl.ConvertibleValidator(_world())
    account = Traced(log, "account")
    calls = [
        lambda o: v.can_submit_order(o),
        lambda o: v.can_submit_order(o, None),
        lambda o: v.can_submit_order(o, account),
        lambda o: v.can_submit_order(o, account=account),
        lambda o: v.can_submit_order(order=o, account=object()),
    ]
    assert [call(order()) for call in calls] == [verdict] * len(calls)
    assert len(user_log.calls) == (0 if verdict else len(calls))
    assert log == []


@pytest.mark.parametrize("args, kwargs", [
    ((None,), {}),
    ((None, None), {}),
    (("order",), {"account": "account"}),
    ((), {"order": 1}),
])
def test_cancel_is_always_admitted_and_reads_nothing(validator_impl, args, kwargs):
    log = Log()
    order = Traced(log, "order")
    account = Traced(log, "account")
    cls = validator_impl.ConvertibleValidator
    v = traced_validator(cls, log, Traced(log, "env"))
    del log[:]
    assert v.can_cancel_order(*args, **kwargs) is True
    assert v.can_cancel_order(order, account) is True
    assert cls.can_cancel_order(None, order) is True
    # Only the method lookup itself touches the instance.
    assert log == [("get", "self", "can_cancel_order")] * 2


def test_constructor_stores_env_and_reads_nothing(validator_impl, monkeypatch):
    log = Log()
    env = Traced(log, "env")

    def base_init(self, *args, **kwargs):
        raise AssertionError("the base initialiser is not called")
    monkeypatch.setattr(AbstractFrontendValidator, "__init__", base_init, raising=False)
    cls = validator_impl.ConvertibleValidator
    v = cls(env)
    assert vars(v) == {"_env": env}
    assert v._env is env
    assert log == []
    assert cls.__init__(v, None) is None and v._env is None


def test_constructor_that_cannot_store_env_raises_that_error(validator_impl):
    from helpers import Boom

    class Refusing(validator_impl.ConvertibleValidator):
        def __setattr__(self, name, value):
            raise Boom(name)
    exc = raised(Refusing, object())
    assert (type(exc), str(exc)) == (Boom, "_env")


# ---------------------------------------------------------------- module names


def _open_over_limit(cls):
    return cls(_world()), buy_open(quantity=3)


def _conversion_in_period(cls):
    ins = bond(conversion_start_date=dt(2024, 1, 1), conversion_end_date=dt(2024, 12, 31))
    return cls(host_env([ins], now=dt(2024, 6, 3, 10))), conversion()


NAME_CASES = {
    # name: (validator and order, replacement, verdict before, verdict after)
    "INSTRUMENT_TYPE": (_open_over_limit, types.SimpleNamespace(CONVERTIBLE=INSTRUMENT_TYPE.CS), False, True),
    "POSITION_EFFECT": (_open_over_limit, types.SimpleNamespace(EXERCISE=POSITION_EFFECT.EXERCISE,
                                                                OPEN=POSITION_EFFECT.CLOSE), False, True),
    "pd": (_open_over_limit, types.SimpleNamespace(isnull=lambda value: True), False, True),
    "SIDE": (_conversion_in_period, types.SimpleNamespace(CONVERT_STOCK=SIDE.SELL), False, False),
    "get_conversion_price": (_conversion_in_period, lambda *args: 101.5, False, True),
}


class _PandasWithItsOwnIsnull(types.ModuleType):
    isnull = property(lambda module: lambda value: True)  # a data descriptor: wins over the module's dict


def test_a_module_subclass_is_read_as_any_object(validator_impl, monkeypatch, user_log):
    """Only an exact module's attribute is its dict's entry: `pd` whose class
    has `isnull` of its own answers through that, as Python reads it."""
    pd = _PandasWithItsOwnIsnull("pandas")
    pd.__dict__["isnull"] = lambda value: False
    monkeypatch.setattr(validator_impl, "pd", pd)
    v, order = _open_over_limit(validator_impl.ConvertibleValidator)
    assert [v.can_submit_order(order) for _ in range(3)] == [True] * 3


@pytest.mark.parametrize("name", sorted(NAME_CASES))
def test_module_names_are_looked_up_at_each_call(validator_impl, monkeypatch, user_log, name):
    make, replacement, before, after = NAME_CASES[name]
    monkeypatch.setattr(validator_impl, "peltari", PutClient())
    v, order = make(validator_impl.ConvertibleValidator)
    assert v.can_submit_order(order) is before
    with monkeypatch.context() as m:
        m.setattr(validator_impl, name, replacement)
        assert v.can_submit_order(order) is after
    assert v.can_submit_order(order) is before
    if name == "SIDE":
        # Same verdict, other branch: the put's message shows it.
        assert user_log.texts == [MSG_NO_PRICE.format(BOND), MSG_OUTSIDE_PUT.format(BOND),
                                  MSG_NO_PRICE.format(BOND)]


def test_user_log_is_looked_up_at_each_call(validator_impl, monkeypatch):
    v, order = _open_over_limit(validator_impl.ConvertibleValidator)
    first, second = WarningLog(), WarningLog()
    monkeypatch.setattr(validator_impl, "user_system_log", first)
    v.can_submit_order(order)
    monkeypatch.setattr(validator_impl, "user_system_log", second)
    v.can_submit_order(order)
    assert first.texts == second.texts == [MSG_OVER_ISSUE_SIZE.format(3, BOND, 500)]


def test_client_is_looked_up_at_each_request(validator_impl, monkeypatch, user_log):
    now = dt(2024, 6, 3, 10)
    inside = PutClient({BOND: put_frame([(dt(2024, 6, 1), dt(2024, 6, 7))])})
    env = host_env([bond()], now=now)
    monkeypatch.setattr(validator_impl, "peltari", PutClient())
    assert validator_impl.ConvertibleValidator(env).can_submit_order(put()) is False
    monkeypatch.setattr(validator_impl, "peltari", inside)
    assert validator_impl.ConvertibleValidator(env).can_submit_order(put()) is True
    assert len(inside.requests) == 1


def _python_name_error(name):
    """What a Python function's lookup of a global bound nowhere raises: message and `name`."""
    exc = raised(eval("lambda: %s" % name, {"__builtins__": {}}))
    return str(exc), getattr(exc, "name", None)


@pytest.mark.parametrize("name, order", [
    ("INSTRUMENT_TYPE", buy_open), ("POSITION_EFFECT", buy_open), ("SIDE", conversion),
    ("get_conversion_price", conversion), ("user_system_log", conversion), ("pd", buy_open),
    ("peltari", put),
])
def test_deleted_module_name_raises_name_error(validator_impl, monkeypatch, name, order):
    monkeypatch.delattr(validator_impl, name)
    ins = bond(total_issue_size=500, issue_price=100, conversion_start_date=dt(2024, 1, 1),
               conversion_end_date=dt(2024, 12, 31))
    v = validator_impl.ConvertibleValidator(host_env([ins], now=dt(2024, 6, 3)))
    with pytest.raises(NameError) as excinfo:
        v.can_submit_order(order())
    assert str(excinfo.value) == "name '%s' is not defined" % name
    # The `name` attribute as a Python function's global lookup sets it (3.10+).
    assert (str(excinfo.value), getattr(excinfo.value, "name", None)) == _python_name_error(name)


def test_module_names_fall_back_to_builtins(validator_impl, monkeypatch):
    monkeypatch.delattr(validator_impl, "INSTRUMENT_TYPE")
    monkeypatch.setattr(builtins, "INSTRUMENT_TYPE", types.SimpleNamespace(CONVERTIBLE=INSTRUMENT_TYPE.CS),
                        raising=False)
    v, order = _open_over_limit(validator_impl.ConvertibleValidator)
    assert v.can_submit_order(order) is True


def test_builtins_are_the_modules_not_the_callers(validator_impl, monkeypatch):
    # A caller running with builtins of its own (exec with a __builtins__)
    # does not change what the module's names resolve to.
    monkeypatch.delattr(validator_impl, "INSTRUMENT_TYPE")
    env = host_env([stock()], now=datetime.datetime(2024, 6, 3))
    scope = {"__builtins__": {"INSTRUMENT_TYPE": types.SimpleNamespace(CONVERTIBLE=INSTRUMENT_TYPE.CS)},
             "v": validator_impl.ConvertibleValidator(env), "order": buy_open("600000.XSHG")}
    with pytest.raises(NameError) as excinfo:
        exec("result = v.can_submit_order(order)", scope)
    assert str(excinfo.value) == "name 'INSTRUMENT_TYPE' is not defined"


# ---------------------------------------------------------------- the host's value on the left


class Constant(object):
    """A module constant that only logs when it is asked to compare."""

    def __init__(self, log, label):
        self.log, self.label = log, label

    def __eq__(self, other):
        self.log.append(("asked", self.label))
        return NotImplemented

    __ne__ = __eq__
    __hash__ = object.__hash__


# (what the host gives, constants replaced, entry point): the host's value,
# a Probe, must be asked before the module's constant.
LEFT_OPERANDS = {
    "type != CONVERTIBLE": (
        lambda log: ({"type": Probe(log, "type", cmp={"!=": False})}, {"position_effect": POSITION_EFFECT.CLOSE}),
        {"INSTRUMENT_TYPE": "CONVERTIBLE"}, "can_submit_order"),
    "position_effect == EXERCISE, == OPEN": (
        lambda log: ({"type": INSTRUMENT_TYPE.CONVERTIBLE},
                     {"position_effect": Probe(log, "effect", cmp={"==": False})}),
        {"POSITION_EFFECT": ("EXERCISE", "OPEN")}, "can_submit_order"),
    "side == CONVERT_STOCK": (
        lambda log: ({"type": INSTRUMENT_TYPE.CONVERTIBLE}, {"side": Probe(log, "side", cmp={"==": False})}),
        {"SIDE": "CONVERT_STOCK"}, "_can_submit_exercise_order"),
}


@pytest.mark.parametrize("case", list(LEFT_OPERANDS))
def test_the_hosts_value_is_the_left_operand(monkeypatch, user_log, case):
    make, constants, entry = LEFT_OPERANDS[case]
    logs = []
    for module in BOTH:
        log = Log()
        for name, members in constants.items():
            members = (members,) if isinstance(members, str) else members
            monkeypatch.setattr(module, name, types.SimpleNamespace(**{m: Constant(log, m) for m in members}))
        ins_attrs, order_attrs = make(log)
        env, _, order = traced_host(log, ins_attrs, order_attrs)
        v = traced_validator(module.ConvertibleValidator, log, env, _get_put_info=lambda self, order_book_id: [])
        getattr(v, entry)(order)
        logs.append([e for e in log if e[0] in ("asked", "==", "!=")])
    assert logs[0] == logs[1]
    assert logs[0] and logs[0][0][0] != "asked"
