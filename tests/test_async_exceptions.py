"""Exceptions that arrive from outside, at host bytecode below a compiled frame.

A signal handler that raises (a timeout, a KeyboardInterrupt) lands at
whatever bytecode of a host callback runs at that moment. Afterwards the
world must be as a Python module would leave it: later verdicts unchanged, a
fresh generator lists everything, reference counts back where they were.

Two ways in: a trace function that raises at each host bytecode in turn
(every position, deterministically), and an interval timer whose handler
raises at random moments.
"""

import os
import random
import signal
import sys

import pytest

import taloren.apis.api_abstract as api
from taloren.const import INSTRUMENT_TYPE
from taloren.model.instrument import Instrument

import taloren_mod_convertible.dummy as dummy
import taloren_mod_convertible.validator as validator
from dummy_doubles import python_generator
import hostile
import validator_model
from validator_doubles import ModuleNames, WarningLog

HOST = os.path.dirname(os.path.dirname(api.__file__))  # standins/taloren
STANDINS = os.path.dirname(HOST)
VALIDATORS = [validator, validator_model]
VALIDATOR_IDS = ["compiled", "python"]


class Interrupt(Exception):
    """What the injected handler raises."""


def host_code(frame):
    # The stand-ins of the host and the client; not the Python twins, not the tests.
    return frame.f_code.co_filename.startswith(STANDINS)


class Injector(object):
    """Raises Interrupt at the k-th bytecode executed in host code, or counts
    the bytecodes when k is None."""

    def __init__(self, k=None):
        self.k = k
        self.count = 0

    def __enter__(self):
        sys.settrace(self._global)
        return self

    def __exit__(self, *exc):
        sys.settrace(None)

    def _global(self, frame, event, arg):
        if event == "call" and host_code(frame):
            frame.f_trace_opcodes = True
            frame.f_trace_lines = False
            return self._local
        return None

    def _local(self, frame, event, arg):
        if event == "opcode":
            if self.count == self.k:
                self.count += 1
                raise Interrupt
            self.count += 1
        return self._local


# From 3.12 tracing runs on sys.monitoring, and the first traced run of a code
# object, and the first after a trace function raised, may miss its opcode
# events; an untouched traced run first makes the count exact.
WARM_UP = sys.version_info >= (3, 12)


def injected(k, action, reset=lambda: None):
    """Runs `action` (after `reset()`) with the injection at host bytecode k:
    True if it raised Interrupt."""
    if WARM_UP:
        reset()
        with Injector():
            action()
    reset()
    with Injector(k):
        try:
            action()
        except Interrupt:
            return True
    return False


def positions(action, reset=lambda: None):
    """How many host bytecodes `action` runs, each run after `reset()`."""
    counts = []
    for _ in range(3):
        reset()
        with Injector() as counting:
            action()
        counts.append(counting.count)
    assert counts[1] == counts[2] > 0, counts
    return counts[2]


@pytest.fixture
def world(request):
    impl = request.param
    env, orders = hostile.world()
    log = WarningLog()
    with ModuleNames(impl, get_conversion_price=hostile.conversion_price, user_system_log=log):
        v = impl.ConvertibleValidator(env)
        expected = [v.can_submit_order(o) for o in orders]
        impl.ConvertibleValidator._get_put_info.cache_clear()
        yield impl, v, env, orders, expected, log


def watched(v, env, orders):
    return [v, env, env.data_proxy, env.portfolio, env.calendar_dt, hostile.conversion_price] + \
        orders + [o.order_book_id for o in orders] + list(env.data_proxy._instruments.values())


def every_position(v, order, verdict, cache, stride):
    def rule():
        return v.can_submit_order(order)

    fresh = positions(rule, reset=cache.cache_clear)
    cached = positions(rule)   # the put cache holds the windows now
    # With the windows from the client (a frame built in pandas each time):
    # every `stride`-th position, so a short run still reaches each part of it.
    if fresh != cached:
        for k in range(0, fresh, stride):
            assert injected(k, rule, reset=cache.cache_clear), k
            assert rule() is verdict, k
    for k in range(cached):
        assert injected(k, rule), k
        assert rule() is verdict, k


@pytest.mark.parametrize("world", VALIDATORS, ids=VALIDATOR_IDS, indirect=True)
def test_an_exception_at_each_host_bytecode_of_a_ruling_leaves_the_world_intact(world, stress):
    impl, v, env, orders, expected, log = world
    cache = impl.ConvertibleValidator._get_put_info
    before = hostile.refcounts(watched(v, env, orders))
    for i in range(len(orders)):
        every_position(v, orders[i], expected[i], cache, stride=1 if stress > 1 else 7)
    cache.cache_clear()
    after = hostile.refcounts(watched(v, env, orders))
    assert after == before
    assert [v.can_submit_order(o) for o in orders] == expected


def listing():
    store = dummy.DummyInstrumentStore()
    return [i.order_book_id for i in store.get_all_instruments()]


def python_listing():
    return [i.order_book_id for i in python_generator(dummy.DummyInstrumentStore())]


class Denied(Exception):
    pass


