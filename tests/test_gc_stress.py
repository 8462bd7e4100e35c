"""A host that collects garbage inside every callback and replaces what it was.

Whenever a member of this host is read or called, every member of it gets a
fresh copy on its class, the old copies are left to reference cycles (so
only the collector frees them), and gc.collect() runs before the answer;
enum-like values rebind the module's global they came from in their __eq__.
A module that keeps a borrowed reference across a callback (a method looked
up on the type before its arguments are read, say) then uses freed memory,
reported under the sanitizers; one that keeps a stale lookup reads the wrong
copy of a member. The compiled module and its Python twin must give the same
verdicts, the same listing and the same trace of which copy answered.
"""

import gc
import types
import weakref

import pytest

from taloren.const import INSTRUMENT_TYPE, POSITION_EFFECT, SIDE

import taloren_mod_convertible.dummy as dummy
import taloren_mod_convertible.validator as validator
from dummy_doubles import python_generator
import hostile
import validator_model
from validator_doubles import ModuleNames, WarningLog


@pytest.fixture(autouse=True)
def frozen_heap():
    # Everything made before the test is left out of the collections, which
    # then cost what the test's own objects cost; what the test makes, and
    # what the modules make, is collected as usual.
    gc.collect()
    gc.freeze()
    yield
    gc.unfreeze()


class Fleeting(object):
    """Makes host members that are never the same twice. Each use of any of
    them puts a fresh copy of every member on its class, leaves the old
    copies to reference cycles (only the collector frees them) and collects
    before it answers: a member read before another callback runs survives
    only if its reader holds it. `log` gets one entry per use, naming the
    member and which copy of it answered."""

    def __init__(self, log):
        self.log = log
        self.members = []  # [class, name, "get" or "call", answer, copies made]
        self.dropped = []  # weak references to the copies replaced so far

    def kept(self):
        """How many replaced copies are still alive after a collection."""
        gc.collect()
        return sum(ref() is not None for ref in self.dropped)

    def _install(self, entry):
        cls, name, kind, answer, copy = entry
        entry[4] += 1
        label = cls.__name__ + "." + name
        fleeting = self
        if kind == "call":
            def member(obj, *args):
                fleeting.renew()
                fleeting.log.append(("call", label, copy))
                return answer(obj, *args)
            member.__name__ = name
        else:
            def fget(obj):
                fleeting.renew()
                fleeting.log.append(("get", label, copy))
                return answer(obj)
            member = property(fget)
        setattr(cls, name, member)

    def renew(self):
        for entry in self.members:
            old = entry[0].__dict__[entry[1]]
            holder = old if entry[2] == "call" else old.fget
            holder.cycle = [old, holder]   # old -> its function -> old
            self.dropped.append(weakref.ref(holder))
            self._install(entry)
        old = holder = None
        gc.collect()

    def add(self, cls, kind, name, answer):
        entry = [cls, name, kind, answer, 0]
        self.members.append(entry)
        self._install(entry)

    def object(self, label, props=(), methods=()):
        """An instance of a fresh class whose members are fleeting; values
        given as functions of the instance."""
        cls = type(label, (object,), {})
        for name, answer in dict(props).items():
            self.add(cls, "get", name, answer)
        for name, answer in dict(methods).items():
            self.add(cls, "call", name, answer)
        return cls()

    def namespace(self, label, members):
        return self.object(label, props={name: (lambda value: lambda obj: value)(value)
                                         for name, value in members.items()})


class Member(object):
    """An enum-like value: compares as the host member it wraps, and its
    __eq__ and __ne__ first rebind the module global `rebind` to a fresh
    fleeting namespace, leave the old one to a cycle and collect."""

    def __init__(self, fleeting, module, rebind, enum, member):
        self.fleeting, self.module, self.rebind, self.enum, self.member = fleeting, module, rebind, enum, member

    def _compare(self, op, other):
        old = getattr(self.module, self.rebind)
        fresh = self.fleeting.namespace(self.rebind, {m.name: m for m in self.enum})
        setattr(self.module, self.rebind, fresh)
        keep = [old]
        keep.append(keep)
        del old, keep
        gc.collect()
        self.fleeting.log.append((op, self.rebind, repr(self.member)))
        other = other.member if isinstance(other, Member) else other
        return (self.member == other) if op == "==" else (self.member != other)

    def __eq__(self, other):
        return self._compare("==", other)

    def __ne__(self, other):
        return self._compare("!=", other)

    __hash__ = object.__hash__


