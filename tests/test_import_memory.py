"""Imports that run out of memory at each allocation in turn, and imports that
fail while the module's cached dicts are watched.

Each runs in a fresh interpreter: the function and generator types are made
ready at the first import of a process, and that is where a failed allocation
has to be met. The module objects are made and executed as the import system
makes them (`_imp.create_dynamic`, `_imp.exec_dynamic`), without importlib's
Python code in between: from 3.12 an exception handler there that cannot
allocate its saved position loops for good.

The out-of-memory loop is compiled-only, with Python's own answer as the
reference: MemoryError, or success. The failed import with a pending error
runs over both implementations.
"""

import json
import sys

import pytest

from conftest import run_python

try:
    import _testcapi
except ImportError:  # Debian ships it apart from the interpreter
    _testcapi = None

needs_set_nomemory = pytest.mark.skipif(
    not hasattr(_testcapi, "set_nomemory"), reason="this CPython has no _testcapi.set_nomemory"
)

# Where CPython's own compiler is not safe against a failed allocation inside
# it, the loop stops at the first failure after the module's import
# statements, before the first function, and so the first compilation, is
# made; elsewhere it runs until the import succeeds. Seen here: pyenv's
# 3.12.1 frees an uninitialised block list, 3.13.0 uses an instruction
# sequence it could not make, 3.11.7 crashes at exit after compile() alone
# met failures; 3.10.13 crashes in a later allocation once failures met the
# first compilation (not under -X dev, not with compile() alone: unexplained).
COMPILER_SURVIVES = sys.version_info[:2] not in ((3, 10), (3, 11), (3, 12), (3, 13))

OUT_OF_MEMORY = r"""
import gc, json, sys, importlib.util, _imp
from types import GetSetDescriptorType, MemberDescriptorType, MethodDescriptorType, WrapperDescriptorType
import _testcapi
import pandas, peltari, peltari.client, taloren_mod_convertible, taloren_mod_convertible.data
import taloren.interface, taloren.const, taloren.utils.logger, taloren.model.instrument, taloren.utils.repr
import taloren.data.base_data_source.storages, taloren.apis.api_abstract, typing, functools, datetime
# The twins use every name the module interns: 3.13.0 corrupts the interned
# strings when growing their table fails, so none is new to it here.
import validator_model, dummy_model

NAME, LAST_IMPORTED, TO_THE_END = ARGUMENTS
spec = importlib.util.find_spec("taloren_mod_convertible." + NAME)

def made(n):
    _testcapi.set_nomemory(n, 0)
    try:
        module = _imp.create_dynamic(spec)
    except MemoryError:
        _testcapi.remove_mem_hooks()
        return None
    _testcapi.remove_mem_hooks()
    return module

def module_object():
    module = _imp.create_dynamic(spec)
    module.__spec__, module.__loader__, module.__file__ = spec, spec.loader, spec.origin
    module.__package__ = spec.parent
    return module

# The module's static types, and what a failed PyType_Ready of one may leave
# reachable before a later import makes it ready: dicts that hold its
# descriptors. 3.13.0 can leave such a dict with a size its entries disagree
# with (a failed resize in PyDict_SetDefaultRef still counts the entry);
# growing it again reads past its end.
OURS = {"function", "generator"} if NAME == "dummy" else {"function"}
DESCRIPTORS = (WrapperDescriptorType, MethodDescriptorType, GetSetDescriptorType, MemberDescriptorType)

def ours(t):
    # Some heap types have no __module__ (_testcapi's ManualHeapType, 3.14+).
    return type(t) is type and getattr(t, "__module__", None) == spec.name and t.__name__ in OURS

def all_ready():
    return {t.__name__ for t in object.__subclasses__() if ours(t)} == OURS

def left_dicts():
    held = [o for o in gc.get_objects() if type(o) in DESCRIPTORS and ours(o.__objclass__)]
    return [d for d in gc.get_referrers(*held) if type(d) is dict] if held else []

def executed(n, module):
    _testcapi.set_nomemory(n, 0)
    try:
        _imp.exec_dynamic(module)
    except MemoryError:
        _testcapi.remove_mem_hooks()
        return False
    _testcapi.remove_mem_hooks()
    return True

n = 1
while made(n) is None:
    n += 1
failed_creations = n - 1
n = 1
inconsistent = []
while True:
    module = module_object()
    if executed(n, module):
        break
    if not all_ready():
        # Counted by iterating: list() of such a dict trusts its size.
        inconsistent += [[n, len(d), sum(1 for _ in d)] for d in left_dicts() if len(d) != sum(1 for _ in d)]
        if inconsistent:  # the next import may crash on it
            sys.exit("a failed PyType_Ready left (attempt, size, entries) %s" % inconsistent)
    if not TO_THE_END and LAST_IMPORTED in vars(module):
        break
    n += 1
failed_executions = n
module = module_object()
_imp.exec_dynamic(module)
cls = module.ConvertibleValidator if NAME == "validator" else module.DummyInstrumentStore
function = vars(cls)["__init__" if NAME == "validator" else "get_all_instruments"]
types = [type(function)] + ([type(module.DummyInstrumentStore().get_all_instruments())] if NAME == "dummy" else [])
print(json.dumps({"failed creations": failed_creations, "failed executions": failed_executions,
                  "class": cls.__qualname__, "module": cls.__module__,
                  # a type's dict as a failed PyType_Ready may leave it: its size and its entries disagree
                  "dicts": [[len(vars(t)), len(list(vars(t)))] for t in types]}))
"""


