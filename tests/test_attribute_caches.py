"""What the compiled module's attribute caches remember, changed between two
calls, and the checks that decide whether a remembered read still holds.

Each scene runs over both implementations: the Python model reads everything
afresh, so wherever the compiled module trusts a check it should not, the two
answers part.
"""

import ctypes
import enum
import functools
import gc
import sys
import textwrap
import types

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from taloren.const import INSTRUMENT_TYPE, POSITION_DIRECTION
from taloren.portfolio import Portfolio

from dummy_doubles import generator_of, ids_of
from helpers import clear_type_cache, restart_tags_until, version_tag
from validator_doubles import BOND, MSG_OVER_ISSUE_SIZE, ModuleNames, buy_open, host_env

from test_attribute_reads import World, descriptor_class_switched, instance_class_switched


# ---------------------------------------------------------------- type version tags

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


# ---------------------------------------------------------------- what the type holds under an instance's entry

# The instance's own entry wins over a plain value or a non-data descriptor
# of its class, until the held object's class makes it a data descriptor:
# then it wins, and no tag of the host's types has changed. Each entry: what
# the host class holds under the name, given the answer the data descriptor
# is to give, and the change that makes it one.


def plain_object_gains(*hooks):
    def make(answer):
        class Held(object):
            pass

        def change():
            for hook in hooks:
                setattr(Held, hook, HOOKS[hook](answer))

        return Held(), change

    return make


def non_data_descriptor_gains_set(answer):
    class Held(object):
        def __get__(held, obj, owner=None):
            return answer

    def change():
        Held.__set__ = HOOKS["__set__"](answer)

    return Held(), change


HOOKS = {
    "__get__": lambda answer: lambda held, obj, owner=None: answer,
    "__set__": lambda answer: lambda held, obj, value: None,
    "__delete__": lambda answer: lambda held, obj: None,
}

HELD = {
    "plain object gains __get__ and __set__": plain_object_gains("__get__", "__set__"),
    "plain object gains __get__ and __delete__": plain_object_gains("__get__", "__delete__"),
    "non-data descriptor gains __set__": non_data_descriptor_gains_set,
}

# Whose instances have a dict the module reads: a plain class's up to 3.10,
# a tuple subclass's up to 3.11 (at a negative offset), a SimpleNamespace
# subclass's on every version.
BASES = {"plain class": object, "tuple subclass": tuple, "SimpleNamespace subclass": types.SimpleNamespace}


def instance_under(base, name, held, **entries):
    """An instance of a subclass of `base` holding `held` under `name`, with
    its own `entries` in its dict."""
    cls = type("Host", (base,), {name: held})
    obj = cls(()) if base is tuple else cls()
    vars(obj).update(entries)
    return obj


@pytest.mark.parametrize("base", list(BASES.values()), ids=list(BASES))
@pytest.mark.parametrize("held", list(HELD.values()), ids=list(HELD))
def test_an_instance_entry_under_a_class_value_that_becomes_a_data_descriptor(validator_impl, user_log, held, base):
    # An opening order on a bond past its issue size, whose instrument's own
    # entry says it is a stock: admitted, until the class's value answers.
    value, change = held(INSTRUMENT_TYPE.CONVERTIBLE)
    ins = instance_under(base, "type", value, order_book_id=BOND, type=INSTRUMENT_TYPE.CS, total_issue_size=500,
                         issue_price=100)
    portfolio = Portfolio()
    portfolio.set_position(BOND, POSITION_DIRECTION.LONG, 5)
    v = validator_impl.ConvertibleValidator(host_env([ins], portfolio=portfolio))
    order = buy_open(quantity=1)
    verdicts = [v.can_submit_order(order) for _ in range(3)]
    change()
    verdicts += [v.can_submit_order(order) for _ in range(2)]
    assert verdicts == [True] * 3 + [False] * 2
    assert user_log.texts == [MSG_OVER_ISSUE_SIZE.format(5, BOND, 500)] * 2


