"""Module globals answer what a Python body's LOAD_GLOBAL would, at every
read, however and whenever the module's namespace or the builtins change.

The compiled modules remember each name's last answer; these tests change
the namespace in every way Python code can, also from a host callback in
the middle of a call, and compare the verdicts with the Python model's,
which reads its globals with LOAD_GLOBAL.
"""

import builtins
import sys
import types

import pytest

import taloren_mod_convertible.dummy as dummy
import taloren_mod_convertible.validator as validator
import validator_model
from taloren.const import INSTRUMENT_TYPE, POSITION_EFFECT
from validator_doubles import BOND, Call, Log, Traced

IMPLEMENTATIONS = {"compiled": validator, "model": validator_model}


def rebind_by_setattr(module, name, value):
    setattr(module, name, value)


def rebind_by_item(module, name, value):
    vars(module)[name] = value


def rebind_by_update(module, name, value):
    vars(module).update({name: value})


def rebind_by_global_statement(module, name, value):
    exec("global {0}\n{0} = new_value".format(name), vars(module), {"new_value": value})


def rebind_by_pop_and_setdefault(module, name, value):
    vars(module).pop(name)
    vars(module).setdefault(name, value)


def delete_for_a_builtin(module, name, value):
    delattr(module, name)
    setattr(builtins, name, value)


ROUTES = [rebind_by_setattr, rebind_by_item, rebind_by_update, rebind_by_global_statement,
          rebind_by_pop_and_setdefault, delete_for_a_builtin]


def keep(monkeypatch, module, name):
    """Puts the module global and the builtin `name` back after the test."""
    monkeypatch.setitem(vars(module), name, vars(module)[name])
    # Recorded as absent, so a route that sets it is undone too.
    monkeypatch.setitem(vars(builtins), name, None)
    monkeypatch.delitem(vars(builtins), name)


def scene(log, on_lookup, effect=POSITION_EFFECT.OPEN):
    """A convertible order whose instrument lookup first runs `on_lookup`."""
    ins = Traced(log, "ins", type=INSTRUMENT_TYPE.CONVERTIBLE, total_issue_size=None)

    def instruments(order_book_id):
        on_lookup()
        return ins

    proxy = Traced(log, "data_proxy", instruments=Call(log, "instruments", func=instruments),
                   portfolio=None)
    env = Traced(log, "env", data_proxy=proxy,
                 portfolio=Traced(log, "portfolio", get_position=Call(log, "get_position", result=None)))
    order = Traced(log, "order", order_book_id=BOND, position_effect=effect, position_direction=None)
    return env, order


NOT_CONVERTIBLE = types.SimpleNamespace(CONVERTIBLE=INSTRUMENT_TYPE.CS)
OPEN_IS_CLOSE = types.SimpleNamespace(EXERCISE=POSITION_EFFECT.EXERCISE, OPEN=POSITION_EFFECT.CLOSE)


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("name, value", [("INSTRUMENT_TYPE", NOT_CONVERTIBLE), ("POSITION_EFFECT", OPEN_IS_CLOSE)])
def test_a_change_made_by_the_host_mid_call_is_read_at_once(monkeypatch, route, name, value):
    def run(module):
        keep(monkeypatch, module, name)
        log = Log()
        armed = []
        env, order = scene(log, lambda: armed and route(module, name, armed.pop()))
        v = module.ConvertibleValidator(env)
        before = v.can_submit_order(order)  # remembers the name's answer
        armed.append(value)
        during = v.can_submit_order(order)
        after = v.can_submit_order(order)
        return before, during, after, log

    compiled, model = run(validator), run(validator_model)
    assert compiled == model
    assert compiled[1:3] == (True, True)


@pytest.mark.parametrize("route", ROUTES)
def test_a_change_between_calls_is_read_by_the_next(monkeypatch, route):
    keep(monkeypatch, dummy, "PERMISSION_ERROR")
    first, second = PermissionError("first"), PermissionError("second")
    dummy.PERMISSION_ERROR = first
    raised = []
    for _ in range(2):
        with pytest.raises(PermissionError) as excinfo:
            dummy.raise_error()
        raised.append(excinfo.value)
    route(dummy, "PERMISSION_ERROR", second)
    with pytest.raises(PermissionError) as excinfo:
        dummy.raise_error()
    assert raised == [first, first] and excinfo.value is second


@pytest.mark.parametrize("rebind", [rebind_by_setattr, rebind_by_item, rebind_by_update])
def test_a_builtin_rebound_after_use(monkeypatch, validator_impl, rebind):
    # The answer was found in the builtins: the builtins' own stamp must
    # send the next read back to them.
    keep(monkeypatch, validator_impl, "INSTRUMENT_TYPE")
    delattr(validator_impl, "INSTRUMENT_TYPE")
    builtins.INSTRUMENT_TYPE = INSTRUMENT_TYPE
    log = Log()
    env, order = scene(log, lambda: None, effect=POSITION_EFFECT.CLOSE)
    v = validator_impl.ConvertibleValidator(env)
    verdicts = [v.can_submit_order(order) for _ in range(2)]
    rebind(builtins, "INSTRUMENT_TYPE", NOT_CONVERTIBLE)
    verdicts += [v.can_submit_order(order) for _ in range(2)]
    assert verdicts == [True] * 4
    # Only the two rulings on a convertible bond read position_effect, twice each.
    assert [e for e in log if e == ("get", "order", "position_effect")] == [("get", "order", "position_effect")] * 4


