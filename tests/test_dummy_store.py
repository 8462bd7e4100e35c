"""DummyInstrumentStore and the lazy generator that get_all_instruments returns.

The behaviour tests run on the compiled module and on its Python twin, whose
method is a real Python generator (`dummy_impl`). Where the answer is
whatever the running interpreter's generators do (send/throw/close on a
fresh generator, bad arguments, warnings), the compiled generator is
compared with the twin's on the same scene; the differential test at the
end drives both with random sequences of operations, re-entry from inside
the body and failures at every point where the body calls out.
"""

import collections
import collections.abc
import gc
import re
import sys
import types
import warnings
import weakref

import pytest
from hypothesis import given, settings, strategies as st

import peltari.client
from taloren.model.instrument import Instrument

import taloren_mod_convertible.dummy as dummy

from dummy_doubles import (
    BOTH, IDS, REQUEST, ClientModule, gave, generator_of, ids_of, install_client,
)
from helpers import Boom, FailsToBuild

ALREADY_EXECUTING = ("raised", "ValueError", "generator already executing", "NoneType")
# On CPython 3.11 and 3.12, throw() and close() on a running Python generator
# can crash the interpreter (they look for a delegated iterator in the frame
# before checking that it runs), so the twin is not asked those there.
PYTHON_REENTRY_CRASHES = (3, 11) <= sys.version_info[:2] < (3, 13)


# ---------------------------------------------------------------- the store and its method


@pytest.mark.parametrize("call", [
    lambda cls: cls.get_all_instruments(),
    lambda cls: cls().get_all_instruments(1),
    lambda cls: cls().get_all_instruments(self=1),
    lambda cls: cls.get_all_instruments(None, extra=1),
])
def test_argument_errors_read_as_for_a_python_method(call):
    # Compiled-only, with the twin's Python method as the reference.
    compiled, model = [gave(lambda: call(module.DummyInstrumentStore)) for module in BOTH]
    assert compiled[:2] == ("raised", "TypeError")
    assert compiled == model


def test_the_store_itself_is_not_used(dummy_impl, client):
    client(["X"])
    assert ids_of(dummy_impl.DummyInstrumentStore.get_all_instruments(None)) == ["X"]


# ---------------------------------------------------------------- a generator object


def test_returns_a_new_generator_object_each_call(dummy_impl):
    store = dummy_impl.DummyInstrumentStore()
    gen = store.get_all_instruments()
    assert isinstance(gen, collections.abc.Generator) and isinstance(gen, collections.abc.Iterator)
    assert iter(gen) is gen
    assert (gen.__name__, gen.__qualname__) == ("get_all_instruments", "DummyInstrumentStore.get_all_instruments")
    assert re.fullmatch(r"<generator object DummyInstrumentStore\.get_all_instruments at 0x[0-9a-fA-F]+>", repr(gen))
    assert gen.gi_running is False and gen.gi_yieldfrom is None
    assert store.get_all_instruments() is not gen


def test_only_the_first_advance_calls_the_client(dummy_impl, monkeypatch):
    # Through the stand-in client, as the host would use it.
    monkeypatch.setattr(peltari.client, "calls", [])
    monkeypatch.setattr(peltari.client, "convertible_ids", ["110001.XSHG", "128001.XSHE"])
    gen = generator_of(dummy_impl)
    assert peltari.client.calls == []
    first = next(gen)
    assert peltari.client.calls == [("__internal__get_instrument_list", ("Convertible",))]
    rest = list(gen)
    assert len(peltari.client.calls) == 1
    assert [type(i) for i in [first] + rest] == [dummy_impl.DummyInstrument] * 2
    assert [i.order_book_id for i in [first] + rest] == ["110001.XSHG", "128001.XSHE"]


def test_send_none_is_a_first_request_too(dummy_impl, client):
    module = client()
    gen = generator_of(dummy_impl)
    assert gen.send(None).order_book_id == IDS[0]
    assert module.requests == [REQUEST]
    assert gen.send("ignored").order_book_id == IDS[1]


