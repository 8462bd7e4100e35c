"""A scripted trading day with the convertible-bond plug-in on a stand-in host.

Plays the package's start-up code: imports both modules, supplies conversion
prices, sets the permission error, creates the validator, then sends the
day's orders through ``can_submit_order`` and prints what the host would see.

Run it from a checkout after ``pip install .``:  python demo/demo.py
"""

import datetime
import logging
import sys
from pathlib import Path

# The host framework and the market-data client are not installed anywhere:
# the demo runs on the small stand-ins kept next to it.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "standins"))

import peltari  # noqa: E402
from taloren.apis import api_abstract as api  # noqa: E402
from taloren.const import INSTRUMENT_TYPE, POSITION_DIRECTION, POSITION_EFFECT, SIDE  # noqa: E402
from taloren.data.data_proxy import DataProxy  # noqa: E402
from taloren.environment import Environment  # noqa: E402
from taloren.model.instrument import Instrument  # noqa: E402
from taloren.model.order import Order  # noqa: E402
from taloren.portfolio import Portfolio  # noqa: E402
from taloren.utils.logger import user_system_log  # noqa: E402

TODAY = datetime.datetime(2024, 6, 5, 10, 30)

# Conversion prices a deployment would supply; 113002 has none on record.
CONVERSION_PRICES = {"110001.XSHG": 10.52, "128001.XSHE": 7.18}


def bond(order_book_id, symbol, start, end, size=3e9, price=100.0):
    return Instrument({
        "order_book_id": order_book_id,
        "symbol": symbol,
        "type": INSTRUMENT_TYPE.CONVERTIBLE,
        "conversion_start_date": start,
        "conversion_end_date": end,
        "total_issue_size": size,
        "issue_price": price,
    })


def build_environment():
    instruments = [
        bond("110001.XSHG", "Harbour Rail CB", "2023-01-09", "2027-12-31"),
        bond("128001.XSHE", "Lakeside Power CB", "2024-07-01", "2029-06-30"),
        bond("113002.XSHG", "Summit Steel CB", "2022-03-01", "2026-08-31"),
        bond("123001.XSHE", "Riverbend Foods CB", "2021-05-10", "2026-11-10", size=None),
        Instrument({"order_book_id": "000001.XSHE", "symbol": "Harbour Rail", "type": INSTRUMENT_TYPE.CS}),
    ]
    portfolio = Portfolio(total_value=1e7)
    portfolio.set_position("110001.XSHG", POSITION_DIRECTION.LONG, 29999000)
    return Environment(data_proxy=DataProxy(instruments), portfolio=portfolio, calendar_dt=TODAY)


def buy(order_book_id, quantity):
    return Order(order_book_id, quantity, SIDE.BUY, POSITION_EFFECT.OPEN)


def convert(order_book_id, quantity):
    return Order(order_book_id, quantity, SIDE.CONVERT_STOCK, POSITION_EFFECT.EXERCISE)


def put(order_book_id, quantity):
    return Order(order_book_id, quantity, SIDE.SELL, POSITION_EFFECT.EXERCISE)


# (what the order is, the order)
DAY = [
    ("buy 500 bonds, within the issue size", buy("110001.XSHG", 500)),
    ("buy 2000 bonds, over the issue size", buy("110001.XSHG", 2000)),
    ("buy a bond of unknown issue size", buy("123001.XSHE", 1000)),
    ("convert, inside the conversion period", convert("110001.XSHG", 100)),
    ("convert, before the conversion period", convert("128001.XSHE", 100)),
    ("convert, no conversion price on record", convert("113002.XSHG", 100)),
    ("put, inside the registration window", put("110001.XSHG", 100)),
    ("put, outside the registration window", put("128001.XSHE", 100)),
    ("put, no registration window at all", put("123001.XSHE", 100)),
    ("buy 100 shares of a stock", buy("000001.XSHE", 100)),
]


class Warnings(logging.Handler):
    """Keeps the user-log warnings of the order being judged."""

    def __init__(self):
        super().__init__(logging.WARNING)
        self.texts = []

    def emit(self, record):
        self.texts.append(record.getMessage())


