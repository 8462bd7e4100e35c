"""The interpreter's exit with the modules' objects alive, against the Python twins.

Each scenario runs twice in a fresh interpreter, once with the compiled
module and once with its Python twin (`validator_model`, `dummy_model`), and
both exits must read the same: exit status, what finalisers print, and the
"Exception ignored" reports with the error each names.
"""

import gc
import os
import re
from concurrent.futures import ThreadPoolExecutor

import pytest

import taloren_mod_convertible.dummy as dummy
from dummy_doubles import python_generator
from conftest import run_python
import hostile

TESTS = os.path.dirname(os.path.abspath(__file__))

IMPORTS = hostile.IMPORTS

# The collector runs only at exit: otherwise when garbage is found depends on
# how much each implementation allocates.
HEADER = """
import gc; gc.disable()
import sys, threading, time, weakref, atexit
sys.path.insert(0, {tests!r})
{imports}

def report(tag, action):
    try:
        print(tag, action())
    except BaseException as exc:
        print(tag, "raised", type(exc).__name__, exc)

"""

VALIDATOR_WORLD = """
import hostile
from validator_doubles import WarningLog
impl.get_conversion_price = hostile.conversion_price
impl.user_system_log = WarningLog()
env, orders = hostile.world()
v = impl.ConvertibleValidator(env)
print([v.can_submit_order(o) for o in orders])
"""

DUMMY_WORLD = """
impl.PERMISSION_ERROR = PermissionError("no bond data")
store = impl.DummyInstrumentStore()
ids = lambda gen: [i.order_book_id for i in gen]
"""

# A finaliser that uses the modules' objects when it runs, wherever that is.
FINALISER = """
class Finaliser(object):
    def __init__(self, tag, use):
        self.tag, self.use = tag, use
    def __del__(self):
        report(self.tag, self.use)
"""

SCENARIOS = {
    "validator with cached put windows": ("validator", VALIDATOR_WORLD + """
other = impl.ConvertibleValidator(env)
print(other._get_put_info("110001.XSHG"))
"""),
    "validator in reference cycles": ("validator", VALIDATOR_WORLD + """
env.validator = v                       # validator -> env -> validator
v.again = v
orders[4].checked_by = v.can_submit_order
impl.ConvertibleValidator.can_submit_order.seen = [orders[4]]
del v
"""),
    "validator used by finalisers at exit": ("validator", VALIDATOR_WORLD + FINALISER + """
rule = lambda: [v.can_submit_order(o) for o in orders]
fresh = lambda: impl.ConvertibleValidator(env).can_submit_order(orders[5])
atexit.register(report, "atexit", rule)
weakref.finalize(env, report, "weakref finalize", rule)
late = Finaliser("global", rule)
cyclic = Finaliser("cycle", rule); cyclic.me = cyclic; del cyclic
fresh_cyclic = Finaliser("cycle, new validator", fresh); fresh_cyclic.me = fresh_cyclic; del fresh_cyclic
"""),
    "suspended generators": ("dummy", DUMMY_WORLD + """
fresh = store.get_all_instruments()
suspended = store.get_all_instruments(); next(suspended)
finished = store.get_all_instruments(); print(ids(finished))
in_a_cycle = store.get_all_instruments(); next(in_a_cycle)
holder = [in_a_cycle]; holder.append(holder); del holder, in_a_cycle
"""),
    "placeholders in reference cycles": ("dummy", DUMMY_WORLD + """
ins = impl.DummyInstrument("110001.XSHG"); ins.me = ins
impl.raise_error.me = impl.raise_error
class Sub(impl.DummyInstrument):
    pass
Sub.me = Sub
impl.DummyInstrumentMeta.made = [Sub, impl.DummyInstrumentMeta]
answer = ["110001.XSHG", "128001.XSHE"]
import peltari.client
peltari.client.get_client().execute = lambda *args: answer
gen = store.get_all_instruments(); next(gen); answer.append(gen)   # the answer holds its generator
del ins, Sub, gen
"""),
    "placeholders used by finalisers at exit": ("dummy", DUMMY_WORLD + FINALISER + """
suspended = store.get_all_instruments(); next(suspended)
advance = lambda: next(suspended).order_book_id
listing = lambda: ids(store.get_all_instruments())
blocked = lambda: impl.raise_error(1, key=2)
make = lambda: impl.DummyInstrument("110001.XSHG").order_book_id
subclass = lambda: type("Late", (impl.DummyInstrument,), {}).__name__
for tag, use in (("advance", advance), ("listing", listing), ("blocked", blocked), ("make", make),
                 ("subclass", subclass)):
    atexit.register(report, "atexit " + tag, use)
    globals()["late_" + tag] = Finaliser("global " + tag, use)
    cyclic = Finaliser("cycle " + tag, use); cyclic.me = cyclic; del cyclic
"""),
}


def script(module, impl, body):
    return HEADER.format(tests=TESTS, imports=IMPORTS[module, impl]) + body


def exits(module, body):
    """The exits of the compiled module and of its twin, run side by side."""
    with ThreadPoolExecutor(2) as pool:
        procs = pool.map(lambda impl: run_python(script(module, impl, body), check=False), ["compiled", "python"])
        return [exit_of(p) for p in procs]


# What a crash leaves on stderr even when the status does not show it (a
# sanitizer's report from a thread while the main thread exits).
CRASH = re.compile(r"Fatal Python error|FATAL:|AddressSanitizer|LeakSanitizer|runtime error:")


