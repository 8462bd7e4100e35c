"""The placeholder module as plain Python: what `taloren_mod_convertible.dummy` does, line for line.

The benchmark's pure-Python column for the placeholder paths, and, compiled
unchanged by Cython, its Cython column. Importing it does what importing the
compiled module does, including the registrations on the host's order
functions (the benchmark registers the implementation it measures again).

One line goes beyond a bare `raise PERMISSION_ERROR`: like the compiled
module, each raise of an instance starts without the traceback of the raises
before it. Without that, one instance raised and caught again and again keeps
every earlier frame alive (see bench_raise.py), and a loop of caught raises
measures a growing heap.
"""

from typing import Iterable  # noqa: F401  (bound as the module binds it)

import peltari
from taloren.model.instrument import Instrument
from taloren.utils.repr import PropertyReprMeta
from taloren.data.base_data_source.storages import AbstractDayBarStore, AbstractInstrumentStore
from taloren.const import INSTRUMENT_TYPE
from taloren.apis.api_abstract import (
    order, order_to, order_shares, order_value, order_target_value, order_percent, order_target_percent, exercise,
)

PERMISSION_ERROR = None


def raise_error(*_, **__):
    error = PERMISSION_ERROR
    if isinstance(error, BaseException):
        error.__traceback__ = None
    raise error


order.register(INSTRUMENT_TYPE.CONVERTIBLE)(raise_error)
order_to.register(INSTRUMENT_TYPE.CONVERTIBLE)(raise_error)
order_shares.register(INSTRUMENT_TYPE.CONVERTIBLE)(raise_error)
order_value.register(INSTRUMENT_TYPE.CONVERTIBLE)(raise_error)
order_target_value.register(INSTRUMENT_TYPE.CONVERTIBLE)(raise_error)
order_percent.register(INSTRUMENT_TYPE.CONVERTIBLE)(raise_error)
order_target_percent.register(INSTRUMENT_TYPE.CONVERTIBLE)(raise_error)
exercise.register(INSTRUMENT_TYPE.CONVERTIBLE)(raise_error)


class DummyDayBarStore(AbstractDayBarStore):
    get_bars = raise_error


class DummyInstrumentMeta(PropertyReprMeta):
    def __new__(mcs, *args, **kwargs):
        cls = super(DummyInstrumentMeta, mcs).__new__(mcs, *args, **kwargs)
        for name in dir(cls):
            if name == "order_book_id" or name == "type" or name == "symbol":
                continue
            if isinstance(getattr(cls, name), property):
                setattr(cls, name, property(fget=raise_error))
        return cls


class DummyInstrument(Instrument, metaclass=DummyInstrumentMeta):
    def __init__(self, order_book_id):
        super(DummyInstrument, self).__init__({"order_book_id": order_book_id, "symbol": order_book_id})

    @property
    def type(self):
        return INSTRUMENT_TYPE.CONVERTIBLE


class DummyInstrumentStore(AbstractInstrumentStore):
    def get_all_instruments(self):
        for order_book_id in peltari.client.get_client().execute("__internal__get_instrument_list", "Convertible"):
            yield DummyInstrument(order_book_id)
