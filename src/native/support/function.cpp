#include "function.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#ifndef TMC_MODULE_NAME
#error "TMC_MODULE_NAME must name the extension module this file is built into"
#endif

namespace tmc {
namespace {

// ---------------------------------------------------------------- object

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionDef* def;
    PyObject* module;       // defining module; its dict is our __globals__
    PyObject* builtins;     // __builtins__, as captured at creation
    PyObject* varnames;     // tuple of interned parameter names
    PyObject* defaults;     // tuple or NULL
    PyObject* name;         // __name__
    PyObject* qualname;     // __qualname__
    PyObject* module_name;  // __module__
    PyObject* doc;          // __doc__
    PyObject* annotations;  // __annotations__, made on first read
    PyObject* dict;         // __dict__
    PyObject* weakreflist;
};

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames);

extern PyTypeObject FunctionType;

// ---------------------------------------------------------------- GC

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<Function*>(self);
    Py_VISIT(f->module);
    Py_VISIT(f->builtins);
    Py_VISIT(f->varnames);
    Py_VISIT(f->defaults);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module_name);
    Py_VISIT(f->doc);
    Py_VISIT(f->annotations);
    Py_VISIT(f->dict);
    return 0;
}

int function_clear(PyObject* self) {
    auto* f = reinterpret_cast<Function*>(self);
    Py_CLEAR(f->module);
    Py_CLEAR(f->builtins);
    Py_CLEAR(f->varnames);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module_name);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->dict);
    return 0;
}

void function_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<Function*>(self);
    PyObject_GC_UnTrack(self);
    if (f->weakreflist != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    function_clear(self);
    PyObject_GC_Del(self);
}

// ---------------------------------------------------------------- binding

// Read on the class: the function itself; read on an instance: a bound method.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    auto* f = reinterpret_cast<Function*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

// ---------------------------------------------------------------- argument errors
//
// Worded as CPython words them for a Python function of the same signature:
// by the code's name up to 3.9, by the current __qualname__ from 3.10.

PyObject* display_name(Function* f) {
#if PY_VERSION_HEX >= 0x030A0000
    return Py_NewRef(f->qualname);
#else
    return PyUnicode_FromString(f->def->name);
#endif
}

[[noreturn]] void fail_keywords_not_strings(Function* f) {
    Ref name = Ref::steal(display_name(f));
    PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", name.borrowed());
    raise();
}

#if PY_VERSION_HEX >= 0x030D0000
// 3.13 names the closest parameter when a keyword is misspelt. Its measure:
// an edit distance in which moves cost 2 and case flips 1, after common
// prefixes and suffixes are dropped, allowing changes to at most a third of
// the characters involved. Reproduced here so our messages match.
constexpr Py_ssize_t kMoveCost = 2;
constexpr Py_ssize_t kCaseCost = 1;
constexpr size_t kMaxCompared = 40;

Py_ssize_t substitution_cost(char a, char b) {
    if ((a & 31) != (b & 31)) {
        return kMoveCost;
    }
    if (a == b) {
        return 0;
    }
    if ('A' <= a && a <= 'Z') {
        a = static_cast<char>(a + ('a' - 'A'));
    }
    if ('A' <= b && b <= 'Z') {
        b = static_cast<char>(b + ('a' - 'A'));
    }
    return a == b ? kCaseCost : kMoveCost;
}

