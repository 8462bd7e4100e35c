"""The compiled function and generator objects as the collector and weak
references see them, and the hidden binder a function reaches.

`gc.get_referents` lists what an object holds, a weak reference's callback
runs when the last reference goes, and nothing a dead function held stays
behind. The binder (the Python function with a function's parameter list
that binds its unusual calls) is among its referents, so pure Python can
give it another `__code__`: whatever it answers then is refused, never read
as the bound arguments. Compiled-only: the models are Python objects.
"""

import gc
import importlib.util
import sys
import types
import weakref

import pytest

import taloren_mod_convertible.dummy as dummy
import taloren_mod_convertible.validator as validator

from dummy_doubles import install_client


def fresh_validator():
    """A module instance of its own, whose class a test may take apart."""
    spec = importlib.util.find_spec("taloren_mod_convertible.validator")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def binder_of(function):
    found = [r for r in gc.get_referents(function) if isinstance(r, types.FunctionType)]
    assert len(found) == 1, found
    return found[0]


def names_of(function):
    # The tuple of the named parameters' names, as the function keeps it.
    found = [r for r in gc.get_referents(function) if type(r) is tuple and r and all(type(n) is str for n in r)]
    assert len(found) == 1, found
    return found[0]


# ---------------------------------------------------------------- the collector and weak references


def test_referents_of_a_function_are_what_it_holds():
    fn = vars(validator.ConvertibleValidator)["can_submit_order"]
    held = gc.get_referents(fn)
    assert any(r is validator for r in held)
    assert any(r is vars(validator) for r in held)
    assert names_of(fn) == ("self", "order", "account")
    assert binder_of(fn).__name__ == "can_submit_order"


def test_referents_of_a_generator_are_what_it_holds(monkeypatch):
    install_client(monkeypatch, dummy, ["A", "B"])
    gen = dummy.DummyInstrumentStore().get_all_instruments()
    assert any(r is dummy for r in gc.get_referents(gen))
    next(gen)
    held = gc.get_referents(gen)
    assert "A" in held and any(type(r).__name__ == "list_iterator" for r in held)


def test_a_weak_reference_callback_runs_when_a_generator_goes(monkeypatch):
    install_client(monkeypatch, dummy, ["A"])
    for started in (False, True):
        gen = dummy.DummyInstrumentStore().get_all_instruments()
        if started:
            next(gen)
        called = []
        ref = weakref.ref(gen, called.append)
        del gen
        assert called == [ref] and ref() is None


def test_a_dead_function_leaves_nothing_behind():
    module = fresh_validator()
    C = module.ConvertibleValidator
    fn = vars(C)["can_cancel_order"]
    binder, names = binder_of(fn), names_of(fn)
    called = []
    fn_ref, binder_ref = weakref.ref(fn, called.append), weakref.ref(binder)
    # Its code, which the code compiled to make it and the reads of its
    # parameters also had in hand.
    code_ref = weakref.ref(binder.__code__)
    names_count = sys.getrefcount(names)
    del fn, binder
    del C.can_cancel_order
    assert called == [fn_ref] and fn_ref() is None
    gc.collect()  # the binder and the namespace it was compiled in hold each other
    assert binder_ref() is None
    assert code_ref() is None
    assert sys.getrefcount(names) == names_count - 1


def test_a_getter_whose_last_reference_goes_while_it_runs_is_freed_when_it_returns(python):
    # A property lends its getter to the call, and property.__init__ can
    # replace it from inside: the body runs on the function's own state, so
    # the call keeps it until it returns (as a frame keeps its function from
    # 3.11). A fresh interpreter, since the placeholder class loses its getter.
    out = python("""
        import weakref
        import taloren_mod_convertible.dummy as dummy
        prop = vars(dummy.DummyInstrument)["type"]
        log = []
        ref = weakref.ref(prop.fget, lambda r: log.append("getter freed"))

        class Types(object):
            @property
            def CONVERTIBLE(self):
                prop.__init__(lambda self: "replaced")
                log.append("getter replaced")
                return "convertible"

        dummy.INSTRUMENT_TYPE = Types()
        ins = dummy.DummyInstrument("110001.XSHG")
        log += [ins.type, ins.type]
        print(log)
    """).stdout
    assert out == "['getter replaced', 'getter freed', 'convertible', 'replaced']\n"


