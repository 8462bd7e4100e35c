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

Ref global(const Scope& scope, PyObject* name) {
    PyObject* value;
    int found = PyDict_GetItemRef(scope.globals, name, &value);
    check(found);
    if (found) {
        return Ref::steal(value);
    }
    found = PyDict_GetItemRef(scope.builtins, name, &value);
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

Ref import_module(const Scope& scope, const char* name, PyObject* fromlist, int level) {
    Ref key = interned("__import__");
    PyObject* import_func;
    int found = PyDict_GetItemRef(scope.builtins, key.borrowed(), &import_func);
    check(found);
    if (!found) {
        PyErr_SetString(PyExc_ImportError, "__import__ not found");
        raise();
    }
    Ref func = Ref::steal(import_func);
    Ref modname = Ref::steal(PyUnicode_FromString(name));
    Ref lvl = Ref::steal(PyLong_FromLong(level));
    // Module level: locals are the globals.
    return call(func, modname, scope.globals, scope.globals, fromlist != nullptr ? fromlist : Py_None, lvl);
}

namespace {

// True while the module's spec says it is still being imported.
bool initializing(PyObject* module) {
    PyObject* spec_raw;
    if (PyObject_GetOptionalAttr(module, interned("__spec__").borrowed(), &spec_raw) < 0) {
        PyErr_Clear();
        return false;
    }
    Ref spec = Ref::steal_maybe_null(spec_raw);
    if (!spec) {
        return false;
    }
    PyObject* flag_raw;
    if (PyObject_GetOptionalAttr(spec.borrowed(), interned("_initializing").borrowed(), &flag_raw) < 0) {
        PyErr_Clear();
        return false;
    }
    Ref flag = Ref::steal_maybe_null(flag_raw);
    int r = flag ? PyObject_IsTrue(flag.borrowed()) : 0;
    if (r < 0) {
        PyErr_Clear();
    }
    return r > 0;
}

}  // namespace

Ref import_from(PyObject* module, PyObject* name, MissingName wording) {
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
    Ref path = Ref::steal_maybe_null(PyModule_GetFilenameObject(module));
    if (!path || !PyUnicode_Check(path.borrowed())) {
        PyErr_Clear();
        path = none();
    }
    Ref msg;
    if (wording == MissingName::short_text) {
        msg = Ref::steal(PyUnicode_FromFormat("cannot import name %S", name));
    } else if (path.is(Py_None)) {
        Ref shown = pkgname.is(Py_None) ? Ref::steal(PyUnicode_FromString("<unknown module name>"))
                                        : Ref::borrow(pkgname.borrowed());
        msg = Ref::steal(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", name,
                                              shown.borrowed()));
    } else {
        const char* fmt = initializing(module) ? "cannot import name %R from partially initialized module %R "
                                                 "(most likely due to a circular import) (%S)"
                                               : "cannot import name %R from %R (%S)";
        msg = Ref::steal(PyUnicode_FromFormat(fmt, name, pkgname.borrowed(), path.borrowed()));
    }
    PyErr_SetImportError(msg.borrowed(), pkgname.borrowed(), path.borrowed());
#if PY_VERSION_HEX >= 0x030C0000
    // 3.12 and later also say which name was missing, for the "Did you mean" hint.
    PyObject* exc = PyErr_GetRaisedException();
    if (PyObject_SetAttrString(exc, "name_from", name) < 0) {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(exc);
#endif
    raise();
}

void from_import(const Scope& scope, const char* module, int level, std::initializer_list<PyObject*> names,
                 MissingName wording) {
    Ref fromlist = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    Py_ssize_t i = 0;
    for (PyObject* n : names) {
        PyTuple_SET_ITEM(fromlist.borrowed(), i++, Py_NewRef(n));
    }
    Ref mod = import_module(scope, module, fromlist.borrowed(), level);
    for (PyObject* n : names) {
        bind(scope.globals, n, import_from(mod.borrowed(), n, wording));
    }
}

void store(PyObject* ns, const char* key, PyObject* value) {
    Ref k = interned(key);
    check(PyObject_SetItem(ns, k.borrowed(), value));
}

namespace detail {

Ref prepare_class(const Scope& scope, PyObject* name, PyObject* bases, PyObject* metaclass, Ref* winner) {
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
    Ref modname = global(scope, interned("__name__").borrowed());
    store(ns.borrowed(), "__module__", modname);
    store(ns.borrowed(), "__qualname__", name);
    *winner = std::move(meta);
    return ns;
}

}  // namespace detail
}  // namespace tmc
