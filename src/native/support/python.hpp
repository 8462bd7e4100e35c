// What a Python module body does that the C API has no single call for:
// global name lookup, import statements, class statements.
#pragma once

#include "ref.hpp"

#include <initializer_list>

namespace tmc {

// A global name as a function body reads it: the module namespace, then
// builtins; NameError when neither has it.
Ref global(PyObject* globals, PyObject* name);

// Binds `name` in a module namespace, as an assignment at module level does.
void bind(PyObject* globals, PyObject* name, PyObject* value);
inline void bind(PyObject* globals, PyObject* name, const Ref& value) { bind(globals, name, value.borrowed()); }

// `import <name>` (fromlist NULL) or `from <name> import ...` (fromlist a
// tuple), relative when level > 0; goes through builtins.__import__ like the
// import statement, so a replaced __import__ is honoured.
Ref import_module(PyObject* globals, const char* name, PyObject* fromlist, int level);

// One name of a `from ... import` statement, read from the imported module.
// A missing name raises ImportError "cannot import name <name>".
Ref import_from(PyObject* module, PyObject* name);

// `from <module> import <names...>`: binds each name in turn.
void from_import(PyObject* globals, const char* module, int level, std::initializer_list<PyObject*> names);

// A class statement: picks the metaclass (`metaclass`, or the most derived
// metaclass of the bases), asks its __prepare__ for the namespace, sets
// __module__ and __qualname__, runs `body` on the namespace and calls the
// metaclass with (name, bases, namespace).
template <class Body>
Ref class_statement(PyObject* globals, PyObject* name, PyObject* bases, PyObject* metaclass, Body&& body);

namespace detail {
Ref prepare_class(PyObject* globals, PyObject* name, PyObject* bases, PyObject* metaclass, Ref* winner);
}

template <class Body>
Ref class_statement(PyObject* globals, PyObject* name, PyObject* bases, PyObject* metaclass, Body&& body) {
    Ref meta;
    Ref ns = detail::prepare_class(globals, name, bases, metaclass, &meta);
    body(ns.borrowed());
    return call(meta, name, bases, ns);
}

// Sets a key in a class namespace (any mapping a __prepare__ may give).
void store(PyObject* ns, const char* key, PyObject* value);
inline void store(PyObject* ns, const char* key, const Ref& value) { store(ns, key, value.borrowed()); }

}  // namespace tmc
