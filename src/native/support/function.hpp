// A plain function: a callable that binds, introspects and rejects bad
// arguments like a function written in Python, with its body in C++.
//
// Why not a builtin method: those do not bind to instances when stored on a
// class, have no __dict__, and phrase argument errors differently.
//
// A body is a C++ function that names its parameters:
//
//   Ref can_submit_order(const Frame& f, PyObject* self, PyObject* order, PyObject* account);
//   Ref raise_error(const Frame& f, const Rest& rest);     // (*_, **__)
//
// and is declared with the Python parameter list it stands for:
//
//   const FunctionDef kCanSubmitOrder = def<can_submit_order>(
//       "can_submit_order", "ConvertibleValidator.can_submit_order", "(self, order, account=None)");
//
// Arguments are bound by CPython's own rules. Positional arguments, and
// keywords that are the interned parameter names themselves (what compiled
// Python passes), are bound here; every other call goes through a hidden
// Python function with the same parameter list, compiled when the module
// runs, which raises the interpreter's own TypeError or hands back the
// bound arguments.
#pragma once

#include "globals.hpp"

#include <cstddef>
#include <type_traits>
#include <utility>

namespace tmc {

// What a body sees besides its arguments: its module's state and where its
// global names resolve. Everything is borrowed and alive for the call.
struct Frame {
    PyObject* module;  // keeps `state` alive
    void* state;
    Scope scope;
};

// The *args and **kwargs of one call: `nargs` positional values, and the
// keywords either as the caller passed them (`kwnames`, a tuple of str, with
// their values at `kwvalues`) or, when CPython bound the call, as the dict
// `kwargs`; the other form is NULL.
struct Rest {
    PyObject* const* args;
    Py_ssize_t nargs;
    PyObject* const* kwvalues;
    PyObject* kwnames;
    PyObject* kwargs;
};

// How a body is entered: its parameters in order, and for a function with
// *args or **kwargs, the rest.
using Entry = PyObject* (*)(const Frame&, PyObject* const* params);
using RestEntry = PyObject* (*)(const Frame&, PyObject* const* params, const Rest&);

// Whether a call counts toward the recursion limit, as a Python function's
// frame does (recursion.hpp). Only a body that calls nothing which could
// come back into one of our functions without passing a check of CPython's
// (a Python frame, a type call, a builtin) may go uncounted.
enum class Recursion : bool { counted, cannot_recurse };

struct FunctionDef {
    const char* name;
    const char* qualname;
    const char* signature;  // the Python parameter list; also what inspect.signature() shows
    Entry entry;            // one of the two is set
    RestEntry rest_entry;
    int nparams;  // named parameters the body takes
    Recursion recursion;
};

constexpr int kMaxParams = 8;

namespace detail {

template <class P>
P argument(PyObject* const* params, const Rest* rest, std::size_t i) {
    if constexpr (std::is_same_v<P, const Rest&>) {
        return *rest;
    } else {
        static_assert(std::is_same_v<P, PyObject*>, "a body takes PyObject* parameters, then maybe const Rest&");
        return params[i];
    }
}

template <auto Body, class Signature>
struct Adapter;

template <auto Body, class... P>
struct Adapter<Body, Ref (*)(const Frame&, P...)> {
    static constexpr bool rest = (std::is_same_v<P, const Rest&> || ...);
    static constexpr int nparams = static_cast<int>(sizeof...(P)) - (rest ? 1 : 0);

    static PyObject* run(const Frame& frame, PyObject* const* params) {
        return invoke(frame, params, nullptr, std::index_sequence_for<P...>());
    }
    static PyObject* run_rest(const Frame& frame, PyObject* const* params, const Rest& r) {
        return invoke(frame, params, &r, std::index_sequence_for<P...>());
    }
    template <std::size_t... I>
    static PyObject* invoke(const Frame& frame, PyObject* const* params, const Rest* r, std::index_sequence<I...>) {
        return Body(frame, argument<P>(params, r, I)...).release();
    }
};

}  // namespace detail

template <auto Body>
constexpr FunctionDef def(const char* name, const char* qualname, const char* signature,
                          Recursion recursion = Recursion::counted) {
    using A = detail::Adapter<Body, decltype(Body)>;
    if constexpr (A::rest) {
        return FunctionDef{name, qualname, signature, nullptr, &A::run_rest, A::nparams, recursion};
    } else {
        return FunctionDef{name, qualname, signature, &A::run, nullptr, A::nparams, recursion};
    }
}

// PyType_Ready for one of our static types, which a later import tries
// again after it failed. CPython leaves what it made of the type so far, and
// that may not bear a second try: 3.13.0 can leave the type's dict
// inconsistent after a failed insertion, and report success with the error
// set. So a failure puts the type back as declared.
int ready_static_type(PyTypeObject& type, const PyTypeObject& declared);

// Makes the type ready; once per process, before the first make_function.
int function_type_ready();

// A new function defined in `module`, as a `def` statement in its body
// would make: it keeps the body's builtins for its global lookups. `state`
// and `scope.ns` are the module's, alive as long as the module is.
Ref make_function(PyObject* module, void* state, const Scope& scope, const FunctionDef& def);

}  // namespace tmc
