"""What the compiled module's attribute caches remember, changed between two
calls, and the checks that decide whether a remembered read still holds.

Each scene runs over both implementations: the Python model reads everything
afresh, so wherever the compiled module trusts a check it should not, the two
answers part.
"""

import ctypes
import functools
import gc
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from helpers import clear_type_cache
from validator_doubles import ModuleNames

from test_attribute_reads import World, descriptor_class_switched, instance_class_switched


# ---------------------------------------------------------------- type version tags

def _tag_offset():
    # Up to 3.10 (where it is read), tp_version_tag comes 27 pointer-sized
    # fields after tp_flags; tp_flags is found by its value.
    for offset in range(0, 64 * 8, 8):
        if ctypes.c_ulong.from_address(id(type) + offset).value == type.__flags__:
            return offset + 27 * 8
    raise AssertionError("tp_flags not found")


def version_tag(cls):
    return ctypes.c_uint.from_address(id(cls) + _tag_offset()).value


def assign_tag(cls):
    # A lookup of a name the class does not have gives it a tag.
    getattr(cls, "_tmc_no_such_attribute", None)


def restart_tags_until(cls, tag):
    """Up to 3.10 every type's tag comes from one counter, which restarts
    from 0 when it wraps (after 2**32 tags) or when the type cache is
    cleared; then a type can draw the number it had before. This drives the
    counter to the point where `cls` draws `tag` again."""
    clear_type_cache()
    spender = type("Spender", (object,), {})
    spender.x = 0
    spender.x  # tags the metatype and object first
    while version_tag(spender) + 1 < tag:
        spender.x = 0  # drops the tag; the read draws the next
        spender.x
    assign_tag(cls)
    return version_tag(cls) == tag


def the_tag_drawn_again(w, keep_old):
    """The remembered type's property is removed, and after a restart of
    the counter the type draws its old tag again."""
    tag = version_tag(w.Instrument)
    old = vars(w.Base)["type"]
    del w.Base.type  # Python now raises AttributeError
    if not keep_old:
        del old  # only a cache that holds it keeps it alive
        gc.collect()
    assert restart_tags_until(w.Instrument, tag)
    return old if keep_old else None


@pytest.mark.skipif(sys.version_info >= (3, 11), reason="tags are never reused from 3.11")
@pytest.mark.parametrize("keep_old", [True, False], ids=["old property alive", "old property freed"])
def test_a_tag_drawn_again_after_the_counter_restarts(validator_impl, keep_old):
    w = World()
    with ModuleNames(validator_impl, INSTRUMENT_TYPE=w.Types, POSITION_EFFECT=w.Effects):
        v = validator_impl.ConvertibleValidator(w.env)
        assert [v.can_submit_order(w.order) for _ in range(3)] == [True] * 3
        kept = the_tag_drawn_again(w, keep_old)
        with pytest.raises(AttributeError, match="'type'"):
            v.can_submit_order(w.order)
        del kept


# ---------------------------------------------------------------- scenes

def scene(module, setup, *changes, rounds=3):
    """Verdicts and host reads of `rounds` rulings on a World prepared by
    `setup`, then as many again after each change."""
    w = World()
    w.twin = module.__name__ == "validator_model"
    setup(w)
    with ModuleNames(module, INSTRUMENT_TYPE=w.Types, POSITION_EFFECT=w.Effects):
        v = module.ConvertibleValidator(w.env)
        out = [ruling(v, w) for _ in range(rounds)]
        for change in changes:
            change(w)
            out += [ruling(v, w) for _ in range(rounds)]
    return out, w.log


def ruling(v, w):
    try:
        return v.can_submit_order(w.order)
    except Exception as e:  # the verdict of this ruling
        return type(e).__name__, str(e)


def nothing(w):
    pass


def exhaust_tags(cls):
    # From 3.12 a class gets at most about a thousand tags, then keeps 0.
    for i in range(1100):
        cls.x = i
        getattr(cls(), "x")


def instrument_tags_exhausted(w):
    exhaust_tags(w.Instrument)


def types_tags_exhausted(w):
    exhaust_tags(w.Types)


def type_cache_cleared(w):
    # Every tag goes invalid and stays so until the type is next looked up;
    # a change made meanwhile does not touch the tag again.
    clear_type_cache()


def rebind_property(w):
    w.Instrument.type = property(w.getter("new type", w.B))


def property_to_plain_value(w):
    w.saved = vars(w.Base)["type"]
    w.Base.type = w.B


def plain_value_to_property(w):
    w.Base.type = w.saved


def class_attribute_rebound(w):
    w.Types.CONVERTIBLE = w.B