def test_a_name_deleted_mid_call_is_a_name_error(monkeypatch):
    def run(module):
        keep(monkeypatch, module, "POSITION_EFFECT")
        log = Log()
        armed = []
        env, order = scene(log, lambda: armed and delattr(module, armed.pop()))
        v = module.ConvertibleValidator(env)
        v.can_submit_order(order)
        armed.append("POSITION_EFFECT")
        with pytest.raises(NameError) as excinfo:
            v.can_submit_order(order)
        return str(excinfo.value), log

    assert run(validator) == run(validator_model)


def test_the_exception_class_that_rebinds_its_own_name(monkeypatch):
    # The raise in progress uses the class it read; the next one the new binding.
    keep(monkeypatch, dummy, "PERMISSION_ERROR")

    class Second(Exception):
        pass

    class First(Exception):
        def __init__(self):
            dummy.PERMISSION_ERROR = Second

    dummy.PERMISSION_ERROR = First
    with pytest.raises(First):
        dummy.raise_error()
    with pytest.raises(Second):
        dummy.raise_error()


def test_instruments_are_built_by_the_binding_current_at_each_item(monkeypatch):
    keep(monkeypatch, dummy, "DummyInstrument")
    built = []

    class Answer(object):
        def __init__(self):
            self.ids = iter(["110001.XSHG", "110002.XSHG", "110003.XSHG"])

        def __iter__(self):
            return self

        def __next__(self):
            item = next(self.ids)
            if item == "110002.XSHG":
                dummy.DummyInstrument = lambda order_book_id: built.append(order_book_id) or "replacement"
            return item

    monkeypatch.setattr(dummy, "peltari", types.SimpleNamespace(client=types.SimpleNamespace(
        get_client=lambda: types.SimpleNamespace(execute=lambda *args: Answer()))))
    listed = list(dummy.DummyInstrumentStore().get_all_instruments())
    assert type(listed[0]).__name__ == "DummyInstrument"
    assert listed[1:] == ["replacement", "replacement"] and built == ["110002.XSHG", "110003.XSHG"]


class Colliding(object):
    """A builtins key that hashes like a name and, when compared during a
    lookup of that name, binds the name in a module: the lookup that runs
    it still answers the builtin, and the next must answer the module's."""

    def __init__(self, name, module, value):
        self.name, self.module, self.value, self.armed = name, module, value, False

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if self.armed:
            self.armed = False
            setattr(self.module, self.name, self.value)
        return False


def test_a_lookup_that_changes_the_namespace_is_not_remembered(monkeypatch):
    # Compiled only, with the expectation written out: CPython 3.8's own
    # LOAD_GLOBAL cache, once a function has run a thousand times, stamps its
    # answer after the lookup and keeps the builtin here, so the model would
    # answer by how warm it is. The compiled module answers as a lookup made
    # afresh would.
    keep(monkeypatch, validator, "INSTRUMENT_TYPE")
    key = Colliding("INSTRUMENT_TYPE", validator, NOT_CONVERTIBLE)
    vars(builtins)[key] = None
    try:
        delattr(validator, "INSTRUMENT_TYPE")
        builtins.INSTRUMENT_TYPE = INSTRUMENT_TYPE
        log = Log()
        env, order = scene(log, lambda: None, effect=POSITION_EFFECT.CLOSE)
        v = validator.ConvertibleValidator(env)
        key.armed = True
        verdicts = [v.can_submit_order(order) for _ in range(2)]
    finally:
        del vars(builtins)[key]
    assert verdicts == [True, True]
    # Only the first call still saw a convertible bond and read position_effect.
    effects = [i for i, e in enumerate(log) if e == ("get", "order", "position_effect")]
    second_call = [i for i, e in enumerate(log) if e == ("get", "env", "data_proxy")][1]
    assert len(effects) == 2 and all(i < second_call for i in effects)


@pytest.mark.skipif(sys.version_info < (3, 12), reason="dict watchers came with 3.12")
def test_lookups_stay_right_without_a_free_dict_watcher(python):
    # Every watcher id taken before the modules load: they read uncached.
    python("""
        from helpers import take_every_dict_watcher
        take_every_dict_watcher()
        from taloren_mod_convertible import dummy, validator
        for value in (PermissionError("a"), PermissionError("b")):
            dummy.PERMISSION_ERROR = value
            try:
                dummy.raise_error()
            except PermissionError as exc:
                assert exc is value
        vars(dummy)["PERMISSION_ERROR"] = KeyError
        try:
            dummy.raise_error()
        except KeyError:
            pass
    """)


@pytest.mark.skipif(sys.version_info < (3, 12), reason="dict watchers came with 3.12")
def test_a_freed_module_leaves_no_watch_on_its_dicts(python):
    # Compiled only (watchers): the next user of the freed instance's
    # watcher id must get no events of the dicts that instance watched.
    python("""
        import _testcapi, builtins, gc, importlib.util, weakref
        import taloren_mod_convertible.validator
        spec = importlib.util.find_spec("taloren_mod_convertible.validator")
        instance = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(instance)
        namespace = vars(instance)
        del namespace["ConvertibleValidator"]  # its functions hold the instance
        gone = weakref.ref(instance)
        del instance
        gc.collect()
        assert gone() is None
        from helpers import take_every_dict_watcher
        assert take_every_dict_watcher(), "no watcher id came free"
        builtins.tmc_probe = 1
        namespace["tmc_probe"] = 1
        del builtins.tmc_probe
        assert _testcapi.get_dict_watcher_events() == [], _testcapi.get_dict_watcher_events()
    """)