# Each case makes its answer anew, since iterators are used up.
@pytest.mark.parametrize("answer, expected", [
    (lambda: [], []),
    (lambda: ["A"], ["A"]),
    (lambda: ["A", "A", "B", "A"], ["A", "A", "B", "A"]),
    (lambda: ("B", "A"), ["B", "A"]),
    (lambda: iter(["C", "B"]), ["C", "B"]),
    (lambda: (i for i in "xyz"), ["x", "y", "z"]),
    (lambda: {"k": 1, "j": 2}, ["k", "j"]),
], ids=["empty", "one", "repeated", "tuple", "iterator", "generator", "dict"])
def test_yields_one_placeholder_per_item_in_the_answers_order(dummy_impl, client, answer, expected):
    module = client(answer())
    instances = list(generator_of(dummy_impl))
    assert [i.order_book_id for i in instances] == expected
    assert len({id(i) for i in instances}) == len(instances)
    assert module.requests == [REQUEST]


def test_an_empty_answer_ends_at_the_first_request(dummy_impl, client):
    module = client([])
    gen = generator_of(dummy_impl)
    pytest.raises(StopIteration, next, gen)
    pytest.raises(StopIteration, next, gen)
    assert module.requests == [REQUEST]


def test_client_module_read_at_the_first_request_only(dummy_impl, client):
    early = client(["early"])
    gen = generator_of(dummy_impl)
    late = client(["late"])  # replaced after the call, before the first request
    assert next(gen).order_book_id == "late"
    client(["too late"])
    assert ids_of(gen) == []
    assert (early.requests, late.requests) == ([], [REQUEST])


def test_two_generators_make_two_calls_each_when_first_advanced(dummy_impl, client):
    module = client(["A", "B"])
    first, second = generator_of(dummy_impl), generator_of(dummy_impl)
    assert module.requests == []
    next(second)
    assert len(module.requests) == 1
    assert ids_of(first) == ["A", "B"]
    assert len(module.requests) == 2
    assert ids_of(second) == ["B"]
    assert len(module.requests) == 2


def test_builds_through_the_current_dummy_instrument(dummy_impl, monkeypatch, client):
    client(["A", "B", "C"])
    gen = generator_of(dummy_impl)
    assert type(next(gen)) is dummy_impl.DummyInstrument
    monkeypatch.setattr(dummy_impl, "DummyInstrument", lambda order_book_id: ("built", order_book_id))
    assert list(gen) == [("built", "B"), ("built", "C")]


def test_dropped_or_closed_before_the_first_request_never_calls_the_client(dummy_impl, client):
    module = client()
    generator_of(dummy_impl)
    gen = generator_of(dummy_impl)
    assert gen.close() is None
    pytest.raises(StopIteration, next, gen)
    pytest.raises(StopIteration, gen.send, None)
    gc.collect()
    assert module.requests == []


# ---------------------------------------------------------------- failures in the body


class FailingIterator(object):
    """Answers `good` items, then raises `exc`."""

    def __init__(self, good, exc):
        self.items, self.exc = list(good), exc

    def __iter__(self):
        return self

    def __next__(self):
        if self.items:
            return self.items.pop(0)
        raise self.exc


class IterRaises(object):
    def __init__(self, exc):
        self.exc = exc

    def __iter__(self):
        raise self.exc


def builder_failing_on(bad, exc):
    # Stands in for DummyInstrument, whose own __init__ would find this
    # builder through the module global and refuse to run.
    def build(order_book_id):
        if order_book_id == bad:
            raise exc
        return Instrument({"order_book_id": order_book_id, "symbol": order_book_id})
    return build


def client_raising(exc):
    def get_client():
        raise exc
    return types.SimpleNamespace(client=types.SimpleNamespace(get_client=get_client))


