"""Differential test: the compiled validator against its Python model.

Hypothesis draws a description of a host (instrument, environment, module
names, orders) out of plain tokens; it is built twice, once for each
implementation, with tracing doubles that log every attribute read, call,
comparison, truth test and formatting. Both must give the same verdicts,
the same errors, the same warnings and the same trace.
"""

import datetime
import math

import pandas
from hypothesis import event, given, settings, strategies as st

from taloren.const import INSTRUMENT_TYPE, POSITION_DIRECTION, POSITION_EFFECT, SIDE

import taloren_mod_convertible.validator as validator
import validator_model as model
from helpers import Boom
from validator_doubles import BOND, Call, Log, ModuleNames, Probe, Raise, Traced, describe, put_frame, traced_validator

NOW = datetime.datetime(2024, 6, 4, 10, 0)
OFFSETS = [-400 * 86400, -86400, -1, 0, 1, 86400, 400 * 86400]
OPS = ("==", "!=", "<=", ">=", "<", ">")

# ---------------------------------------------------------------- tokens

RESULT = st.sampled_from([True, False, NotImplemented, "raise", "truthy", "falsy", "truth raises"])
TRUTH = st.sampled_from([True, False, "raise"])


def weighted(*choices):
    """A choice among strategies, each (weight, strategy) drawn in proportion."""
    pool = [strategy for weight, strategy in choices for _ in range(weight)]
    return st.sampled_from(range(len(pool))).flatmap(lambda i: pool[i])


def value(plains=(), members=(), dts=True, probes=True, raises=True):
    # Mostly ordinary host values, so that admissions and refusals are
    # common; probes and raising reads often enough to cover every step.
    choices = []
    if plains:
        choices.append((3, st.tuples(st.just("plain"), st.sampled_from(plains))))
    if members:
        choices.append((8, st.tuples(st.just("member"), st.sampled_from(members))))
    if dts:
        choices.append((6, st.tuples(st.just("dt"), st.sampled_from(OFFSETS))))
    if probes:
        choices.append((1, st.tuples(st.just("probe"), TRUTH, RESULT)))
    if raises:
        choices.append((1, st.just(("raise",))))
    return weighted(*choices)


DATES = value(plains=(None, 0, "", 1))
NUMBERS = weighted(
    (6, st.tuples(st.just("plain"), st.sampled_from((0, 1, 2, 2.5, 3, 5, 100, 500, 550)))),
    (2, value(plains=(None, 0.0, math.nan, -1), dts=False)),
)
ORDER_BOOK_ID = weighted((4, st.just(("plain", BOND))), (1, st.just(("probe", True, False))))

WINDOW_ITEM = weighted(
    (2, st.tuples(st.just("pair"), DATES, DATES)),
    (4, st.tuples(st.just("pair"), st.tuples(st.just("dt"), st.sampled_from(OFFSETS)),
                  st.tuples(st.just("dt"), st.sampled_from(OFFSETS)))),
    (1, st.tuples(st.just("tuple"), st.lists(DATES, max_size=3))),
    (1, st.tuples(st.just("list"), st.lists(DATES, max_size=3))),
    (1, st.sampled_from([("plain", 5), ("plain", None)])),
)
FRAME_WINDOWS = st.lists(st.tuples(st.sampled_from(OFFSETS), st.sampled_from(OFFSETS)), max_size=3)
WINDOWS = weighted(
    (1, st.sampled_from([("none",), ("empty",), ("raise",)])),
    (4, st.tuples(st.just("frame"), FRAME_WINDOWS)),
    (2, st.tuples(st.just("override"), st.lists(WINDOW_ITEM, max_size=3))),
)

ORDER = st.fixed_dictionaries({
    "order_book_id": ORDER_BOOK_ID,
    "position_effect": value(members=("EXERCISE", "OPEN", "CLOSE"), dts=False),
    "side": value(plains=(None, "CONVERT_STOCK"), members=("CONVERT_STOCK", "SELL"), dts=False),
    "quantity": NUMBERS,
    "position_direction": value(members=("LONG", "SHORT"), dts=False, probes=False),
})

