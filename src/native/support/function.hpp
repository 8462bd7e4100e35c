// A plain function: a callable that binds, introspects and rejects bad
// arguments like a function written in Python, with its body in C++.
//
// Why not a builtin method: those do not bind to instances when stored on a
// class, have no __dict__, and phrase argument errors differently.
#pragma once

#include "python.hpp"

namespace tmc {

// What a body sees: the parsed arguments of one call. Everything is borrowed
// from the caller and alive for the whole call.
struct Call {
    PyObject* module;         // the defining module, for its state
    Scope scope;              // where global names are looked up
    PyObject* const* params;  // one per named parameter, defaults filled in
    // Only for functions with *args / **kwargs:
    PyObject* const* varargs;
    Py_ssize_t nvarargs;
    PyObject* const* kwvalues;  // the keywords that matched no named parameter
    PyObject* kwnames;          // their names, a tuple, or NULL when there are none
};

using Body = Ref (*)(const Call&);

struct FunctionDef {
    const char* name;
    const char* qualname;
    const char* text_signature;  // what inspect.signature() shows, e.g. "(self, order, account=None)"
    const char* const* params;   // named positional-or-keyword parameters
    int nparams;
    int ndefaults;  // the last `ndefaults` parameters default to None
    bool varargs;
    bool varkw;
    Body body;
};

constexpr int kMaxParams = 8;

// Makes the type ready; once per process, before the first make_function.
int function_type_ready();

// A new function defined in `module`, as a `def` statement in it would make:
// it keeps the builtins in force now for its global lookups.
Ref make_function(PyObject* module, const FunctionDef& def);

inline Ref global(const Call& c, PyObject* name) { return global(c.scope, name); }

}  // namespace tmc