@pytest.mark.parametrize("listing", [listing, python_listing], ids=VALIDATOR_IDS)
def test_an_exception_at_each_host_bytecode_of_a_listing_loses_nothing(listing):
    import peltari.client
    everything = list(peltari.client.convertible_ids)
    assert listing() == everything
    store = dummy.DummyInstrumentStore()
    before = hostile.refcounts([store, peltari.client.get_client()] + everything)
    total = positions(listing)
    assert total > len(everything)
    for k in range(total):
        assert injected(k, listing), k
        assert listing() == everything, k
    after = hostile.refcounts([store, peltari.client.get_client()] + everything)
    assert after == before


def test_an_exception_at_each_host_bytecode_of_a_blocked_order_leaves_it_blocked(monkeypatch):
    denied = Denied()
    monkeypatch.setattr(dummy, "PERMISSION_ERROR", denied)
    bond = Instrument({"order_book_id": "110001.XSHG", "type": INSTRUMENT_TYPE.CONVERTIBLE})

    def blocked():
        try:
            api.order(bond, 10)
        except Denied as exc:
            assert exc is denied
        else:
            raise AssertionError("not blocked")

    before = hostile.refcounts([denied, bond])
    for k in range(positions(blocked)):
        assert injected(k, blocked), k
        blocked()
    denied.__traceback__ = None
    after = hostile.refcounts([denied, bond])
    assert after == before


# ---------------------------------------------------------------- a signal at random moments


@pytest.fixture
def alarm():
    """arm(delay): a SIGALRM after `delay` seconds whose handler raises
    Interrupt once, in host code, unless disarmed first."""
    if not hasattr(signal, "setitimer"):
        pytest.skip("no interval timers here")
    state = {"armed": False}

    def handler(signum, frame):
        if not state["armed"]:
            return
        if not host_code(frame):
            # Not in a host callback (the test's own code, the Python twin,
            # pandas): try again a moment later. Unless that moment came
            # before the handler that asked for it returned (a busy machine):
            # asking again from inside it would nest handlers without end.
            if frame is None or frame.f_code is not sys._getframe().f_code:
                signal.setitimer(signal.ITIMER_REAL, 1e-5)
            return
        state["armed"] = False
        raise Interrupt

    def arm(delay):
        state["armed"] = True
        signal.setitimer(signal.ITIMER_REAL, delay)

    def disarm():
        state["armed"] = False
        signal.setitimer(signal.ITIMER_REAL, 0)

    def unraisable(report, previous=sys.unraisablehook):
        # The handler can also run inside a finaliser that a collection
        # started; that Interrupt is reported as ignored, not raised. Drop
        # it rather than keep its frames (and their locals) to the test's end.
        if not isinstance(report.exc_value, Interrupt):
            previous(report)

    old = signal.signal(signal.SIGALRM, handler)
    old_hook, sys.unraisablehook = sys.unraisablehook, unraisable
    arm.disarm = disarm
    yield arm
    disarm()
    signal.signal(signal.SIGALRM, old)
    sys.unraisablehook = old_hook


@pytest.mark.parametrize("world", VALIDATORS, ids=VALIDATOR_IDS, indirect=True)
def test_a_signal_handler_raising_at_random_moments_of_rulings(world, alarm, stress):
    impl, v, env, orders, expected, log = world
    cache = impl.ConvertibleValidator._get_put_info
    before = hostile.refcounts(watched(v, env, orders))
    rng = random.Random(7)
    interrupted = 0
    for n in range(400 * stress):
        if n % 5 == 0:
            cache.cache_clear()
        i = rng.randrange(len(orders))
        try:
            try:
                alarm(rng.uniform(1e-6, 4e-4))
                verdict = v.can_submit_order(orders[i])
            finally:
                alarm.disarm()
        except Interrupt:
            interrupted += 1
        else:
            assert verdict is expected[i]
    cache.cache_clear()
    after = hostile.refcounts(watched(v, env, orders))
    assert after == before
    del log.calls[:]
    assert [v.can_submit_order(o) for o in orders] == expected
    assert len(log.calls) == expected.count(False)
    if not interrupted:  # the timer's luck, not a fault: said, not failed
        pytest.skip("no signal landed inside a ruling in {} tries".format(400 * stress))


@pytest.mark.parametrize("listing", [listing, python_listing], ids=VALIDATOR_IDS)
def test_a_signal_handler_raising_at_random_moments_of_listings(listing, alarm, stress):
    import peltari.client
    everything = list(peltari.client.convertible_ids)
    before = hostile.refcounts(everything)
    rng = random.Random(11)
    interrupted = 0
    for _ in range(300 * stress):
        try:
            try:
                alarm(rng.uniform(1e-6, 1e-4))
                got = listing()
            finally:
                alarm.disarm()
        except Interrupt:
            interrupted += 1
        else:
            assert got == everything
            got = None
    assert listing() == everything
    after = hostile.refcounts(everything)
    assert after == before
    if not interrupted:  # the timer's luck, not a fault: said, not failed
        pytest.skip("no signal landed inside a listing in {} tries".format(300 * stress))
