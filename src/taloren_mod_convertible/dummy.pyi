"""Placeholders for convertible bonds when the data service does not grant them.

Importing the module registers ``raise_error`` as the handler for
``INSTRUMENT_TYPE.CONVERTIBLE`` on the host's eight order functions (``order``
to ``exercise`` below), for the rest of the process: from then on every such
order raises ``PERMISSION_ERROR``. Nothing else runs at import.

Every module-level name is looked up when a call runs, so rebinding one
changes later calls; the registrations keep the ``raise_error`` they were
given.
"""

import typing as _typing
from typing import Any, Generator, NoReturn, Optional, Type, Union

import peltari as _peltari
import taloren.apis.api_abstract as _api
import taloren.const as _const
import taloren.data.base_data_source.storages as _storages
import taloren.model.instrument as _instrument
import taloren.utils.repr as _repr

Iterable = _typing.Iterable
"""``typing.Iterable``; bound by the import and read by nothing."""

peltari = _peltari
"""The market-data client; ``DummyInstrumentStore`` asks its ``client`` for the list of bonds."""

Instrument = _instrument.Instrument
"""The host's instrument class, the base of ``DummyInstrument``."""

PropertyReprMeta = _repr.PropertyReprMeta
"""The host's instrument metaclass, the base of ``DummyInstrumentMeta``."""

AbstractDayBarStore = _storages.AbstractDayBarStore
"""The host's day-bar store interface, the base of ``DummyDayBarStore``."""

AbstractInstrumentStore = _storages.AbstractInstrumentStore
"""The host's instrument store interface, the base of ``DummyInstrumentStore``."""

INSTRUMENT_TYPE = _const.INSTRUMENT_TYPE
"""The host's instrument types; ``CONVERTIBLE`` is the type blocked, and the type of every placeholder."""

order = _api.order
"""The host's ``order``; raises ``PERMISSION_ERROR`` for convertible bonds since the import."""

order_to = _api.order_to
"""The host's ``order_to``; raises ``PERMISSION_ERROR`` for convertible bonds since the import."""

order_shares = _api.order_shares
"""The host's ``order_shares``; raises ``PERMISSION_ERROR`` for convertible bonds since the import."""

order_value = _api.order_value
"""The host's ``order_value``; raises ``PERMISSION_ERROR`` for convertible bonds since the import."""

order_target_value = _api.order_target_value
"""The host's ``order_target_value``; raises ``PERMISSION_ERROR`` for convertible bonds since the import."""

order_percent = _api.order_percent
"""The host's ``order_percent``; raises ``PERMISSION_ERROR`` for convertible bonds since the import."""

order_target_percent = _api.order_target_percent
"""The host's ``order_target_percent``; raises ``PERMISSION_ERROR`` for convertible bonds since the import."""

exercise = _api.exercise
"""The host's ``exercise``; raises ``PERMISSION_ERROR`` for convertible bonds since the import."""

PERMISSION_ERROR: Optional[Union[BaseException, Type[BaseException]]]
"""What every blocked call raises: an exception instance (raised as it is) or class (a new instance each time).

``None`` after import, when a blocked call raises ``TypeError``; the start-up
code assigns it, and a new value takes effect at the next blocked call.
"""

def raise_error(*_: Any, **__: Any) -> NoReturn:
    """Raise ``PERMISSION_ERROR``, whatever the arguments, as a ``raise`` statement would."""

class DummyDayBarStore(AbstractDayBarStore):
    """A day-bar store for bonds the data service does not grant: every request raises."""

    def get_bars(*_: Any, **__: Any) -> NoReturn:
        """Raise ``PERMISSION_ERROR`` (this is ``raise_error`` itself)."""

class DummyInstrumentMeta(PropertyReprMeta):
    """Metaclass of ``DummyInstrument`` and its subclasses.

    When it makes a class, every name that ``dir()`` lists for the class whose
    value is a ``property`` (those of ``Instrument`` and its bases, and the
    class's own) is replaced, on that class only, by a property whose getter
    is ``raise_error``; ``order_book_id``, ``symbol`` and ``type`` are spared.
    """

    def __new__(mcs, *args: Any, **kwargs: Any) -> Any:
        """Make the class through ``PropertyReprMeta``, then replace its properties."""

class DummyInstrument(Instrument, metaclass=DummyInstrumentMeta):
    """A placeholder instrument for a convertible bond, built from its order book id alone.

    It answers ``order_book_id`` and ``symbol`` (both the id) and ``type``;
    reading any other property of the host's ``Instrument`` raises
    ``PERMISSION_ERROR``. Methods stay callable, and raise in the same way
    when they read such a property.
    """

    def __init__(self, order_book_id: str) -> None:
        """Initialise as ``Instrument({"order_book_id": order_book_id, "symbol": order_book_id})``."""

    @property
    def type(self) -> Any:
        """``INSTRUMENT_TYPE.CONVERTIBLE``, read from the host at each access."""

class DummyInstrumentStore(AbstractInstrumentStore):
    """An instrument store that lists a placeholder for every convertible bond the data service names."""

    def get_all_instruments(self) -> Generator[DummyInstrument, None, None]:
        """A lazy generator of one ``DummyInstrument`` per order book id, in the client's order.

        Nothing happens until its first ``next()``, which makes the one
        request, ``peltari.client.get_client().execute("__internal__get_instrument_list",
        "Convertible")``; each call gives a new generator and a new request.
        """
