// Newer CPython API under its real name, for the older interpreters we support.
// Each shim says when it can go: delete it once the oldest supported Python
// has the API.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#if PY_VERSION_HEX < 0x03080000
#error "taloren_mod_convertible needs CPython 3.8 or newer"
#endif

// CPython 3.8 shipped vectorcall as a provisional API with leading underscores
// (PEP 590). Remove with 3.8 support.
#if PY_VERSION_HEX < 0x03090000
#define Py_TPFLAGS_HAVE_VECTORCALL _Py_TPFLAGS_HAVE_VECTORCALL

static inline vectorcallfunc PyVectorcall_Function(PyObject* callable) { return _PyVectorcall_Function(callable); }

static inline PyObject* PyObject_Vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                            PyObject* kwnames) {
    return _PyObject_Vectorcall(callable, args, nargsf, kwnames);
}

static inline PyObject* PyObject_VectorcallDict(PyObject* callable, PyObject* const* args, size_t nargsf,
                                                PyObject* kwargs) {
    return _PyObject_FastCallDict(callable, args, nargsf, kwargs);
}

static inline PyObject* PyObject_CallNoArgs(PyObject* callable) {
    return _PyObject_Vectorcall(callable, nullptr, 0, nullptr);
}

static inline PyObject* PyObject_CallOneArg(PyObject* callable, PyObject* arg) {
    PyObject* stack[2] = {nullptr, arg};
    return _PyObject_Vectorcall(callable, stack + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}
#endif

// The interpreter's own method lookup (what LOAD_METHOD, and LOAD_ATTR with
// its method flag from 3.12, calls): 1 and the unbound function when a
// method descriptor of the type is not shadowed by the instance, else 0 and
// the attribute, or 0 and NULL with an error set. No public API reads a
// method without materialising a 3.11+ instance's inline attribute values.
// Exported by every CPython we support; declared in the public headers only
// from 3.9 (bpo-37249) to 3.12 (3.13 moved it to the internal ones,
// gh-106320, and kept it exported; 3.14 and 3.15 still declare it there with
// PyAPI_FUNC). Check the export when adding a version.
#if PY_VERSION_HEX < 0x03090000 || PY_VERSION_HEX >= 0x030D0000
extern "C" PyAPI_FUNC(int) _PyObject_GetMethod(PyObject* obj, PyObject* name, PyObject** method);
#endif

// Remove with 3.9 support.
#if PY_VERSION_HEX < 0x030A0000
static inline PyObject* Py_NewRef(PyObject* o) {
    Py_INCREF(o);
    return o;
}
static inline PyObject* Py_XNewRef(PyObject* o) {
    Py_XINCREF(o);
    return o;
}
#endif

// Remove with 3.12 support.
#if PY_VERSION_HEX < 0x030D0000
static inline int PyObject_GetOptionalAttr(PyObject* obj, PyObject* name, PyObject** result) {
    return _PyObject_LookupAttr(obj, name, result);
}

static inline int PyDict_GetItemRef(PyObject* dict, PyObject* key, PyObject** result) {
    PyObject* value = PyDict_GetItemWithError(dict, key);
    if (value != nullptr) {
        Py_INCREF(value);
        *result = value;
        return 1;
    }
    *result = nullptr;
    return PyErr_Occurred() ? -1 : 0;
}
#endif

// Public from 3.13 (gh-108867), the private name kept as an alias. Remove
// with 3.12 support.
#if PY_VERSION_HEX < 0x030D0000
static inline PyThreadState* PyThreadState_GetUnchecked(void) { return _PyThreadState_UncheckedGet(); }
#endif

// Remove with 3.11 support.
#if PY_VERSION_HEX < 0x030C0000
static inline PyObject* PyErr_GetRaisedException(void) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (type == nullptr) {
        return nullptr;
    }
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr) {
        PyException_SetTraceback(value, tb);
        Py_DECREF(tb);
    }
    Py_DECREF(type);
    return value;
}

static inline void PyErr_SetRaisedException(PyObject* exc) {
    PyErr_Restore(Py_NewRef((PyObject*)Py_TYPE(exc)), exc, PyException_GetTraceback(exc));
}
#endif

// PyMODINIT_FUNC only marks the init function visible from 3.9 on
// (bpo-11410); we build with hidden visibility. Remove with 3.8 support.
#if defined(_WIN32)
#define TMC_MODINIT PyMODINIT_FUNC
#else
#define TMC_MODINIT extern "C" __attribute__((visibility("default"))) PyObject*
#endif
