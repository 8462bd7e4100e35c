"""Host order functions dispatching on instrument type; a stand-in for tests and the demo.

The default implementations only build
and return the Order that would be submitted. Amounts are simplified: a
missing price counts as 1, and holdings come from the current
Environment's portfolio (0 when there is none).
"""

import functools
import types

from taloren.const import (
    INSTRUMENT_TYPE, ORDER_TYPE, POSITION_DIRECTION, POSITION_EFFECT, SIDE,
)
from taloren.environment import Environment
from taloren.model.instrument import Instrument
from taloren.model.order import Order


def _instrument(id_or_ins):
    if isinstance(id_or_ins, Instrument):
        return id_or_ins
    return Environment.get_instance().data_proxy.instruments(id_or_ins)


def instype_singledispatch(func):
    """Route calls to a handler chosen by the first argument's instrument type.

    The first argument is an order book id or an Instrument. Handlers are
    added with ``wrapper.register(INSTRUMENT_TYPE.X)(handler)``; types with
    no handler go to ``func``.
    """
    registry = {}

    @functools.wraps(func)
    def wrapper(id_or_ins, *args, **kwargs):
        handler = registry.get(_instrument(id_or_ins).type, func)
        return handler(id_or_ins, *args, **kwargs)

    def register(instrument_type):
        if not isinstance(instrument_type, INSTRUMENT_TYPE):
            raise TypeError("expected an INSTRUMENT_TYPE, got %r" % (instrument_type,))

        def decorator(handler):
            registry[instrument_type] = handler
            return handler
        return decorator

    wrapper.register = register
    wrapper.registry = types.MappingProxyType(registry)
    return wrapper


def _order_book_id(id_or_ins):
    return id_or_ins.order_book_id if isinstance(id_or_ins, Instrument) else id_or_ins


def _held(order_book_id):
    try:
        portfolio = Environment.get_instance().portfolio
    except RuntimeError:
        return 0
    if portfolio is None:
        return 0
    return portfolio.get_position(order_book_id, POSITION_DIRECTION.LONG).quantity


def _total_value():
    try:
        portfolio = Environment.get_instance().portfolio
    except RuntimeError:
        return 0.0
    return 0.0 if portfolio is None else portfolio.total_value


def _make_order(id_or_ins, quantity, price=None):
    # Positive buys to open, negative sells to close; zero gives an empty buy.
    if quantity < 0:
        side, effect = SIDE.SELL, POSITION_EFFECT.CLOSE
    else:
        side, effect = SIDE.BUY, POSITION_EFFECT.OPEN
    order_type = ORDER_TYPE.MARKET if price is None else ORDER_TYPE.LIMIT
    return Order(_order_book_id(id_or_ins), abs(quantity), side, effect,
                 order_type=order_type, price=price)


def _shares_for(cash_amount, price):
    return int(cash_amount / (price or 1))


@instype_singledispatch
def order(id_or_ins, quantity, price=None):
    """Buy (positive) or sell (negative) ``quantity``."""
    return _make_order(id_or_ins, quantity, price)


@instype_singledispatch
def order_to(id_or_ins, quantity, price=None):
    """Trade until ``quantity`` is held."""
    return _make_order(id_or_ins, quantity - _held(_order_book_id(id_or_ins)), price)


@instype_singledispatch
def order_shares(id_or_ins, amount, price=None):
    """Buy (positive) or sell (negative) ``amount`` shares."""
    return _make_order(id_or_ins, amount, price)


@instype_singledispatch
def order_lots(id_or_ins, amount, price=None):
    """Buy (positive) or sell (negative) ``amount`` lots."""
    return _make_order(id_or_ins, amount * _instrument(id_or_ins).round_lot, price)


@instype_singledispatch
def order_value(id_or_ins, cash_amount, price=None):
    """Trade shares worth ``cash_amount``."""
    return _make_order(id_or_ins, _shares_for(cash_amount, price), price)


@instype_singledispatch
def order_target_value(id_or_ins, cash_amount, price=None):
    """Trade until the holding is worth ``cash_amount``."""
    target = _shares_for(cash_amount, price)
    return _make_order(id_or_ins, target - _held(_order_book_id(id_or_ins)), price)


@instype_singledispatch
def order_percent(id_or_ins, percent, price=None):
    """Trade shares worth ``percent`` of the portfolio value."""
    return _make_order(id_or_ins, _shares_for(percent * _total_value(), price), price)


@instype_singledispatch
def order_target_percent(id_or_ins, percent, price=None):
    """Trade until the holding is ``percent`` of the portfolio value."""
    target = _shares_for(percent * _total_value(), price)
    return _make_order(id_or_ins, target - _held(_order_book_id(id_or_ins)), price)


@instype_singledispatch
def buy_open(id_or_ins, amount, price=None):
    """Open a long position of ``amount``."""
    order_type = ORDER_TYPE.MARKET if price is None else ORDER_TYPE.LIMIT
    return Order(_order_book_id(id_or_ins), amount, SIDE.BUY, POSITION_EFFECT.OPEN,
                 order_type=order_type, price=price)


@instype_singledispatch
def exercise(id_or_ins, amount, convert=False):
    """Exercise ``amount``: convert to stock when ``convert``, else sell back."""
    side = SIDE.CONVERT_STOCK if convert else SIDE.SELL
    return Order(_order_book_id(id_or_ins), amount, side, POSITION_EFFECT.EXERCISE)