# ---------------------------------------------------------------- the binder given another __code__


def answers(value):
    # Code for a binder that takes any call and answers `value`, a constant:
    # the binder's code may have no free variables.
    def binder(*args, **kwargs):
        return "the answer"  # a constant every version loads from co_consts (None, from 3.14, is not)
    consts = list(binder.__code__.co_consts)
    consts[consts.index("the answer")] = value
    return binder.__code__.replace(co_consts=tuple(consts))


class Pair(tuple):
    """A tuple subclass: a well-formed answer, if not an exact tuple."""


CAN_CANCEL = vars(validator.ConvertibleValidator)["can_cancel_order"]
META_NEW = vars(dummy.DummyInstrumentMeta)["__new__"].__func__


class Name(str):
    """A keyword CPython binds: not an exact str."""


# (function, call made through the binder, the binder's answer, what the call gives)
BINDER_ANSWERS = [
    (CAN_CANCEL, lambda f: f(None, **{Name("order"): 1}), None, TypeError),
    (CAN_CANCEL, lambda f: f(None, **{Name("order"): 1}), (), TypeError),
    (CAN_CANCEL, lambda f: f(None, **{Name("order"): 1}), (1, 2), TypeError),
    (CAN_CANCEL, lambda f: f(None, **{Name("order"): 1}), (1, 2, 3, 4), TypeError),
    (CAN_CANCEL, lambda f: f(None, **{Name("order"): 1}), [1, 2, 3], TypeError),
    (CAN_CANCEL, lambda f: f(None, **{Name("order"): 1}), Pair((1, 2, 3)), True),
    (META_NEW, lambda f: f(dummy.DummyInstrumentMeta, flag=1), (1,), TypeError),
    (META_NEW, lambda f: f(dummy.DummyInstrumentMeta, flag=1), (dummy.DummyInstrumentMeta, "args", {}), TypeError),
    (META_NEW, lambda f: f(dummy.DummyInstrumentMeta, flag=1), (dummy.DummyInstrumentMeta, (), "kwargs"), TypeError),
    (dummy.raise_error, lambda f: f(**{Name("x"): 1}), ((),), TypeError),
    (dummy.raise_error, lambda f: f(**{Name("x"): 1}), ("args", {}), TypeError),
    (dummy.raise_error, lambda f: f(**{Name("x"): 1}), ((), []), TypeError),
]


@pytest.mark.parametrize("function, call, answer, expected", BINDER_ANSWERS)
def test_a_binder_given_another_code_is_not_trusted(function, call, answer, expected):
    binder = binder_of(function)
    code = binder.__code__
    binder.__code__ = answers(answer)
    try:
        if expected is TypeError:
            with pytest.raises(TypeError) as info:
                call(function)
            assert "argument binding" in str(info.value)
        else:
            assert call(function) is expected
    finally:
        binder.__code__ = code
    # Restored, it binds again.
    assert CAN_CANCEL(None, **{Name("order"): 1}) is True


# ---------------------------------------------------------------- binding and attributes


def test_read_on_none_gives_the_function_itself():
    import validator_model
    for cls in (validator.ConvertibleValidator, validator_model.ConvertibleValidator):
        fn = vars(cls)["can_cancel_order"]
        assert fn.__get__(None, cls) is fn
        assert fn.__get__(cls(None), cls).__func__ is fn


def test_reading_the_attributes_keeps_their_counts():
    from helpers import assert_no_leak
    fn = vars(fresh_validator().ConvertibleValidator)["can_submit_order"]
    name, qualname = "".join(["can_submit", "_order"]), "".join(["Validator.can_submit", "_order"])
    fn.__name__, fn.__qualname__ = name, qualname

    # A def has __builtins__ from 3.10, and so has ours.
    names = ["__name__", "__qualname__", "__module__", "__doc__", "__defaults__", "__kwdefaults__", "__globals__",
             "__annotations__", "__dict__", "__text_signature__"]
    names += ["__builtins__"] if sys.version_info >= (3, 10) else []

    def read():
        return [getattr(fn, n) for n in names]
    held = [name, qualname, fn.__defaults__, fn.__globals__, fn.__module__]
    assert_no_leak(read, held + ([fn.__builtins__] if sys.version_info >= (3, 10) else []))