@needs_set_nomemory
@pytest.mark.parametrize("name, last_imported, cls", [
    ("validator", "get_conversion_price", "ConvertibleValidator"),
    ("dummy", "exercise", "DummyInstrumentStore"),
])
def test_a_failed_allocation_gives_memory_error_and_the_next_import_works(name, last_imported, cls):
    # Any other exception ends the subprocess with its traceback, a crash with
    # its signal; both fail here.
    proc = run_python(OUT_OF_MEMORY.replace("ARGUMENTS", repr((name, last_imported, COMPILER_SURVIVES))), check=False)
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-3000:])
    report = json.loads(proc.stdout)
    # The loop met the first allocations, where the types are made ready
    # before the module's state is constructed.
    assert report["failed creations"] >= 1 and report["failed executions"] >= 10
    assert (report["class"], report["module"]) == (cls, "taloren_mod_convertible." + name)
    assert all(size == entries for size, entries in report["dicts"]), report["dicts"]


# The module made and executed as a temporary, so that it is freed as the
# failed import's exception unwinds the frame: its dicts are unwatched then.
# Before the import fails, C code (here ctypes) clears the watcher the module
# took, so unwatching it fails.
PENDING_ERROR = r"""
import builtins, ctypes, importlib.util, sys, _imp
import taloren_mod_convertible.data, taloren.interface, taloren.const, taloren.utils.logger, pandas, peltari
IMPLEMENTATION = ARGUMENT
if IMPLEMENTATION == "compiled":
    spec = importlib.util.find_spec("taloren_mod_convertible.validator")
    target = spec.name
else:
    import validator_model
    spec = importlib.util.spec_from_file_location("validator_twin", validator_model.__file__)
    target = "validator_twin"

watcher = None
if sys.version_info >= (3, 12):
    # The id the module's watcher takes: the lowest free one.
    Callback = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)
    ignore = Callback(lambda *args: 0)
    ctypes.pythonapi.PyDict_AddWatcher.argtypes = [Callback]
    watcher = ctypes.pythonapi.PyDict_AddWatcher(ignore)
    ctypes.pythonapi.PyDict_ClearWatcher(watcher)

real_import = builtins.__import__

def refusing_import(name, globals=None, locals=None, fromlist=(), level=0):
    if name == "functools" and globals is not None and globals.get("__name__") == target:
        builtins.__import__ = real_import
        if watcher is not None:
            try:
                ctypes.pythonapi.PyDict_ClearWatcher(watcher)
            except ValueError:
                pass  # the twin set none
        raise KeyError("refused")
    return real_import(name, globals, locals, fromlist, level)

builtins.__import__ = refusing_import
try:
    if IMPLEMENTATION == "compiled":
        _imp.exec_dynamic(_imp.create_dynamic(spec))
    else:
        spec.loader.exec_module(importlib.util.module_from_spec(spec))
except BaseException as e:
    print(type(e).__name__, e)
"""


@pytest.mark.parametrize("implementation", ["compiled", "model"])
def test_a_module_freed_while_its_import_fails_keeps_the_error(implementation):
    proc = run_python(PENDING_ERROR.replace("ARGUMENT", repr(implementation)))
    assert proc.stdout.strip() == "KeyError 'refused'", proc.stderr