@pytest.mark.parametrize("base", list(BASES.values()), ids=list(BASES))
@pytest.mark.parametrize("held", list(HELD.values()), ids=list(HELD))
def test_a_client_entry_under_a_class_value_that_becomes_a_data_descriptor(dummy_impl, monkeypatch, held, base):
    # The store lists what the client of `peltari.client` names: none from
    # the instance's own entry, one once the class's value answers.
    def client_of(ids):
        return types.SimpleNamespace(get_client=lambda: types.SimpleNamespace(execute=lambda *args: ids))

    value, change = held(client_of([BOND]))
    monkeypatch.setattr(dummy_impl, "peltari", instance_under(base, "client", value, client=client_of([])))
    listings = [ids_of(generator_of(dummy_impl)) for _ in range(3)]
    change()
    listings += [ids_of(generator_of(dummy_impl)) for _ in range(2)]
    assert listings == [[]] * 3 + [[BOND]] * 2


# ---------------------------------------------------------------- another class's __slots__ member

# A host property whose getter puts a member of an unrelated slotted class
# in its own place, then gives the class a tag again, as any later read
# would: the member read that follows must fail as its own __get__ fails,
# not read the host object at the member's offset (here a float's bits,
# taken for a pointer). Run apart: a module that reads there crashes.
FOREIGN_SLOT = """
    import types
    from validator_doubles import IMPLEMENTATIONS as VALIDATORS, ModuleNames
    from dummy_doubles import IMPLEMENTATIONS as DUMMIES
    from taloren.const import INSTRUMENT_TYPE

    class Slotted(object):
        __slots__ = ("a0",)

    def replacing_itself(name, answer):
        def get(obj):
            setattr(type(obj), name, Slotted.__dict__["a0"])
            getattr(type(obj), "no_such_attribute", None)
            return answer
        return property(get)

    def outcome(read):
        try:
            return repr(read())
        except Exception as e:
            return "%s: %s" % (type(e).__name__, e)

    if module_name == "validator":
        module = VALIDATORS[impl]
        Ins = type("Ins", (float,), {"type": replacing_itself("type", INSTRUMENT_TYPE.CS)})
        env = types.SimpleNamespace(data_proxy=types.SimpleNamespace(instruments=lambda order_book_id: ins))
        ins = Ins(1.5)
        v = module.ConvertibleValidator(env)
        order = types.SimpleNamespace(order_book_id="110001.XSHG")
        read = lambda: v.can_submit_order(order)
    else:
        module = DUMMIES[impl]
        client = types.SimpleNamespace(get_client=lambda: types.SimpleNamespace(execute=lambda *args: ["110001.XSHG"]))
        module.peltari = type("Peltari", (float,), {"client": replacing_itself("client", client)})(1.5)
        read = lambda: [ins.order_book_id for ins in module.DummyInstrumentStore().get_all_instruments()]
    for _ in range(3):
        print(outcome(read))
"""


@pytest.mark.parametrize("module", ["validator", "dummy"])
@pytest.mark.parametrize("impl", ["compiled", "model"])
def test_another_class_slot_member_is_read_as_its_own_get_reads_it(python, module, impl):
    first = "True" if module == "validator" else "['110001.XSHG']"
    wrong = "TypeError: descriptor 'a0' for 'Slotted' objects doesn't apply to a '%s' object" % (
        "Ins" if module == "validator" else "Peltari")
    proc = python("module_name, impl = %r, %r\n" % (module, impl) + textwrap.dedent(FOREIGN_SLOT), check=False)
    assert (proc.returncode, proc.stdout.splitlines()) == (0, [first, wrong, wrong]), proc.stderr


# ---------------------------------------------------------------- enumeration members

# Up to 3.11 the enumerations' metatype defines __getattr__, which Python
# calls only when type's own getattr raises AttributeError: a member found in
# the class dict is read as from a plain class. Each scene's enumeration has
# a metatype of its own (a subclass of the enumerations' metatype, with the
# hooks each scene gives it), so a change to it stays in the test. The
# metatype's hooks log their reads of CONVERTIBLE; a ruling that finds the
# instrument a convertible bond reads `effect` twice after `type`.


def hook(w, label):
    def read(cls, name):
        if name == "CONVERTIBLE":
            w.log.append(label + " " + name)
        if label == "getattr":
            try:
                return type.__getattribute__(cls, "_member_map_")[name]
            except KeyError:
                raise AttributeError(name) from None
        return type.__getattribute__(cls, name)

    return read


