"""Random changes to the host between (and during) rulings, on the compiled
modules and on their Python twins side by side.

A hypothesis state machine builds two identical hosts, one for the compiled
`validator` and `dummy`, one for `validator_model` and `dummy_model`, and
applies every step to both: a ruling, a placeholder listing or read, or a
change to something the compiled modules' caches key on or assume: what a
host type holds under a name the modules read (nothing, a plain value, a
property, a descriptor of a class of its own, a slot of its own or of
another class, a function, a static or class method, a functools wrapper, an
enumeration member), that descriptor's class gaining or losing __get__,
__set__ or __delete__, instance dict entries (also under a key whose __eq__
raises), slots, __class__, __getattr__ and __getattribute__ on a type or on
an enumeration's metatype, the enumerations' members, module globals and
builtins, the type cache. A change can also be made by a host getter while
the modules read through it.

After each step both sides must agree: what it returned or raised (type and
message), and the host's log, in order: every getter, descriptor, hook and
host method called, every comparison, truth test, arithmetic and formatting
of a host value. Values are labelled by where they were stored, so a read
answered from the wrong place shows in the log even where the verdict is the
same.

test_host_changes.py runs the machine in a child interpreter, since a cache
that trusts the wrong thing can crash the process: each step is written to a
journal before it runs, so a crash leaves the program that led to it, which
`python -m host_changes replay FILE` runs again.
"""

import builtins
import datetime
import enum
import functools
import re
import sys
import traceback
import types

import pandas as pd
from hypothesis import HealthCheck, seed, settings, strategies as st
from hypothesis.stateful import Bundle, RuleBasedStateMachine, initialize, multiple, rule, run_state_machine_as_test

import taloren.const as host_const
import taloren_mod_convertible.dummy as dummy
import taloren_mod_convertible.validator as validator

import dummy_model
import validator_model
from helpers import Boom, Denied, clear_type_cache, restart_tags_until, version_tag
from validator_doubles import put_frame

MODULES = {"compiled": (validator, dummy), "model": (validator_model, dummy_model)}

BOND, STOCK = "110001.XSHG", "600000.XSHG"
LISTED = [BOND, "128001.XSHE"]
NOW = datetime.datetime(2024, 6, 4, 10, 0)
PUT_WINDOWS = put_frame([(datetime.datetime(2023, 6, 8), datetime.datetime(2023, 6, 14)),
                         (datetime.datetime(2024, 6, 3), datetime.datetime(2024, 6, 7))])

# ---------------------------------------------------------------- the host

# Each role is one class of host objects; its names are those the modules
# read on it, fields first, then methods.
FIELDS = {
    "env": ["data_proxy", "portfolio", "calendar_dt"],
    "proxy": [],
    "ins": ["type", "conversion_start_date", "conversion_end_date", "total_issue_size", "issue_price"],
    "order": ["order_book_id", "side", "position_effect", "position_direction", "quantity"],
    "portfolio": [],
    "position": ["quantity"],
    "log": [],
    "peltari": ["client", "convertible"],
    "clientns": [],
    "client": [],
    "conv": [],
    "validator": ["_env"],
}
METHODS = {
    "proxy": ["instruments"], "portfolio": ["get_position"], "log": ["warning"], "clientns": ["get_client"],
    "client": ["execute"], "conv": ["get_put_info"],
}
ROLES = [role for role in FIELDS if role != "validator"]
OBJECTS = {
    "env": ["env"], "proxy": ["proxy"], "ins": ["bond", "stock"],
    "order": ["open_order", "conversion", "put", "stock_order", "close_order"],
    "portfolio": ["portfolio"], "position": ["position"], "log": ["log"], "peltari": ["peltari"],
    "clientns": ["clientns"], "client": ["client"], "conv": ["conv"], "validator": ["validator"],
}
ROLE_OF = {label: role for role, labels in OBJECTS.items() for label in labels}
ORDERS = OBJECTS["order"]

# Fields whose value is another host object.
TARGETS = {("env", "data_proxy"): "proxy", ("env", "portfolio"): "portfolio", ("peltari", "client"): "clientns",
           ("peltari", "convertible"): "conv", ("validator", "_env"): "env"}

MEANING = {
    "env": {"calendar_dt": NOW},
    "bond": {"type": "CONVERTIBLE", "conversion_start_date": datetime.datetime(2024, 1, 1),
             "conversion_end_date": datetime.datetime(2024, 12, 31), "total_issue_size": 1000.0, "issue_price": 100.0},
    "stock": {"type": "CS", "total_issue_size": 5e6, "issue_price": 1.0},
    "open_order": {"order_book_id": BOND, "side": "BUY", "position_effect": "OPEN", "position_direction": "LONG",
                   "quantity": 7},
    "conversion": {"order_book_id": BOND, "side": "CONVERT_STOCK", "position_effect": "EXERCISE",
                   "position_direction": "LONG", "quantity": 10},
    "put": {"order_book_id": BOND, "side": "SELL", "position_effect": "EXERCISE", "position_direction": "LONG",
            "quantity": 10},
    "stock_order": {"order_book_id": STOCK, "side": "BUY", "position_effect": "OPEN", "position_direction": "LONG",
                    "quantity": 100},
    "close_order": {"order_book_id": BOND, "side": "SELL", "position_effect": "CLOSE", "position_direction": "LONG",
                    "quantity": 1},
    "position": {"quantity": 4},
}