Py_ssize_t edit_distance(const char* a, size_t na, const char* b, size_t nb, size_t max_cost) {
    while (na && nb && a[0] == b[0]) {
        a++, na--, b++, nb--;
    }
    while (na && nb && a[na - 1] == b[nb - 1]) {
        na--, nb--;
    }
    if (na == 0 || nb == 0) {
        return static_cast<Py_ssize_t>((na + nb) * kMoveCost);
    }
    if (na > kMaxCompared || nb > kMaxCompared) {
        return static_cast<Py_ssize_t>(max_cost + 1);
    }
    if (nb < na) {
        std::swap(a, b);
        std::swap(na, nb);
    }
    if ((nb - na) * kMoveCost > max_cost) {
        return static_cast<Py_ssize_t>(max_cost + 1);
    }
    size_t row[kMaxCompared];
    for (size_t i = 0; i < na; i++) {
        row[i] = (i + 1) * kMoveCost;
    }
    size_t result = 0;
    for (size_t bi = 0; bi < nb; bi++) {
        size_t diagonal = result = bi * kMoveCost;
        size_t minimum = SIZE_MAX;
        for (size_t ai = 0; ai < na; ai++) {
            size_t substitute = diagonal + substitution_cost(b[bi], a[ai]);
            diagonal = row[ai];
            size_t insert_delete = std::min(result, diagonal) + kMoveCost;
            result = std::min(insert_delete, substitute);
            row[ai] = result;
            minimum = std::min(minimum, result);
        }
        if (minimum > max_cost) {
            return static_cast<Py_ssize_t>(max_cost + 1);
        }
    }
    return static_cast<Py_ssize_t>(result);
}

// The parameter to suggest for `keyword`, borrowed, or NULL.
PyObject* closest_param(Function* f, PyObject* keyword) {
    Py_ssize_t name_size;
    const char* name = PyUnicode_AsUTF8AndSize(keyword, &name_size);
    if (name == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* best = nullptr;
    Py_ssize_t best_distance = PY_SSIZE_T_MAX;
    for (Py_ssize_t i = 0; i < f->def->nparams; i++) {
        PyObject* item = PyTuple_GET_ITEM(f->varnames, i);
        Py_ssize_t item_size;
        const char* text = PyUnicode_AsUTF8AndSize(item, &item_size);
        if (text == nullptr) {
            PyErr_Clear();
            return nullptr;
        }
        if (PyUnicode_Compare(keyword, item) == 0) {
            continue;
        }
        Py_ssize_t max_distance = std::min((name_size + item_size + 3) * kMoveCost / 6, best_distance - 1);
        Py_ssize_t distance = edit_distance(name, static_cast<size_t>(name_size), text,
                                            static_cast<size_t>(item_size), static_cast<size_t>(max_distance));
        if (distance > max_distance) {
            continue;
        }
        if (best == nullptr || distance < best_distance) {
            best = item;
            best_distance = distance;
        }
    }
    return best;
}
#endif

[[noreturn]] void fail_unexpected_keyword(Function* f, PyObject* keyword) {
    Ref name = Ref::steal(display_name(f));
#if PY_VERSION_HEX >= 0x030D0000
    if (PyObject* suggestion = closest_param(f, keyword)) {
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?",
                     name.borrowed(), keyword, suggestion);
        raise();
    }
#endif
    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", name.borrowed(), keyword);
    raise();
}

[[noreturn]] void fail_multiple_values(Function* f, PyObject* keyword) {
    Ref name = Ref::steal(display_name(f));
    PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", name.borrowed(), keyword);
    raise();
}

