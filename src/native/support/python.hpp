// What a Python module body does that the C API has no single call for:
// global name lookup, import statements, class statements.
#pragma once

#include "ref.hpp"

#include <initializer_list>

namespace tmc {

// Where a body's global names resolve: the module namespace, then the
// builtins in force when the function was made (as for a Python function,
// never the caller's).
struct Scope {
    PyObject* globals;
    PyObject* builtins;
};

// The scope of a module body while it runs: the importer's builtins.
inline Scope module_scope(PyObject* module) { return Scope{PyModule_GetDict(module), PyEval_GetBuiltins()}; }

// A global name as a function body reads it; NameError when neither the
// namespace nor the builtins have it.
Ref global(const Scope& scope, PyObject* name);

// Binds `name` in a module namespace, as an assignment at module level does.
void bind(PyObject* globals, PyObject* name, PyObject* value);
inline void bind(PyObject* globals, PyObject* name, const Ref& value) { bind(globals, name, value.borrowed()); }

// `import <name>` (fromlist NULL) or `from <name> import ...` (fromlist a
// tuple), relative when level > 0; goes through builtins.__import__ like the
// import statement, so a replaced __import__ is honoured.
Ref import_module(const Scope& scope, const char* name, PyObject* fromlist, int level);

// How a missing name is reported: as the interpreter's import statement does
// ("cannot import name 'x' from 'pkg' (path)"), or as "cannot import name x".
enum class MissingName { interpreter, short_text };

// One name of a `from ... import` statement, read from the imported module.
Ref import_from(PyObject* module, PyObject* name, MissingName wording);

// `from <module> import <names...>`: binds each name in turn.
void from_import(const Scope& scope, const char* module, int level, std::initializer_list<PyObject*> names,
                 MissingName wording = MissingName::interpreter);

// A class statement: picks the metaclass (`metaclass`, or the most derived
// metaclass of the bases), asks its __prepare__ for the namespace, sets
// __module__ and __qualname__, runs `body` on the namespace and calls the
// metaclass with (name, bases, namespace).
namespace detail {
Ref prepare_class(const Scope& scope, PyObject* name, PyObject* bases, PyObject* metaclass, Ref* winner);
}

template <class Body>
Ref class_statement(const Scope& scope, PyObject* name, PyObject* bases, PyObject* metaclass, Body&& body) {
    Ref meta;
    Ref ns = detail::prepare_class(scope, name, bases, metaclass, &meta);
    body(ns.borrowed());
    return call(meta, name, bases, ns);
}

// Sets a key in a class namespace (any mapping a __prepare__ may give).
void store(PyObject* ns, const char* key, PyObject* value);
inline void store(PyObject* ns, const char* key, const Ref& value) { store(ns, key, value.borrowed()); }

}  // namespace tmc