def exit_of(proc):
    """Status, standard output, the "Exception ignored" reports with the last
    line of the traceback each carries (addresses masked), and any sign of a
    crash."""
    def mask(line):
        return re.sub(r" at 0x[0-9a-fA-F]+", " at 0x...", line)
    reports, current = [], None
    crashes = sorted({m.group(0) for m in map(CRASH.search, proc.stderr.splitlines()) if m})
    for line in proc.stderr.splitlines():
        if line.startswith("Exception ignored"):
            current = [mask(line), None]
            reports.append(current)
        elif current is not None and line and not line.startswith((" ", "Traceback")):
            current[1] = mask(line)
    return proc.returncode, proc.stdout, reports, crashes


@pytest.mark.parametrize("name", sorted(SCENARIOS))
def test_exit_with_objects_alive_reads_as_with_the_python_twin(name):
    compiled, python = exits(*SCENARIOS[name])
    assert python[0] == 0, python
    assert compiled == python


# ---------------------------------------------------------------- daemon threads inside compiled calls

# Each body starts daemon threads that loop on one compiled call and sets
# `inside` once they run host code below it; the interpreter then exits
# while they sleep there. A finaliser at exit lets them run again, so they
# wake while the interpreter is finalising, and it ends them there.
DAEMONS = {
    "validator: rulings": ("validator", VALIDATOR_WORLD + """
real = type(env.data_proxy).instruments
def slow(self, oid):
    inside.set(); time.sleep(0.005)
    return real(self, oid)
type(env.data_proxy).instruments = slow
work = lambda: v.can_submit_order(orders[4])
"""),
    "validator: put lookups": ("validator", VALIDATOR_WORLD + """
import peltari.convertible
real = peltari.convertible.get_put_info
def slow(*args):
    inside.set(); time.sleep(0.005)
    return real(*args)
peltari.convertible.get_put_info = slow
def work():
    impl.ConvertibleValidator._get_put_info.cache_clear()
    v.can_submit_order(orders[5])
"""),
    "dummy: listings": ("dummy", DUMMY_WORLD + """
import peltari.client
class Slow(object):
    def __init__(self): self.it = iter(["110001.XSHG"] * 3)
    def __iter__(self): return self
    def __next__(self):
        inside.set(); time.sleep(0.005)
        return next(self.it)
peltari.client.get_client().execute = lambda *args: Slow()
work = lambda: ids(store.get_all_instruments())
"""),
    "dummy: blocked calls": ("dummy", DUMMY_WORLD + """
class SlowDenied(Exception):
    def __init__(self):
        inside.set(); time.sleep(0.005)
impl.PERMISSION_ERROR = SlowDenied
def work():
    try:
        impl.raise_error()
    except SlowDenied:
        pass
"""),
    "dummy: placeholders": ("dummy", DUMMY_WORLD + """
real = impl.Instrument.__init__
def slow(self, data):
    inside.set(); time.sleep(0.005)
    real(self, data)
impl.Instrument.__init__ = slow
work = lambda: impl.DummyInstrument("110001.XSHG")
"""),
    "dummy: class creation": ("dummy", DUMMY_WORLD + """
class SlowMeta(impl.DummyInstrumentMeta):
    def __dir__(cls):
        inside.set(); time.sleep(0.005)
        return type.__dir__(cls)
work = lambda: SlowMeta("Late", (impl.DummyInstrument,), {})
"""),
}

DAEMON_START = """
inside = threading.Event()
def loop():
    while True:
        work()
for _ in range(3):
    threading.Thread(target=loop, daemon=True).start()
class Linger(object):
    def __del__(self, sleep=time.sleep):
        sleep(0.05)
# Held by a module of its own: dropped when the interpreter empties
# sys.modules, a step of finalisation that the daemons' frames cannot delay.
import types
sys.modules["linger_at_exit"] = types.ModuleType("linger_at_exit")
sys.modules["linger_at_exit"].linger = Linger()
inside.wait()
print("exiting")
"""


@pytest.mark.parametrize("name", sorted(DAEMONS))
def test_exit_while_daemon_threads_are_inside_compiled_calls(name):
    module, body = DAEMONS[name]
    compiled, python = exits(module, body + DAEMON_START)
    assert python[0] == 0, python
    assert compiled == python


# ---------------------------------------------------------------- finalisation in the collector


def test_a_suspended_generator_in_garbage_is_closed_before_other_finalisers_use_it():
    # As for a Python generator, collecting a suspended generator finishes it
    # (its finaliser closes it); a finaliser found in the same garbage then
    # sees it finished.
    seen = []

    def run(gen):
        next(gen)

        class User(object):
            def __del__(self):
                try:
                    seen.append(next(self.gen).order_book_id)
                except StopIteration:
                    seen.append("finished")

        user = User()
        user.gen, user.me = gen, user

    # One collection, the explicit one, finds both in the same garbage: an
    # earlier one (the collector-stress run makes them at every allocation)
    # could take the user alone and leave the generator to it.
    enabled = gc.isenabled()
    gc.disable()
    try:
        for make in (lambda: dummy.DummyInstrumentStore().get_all_instruments(),
                     lambda: python_generator(dummy.DummyInstrumentStore())):
            run(make())
            gc.collect()
    finally:
        if enabled:
            gc.enable()
    compiled, python = seen
    assert python == "finished"
    assert compiled == python
