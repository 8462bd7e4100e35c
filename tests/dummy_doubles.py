"""Test doubles and helpers for the placeholder module's tests.

`IMPLEMENTATIONS` are the compiled module and its Python twin; the
`dummy_impl` fixture (conftest.py) hands a test one of them as a module, and
every double here works on whichever it is given.
"""

import contextlib
import types

import taloren.apis.api_abstract as api
from taloren.const import INSTRUMENT_TYPE
from taloren.model.instrument import Instrument

import taloren_mod_convertible.dummy as dummy
import dummy_model

IMPLEMENTATIONS = {"compiled": dummy, "model": dummy_model}
BOTH = list(IMPLEMENTATIONS.values())

BOND = "110001.XSHG"
STOCK = "600000.XSHG"
IDS = ["110001.XSHG", "128001.XSHE", "113002.XSHG"]
REQUEST = (("__internal__get_instrument_list", "Convertible"), {})
NOT_AN_EXCEPTION = "raise: exception class must be a subclass of BaseException"

SPARED = ("order_book_id", "type", "symbol")
# Every property the host's Instrument shows through dir(), but the spared three.
REPLACED = sorted(n for n in dir(Instrument) if isinstance(getattr(Instrument, n), property) and n not in SPARED)

BLOCKED = ["order", "order_to", "order_shares", "order_value", "order_target_value",
           "order_percent", "order_target_percent", "exercise"]
# One valid call of each host function after its first argument.
ARGS = {"order": (10,), "order_to": (10,), "order_shares": (10,), "order_value": (1000.0,),
        "order_target_value": (1000.0,), "order_percent": (0.1,), "order_target_percent": (0.1,),
        "exercise": (10,), "order_lots": (2,), "buy_open": (10,)}


@contextlib.contextmanager
def handlers_of(module):
    """The host's blocked functions route convertible bonds to `module`'s
    raise_error for the block, and to what they had before afterwards.

    The compiled module registered its own at import; the twin registers
    only here, so one process can test both without either seeing the
    other's handler.
    """
    saved = {name: getattr(api, name).registry.get(INSTRUMENT_TYPE.CONVERTIBLE) for name in BLOCKED}
    if module is not dummy:
        module.block_host_functions()
    try:
        yield
    finally:
        for name, handler in saved.items():
            if handler is not None:
                getattr(api, name).register(INSTRUMENT_TYPE.CONVERTIBLE)(handler)


class ClientModule(object):
    """A substitute market-data client module, for `<impl>.peltari`.

    `answer` is what execute() gives; an exception instance is raised as it
    is, an exception class as a new instance each time (so no traceback
    piles up on one instance across thousands of calls).
    """

    def __init__(self, answer=IDS, keep_requests=True):
        self.answer = answer
        self.requests = []
        self.keep_requests = keep_requests
        self.client = types.SimpleNamespace(get_client=lambda: self)

    def execute(self, *args, **kwargs):
        if self.keep_requests:
            self.requests.append((args, kwargs))
        if isinstance(self.answer, BaseException):
            raise self.answer
        if isinstance(self.answer, type) and issubclass(self.answer, BaseException):
            raise self.answer("failure")
        return self.answer


def install_client(monkeypatch, impl, answer=IDS, keep_requests=True):
    """A new ClientModule as `impl.peltari` for this test."""
    module = ClientModule(answer, keep_requests)
    monkeypatch.setattr(impl, "peltari", module)
    return module


def generator_of(impl):
    return impl.DummyInstrumentStore().get_all_instruments()


def python_generator(store):
    """A Python generator with the store method's body, reading the compiled
    module's globals as it runs: the reference for the generator protocol in
    tests that set up `dummy` alone (threads, collections, exit)."""
    for order_book_id in dummy.peltari.client.get_client().execute("__internal__get_instrument_list", "Convertible"):
        yield dummy.DummyInstrument(order_book_id)


def gave(call):
    """What one step of a generator gave, in terms that compare across the two."""
    try:
        value = call()
    except BaseException as e:
        return ("raised", type(e).__name__, str(e), type(e.__cause__).__name__)
    if isinstance(value, Instrument):
        return ("yielded", type(value).__name__, value.order_book_id)
    return ("returned", value)


def ids_of(gen):
    return [ins.order_book_id for ins in gen]


def fresh_str(text):
    # Neither interned nor immortal, so its count tells.
    return "".join(list(text))
