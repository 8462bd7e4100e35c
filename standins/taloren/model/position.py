"""Host position model; a stand-in for tests and the demo."""

from taloren.const import POSITION_DIRECTION


class Position(object):
    """Quantity held of one instrument in one direction."""

    def __init__(self, order_book_id, direction=POSITION_DIRECTION.LONG, quantity=0):
        self.order_book_id = order_book_id
        self.direction = direction
        self.quantity = quantity

    def __repr__(self):
        return "Position(order_book_id=%r, direction=%r, quantity=%r)" % (
            self.order_book_id, self.direction, self.quantity)