def getattr_added_with_property_gone(w):
    del w.Base.type
    w.Base.__getattr__ = lambda ins, name: w.B


def metaclass_holds_a_plain_object(w):
    class Plain(object):
        pass

    w.Plain = Plain
    w.Meta.CONVERTIBLE = Plain()  # not a data descriptor: the class's own value wins


def its_class_gains_get_and_set(w):
    # The metatype's dict does not change, nor does its tag.
    w.Plain.__get__ = lambda descr, cls, meta=None: w.B
    w.Plain.__set__ = lambda descr, cls, value: None


def metaclass_getattribute_added(w):
    w.Meta.__getattribute__ = lambda cls, name: w.B if name == "CONVERTIBLE" else type.__getattribute__(cls, name)


def slotted_instrument(w):
    class Slotted(object):
        __slots__ = ("type",)

    w.ins = Slotted()
    w.ins.type = w.A


def slot_deleted(w):
    del w.ins.type


def variable_size_instrument(w):
    class Sized(tuple):  # its instances' dict comes after their items
        pass

    w.ins = Sized((1, 2, 3))
    w.ins.type = w.A


def instance_entry_rebound(w):
    w.ins.type = w.B


class Partial(functools.partial):  # its dict at a fixed offset, not managed, on every version
    pass


class FreedDict(dict):  # freed at once, not kept on a free list
    pass


def dict_dropped_mid_lookup(w, obj, name, entries, then):
    """Gives `obj` a dict of `entries` whose first key has the hash of
    `name`: a lookup of `name` asks that key first, and it replaces the
    object's dict with one of `then`, which drops the dict being searched,
    then makes objects its memory can go to."""

    class Key(str):
        def __hash__(self):
            return hash(name)

        def __eq__(self, other):
            w.log.append("key asked")
            obj.__dict__ = dict(then)
            w.litter = [FreedDict() for _ in range(64)]
            return False

        __ne__ = object.__ne__

    d = FreedDict()
    d[Key("k")] = None
    d.update(entries)
    obj.__dict__ = d


def partial_instrument(w):
    w.ins = Partial(int)
    w.ins.type = w.A


def instrument_dict_dropped_mid_lookup(w):
    dict_dropped_mid_lookup(w, w.ins, "type", {"type": w.A}, {"type": w.B})


def partial_proxy(w):
    class Proxy(Partial):
        def instruments(proxy, order_book_id):
            w.log.append("instruments")
            return w.ins

    w.env.data_proxy = Proxy(int)  # not on the class: from 3.14 a partial binds there


def proxy_dict_dropped_mid_lookup(w):
    def shadow(order_book_id):
        w.log.append("shadow")
        return w.ins

    dict_dropped_mid_lookup(w, w.env.data_proxy, "instruments", {"instruments": shadow}, {})


def plain_instance_attribute(w):
    del w.Base.type
    w.ins.type = w.A


def dict_becomes_a_subclass_instance(w):
    class Noisy(dict):
        def __getitem__(self, key):
            w.log.append("dict subclass")
            return dict.__getitem__(self, key)

    w.ins.__dict__ = Noisy(type=w.B)


def method_replaced_on_the_class(w):
    other = w.Instrument()
    vars(other)["type"] = w.B  # under the property: not read
    type(w.env.data_proxy).instruments = lambda proxy, order_book_id: w.log.append("new method") or other
    w.Base.type = property(w.getter("other type", w.B))


def method_set_on_the_instance(w):
    w.env.data_proxy.instruments = lambda order_book_id: w.log.append("instance method") or w.Types


def slotted_proxy(w):
    class Slotted(object):  # no instance dict, from 3.11 too
        __slots__ = ()

        def instruments(proxy, order_book_id):
            return w.ins

    type(w.env).data_proxy = Slotted()


def method_becomes_a_staticmethod(w):
    # Not function-like: called as it is, without the instance.
    type(w.env.data_proxy).instruments = staticmethod(lambda order_book_id: w.log.append("static") or w.ins)


def getattribute_added_to_the_instance_type(w):
    def getattribute(obj, name):
        w.log.append("getattribute " + name)
        return object.__getattribute__(obj, name)

    w.Base.__getattribute__ = getattribute


def effect_property(w):
    return vars(w.Order)["position_effect"]  # an exact property


# Re-initialising a property changes no type's tag, and the interpreter's
# own LOAD_ATTR_PROPERTY remembers the getter under the tag: on 3.14 the
# Python twin then goes on calling the old getter, or crashes when __init__
# has freed it. The module must see the new one, as Python means. So the
# scenes keep every getter they replace alive, and for the twin alone put the
# same property back in its class dict, a no-op to Python that changes the
# tag and sends the interpreter back to the generic read.
REPLACED_GETTERS = []


