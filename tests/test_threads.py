"""Threads on one validator and on one generator.

A thread switch can happen at every host callback the modules make. Many
threads on one validator, with the class-wide put cache cleared meanwhile,
must get the verdicts and warnings one thread gets; threads sharing one
generator must share its items, none lost and none twice, the losers getting
the interpreter's own ValueError. Each test runs on the Python twin too, as
the control that the test itself holds.
"""

import collections
import random
import sys
import threading
import time
import types

import pytest

import taloren_mod_convertible.dummy as dummy
import taloren_mod_convertible.validator as validator
from dummy_doubles import python_generator
import hostile
import validator_model
from validator_doubles import ModuleNames, WarningLog

THREADS = 16


@pytest.fixture
def fast_switching():
    # Switch threads as often as the interpreter allows, so that switches
    # fall inside the modules' calls and not only between them.
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


def run_threads(count, target):
    errors = []

    def guarded(i):
        try:
            target(i)
        except BaseException as exc:  # reported below, in the test's thread
            errors.append(exc)

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(300)
        assert not t.is_alive(), "a thread did not finish"
    if errors:
        raise errors[0]


# ---------------------------------------------------------------- one validator, many threads


@pytest.mark.parametrize("impl", [validator, validator_model], ids=["compiled", "python"])
def test_sixteen_threads_on_one_validator_get_the_single_thread_verdicts(impl, fast_switching, stress):
    env, orders = hostile.world()
    log = WarningLog()
    with ModuleNames(impl, get_conversion_price=hostile.conversion_price, user_system_log=log):
        v = impl.ConvertibleValidator(env)
        expected, texts = [], []
        for o in orders:
            del log.calls[:]
            expected.append(v.can_submit_order(o))
            texts.append(log.texts[0] if log.calls else None)
        del log.calls[:]
        assert True in expected and False in expected

        rounds = 30 * stress
        done = threading.Event()
        results = [[] for _ in range(THREADS)]

        def worker(n):
            rng = random.Random(n)
            for _ in range(rounds):
                i = rng.randrange(len(orders))
                results[n].append((i, v.can_submit_order(orders[i])))

        def clearer():
            # The cache is the class's: every instance and thread shares it.
            while not done.is_set():
                impl.ConvertibleValidator._get_put_info.cache_clear()
                time.sleep(0.002)

        c = threading.Thread(target=clearer)
        c.start()
        try:
            run_threads(THREADS, worker)
        finally:
            done.set()
            c.join()

    seen = [pair for r in results for pair in r]
    assert len(seen) == THREADS * rounds
    assert [verdict for i, verdict in seen] == [expected[i] for i, _ in seen]
    # One warning per refusal, each the one this order gets alone.
    want = collections.Counter(texts[i] for i, verdict in seen if not verdict)
    assert collections.Counter(log.texts) == want


# ---------------------------------------------------------------- one generator, many threads


class SlowAnswer(object):
    """The client's answer: a Python iterator that releases the GIL inside
    each step, so the generator is running when other threads ask it."""

    def __init__(self, ids, inside=None, release=None):
        self._it = iter(ids)
        self._inside = inside
        self._release = release

    def __iter__(self):
        return self

    def __next__(self):
        if self._inside is not None:
            self._inside.set()
            assert self._release.wait(60)
        else:
            time.sleep(0.0002)
        return next(self._it)


class WaitsForARefusal(SlowAnswer):
    """Its first step holds the generator running until another thread has been refused.

    So the contention the test is about happens on every run, not only when
    the scheduler obliges.
    """

    def __init__(self, ids, refused):
        super().__init__(ids)
        self._refused = refused
        self._first = True

    def __next__(self):
        if self._first:
            self._first = False
            assert self._refused.wait(60), "no other thread entered the running generator"
        return super().__next__()


def client_module(answer):
    client = types.SimpleNamespace(execute=lambda *args: answer)
    return types.SimpleNamespace(client=types.SimpleNamespace(get_client=lambda: client))


def compiled_generator(store):
    return store.get_all_instruments()


GENERATORS = [compiled_generator, python_generator]


@pytest.mark.parametrize("make", GENERATORS, ids=["compiled", "python"])
def test_threads_sharing_one_generator_lose_nothing(make, monkeypatch, fast_switching, stress):
    ids = ["%06d.XSHG" % i for i in range(60 * stress)]
    refused = threading.Event()
    monkeypatch.setattr(dummy, "peltari", client_module(WaitsForARefusal(ids, refused)))
    gen = make(dummy.DummyInstrumentStore())
    taken = [[] for _ in range(8)]
    refusals = [[] for _ in range(8)]

    deadline = time.monotonic() + 120

    def consumer(n):
        while time.monotonic() < deadline:
            try:
                item = next(gen)
            except StopIteration:
                return
            except ValueError as exc:
                refusals[n].append((type(exc), str(exc)))
                refused.set()
                continue
            taken[n].append(item.order_book_id)
        raise AssertionError("the generator never ended")

    run_threads(8, consumer)
    assert sorted(oid for t in taken for oid in t) == ids
    # Each thread got its items in the order the client gave them.
    assert all(t == sorted(t) for t in taken)
    losers = [r for rs in refusals for r in rs]
    assert losers
    assert set(losers) == {(ValueError, "generator already executing")}


@pytest.mark.parametrize("make", GENERATORS, ids=["compiled", "python"])
def test_a_generator_running_in_another_thread_refuses_every_entry(make, monkeypatch):
    inside, release = threading.Event(), threading.Event()
    monkeypatch.setattr(dummy, "peltari", client_module(SlowAnswer(["110001.XSHG"], inside, release)))
    gen = make(dummy.DummyInstrumentStore())
    got = []
    t = threading.Thread(target=lambda: got.append(next(gen)))
    t.start()
    try:
        assert inside.wait(60)
        assert gen.gi_running
        for enter in (lambda: next(gen), lambda: gen.send(None), lambda: gen.throw(KeyError("x")), gen.close):
            with pytest.raises(ValueError) as info:
                enter()
            assert str(info.value) == "generator already executing"
    finally:
        release.set()
        t.join(60)
    # The refused entries changed nothing: the running step finishes as usual.
    assert [i.order_book_id for i in got] == ["110001.XSHG"]
    assert not gen.gi_running
    assert list(gen) == []
