#include "python.hpp"

namespace tmc {
namespace {

// Only at import: interned on use.
Ref interned(const char* s) { return Ref::steal(PyUnicode_InternFromString(s)); }

// The winner among the explicit or implied metaclass and the bases' types,
// as a class statement picks it.
Ref most_derived_metaclass(Ref meta, PyObject* bases) {
    auto* winner = reinterpret_cast<PyTypeObject*>(meta.get());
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
        return Ref();
    }
    return Ref::borrow(reinterpret_cast<PyObject*>(winner));
}

// True while the module's spec says it is still being imported.
bool initializing(PyObject* module) {
    Ref spec_name = interned("__spec__");
    Ref flag_name = interned("_initializing");
    PyObject* raw = nullptr;
    if (!spec_name || !flag_name || PyObject_GetOptionalAttr(module, spec_name.get(), &raw) < 0) {
        PyErr_Clear();
        return false;
    }
    Ref spec = Ref::steal(raw);
    raw = nullptr;
    if (!spec || PyObject_GetOptionalAttr(spec.get(), flag_name.get(), &raw) < 0) {
        PyErr_Clear();
        return false;
    }
    Ref flag = Ref::steal(raw);
    int r = flag ? PyObject_IsTrue(flag.get()) : 0;
    if (r < 0) {
        PyErr_Clear();
    }
    return r > 0;
}

// A missing name of a `from ... import`, worded as asked.
Ref missing_name(PyObject* module, PyObject* name, PyObject* pkgname, MissingName wording) {
    Ref path = Ref::steal(PyModule_GetFilenameObject(module));
    if (!path || !PyUnicode_Check(path.get())) {
        PyErr_Clear();
        path = none();
    }
    Ref msg;
    if (wording == MissingName::short_text) {
        msg = Ref::steal(PyUnicode_FromFormat("cannot import name %S", name));
    } else if (path.is(Py_None)) {
        Ref shown =
            pkgname == Py_None ? Ref::steal(PyUnicode_FromString("<unknown module name>")) : Ref::borrow(pkgname);
        if (!shown) {
            return Ref();
        }
        msg = Ref::steal(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", name, shown.get()));
    } else {
        const char* fmt = initializing(module) ? "cannot import name %R from partially initialized module %R "
                                                 "(most likely due to a circular import) (%S)"
                                               : "cannot import name %R from %R (%S)";
        msg = Ref::steal(PyUnicode_FromFormat(fmt, name, pkgname, path.get()));
    }
    if (!msg) {
        return Ref();
    }
    PyErr_SetImportError(msg.get(), pkgname, path.get());
#if PY_VERSION_HEX >= 0x030C0000
    annotate_raised("name_from", name);  // 3.12 and later, for the "Did you mean" hint
#endif
    return Ref();
}

// One name of a `from ... import` statement, read from the imported module.
Ref import_from(PyObject* module, PyObject* name, MissingName wording) {
    PyObject* value;
    int found = PyObject_GetOptionalAttr(module, name, &value);
    if (found != 0) {
        return Ref::steal(value);  // empty on error
    }
    // A submodule that is imported but not yet an attribute of its package.
    LET(dunder_name, interned("__name__"));
    PyObject* raw;
    CHECK(PyObject_GetOptionalAttr(module, dunder_name.get(), &raw));
    Ref pkgname = Ref::steal(raw);
    if (pkgname && PyUnicode_Check(pkgname.get())) {
        LET(fullname, Ref::steal(PyUnicode_FromFormat("%U.%U", pkgname.get(), name)));
        if (PyObject* sub = PyImport_GetModule(fullname.get())) {
            return Ref::steal(sub);
        }
        if (PyErr_Occurred()) {
            return Ref();
        }
    } else {
        pkgname = none();
    }
    return missing_name(module, name, pkgname.get(), wording);
}

}  // namespace

int bind(const Scope& scope, const Global& name, PyObject* value) {
    return PyDict_SetItem(scope.globals, name.name, value);
}

Ref import_module(const Scope& scope, const char* name, PyObject* fromlist, int level) {
    LET(key, interned("__import__"));
    PyObject* import_func;
    int found = PyDict_GetItemRef(scope.builtins, key.get(), &import_func);
    CHECK(found);
    if (!found) {
        PyErr_SetString(PyExc_ImportError, "__import__ not found");
        return Ref();
    }
    Ref func = Ref::steal(import_func);
    LET(modname, Ref::steal(PyUnicode_FromString(name)));
    LET(lvl, Ref::steal(PyLong_FromLong(level)));
    // Module level: locals are the globals. The import statement calls
    // __import__ from C.
    PyObject* stack[] = {
        nullptr, modname.get(), scope.globals, scope.globals, fromlist != nullptr ? fromlist : Py_None, lvl.get()};
    return Ref::steal(vectorcall_from_c(func.get(), stack + 1, 5 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

int from_import(const Scope& scope, const char* module, int level, std::initializer_list<Global*> names,
                MissingName wording) {
    LET(fromlist, Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size()))));
    Py_ssize_t i = 0;
    for (Global* n : names) {
        PyTuple_SET_ITEM(fromlist.get(), i++, Py_NewRef(n->name));
    }
    LET(mod, import_module(scope, module, fromlist.get(), level));
    for (Global* n : names) {
        CHECK(bind(scope, *n, import_from(mod.get(), n->name, wording)));
    }
    return 0;
}

int store(PyObject* ns, const char* key, PyObject* value) {
    LET(k, interned(key));
    return PyObject_SetItem(ns, k.get(), value);
}

Ref with_doc(Ref function, const char* doc) {
    if (!function) {
        return Ref();
    }
    LET(text, Ref::steal(PyUnicode_FromString(doc)));
    CHECK(PyObject_SetAttrString(function.get(), "__doc__", text.get()));
    return function;
}

ClassHead prepare_class(const Scope& scope, PyObject* name, PyObject* bases, PyObject* metaclass) {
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
        if (!meta) {
            return {};
        }
    }

