"""Test doubles and helpers for the validator tests.

Every double writes to one shared ``Log`` (a list of tuples), so a test can
see the order in which the validator reads attributes, calls, compares,
tests truth and formats. Entries name objects by label, never by id, so the
logs of two runs (the compiled module and the Python model) compare equal.
"""

import datetime
import enum
import types

import pandas as pd

from taloren.const import INSTRUMENT_TYPE, POSITION_DIRECTION, POSITION_EFFECT, SIDE
from taloren.data.data_proxy import DataProxy
from taloren.environment import Environment
from taloren.model.instrument import Instrument
from taloren.model.order import Order
from taloren.portfolio import Portfolio

import taloren_mod_convertible.validator as validator
import validator_model

IMPLEMENTATIONS = {"compiled": validator, "model": validator_model}
BOTH = list(IMPLEMENTATIONS.values())

BOND = "110001.XSHG"
STOCK = "600000.XSHG"

MSG_NO_PRICE = "转股失败，无法获取 {} 的转股价格"
MSG_OUTSIDE_CONVERSION = "转股失败，当前日期 {} 不在 {} 的转股期内，转股期为 {} 至 {}"
MSG_OUTSIDE_PUT = "回售失败，当前时间不在可转债 {} 回售登记日期范围内"
MSG_OVER_ISSUE_SIZE = "订单创建失败：持仓数量 {} 接近 {} 债券发行总额上限 {}"


# ---------------------------------------------------------------- tracing doubles


class Log(list):
    def kinds(self, kind):
        return [e for e in self if e[0] == kind]

    def reads(self, label=None):
        return [e[2] for e in self if e[0] == "get" and (label is None or e[1] == label)]


class Raise(object):
    """Attribute value meaning: reading this attribute raises `exc`."""

    def __init__(self, exc):
        self.exc = exc


def describe(value):
    """A label for log entries that is the same in every run."""
    if isinstance(value, (Traced, Probe, Call)):
        return object.__getattribute__(value, "_label")
    if isinstance(value, (tuple, list)):
        return type(value)(describe(v) for v in value)
    if isinstance(value, dict):
        return {k: describe(v) for k, v in value.items()}
    if isinstance(value, enum.Enum):
        return repr(value)
    if any(c.__name__ == "ConvertibleValidator" for c in type(value).__mro__):
        return "<validator>"
    if isinstance(value, (str, int, float, datetime.datetime, datetime.date, type(None))):
        return value if not (isinstance(value, float) and value != value) else "nan"
    return "<%s>" % type(value).__name__


class Traced(object):
    """A host object whose every attribute read is logged as ("get", label, name).

    Attribute values given as `Raise(exc)` raise `exc` when read; a missing
    attribute raises AttributeError as any object does.
    """

    def __init__(self, log, label, **attrs):
        object.__setattr__(self, "_log", log)
        object.__setattr__(self, "_label", label)
        object.__setattr__(self, "_attrs", dict(attrs))

    def __getattribute__(self, name):
        if name.startswith("__") and name.endswith("__"):
            return object.__getattribute__(self, name)
        log = object.__getattribute__(self, "_log")
        label = object.__getattribute__(self, "_label")
        attrs = object.__getattribute__(self, "_attrs")
        log.append(("get", label, name))
        if name not in attrs:
            raise AttributeError("%r object has no attribute %r" % (label, name))
        value = attrs[name]
        if isinstance(value, Raise):
            raise value.exc
        return value

    def __setattr__(self, name, value):
        object.__getattribute__(self, "_attrs")[name] = value

    def __repr__(self):
        return "<Traced %s>" % object.__getattribute__(self, "_label")


class Call(object):
    """A callable that logs ("call", label, args, kwargs) and returns or raises."""

    def __init__(self, log, label, result=None, raises=None, func=None):
        self._log = log
        self._label = label
        self._result = result
        self._raises = raises
        self._func = func
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        self._log.append(("call", self._label, describe(args), describe(kwargs)))
        if self._raises is not None:
            raise self._raises
        if self._func is not None:
            return self._func(*args, **kwargs)
        return self._result

    def __repr__(self):
        return "<Call %s>" % self._label


class Probe(object):
    """A host value that logs its comparisons, truth tests and formatting.

    `cmp` maps an operator name ("==", "!=", "<=", ">=", "<", ">") to what
    the comparison returns: a value, NotImplemented, a Raise, or a function
    of the other operand. Unlisted
    operators return NotImplemented, so Python falls back as for a plain
    object. `truth` is what bool() gives, or a Raise. `date` is what its
    date() returns, `text` what str.format shows.
    """

    def __init__(self, log, label, truth=True, cmp=None, date=None, text=None, pydatetime=None):
        self._log = log
        self._label = label
        self._truth = truth
        self._cmp = dict(cmp or {})
        self._date = date
        self._text = text if text is not None else label
        self._pydatetime = pydatetime

    def _compare(self, op, other):
        self._log.append((op, self._label, describe(other)))
        result = self._cmp.get(op, NotImplemented)
        if isinstance(result, Raise):
            raise result.exc
        if isinstance(result, types.FunctionType):
            return result(other)
        return result

    __eq__ = lambda self, other: self._compare("==", other)  # noqa: E731
    __ne__ = lambda self, other: self._compare("!=", other)  # noqa: E731
    __le__ = lambda self, other: self._compare("<=", other)  # noqa: E731
    __ge__ = lambda self, other: self._compare(">=", other)  # noqa: E731
    __lt__ = lambda self, other: self._compare("<", other)  # noqa: E731
    __gt__ = lambda self, other: self._compare(">", other)  # noqa: E731
    __hash__ = object.__hash__

    def __bool__(self):
        self._log.append(("bool", self._label))
        if isinstance(self._truth, Raise):
            raise self._truth.exc
        return self._truth

    def __format__(self, spec):
        self._log.append(("format", self._label))
        return self._text

    def date(self):
        self._log.append(("call", self._label + ".date", (), {}))
        if isinstance(self._date, Raise):
            raise self._date.exc
        return self._date

    def to_pydatetime(self):
        self._log.append(("call", self._label + ".to_pydatetime", (), {}))
        if isinstance(self._pydatetime, Raise):
            raise self._pydatetime.exc
        return self._pydatetime

    def __repr__(self):
        return "<Probe %s>" % self._label


