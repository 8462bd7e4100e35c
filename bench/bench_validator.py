"""Cost per call of ConvertibleValidator.can_submit_order, in nanoseconds.

For each kind of order it prints three figures:

- host reads: plain Python that only makes the host reads the ruling needs
  (the floor for any implementation written in Python);
- python: the same validator written in plain Python (the test suite's twin);
- module: the compiled validator;

once on the stand-in host, whose instrument fields are Python properties and
whose lookups are Python methods, and once on a host of plain attributes,
where only the validator's own work is left to measure.

Run after installing the package:  python bench/bench_validator.py [--repeat N]
"""

import argparse
import datetime
import sys
import timeit
from pathlib import Path
from types import SimpleNamespace

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "standins"), str(ROOT / "tests")]

from taloren.const import INSTRUMENT_TYPE, POSITION_DIRECTION, POSITION_EFFECT, SIDE  # noqa: E402
from taloren.data.data_proxy import DataProxy  # noqa: E402
from taloren.environment import Environment  # noqa: E402
from taloren.model.instrument import Instrument  # noqa: E402
from taloren.model.order import Order  # noqa: E402
from taloren.portfolio import Portfolio  # noqa: E402

import validator_model  # noqa: E402
from taloren_mod_convertible import validator  # noqa: E402

NOW = datetime.datetime(2024, 6, 5, 10, 30)
BOND, STOCK = "110001.XSHG", "000001.XSHE"


def environment():
    bond = Instrument({
        "order_book_id": BOND, "symbol": BOND, "type": INSTRUMENT_TYPE.CONVERTIBLE,
        "conversion_start_date": "2023-01-09", "conversion_end_date": "2027-12-31",
        "total_issue_size": 3e9, "issue_price": 100.0,
    })
    stock = Instrument({"order_book_id": STOCK, "symbol": STOCK, "type": INSTRUMENT_TYPE.CS})
    portfolio = Portfolio()
    portfolio.set_position(BOND, POSITION_DIRECTION.LONG, 1000)
    return Environment(data_proxy=DataProxy([bond, stock]), portfolio=portfolio, calendar_dt=NOW)


def plain_environment():
    """The same host made of plain attributes and a builtin lookup: no Python
    code runs inside the host, so what is left is the validator's own cost."""
    bond = SimpleNamespace(type=INSTRUMENT_TYPE.CONVERTIBLE, conversion_start_date=datetime.datetime(2023, 1, 9),
                           conversion_end_date=datetime.datetime(2027, 12, 31), total_issue_size=3e9, issue_price=100.0)
    stock = SimpleNamespace(type=INSTRUMENT_TYPE.CS)
    held = SimpleNamespace(quantity=1000)
    positions = {(BOND, POSITION_DIRECTION.LONG): held}
    return SimpleNamespace(
        data_proxy=SimpleNamespace(instruments={BOND: bond, STOCK: stock}.__getitem__),
        portfolio=SimpleNamespace(get_position=lambda i, d: positions[i, d]),
        calendar_dt=NOW,
    )


def host_reads(env):
    """The reads each ruling cannot do without, as plain Python."""
    conv = INSTRUMENT_TYPE.CONVERTIBLE

    def stock(order):
        return env.data_proxy.instruments(order.order_book_id).type != conv

    def open_(order):
        ins = env.data_proxy.instruments(order.order_book_id)
        position = env.portfolio.get_position(order.order_book_id, order.position_direction)
        return ins.type, order.position_effect, ins.total_issue_size / ins.issue_price - order.quantity - position.quantity

    def convert(order):
        ins = env.data_proxy.instruments(order.order_book_id)
        return ins.type, order.position_effect, order.side, ins.conversion_start_date <= env.calendar_dt <= ins.conversion_end_date

    def put(order):
        ins = env.data_proxy.instruments(order.order_book_id)
        return ins.type, order.position_effect, order.side, env.calendar_dt

    return {"stock": stock, "open": open_, "convert": convert, "put": put}


HOSTS = {"standins": environment, "plain": plain_environment}
ORDERS = {
    "stock": Order(STOCK, 100, SIDE.BUY, POSITION_EFFECT.OPEN),
    "open": Order(BOND, 10, SIDE.BUY, POSITION_EFFECT.OPEN),
    "convert": Order(BOND, 10, SIDE.CONVERT_STOCK, POSITION_EFFECT.EXERCISE),
    "put": Order(BOND, 10, SIDE.SELL, POSITION_EFFECT.EXERCISE),  # cached after the first call
}


def use_prices():
    price = lambda order_book_id, date: 10.52  # noqa: E731
    validator.get_conversion_price = price
    validator_model.get_conversion_price = price


def callable_for(impl, host, kind):
    """One ruling as a function of the order, for timing or counting."""
    env = HOSTS[host]()
    if impl == "reads":
        return host_reads(env)[kind]
    v = (validator if impl == "module" else validator_model).ConvertibleValidator(env)
    return v.can_cancel_order if kind == "cancel" else v.can_submit_order


def loop(impl, host, kind, n):
    """Runs one ruling n times (after one warm-up call): what bench/instructions.py counts."""
    import gc

    use_prices()
    fn = callable_for(impl, host, kind)
    order = ORDERS.get(kind, ORDERS["stock"])
    fn(order)
    gc.disable()
    for _ in range(n):
        fn(order)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=9, help="timing rounds; the best is kept")
    parser.add_argument("--loop", nargs=4, metavar=("IMPL", "HOST", "KIND", "N"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.loop:
        impl, host, kind, n = args.loop
        return loop(impl, host, kind, int(n))

    use_prices()
    orders = ORDERS

    def per_call(fn, order):
        timer = timeit.Timer(lambda: fn(order))
        number, _ = timer.autorange()
        return min(timer.repeat(args.repeat, number)) / number * 1e9

    print("CPython {}.{}, ns per call (best of {})".format(*sys.version_info[:2], args.repeat))
    for title, env in (("host of Python properties and methods (the stand-ins)", environment()),
                       ("host of plain attributes and builtin lookups", plain_environment())):
        # Timings on a shared machine wander; bench/instructions.py counts instead.
        compiled = validator.ConvertibleValidator(env)
        model = validator_model.ConvertibleValidator(env)
        floor = host_reads(env)
        print("\n" + title)
        print("{:<10}{:>12}{:>12}{:>12}{:>14}".format("order", "host reads", "python", "module", "python/module"))
        for kind, order in orders.items():
            assert compiled.can_submit_order(order) is model.can_submit_order(order)
            reads = per_call(floor[kind], order)
            py = per_call(model.can_submit_order, order)
            c = per_call(compiled.can_submit_order, order)
            print("{:<10}{:>12.0f}{:>12.0f}{:>12.0f}{:>14.2f}".format(kind, reads, py, c, py / c))
        print("{:<10}{:>12}{:>12.0f}{:>12.0f}".format(
            "cancel", "-", per_call(model.can_cancel_order, orders["stock"]),
            per_call(compiled.can_cancel_order, orders["stock"])))


if __name__ == "__main__":
    main()