def reinitialise(w, prop, fget):
    REPLACED_GETTERS.append(prop.fget)
    prop.__init__(fget)
    if w.twin:
        w.Order.position_effect = prop


def property_reinitialised(w):
    # The same property object, in the same class dict: no tag changes.
    reinitialise(w, effect_property(w), w.getter("reinitialised effect", w.CLOSE))


def getter_removed(w):
    reinitialise(w, effect_property(w), None)


def getter_that_reinitialises_its_property(w):
    prop = effect_property(w)

    def get(order):
        reinitialise(w, prop, w.getter("effect", w.CLOSE))  # drops this very function from the property
        w.log.append("replacing getter")
        return w.CLOSE

    reinitialise(w, prop, get)


SCENES = {
    "metaclass attribute becomes a data descriptor": (metaclass_holds_a_plain_object, its_class_gains_get_and_set),
    "metaclass gains __getattribute__": (nothing, metaclass_getattribute_added),
    "instance type's tags exhausted, property rebound": (instrument_tags_exhausted, rebind_property),
    "class's tags exhausted, value rebound": (types_tags_exhausted, class_attribute_rebound),
    "type cache cleared, property rebound": (nothing, type_cache_cleared, rebind_property),
    "type cache cleared, value rebound": (nothing, type_cache_cleared, class_attribute_rebound),
    "property to a plain attribute and back": (nothing, property_to_plain_value, plain_value_to_property),
    "__getattr__ added later": (nothing, getattr_added_with_property_gone),
    "a slot deleted": (slotted_instrument, slot_deleted),
    "a dict that becomes a subclass instance": (plain_instance_attribute, dict_becomes_a_subclass_instance),
    "a variable-size instance's own entry rebound": (variable_size_instrument, instance_entry_rebound),
    "an instance dict dropped mid-lookup": (partial_instrument, instrument_dict_dropped_mid_lookup),
    "a method's instance dict dropped mid-lookup": (partial_proxy, proxy_dict_dropped_mid_lookup),
    "method replaced on the class": (nothing, method_replaced_on_the_class),
    "method set on the instance": (nothing, method_set_on_the_instance),
    "method becomes a staticmethod": (nothing, method_becomes_a_staticmethod),
    "a slotted type's method becomes a staticmethod": (slotted_proxy, method_becomes_a_staticmethod),
    "instance type gains __getattribute__": (nothing, getattribute_added_to_the_instance_type),
    "descriptor's class switched": (nothing, descriptor_class_switched),
    "__class__ assigned": (nothing, instance_class_switched),
    "property re-initialised": (nothing, property_reinitialised),
    "property left without a getter": (nothing, getter_removed),
    "getter re-initialises its own property": (nothing, getter_that_reinitialises_its_property, nothing),
}


@pytest.mark.parametrize("steps", list(SCENES.values()), ids=list(SCENES))
def test_a_remembered_read_follows_the_scene(steps):
    import taloren_mod_convertible.validator as validator
    import validator_model

    assert scene(validator, *steps) == scene(validator_model, *steps)


# ---------------------------------------------------------------- random sequences of changes

def step_property_on_base(w):
    w.Base.type = property(w.getter("base property", w.B))


def step_plain_on_base(w):
    w.Base.type = w.A


def step_nothing_on_base(w):
    vars(w.Base).get("type") is not None and delattr(w.Base, "type")


def step_property_on_instrument(w):
    w.Instrument.type = property(w.getter("instrument property", w.A))


def step_nothing_on_instrument(w):
    vars(w.Instrument).get("type") is not None and delattr(w.Instrument, "type")


def step_instance_value(w):
    if hasattr(w.ins, "__dict__"):
        w.ins.__dict__["type"] = w.B


def step_class_switched(w):
    class Other(object):
        pass

    w.ins.__class__ = Other if type(w.ins) is w.Instrument else w.Instrument


def step_getattr_hook(w):
    if "__getattr__" in vars(w.Instrument):
        del w.Instrument.__getattr__
    else:
        w.Instrument.__getattr__ = lambda ins, name: w.log.append("hook " + name) or w.A


def step_member_rebound(w):
    meta_attribute = vars(w.Meta).get("CONVERTIBLE")  # which would take the assignment
    if meta_attribute is not None:
        del w.Meta.CONVERTIBLE
    w.Types.CONVERTIBLE = w.B if w.Types.CONVERTIBLE is w.A else w.A
    if meta_attribute is not None:
        w.Meta.CONVERTIBLE = meta_attribute