def table(rows, header):
    # The last column (the Chinese warning) goes unpadded: its width on screen
    # is not its length.
    widths = [max(len(r[i]) for r in rows + [header]) for i in range(len(header) - 1)]

    def line(row):
        return "  ".join(c.ljust(w) for c, w in zip(row, widths)) + "  " + row[-1]

    print(line(header))
    print(line(tuple("-" * w for w in widths) + ("-" * len(header[-1]),)))
    for row in rows:
        print(line(row))


def show_position(env, order_book_id):
    """What the opening orders are judged against: the position held and the number of bonds issued."""
    ins = env.data_proxy.instruments(order_book_id)
    held = env.portfolio.get_position(order_book_id, POSITION_DIRECTION.LONG).quantity
    issued = ins.total_issue_size / ins.issue_price
    print("{} ({}): {:,} held long; issue size {:,.0f} at issue price {} is {:,.0f} bonds issued,".format(
        order_book_id, ins.symbol, held, ins.total_issue_size, ins.issue_price, issued))
    print("so an opening order of up to {:,.0f} bonds is admitted and a larger one refused.\n".format(issued - held))


def main():
    # --- the package's start-up code -------------------------------------
    from taloren_mod_convertible import dummy, validator

    validator.get_conversion_price = lambda order_book_id, date: CONVERSION_PRICES.get(order_book_id)
    dummy.PERMISSION_ERROR = PermissionError(
        "convertible bonds are not covered by your data licence; ask your data provider to enable them")
    env = build_environment()
    front_end = validator.ConvertibleValidator(env)

    # The demo shows warnings in its table instead of on stderr.
    user_system_log.propagate = False
    for h in list(user_system_log.handlers):
        user_system_log.removeHandler(h)
    warnings = Warnings()
    user_system_log.addHandler(warnings)

    # --- the trading day ---------------------------------------------------
    print("Trading day {:%Y-%m-%d %H:%M}, orders through ConvertibleValidator\n".format(TODAY))
    show_position(env, "110001.XSHG")
    rows = []
    for what, order in DAY:
        del warnings.texts[:]
        verdict = front_end.can_submit_order(order, account=None)
        rows.append((order.order_book_id, what, "admitted" if verdict else "REFUSED", " / ".join(warnings.texts)))
    cancelled = front_end.can_cancel_order(DAY[0][1])
    rows.append(("110001.XSHG", "cancel the first order", "admitted" if cancelled else "REFUSED", ""))
    table(rows, ("order book id", "order", "verdict", "warning"))

    # --- placeholders when the data service does not grant bonds -----------
    print("\nPlaceholders of taloren_mod_convertible.dummy\n")

    def attempt(label, action):
        try:
            result = action()
        except PermissionError as exc:
            print("  {:<44} blocked: {}".format(label, exc))
        else:
            print("  {:<44} {}".format(label, result))

    attempt("order('000001.XSHE', 100)   (a stock)", lambda: api.order("000001.XSHE", 100))
    attempt("order('110001.XSHG', 10)    (a bond)", lambda: api.order("110001.XSHG", 10))
    attempt("exercise('110001.XSHG', 10, convert=True)", lambda: api.exercise("110001.XSHG", 10, convert=True))

    store = dummy.DummyInstrumentStore()
    print("\n  DummyInstrumentStore lists what the data service names:")
    placeholders = list(store.get_all_instruments())
    for ins in placeholders:
        print("    {!r}".format(ins))
    first = placeholders[0]
    attempt("{}.type".format(first.order_book_id), lambda: first.type)
    attempt("{}.listed_date".format(first.order_book_id), lambda: first.listed_date)
    attempt("DummyDayBarStore().get_bars('{}')".format(first.order_book_id),
            lambda: dummy.DummyDayBarStore().get_bars(first.order_book_id))
    print("\n  data-service requests: {}".format(peltari.client.calls))


if __name__ == "__main__":
    main()