[[noreturn]] void fail_too_many_positional(Function* f, Py_ssize_t given) {
    const FunctionDef& d = *f->def;
    Ref name = Ref::steal(display_name(f));
    Ref sig;
    bool plural = d.nparams != 1;
    if (d.ndefaults > 0) {
        plural = true;
        sig = Ref::steal(PyUnicode_FromFormat("from %d to %d", d.nparams - d.ndefaults, d.nparams));
    } else {
        sig = Ref::steal(PyUnicode_FromFormat("%d", d.nparams));
    }
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd %s given", name.borrowed(),
                 sig.borrowed(), plural ? "s" : "", given, given == 1 ? "was" : "were");
    raise();
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
Ref format_missing(PyObject* names) {
    Py_ssize_t n = PyList_GET_SIZE(names);
    for (Py_ssize_t i = 0; i < n; i++) {
        Ref r = Ref::steal(PyObject_Repr(PyList_GET_ITEM(names, i)));
        PyList_SetItem(names, i, r.release());
    }
    if (n == 1) {
        return Ref::borrow(PyList_GET_ITEM(names, 0));
    }
    if (n == 2) {
        return Ref::steal(
            PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(names, 0), PyList_GET_ITEM(names, 1)));
    }
    Ref tail = Ref::steal(
        PyUnicode_FromFormat("%U, and %U", PyList_GET_ITEM(names, n - 2), PyList_GET_ITEM(names, n - 1)));
    check(PyList_SetSlice(names, n - 2, n, nullptr));
    check(PyList_Append(names, tail.borrowed()));
    Ref sep = Ref::steal(PyUnicode_FromString(", "));
    return Ref::steal(PyUnicode_Join(sep.borrowed(), names));
}

[[noreturn]] void fail_missing(Function* f, PyObject* const* slots, Py_ssize_t required) {
    Ref names = Ref::steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < required; i++) {
        if (slots[i] == nullptr) {
            check(PyList_Append(names.borrowed(), PyTuple_GET_ITEM(f->varnames, i)));
        }
    }
    Py_ssize_t missing = PyList_GET_SIZE(names.borrowed());
    Ref listed = format_missing(names.borrowed());
    Ref name = Ref::steal(display_name(f));
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U", name.borrowed(), missing,
                 missing == 1 ? "" : "s", listed.borrowed());
    raise();
}

// ---------------------------------------------------------------- call

// Index of the named parameter `keyword`, or -1. Pointer comparison first:
// the compiler interns keyword names, and so do we.
Py_ssize_t find_param(Function* f, PyObject* keyword) {
    Py_ssize_t n = f->def->nparams;
    PyObject* const* names = &PyTuple_GET_ITEM(f->varnames, 0);
    for (Py_ssize_t j = 0; j < n; j++) {
        if (names[j] == keyword) {
            return j;
        }
    }
    for (Py_ssize_t j = 0; j < n; j++) {
        int eq = PyObject_RichCompareBool(keyword, names[j], Py_EQ);
        check(eq);
        if (eq) {
            return j;
        }
    }
    return -1;
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<Function*>(self);
    const FunctionDef& d = *f->def;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    const Py_ssize_t nparams = d.nparams;

    if (f->module == nullptr) {
        // Only reachable from a finalizer that runs after the collector
        // cleared this function as part of a dead cycle.
        PyErr_SetString(PyExc_RuntimeError, "function called after it was cleared");
        return nullptr;
    }
    PyObject* slots[kMaxParams] = {};
    Call call{f->module, {PyModule_GetDict(f->module), f->builtins}, slots, nullptr, 0, nullptr, nullptr};

    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        // The same checks in the same order as CPython's frame set-up, so the
        // first error reported is the one a Python function would report.
        const Py_ssize_t npos = nargs < nparams ? nargs : nparams;
        for (Py_ssize_t i = 0; i < npos; i++) {
            slots[i] = args[i];
        }
        if (d.varargs) {
            call.varargs = args + npos;
            call.nvarargs = nargs - npos;
        }

        Ref leftover_names;
        std::unique_ptr<PyObject*[]> leftover_values;
        PyObject* const* kwvalues = args + nargs;
        bool all_leftover = true;
        for (Py_ssize_t i = 0; i < nkw; i++) {
            PyObject* keyword = PyTuple_GET_ITEM(kwnames, i);
            if (!PyUnicode_Check(keyword)) {
                fail_keywords_not_strings(f);
            }
            Py_ssize_t j = find_param(f, keyword);
            if (j < 0) {
                if (!d.varkw) {
                    fail_unexpected_keyword(f, keyword);
                }
                continue;
            }
            all_leftover = false;
            if (slots[j] != nullptr) {
                fail_multiple_values(f, keyword);
            }
            slots[j] = kwvalues[i];
        }
        if (d.varkw && nkw > 0) {
            if (all_leftover) {
                call.kwvalues = kwvalues;
                call.kwnames = kwnames;
            } else {
                // Rare: a named parameter came by keyword beside **kwargs.
                Py_ssize_t count = 0;
                for (Py_ssize_t i = 0; i < nkw; i++) {
                    if (find_param(f, PyTuple_GET_ITEM(kwnames, i)) < 0) {
                        count++;
                    }
                }
                if (count > 0) {
                    leftover_names = Ref::steal(PyTuple_New(count));
                    leftover_values.reset(new PyObject*[count]);
                    Py_ssize_t k = 0;
                    for (Py_ssize_t i = 0; i < nkw; i++) {
                        PyObject* keyword = PyTuple_GET_ITEM(kwnames, i);
                        if (find_param(f, keyword) < 0) {
                            PyTuple_SET_ITEM(leftover_names.borrowed(), k, Py_NewRef(keyword));
                            leftover_values[k++] = kwvalues[i];
                        }
                    }
                    call.kwvalues = leftover_values.get();
                    call.kwnames = leftover_names.borrowed();
                }
            }
        }

        if (nargs > nparams && !d.varargs) {
            fail_too_many_positional(f, nargs);
        }
        if (nargs < nparams) {
            const Py_ssize_t required = nparams - d.ndefaults;
            for (Py_ssize_t i = nargs; i < required; i++) {
                if (slots[i] == nullptr) {
                    fail_missing(f, slots, required);
                }
            }
            for (Py_ssize_t i = required; i < nparams; i++) {
                if (slots[i] == nullptr) {
                    slots[i] = PyTuple_GET_ITEM(f->defaults, i - required);
                }
            }
        }

        // The body may drop the last outside reference to this function
        // (a module attribute rebound, say); keep it alive for the call.
        Ref keep = Ref::borrow(self);
        return d.body(call).release();
    });
}

