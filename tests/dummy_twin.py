"""The placeholder module written as a Python module: its twin at interpreter exit.

Importing it registers its raise_error on the host's order functions for the
rest of the process, as importing the compiled module does, so only fresh
interpreters import it (the shutdown and recursion tests). It lives with the
tests and is never shipped.
"""

from typing import Iterable  # noqa: F401
import peltari
from taloren.model.instrument import Instrument
from taloren.utils.repr import PropertyReprMeta
from taloren.data.base_data_source.storages import AbstractDayBarStore, AbstractInstrumentStore
from taloren.const import INSTRUMENT_TYPE
from taloren.apis.api_abstract import (order, order_to, order_shares, order_value, order_target_value,
                                       order_percent, order_target_percent, exercise)

PERMISSION_ERROR = None


def raise_error(*_, **__):
    raise PERMISSION_ERROR


for _f in (order, order_to, order_shares, order_value, order_target_value, order_percent,
           order_target_percent, exercise):
    _f.register(INSTRUMENT_TYPE.CONVERTIBLE)(raise_error)
del _f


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