# How a role's class is made: each kind keeps its instances' attributes
# differently (a dict the interpreter manages or not, at a fixed or a
# negative offset, slots, a module's dict). Hypothesis draws the first
# element of a list most: first the kind whose dict no CPython manages, so
# that every kind of remembered read applies to it on every version.
CLASS_KINDS = ["namespace", "plain", "slots", "partial", "tuple", "slots, no dict", "module"]
# The kinds whose instance dict the compiled modules read themselves on this
# version (from 3.11 a dict the interpreter manages takes the generic read,
# and from 3.12 so does a tuple subclass's); half the draws come from these.
OWN_DICT_KINDS = ["namespace", "partial"] + (["tuple"] if sys.version_info < (3, 12) else []) + (
    ["plain", "slots"] if sys.version_info < (3, 11) else [])

# What a type can hold under a name.
HOLDS = ["property", "data descriptor", "non-data descriptor", "plain value", "own slot", "foreign slot", "function",
         "staticmethod", "classmethod", "functools.partial", "lru_cache", "enum member", "property subclass", "nothing"]
if sys.version_info[:2] == (3, 10):
    # 3.10's own LOAD_ATTR cache remembers any member descriptor as a slot
    # offset, without the check of the member's class that its __get__
    # makes: once warm, the twin reads whatever lies at that offset of a
    # foreign instance (a SimpleNamespace subclass's dict, say) where the
    # language raises TypeError. The twin would be wrong.
    HOLDS.remove("foreign slot")

ENUMS = {"INSTRUMENT_TYPE": ["CONVERTIBLE", "CS"], "POSITION_EFFECT": ["EXERCISE", "OPEN", "CLOSE"],
         "SIDE": ["CONVERT_STOCK", "SELL", "BUY"]}
ENUM_OF_FIELD = {"type": "INSTRUMENT_TYPE", "position_effect": "POSITION_EFFECT", "side": "SIDE"}
ENUM_VARIANTS = ["enum", "EnumMeta enum", "class"]

GLOBALS = {
    "INSTRUMENT_TYPE": ENUM_VARIANTS + ["builtin"], "POSITION_EFFECT": ENUM_VARIANTS + ["builtin"],
    "SIDE": ENUM_VARIANTS + ["builtin"], "get_conversion_price": ["prices", "no prices", "builtin"],
    "user_system_log": ["log", "builtin"], "pd": ["pandas", "module", "builtin"], "peltari": ["client", "nothing"],
    "PERMISSION_ERROR": ["Denied", "None", "builtin"],
}
VALIDATOR_GLOBALS = ["INSTRUMENT_TYPE", "POSITION_EFFECT", "SIDE", "get_conversion_price", "user_system_log", "pd",
                     "peltari"]
DUMMY_GLOBALS = ["INSTRUMENT_TYPE", "peltari", "PERMISSION_ERROR"]
FIRST_VARIANT = {name: variants[0] for name, variants in GLOBALS.items()}

MISSING = object()
ACTIVE = None  # the world whose step runs: the builtins both share answer to it


def meaning_of(value):
    if issubclass(type(value), Thing):
        return value._meaning
    if issubclass(type(value), enum.Enum):
        return value.name
    return value


def scrub(text):
    return re.sub(r"0x[0-9a-fA-F]+", "0x?", text)


class Thing(object):
    """A host value (or callable host object): what is done with it is noted
    in its world's log under its label, which says where it was stored."""

    def __init__(self, world, label, meaning=None, method=None):
        self._world = world
        self._label = label
        self._meaning = meaning
        self._method = method  # the host method it stands for, when called

    def _note(self, op, other):
        self._world.note(op, self._label, self._world.describe(other))

    def __eq__(self, other):
        self._note("==", other)
        return self._meaning == meaning_of(other)

    def __ne__(self, other):
        self._note("!=", other)
        return self._meaning != meaning_of(other)

    def __lt__(self, other):
        self._note("<", other)
        return self._meaning < meaning_of(other)

    def __le__(self, other):
        self._note("<=", other)
        return self._meaning <= meaning_of(other)

    def __gt__(self, other):
        self._note(">", other)
        return self._meaning > meaning_of(other)

    def __ge__(self, other):
        self._note(">=", other)
        return self._meaning >= meaning_of(other)

    __hash__ = object.__hash__

    def __bool__(self):
        self._world.note("bool", self._label)
        return bool(self._meaning)

    def __format__(self, spec):
        self._world.note("format", self._label)
        return format(self._meaning, spec)

    def __truediv__(self, other):
        self._note("/", other)
        return self._meaning / meaning_of(other)

    def __rtruediv__(self, other):
        self._note("r/", other)
        return meaning_of(other) / self._meaning

    def __sub__(self, other):
        self._note("-", other)
        return self._meaning - meaning_of(other)

    def __rsub__(self, other):
        self._note("r-", other)
        return meaning_of(other) - self._meaning

    def date(self):
        self._world.note("call", self._label + ".date")
        return self._meaning.date()

    def __call__(self, *args):
        return self._world.call(self._label, self._method, args)

    def __repr__(self):
        return self._label


# The protocol methods a descriptor class gains and loses.
def descriptor_get(self, obj, owner=None):
    if obj is None:
        return self
    world = self._world
    role, name = self._cell
    world.note("get", self._label, world.label(obj))
    return world.answer(obj, role, name, self._label)


