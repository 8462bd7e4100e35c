"""The class's functions behave as plain Python functions: binding, names,
signatures, and the TypeError for wrong arguments.

Compiled-only: the twin's functions are plain Python functions, so these
tests take the compiled class alone and use the twin's functions as the
reference, a real Python function of the same name, qualified name and
signature run on the same interpreter: the wording changed across versions
(3.10 names the qualified name, 3.13 suggests close keywords), and the live
reference follows it.
"""

import datetime
import functools
import inspect
import pickle
import re
import sys
import types
import weakref

import pytest

import taloren_mod_convertible.validator as validator
import validator_model as model
from helpers import error_of
from validator_doubles import BOND, PutClient, bond, conversion, host_env

C = validator.ConvertibleValidator
M = model.ConvertibleValidator

PLAIN = ["__init__", "_can_submit_exercise_order", "_can_submit_open_order", "can_submit_order",
         "can_cancel_order"]
SIGNATURES = {
    "__init__": "(self, env)",
    "_get_put_info": "(self, order_book_id)",
    "_can_submit_exercise_order": "(self, order)",
    "_can_submit_open_order": "(self, order)",
    "can_submit_order": "(self, order, account=None)",
    "can_cancel_order": "(self, order, account=None)",
}


def plain_function(cls, name):
    attr = vars(cls)[name]
    return attr.__wrapped__ if name == "_get_put_info" else attr


@pytest.mark.parametrize("name", PLAIN)
def test_plain_function_binds_like_a_python_function(name):
    func = vars(C)[name]
    v = C(host_env())
    assert getattr(C, name) is func
    assert func.__get__(None, C) is func
    bound = getattr(v, name)
    assert type(bound) is types.MethodType
    assert bound.__func__ is func and bound.__self__ is v
    # One type for all of them, and it is not subclassable, like `function`.
    assert type(func) is type(vars(C)["__init__"])
    with pytest.raises(TypeError):
        type("Sub", (type(func),), {})


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_function_metadata(name):
    func = plain_function(C, name)
    assert func.__name__ == name
    assert func.__qualname__ == "ConvertibleValidator." + name
    assert func.__module__ == "taloren_mod_convertible.validator"
    assert func.__doc__ is None
    assert func.__defaults__ == plain_function(M, name).__defaults__
    assert re.fullmatch(r"<function ConvertibleValidator\.%s at 0x[0-9a-fA-F]+>" % name, repr(func))
    assert weakref.ref(func)() is func
    # Functions carry a dict, which update_wrapper copies onto the cache.
    assert type(func.__dict__) is dict


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_signature(name):
    attr = getattr(C, name)
    sig = inspect.signature(attr)
    assert str(sig) == SIGNATURES[name]
    assert sig == inspect.signature(getattr(M, name))
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())
    if "account" in sig.parameters:
        assert sig.parameters["account"].default is None
    bound = inspect.signature(getattr(C(host_env()), name))
    assert str(bound) == "(" + SIGNATURES[name].split(", ", 1)[1]


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_pickles_by_reference(name):
    attr = getattr(C, name)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(attr, protocol)) is attr


@pytest.mark.parametrize("name", PLAIN)
def test_has_the_attributes_of_a_python_function(name):
    # Less the bytecode's own (no code object, no closure); plus the
    # signature as text, which inspect reads. A def has __annotate__ from 3.14.
    ours, python = set(dir(vars(C)[name])), set(dir(vars(M)[name]))
    assert (python - ours, ours - python) == ({"__code__", "__closure__"}, {"__text_signature__"})


def _annotations(f):
    return f.__annotations__, getattr(f, "__annotate__", "none")


def _wrapped(f):
    def wrapper(x: int) -> str:
        pass
    functools.wraps(f)(wrapper)
    return _annotations(wrapper)


def _set(attr, value, then=_annotations):
    def step(f):
        setattr(f, attr, value)
        return then(f)
    return step


def _delete(attr):
    def step(f):
        delattr(f, attr)
        return _annotations(f)
    return step


def _annotate(fmt):
    return {"format": fmt}


class _AnnotationsDict(dict):
    pass