# (name, setup, kinds of exception to raise): a setup takes the exception and
# gives the client module and a stand-in for DummyInstrument, or None.
FAILURES = [
    ("client module without client", lambda exc: (types.SimpleNamespace(), None), [None]),
    ("without get_client", lambda exc: (types.SimpleNamespace(client=types.SimpleNamespace()), None), [None]),
    ("client without execute", lambda exc: (types.SimpleNamespace(client=types.SimpleNamespace(
        get_client=lambda: types.SimpleNamespace())), None), [None]),
    ("answer not iterable", lambda exc: (ClientModule(None), None), [None]),
    ("get_client raises", lambda exc: (client_raising(exc), None), [Boom, StopIteration]),
    ("execute raises", lambda exc: (ClientModule(exc), None), [Boom, StopIteration]),
    ("iter raises", lambda exc: (ClientModule(IterRaises(exc)), None), [Boom, StopIteration]),
    ("iterator raises", lambda exc: (ClientModule(FailingIterator(["A"], exc)), None), [Boom]),
    ("instrument raises", lambda exc: (ClientModule(["A", "bad", "C"]), builder_failing_on("bad", exc)),
     [Boom, StopIteration]),
]


BODY_FAILURES = [
    pytest.param(setup, exc_type, id=name + ("" if exc_type is None else "-" + exc_type.__name__))
    for name, setup, exc_types in FAILURES for exc_type in exc_types
]


def _failing_run(module, monkeypatch, setup, exc_type):
    """Four advances of a generator whose body fails; what each gave."""
    exc = None if exc_type is None else exc_type("failure")
    client_module, builder = setup(exc)
    monkeypatch.setattr(module, "peltari", client_module)
    if builder is not None:
        monkeypatch.setattr(module, "DummyInstrument", builder)
    gen = generator_of(module)
    steps, raised = [], []
    for _ in range(4):
        try:
            steps.append(("yielded", next(gen).order_book_id))
        except BaseException as e:
            steps.append(("raised", type(e).__name__, str(e)))
            raised.append(e)
    return exc, steps, raised


@pytest.mark.parametrize("setup, exc_type", BODY_FAILURES)
def test_a_failure_in_the_body_ends_the_generator(dummy_impl, monkeypatch, setup, exc_type):
    exc, steps, raised = _failing_run(dummy_impl, monkeypatch, setup, exc_type)
    # Our own exception surfaces unchanged; a StopIteration of ours as
    # the RuntimeError that has it for cause.
    first = raised[0]
    if exc_type is StopIteration:
        assert type(first) is RuntimeError and str(first) == "generator raised StopIteration"
        assert first.__cause__ is exc
    elif exc_type is not None:
        assert first is exc
    assert steps[-1][:2] == ("raised", "StopIteration")


@pytest.mark.parametrize("setup, exc_type", BODY_FAILURES)
def test_a_failure_in_the_body_ends_the_generator_as_in_python(monkeypatch, setup, exc_type):
    results = []
    for module in BOTH:
        _, steps, raised = _failing_run(module, monkeypatch, setup, exc_type)
        results.append((steps, [type(e.__cause__).__name__ for e in raised]))
    assert results[0] == results[1]


def test_stop_iteration_from_the_answers_iterator_is_its_normal_end(dummy_impl, client):
    client(FailingIterator(["A"], StopIteration("done")))
    gen = generator_of(dummy_impl)
    assert ids_of(gen) == ["A"]


def test_instances_yielded_before_a_failure_stay_valid(dummy_impl, client):
    client(FailingIterator(["A", "B"], Boom("late")))
    gen = generator_of(dummy_impl)
    got = [next(gen), next(gen)]
    pytest.raises(Boom, next, gen)
    assert [i.order_book_id for i in got] == ["A", "B"] and got[0].type is dummy_impl.INSTRUMENT_TYPE.CONVERTIBLE


# ---------------------------------------------------------------- send, throw, close


FRESH_CASES = {
    "send value": lambda g: g.send(1),
    "throw class": lambda g: g.throw(Boom),
    "throw instance": lambda g: g.throw(Boom("thrown")),
    "throw GeneratorExit": lambda g: g.throw(GeneratorExit),
    "throw StopIteration": lambda g: g.throw(StopIteration),
    "throw StopIteration instance": lambda g: g.throw(StopIteration("thrown")),
    "close": lambda g: g.close(),
}


