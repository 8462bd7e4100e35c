"""Host portfolio; a stand-in for tests and the demo."""

from taloren.const import POSITION_DIRECTION
from taloren.model.position import Position


class Portfolio(object):
    """Positions by (order book id, direction), plus a total value."""

    def __init__(self, total_value=0.0):
        # Only the percent order functions look at total_value.
        self.total_value = total_value
        self._positions = {}

    def get_position(self, order_book_id, direction=POSITION_DIRECTION.LONG):
        """Return the held Position, or an empty one (never None)."""
        pos = self._positions.get((order_book_id, direction))
        return pos if pos is not None else Position(order_book_id, direction, 0)

    def set_position(self, order_book_id, direction, quantity):
        """Record ``quantity`` held; returns the Position."""
        pos = Position(order_book_id, direction, quantity)
        self._positions[(order_book_id, direction)] = pos
        return pos
