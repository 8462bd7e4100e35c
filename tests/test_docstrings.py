"""What each object carries as __doc__, and what a class statement's metaclass is given.

The stub of each module is where its documentation is written, for editors
and type checkers. The classes, and the validator's functions, are made as a
class statement or a def without a docstring: their __doc__ is None, and no
__doc__ reaches the metaclass's namespace. The placeholder module's functions
carry the stub's text. Classes and functions are checked on both
implementations. The module docstrings, and what they say of the module
attributes, are the compiled modules' only: the models' describe the models.
"""

import inspect
import pydoc

import pytest

import taloren_mod_convertible.dummy as dummy
import taloren_mod_convertible.validator as validator
from conftest import run_python
from helpers import stub_docs
from hostile import IMPORTS

MODULES = {"dummy": dummy, "validator": validator}

# Documented in the stub but not an object of its own on the class: an
# instance attribute, and a method that is the module's raise_error itself.
NOT_OWN = {"ConvertibleValidator._env": None, "DummyDayBarStore.get_bars": "raise_error"}


def own_objects(module_name):
    """(qualified name, docstring) of every class and function of ours the stub documents."""
    module = MODULES[module_name]
    for qualname, doc in stub_docs(module_name).items():
        if not qualname or qualname in NOT_OWN:
            continue
        obj = resolve(module, qualname)
        # A module attribute bound to a host value (or to data.py's function)
        # has the text of its own class or module, never the stub's.
        if "." in qualname or getattr(obj, "__module__", None) == module.__name__:
            yield qualname, doc


def resolve(impl, qualname):
    obj = impl
    for part in qualname.split("."):
        obj = getattr(obj, part)
    return obj


def split(module_name):
    """([qualified name], [(qualified name, docstring)]): what carries no docstring, what carries the stub's."""
    bare, documented = [], []
    for qualname, doc in own_objects(module_name):
        # Both modules' classes, and the validator's functions.
        if module_name == "validator" or inspect.isclass(resolve(MODULES[module_name], qualname)):
            bare.append(qualname)
        else:
            documented.append((qualname, doc))
    return bare, documented


VALIDATOR_BARE, VALIDATOR_DOCUMENTED = split("validator")
DUMMY_BARE, DUMMY_DOCUMENTED = split("dummy")


def has_no_docstring(obj):
    assert obj.__doc__ is None
    if inspect.isclass(obj):
        # type() stores None for a class statement that gave none, and
        # inspect (help() too) falls back on the base class's text.
        assert "__doc__" in vars(obj) and vars(obj)["__doc__"] is None
        assert inspect.getdoc(obj) == inspect.getdoc(obj.__bases__[0]) is not None
    else:
        # Nor has the function an lru_cache wraps.
        assert getattr(obj, "__wrapped__", obj).__doc__ is None


@pytest.mark.parametrize("qualname", VALIDATOR_BARE)
def test_the_validator_class_and_its_functions_have_no_docstring(validator_impl, qualname):
    has_no_docstring(resolve(validator_impl, qualname))


@pytest.mark.parametrize("qualname", DUMMY_BARE)
def test_the_dummy_classes_have_no_docstring(dummy_impl, qualname):
    has_no_docstring(resolve(dummy_impl, qualname))


def has_the_stub_text(obj, doc):
    assert inspect.getdoc(obj) == doc
    # help() renders the same text, not the host base class's.
    assert doc.splitlines()[0] in pydoc.render_doc(obj, renderer=pydoc.plaintext)


@pytest.mark.parametrize("qualname, doc", DUMMY_DOCUMENTED, ids=[q for q, _ in DUMMY_DOCUMENTED])
def test_each_dummy_function_and_method_has_the_stub_text(dummy_impl, qualname, doc):
    has_the_stub_text(resolve(dummy_impl, qualname), doc)


def test_the_stub_reader_finds_the_classes_and_functions():
    """Guards the lists above: a reader that found nothing would leave the tests above with no case.
    The names come from the stubs' docstrings: the text the objects do not carry stays there."""
    assert VALIDATOR_DOCUMENTED == []
    assert set(VALIDATOR_BARE) == {"ConvertibleValidator"} | {"ConvertibleValidator." + name for name in (
        "__init__", "_get_put_info", "_can_submit_exercise_order", "_can_submit_open_order", "can_submit_order",
        "can_cancel_order")}
    assert set(DUMMY_BARE) == {"DummyDayBarStore", "DummyInstrumentMeta", "DummyInstrument", "DummyInstrumentStore"}
    assert {q for q, _ in DUMMY_DOCUMENTED} == {"raise_error", "DummyInstrumentMeta.__new__", "DummyInstrument.__init__",
                                                "DummyInstrument.type", "DummyInstrumentStore.get_all_instruments"}