@pytest.mark.parametrize("name", list(FRESH_CASES))
def test_on_a_fresh_generator_as_in_python(monkeypatch, name):
    results = []
    for impl in BOTH:
        module = install_client(monkeypatch, impl, ["A"])
        gen = generator_of(impl)
        results.append([gave(lambda: FRESH_CASES[name](gen)), gave(lambda: next(gen)),
                        gave(lambda: next(gen)), len(module.requests)])
    assert results[0] == results[1]


def test_non_none_sent_to_a_fresh_generator_leaves_it_unstarted(dummy_impl, client):
    module = client(["A"])
    gen = generator_of(dummy_impl)
    with pytest.raises(TypeError) as info:
        gen.send(1)
    assert str(info.value) == "can't send non-None value to a just-started generator"
    assert module.requests == []
    assert next(gen).order_book_id == "A"


@pytest.mark.parametrize("advanced, requests", [(0, 0), (1, 1)], ids=["fresh", "suspended"])
def test_thrown_into_a_generator_ends_it(dummy_impl, client, advanced, requests):
    # A fresh generator ends without a client call, a suspended one where it stands.
    module = client(["A", "B"])
    gen = generator_of(dummy_impl)
    for _ in range(advanced):
        next(gen)
    exc = Boom("thrown")
    with pytest.raises(Boom) as info:
        gen.throw(exc)
    assert info.value is exc
    pytest.raises(StopIteration, next, gen)
    assert len(module.requests) == requests


@pytest.mark.parametrize("how", ["exhausted", "closed", "failed"])
def test_a_finished_generator(dummy_impl, client, how):
    module = client(["A"] if how != "failed" else Boom("failure"))
    gen = generator_of(dummy_impl)
    if how == "exhausted":
        list(gen)
    elif how == "closed":
        next(gen)
        gen.close()
    else:
        pytest.raises(Boom, next, gen)
    pytest.raises(StopIteration, next, gen)
    pytest.raises(StopIteration, gen.send, None)
    pytest.raises(StopIteration, gen.send, "value")
    assert gen.close() is None
    exc = Boom("thrown late")
    with pytest.raises(Boom) as info:
        gen.throw(exc)
    assert info.value is exc
    assert len(module.requests) == 1


@pytest.mark.parametrize("call", [
    lambda g: g.throw(),
    lambda g: g.throw(1),
    lambda g: g.throw(Boom, None, 1),
    lambda g: g.throw(Boom("x"), "value"),
    lambda g: g.throw(typ=Boom),
    lambda g: g.send(),
    lambda g: g.close(1),
])
def test_bad_arguments_are_refused_as_by_a_python_generator(monkeypatch, call):
    results = []
    for impl in BOTH:
        module = install_client(monkeypatch, impl, ["A"])
        gen = generator_of(impl)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            results.append((gave(lambda: call(gen)), gave(lambda: next(gen)), len(module.requests)))
    assert results[0][0][:2] == ("raised", "TypeError")
    assert results[0] == results[1]


@pytest.mark.parametrize("call", [
    lambda g: g.throw(Boom, "value"),
    lambda g: g.throw(Boom, Boom("value"), None),
])
def test_three_argument_throw_warns_where_python_does(monkeypatch, call):
    results = []
    for impl in BOTH:
        install_client(monkeypatch, impl, ["A"])
        gen = generator_of(impl)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            results.append((gave(lambda: call(gen)), [(w.category, str(w.message)) for w in caught]))
    assert results[0] == results[1]


# ---------------------------------------------------------------- re-entry


REENTRY = {
    "next": next,
    "send": lambda g: g.send(None),
    "throw": lambda g: g.throw(Boom("reentry")),
    "close": lambda g: g.close(),
}


class Hooked(object):
    """An answer whose iteration calls `hook` on the way in and for each item."""

    def __init__(self, items, hook):
        self.items, self.hook = items, hook

    def __iter__(self):
        self.hook("iter")
        for item in self.items:
            self.hook("next")
            yield item


