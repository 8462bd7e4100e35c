// Module state: interned names and constants, and the cached lookups of the
// module's global names. Declared once per module as one list,
//
//   #define MY_STATE(GLOBAL, NAME, NAMED, VALUE) ...
//   TMC_STATE(State, MY_STATE)
//
// whose list holds GLOBAL(INSTRUMENT_TYPE), a module global looked up at
// each use; NAME(order_book_id), an attribute name with its read cache;
// NAMED(register_, "register"), one whose text is not a C++ name; and
// VALUE(zero, PyLong_FromLong(0)), a constant made from a new reference;
// this makes `struct State` and its init, traverse, clear and free. Values
// read from modules are never kept here: they are looked up at each use.
//
// Clearing (the collector breaking a cycle through the module) drops only
// the cached namespace, which can take part in cycles; names and constants
// are strings, numbers and tuples of strings, which cannot, and they stay
// until the module is freed, so a function still alive after the clear
// reads valid names.
#pragma once

#include "attrs.hpp"
#include "globals.hpp"

#include <new>

#define TMC_DECLARE_GLOBAL(n) ::tmc::Global n;
#define TMC_DECLARE_NAME(n) ::tmc::Attr n;
#define TMC_DECLARE_NAMED(n, text) ::tmc::Attr n;
#define TMC_DECLARE_VALUE(n, expr) PyObject* n;

#define TMC_INIT_GLOBAL(n)                                            \
    if ((state_->n.name = PyUnicode_InternFromString(#n)) == nullptr) \
        return -1;
#define TMC_INIT_NAME(n)                                              \
    if ((state_->n.name = PyUnicode_InternFromString(#n)) == nullptr) \
        return -1;
#define TMC_INIT_NAMED(n, text)                                         \
    if ((state_->n.name = PyUnicode_InternFromString(text)) == nullptr) \
        return -1;
#define TMC_INIT_VALUE(n, expr)          \
    if ((state_->n = (expr)) == nullptr) \
        return -1;

#define TMC_VISIT_GLOBAL(n) Py_VISIT(state_->n.name);
#define TMC_VISIT_NAME(n) Py_VISIT(state_->n.name);
#define TMC_VISIT_NAMED(n, text) Py_VISIT(state_->n.name);
#define TMC_VISIT_VALUE(n, expr) Py_VISIT(state_->n);

#define TMC_FREE_GLOBAL(n) Py_CLEAR(state_->n.name);
#define TMC_FREE_NAME(n) Py_CLEAR(state_->n.name);
#define TMC_FREE_NAMED(n, text) Py_CLEAR(state_->n.name);
#define TMC_FREE_VALUE(n, expr) Py_CLEAR(state_->n);

#define TMC_STATE(State, LIST)                                                           \
    struct State {                                                                       \
        LIST(TMC_DECLARE_GLOBAL, TMC_DECLARE_NAME, TMC_DECLARE_NAMED, TMC_DECLARE_VALUE) \
        ::tmc::Namespace ns;                                                             \
    };                                                                                   \
    /* The module's state is zeroed memory until this runs, at execution. */             \
    inline int state_init(State* state_) {                                               \
        new (state_) State();                                                            \
        LIST(TMC_INIT_GLOBAL, TMC_INIT_NAME, TMC_INIT_NAMED, TMC_INIT_VALUE)             \
        return 0;                                                                        \
    }                                                                                    \
    inline int state_traverse(State* state_, visitproc visit, void* arg) {               \
        LIST(TMC_VISIT_GLOBAL, TMC_VISIT_NAME, TMC_VISIT_NAMED, TMC_VISIT_VALUE)         \
        return ::tmc::visit(state_->ns, visit, arg);                                     \
    }                                                                                    \
    inline void state_clear(State* state_) { ::tmc::unwatch(state_->ns); }               \
    inline void state_free(State* state_) {                                              \
        ::tmc::unwatch(state_->ns);                                                      \
        LIST(TMC_FREE_GLOBAL, TMC_FREE_NAME, TMC_FREE_NAMED, TMC_FREE_VALUE)             \
    }