# Steps on a function's annotations; each gives what it reads or raises. A
# def has __annotations__ everywhere and __annotate__ from 3.14 (PEP 649):
# on earlier versions the name is an entry of the function's __dict__.
ANNOTATIONS = {
    "read": _annotations,
    "read twice": lambda f: f.__annotations__ is f.__annotations__,
    "set": _set("__annotations__", {"x": int}),
    "set to None": _set("__annotations__", None),
    "set to a list": _set("__annotations__", [1]),
    "delete": _delete("__annotations__"),
    "annotate": _set("__annotate__", _annotate),
    "annotate, kept": _set("__annotate__", _annotate, lambda f: f.__annotations__ is f.__annotations__),
    "annotate, then set": _set("__annotate__", _annotate, _set("__annotations__", {"y": str})),
    "annotate, then None": _set("__annotate__", _annotate, _set("__annotate__", None)),
    "annotate, then delete": _set("__annotate__", _annotate, _delete("__annotations__")),
    "annotate giving a list": _set("__annotate__", lambda fmt: [fmt]),
    "annotate giving a dict subclass": _set("__annotate__", _AnnotationsDict,
                                            lambda f: type(f.__annotations__).__name__),
    "annotate raising": _set("__annotate__", lambda fmt: 1 / 0),
    "annotate not callable": _set("__annotate__", 5),
    "set, then annotate None": _set("__annotations__", {"x": int}, _set("__annotate__", None)),
    "delete annotate": _delete("__annotate__"),
    "functools.wraps": _wrapped,
}

if sys.version_info >= (3, 14):
    import annotationlib

    def _every_format(f):
        out = []
        for fmt in annotationlib.Format:
            try:
                out.append(annotationlib.get_annotations(f, format=fmt))
            except Exception as exc:
                out.append((type(exc), str(exc)))
        return out

    ANNOTATIONS["annotationlib"] = _every_format
    ANNOTATIONS["annotate, read by annotationlib"] = _set("__annotate__", _annotate, _every_format)


@pytest.fixture
def fresh_annotations():
    func = vars(C)["can_cancel_order"]
    yield func
    # Both back to unset, as a function is made.
    func.__annotations__ = None
    func.__dict__.pop("__annotate__", None)


@pytest.mark.parametrize("step", list(ANNOTATIONS))
def test_annotations_as_a_python_function_has_them(fresh_annotations, step):
    def fresh(self, order, account=None):
        pass

    def outcome(f):
        try:
            return ANNOTATIONS[step](f)
        except Exception as exc:
            # Our type is named after its module where it is named.
            return type(exc), str(exc).replace(type(f).__module__ + ".", "")
    assert outcome(fresh_annotations) == outcome(fresh)


def test_get_put_info_is_an_lru_cache_of_size_1024():
    wrapper = vars(C)["_get_put_info"]
    assert type(wrapper) is type(functools.lru_cache(1024)(lambda self, order_book_id: None))
    assert C._get_put_info is wrapper
    assert type(wrapper.__wrapped__) is type(vars(C)["__init__"])
    info = wrapper.cache_info()
    assert type(info) is functools._CacheInfo
    assert (info.maxsize, info.currsize) == (1024, 0)
    if hasattr(wrapper, "cache_parameters"):
        assert wrapper.cache_parameters() == {"maxsize": 1024, "typed": False}
    for attr in ("__module__", "__name__", "__qualname__", "__doc__"):
        assert getattr(wrapper, attr) == getattr(wrapper.__wrapped__, attr)
    v = C(host_env())
    bound = v._get_put_info
    assert type(bound) is types.MethodType and bound.__func__ is wrapper and bound.__self__ is v


# ---------------------------------------------------------------- argument errors

# Each case calls a function in some wrong way; `f` is the function read on
# the class, `m` the bound method of an instance `v`, `p` its parameter names.
ARG_ERRORS = [
    ("no arguments", lambda f, m, v, p: f()),
    ("self only", lambda f, m, v, p: f(v)),
    ("bound, none", lambda f, m, v, p: m()),
    ("too many", lambda f, m, v, p: f(v, 1, 2, 3)),
    ("bound, too many", lambda f, m, v, p: m(1, 2, 3)),
    ("far too many", lambda f, m, v, p: f(v, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10)),
    ("unexpected keyword", lambda f, m, v, p: f(v, 1, bogus=2)),
    # 3.13 suggests the parameter a misspelt keyword was meant to be.
    ("misspelt keyword", lambda f, m, v, p: m(1, **{p[-1][:-1]: 2})),
    ("multiple values", lambda f, m, v, p: m(1, **{p[1]: 2})),
    ("self twice", lambda f, m, v, p: m(self=v)),
    ("self twice, positionally", lambda f, m, v, p: f(v, self=v)),
    ("keyword not a string", lambda f, m, v, p: f(v, 1, **{1: 2})),
    ("only a bad keyword", lambda f, m, v, p: m(**{1: 2})),
    ("too many and a bad keyword", lambda f, m, v, p: f(v, 1, 2, 3, bogus=4)),
    ("missing and a bad keyword", lambda f, m, v, p: f(bogus=4)),
    ("missing, one by keyword", lambda f, m, v, p: f(**{p[1]: 1})),
    ("keyword for a filled one, too many", lambda f, m, v, p: f(v, 1, 2, 3, self=v)),
]