# ---------------------------------------------------------------- the validator


def fleeting_host(fleeting, module, env, order):
    """The stand-in host's env and `order`, rebuilt from fleeting members."""
    f = fleeting

    def field(source, name):
        value = getattr(source, name)
        return lambda obj: value

    def as_instrument(ins):
        fields = {name: field(ins, name) for name in (
            "order_book_id", "conversion_start_date", "conversion_end_date", "total_issue_size", "issue_price")}
        kind = ins.type
        fields["type"] = lambda obj: Member(f, module, "INSTRUMENT_TYPE", INSTRUMENT_TYPE, kind)
        return f.object("Instrument", props=fields)

    instruments = {oid: as_instrument(ins) for oid, ins in env.data_proxy._instruments.items()}
    positions = env.portfolio._positions

    def get_position(obj, order_book_id, direction):
        held = positions.get((order_book_id, direction))
        return f.object("Position", props={"quantity": lambda p: held.quantity if held else 0})

    proxy = f.object("DataProxy", methods={"instruments": lambda obj, oid: instruments[oid]})
    portfolio = f.object("Portfolio", methods={"get_position": get_position})
    now = env.calendar_dt
    host_env = f.object("Env", props={"data_proxy": lambda obj: proxy, "portfolio": lambda obj: portfolio,
                                      "calendar_dt": lambda obj: now})
    side, effect = order.side, order.position_effect
    host_order = f.object("Order", props={
        "order_book_id": field(order, "order_book_id"), "quantity": field(order, "quantity"),
        "position_direction": field(order, "position_direction"),
        "side": lambda obj: Member(f, module, "SIDE", SIDE, side),
        "position_effect": lambda obj: Member(f, module, "POSITION_EFFECT", POSITION_EFFECT, effect),
    })
    return host_env, host_order


def fleeting_client(fleeting):
    import peltari.convertible

    def get_put_info(obj, order_book_id, start, end):
        return peltari.convertible.get_put_info(order_book_id, start, end)

    convertible = fleeting.object("Convertible", methods={"get_put_info": get_put_info})
    return fleeting.object("Client", props={"convertible": lambda obj: convertible})


def rule_in_a_collecting_host(impl, index):
    env, orders = hostile.world()
    log = []
    fleeting = Fleeting(log)
    host_env, host_order = fleeting_host(fleeting, impl, env, orders[index])
    warnings = WarningLog()
    with ModuleNames(impl, get_conversion_price=hostile.conversion_price, user_system_log=warnings,
                     peltari=fleeting_client(fleeting), SIDE=SIDE, POSITION_EFFECT=POSITION_EFFECT,
                     INSTRUMENT_TYPE=INSTRUMENT_TYPE):
        impl.ConvertibleValidator._get_put_info.cache_clear()
        verdict = impl.ConvertibleValidator(host_env).can_submit_order(host_order)
        impl.ConvertibleValidator._get_put_info.cache_clear()
    # Nothing of the host is kept once the call is over.
    assert fleeting.dropped and fleeting.kept() == 0
    return verdict, warnings.texts, log


@pytest.mark.parametrize("index", range(len(hostile.world()[1])))
def test_rulings_in_a_host_that_collects_and_replaces_itself_at_every_callback(index):
    env, orders = hostile.world()
    with ModuleNames(validator_model, get_conversion_price=hostile.conversion_price, user_system_log=WarningLog()):
        plain = validator_model.ConvertibleValidator(env).can_submit_order(orders[index])
    model = rule_in_a_collecting_host(validator_model, index)
    compiled = rule_in_a_collecting_host(validator, index)
    assert model[0] is plain
    assert compiled == model


# ---------------------------------------------------------------- the placeholders


def placeholder_init(self, order_book_id):
    self.order_book_id = order_book_id


