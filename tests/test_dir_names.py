"""Names from a metaclass's __dir__ that are not plain strings.

DummyInstrumentMeta reads each name that dir() lists with getattr, as its
Python body does; a sub-metaclass may list anything. Whatever happens (a
TypeError for a name that is not a string, worded as the built-in getattr
words it on this version, or a replacement under a str subclass's name) must
be what the same body in Python gives.
"""

import pytest

from taloren.utils.repr import PropertyReprMeta

import taloren_mod_convertible.dummy as dummy


class Name(str):
    pass


class TwinMeta(PropertyReprMeta):
    # DummyInstrumentMeta.__new__ as a Python body.
    def __new__(mcs, *args, **kwargs):
        cls = super(TwinMeta, mcs).__new__(mcs, *args, **kwargs)
        for name in dir(cls):
            if name == "order_book_id" or name == "type" or name == "symbol":
                continue
            value = getattr(cls, name)
            if isinstance(value, property):
                setattr(cls, name, property(fget=dummy.raise_error))
        return cls


LISTED = {
    "int": [5],
    "bytes": [b"exchange"],
    "none": [None],
    "str subclass": [Name("exchange"), Name("own")],
    "str subclass of a spared name": [Name("type")],
}


def outcome(base_meta, listed):
    class Meta(base_meta):
        def __dir__(cls):
            return list(listed)

    try:
        cls = Meta("Sub", (dummy.Instrument,), {"own": property(lambda self: 1), "type": property(lambda self: 2)})
    except Exception as exc:
        return type(exc), str(exc)
    return sorted(name for name, value in vars(cls).items()
                  if isinstance(value, property) and value.fget is dummy.raise_error)


@pytest.mark.parametrize("listed", sorted(LISTED), ids=str)
def test_names_listed_by_a_sub_metaclass_fare_as_in_python(listed):
    assert outcome(dummy.DummyInstrumentMeta, LISTED[listed]) == outcome(TwinMeta, LISTED[listed])
