"""Python versions of the placeholder module's functions, to compare against.

The compiled `dummy` must behave like these would if they were written in
Python inside the module: same arguments accepted, same errors worded by the
interpreter, same generator protocol. Each one reads the module's globals
through `dummy.<name>` at the moment the compiled code would.
"""

import taloren_mod_convertible.dummy as dummy


def raise_error(*_, **__):
    raise dummy.PERMISSION_ERROR


class DummyInstrumentMeta(dummy.PropertyReprMeta):
    def __new__(mcs, *args, **kwargs):
        return super(DummyInstrumentMeta, mcs).__new__(mcs, *args, **kwargs)


class DummyInstrument(object):
    # Only for the wording of argument errors; never instantiated as an instrument.
    def __init__(self, order_book_id):
        pass


class DummyInstrumentStore(object):
    def get_all_instruments(self):
        for order_book_id in dummy.peltari.client.get_client().execute(
                "__internal__get_instrument_list", "Convertible"):
            yield dummy.DummyInstrument(order_book_id)


def get_all_instruments(store):
    """A real Python generator with the compiled generator's body."""
    return DummyInstrumentStore.get_all_instruments(store)
