// What a module body does that the C API has no single call for: import
// statements and class statements. These run once, when the module runs.
#pragma once

#include "globals.hpp"

#include <initializer_list>

namespace tmc {

// Binds `name` in a module namespace, as an assignment at module level does.
int bind(const Scope& scope, const Global& name, PyObject* value);
inline int bind(const Scope& scope, const Global& name, const Ref& value) {
    return value ? bind(scope, name, value.get()) : -1;
}

// `import <name>` (fromlist NULL) or `from <name> import ...` (fromlist a
// tuple), relative when level > 0; goes through builtins.__import__ like the
// import statement, so a replaced __import__ is honoured.
Ref import_module(const Scope& scope, const char* name, PyObject* fromlist, int level);

// How a missing name is reported: as the interpreter's import statement does
// ("cannot import name 'x' from 'pkg' (path)"), or as "cannot import name x".
enum class MissingName { interpreter, short_text };

// `from <module> import <names...>`: binds each name in turn.
int from_import(const Scope& scope, const char* module, int level, std::initializer_list<Global*> names,
                MissingName wording = MissingName::interpreter);

// A class statement: picks the metaclass (`metaclass`, or the most derived
// metaclass of the bases), asks its __prepare__ for the namespace, sets
// __module__ and __qualname__, lets `body` fill the namespace and calls the
// metaclass with (name, bases, namespace). `body(ns)` returns 0, or -1 with
// an error set.
struct ClassHead {
    Ref metaclass;
    Ref ns;
};
ClassHead prepare_class(const Scope& scope, PyObject* name, PyObject* bases, PyObject* metaclass);

template <class Body>
Ref class_statement(const Scope& scope, PyObject* name, PyObject* bases, PyObject* metaclass, Body&& body) {
    ClassHead head = prepare_class(scope, name, bases, metaclass);
    if (!head.ns || body(head.ns.get()) < 0) {
        return Ref();
    }
    return call(head.metaclass, name, bases, head.ns);
}

// Sets a key in a class namespace (any mapping a __prepare__ may give).
int store(PyObject* ns, const char* key, PyObject* value);
inline int store(PyObject* ns, const char* key, const Ref& value) { return value ? store(ns, key, value.get()) : -1; }

// A function made here with its docstring, as a def whose body opens with a
// string: __doc__ is set before anything (a decorator, property()) sees it.
Ref with_doc(Ref function, const char* doc);

}  // namespace tmc