HOST = st.fixed_dictionaries({
    "type": weighted((6, st.just(("member", "CONVERTIBLE"))),
                     (1, value(plains=(None,), members=("CS",), dts=False))),
    "conversion_start_date": DATES,
    "conversion_end_date": DATES,
    "total_issue_size": NUMBERS,
    "issue_price": NUMBERS,
    "held": NUMBERS,
    "calendar_dt": weighted((2, st.just(("dt", 0))), (3, value())),
    "instruments": st.sampled_from(["ok"] * 12 + ["none", "raise"]),
    "price": weighted((3, st.just(("plain", 1.5))), (2, value(plains=(None, 0, 0.0, math.nan, ""), dts=False))),
    "warning": st.sampled_from(["ok"] * 12 + ["raise", "raise on read"]),
    "windows": WINDOWS,
    "orders": st.lists(ORDER, min_size=1, max_size=3),
})


# ---------------------------------------------------------------- building a host from tokens

ENUMS = {"type": INSTRUMENT_TYPE, "position_effect": POSITION_EFFECT, "side": SIDE,
         "position_direction": POSITION_DIRECTION}


class Builder(object):
    def __init__(self):
        self.log = Log()
        self.booms = []

    def boom(self, label):
        exc = Boom(label)
        self.booms.append(exc)
        return exc

    def result(self, token, label):
        if token == "raise":
            return Raise(self.boom(label))
        if token in ("truthy", "falsy"):
            return Probe(self.log, label, truth=token == "truthy")
        if token == "truth raises":
            return Probe(self.log, label, truth=Raise(self.boom(label + " truth")))
        return token

    def value(self, token, label, enum=None):
        kind = token[0]
        if kind == "plain":
            return token[1]
        if kind == "member":
            return enum[token[1]]
        if kind == "dt":
            return NOW + datetime.timedelta(seconds=token[1])
        if kind == "raise":
            return Raise(self.boom(label))
        if kind == "probe":
            _, truth, result = token
            return Probe(self.log, label,
                         truth=Raise(self.boom(label + " truth")) if truth == "raise" else truth,
                         cmp={op: self.result(result, "%s %s" % (label, op)) for op in OPS},
                         date=NOW.date(), pydatetime=NOW)
        raise AssertionError(token)

    def item(self, token, label):
        """A value that is read as an item, not an attribute: Raise becomes a probe
        whose comparisons raise."""
        made = self.value(token, label)
        if isinstance(made, Raise):
            return Probe(self.log, label, cmp={op: made for op in OPS})
        return made

    def window(self, token, label):
        kind = token[0]
        if kind == "pair":
            return (self.item(token[1], label + ".start"), self.item(token[2], label + ".end"))
        if kind in ("tuple", "list"):
            items = [self.item(t, "%s[%d]" % (label, i)) for i, t in enumerate(token[1])]
            return tuple(items) if kind == "tuple" else items
        return token[1]

    def build(self, cls, host):
        log = self.log
        ins = Traced(log, "ins", **{name: self.value(host[name], "ins." + name, ENUMS.get(name))
                                    for name in ("type", "conversion_start_date", "conversion_end_date",
                                                 "total_issue_size", "issue_price")})
        instruments = {"ok": Call(log, "instruments", result=ins), "none": Call(log, "instruments", result=None),
                       "raise": Call(log, "instruments", raises=self.boom("instruments"))}[host["instruments"]]
        position = Traced(log, "position", quantity=self.value(host["held"], "position.quantity"))
        env = Traced(log, "env",
                     data_proxy=Traced(log, "data_proxy", instruments=instruments),
                     portfolio=Traced(log, "portfolio", get_position=Call(log, "get_position", result=position)),
                     calendar_dt=self.value(host["calendar_dt"], "now"))

        windows = host["windows"]
        fetch = Call(log, "get_put_info")
        methods = {}
        if windows[0] == "frame":
            fetch._result = put_frame([(NOW + datetime.timedelta(seconds=s), NOW + datetime.timedelta(seconds=e))
                                       for s, e in windows[1]])
        elif windows[0] == "empty":
            fetch._result = put_frame([])
        elif windows[0] == "raise":
            fetch._raises = self.boom("get_put_info")
        elif windows[0] == "override":
            made = [self.window(t, "w%d" % i) for i, t in enumerate(windows[1])]

            def _get_put_info(self, order_book_id):
                log.append(("windows", describe(order_book_id)))
                return made
            methods["_get_put_info"] = _get_put_info

        warning = {"ok": Call(log, "warning"), "raise": Call(log, "warning", raises=self.boom("warning")),
                   "raise on read": Raise(self.boom("reading warning"))}[host["warning"]]
        price = self.value(host["price"], "price")
        names = {
            "INSTRUMENT_TYPE": Traced(log, "INSTRUMENT_TYPE", CONVERTIBLE=INSTRUMENT_TYPE.CONVERTIBLE),
            "POSITION_EFFECT": Traced(log, "POSITION_EFFECT", EXERCISE=POSITION_EFFECT.EXERCISE,
                                      OPEN=POSITION_EFFECT.OPEN),
            "SIDE": Traced(log, "SIDE", CONVERT_STOCK=SIDE.CONVERT_STOCK),
            "user_system_log": Traced(log, "user_system_log", warning=warning),
            "get_conversion_price": Call(log, "get_conversion_price", raises=price.exc, result=None)
            if isinstance(price, Raise) else Call(log, "get_conversion_price", result=price),
            "pd": Traced(log, "pd", isnull=Call(log, "isnull", func=pandas.isnull)),
            "peltari": Traced(log, "peltari", convertible=Traced(log, "convertible", get_put_info=fetch)),
        }
        orders = [Traced(log, "order%d" % i, **{name: self.value(tok, "order%d.%s" % (i, name), ENUMS.get(name))
                                                for name, tok in o.items()})
                  for i, o in enumerate(host["orders"])]
        v = traced_validator(cls, log, env, **methods)
        return v, orders, names