def descriptor_set(self, obj, value):
    self._world.note("set", self._label, self._world.label(obj))


def descriptor_delete(self, obj):
    self._world.note("delete", self._label, self._world.label(obj))


PROTOCOL = {"__get__": descriptor_get, "__set__": descriptor_set, "__delete__": descriptor_delete}


class HostProperty(property):
    """A property subclass, as hosts mark some fields."""


class RaisingKey(object):
    """An instance dict key with the hash of `name` whose comparisons raise,
    once it is in place (putting it there compares it too)."""

    def __init__(self, name):
        self.name = name
        self.armed = False

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if self.armed:
            raise Boom("a key of the instance dict compared with %r" % (other,))
        return self is other

    __ne__ = object.__ne__

    def __repr__(self):
        return "RaisingKey(%r)" % (self.name,)


def neutral_price(order_book_id, date):
    return ACTIVE.call("builtins.get_conversion_price", "price", (order_book_id, date))


class NeutralLog(object):
    def warning(self, *args):
        return ACTIVE.call("builtins.user_system_log.warning", "warning", args)


# What a builtin of a module-global's name is: the same object for both
# worlds (they share the builtins), answering to the one whose step runs.
NEUTRAL = {
    "INSTRUMENT_TYPE": host_const.INSTRUMENT_TYPE, "POSITION_EFFECT": host_const.POSITION_EFFECT,
    "SIDE": host_const.SIDE, "get_conversion_price": neutral_price, "user_system_log": NeutralLog(), "pd": pd,
    "PERMISSION_ERROR": Denied("not granted (builtin)"),
}