def step_metaclass_attribute(w):
    if "CONVERTIBLE" in vars(w.Meta):
        del w.Meta.CONVERTIBLE
    else:
        w.Meta.CONVERTIBLE = property(lambda cls: w.B)


def step_type_cache_cleared(w):
    clear_type_cache()


def step_tags_exhausted(w):
    exhaust_tags(w.Instrument)


STEPS = [step_property_on_base, step_plain_on_base, step_nothing_on_base, step_property_on_instrument,
         step_nothing_on_instrument, step_instance_value, step_class_switched, step_getattr_hook,
         step_member_rebound, step_metaclass_attribute, step_type_cache_cleared, step_tags_exhausted]


def sequence(module, steps):
    w = World()
    with ModuleNames(module, INSTRUMENT_TYPE=w.Types, POSITION_EFFECT=w.Effects):
        v = module.ConvertibleValidator(w.env)
        out = [ruling(v, w), ruling(v, w)]
        for step in steps:
            step(w)
            out += [ruling(v, w), ruling(v, w)]
    return out, w.log


@settings(max_examples=150, deadline=None)
@given(st.lists(st.sampled_from(STEPS), max_size=8))
def test_random_changes_between_rulings(steps):
    import taloren_mod_convertible.validator as validator
    import validator_model

    assert sequence(validator, steps) == sequence(validator_model, steps)


# ---------------------------------------------------------------- what the caches hold

def test_a_remembered_property_is_held_once(validator_impl):
    # Compiled and model alike: reads may hold the property, but not one
    # more reference per read.
    w = World()
    prop = vars(w.Order)["position_effect"]
    with ModuleNames(validator_impl, INSTRUMENT_TYPE=w.Types, POSITION_EFFECT=w.Effects):
        v = validator_impl.ConvertibleValidator(w.env)
        for _ in range(3):
            v.can_submit_order(w.order)
        before = sys.getrefcount(prop)
        for _ in range(100):
            v.can_submit_order(w.order)
        assert sys.getrefcount(prop) == before


def managed_dict_word(obj):
    # From 3.11 the word three pointers before an instance of a plain class
    # says whether its attributes still live inline or in a dict made for it.
    return ctypes.c_void_p.from_address(id(obj) - 3 * ctypes.sizeof(ctypes.c_void_p)).value


@pytest.mark.skipif(sys.version_info < (3, 11), reason="attributes live inline from 3.11")
def test_host_objects_keep_their_attributes_inline(validator_impl):
    """Reading a plain field or calling a method of a host object makes it no
    dict, as Python's own reads make none: the interpreter would lose its
    fastest reads of the object for good."""
    class Probe(object):
        pass

    probe = Probe()
    probe.x = 1
    before = managed_dict_word(probe)
    probe.__dict__
    if managed_dict_word(probe) == before:
        pytest.skip("this CPython keeps the managed dict elsewhere")
    w = World()
    w.env.data_proxy = w.env.data_proxy  # a plain field of the instance
    with ModuleNames(validator_impl, INSTRUMENT_TYPE=w.Types, POSITION_EFFECT=w.Effects):
        v = validator_impl.ConvertibleValidator(w.env)
        host = [v, w.env, w.env.data_proxy]
        words = [managed_dict_word(o) for o in host]
        assert [v.can_submit_order(w.order) for _ in range(3)] == [True] * 3
    assert [managed_dict_word(o) for o in host] == words


def test_a_cycle_through_a_remembered_class_value_is_collected(python):
    # Compiled only: the module instance holds the class value it remembered
    # (as LOAD_ATTR_CLASS does), here a tuple that holds the instance. A
    # tuple has no clear of its own: the collector must see the edge, and
    # the module's clear must break it.
    python("""
        import gc, importlib.util, types, weakref
        from validator_doubles import ModuleNames
        from test_attribute_reads import World, descriptor_class_switched, instance_class_switched
        spec = importlib.util.find_spec("taloren_mod_convertible.validator")
        instance = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(instance)
        w = World()
        w.Types.CONVERTIBLE = (instance,)
        with ModuleNames(instance, INSTRUMENT_TYPE=w.Types, POSITION_EFFECT=w.Effects):
            v = instance.ConvertibleValidator(w.env)
            assert [v.can_submit_order(w.order) for _ in range(3)] == [True] * 3
        gone = weakref.ref(instance)  # cleared once the collector finds it unreachable
        address = id(instance)
        del instance, v, w
        gc.collect()
        assert gone() is None, "the cycle was not found"
        left = [o for o in gc.get_objects() if id(o) == address and isinstance(o, types.ModuleType)]
        assert not left, "the cycle was found but not broken"
    """)