@pytest.mark.parametrize("op", list(REENTRY))
@pytest.mark.parametrize("point", ["execute", "iter", "next", "init"])
def test_reentering_a_running_generator_raises_value_error(dummy_impl, monkeypatch, op, point):
    if dummy_impl is not dummy and op in ("throw", "close") and PYTHON_REENTRY_CRASHES:
        pytest.skip("throw() and close() on a running Python generator can crash CPython 3.11 and 3.12")
    seen = []
    box = []

    def hook(where):
        if where == point:
            gen = box[0]
            seen.append((gen.gi_running, gave(lambda: REENTRY[op](gen))))

    module = ClientModule(None)
    module.answer = Hooked(["A", "B"], hook)
    real_execute = module.execute
    module.execute = lambda *a, **k: (hook("execute"), real_execute(*a, **k))[1]
    real_init = Instrument.__init__

    def hooked_init(self, dic):
        hook("init")
        real_init(self, dic)

    monkeypatch.setattr(dummy_impl, "peltari", module)
    monkeypatch.setattr(Instrument, "__init__", hooked_init)
    gen = generator_of(dummy_impl)
    box.append(gen)
    assert ids_of(gen) == ["A", "B"]
    assert seen and all(s == (True, ALREADY_EXECUTING) for s in seen)
    assert gen.gi_running is False


# ---------------------------------------------------------------- references


def test_supports_weak_references(dummy_impl):
    gen = generator_of(dummy_impl)
    ref = weakref.ref(gen)
    assert ref() is gen
    del gen
    assert ref() is None


def test_holds_no_reference_to_the_store(monkeypatch):
    # Compiled-only: a Python generator's frame holds `self`.
    install_client(monkeypatch, dummy, ["A", "B"])
    store = dummy.DummyInstrumentStore()
    store_ref = weakref.ref(store)
    fresh, started = store.get_all_instruments(), store.get_all_instruments()
    next(started)
    del store
    assert store_ref() is None
    assert ids_of(fresh) == ["A", "B"] and ids_of(started) == ["B"]


class Item(str):
    """An order book id that can hold on to things."""


class CycleIterator(object):
    def __init__(self, items):
        self.items = items

    def __iter__(self):
        return self

    def __next__(self):
        return self.items.pop(0)


@pytest.mark.parametrize("through", ["iterator", "item"])
def test_a_cycle_through_a_suspended_generator_is_collected(dummy_impl, client, through):
    answer = CycleIterator([Item("A"), Item("B")])
    module = client(answer)
    gen = generator_of(dummy_impl)
    # The generator holds the answer's iterator and the item last taken.
    if through == "iterator":
        answer.gen = gen
    else:
        answer.items[0].gen = gen
    next(gen)
    ref = weakref.ref(gen)
    module.answer = None
    del gen, answer
    gc.collect()
    assert ref() is None


# ---------------------------------------------------------------- differential: against the Python generator


OPS = {
    "next": lambda g, keep: next(g),
    "send None": lambda g, keep: g.send(None),
    "send value": lambda g, keep: g.send(keep(object(), "sent")),
    "throw class": lambda g, keep: g.throw(Boom),
    "throw instance": lambda g, keep: g.throw(keep(Boom("thrown"), "thrown")),
    "throw StopIteration": lambda g, keep: g.throw(StopIteration),
    "throw StopIteration instance": lambda g, keep: g.throw(keep(StopIteration("thrown"), "thrown")),
    "throw GeneratorExit": lambda g, keep: g.throw(GeneratorExit),
    "throw class and value": lambda g, keep: g.throw(Boom, "value"),
    "throw class, instance, traceback": lambda g, keep: g.throw(Boom, keep(Boom("thrown"), "thrown"), a_traceback()),
    "throw instance and value": lambda g, keep: g.throw(Boom("thrown"), "value"),
    "throw bad traceback": lambda g, keep: g.throw(Boom, None, "not a traceback"),
    "throw non-exception": lambda g, keep: g.throw(1),
    "throw class that fails": lambda g, keep: g.throw(FailsToBuild),
    "throw nothing": lambda g, keep: g.throw(),
    "close": lambda g, keep: g.close(),
}
# The twin is not asked throw/close re-entry where that can crash CPython; the
# compiled generator's answer to them is checked on its own above.
REENTRY_OPS = ["next", "send None", "send value"] + (
    [] if PYTHON_REENTRY_CRASHES else ["throw instance", "throw StopIteration", "close"])