def collecting_listing(generator_of):
    """The listing from a client whose answer's __next__ is fleeting and
    also rebinds the module's DummyInstrument to a fresh class each step."""
    log = []
    fleeting = Fleeting(log)
    ids = ["110001.XSHG", "128001.XSHE", "110001.XSHG", "113002.XSHG"]
    remaining = iter(ids)
    made = []

    def step(obj):
        oid = next(remaining)
        # The class bound before is left to its own cycles (every class is one).
        dummy.DummyInstrument = type("Placeholder%d" % len(made), (object,), {"__init__": placeholder_init})
        made.append(None)
        return oid

    cls = type("Answer", (object,), {"__iter__": lambda self: self})
    fleeting.add(cls, "call", "__next__", step)
    answer = cls()
    client = fleeting.object("Client", methods={"execute": lambda obj, *args: answer})
    module = fleeting.object("Peltari", props={
        "client": lambda obj: fleeting.object("ClientModule", methods={"get_client": lambda o: client})})
    original = dummy.DummyInstrument
    with ModuleNames(dummy, peltari=module):
        try:
            got = [(type(i).__name__, i.order_book_id) for i in generator_of(dummy.DummyInstrumentStore())]
        finally:
            dummy.DummyInstrument = original
    assert fleeting.dropped and fleeting.kept() == 0
    return got, log


def test_a_listing_in_a_host_that_collects_and_replaces_itself_at_every_callback():
    compiled = collecting_listing(lambda store: store.get_all_instruments())
    model = collecting_listing(python_generator)
    assert compiled == model
    # Each item is made by the DummyInstrument bound when it is taken.
    assert compiled[0] == [("Placeholder0", "110001.XSHG"), ("Placeholder1", "128001.XSHE"),
                           ("Placeholder2", "110001.XSHG"), ("Placeholder3", "113002.XSHG")]


class Denied(Exception):
    pass


def test_class_creation_under_a_metaclass_whose_dir_collects_and_rebinds_raise_error(monkeypatch):
    monkeypatch.setattr(dummy, "PERMISSION_ERROR", Denied())
    monkeypatch.setattr(dummy, "raise_error", dummy.raise_error)
    blockers = []

    class Meta(dummy.DummyInstrumentMeta):
        def __dir__(cls):
            # A new raise_error for each class, in a cycle of its own, bound
            # while the class is being made; then a collection.
            def blocked(*args, **kwargs):
                raise Denied("blocked")
            blocked.me = blocked
            blockers.append(weakref.ref(blocked))
            dummy.raise_error = blocked
            del blocked
            gc.collect()
            return type.__dir__(cls)

    before = hostile.refcounts([dummy.DummyInstrument, Meta])

    def make():
        return Meta("Sub", (dummy.DummyInstrument,), {"own": property(lambda self: 1)})

    first, second = make(), make()
    assert len(blockers) == 2
    for cls, blocker in ((first, blockers[0]()), (second, blockers[1]())):
        assert vars(cls)["own"].fget is blocker
        assert vars(cls)["exchange"].fget is blocker
        assert "type" not in vars(cls) and "order_book_id" not in vars(cls)
        with pytest.raises(Denied):
            cls("110001.XSHG").exchange
    del first, second, cls
    after = hostile.refcounts([dummy.DummyInstrument, Meta])
    assert after == before


# ---------------------------------------------------------------- a lazy answer that cleans up


def lazy_client(log, ids):
    """A client whose answer is a Python generator that, when closed or
    dropped, logs and collects: inside the store's generator's release."""
    def answer():
        try:
            for oid in ids:
                yield oid
        finally:
            log.append("answer closed")
            gc.collect()

    client = types.SimpleNamespace(execute=lambda *args: answer())
    return types.SimpleNamespace(client=types.SimpleNamespace(get_client=lambda: client))


def dropped(gen, log):
    next(gen)
    log.append("dropping")
    del gen
    log.append("dropped")


def closed(gen, log):
    next(gen)
    gen.close()
    log.append("closed")


def in_a_cycle(gen, log):
    next(gen)
    cycle = [gen]
    cycle.append(cycle)
    del gen, cycle
    log.append("collecting")
    gc.collect()
    log.append("collected")


def exhausted(gen, log):
    log.append(len(list(gen)))


@pytest.mark.parametrize("end", [dropped, closed, in_a_cycle, exhausted], ids=lambda f: f.__name__)
def test_a_listing_whose_lazy_answer_collects_as_it_is_released(monkeypatch, end):
    logs = []
    for make in (lambda store: store.get_all_instruments(), python_generator):
        log = []
        monkeypatch.setattr(dummy, "peltari", lazy_client(log, ["110001.XSHG", "128001.XSHE"]))
        end(make(dummy.DummyInstrumentStore()), log)
        gc.collect()
        logs.append(log)
    compiled, python = logs
    assert compiled == python