def test_get_bars_is_raise_error_with_its_text(dummy_impl):
    assert dummy_impl.DummyDayBarStore.get_bars is dummy_impl.raise_error
    assert inspect.getdoc(dummy_impl.DummyDayBarStore.get_bars) == stub_docs("dummy")["raise_error"]


@pytest.mark.parametrize("name", list(MODULES))
def test_the_module_docstring_is_the_stubs_and_describes_its_attributes(name):
    """Compiled only. A host value bound in the module cannot carry a docstring of its own, so the
    module's says what each documented module-level name is."""
    module = MODULES[name]
    docs = stub_docs(name)
    text = inspect.getdoc(module)
    assert text.startswith(docs[""] + "\n\n")
    section = text[len(docs[""]):]
    for qualname, doc in docs.items():
        if qualname and "." not in qualname and not inspect.isclass(getattr(module, qualname, None)):
            indented = "\n".join("    " + line if line else "" for line in doc.splitlines())
            assert "\n{}\n{}\n".format(qualname, indented) in section + "\n", qualname
    assert "PERMISSION_ERROR" in section or name != "dummy"


# ---------------------------------------------------------------- the namespace a metaclass is given

# What the compiler adds to a class statement's namespace from its source
# text: the cell it makes for any method that names `super` (the models' do),
# from 3.13 the first line and the attributes assigned through self, and from
# 3.14 the cell of the class dict, in a class that defines a function.
FROM_SOURCE = {"__classcell__", "__firstlineno__", "__static_attributes__", "__classdictcell__"}

# Every metaclass the modules' classes meet gets a __prepare__ whose namespace
# prints each store; the host's own classes are made first. After the import,
# each class dict's keys and its __doc__.
RECORDING = """
import taloren.model.instrument, taloren.interface, taloren.utils.repr as repr_
import taloren.data.base_data_source.storages as storages
FROM_SOURCE = %r

class Recording(dict):
    def __setitem__(self, key, value):
        if key not in FROM_SOURCE:
            print("trace", self.cls, key)
        dict.__setitem__(self, key, value)

def recording_prepare(mcs, name, bases, **kwargs):
    ns = Recording()
    ns.cls = name
    return ns

def recorded(base, **namespace):
    meta = type(type(base).__name__, (type(base),), {"__prepare__": classmethod(recording_prepare)})
    return meta(base.__name__, (base,), dict(namespace, __module__=base.__module__))

taloren.interface.AbstractFrontendValidator = recorded(taloren.interface.AbstractFrontendValidator)
storages.AbstractDayBarStore = recorded(storages.AbstractDayBarStore)
storages.AbstractInstrumentStore = recorded(storages.AbstractInstrumentStore)
# DummyInstrumentMeta's metaclass is the recording one; DummyInstrument's
# is DummyInstrumentMeta, which finds __prepare__ on its base.
repr_.PropertyReprMeta = recorded(repr_.PropertyReprMeta, __prepare__=classmethod(recording_prepare))
""" % (FROM_SOURCE,)

REPORT = """
for name in %r:
    cls = getattr(impl, name)
    print("trace", name, "dict", [k for k in vars(cls) if k not in FROM_SOURCE], "__doc__" in vars(cls), cls.__doc__)
"""

# class: the names its body stores, in order, after __module__ and __qualname__
BODIES = {
    "validator": {"ConvertibleValidator": ["__init__", "_get_put_info", "_can_submit_exercise_order",
                                           "_can_submit_open_order", "can_submit_order", "can_cancel_order"]},
    "dummy": {"DummyDayBarStore": ["get_bars"], "DummyInstrumentMeta": ["__new__"],
              "DummyInstrument": ["__init__", "type"], "DummyInstrumentStore": ["get_all_instruments"]},
}


def recorded_import(module, impl):
    code = "\n".join([
        "import sys", RECORDING, IMPORTS[module, impl],
        REPORT % (list(BODIES[module]),),
    ])
    proc = run_python(code)
    return [line.split(" ", 2)[1:] for line in proc.stdout.splitlines() if line.startswith("trace ")]


@pytest.mark.parametrize("module", list(BODIES))
def test_each_class_namespace_holds_module_qualname_then_the_body_as_a_class_statement_gives(module):
    compiled, model = [recorded_import(module, impl) for impl in ("compiled", "python")]
    # Stores and class dicts alike, including where type() puts the __doc__ it adds.
    assert compiled == model
    stores = {}
    for cls, key in (line for line in compiled if not line[1].startswith("dict ")):
        stores.setdefault(cls, []).append(key)
    assert stores == {cls: ["__module__", "__qualname__"] + body for cls, body in BODIES[module].items()}
    dicts = [line for line in compiled if line[1].startswith("dict ")]
    assert [cls for cls, _ in dicts] == list(BODIES[module])
    assert all(text.endswith(" True None") for _, text in dicts)