class World(object):
    """One host, for one implementation of both modules."""

    def __init__(self, implementation, kinds):
        self.validator_module, self.dummy_module = MODULES[implementation]
        self.log = []
        self.serial = 0
        self.names = {}  # id -> (object, label)
        self.answers = {}  # (storage, object label) -> what that storage gives for it
        self.descriptor_classes = []  # newest last
        self.members = {}  # (role, name) -> the member of the role class's own slot
        self.kinds = dict(kinds, validator="validator")
        self.classes = {}  # role -> (class, subclass)
        self.switch = {}  # object label -> the two classes its __class__ switches between
        self.objects = {}
        self.keep = []  # what was replaced, alive as long as the world
        self.saved = {}  # (module, name) -> value before the world bound it
        self.builtins = set()
        for role in ROLES:
            self.build_role(role)
        for role in ROLES:
            self.fill_role(role)
        self.build_validator()
        self.build_enums()
        for name, variant in FIRST_VARIANT.items():
            self.bind_global(name, variant)

    # ------------------------------------------------------------ the log

    def note(self, *event):
        self.log.append(event)

    def register(self, obj, label):
        self.names[id(obj)] = (obj, label)
        return obj

    def label(self, obj):
        entry = self.names.get(id(obj))
        return entry[1] if entry is not None and entry[0] is obj else "<%s>" % type(obj).__name__

    def describe(self, value):
        entry = self.names.get(id(value))
        if entry is not None and entry[0] is value:
            return entry[1]
        kind = type(value)
        if issubclass(kind, Thing):
            return value._label
        if issubclass(kind, enum.Enum):
            return "%s.%s" % (self.label(kind) if id(kind) in self.names else kind.__name__, value.name)
        if kind in (tuple, list):
            return kind(self.describe(v) for v in value)
        if kind is str:
            return scrub(value)  # a message may show an object's repr
        if kind in (int, bool, type(None), datetime.datetime, datetime.date):
            return value
        if kind is float:
            return value if value == value else "nan"
        if kind is types.MethodType:
            return "<bound %s of %s>" % (self.describe(value.__func__), self.describe(value.__self__))
        if kind is types.FunctionType:
            return "<function %s>" % value.__name__
        if issubclass(kind, type):
            return "<class %s>" % value.__name__
        return "<%s>" % kind.__name__

    # ------------------------------------------------------------ what storages answer

    def call(self, label, method, args):
        """A host method's answer, or a host value called."""
        self.note("call", label, self.describe(args))
        if method == "instruments":
            return self.objects["bond" if any(meaning_of(a) == BOND for a in args) else "stock"]
        if method == "get_position":
            return self.objects["position"]
        if method == "get_client":
            return self.objects["client"]
        if method == "execute":
            return list(LISTED)
        if method == "get_put_info":
            return PUT_WINDOWS if any(meaning_of(a) == BOND for a in args) else None
        if method == "price":
            return 5.5
        if method == "isnull":
            return pd.isnull(meaning_of(args[0]))
        return None

    def stored(self, label, name, where):
        """A new value for `name`, stored on the object itself (its dict or slot)."""
        role = ROLE_OF[label]
        if (role, name) in TARGETS:
            return self.objects[TARGETS[role, name]]
        self.serial += 1
        tag = "%s.%s@%s%d" % (label, name, where, self.serial)
        if name in METHODS.get(role, ()):
            return Thing(self, tag, method=name)
        return Thing(self, tag, MEANING.get(label, {}).get(name))

    def answer(self, obj, role, name, storage):
        """What a storage on a class (a getter, a descriptor, a hook) gives for `obj`."""
        if (role, name) in TARGETS:
            return self.objects[TARGETS[role, name]]
        label = self.label(obj)
        key = (storage, label)
        if key not in self.answers:
            method = name if name in METHODS.get(role, ()) else None
            self.answers[key] = Thing(self, "%s[%s]" % (storage, label), MEANING.get(label, {}).get(name), method)
        return self.answers[key]

    # ------------------------------------------------------------ building

    def build_role(self, role):
        """The role's class and subclass, and its objects; slots of its own
        are taken out of the class, so that its instances' dicts answer."""
        kind = self.kinds[role]
        names = FIELDS[role] + METHODS.get(role, [])
        namespace = {}
        if kind == "slots":
            namespace["__slots__"] = tuple(names) + ("__dict__",)
        elif kind in ("slots, no dict", "namespace", "partial"):
            namespace["__slots__"] = tuple(names)
        base = {"namespace": types.SimpleNamespace, "tuple": tuple, "partial": functools.partial,
                "module": types.ModuleType}.get(kind, object)
        title = role.capitalize()
        cls = type(title, (base,), namespace)
        sub = type(title + "Sub", (cls,), {})
        self.classes[role] = (cls, sub)
        self.register(cls, title)
        self.register(sub, title + "Sub")
        for name in names:
            member = vars(cls).get(name)
            if member is not None:
                self.members[role, name] = member
                if kind != "slots, no dict" or name not in FIELDS[role]:
                    delattr(cls, name)  # until a change puts it back
        for label in OBJECTS[role]:
            if kind == "tuple":
                obj = cls(())
            elif kind == "partial":
                obj = cls(int)
            elif kind == "module":
                obj = types.ModuleType(label)
            else:
                obj = cls()
            self.objects[label] = self.register(obj, label)
            self.switch[label] = (types.ModuleType if kind == "module" else cls, sub)
            if kind == "module" and sys.version_info >= (3, 14):
                # From 3.14 the interpreter's own read of an exact module's
                # attribute goes on answering its dict after __class__ makes
                # it a subclass's instance with a data descriptor of the
                # name: the twin would be wrong.
                self.switch[label] = (types.ModuleType, types.ModuleType)

    def fill_role(self, role):
        """Each object's own values (once every object exists, as some are
        other objects), and the methods on the class."""
        kind = self.kinds[role]
        names = FIELDS[role] + METHODS.get(role, [])
        for label in OBJECTS[role]:
            obj = self.objects[label]
            for name in names:
                member = self.members.get((role, name))
                if member is not None:
                    member.__set__(obj, self.stored(label, name, "slot"))
                if kind != "slots, no dict" and (name in FIELDS[role] or kind == "module"):
                    vars(obj)[name] = self.stored(label, name, "dict")
        for name in METHODS.get(role, []):
            self.holds(role, name, "function")

    def build_validator(self):
        world = self
        base = self.validator_module.ConvertibleValidator

        def _can_submit_open_order(this, order):
            return world.call("ValidatorSub._can_submit_open_order", None, (this, order))

        cls = type(base)("Validator", (base,), {})
        sub = type(base)("ValidatorSub", (cls,), {"_can_submit_open_order": _can_submit_open_order})
        self.classes["validator"] = (cls, sub)
        self.register(cls, "Validator")
        self.register(sub, "ValidatorSub")
        self.objects["validator"] = self.register(cls(self.objects["env"]), "validator")
        self.switch["validator"] = (cls, sub)

    def build_enums(self):
        world = self

        class Meta(enum.EnumMeta):
            pass

        class PlainMeta(type):
            pass

        self.metatypes = {"enum metatype": Meta, "class metatype": PlainMeta}
        self.enums = {}
        self.originals = {}
        for name, members in ENUMS.items():
            for variant, meta in (("enum", Meta), ("EnumMeta enum", enum.EnumMeta)):
                bases = (host_const._ConstEnum,)
                namespace = meta.__prepare__(name, bases)
                for member in members:
                    namespace[member] = member
                self.enums[name, variant] = self.register(meta(name, bases, namespace), "%s@%s" % (name, variant))
            namespace = {m: Thing(world, "%s.%s@class" % (name, m), m) for m in members}
            self.enums[name, "class"] = self.register(PlainMeta(name, (object,), namespace), name + "@class")
            for variant in ENUM_VARIANTS:
                cls = self.enums[name, variant]
                for member in members:
                    self.originals[name, variant, member] = vars(cls)[member]
        self.tag = enum.Enum("Tag", ["TAG"])

    # ------------------------------------------------------------ changes

    def holds(self, role, name, kind, level="class", pads=0):
        cls = self.classes[role][level == "subclass"]
        self.serial += 1
        storage = "%s.%s@%s%d" % (cls.__name__, name, kind, self.serial)
        if kind == "nothing":
            if name in vars(cls):
                self.keep.append(vars(cls)[name])
                delattr(cls, name)
            return None
        value = self.class_value(role, name, kind, storage, pads)
        if value is MISSING:
            return "no slot of its own"
        self.keep.append(vars(cls).get(name))
        setattr(cls, name, value)
        return None

    def class_value(self, role, name, kind, storage, pads):
        world = self

        def function(*args):
            return world.call(storage, name, args)

        function.__name__ = storage
        if kind == "plain value":
            if (role, name) in TARGETS:
                return self.objects[TARGETS[role, name]]
            return self.descriptor(role, name, storage, ())
        if kind == "data descriptor":
            return self.descriptor(role, name, storage, ("__get__", "__set__"))
        if kind == "non-data descriptor":
            return self.descriptor(role, name, storage, ("__get__",))
        if kind in ("property", "property subclass"):
            def get(obj):
                world.note("get", storage, world.label(obj))
                return world.answer(obj, role, name, storage)
            return (property if kind == "property" else HostProperty)(get)
        if kind == "own slot":
            return self.members.get((role, name), MISSING)
        if kind == "foreign slot":
            foreign = type("Foreign", (object,), {"__slots__": tuple("pad%d" % i for i in range(pads)) + (name,)})
            self.keep.append(foreign)
            return vars(foreign)[name]
        if kind == "function":
            return function
        if kind == "staticmethod":
            return staticmethod(function)
        if kind == "classmethod":
            return classmethod(function)
        if kind == "functools.partial":
            return functools.partial(function, "partial")
        if kind == "lru_cache":
            return functools.lru_cache(None)(function)
        if kind == "enum member":
            if name in ENUM_OF_FIELD:
                return self.originals[ENUM_OF_FIELD[name], "enum", MEANING[OBJECTS[role][0]][name]]
            return self.tag.TAG
        raise AssertionError(kind)

    def descriptor(self, role, name, storage, protocol):
        """An instance of a class of its own, which has the given protocol methods."""
        cls = type("Descriptor%d" % self.serial, (Thing,), {p: PROTOCOL[p] for p in protocol})
        self.descriptor_classes.append(cls)
        method = name if name in METHODS.get(role, ()) else None
        descriptor = cls(self, storage, MEANING.get(OBJECTS[role][0], {}).get(name), method)
        descriptor._cell = (role, name)
        return descriptor

    def during_read(self, role, name, then, retag):
        """A property whose getter makes a change the first time it runs,
        then, if `retag`, reads the object's class (which gives a type its
        tag again), before it answers."""
        world = self
        cls = self.classes[role][0]
        self.serial += 1
        storage = "%s.%s@changing property%d" % (cls.__name__, name, self.serial)
        pending = [then if not isinstance(then, str) else Holds(role, name, then)]

        def get(obj):
            world.note("get", storage, world.label(obj))
            if pending:
                change = pending.pop()
                world.note("change", repr(change), change.apply(world))
                if retag:
                    obj.__class__
            return world.answer(obj, role, name, storage)

        self.keep.append(vars(cls).get(name))
        setattr(cls, name, property(get))

    def hook(self, target, dunder, present):
        world = self
        if target in self.metatypes:
            cls = self.metatypes[target]
        else:
            cls = self.classes[target][0]
        if not present:
            if dunder in vars(cls):
                self.keep.append(vars(cls)[dunder])
                delattr(cls, dunder)
            return
        if dunder == "__getattribute__":
            def hook(this, name):
                world.note("getattribute", world.label(this), name)
                return super(cls, this).__getattribute__(name)
        elif target in self.metatypes:
            inherited = getattr(enum.EnumMeta, "__getattr__", None) if target == "enum metatype" else None

            def hook(this, name):
                world.note("getattr", world.label(this), name)
                if inherited is not None:
                    return inherited(this, name)
                raise AttributeError(name)
        else:
            def hook(this, name):
                world.note("getattr", world.label(this), name)
                if name in FIELDS[target] + METHODS.get(target, []):
                    return world.answer(this, target, name, cls.__name__ + ".__getattr__")
                raise AttributeError(name)
        self.keep.append(vars(cls).get(dunder))
        setattr(cls, dunder, hook)

    def bind_global(self, name, variant):
        world = self
        if name in ENUMS:
            value = NEUTRAL[name] if variant == "builtin" else self.enums[name, variant]
        elif name == "get_conversion_price":
            def get_conversion_price(order_book_id, date):
                return world.call("get_conversion_price", "price" if variant == "prices" else None,
                                  (order_book_id, date))
            value = get_conversion_price
        elif name == "user_system_log":
            value = self.objects["log"]
        elif name == "pd":
            value = pd
            if variant == "module":
                value = types.ModuleType("pd")
                value.isnull = lambda obj: world.call("pd.isnull", "isnull", (obj,))
        elif name == "peltari":
            value = self.objects["peltari"] if variant == "client" else MISSING
        else:
            value = Denied("not granted") if variant == "Denied" else None
        if variant == "builtin":
            value = MISSING
            self.builtins.add(name)
            builtins.__dict__[name] = NEUTRAL[name]
        for module, names in ((self.validator_module, VALIDATOR_GLOBALS), (self.dummy_module, DUMMY_GLOBALS)):
            if name in names:
                self.saved.setdefault((module, name), module.__dict__.get(name, MISSING))
                if value is MISSING:
                    module.__dict__.pop(name, None)
                else:
                    setattr(module, name, value)

    def close(self):
        for (module, name), value in self.saved.items():
            if value is MISSING:
                module.__dict__.pop(name, None)
            else:
                setattr(module, name, value)
        for name in self.builtins:
            if builtins.__dict__.get(name, None) is NEUTRAL[name]:
                del builtins.__dict__[name]
        self.validator_module.ConvertibleValidator._get_put_info.cache_clear()


