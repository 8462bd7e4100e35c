"""Furniture both modules' tests share: the exceptions doubles raise, the one
"what did it raise" helper, the leak harness, the stubs' docstrings and the dict-watcher ids."""

import ast
import ctypes
import functools
import gc
import importlib.util
import inspect
import os
import sys
import tracemalloc

import pytest


# CPython's type-attribute cache emptied, which invalidates every type's
# version tag: sys._clear_type_cache() is deprecated from 3.13, where
# sys._clear_internal_caches() does that (and drops the JIT's traces).
clear_type_cache = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache


def _tag_offset():
    # Up to 3.10 (where it is read), tp_version_tag comes 27 pointer-sized
    # fields after tp_flags; tp_flags is found by its value.
    for offset in range(0, 64 * 8, 8):
        if ctypes.c_ulong.from_address(id(type) + offset).value == type.__flags__:
            return offset + 27 * 8
    raise AssertionError("tp_flags not found")


def version_tag(cls):
    return ctypes.c_uint.from_address(id(cls) + _tag_offset()).value


def assign_tag(cls):
    # A lookup of a name the class does not have gives it a tag.
    getattr(cls, "_tmc_no_such_attribute", None)


def restart_tags_until(cls, tag):
    """Up to 3.10 every type's tag comes from one counter, which restarts
    from 0 when it wraps (after 2**32 tags) or when the type cache is
    cleared; then a type can draw the number it had before. This drives the
    counter to the point where `cls` draws `tag` again."""
    clear_type_cache()
    spender = type("Spender", (object,), {})
    spender.x = 0
    spender.x  # tags the metatype and object first
    while version_tag(spender) + 1 < tag:
        spender.x = 0  # drops the tag; the read draws the next
        spender.x
    assign_tag(cls)
    return version_tag(cls) == tag


@functools.lru_cache(None)
def stub_docs(module):
    """{qualified name: docstring as inspect.getdoc() gives it} of the installed stub of `module`.

    "" is the module's own docstring. Read here with ast, apart from the
    build's reader, so the test checks what the build made of the stub.
    """
    # An editable install's package spans the source folder and the build's.
    folders = importlib.util.find_spec("taloren_mod_convertible").submodule_search_locations
    [path] = [p for p in (os.path.join(f, module + ".pyi") for f in folders) if os.path.exists(p)][:1]
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read())
    docs = {"": ast.get_docstring(tree)}

    def walk(body, prefix):
        for node, after in zip(body, body[1:] + [None]):
            if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
                if ast.get_docstring(node) is not None:
                    docs[prefix + node.name] = ast.get_docstring(node)
                if isinstance(node, ast.ClassDef):
                    walk(node.body, prefix + node.name + ".")
            elif isinstance(node, (ast.AnnAssign, ast.Assign)) and isinstance(after, ast.Expr) \
                    and isinstance(after.value, ast.Constant) and isinstance(after.value.value, str):
                target = node.target if isinstance(node, ast.AnnAssign) else node.targets[0]
                docs[prefix + target.id] = inspect.cleandoc(after.value.value)

    walk(tree.body, "")
    return docs


class Boom(Exception):
    """What a double raises when told to; carries its label."""


class Denied(Exception):
    """A permission error, for `dummy.PERMISSION_ERROR`."""


class FailsToBuild(Exception):
    """An exception class whose call fails, so it can never be raised itself."""

    def __init__(self):
        raise KeyError("cannot build")


# ---------------------------------------------------------------- what a call raised


def raised(call, *args, **kwargs):
    """The exception `call(*args, **kwargs)` raises; the test fails if it returns."""
    try:
        call(*args, **kwargs)
    except BaseException as exc:
        return exc
    pytest.fail("%r returned instead of raising" % (call,))


def error_of(call, *args, **kwargs):
    """(type, message) of what the call raises: comparable across implementations."""
    exc = raised(call, *args, **kwargs)
    return type(exc), str(exc)


def swallow(exc_type, call, *args, **kwargs):
    """Calls and catches `exc_type`, for paths repeated thousands of times."""
    try:
        call(*args, **kwargs)
    except exc_type as exc:
        # A reused exception keeps its last traceback; drop it so that only
        # what the module itself holds on to is counted.
        exc.__traceback__ = None
    else:
        raise AssertionError("%r did not raise %s" % (call, exc_type.__name__))


# ---------------------------------------------------------------- the leak harness


class Repeated(object):
    """What repeating one action left behind: reference counts of the watched
    objects before and after, memory blocks and (when traced) bytes grown."""

    def __init__(self, before, after, blocks, traced):
        self.before, self.after, self.blocks, self.traced = before, after, blocks, traced


def _counts(objects):
    gc.collect()
    return [sys.getrefcount(o) for o in objects]


def repeat(action, watched=(), warmup=50, times=2000, trace_memory=False):
    """Runs `action` `warmup` times, then `times` times more while watching."""
    for _ in range(warmup):
        action()
    before = _counts(watched)
    blocks = sys.getallocatedblocks()
    if trace_memory:
        tracemalloc.start()
    try:
        start = tracemalloc.get_traced_memory()[0] if trace_memory else 0
        for _ in range(times):
            action()
        traced = tracemalloc.get_traced_memory()[0] - start if trace_memory else None
    finally:
        if trace_memory:
            tracemalloc.stop()
    after = _counts(watched)
    return Repeated(before, after, sys.getallocatedblocks() - blocks, traced)


def assert_no_leak(action, watched, warmup=50, times=2000):
    """Neither the watched objects' counts nor the allocated blocks move with
    the number of repetitions (a new object leaked per call shows in blocks)."""
    result = repeat(action, watched, warmup, times)
    assert result.after == result.before
    assert result.blocks < times // 4, "%d blocks more after %d calls" % (result.blocks, times)


def take_every_dict_watcher():
    """Takes every free dict-watcher id (3.12+, through _testcapi); the ids taken."""
    import _testcapi

    taken = []
    try:
        while True:
            taken.append(_testcapi.add_dict_watcher(0))
    except RuntimeError:
        pass
    return taken