HOOK_RAISES = {"Boom": Boom, "StopIteration": StopIteration, "GeneratorExit": GeneratorExit}


def a_traceback():
    try:
        raise KeyError("for its traceback")
    except KeyError as e:
        return e.__traceback__


class Recorder(object):
    """Runs one generator through operations and faults and writes down what it sees."""

    def __init__(self, ids, faults):
        self.ids, self.faults = ids, faults
        self.trace, self.requests, self.gen = [], [], None
        self.counts = collections.Counter()
        self.labels, self.kept = {}, []

    def keep(self, obj, label):
        self.kept.append(obj)
        self.labels[id(obj)] = label
        return obj

    def label(self, obj):
        return None if obj is None else (type(obj).__name__, self.labels.get(id(obj)))

    def perform(self, op):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                value = OPS[op](self.gen, self.keep)
            except BaseException as e:
                result = ("raised", type(e).__name__, str(e), self.labels.get(id(e)),
                          self.label(e.__cause__), self.label(e.__context__))
            else:
                result = ("yielded", type(value).__name__, getattr(value, "order_book_id", value))
        # Python's own generators have gi_suspended from 3.11 on.
        state = (self.gen.gi_running, self.gen.gi_suspended if PY_HAS_SUSPENDED else None)
        return result + (state, tuple((w.category.__name__, str(w.message)) for w in caught))

    def hook(self, point):
        index = self.counts[point]
        self.counts[point] += 1
        # No generator yet means the body ran before get_all_instruments returned.
        self.trace.append(("at", point, index, None if self.gen is None else self.gen.gi_running))
        reentry, raising = self.faults.get((point, index), (None, None))
        if reentry is not None and self.gen is not None:
            self.trace.append(("reentry", reentry, self.perform(reentry)))
        if raising is not None:
            raise self.keep(HOOK_RAISES[raising]("%s %d" % (point, index)), "%s %d" % (point, index))

    # What the generator calls out to: the client module, its answer, and the instrument's base.
    def __getattribute__(self, name):
        if name in ("get_client", "execute"):
            object.__getattribute__(self, "trace").append(("read", name))
        return object.__getattribute__(self, name)

    def get_client(self):
        self.hook("get_client")
        return self

    def execute(self, *args, **kwargs):
        self.requests.append((args, kwargs))
        self.hook("execute")
        return self

    def __iter__(self):
        self.hook("iter")
        return Items(self)

    def run(self, module, ops):
        real_init = Instrument.__init__

        def hooked_init(ins, dic):
            self.hook("init")
            real_init(ins, dic)

        saved = module.peltari
        module.peltari = TracedClientModule(self)
        Instrument.__init__ = hooked_init
        try:
            self.gen = generator_of(module)
            for op in ops:
                self.trace.append(("op", op, self.perform(op)))
            for _ in range(len(self.ids) + 2):
                self.trace.append(("drain", self.perform("next")))
        finally:
            Instrument.__init__ = real_init
            module.peltari = saved
            self.gen = None
        return self.trace, self.requests


class TracedClientModule(object):
    """The client module: `client` is the recorder, and reading it is traced."""

    def __init__(self, recorder):
        self._recorder = recorder

    def __getattr__(self, name):
        self._recorder.trace.append(("read", name))
        if name != "client":
            raise AttributeError(name)
        return self._recorder


class Items(object):
    """The answer's iterator; a StopIteration from a hook here is just its end."""

    def __init__(self, recorder):
        self.recorder, self.position = recorder, 0

    def __iter__(self):
        return self

    def __next__(self):
        self.recorder.hook("next")
        if self.position == len(self.recorder.ids):
            raise StopIteration
        self.position += 1
        return self.recorder.ids[self.position - 1]


PY_HAS_SUSPENDED = hasattr(types.GeneratorType, "gi_suspended")

