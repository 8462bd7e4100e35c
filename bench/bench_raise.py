"""What a long run of blocked calls costs when PERMISSION_ERROR is one instance.

Each blocked call raises the same exception object. Python's `raise` keeps the
traceback an instance already has and adds the new frames to it, so a run that
catches its blocked calls grows that traceback, and keeps every frame of it
alive, without bound. `raise_error` starts each raise afresh.

Prints, after N caught raises through a host order function, the length of the
instance's traceback and the memory still allocated, for a plain Python
`raise` and for `raise_error`. Run after installing:  python bench/bench_raise.py [N]
"""

import gc
import sys
import tracemalloc
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "standins"))

from taloren.const import INSTRUMENT_TYPE  # noqa: E402
from taloren.model.instrument import Instrument  # noqa: E402


def python_raise(*_, **__):
    raise PERMISSION_ERROR  # noqa: F821 - set below, as the module attribute is


def traceback_length(exc):
    n, tb = 0, exc.__traceback__
    while tb is not None:
        n, tb = n + 1, tb.tb_next
    return n


def run(handler, error, n):
    from taloren.apis.api_abstract import instype_singledispatch

    @instype_singledispatch
    def order(id_or_ins, quantity, price=None):
        return None

    order.register(INSTRUMENT_TYPE.CONVERTIBLE)(handler)
    bond = Instrument({"order_book_id": "110001.XSHG", "symbol": "110001.XSHG",
                       "type": INSTRUMENT_TYPE.CONVERTIBLE})
    gc.collect()
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    for _ in range(n):
        try:
            order(bond, 10)
        except PermissionError:
            pass
    gc.collect()
    grown = tracemalloc.get_traced_memory()[0] - before
    tracemalloc.stop()
    return traceback_length(error), grown


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
    from taloren_mod_convertible import dummy

    print("CPython {}.{}, {:,} caught raises of one PermissionError instance".format(*sys.version_info[:2], n))
    print("{:<22}{:>18}{:>18}".format("raised by", "traceback entries", "memory kept (MB)"))
    for label, handler, owner in (("python `raise`", python_raise, sys.modules[__name__]),
                                  ("dummy.raise_error", dummy.raise_error, dummy)):
        error = PermissionError("not granted")
        owner.PERMISSION_ERROR = error
        entries, grown = run(handler, error, n)
        print("{:<22}{:>18,}{:>18.1f}".format(label, entries, grown / 1e6))


if __name__ == "__main__":
    main()
