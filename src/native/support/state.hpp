// Module state made of interned strings and other constants, declared once
// per module as an X-macro list:
//
//   #define MY_NAMES(X) X(data_proxy) X(order_book_id)
//   struct State { TMC_STATE_FIELDS(MY_NAMES) ... };
//
// Only names and constants live here, never values read from modules: those
// are looked up at each call.
#pragma once

#include "ref.hpp"

#define TMC_STATE_FIELD(n) PyObject* n;
#define TMC_STATE_FIELDS(LIST) LIST(TMC_STATE_FIELD)

#define TMC_STATE_INTERN(n) s->n = tmc::intern(#n);
#define TMC_STATE_VISIT(n) Py_VISIT(s->n);
#define TMC_STATE_CLEAR(n) Py_CLEAR(s->n);

namespace tmc {

inline PyObject* intern(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (s == nullptr) {
        raise();
    }
    return s;
}

inline PyObject* constant(PyObject* obj) {
    if (obj == nullptr) {
        raise();
    }
    return obj;
}

}  // namespace tmc