// ---------------------------------------------------------------- attributes

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<Function*>(self)->name); }

int set_string_attr(PyObject** slot, PyObject* value, const char* what) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_INCREF(value);
    Py_SETREF(*slot, value);
    return 0;
}

int set_name(PyObject* self, PyObject* value, void*) {
    return set_string_attr(&reinterpret_cast<Function*>(self)->name, value, "__name__");
}

PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<Function*>(self)->qualname); }

int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_string_attr(&reinterpret_cast<Function*>(self)->qualname, value, "__qualname__");
}

PyObject* get_annotations(PyObject* self, void*) {
    auto* f = reinterpret_cast<Function*>(self);
    if (f->annotations == nullptr) {
        f->annotations = PyDict_New();
        if (f->annotations == nullptr) {
            return nullptr;
        }
    }
    return Py_NewRef(f->annotations);
}

int set_annotations(PyObject* self, PyObject* value, void*) {
    auto* f = reinterpret_cast<Function*>(self);
    if (value == Py_None) {
        value = nullptr;
    }
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XINCREF(value);
    Py_XSETREF(f->annotations, value);
    return 0;
}

PyObject* get_defaults(PyObject* self, void*) {
    auto* f = reinterpret_cast<Function*>(self);
    return Py_NewRef(f->defaults != nullptr ? f->defaults : Py_None);
}

PyObject* get_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }

PyObject* get_globals(PyObject* self, void*) {
    PyObject* module = reinterpret_cast<Function*>(self)->module;
    return Py_NewRef(module != nullptr ? PyModule_GetDict(module) : Py_None);
}

PyObject* get_builtins(PyObject* self, void*) {
    PyObject* builtins = reinterpret_cast<Function*>(self)->builtins;
    return Py_NewRef(builtins != nullptr ? builtins : Py_None);
}

