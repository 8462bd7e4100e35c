"""Convertible-bond data for the validator: where a deployment connects its prices.

``taloren_mod_convertible.validator`` imports two names from this module when it
is itself imported, and keeps them as its own module attributes:

- ``Instrument``: the instrument model (the host's).
- ``get_conversion_price(order_book_id, date)``: the conversion price of a bond
  on a ``datetime.date``, or a false value (``None``) when none is on record.
  A conversion order is refused while it gives a false value.

This default knows no conversion prices, so every conversion is refused until a
deployment supplies them. Either ship your own ``data.py`` in place of this one,
keeping the two names, or have the start-up code rebind
``taloren_mod_convertible.validator.get_conversion_price``; the validator looks
the name up on every call.
"""

import datetime
from typing import Optional

from taloren.model.instrument import Instrument

__all__ = ["Instrument", "get_conversion_price"]


def get_conversion_price(order_book_id: str, date: datetime.date) -> Optional[float]:
    """Return the conversion price of ``order_book_id`` on ``date``, or ``None``."""
    return None