# ---------------------------------------------------------------- the changes, as values a step takes

class Change(object):
    """A change to a world, applied alike to both; its repr is the Python
    that makes it, for the program hypothesis prints."""

    fields = ()
    defaults = {}

    def __init__(self, *args, **kwargs):
        values = dict(self.defaults, **dict(zip(self.fields, args)), **kwargs)
        for name in self.fields:
            setattr(self, name, values[name])

    def __repr__(self):
        shown = [repr(getattr(self, f)) for f in self.fields if f not in self.defaults]
        shown += ["%s=%r" % (f, getattr(self, f)) for f in self.fields
                  if f in self.defaults and getattr(self, f) != self.defaults[f]]
        return "%s(%s)" % (type(self).__name__, ", ".join(shown))



class Holds(Change):
    """The role's class (or its subclass) holds `kind` under `name`."""

    fields = ("role", "name", "kind", "level", "pads")
    defaults = {"level": "class", "pads": 0}

    def apply(self, world):
        return world.holds(self.role, self.name, self.kind, self.level, self.pads)


class DuringRead(Change):
    """The role's class holds a property under `name` whose getter, the first
    time it runs, makes the role's class hold `then` (a kind) under that name,
    or makes the change `then`."""

    fields = ("role", "name", "then", "retag")
    defaults = {"retag": True}

    def apply(self, world):
        return world.during_read(self.role, self.name, self.then, self.retag)