fault_points = st.one_of(
    st.tuples(st.sampled_from(["get_client", "execute", "iter"]), st.just(0)),
    st.tuples(st.sampled_from(["next", "init"]), st.integers(0, 4)),
)
faults = st.dictionaries(
    fault_points,
    st.tuples(st.sampled_from([None] + REENTRY_OPS), st.sampled_from([None] + list(HOOK_RAISES))),
    max_size=3,
)


@settings(max_examples=300, deadline=None)
@given(ids=st.lists(st.sampled_from(IDS), max_size=4), faults=faults,
       ops=st.lists(st.sampled_from(list(OPS)), min_size=1, max_size=8))
def test_behaves_as_the_python_generator(ids, faults, ops):
    actual, expected = [Recorder(ids, faults).run(module, ops) for module in BOTH]
    assert actual == expected


# ---------------------------------------------------------------- finalisation order


class Reach(object):
    """How a finaliser reaches the generator: held, or through a weak reference."""

    def __init__(self, weak):
        self.weak, self.target = weak, None

    def __call__(self):
        return self.target() if self.weak else self.target


class Watching(object):
    """The client's answer, whose finaliser tries the generator it feeds, as
    an iterator's __del__ might; its items are order book ids that do the same."""

    def __init__(self, ids, log, reach):
        self.ids, self.log, self.reach = list(ids), log, reach

    def __iter__(self):
        return self

    def __next__(self):
        if not self.ids:
            raise StopIteration
        return WatchingId(self.ids.pop(0), self.log, self.reach)

    def __del__(self):
        self.log.append(("iterator",) + touch(self.reach()))


class WatchingId(str):
    def __new__(cls, text, log, reach):
        self = str.__new__(cls, text)
        self.log, self.reach = log, reach
        return self

    def __del__(self):
        self.log.append(("item", str(self)) + touch(self.reach()))


def touch(gen):
    if gen is None:
        return ("gone",)
    return (gen.gi_running, gave(lambda: next(gen)))


FINALISED = {
    "close": lambda gen: gen.close(),
    "throw": lambda gen: gen.throw(Boom("thrown")),
    "body raises": next,  # the placeholder of the second id fails to build
    "exhausted": lambda gen: (next(gen), next(gen)),
    "dropped": None,    # the last reference goes; a finaliser finds it through a weak reference
    "collected": None,  # a cycle through the answer's iterator, collected
}


def _finalised(module, monkeypatch, how):
    """What the answer's iterator and the last id see of the generator as they
    go, after one placeholder was taken and the step of `how`."""
    log = []
    reach = Reach(weak=how == "dropped")
    pending = [Watching(["A", "B"], log, reach)]
    # The client hands its answer over and keeps nothing.
    client = types.SimpleNamespace(execute=lambda *args: pending.pop())
    monkeypatch.setattr(module, "peltari", types.SimpleNamespace(client=types.SimpleNamespace(get_client=lambda: client)))
    if how == "body raises":
        monkeypatch.setattr(module, "DummyInstrument", builder_failing_on("B", Boom("placeholder")))
    gen = generator_of(module)
    reach.target = weakref.ref(gen) if reach.weak else gen
    next(gen)  # the placeholder goes at once: only the generator holds the id
    if FINALISED[how] is not None:
        log.append(("step", gave(lambda g=gen: FINALISED[how](g))))
        log.append(("after", gave(lambda g=gen: next(g))))
    del gen, reach
    gc.collect()
    return log


@pytest.mark.parametrize("how", list(FINALISED))
def test_finalisation_order_as_in_python(monkeypatch, how):
    if sys.version_info[:2] == (3, 10) and how in ("close", "throw", "body raises"):
        pytest.skip("on 3.10 the twin's own order here changes with what ran before it in the process "
                    "(seen both ways); not pinned")
    # No automatic collection meanwhile: one that happens to run inside a
    # step frees the generator's cycle there, not where the step drops it.
    enabled = gc.isenabled()
    gc.collect()
    gc.disable()
    try:
        compiled, model = [_finalised(module, monkeypatch, how) for module in BOTH]
    finally:
        if enabled:
            gc.enable()
    assert compiled == model
    if how in ("throw", "body raises"):
        # The loop's iterator is released while the body unwinds.
        assert [entry for entry in compiled if entry[0] == "iterator"] == [("iterator", True, ALREADY_EXECUTING)]


