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
// this makes `struct State`, its init, traverse, clear and free, and the
// module's traverse, clear and free slots for TMC_MODULE. Values
// read from modules are never kept here: they are looked up at each use.
//
// Clearing (the collector breaking a cycle through the module) drops only
// the cached namespace and what the attribute reads hold (descriptors and
// class values, which can take part in cycles); names and constants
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
#define TMC_VISIT_NAME(n)                             \
    if (int r_ = ::tmc::visit(state_->n, visit, arg)) \
        return r_;
#define TMC_VISIT_NAMED(n, text)                      \
    if (int r_ = ::tmc::visit(state_->n, visit, arg)) \
        return r_;
#define TMC_VISIT_VALUE(n, expr) Py_VISIT(state_->n);

#define TMC_FREE_GLOBAL(n) Py_CLEAR(state_->n.name);
#define TMC_FORGET_GLOBAL(n)
#define TMC_FORGET_NAME(n) ::tmc::forget(state_->n);
#define TMC_FORGET_NAMED(n, text) ::tmc::forget(state_->n);
#define TMC_FORGET_VALUE(n, expr)

#define TMC_FREE_NAME(n)      \
    ::tmc::forget(state_->n); \
    Py_CLEAR(state_->n.name);
#define TMC_FREE_NAMED(n, text) \
    ::tmc::forget(state_->n);   \
    Py_CLEAR(state_->n.name);
#define TMC_FREE_VALUE(n, expr) Py_CLEAR(state_->n);

#if PY_VERSION_HEX < 0x030B0000
// Up to 3.10 a restart of the tag counter drops every state's entries
// (attrs.hpp): each state is on the list it walks while it lives.
#define TMC_UNTAG_GLOBAL(n)
#define TMC_UNTAG_NAME(n) ::tmc::untag(state_->n);
#define TMC_UNTAG_NAMED(n, text) ::tmc::untag(state_->n);
#define TMC_UNTAG_VALUE(n, expr)
#define TMC_STATE_OWNER ::tmc::AttrOwner owner;
#define TMC_STATE_OWN(State, LIST)                                                   \
    ::tmc::own(                                                                      \
        state_->owner,                                                               \
        [](void* p) {                                                                \
            State* state_ = static_cast<State*>(p);                                  \
            LIST(TMC_UNTAG_GLOBAL, TMC_UNTAG_NAME, TMC_UNTAG_NAMED, TMC_UNTAG_VALUE) \
        },                                                                           \
        state_);
#define TMC_STATE_DISOWN ::tmc::disown(state_->owner);
#else
#define TMC_STATE_OWNER
#define TMC_STATE_OWN(State, LIST)
#define TMC_STATE_DISOWN
#endif

#define TMC_STATE(State, LIST)                                                                                \
    struct State {                                                                                            \
        LIST(TMC_DECLARE_GLOBAL, TMC_DECLARE_NAME, TMC_DECLARE_NAMED, TMC_DECLARE_VALUE)                      \
        ::tmc::Namespace ns;                                                                                  \
        TMC_STATE_OWNER                                                                                       \
        /* False in the zeroed memory CPython gives a module before its execution constructs the state. */    \
        bool constructed = true;                                                                              \
    };                                                                                                        \
    /* The module's state is zeroed memory until this runs, at execution, once the types are ready. */        \
    inline int state_init(State* state_) {                                                                    \
        new (state_) State();                                                                                 \
        TMC_STATE_OWN(State, LIST)                                                                            \
        if (::tmc::attrs_ready() < 0)                                                                         \
            return -1;                                                                                        \
        LIST(TMC_INIT_GLOBAL, TMC_INIT_NAME, TMC_INIT_NAMED, TMC_INIT_VALUE)                                  \
        return 0;                                                                                             \
    }                                                                                                         \
    inline int state_traverse(State* state_, visitproc visit, void* arg) {                                    \
        LIST(TMC_VISIT_GLOBAL, TMC_VISIT_NAME, TMC_VISIT_NAMED, TMC_VISIT_VALUE)                              \
        return ::tmc::visit(state_->ns, visit, arg);                                                          \
    }                                                                                                         \
    inline void state_clear(State* state_) {                                                                  \
        ::tmc::unwatch(state_->ns);                                                                           \
        LIST(TMC_FORGET_GLOBAL, TMC_FORGET_NAME, TMC_FORGET_NAMED, TMC_FORGET_VALUE)                          \
    }                                                                                                         \
    inline void state_free(State* state_) {                                                                   \
        TMC_STATE_DISOWN                                                                                      \
        ::tmc::unwatch(state_->ns);                                                                           \
        LIST(TMC_FREE_GLOBAL, TMC_FREE_NAME, TMC_FREE_NAMED, TMC_FREE_VALUE)                                  \
    }                                                                                                         \
    /* The memory, for execution to construct the state in. */                                                \
    inline State* state_memory(PyObject* module) { return static_cast<State*>(PyModule_GetState(module)); }   \
    /* The module's own slots: none if execution failed before the state was made (a type not made ready). */ \
    inline State* state_of_module(PyObject* module) {                                                         \
        State* s = state_memory(module);                                                                      \
        return s != nullptr && s->constructed ? s : nullptr;                                                  \
    }                                                                                                         \
    inline int module_traverse(PyObject* module, visitproc visit, void* arg) {                                \
        State* s = state_of_module(module);                                                                   \
        return s != nullptr ? state_traverse(s, visit, arg) : 0;                                              \
    }                                                                                                         \
    inline int module_clear(PyObject* module) {                                                               \
        if (State* s = state_of_module(module)) {                                                             \
            state_clear(s);                                                                                   \
        }                                                                                                     \
        return 0;                                                                                             \
    }                                                                                                         \
    inline void module_free(void* module) {                                                                   \
        if (State* s = state_of_module(static_cast<PyObject*>(module))) {                                     \
            state_free(s);                                                                                    \
        }                                                                                                     \
    }

// What each of our modules declares beside its execution: shared-GIL
// subinterpreters only, from 3.12 (PEP 684, gh-99113: the function and
// generator types are static, and pandas cannot load in an interpreter with a
// GIL of its own); the GIL, from 3.13 (gh-116322): a free-threaded build
// turns the GIL back on for the process when it imports them (our caches and
// the dict-event epoch rely on it). 3.14 and 3.15 read both slots alike;
// 3.15's other way to export a module (PEP 793) leaves PyInit_* and
// PyModuleDef_Init as they are.
#if PY_VERSION_HEX >= 0x030D0000
#define TMC_VERSION_SLOTS \
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED}, {Py_mod_gil, Py_MOD_GIL_USED},
#elif PY_VERSION_HEX >= 0x030C0000
#define TMC_VERSION_SLOTS {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED},
#else
#define TMC_VERSION_SLOTS
#endif

// The definition of a module with multi-phase initialisation running `exec`,
// whose state is `State` (declared by TMC_STATE).
#define TMC_MODULE(State, name, doc, exec)                                                                           \
    PyModuleDef_Slot module_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec)}, TMC_VERSION_SLOTS{0, nullptr}}; \
    PyModuleDef module_def = {PyModuleDef_HEAD_INIT, name,         doc,        sizeof(State), nullptr, module_slots, \
                              module_traverse,       module_clear, module_free};