    Ref prepare_name = interned("__prepare__");
    PyObject* prepare_raw = nullptr;
    if (!prepare_name || PyObject_GetOptionalAttr(meta.get(), prepare_name.get(), &prepare_raw) < 0) {
        return {};
    }
    Ref prepare = Ref::steal(prepare_raw);
    Ref ns = prepare ? call(prepare, name, bases) : Ref::steal(PyDict_New());
    if (!ns) {
        return {};
    }
    if (!PyMapping_Check(ns.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s.__prepare__() must return a mapping, not %.200s",
                     isclass ? reinterpret_cast<PyTypeObject*>(meta.get())->tp_name : "<metaclass>",
                     Py_TYPE(ns.get())->tp_name);
        return {};
    }
    // What the metaclass gets: __module__, __qualname__, then the body's
    // names in the body's order, as a class statement gives them up to 3.12.
    // Nothing a compiler derives from a class statement's source: no
    // __firstlineno__ or __static_attributes__ (3.13; there is no source line,
    // and a class made by calling its metaclass has neither), no __classcell__
    // (the bodies name their class, super(DummyInstrument, self)), no
    // __classdictcell__ (3.14; the bodies have no annotation scopes to read
    // the namespace). So DummyInstrumentMeta and the host's metaclasses see
    // the same keys on every version.
    //
    // __module__ is the module's __name__ as a global read, the way a class
    // body sets it.
    Global module_name;
    module_name.name = PyUnicode_InternFromString("__name__");
    Ref modname = module_name.name != nullptr ? lookup_global(scope, module_name) : Ref();
    Py_XDECREF(module_name.name);
    if (!modname || store(ns.get(), "__module__", modname) < 0 || store(ns.get(), "__qualname__", name) < 0) {
        return {};
    }
    return ClassHead{std::move(meta), std::move(ns)};
}

}  // namespace tmc
