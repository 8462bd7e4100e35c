"""Host attributes read through the compiled module's read caches answer what
Python's attribute lookup answers, whatever changes on the types involved.

The compiled module remembers, per attribute name, the property it found on
an instance's type and the plain value it found on a class (an enumeration
member), as the interpreter's own inline caches do. Each case below changes
something those answers depend on, after the caches are warm and also from
inside a host getter in the middle of a call, and the reads and verdicts of
the compiled module must then be the Python model's.
"""

import enum

import pytest

import taloren_mod_convertible.validator as validator
import validator_model
from validator_doubles import BOND, ModuleNames


class World(object):
    """A host whose instrument `type` and order `position_effect` are
    properties of its classes, and whose enumerations are plain classes."""

    def __init__(self):
        log = self.log = []

        class Value(object):  # compared by identity, as object does
            def __init__(self, label):
                self.label = label

            def __repr__(self):
                return self.label

        self.Value = Value
        self.A, self.B, self.CLOSE = Value("A"), Value("B"), Value("CLOSE")

        class Getter(property):
            pass

        self.Getter = Getter

        def getter(label, value):
            def get(obj):
                log.append(label)
                if self.during is not None and label == self.during_at:
                    change, self.during = self.during, None
                    change(self)
                return value
            return get

        self.getter = getter

        class Base(object):
            type = Getter(getter("type", self.A))

        class Instrument(Base):
            pass

        class Order(object):
            order_book_id = property(lambda order: BOND)
            position_effect = property(getter("effect", self.CLOSE))

        class Meta(type):
            pass

        class Types(object, metaclass=Meta):
            CONVERTIBLE = self.A

        class Effects(object):
            EXERCISE = Value("EXERCISE")
            OPEN = Value("OPEN")

        self.Base, self.Instrument, self.Order, self.Meta, self.Types, self.Effects = (
            Base, Instrument, Order, Meta, Types, Effects)
        self.ins, self.order = Instrument(), Order()
        self.during = None
        self.during_at = None

        class Proxy(object):
            def instruments(proxy, order_book_id):
                return self.ins

        class Env(object):
            data_proxy = Proxy()

        self.env = Env()


def rebind_property(w):
    w.Instrument.type = property(w.getter("new type", w.B))


def property_to_plain_value_shadowed(w):
    w.Instrument.type = w.A
    w.ins.__dict__["type"] = w.B


def instance_attribute_under_a_property(w):
    w.ins.__dict__["type"] = w.B  # the property still wins


def rebind_on_the_base(w):
    w.Base.type = property(w.getter("base type", w.B))


def descriptor_type_gains_get(w):
    w.Getter.__get__ = lambda descr, obj, owner=None: w.B


def descriptor_class_switched(w):
    class Other(property):
        def __get__(self, obj, owner=None):
            w.log.append("other getter")
            return w.B

    vars(w.Base)["type"].__class__ = Other


def getattribute_added(w):
    def __getattribute__(ins, name):
        return w.B if name == "type" else object.__getattribute__(ins, name)

    w.Instrument.__getattribute__ = __getattribute__


def instance_class_switched(w):
    class Elsewhere(object):
        type = property(w.getter("elsewhere type", w.B))

    w.ins.__class__ = Elsewhere


def class_attribute_rebound(w):
    w.Types.CONVERTIBLE = w.B


def metaclass_switched(w):
    class Meta2(type):
        CONVERTIBLE = property(lambda cls: w.B)

    w.Types.__class__ = Meta2


def metaclass_gains_a_data_descriptor(w):
    w.Meta.CONVERTIBLE = property(lambda cls: w.B)


def metaclass_gains_getattribute(w):
    w.Meta.__getattribute__ = lambda cls, name: w.B if name == "CONVERTIBLE" else type.__getattribute__(cls, name)


def property_over_a_plain_attribute(w):
    # A read that took the generic path (no descriptor) meets one.
    class Other(object):
        type = property(w.getter("other type", w.B))

    class Proxy(object):
        def instruments(proxy, order_book_id):
            return Other()

    type(w.env).data_proxy = property(lambda env: Proxy())


def class_value_becomes_a_descriptor(w):
    w.Value.__get__ = lambda value, obj, owner=None: w.B


CHANGES = [rebind_property, property_to_plain_value_shadowed, instance_attribute_under_a_property, rebind_on_the_base,
           descriptor_type_gains_get, descriptor_class_switched, getattribute_added, instance_class_switched,
           class_attribute_rebound, metaclass_switched, metaclass_gains_a_data_descriptor,
           metaclass_gains_getattribute, property_over_a_plain_attribute, class_value_becomes_a_descriptor]


def verdicts(module, change, mid_call):
    w = World()
    with ModuleNames(module, INSTRUMENT_TYPE=w.Types, POSITION_EFFECT=w.Effects):
        v = module.ConvertibleValidator(w.env)
        out = [v.can_submit_order(w.order) for _ in range(3)]  # warm
        if mid_call:
            w.during, w.during_at = change, "type"
        else:
            change(w)
        out += [v.can_submit_order(w.order) for _ in range(3)]
    return out, w.log


@pytest.mark.parametrize("mid_call", [False, True], ids=["between calls", "mid-call"])
@pytest.mark.parametrize("change", CHANGES)
def test_reads_follow_changes_to_the_types(change, mid_call):
    assert verdicts(validator, change, mid_call) == verdicts(validator_model, change, mid_call)


def test_an_enum_member_rebound_on_its_class():
    class Kind(enum.Enum):
        CONVERTIBLE = "Convertible"
        STOCK = "Stock"

    def run(module):
        w = World()
        member = Kind.CONVERTIBLE
        w.Base.type = property(lambda ins: member)
        with ModuleNames(module, INSTRUMENT_TYPE=Kind, POSITION_EFFECT=w.Effects):
            v = module.ConvertibleValidator(w.env)
            out = [v.can_submit_order(w.order) for _ in range(3)]
            type.__setattr__(Kind, "CONVERTIBLE", Kind.STOCK)  # past the enum's own guard
            out += [v.can_submit_order(w.order) for _ in range(2)]
            type.__setattr__(Kind, "CONVERTIBLE", member)
        return out, w.log

    compiled = run(validator)
    assert compiled == run(validator_model)
    assert compiled[1].count("effect") == 3 * 2  # the rebound member no longer matches


def test_a_data_descriptor_that_becomes_a_non_data_one():
    # The descriptor's own class changes, not the host's: the instance's
    # attribute then comes first, as for any non-data descriptor.
    def run(module):
        w = World()

        class Data(object):
            def __get__(self, obj, owner=None):
                w.log.append("descriptor")
                return w.A

            def __set__(self, obj, value):
                raise AttributeError("read-only")

        class NonData(object):
            def __get__(self, obj, owner=None):
                w.log.append("descriptor")
                return w.A

        w.Base.type = Data()
        w.ins.__dict__["type"] = w.B
        with ModuleNames(module, INSTRUMENT_TYPE=w.Types, POSITION_EFFECT=w.Effects):
            v = module.ConvertibleValidator(w.env)
            out = [v.can_submit_order(w.order) for _ in range(3)]
            vars(w.Base)["type"].__class__ = NonData
            out += [v.can_submit_order(w.order) for _ in range(2)]
        return out, w.log

    compiled = run(validator)
    assert compiled == run(validator_model)
    assert compiled[1].count("descriptor") == 3
