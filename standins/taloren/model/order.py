"""Host order model; a stand-in for tests and the demo."""

from taloren.const import ORDER_TYPE, POSITION_DIRECTION


class Order(object):
    """An order as the host would submit it."""

    def __init__(self, order_book_id, quantity, side, position_effect,
                 position_direction=POSITION_DIRECTION.LONG,
                 order_type=ORDER_TYPE.MARKET, price=None):
        self.order_book_id = order_book_id
        self.quantity = quantity
        self.side = side
        self.position_effect = position_effect
        self.position_direction = position_direction
        self.order_type = order_type
        self.price = price

    def __repr__(self):
        return (
            "Order(order_book_id=%r, quantity=%r, side=%r, position_effect=%r, "
            "position_direction=%r, order_type=%r, price=%r)" % (
                self.order_book_id, self.quantity, self.side, self.position_effect,
                self.position_direction, self.order_type, self.price)
        )