PyObject* get_text_signature(PyObject* self, void*) {
    return PyUnicode_FromString(reinterpret_cast<Function*>(self)->def->text_signature);
}

#if PY_VERSION_HEX >= 0x030C0000
PyObject* get_type_params(PyObject*, void*) { return PyTuple_New(0); }
#endif

// Pickled by reference, like any module-level or class-level function.
PyObject* function_reduce(PyObject* self, PyObject*) {
    return Py_NewRef(reinterpret_cast<Function*>(self)->qualname);
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__builtins__", get_builtins, nullptr, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
#if PY_VERSION_HEX >= 0x030C0000
    {"__type_params__", get_type_params, nullptr, nullptr, nullptr},
#endif
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {const_cast<char*>("__module__"), T_OBJECT, offsetof(Function, module_name), 0, nullptr},
    {const_cast<char*>("__doc__"), T_OBJECT, offsetof(Function, doc), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// A static type: before 3.9 a heap type cannot declare a vectorcall offset.
// Not subclassable, like Python's own function type.
PyTypeObject FunctionType = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = TMC_MODULE_NAME ".function";
    t.tp_basicsize = sizeof(Function);
    t.tp_dealloc = function_dealloc;
    t.tp_vectorcall_offset = offsetof(Function, vectorcall);
    t.tp_repr = function_repr;
    t.tp_call = PyVectorcall_Call;
    t.tp_getattro = PyObject_GenericGetAttr;
    t.tp_setattro = PyObject_GenericSetAttr;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_traverse = function_traverse;
    t.tp_clear = function_clear;
    t.tp_weaklistoffset = offsetof(Function, weakreflist);
    t.tp_methods = function_methods;
    t.tp_members = function_members;
    t.tp_getset = function_getset;
    t.tp_descr_get = function_descr_get;
    t.tp_dictoffset = offsetof(Function, dict);
    return t;
}();

}  // namespace

int function_type_ready() { return PyType_Ready(&FunctionType); }

Ref make_function(PyObject* module, const FunctionDef& def) {
    // The call parses arguments into a fixed array of this size.
    if (def.nparams > kMaxParams || def.ndefaults > def.nparams) {
        PyErr_Format(PyExc_SystemError, "%s: unsupported parameter list", def.qualname);
        raise();
    }
    // Acquire everything first; the object is only made once nothing can fail.
    Ref varnames = Ref::steal(PyTuple_New(def.nparams));
    for (int i = 0; i < def.nparams; i++) {
        PyObject* s = PyUnicode_InternFromString(def.params[i]);
        if (s == nullptr) {
            raise();
        }
        PyTuple_SET_ITEM(varnames.borrowed(), i, s);
    }
    Ref defaults;
    if (def.ndefaults > 0) {
        defaults = Ref::steal(PyTuple_New(def.ndefaults));
        for (int i = 0; i < def.ndefaults; i++) {
            PyTuple_SET_ITEM(defaults.borrowed(), i, Py_NewRef(Py_None));
        }
    }
    Ref name = Ref::steal(PyUnicode_InternFromString(def.name));
    Ref qualname = Ref::steal(PyUnicode_FromString(def.qualname));
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));

    auto* f = PyObject_GC_New(Function, &FunctionType);
    if (f == nullptr) {
        raise();
    }
    f->vectorcall = function_vectorcall;
    f->def = &def;
    f->module = Py_NewRef(module);
    f->builtins = Py_NewRef(PyEval_GetBuiltins());
    f->varnames = varnames.release();
    f->defaults = defaults.release();
    f->name = name.release();
    f->qualname = qualname.release();
    f->module_name = module_name.release();
    f->doc = Py_NewRef(Py_None);
    f->annotations = nullptr;
    f->dict = nullptr;
    f->weakreflist = nullptr;
    PyObject_GC_Track(f);
    return Ref::steal(reinterpret_cast<PyObject*>(f));
}

}  // namespace tmc
