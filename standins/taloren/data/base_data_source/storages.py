"""Host data store interfaces; a stand-in for tests and the demo."""

import abc


class AbstractInstrumentStore(abc.ABC):
    """Source of static instrument data."""

    @abc.abstractmethod
    def get_all_instruments(self):
        """Return an iterable of Instrument objects."""
        raise NotImplementedError


class AbstractDayBarStore(abc.ABC):
    """Source of daily bars."""

    @abc.abstractmethod
    def get_bars(self, order_book_id):
        """Return the day bars of ``order_book_id`` (numpy or pandas structure)."""
        raise NotImplementedError

    def get_date_range(self, order_book_id):
        """Return (first, last) bar dates; stores may leave this out."""
        raise NotImplementedError