def _env_for_calls():
    return host_env([bond()], now=None)


@pytest.mark.parametrize("case, call", ARG_ERRORS, ids=[c for c, _ in ARG_ERRORS])
def test_wrong_arguments_raise_what_a_python_function_raises(case, call):
    def errors(cls):
        v = cls(_env_for_calls())
        out = {}
        for name in sorted(SIGNATURES):
            params = list(inspect.signature(getattr(M, name)).parameters)
            out[name] = error_of(call, getattr(cls, name), getattr(v, name), v, params)
        return out
    compiled = errors(C)
    assert {t for t, _ in compiled.values()} == {TypeError}
    assert compiled == errors(M)


@pytest.mark.parametrize("name", PLAIN)
def test_a_keyword_given_twice_raises_what_a_python_function_raises(name):
    # Only C can name one keyword twice in a call (a vectorcall's keyword
    # names); _testcapi makes such a call.
    _testcapi = pytest.importorskip("_testcapi")

    def error(cls):
        v = cls(_env_for_calls())
        params = list(inspect.signature(getattr(M, name)).parameters)
        return error_of(_testcapi.pyobject_vectorcall, getattr(cls, name), (v, 1, 2), (params[1], params[1]))
    compiled = error(C)
    assert compiled[0] is TypeError
    assert compiled == error(M)


@pytest.mark.parametrize("call", [
    lambda cls: cls(),
    lambda cls: cls(1, 2),
    lambda cls: cls(env=1, extra=2),
    lambda cls: cls(1, env=2),
])
def test_constructor_argument_errors(call):
    compiled = error_of(call, C)
    assert compiled[0] is TypeError
    assert compiled == error_of(call, M)


def test_errors_follow_renamed_functions(monkeypatch):
    # Messages name the function as it is named now (3.10+), or by its
    # original code name (3.8, 3.9): either way as for a Python function.
    for cls in (C, M):
        func = vars(cls)["can_submit_order"]
        monkeypatch.setattr(func, "__name__", "renamed")
        monkeypatch.setattr(func, "__qualname__", "Elsewhere.renamed")
    for args in ((), (1, 2, 3, 4)):
        compiled = error_of(C.can_submit_order, *args)
        assert compiled[0] is TypeError
        assert compiled == error_of(M.can_submit_order, *args)


class KeywordName(str):
    """A keyword that is a str subclass: matched by equality, as CPython does."""


@pytest.mark.parametrize("kwargs", [
    lambda v, o: {"self": v, "order": o},
    lambda v, o: {"order": o, "self": v},
    lambda v, o: {"self": v, "order": o, "account": None},
    lambda v, o: {"account": object(), "order": o, "self": v},
    lambda v, o: {KeywordName("self"): v, KeywordName("order"): o},
], ids=["in order", "reversed", "with account", "account first", "str subclass"])
def test_every_parameter_may_be_passed_by_keyword(validator_impl, monkeypatch, user_log, kwargs):
    # Runs on the twin too: every parameter of a Python function has a keyword.
    cls = validator_impl.ConvertibleValidator
    monkeypatch.setattr(validator_impl, "peltari", PutClient())
    env = host_env([bond()], now=datetime.datetime(2024, 1, 2))
    v = cls(env)
    order = conversion()
    for name in ("can_submit_order", "can_cancel_order", "_can_submit_exercise_order", "_can_submit_open_order"):
        given = kwargs(v, order)
        if "account" not in inspect.signature(getattr(cls, name)).parameters:
            given = {k: val for k, val in given.items() if k != "account"}
        assert getattr(cls, name)(**given) is getattr(cls, name)(v, order)
    fresh = cls.__new__(cls)
    assert cls.__init__(self=fresh, env=env) is None and fresh._env is env
    assert cls._get_put_info(self=v, order_book_id=BOND) == []