class Gains(Change):
    """The class of a descriptor or plain value a type held (the world's
    `which`-th such class) gains or loses a protocol method (or two)."""

    fields = ("dunder", "present", "which")

    def apply(self, world):
        cls = world.descriptor_classes[self.which]
        for dunder in self.dunder.split(" and "):
            if self.present:
                setattr(cls, dunder, PROTOCOL[dunder])
            elif dunder in vars(cls):
                delattr(cls, dunder)
        return None


class Entry(Change):
    """The object's own dict gets a new value under `name`, or loses it."""

    fields = ("object", "name", "present")
    defaults = {"present": True}

    def apply(self, world):
        obj = world.objects[self.object]
        try:
            entries = vars(obj)
        except TypeError as e:
            return str(e)
        if self.present:
            entries[self.name] = world.stored(self.object, self.name, "dict")
        else:
            entries.pop(self.name, None)
        return None


class BadKey(Change):
    """The object's own dict gets (or loses) a key with the hash of `name`
    whose comparisons raise."""

    fields = ("object", "name", "present")
    defaults = {"present": True}

    def apply(self, world):
        try:
            entries = vars(world.objects[self.object])
        except TypeError as e:
            return str(e)
        if self.present:
            key = RaisingKey(self.name)
            entries[key] = None
            key.armed = True
        else:
            for key in [k for k in entries if type(k) is RaisingKey]:
                key.armed = False
                del entries[key]
        return None


class Slot(Change):
    """The object's own slot of `name` is given a new value, or emptied."""

    fields = ("object", "name", "present")
    defaults = {"present": True}

    def apply(self, world):
        member = world.members.get((ROLE_OF[self.object], self.name))
        if member is None:
            return "no slot"
        obj = world.objects[self.object]
        if self.present:
            member.__set__(obj, world.stored(self.object, self.name, "slot"))
        else:
            try:
                member.__delete__(obj)
            except AttributeError as e:
                return str(e)
        return None


class SwitchClass(Change):
    """The object's __class__ switches between its class and the subclass
    (for the validator, one that overrides _can_submit_open_order)."""

    fields = ("object",)

    def apply(self, world):
        obj = world.objects[self.object]
        first, second = world.switch[self.object]
        try:
            obj.__class__ = second if type(obj) is first else first
        except TypeError as e:
            return str(e)
        return None


class Hook(Change):
    """__getattr__ or __getattribute__ added to (or removed from) a role's
    class, or the metatype of the enumerations or of the plain classes that
    stand in for them."""

    fields = ("target", "dunder", "present")
    defaults = {"present": True}

    def apply(self, world):
        return world.hook(self.target, self.dunder, self.present)


class Global(Change):
    """A module global of both modules rebound: an enumeration, the plain
    class in its place, or a builtin of that name instead; and so on."""

    fields = ("name", "variant")

    def apply(self, world):
        return world.bind_global(self.name, self.variant)


class Member(Change):
    """A member of an enumeration (or of its plain stand-in) rebound in or
    removed from the class dict, past the enumeration's own guard."""

    fields = ("enum", "variant", "member", "action")

    def apply(self, world):
        cls = world.enums[self.enum, self.variant]
        members = ENUMS[self.enum]
        if self.action == "removed":
            if self.member in vars(cls):
                type.__delattr__(cls, self.member)
            return None
        if self.action == "restored":
            value = world.originals[self.enum, self.variant, self.member]
        elif self.action == "swapped":
            other = members[(members.index(self.member) + 1) % len(members)]
            value = world.originals[self.enum, self.variant, other]
        else:
            world.serial += 1
            value = Thing(world, "%s.%s@rebound%d" % (self.enum, self.member, world.serial), self.member)
        type.__setattr__(cls, self.member, value)
        return None


class ClearTypeCache(Change):
    def apply(self, world):
        clear_type_cache()


class RedrawTag(Change):
    """Up to 3.10: the tag counter restarted and driven on until the role's
    class (or its subclass) draws again the tag it had last, whose number
    the type keeps while the tag is invalid: what was remembered under it,
    before a change to the class, must not hold again."""

    fields = ("role", "sub")

    def apply(self, world):
        # The counter is the interpreter's, shared by both worlds: driven for
        # the compiled modules' classes only, after which the models' reads
        # meet a restarted counter too, which the interpreter's own cache
        # follows.
        if world.validator_module is validator:
            cls = world.classes[self.role][self.sub]
            tag = version_tag(cls)
            if 0 < tag < 5000:  # some 20 ms at most; after a restart the tags are small
                restart_tags_until(cls, tag)