def enumeration(w, **hooks):
    meta = type("Meta", (type(enum.Enum),), {name: hook(w, label) for name, label in hooks.items()})

    class Kind(enum.Enum, metaclass=meta):
        CONVERTIBLE = "Convertible"
        STOCK = "Stock"

    return Kind


def meta_gains_getattribute(w):
    type(w.Kind).__getattribute__ = hook(w, "getattribute")


def meta_loses_getattr(w):
    del type(w.Kind).__getattr__


def member_left_to_getattr(w):
    type.__delattr__(w.Kind, "CONVERTIBLE")  # past the enumeration's own guard; still a member


def rebind(name, value):
    def change(w):
        setattr(w.module, name, value(w))

    return change


def another_enumeration(w):
    class Other(enum.Enum, metaclass=type(w.Kind)):  # the same metatype, its tag unchanged
        CONVERTIBLE = "Convertible"

    return Other


def plain_class(w):
    return type("Plain", (object,), {"CONVERTIBLE": w.Kind.STOCK})


CONVERTIBLE, STOCK = ["type", "effect", "effect"], ["type"]  # effect: neither EXERCISE nor OPEN

# (the metatype's hooks, the changes, what one ruling logs after them)
ENUM_SCENES = {
    "metatype gains __getattribute__": ({}, [meta_gains_getattribute],
                                        ["type", "getattribute CONVERTIBLE", "effect", "effect"]),
    "metatype's own __getattribute__": ({"__getattribute__": "getattribute"}, [],
                                        ["type", "getattribute CONVERTIBLE", "effect", "effect"]),
    "metatype's own __getattr__, member found": ({"__getattr__": "getattr"}, [], CONVERTIBLE),
    "member left to __getattr__": ({"__getattr__": "getattr"}, [member_left_to_getattr],
                                   ["type", "getattr CONVERTIBLE", "effect", "effect"]),
    # Then the enumerations' own metatype answers, up to 3.11, and nothing from 3.12.
    "member left to __getattr__, which the metatype loses": (
        {"__getattr__": "getattr"}, [member_left_to_getattr, meta_loses_getattr],
        CONVERTIBLE if "__getattr__" in vars(type(enum.Enum)) else None),
    "replaced by a plain class": ({}, [rebind("INSTRUMENT_TYPE", plain_class)], STOCK),
    "replaced by another enumeration": ({}, [rebind("INSTRUMENT_TYPE", another_enumeration)], STOCK),
    "replaced by a plain class and back": (
        {}, [rebind("INSTRUMENT_TYPE", plain_class), rebind("INSTRUMENT_TYPE", lambda w: w.Kind)], CONVERTIBLE),
}


@pytest.mark.parametrize("hooks, changes, after", list(ENUM_SCENES.values()), ids=list(ENUM_SCENES))
def test_an_enumeration_member_read_follows_its_class_and_metatype(validator_impl, hooks, changes, after):
    w = World()
    w.module = validator_impl
    w.Kind = enumeration(w, **hooks)
    w.Base.type = property(w.getter("type", w.Kind.CONVERTIBLE))
    with ModuleNames(validator_impl, INSTRUMENT_TYPE=w.Kind, POSITION_EFFECT=w.Effects):
        v = validator_impl.ConvertibleValidator(w.env)
        del w.log[:]
        assert [ruling(v, w) for _ in range(3)] == [True] * 3
        each = ["type", "getattribute CONVERTIBLE", "effect", "effect"] if "__getattribute__" in hooks else CONVERTIBLE
        assert w.log == each * 3
        for change in changes or [nothing]:  # two rulings after each, the last two judged
            change(w)
            del w.log[:]
            out = [ruling(v, w) for _ in range(2)]
    if after is None:  # nothing answers CONVERTIBLE any more
        missing = "type object 'Kind' has no attribute 'CONVERTIBLE'"
        assert (out, w.log) == ([("AttributeError", missing)] * 2, ["type"] * 2)
    else:
        assert (out, w.log) == ([True] * 2, after * 2)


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
