#include "python.hpp"

namespace tmc {
namespace {

// Interned on first use; these only run at import.
Ref interned(const char* s) { return Ref::steal(PyUnicode_InternFromString(s)); }

// The winner among the explicit or implied metaclass and the bases' types,
// as a class statement picks it.
Ref most_derived_metaclass(Ref meta, PyObject* bases) {
    auto* winner = reinterpret_cast<PyTypeObject*>(meta.borrowed());
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); i++) {
        PyTypeObject* t = Py_TYPE(PyTuple_GET_ITEM(bases, i));
        if (PyType_IsSubtype(winner, t)) {
            continue;
        }
        if (PyType_IsSubtype(t, winner)) {
            winner = t;
            continue;
        }
        PyErr_SetString(PyExc_TypeError,
                        "metaclass conflict: the metaclass of a derived class must be a (non-strict) "
                        "subclass of the metaclasses of all its bases");
        raise();
    }
    return Ref::borrow(reinterpret_cast<PyObject*>(winner));
}

}  // namespace

Ref global(PyObject* globals, PyObject* name) {
    PyObject* value;
    int found = PyDict_GetItemRef(globals, name, &value);
    check(found);
    if (found) {
        return Ref::steal(value);
    }
    found = PyDict_GetItemRef(PyEval_GetBuiltins(), name, &value);
    check(found);
    if (found) {
        return Ref::steal(value);
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
#if PY_VERSION_HEX >= 0x030A0000
    // 3.10 and later attach the name, for the "Did you mean" hint.
    PyObject* exc = PyErr_GetRaisedException();
    if (PyObject_SetAttrString(exc, "name", name) < 0) {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(exc);
#endif
    raise();
}

void bind(PyObject* globals, PyObject* name, PyObject* value) { check(PyDict_SetItem(globals, name, value)); }

Ref import_module(PyObject* globals, const char* name, PyObject* fromlist, int level) {
    Ref key = interned("__import__");
    PyObject* import_func;
    int found = PyDict_GetItemRef(PyEval_GetBuiltins(), key.borrowed(), &import_func);
    check(found);
    if (!found) {
        PyErr_SetString(PyExc_ImportError, "__import__ not found");
        raise();
    }
    Ref func = Ref::steal(import_func);
    Ref modname = Ref::steal(PyUnicode_FromString(name));
    Ref lvl = Ref::steal(PyLong_FromLong(level));
    // Module level: locals are the globals.
    return call(func, modname, globals, globals, fromlist != nullptr ? fromlist : Py_None, lvl);
}

Ref import_from(PyObject* module, PyObject* name) {
    PyObject* value;
    int found = PyObject_GetOptionalAttr(module, name, &value);
    check(found);
    if (found) {
        return Ref::steal(value);
    }
    // A submodule that is imported but not yet an attribute of its package.
    Ref dunder_name = interned("__name__");
    PyObject* pkgname_raw;
    check(PyObject_GetOptionalAttr(module, dunder_name.borrowed(), &pkgname_raw));
    Ref pkgname = Ref::steal_maybe_null(pkgname_raw);
    if (pkgname && PyUnicode_Check(pkgname.borrowed())) {
        Ref fullname = Ref::steal(PyUnicode_FromFormat("%U.%U", pkgname.borrowed(), name));
        PyObject* sub = PyImport_GetModule(fullname.borrowed());
        if (sub != nullptr) {
            return Ref::steal(sub);
        }
        if (PyErr_Occurred()) {
            raise();
        }
    } else {
        pkgname = none();
    }
    Ref path = Ref::steal_maybe_null(PyModule_Check(module) ? PyModule_GetFilenameObject(module) : nullptr);
    if (!path) {
        PyErr_Clear();
        path = none();
    }
    Ref msg = Ref::steal(PyUnicode_FromFormat("cannot import name %S", name));
    PyErr_SetImportError(msg.borrowed(), pkgname.borrowed(), path.borrowed());
    raise();
}

void from_import(PyObject* globals, const char* module, int level, std::initializer_list<PyObject*> names) {
    Ref fromlist = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    Py_ssize_t i = 0;
    for (PyObject* n : names) {
        PyTuple_SET_ITEM(fromlist.borrowed(), i++, Py_NewRef(n));
    }
    Ref mod = import_module(globals, module, fromlist.borrowed(), level);
    for (PyObject* n : names) {
        bind(globals, n, import_from(mod.borrowed(), n));
    }
}

void store(PyObject* ns, const char* key, PyObject* value) {
    Ref k = interned(key);
    check(PyObject_SetItem(ns, k.borrowed(), value));
}

namespace detail {

Ref prepare_class(PyObject* globals, PyObject* name, PyObject* bases, PyObject* metaclass, Ref* winner) {
    Ref meta;
    bool isclass = true;
    if (metaclass != nullptr) {
        meta = Ref::borrow(metaclass);
        isclass = PyType_Check(metaclass);
    } else if (PyTuple_GET_SIZE(bases) > 0) {
        meta = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(PyTuple_GET_ITEM(bases, 0))));
    } else {
        meta = Ref::borrow(reinterpret_cast<PyObject*>(&PyType_Type));
    }
    if (isclass) {
        meta = most_derived_metaclass(std::move(meta), bases);
    }

    Ref prepare_name = interned("__prepare__");
    PyObject* prepare_raw;
    check(PyObject_GetOptionalAttr(meta.borrowed(), prepare_name.borrowed(), &prepare_raw));
    Ref prepare = Ref::steal_maybe_null(prepare_raw);
    Ref ns = prepare ? call(prepare, name, bases) : Ref::steal(PyDict_New());
    if (!PyMapping_Check(ns.borrowed())) {
        PyErr_Format(PyExc_TypeError, "%.200s.__prepare__() must return a mapping, not %.200s",
                     isclass ? reinterpret_cast<PyTypeObject*>(meta.borrowed())->tp_name : "<metaclass>",
                     Py_TYPE(ns.borrowed())->tp_name);
        raise();
    }
    Ref modname = global(globals, interned("__name__").borrowed());
    store(ns.borrowed(), "__module__", modname);
    store(ns.borrowed(), "__qualname__", name);
    *winner = std::move(meta);
    return ns;
}

}  // namespace detail
}  // namespace tmc