# What a finaliser asks of the generator it feeds, in turn.
TRIES = {
    "close": ["close"],
    "throw": ["throw"],
    "next": ["next"],
    "close, then throw and next": ["close", "throw", "next"],
}
TRY = {
    "close": lambda gen: gen.close(),
    "throw": lambda gen: gen.throw(KeyError("from a finaliser")),
    "next": next,
}


class Trying(object):
    """The client's answer; the finaliser of `who` (the iterator, or the
    placeholder's id the generator holds) tries the generator as `tries` says."""

    def __init__(self, ids, log, box, who, tries):
        self.ids, self.log, self.box, self.who, self.tries = list(ids), log, box, who, tries

    def __iter__(self):
        return self

    def __next__(self):
        if not self.ids:
            raise StopIteration
        return TryingId(self.ids.pop(0), self) if self.who == "item" else self.ids.pop(0)

    def __del__(self):
        if self.who == "iterator":
            self.log.append(("iterator",) + tried(self.box[0], self.tries))


class TryingId(str):
    def __new__(cls, text, answer):
        self = str.__new__(cls, text)
        self.log, self.box, self.tries = answer.log, answer.box, answer.tries
        return self

    def __del__(self):
        if self.box:
            self.log.append(("item", str(self)) + tried(self.box[0], self.tries))


def tried(gen, tries):
    before = gen.gi_running
    answers = tuple(gave(lambda: TRY[name](gen)) for name in TRIES[tries])
    return (before,) + answers + (gen.gi_running, gen.gi_suspended if PY_HAS_SUSPENDED else None)


def _tried_while_finalised(module, monkeypatch, how, who, tries):
    log, box = [], []
    pending = [Trying(["A", "B"], log, box, who, tries)]
    client = types.SimpleNamespace(execute=lambda *args: pending.pop())
    monkeypatch.setattr(module, "peltari", types.SimpleNamespace(client=types.SimpleNamespace(get_client=lambda: client)))
    if how == "body raises":
        monkeypatch.setattr(module, "DummyInstrument", builder_failing_on("B", Boom("placeholder")))
    gen = generator_of(module)
    box.append(gen)
    next(gen)
    log.append(("step", gave(lambda: FINALISED[how](gen))))
    log.append(("after", gave(lambda: next(gen)), gen.gi_running))
    box.clear()
    return log


@pytest.mark.parametrize("tries", list(TRIES))
@pytest.mark.parametrize("who", ["iterator", "item"])
@pytest.mark.parametrize("how", ["throw", "close", "body raises", "exhausted"])
def test_a_finaliser_tries_the_generator_as_python_lets_it(monkeypatch, how, who, tries):
    # 3.13's close() finishes a generator that a throw() unwinds from its
    # yield and answers None; later calls find it finished. Every other
    # version refuses a running generator.
    if PYTHON_REENTRY_CRASHES and who == "iterator":
        pytest.skip("the twin could crash on this CPython (see PYTHON_REENTRY_CRASHES)")
    if sys.version_info[:2] == (3, 14) and (how, who) == ("throw", "iterator") and "close" in TRIES[tries]:
        pytest.skip("CPython 3.14's close() clears the frame that the throw() is unwinding: the twin crashes")
    if sys.version_info[:2] == (3, 10) and how in ("close", "throw", "body raises"):
        pytest.skip("on 3.10 the twin's own order here changes with what ran before it in the process; not pinned")
    enabled = gc.isenabled()
    gc.collect()
    gc.disable()
    try:
        compiled, model = [_tried_while_finalised(module, monkeypatch, how, who, tries) for module in BOTH]
    finally:
        if enabled:
            gc.enable()
    assert compiled == model
    assert len([entry for entry in compiled if entry[0] == who]) >= 1