# ---------------------------------------------------------------- module names


class ModuleNames(object):
    """Rebinds module attributes for one run and puts them back after.

    A plain context manager rather than monkeypatch, so it can be used once
    per hypothesis example.
    """

    def __init__(self, module, **names):
        self.module = module
        self.names = names
        self.saved = {}

    def __enter__(self):
        for name, value in self.names.items():
            self.saved[name] = self.module.__dict__.get(name, _MISSING)
            setattr(self.module, name, value)
        return self

    def __exit__(self, *exc):
        for name, value in self.saved.items():
            if value is _MISSING:
                self.module.__dict__.pop(name, None)
            else:
                setattr(self.module, name, value)


_MISSING = object()


class WarningLog(object):
    """Stands in for user_system_log: keeps the texts passed to warning()."""

    def __init__(self):
        self.calls = []

    def warning(self, *args, **kwargs):
        self.calls.append((args, kwargs))

    @property
    def texts(self):
        assert all(len(a) == 1 and not k for a, k in self.calls), self.calls
        return [a[0] for a, _ in self.calls]


# ---------------------------------------------------------------- a small host


def dt(*args):
    return datetime.datetime(*args)


def bond(order_book_id=BOND, **fields):
    data = {"order_book_id": order_book_id, "symbol": "bond " + order_book_id,
            "type": INSTRUMENT_TYPE.CONVERTIBLE}
    data.update(fields)
    return Instrument(data)


def stock(order_book_id=STOCK):
    return Instrument({"order_book_id": order_book_id, "symbol": "stock", "type": INSTRUMENT_TYPE.CS})


def host_env(instruments=(), now=None, portfolio=None):
    return Environment(DataProxy(instruments), portfolio if portfolio is not None else Portfolio(), now)


def conversion(order_book_id=BOND, quantity=10):
    return Order(order_book_id, quantity, SIDE.CONVERT_STOCK, POSITION_EFFECT.EXERCISE)


def put(order_book_id=BOND, quantity=10, side=SIDE.SELL):
    return Order(order_book_id, quantity, side, POSITION_EFFECT.EXERCISE)


def buy_open(order_book_id=BOND, quantity=1, direction=POSITION_DIRECTION.LONG):
    return Order(order_book_id, quantity, SIDE.BUY, POSITION_EFFECT.OPEN, position_direction=direction)


def put_frame(windows, extra_columns=True):
    """A frame shaped as the client's put records, one row per (start, end)."""
    rows = [{"info_date": pd.Timestamp(s) - pd.Timedelta(days=7),
             "enrollment_start_date": pd.Timestamp(s),
             "enrollment_end_date": pd.Timestamp(e),
             "put_price": 100.0} for s, e in windows]
    columns = ["info_date", "enrollment_start_date", "enrollment_end_date", "put_price"]
    frame = pd.DataFrame(rows, columns=columns)
    for col in columns[:3]:
        frame[col] = pd.to_datetime(frame[col])
    return frame if extra_columns else frame[columns[1:3]]


class PutClient(object):
    """Stands in for peltari: answers get_put_info from a dict and counts requests."""

    def __init__(self, answers=None, raises=None, keep_requests=True):
        self.answers = dict(answers or {})
        self.raises = raises
        self.requests = []
        self.keep_requests = keep_requests
        self.convertible = self

    def get_put_info(self, *args, **kwargs):
        if self.keep_requests:
            self.requests.append((args, kwargs))
        if self.raises is not None:
            raise self.raises
        return self.answers.get(args[0])


def traced_validator(cls, log, env, **methods):
    """An instance of a subclass of `cls` that logs ("get", "self", name) for
    each attribute read on it; `methods` replace class attributes."""

    def __getattribute__(self, name):
        if not (name.startswith("__") and name.endswith("__")):
            log.append(("get", "self", name))
        return super(sub, self).__getattribute__(name)

    namespace = dict(methods, __getattribute__=__getattribute__)
    sub = type(cls)("Traced" + cls.__name__, (cls,), namespace)
    return sub(env)


def traced_host(log, ins_attrs=None, order_attrs=None, env_attrs=None, instruments=None):
    """Env, data proxy, instrument and order as Traced doubles sharing `log`.

    Returns (env, ins, order); the instrument lookup always answers `ins`
    unless `instruments` gives another Call.
    """
    ins = Traced(log, "ins", **(ins_attrs or {}))
    proxy = Traced(log, "data_proxy", instruments=instruments or Call(log, "instruments", result=ins))
    env = Traced(log, "env", data_proxy=proxy, **(env_attrs or {}))
    order = Traced(log, "order", **dict({"order_book_id": BOND}, **(order_attrs or {})))
    return env, ins, order
