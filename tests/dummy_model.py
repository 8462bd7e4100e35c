"""The placeholder module written as plain Python: the twin `dummy` must match.

The behaviour tests run over this and `taloren_mod_convertible.dummy` alike
(the `dummy_impl` fixture), and the differential tests drive both on the same
scene. Every body reads the module's globals when it runs, as the compiled
one does, so a test rebinds them on whichever module it is given.

One difference, on purpose: importing the compiled module registers
`raise_error` on the host's eight order functions for the rest of the
process. The host keeps one handler per instrument type, so a twin doing the
same at import would take the compiled module's place for every later test.
Here the registration is `block_host_functions()`, which the tests call for
the length of one test only (see `dummy_doubles.handlers_of`).
Its functions' docstrings are the stub's, as the compiled module's are, and
its classes have none (a test holds both to that). It lives with the tests
and is never shipped.
"""

from typing import Iterable  # noqa: F401  (bound as the module binds it)

import peltari
from taloren.model.instrument import Instrument
from taloren.utils.repr import PropertyReprMeta
from taloren.data.base_data_source.storages import AbstractDayBarStore, AbstractInstrumentStore
from taloren.const import INSTRUMENT_TYPE
from taloren.apis.api_abstract import (  # noqa: F401
    order, order_to, order_shares, order_value, order_target_value, order_percent, order_target_percent, exercise,
)

PERMISSION_ERROR = None


def raise_error(*_, **__):
    """Raise ``PERMISSION_ERROR``, whatever the arguments, as a ``raise`` statement would."""
    # `raise PERMISSION_ERROR`, but worded as the module words a value that
    # is neither an exception nor an exception class, and, as the module
    # does, starting each raise of one instance with a fresh traceback.
    exc = PERMISSION_ERROR
    if isinstance(exc, BaseException):
        exc.__traceback__ = None
    elif not (isinstance(exc, type) and issubclass(exc, BaseException)):
        raise TypeError("raise: exception class must be a subclass of BaseException")
    raise exc


def block_host_functions():
    # What the compiled module's import does right after binding raise_error.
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
        """Make the class through ``PropertyReprMeta``, then replace its properties."""
        cls = super(DummyInstrumentMeta, mcs).__new__(mcs, *args, **kwargs)
        for name in dir(cls):
            if name in ("order_book_id", "type", "symbol"):
                continue
            if isinstance(getattr(cls, name), property):
                setattr(cls, name, property(fget=raise_error))
        return cls


class DummyInstrument(Instrument, metaclass=DummyInstrumentMeta):
    def __init__(self, order_book_id):
        """Initialise as ``Instrument({"order_book_id": order_book_id, "symbol": order_book_id})``."""
        super(DummyInstrument, self).__init__({"order_book_id": order_book_id, "symbol": order_book_id})

    @property
    def type(self):
        """``INSTRUMENT_TYPE.CONVERTIBLE``, read from the host at each access."""
        return INSTRUMENT_TYPE.CONVERTIBLE


class DummyInstrumentStore(AbstractInstrumentStore):
    def get_all_instruments(self):
        """A lazy generator of one ``DummyInstrument`` per order book id, in the client's order.

        Nothing happens until its first ``next()``, which makes the one
        request, ``peltari.client.get_client().execute("__internal__get_instrument_list",
        "Convertible")``; each call gives a new generator and a new request.
        """
        for order_book_id in peltari.client.get_client().execute("__internal__get_instrument_list", "Convertible"):
            yield DummyInstrument(order_book_id)