class Exhaust(Change):
    """The role's class changed a thousand times over: from 3.12 it has no
    tag left, and keeps none."""

    fields = ("role",)

    def apply(self, world):
        cls = world.classes[self.role][0]
        for i in range(1100):
            setattr(cls, "_spin", i)
            getattr(cls, "_spin")
        delattr(cls, "_spin")


ALL_ROLES = ROLES + ["validator"]
# The names most read first: hypothesis draws the first ones most.
CELLS = [("ins", "type"), ("order", "order_book_id"), ("order", "position_effect"), ("env", "data_proxy"),
         ("validator", "_env"), ("proxy", "instruments"), ("order", "side"), ("env", "calendar_dt"),
         ("ins", "conversion_start_date"), ("ins", "conversion_end_date"), ("ins", "total_issue_size"),
         ("ins", "issue_price"), ("order", "quantity"), ("order", "position_direction"), ("env", "portfolio"),
         ("portfolio", "get_position"), ("position", "quantity"), ("log", "warning"), ("peltari", "client"),
         ("peltari", "convertible"), ("clientns", "get_client"), ("client", "execute"), ("conv", "get_put_info")]
assert sorted(CELLS) == sorted((r, n) for r in ALL_ROLES for n in FIELDS[r] + METHODS.get(r, []))
OWN = ["entry", "no entry", "bad key", "no bad key", "slot", "empty slot"]
if sys.version_info >= (3, 11):
    # The specialising interpreter's own attribute reads can leave a key's
    # error set (the next call then raises SystemError "... returned a
    # result with an exception set"): the twin would be wrong. Seen on 3.11
    # to 3.13 with nothing of the name on the type, and on 3.15 once.
    OWN = OWN[:2] + OWN[4:]
SWITCHED = ["bond", "open_order", "conversion", "put", "position", "validator", "env", "proxy", "peltari", "client"]
PLACEHOLDER_READS = ["listing", "type", "symbol", "exchange"]

# Changes that name no cell.
unaimed = st.one_of(
    st.builds(Hook, st.sampled_from(ALL_ROLES + ["enum metatype", "class metatype"]),
              st.sampled_from(["__getattr__", "__getattribute__"]), st.booleans()),
    st.sampled_from([Global(name, variant) for name, variants in GLOBALS.items() for variant in variants]),
    st.builds(lambda member, variant, action: Member(member[0], variant, member[1], action),
              st.sampled_from([(name, m) for name, members in ENUMS.items() for m in members]),
              st.sampled_from(ENUM_VARIANTS), st.sampled_from(["removed", "restored", "swapped", "rebound to a value"])),
    st.builds(SwitchClass, st.sampled_from(SWITCHED)),
    st.just(ClearTypeCache()),
    st.builds(Exhaust, st.sampled_from(ALL_ROLES)),
)
# Up to 3.10 a change may be followed by a restart of the tag counter that
# gives the class changed its tag of before again; tags are never reused
# from 3.11.
REDRAW = st.booleans() if sys.version_info < (3, 11) else st.just(False)
if sys.version_info < (3, 11):
    unaimed = unaimed | st.builds(RedrawTag, st.sampled_from(ALL_ROLES), st.integers(0, 1))


# ---------------------------------------------------------------- the machine

JOURNAL = None  # where each step is written before it runs, when set
STEPS = {"examples": 0, "steps": 0, "first parting": None}


def journal(line, start=False):
    if JOURNAL is not None:
        with open(JOURNAL, "w" if start else "a", encoding="utf-8") as f:
            f.write(line + "\n")


def journaled(rule_function):
    """Writes the step, as a line of the program, before it runs."""
    @functools.wraps(rule_function)
    def step(self, **kwargs):
        journal("state.%s(%s)" % (rule_function.__name__, ", ".join("%s=%r" % kv for kv in kwargs.items())))
        return rule_function(self, **kwargs)
    return step


