"""What help(), IPython's ``?`` and inspect.getdoc() show: the stubs' text.

The stub of each module is where its documentation is written; the build
compiles the same text into the module. Classes, methods and functions are
checked on both implementations (the models carry the stub's docstrings,
as the compiled modules do). The module docstrings, and what they say of
the module attributes, are the compiled modules' only: the models' describe
the models.
"""

import inspect
import pydoc

import pytest

import taloren_mod_convertible.dummy as dummy
import taloren_mod_convertible.validator as validator
from helpers import stub_docs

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
        obj = module
        for part in qualname.split("."):
            obj = getattr(obj, part)
        # A module attribute bound to a host value (or to data.py's function)
        # has the text of its own class or module, never the stub's.
        if "." in qualname or getattr(obj, "__module__", None) == module.__name__:
            yield qualname, doc


VALIDATOR_OWN = list(own_objects("validator"))
DUMMY_OWN = list(own_objects("dummy"))


def resolve(impl, qualname):
    obj = impl
    for part in qualname.split("."):
        obj = getattr(obj, part)
    return obj


def has_the_stub_text(obj, doc):
    # From 3.10 reading a class's __annotations__, as help() does, stores an
    # empty dict in the class; it is taken out again, so that later tests
    # see the class as the module made it.
    unannotated = inspect.isclass(obj) and "__annotations__" not in vars(obj)
    try:
        assert inspect.getdoc(obj) == doc
        # help() renders the same text, not the host base class's.
        assert doc.splitlines()[0] in pydoc.render_doc(obj, renderer=pydoc.plaintext)
    finally:
        if unannotated and "__annotations__" in vars(obj):
            del obj.__annotations__


@pytest.mark.parametrize("qualname, doc", VALIDATOR_OWN, ids=[q for q, _ in VALIDATOR_OWN])
def test_each_validator_class_and_method_has_the_stub_text(validator_impl, qualname, doc):
    has_the_stub_text(resolve(validator_impl, qualname), doc)


@pytest.mark.parametrize("qualname, doc", DUMMY_OWN, ids=[q for q, _ in DUMMY_OWN])
def test_each_dummy_class_function_and_method_has_the_stub_text(dummy_impl, qualname, doc):
    has_the_stub_text(resolve(dummy_impl, qualname), doc)


def test_the_stub_reader_finds_the_classes_and_methods():
    """Guards the lists above: a reader that found nothing would leave the tests above with no case."""
    assert {"ConvertibleValidator", "ConvertibleValidator.can_submit_order", "ConvertibleValidator._get_put_info"} <= {
        q for q, _ in VALIDATOR_OWN}
    assert {"raise_error", "DummyInstrument", "DummyInstrument.type", "DummyInstrumentMeta.__new__"} <= {
        q for q, _ in DUMMY_OWN}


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


# What 3.13's compiler adds to a class statement's namespace from its source text.
FROM_SOURCE = {"__firstlineno__", "__static_attributes__"}


def namespace_starts_with_module_and_doc(cls):
    # type() keeps the namespace's order in the class dict, and takes __qualname__ out.
    assert [k for k in vars(cls) if k not in FROM_SOURCE][:2] == ["__module__", "__doc__"]


def test_the_validator_class_namespace_has_the_docstring_right_after_module_and_qualname(validator_impl):
    """As a class statement with a docstring gives it to the metaclass."""
    namespace_starts_with_module_and_doc(validator_impl.ConvertibleValidator)


@pytest.mark.parametrize("name", ["DummyDayBarStore", "DummyInstrumentMeta", "DummyInstrument", "DummyInstrumentStore"])
def test_each_dummy_class_namespace_has_the_docstring_right_after_module_and_qualname(dummy_impl, name):
    """As a class statement with a docstring gives it to the metaclass."""
    namespace_starts_with_module_and_doc(getattr(dummy_impl, name))
