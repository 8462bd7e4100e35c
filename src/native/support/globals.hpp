// Module-global names as a Python body reads them (LOAD_GLOBAL): the
// module's namespace first, then the builtins the function was made with,
// looked up at every use, so rebinding a module attribute changes the next
// read. Each name remembers the value it found, and the lookup is served
// from that memory only while neither dict can have changed since:
//
//  - CPython 3.8 to 3.11 stamp every dict with a version tag that changes
//    at each of its mutations and is never reused by any dict (PEP 509), so
//    equal tags for both dicts mean the answer still holds.
//  - From 3.12 the tags are deprecated (PEP 699); the module watches both
//    dicts instead (PyDict_AddWatcher), and every event on a watched dict
//    (set, delete, clear, update, clone, dealloc) advances one epoch before
//    the dict changes. An equal epoch means no watched dict has changed.
//    3.14 and 3.15 keep the API, its events and its 8 ids per interpreter.
//
// The remembered value is borrowed: while the stamp holds, the dict that
// holds it is unchanged and keeps it alive. A lookup returns a new
// reference, as LOAD_GLOBAL pushes one, so the value outlives a rebinding
// made while the body uses it.
#pragma once

#include "ref.hpp"

#include <cstdint>

namespace tmc {

// The dicts a module's lookups are cached for: its namespace and the
// builtins of its functions. Both are held, so no other dict can take their
// address while the cache may refer to them.
struct Namespace {
    PyObject* globals = nullptr;
    PyObject* builtins = nullptr;
#if PY_VERSION_HEX >= 0x030C0000
    int watcher = -1;  // -1: no watcher id was free, nothing is cached
#endif
};

// One global name with the answer of its last lookup.
struct Global {
    PyObject* name = nullptr;   // interned; owned
    PyObject* value = nullptr;  // borrowed, see above
#if PY_VERSION_HEX >= 0x030C0000
    uint64_t epoch = 0;  // of the answer; 0 is never current
#else
    uint64_t globals_version = 0;
    uint64_t builtins_version = 0;
#endif
};

// Where one body's global names resolve.
struct Scope {
    PyObject* globals;   // the module's namespace
    PyObject* builtins;  // as captured when the function was made
    Namespace* ns;       // the module's cached dicts
};

#if PY_VERSION_HEX >= 0x030C0000
extern uint64_t dict_epoch;
#else
inline uint64_t dict_version(PyObject* dict) { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }
#endif

// The scope of a module body as it runs (its namespace and the importer's
// builtins), which its functions keep; from then on the module's lookups
// are cached for those two dicts.
int module_scope(PyObject* module, Namespace& ns, Scope& scope);
int visit(const Namespace& ns, visitproc visit, void* arg);
// Stops caching (module clear and free); every remembered answer lapses.
void unwatch(Namespace& ns);

Ref lookup_global(const Scope& scope, Global& g);

// A global name as a function body reads it; NameError when neither the
// namespace nor the builtins have it. A module's functions all resolve in
// its namespace and the builtins it ran with, so an answer is only ever
// kept for those two dicts (see lookup_global).
inline Ref global(const Scope& scope, Global& g) {
#if PY_VERSION_HEX >= 0x030C0000
    // An answer kept in this epoch: no watched dict has changed since.
    if (g.epoch == dict_epoch) {
        return Ref::borrow(g.value);
    }
#else
    // Version tags are never 0 and never reused, so equal tags mean these
    // two dicts, unchanged since the answer was kept.
    if (g.globals_version == dict_version(scope.globals) && g.builtins_version == dict_version(scope.builtins)) {
        return Ref::borrow(g.value);
    }
#endif
    return lookup_global(scope, g);
}

}  // namespace tmc