def run(module, cls, host):
    builder = Builder()
    v, orders, names = builder.build(cls, host)
    del builder.log[:]
    outcomes = []
    with ModuleNames(module, **names):
        for order in orders:
            builder.log.append(("order",))
            try:
                result = v.can_submit_order(order)
            except Exception as exc:
                ours = any(exc is b for b in builder.booms)
                outcomes.append(("raised", type(exc).__name__, str(exc), ours))
            else:
                outcomes.append(("returned", result))
    return outcomes, builder.log


@settings(max_examples=300, deadline=None)
@given(HOST)
def test_matches_the_python_model(host):
    for cls in (validator.ConvertibleValidator, model.ConvertibleValidator):
        cls._get_put_info.cache_clear()
    got, got_log = run(validator, validator.ConvertibleValidator, host)
    expected, expected_log = run(model, model.ConvertibleValidator, host)

    for outcome in expected:
        event(outcome[0] + (" " + outcome[1] if outcome[0] == "raised" else " " + repr(outcome[1])))
    for e in expected_log:
        if e[:2] == ("call", "warning"):
            event("warning: " + e[2][0][:4])
    assert got == expected
    warned = [e for e in got_log if e[:2] == ("call", "warning")]
    assert warned == [e for e in expected_log if e[:2] == ("call", "warning")]
    # The host's side of the trace, then the whole of it with the reads
    # made on the validator itself.
    assert [e for e in got_log if e[1:2] != ("self",)] == [e for e in expected_log if e[1:2] != ("self",)]
    assert got_log == expected_log
