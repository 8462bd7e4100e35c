"""Host data access; a stand-in for tests and the demo."""


class DataProxy(object):
    """Looks up instruments by order book id."""

    def __init__(self, instruments=()):
        self._instruments = {}
        for ins in instruments:
            self.add(ins)

    def add(self, instrument):
        """Add or replace an instrument."""
        self._instruments[instrument.order_book_id] = instrument

    def instruments(self, order_book_id):
        """Return the Instrument for ``order_book_id``."""
        try:
            return self._instruments[order_book_id]
        except KeyError:
            raise KeyError("unknown order book id: %r" % (order_book_id,)) from None