class HostChanges(RuleBasedStateMachine):
    """Both worlds, driven alike; each step's outcome and log must agree.

    An example aims at a few of the names the modules read (`build`'s
    `aims`), and the changes to types and objects go to those, so that a
    change meets the reads and the other changes it matters to.
    """

    cells = Bundle("cells")
    descriptors = Bundle("descriptors")

    def __init__(self):
        super(HostChanges, self).__init__()
        self.worlds = []

    def both(self, action):
        global ACTIVE
        STEPS["steps"] += 1
        seen = []
        for world in self.worlds:
            ACTIVE = world
            start = len(world.log)
            try:
                outcome = ("returned", world.describe(action(world)))
            except Exception as e:  # the step's outcome, compared
                outcome = ("raised", type(e).__name__, scrub(str(e)))
            seen.append((outcome, world.log[start:]))
        ACTIVE = None
        (compiled, compiled_log), (model, model_log) = seen
        if (compiled, compiled_log) != (model, model_log):
            lines = ["the compiled modules and the models part:", "  compiled: %r" % (compiled,),
                     "  model:    %r" % (model,)]
            for i in range(max(len(compiled_log), len(model_log))):
                if compiled_log[i:i + 1] != model_log[i:i + 1]:
                    lines += ["  host log from event %d on:" % i,
                              "    compiled: %s" % compiled_log[i:i + 6], "    model:    %s" % model_log[i:i + 6]]
                    break
            if STEPS["first parting"] is None:
                STEPS["first parting"] = STEPS["examples"]
                print("host changes: a step first parted in example %d" % STEPS["examples"], file=sys.stderr)
            raise AssertionError("\n".join(lines))

    @initialize(target=cells, kinds=st.fixed_dictionaries({
        role: st.one_of(st.sampled_from(OWN_DICT_KINDS), st.sampled_from(CLASS_KINDS)) for role in ROLES}),
                aims=st.lists(st.sampled_from(CELLS), min_size=1, max_size=3, unique=True))
    def build(self, kinds, aims):
        STEPS["examples"] += 1
        journal("# example %d\nstate = HostChanges()" % STEPS["examples"], start=True)
        journal("state.build(kinds=%r, aims=%r)" % (kinds, aims))
        self.worlds = [World("compiled", kinds), World("model", kinds)]
        return multiple(*aims)

    @rule(target=descriptors, cell=cells, kind=st.sampled_from(HOLDS), level=st.sampled_from(["class", "subclass"]),
          pads=st.integers(0, 2), redraw=REDRAW)
    @journaled
    def hold(self, cell, kind, level, pads, redraw=False):
        made = len(self.worlds[0].descriptor_classes)
        self.both(Holds(*cell, kind, level=level, pads=pads if kind == "foreign slot" else 0).apply)
        if redraw:  # the class changed draws its tag of before the change again
            self.both(RedrawTag(cell[0], int(level == "subclass")).apply)
        if len(self.worlds[0].descriptor_classes) > made:
            return made  # the descriptor's class, by its place in each world
        return multiple()

    @rule(cell=cells, then=st.tuples(st.booleans(), st.sampled_from(HOLDS), unaimed).map(lambda t: t[1] if t[0] else t[2]),
          retag=st.booleans())
    @journaled
    def change_while_read(self, cell, then, retag):
        self.both(DuringRead(*cell, then, retag=retag).apply)

    @rule(descriptor=descriptors, dunder=st.sampled_from(sorted(PROTOCOL) + ["__get__ and __set__"]),
          present=st.booleans())
    @journaled
    def protocol(self, descriptor, dunder, present):
        self.both(Gains(dunder, present, descriptor).apply)

    @rule(cell=cells, what=st.sampled_from(OWN), nth=st.integers(0, 4))
    @journaled
    def own(self, cell, what, nth):
        role, name = cell
        label = OBJECTS[role][nth % len(OBJECTS[role])]
        change = {"entry": Entry, "no entry": Entry, "bad key": BadKey, "no bad key": BadKey, "slot": Slot,
                  "empty slot": Slot}[what]
        self.both(change(label, name, present=not what.startswith(("no ", "empty "))).apply)

    @rule(changes=st.lists(unaimed, min_size=1, max_size=2))
    @journaled
    def change(self, changes):
        for change in changes:
            self.both(change.apply)

    @rule(calls=st.lists(st.sampled_from(ORDERS + PLACEHOLDER_READS), min_size=1, max_size=3))
    @journaled
    def call(self, calls):
        """Rulings on orders, and placeholder listings and reads."""
        for call in calls:
            self.both(functools.partial(ruling_or_read, call))

    # Rulings are what a change shows in: a rule of their own besides, so that
    # they come about twice as often as any one kind of change.
    @rule(order=st.sampled_from(ORDERS))
    @journaled
    def rule_on(self, order):
        self.both(functools.partial(ruling_or_read, order))

    def teardown(self):
        journal("state.teardown()")
        for world in self.worlds:
            world.close()


def ruling_or_read(call, world):
    if call in ORDERS:
        return world.objects["validator"].can_submit_order(world.objects[call])
    if call == "listing":
        store = world.dummy_module.DummyInstrumentStore()
        return [(type(p).__name__, p.order_book_id) for p in store.get_all_instruments()]
    return getattr(world.dummy_module.DummyInstrument(BOND), call)


# ---------------------------------------------------------------- run in a child interpreter

STEP_COUNT = 60


def run(examples, seed_value, journal_path):
    """Runs the machine; 0 when no step parted, 3 when one did (hypothesis
    has printed the shortest program it found)."""
    global JOURNAL
    JOURNAL = journal_path
    machine = seed(seed_value)(HostChanges)
    # No deadline and no slowness check: each example builds two hosts'
    # classes, and the steps run between the draws, which under a sanitizer
    # or collector stress is slow by design. No database: a seed repeats a run.
    try:
        run_state_machine_as_test(machine, settings=settings(
            max_examples=examples, stateful_step_count=STEP_COUNT, deadline=None, database=None,
            suppress_health_check=[HealthCheck.too_slow]))
    except Exception:
        traceback.print_exc()
        return 3
    print("host changes: %(examples)d examples, %(steps)d steps, no step parted" % STEPS)
    return 0


def replay(path):
    """Runs a journal's program again: 0 when it ran through, 3 when a step
    parted, 4 when it failed otherwise."""
    with open(path, encoding="utf-8") as f:
        program = f.read()
    try:
        exec(program, dict(globals()))
    except AssertionError:
        traceback.print_exc()
        return 3
    except Exception:
        traceback.print_exc()
        return 4
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "run":
        sys.exit(run(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]))
    sys.exit(replay(sys.argv[2]))
