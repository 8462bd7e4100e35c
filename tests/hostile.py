"""A small stand-in world for the stress tests: bonds, orders and their verdicts.

Everything here is the stand-in host itself (Python properties, Python
methods, pandas frames from the stand-in client), so the modules call back
into Python bytecode at every read: that is where another thread, a signal
handler or the collector gets in.
"""

import gc
import sys

from taloren.const import POSITION_DIRECTION, POSITION_EFFECT, SIDE
from taloren.model.order import Order
from taloren.portfolio import Portfolio

from validator_doubles import STOCK, bond, buy_open, conversion, dt, host_env, put, stock

# Bonds of the stand-in client's put records (peltari.convertible), one
# without records, and two for conversions.
PUT_INSIDE = "110001.XSHG"   # a 2024 window holds NOW
PUT_OUTSIDE = "128001.XSHE"  # its only window is in 2023
PUT_NO_RECORDS = "123001.XSHE"
CONVERTING = "127001.XSHE"
NOT_CONVERTING = "127002.XSHE"

NOW = dt(2024, 6, 4, 10, 0)

PRICES = {CONVERTING: 5.5, NOT_CONVERTING: 7.0}

# How a fresh interpreter imports each implementation of each module; the
# model registers on the host's order functions when told, as the module
# does when imported.
IMPORTS = {
    ("validator", "compiled"): "import taloren_mod_convertible.validator as impl",
    ("validator", "python"): "import validator_model as impl",
    ("dummy", "compiled"): "import taloren_mod_convertible.dummy as impl",
    ("dummy", "python"): "import dummy_model as impl; impl.block_host_functions()",
}


def conversion_price(order_book_id, date):
    # What a deployment's data.py would answer; None for a bond without one.
    return PRICES.get(order_book_id)


def world():
    """(env, orders): a host and a mix of orders, each of which a validator
    admits or refuses for a different reason."""
    instruments = [
        stock(),
        bond(PUT_INSIDE, total_issue_size=1000.0, issue_price=100.0),
        bond(PUT_OUTSIDE),
        bond(PUT_NO_RECORDS, total_issue_size=None),
        bond(CONVERTING, conversion_start_date=dt(2024, 1, 1), conversion_end_date=dt(2024, 12, 31)),
        bond(NOT_CONVERTING, conversion_start_date=dt(2025, 1, 1), conversion_end_date=dt(2025, 12, 31)),
        bond("113002.XSHG", conversion_start_date=dt(2024, 1, 1), conversion_end_date=dt(2024, 12, 31)),
    ]
    portfolio = Portfolio()
    portfolio.set_position(PUT_INSIDE, POSITION_DIRECTION.LONG, 4)
    env = host_env(instruments, now=NOW, portfolio=portfolio)
    orders = [
        buy_open(STOCK, 100),                  # not a bond: admitted
        conversion(CONVERTING),                # inside the conversion period
        conversion(NOT_CONVERTING),            # outside it
        conversion("113002.XSHG"),             # no conversion price
        put(PUT_INSIDE),                       # a window holds NOW
        put(PUT_OUTSIDE),                      # none does
        put(PUT_NO_RECORDS),                   # the client has no records
        put("113002.XSHG"),                    # a window, not now
        buy_open(PUT_INSIDE, 5),               # 10 bonds issued, 4 held: fits
        buy_open(PUT_INSIDE, 7),               # over the issue size
        buy_open(PUT_NO_RECORDS, 10 ** 6),     # issue size unknown: admitted
        Order(PUT_INSIDE, 1, SIDE.SELL, POSITION_EFFECT.CLOSE),  # neither exercise nor open
    ]
    return env, orders


def refcounts(objects):
    """Reference counts of `objects`, after a collection, for a before/after comparison."""
    gc.collect()
    return [sys.getrefcount(o) for o in objects]
