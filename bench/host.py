"""The host the benchmark runs on: the stand-ins, with an order made of properties.

Every order and instrument field is a Python property, and
`data_proxy.instruments` and `portfolio.get_position` are Python methods, as in
a real host. The put windows come from the stand-in market-data client as a
real pandas frame; `user_system_log` is the stand-in's logger.

Two hosts (BENCH_HOST in the environment, or compare.py --host):

- `lean` (default): the stand-in `Instrument`, but `type` and the two
  conversion dates are properties that return what is stored. The rulings'
  host cost is then reads and calls of Python code, as in the figures the
  project's goals were set against.
- `standins`: the stand-in `Instrument` as it is. Its `type` property calls
  `INSTRUMENT_TYPE(value)` at each read, through the enumeration's metaclass
  (about 3,500 more instructions on 3.13 and 4,500 on 3.8 in every ruling and
  every dispatch of a host order function), and each date read calls a
  converter, four times in a conversion ruling. The same for all four columns.
"""

import datetime
import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
for _p in (ROOT / "standins", ROOT / "tests", ROOT / "bench"):
    if str(_p) not in sys.path:
        sys.path.insert(0, str(_p))

from taloren.const import INSTRUMENT_TYPE, ORDER_TYPE, POSITION_DIRECTION, POSITION_EFFECT, SIDE  # noqa: E402
from taloren.data.data_proxy import DataProxy  # noqa: E402
from taloren.environment import Environment  # noqa: E402
from taloren.model.instrument import Instrument  # noqa: E402
from taloren.portfolio import Portfolio  # noqa: E402

NOW = datetime.datetime(2024, 6, 5, 10, 30)  # inside the bond's second put window
BOND, STOCK = "110001.XSHG", "000001.XSHE"


class Order(object):
    """The host's order with its fields behind properties, as real hosts keep them."""

    def __init__(self, order_book_id, quantity, side, position_effect,
                 position_direction=POSITION_DIRECTION.LONG, order_type=ORDER_TYPE.MARKET):
        self._order_book_id = order_book_id
        self._quantity = quantity
        self._side = side
        self._position_effect = position_effect
        self._position_direction = position_direction
        self._order_type = order_type

    @property
    def order_book_id(self):
        return self._order_book_id

    @property
    def quantity(self):
        return self._quantity

    @property
    def side(self):
        return self._side

    @property
    def position_effect(self):
        return self._position_effect

    @property
    def position_direction(self):
        return self._position_direction

    @property
    def order_type(self):
        return self._order_type


HOSTS = ("lean", "standins")
HOST = os.environ.get("BENCH_HOST", "lean")
if HOST not in HOSTS:
    raise SystemExit("BENCH_HOST must be one of {}, not {!r}".format(", ".join(HOSTS), HOST))


class LeanInstrument(Instrument):
    """The stand-in instrument with the fields the rulings read as stored:
    no enumeration call for `type`, no date conversion."""

    @property
    def type(self):
        return self._ins_dict.get("type")

    @property
    def conversion_start_date(self):
        return self._ins_dict.get("conversion_start_date")

    @property
    def conversion_end_date(self):
        return self._ins_dict.get("conversion_end_date")


def instrument(fields):
    return (LeanInstrument if HOST == "lean" else Instrument)(fields)


def bond():
    # Dates kept as datetimes: given text, the stand-in would parse it at every
    # read, and strptime would be most of what a conversion ruling costs.
    return instrument({
        "order_book_id": BOND, "symbol": BOND, "type": INSTRUMENT_TYPE.CONVERTIBLE,
        "conversion_start_date": datetime.datetime(2023, 1, 9),
        "conversion_end_date": datetime.datetime(2027, 12, 31),
        "total_issue_size": 3e9, "issue_price": 100.0,
    })


def environment():
    stock = instrument({"order_book_id": STOCK, "symbol": STOCK, "type": INSTRUMENT_TYPE.CS})
    portfolio = Portfolio()
    portfolio.set_position(BOND, POSITION_DIRECTION.LONG, 1000)
    return Environment(data_proxy=DataProxy([bond(), stock]), portfolio=portfolio, calendar_dt=NOW)


ORDERS = {
    "stock": Order(STOCK, 100, SIDE.BUY, POSITION_EFFECT.OPEN),
    "open": Order(BOND, 10, SIDE.BUY, POSITION_EFFECT.OPEN),
    "convert": Order(BOND, 10, SIDE.CONVERT_STOCK, POSITION_EFFECT.EXERCISE),
    "put": Order(BOND, 10, SIDE.SELL, POSITION_EFFECT.EXERCISE),
    # More bonds than were issued: refused, with the warning.
    "open_refused": Order(BOND, 10 ** 8, SIDE.BUY, POSITION_EFFECT.OPEN),
}


def conversion_price(order_book_id, date):
    """A deployment's price lookup: a Python function that always has a price."""
    return 10.52
