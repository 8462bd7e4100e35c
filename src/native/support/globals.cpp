#include "globals.hpp"

namespace tmc {

#if PY_VERSION_HEX >= 0x030C0000
// One epoch for every module instance of this library, in every interpreter
// that imports it: they all run under one GIL (the modules refuse
// interpreters with a GIL of their own), and a change to any watched dict
// only costs the others a fresh lookup.
uint64_t dict_epoch = 1;

namespace {

// Called before a watched dict changes. Must not fail or run Python.
int on_dict_event(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    dict_epoch++;
    return 0;
}

}  // namespace
#endif

namespace {

bool cacheable(const Scope& scope) {
    return scope.ns->globals != nullptr && scope.globals == scope.ns->globals && scope.builtins == scope.ns->builtins
#if PY_VERSION_HEX >= 0x030C0000
           && scope.ns->watcher >= 0
#endif
        ;
}

Ref name_error(PyObject* name) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
#if PY_VERSION_HEX >= 0x030A0000
    annotate_raised("name", name);  // 3.10 and later, for the "Did you mean" hint
#endif
    return Ref();
}

}  // namespace

namespace {

int watch(Namespace& ns, PyObject* globals, PyObject* builtins) {
    // Only exact dicts: their lookups run no code of a subclass.
    if (!PyDict_CheckExact(globals) || !PyDict_CheckExact(builtins)) {
        return 0;
    }
#if PY_VERSION_HEX >= 0x030C0000
    int id = PyDict_AddWatcher(on_dict_event);
    if (id < 0) {
        // All of the interpreter's watcher ids are taken: lookups stay
        // correct, only uncached.
        PyErr_Clear();
        return 0;
    }
    if (PyDict_Watch(id, globals) < 0) {
        PyDict_ClearWatcher(id);
        return -1;
    }
    if (PyDict_Watch(id, builtins) < 0) {
        PyDict_Unwatch(id, globals);
        PyDict_ClearWatcher(id);
        return -1;
    }
    ns.watcher = id;
#endif
    ns.globals = Py_NewRef(globals);
    ns.builtins = Py_NewRef(builtins);
    return 0;
}

}  // namespace

// The builtins are the importer's, kept for good, as a function keeps the
// builtins it was made with from 3.10. Known and accepted: on 3.8, where a
// Python frame reads `__builtins__` from the namespace, one put there after
// the import is not used.
int module_scope(PyObject* module, Namespace& ns, Scope& scope) {
    scope = Scope{PyModule_GetDict(module), PyEval_GetBuiltins(), &ns};
    return watch(ns, scope.globals, scope.builtins);
}

int visit(const Namespace& ns, visitproc visit, void* arg) {
    Py_VISIT(ns.globals);
    Py_VISIT(ns.builtins);
    return 0;
}

void unwatch(Namespace& ns) {
#if PY_VERSION_HEX >= 0x030C0000
    if (ns.watcher >= 0) {
        // Clearing the id does not clear its bit on the dicts it watched:
        // the next owner of the id would get their events. Each call fails
        // only for an id or a dict that is not ours (C code cleared the
        // watcher); nothing to do then. A module freed while an exception
        // propagates (its import failed) keeps that exception.
        PyObject* pending = PyErr_GetRaisedException();
        if (PyDict_Unwatch(ns.watcher, ns.globals) < 0 || PyDict_Unwatch(ns.watcher, ns.builtins) < 0) {
            PyErr_Clear();
        }
        if (PyDict_ClearWatcher(ns.watcher) < 0) {
            PyErr_Clear();
        }
        PyErr_SetRaisedException(pending);
        ns.watcher = -1;
    }
    dict_epoch++;
#endif
    Py_CLEAR(ns.globals);
    Py_CLEAR(ns.builtins);
}

Ref lookup_global(const Scope& scope, Global& g) {
    // The stamps are taken before the lookups: a key's __eq__ may run Python
    // that changes either dict midway, and then the stamps kept with the
    // answer are already stale (tags and epochs are never reused), so it is
    // never served.
    const bool keep = cacheable(scope);
#if PY_VERSION_HEX >= 0x030C0000
    const uint64_t epoch = dict_epoch;
#else
    const uint64_t globals_version = keep ? dict_version(scope.globals) : 0;
    const uint64_t builtins_version = keep ? dict_version(scope.builtins) : 0;
#endif
    PyObject* value;
    int found = PyDict_GetItemRef(scope.globals, g.name, &value);
    if (found == 0) {
        found = PyDict_GetItemRef(scope.builtins, g.name, &value);
    }
    if (found < 0) {
        return Ref();
    }
    if (found == 0) {
        return name_error(g.name);
    }
    // Known and accepted: a key whose __eq__ would answer differently next
    // time is not asked again while both dicts stay unchanged (3.8's own
    // LOAD_GLOBAL cache does the same once a code object has run 1,024 times).
    if (keep) {
        g.value = value;
#if PY_VERSION_HEX >= 0x030C0000
        g.epoch = epoch;
#else
        g.globals_version = globals_version;
        g.builtins_version = builtins_version;
#endif
    }
    return Ref::steal(value);
}

}  // namespace tmc
