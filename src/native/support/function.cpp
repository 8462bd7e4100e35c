#include "function.hpp"
#include "recursion.hpp"

#include <cstring>

#ifndef TMC_MODULE_NAME
#error "TMC_MODULE_NAME must name the extension module this file is built into"
#endif

namespace tmc {
namespace {

// What python_function_vectorcall is until a Python function is made here:
// never the vectorcall of any function, and an error should it be called.
PyObject* no_python_function_yet(PyObject*, PyObject* const*, size_t, PyObject*) {
    PyErr_SetString(PyExc_SystemError, "no Python function was made yet");
    return nullptr;
}

}  // namespace

vectorcallfunc python_function_vectorcall = no_python_function_yet;

namespace {

// ---------------------------------------------------------------- object

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionDef* def;
    // What the body sees: the defining module (which keeps the state and its
    // cached dicts alive), __globals__ and __builtins__. Held; NULL once cleared.
    Frame frame;
    PyObject* binder;       // Python function with our parameter list, for CPython's binding
    PyObject* varnames;     // tuple of the interned names of the named parameters
    PyObject* defaults;     // __defaults__: tuple or NULL
    PyObject* name;         // __name__
    PyObject* qualname;     // __qualname__
    PyObject* module_name;  // __module__
    PyObject* doc;          // __doc__
    PyObject* annotations;  // __annotations__, made on first read
    PyObject* annotate;     // __annotate__ (3.14 and later): NULL for None, or a callable
    PyObject* dict;         // __dict__
    PyObject* weakreflist;
    Py_ssize_t nparams;    // named parameters
    Py_ssize_t nrequired;  // those without a default
    bool varargs;
    bool varkw;
};

Function* as_function(PyObject* self) { return reinterpret_cast<Function*>(self); }

PyObject* const* tuple_items(PyObject* tuple) { return reinterpret_cast<PyTupleObject*>(tuple)->ob_item; }

// ---------------------------------------------------------------- GC

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    Function* f = as_function(self);
    Py_VISIT(f->frame.module);
    Py_VISIT(f->frame.scope.globals);
    Py_VISIT(f->frame.scope.builtins);
    Py_VISIT(f->binder);
    Py_VISIT(f->varnames);
    Py_VISIT(f->defaults);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module_name);
    Py_VISIT(f->doc);
    Py_VISIT(f->annotations);
    Py_VISIT(f->annotate);
    Py_VISIT(f->dict);
    return 0;
}

void drop_references(Function* f) {
    Py_CLEAR(f->frame.module);
    Py_CLEAR(f->frame.scope.globals);
    Py_CLEAR(f->frame.scope.builtins);
    Py_CLEAR(f->binder);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->module_name);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->annotate);
    Py_CLEAR(f->dict);
}

// As CPython clears its own functions: what can hold a cycle goes; the name
// and qualified name, which may be str subclasses, become the empty string,
// so repr() and the getters keep working on a cleared function. The names of
// the parameters (exact strings) stay.
int function_clear(PyObject* self) {
    Function* f = as_function(self);
    drop_references(f);
    if (PyObject* empty = PyUnicode_New(0, 0)) {
        Py_SETREF(f->name, Py_NewRef(empty));
        Py_SETREF(f->qualname, empty);
    } else {
        PyErr_Clear();  // keep the names then; tp_clear cannot fail
    }
    return 0;
}

void function_dealloc(PyObject* self) {
    Function* f = as_function(self);
    PyObject_GC_UnTrack(self);
    if (f->weakreflist != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    drop_references(f);
    Py_CLEAR(f->varnames);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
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
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// ---------------------------------------------------------------- call

// The parameters of a call that needs nothing but a copy: positional
// arguments, and keywords that are the interned parameter names themselves,
// each given once; for a function with only *args and **kwargs, keywords
// that are exact strings. NULL for anything else, which CPython binds.
PyObject* const* bind_here(const Function* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                           PyObject** slots, Rest& rest) {
    const Py_ssize_t n = f->nparams;
    rest = Rest{args + nargs, 0, nullptr, nullptr, nullptr};
    if (nargs > n) {
        if (!f->varargs) {
            return nullptr;
        }
        rest.args = args + n;
        rest.nargs = nargs - n;
    }
    if (kwnames == nullptr) {
        if (nargs >= n) {
            return args;
        }
    } else if (f->varkw) {
        // Only without named parameters: a keyword then can match none, and
        // CPython compares nothing. A str subclass could hash with side
        // effects when CPython builds **kwargs, so it goes there.
        if (n != 0) {
            return nullptr;
        }
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < nkw; i++) {
            if (!PyUnicode_CheckExact(tuple_items(kwnames)[i])) {
                return nullptr;
            }
        }
        rest.kwvalues = args + nargs;
        rest.kwnames = kwnames;
        return args;
    }

    const Py_ssize_t npos = nargs < n ? nargs : n;
    for (Py_ssize_t i = 0; i < n; i++) {
        slots[i] = i < npos ? args[i] : nullptr;
    }
    if (kwnames != nullptr) {
        PyObject* const* names = tuple_items(f->varnames);
        PyObject* const* kwvalues = args + nargs;
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < nkw; i++) {
            PyObject* keyword = tuple_items(kwnames)[i];
            Py_ssize_t j = npos;
            while (j < n && names[j] != keyword) {
                j++;
            }
            if (j == n || slots[j] != nullptr) {
                return nullptr;
            }
            slots[j] = kwvalues[i];
        }
    }
    for (Py_ssize_t i = npos; i < n; i++) {
        if (slots[i] == nullptr) {
            if (i < f->nrequired) {
                return nullptr;
            }
            slots[i] = tuple_items(f->defaults)[i - f->nrequired];
        }
    }
    return slots;
}

// body(), with this function kept alive for the call (the body may drop the
// last outside reference to it: a property replaced on its class, say), and
// if `counted`, counted toward the recursion limit as a Python function's
// frame is (recursion.hpp): a body that ends up calling itself through C
// alone would otherwise run the C stack out.
template <class Body>
inline PyObject* run(Function* f, bool counted, const Body& body) {
    PyObject* self = reinterpret_cast<PyObject*>(f);
    if (!counted) {  // apart, so that an uncounted call keeps nothing for the count
        Py_INCREF(self);
        PyObject* result = body();
        Py_DECREF(self);
        return result;
    }
    RecursiveCall rec{};
    if (enter_recursive_call(rec) < 0) {
        return nullptr;
    }
    Py_INCREF(self);
    PyObject* result = body();
    Py_DECREF(self);
    leave_recursive_call(rec);
    return result;
}

PyObject* enter(Function* f, PyObject* const* params, const Rest& rest) {
    return run(f, f->def->recursion == Recursion::counted, [&] {
        return f->def->entry != nullptr ? f->def->entry(f->frame, params) : f->def->rest_entry(f->frame, params, rest);
    });
}

// Every other call: the binder raises CPython's TypeError, or returns the
// parameters as a tuple, (named..., args if *args, kwargs if **kwargs).
PyObject* enter_bound(Function* f, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    Ref bound = Ref::steal(PyObject_Vectorcall(f->binder, args, nargsf, kwnames));
    if (!bound) {
        return nullptr;
    }
    // The binder is reachable (gc.get_referents) and may have been given
    // another __code__: its answer is checked before its items are used.
    const Py_ssize_t size = f->nparams + (f->varargs ? 1 : 0) + (f->varkw ? 1 : 0);
    if (!PyTuple_Check(bound.get()) || PyTuple_GET_SIZE(bound.get()) != size ||
        (f->varargs && !PyTuple_Check(PyTuple_GET_ITEM(bound.get(), f->nparams))) ||
        (f->varkw && !PyDict_Check(PyTuple_GET_ITEM(bound.get(), size - 1)))) {
        PyErr_Format(PyExc_TypeError, "%U() argument binding gave %.200s, not its bound arguments", f->qualname,
                     Py_TYPE(bound.get())->tp_name);
        return nullptr;
    }
    PyObject* const* items = tuple_items(bound.get());
    Rest rest{nullptr, 0, nullptr, nullptr, nullptr};
    Py_ssize_t k = f->nparams;
    if (f->varargs) {
        rest.args = tuple_items(items[k]);
        rest.nargs = PyTuple_GET_SIZE(items[k]);
        k++;
    }
    if (f->varkw) {
        rest.kwargs = items[k];  // held by `bound` for the call
    }
    return enter(f, items, rest);
}

PyObject* cleared() {
    // Only reachable from a finalizer that runs after the collector cleared
    // this function as part of a dead cycle.
    PyErr_SetString(PyExc_RuntimeError, "function called after it was cleared");
    return nullptr;
}

// The body of a function without *args or **kwargs.
inline PyObject* enter_fixed(Function* f, Entry entry, PyObject* const* params) {
    return run(f, f->def->recursion == Recursion::counted, [&] { return entry(f->frame, params); });
}

// Any call but the two common ones.
[[gnu::noinline]] PyObject* vectorcall_slow(Function* f, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    if (f->frame.scope.globals == nullptr) {
        return cleared();
    }
    PyObject* slots[kMaxParams];
    Rest rest;
    if (PyObject* const* params = bind_here(f, args, PyVectorcall_NARGS(nargsf), kwnames, slots, rest)) {
        return enter(f, params, rest);
    }
    return enter_bound(f, args, nargsf, kwnames);
}

}  // namespace

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    Function* f = as_function(self);
    const Entry entry = f->def->entry;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // What compiled Python passes to a function without *args or **kwargs:
    // positional arguments, all of them or all but some with defaults.
    if (kwnames == nullptr && entry != nullptr && f->frame.scope.globals != nullptr) {
        const Py_ssize_t n = f->nparams;
        if (nargs == n) {
            return enter_fixed(f, entry, args);
        }
        if (nargs < n && nargs >= f->nrequired) {
            PyObject* slots[kMaxParams];
            PyObject* const* defaults = tuple_items(f->defaults);
            for (Py_ssize_t i = 0; i < n; i++) {
                slots[i] = i < nargs ? args[i] : defaults[i - f->nrequired];
            }
            return enter_fixed(f, entry, slots);
        }
    }
    // A function with *args, called by position: what raise_error gets.
    if (kwnames == nullptr && entry == nullptr && f->varargs && nargs >= f->nparams &&
        f->frame.scope.globals != nullptr) {
        return enter(f, args, Rest{args + f->nparams, nargs - f->nparams, nullptr, nullptr, nullptr});
    }
    return vectorcall_slow(f, args, nargsf, kwnames);
}

namespace {

// ---------------------------------------------------------------- attributes

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_function(self)->name); }

int set_string_attr(PyObject** slot, PyObject* value, const char* what) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_SETREF(*slot, Py_NewRef(value));
    return 0;
}

int set_name(PyObject* self, PyObject* value, void*) {
    return set_string_attr(&as_function(self)->name, value, "__name__");
}

PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_function(self)->qualname); }

// From 3.10 CPython words argument errors by the current __qualname__; the
// binder's words them for us, so it follows.
int set_qualname(PyObject* self, PyObject* value, void*) {
    Function* f = as_function(self);
    if (set_string_attr(&f->qualname, value, "__qualname__") < 0) {
        return -1;
    }
    return f->binder != nullptr ? PyObject_SetAttrString(f->binder, "__qualname__", value) : 0;
}

// As for a Python function: made empty on first read, unless an
// __annotate__ was given (3.14, PEP 649), whose answer in the VALUE format
// is kept.
PyObject* get_annotations(PyObject* self, void*) {
    Function* f = as_function(self);
    if (f->annotations != nullptr) {
        return Py_NewRef(f->annotations);
    }
#if PY_VERSION_HEX >= 0x030E0000
    if (f->annotate != nullptr) {
        Ref annotate = Ref::borrow(f->annotate);  // the call may replace it
        Ref format = Ref::steal(PyLong_FromLong(1));
        LET(dict, call(annotate, format));
        if (!PyDict_Check(dict.get())) {
#if PY_VERSION_HEX >= 0x030F0000
            PyErr_Format(PyExc_TypeError, "__annotate__() must return a dict, not %T", dict.get());
#else
            PyErr_Format(PyExc_TypeError, "__annotate__ returned non-dict of type '%.100s'",
                         Py_TYPE(dict.get())->tp_name);
#endif
            return nullptr;
        }
        Py_XSETREF(f->annotations, Py_NewRef(dict.get()));
        return dict.release();
    }
#endif
    f->annotations = PyDict_New();
    return Py_XNewRef(f->annotations);
}

int set_annotations(PyObject* self, PyObject* value, void*) {
    Function* f = as_function(self);
    if (value == Py_None) {
        value = nullptr;
    }
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(f->annotations, Py_XNewRef(value));
    Py_CLEAR(f->annotate);
    return 0;
}

#if PY_VERSION_HEX >= 0x030E0000
PyObject* get_annotate(PyObject* self, void*) {
    PyObject* annotate = as_function(self)->annotate;
    return Py_NewRef(annotate != nullptr ? annotate : Py_None);
}

// A callable replaces the annotations; None leaves them as they are.
int set_annotate(PyObject* self, PyObject* value, void*) {
    Function* f = as_function(self);
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "__annotate__ cannot be deleted");
        return -1;
    }
    if (value == Py_None) {
        Py_CLEAR(f->annotate);
        return 0;
    }
    if (!PyCallable_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotate__ must be callable or None");
        return -1;
    }
    Py_XSETREF(f->annotate, Py_NewRef(value));
    Py_CLEAR(f->annotations);
    return 0;
}
#endif

PyObject* or_none(PyObject* p) { return Py_NewRef(p != nullptr ? p : Py_None); }

PyObject* get_defaults(PyObject* self, void*) { return or_none(as_function(self)->defaults); }
PyObject* get_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* get_globals(PyObject* self, void*) { return or_none(as_function(self)->frame.scope.globals); }
#if PY_VERSION_HEX >= 0x030A0000
PyObject* get_builtins(PyObject* self, void*) { return or_none(as_function(self)->frame.scope.builtins); }
#endif

PyObject* get_text_signature(PyObject* self, void*) { return PyUnicode_FromString(as_function(self)->def->signature); }

#if PY_VERSION_HEX >= 0x030C0000
PyObject* get_type_params(PyObject*, void*) { return PyTuple_New(0); }
#endif

// Pickled by reference, like any module-level or class-level function.
PyObject* function_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_function(self)->qualname); }

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
#if PY_VERSION_HEX >= 0x030E0000
    {"__annotate__", get_annotate, set_annotate, nullptr, nullptr},
#endif
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
#if PY_VERSION_HEX >= 0x030A0000
    {"__builtins__", get_builtins, nullptr, nullptr, nullptr},  // as a def has it from 3.10 (bpo-42990)
#endif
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

}  // namespace

namespace {

// A static type: before 3.9 a heap type cannot declare a vectorcall offset.
// Not subclassable, like Python's own function type.
const PyTypeObject function_type_declared = [] {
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

PyTypeObject FunctionType = function_type_declared;

namespace {

// ---------------------------------------------------------------- the binder

// "(mcs, *args, **kwargs)" -> "(mcs, args, kwargs, )": the names in order,
// as a tuple display. False if the list does not fit.
bool parameter_tuple(const char* signature, char* out, size_t size) {
    size_t used = 0;
    out[used++] = '(';
    const char* p = signature;
    while (*p != '\0') {
        while (*p == '(' || *p == ' ' || *p == ',' || *p == '*') {
            p++;
        }
        const char* start = p;
        while (*p != '\0' && *p != ',' && *p != '=' && *p != ')' && *p != ' ') {
            p++;
        }
        const size_t len = static_cast<size_t>(p - start);
        if (len > 0) {
            if (used + len + 3 > size) {
                return false;
            }
            std::memcpy(out + used, start, len);
            used += len;
            out[used++] = ',';
            out[used++] = ' ';
        }
        while (*p != '\0' && *p != ',') {
            p++;
        }
    }
    if (used + 2 > size) {
        return false;
    }
    out[used++] = ')';
    out[used] = '\0';
    return true;
}

// def <name><signature>: return (<parameters>,), with our qualified name.
Ref make_binder(const FunctionDef& def, PyObject* builtins) {
    char params[256];
    if (!parameter_tuple(def.signature, params, sizeof params)) {
        PyErr_Format(PyExc_SystemError, "%s: parameter list too long", def.qualname);
        return Ref();
    }
    LET(source, Ref::steal(PyUnicode_FromFormat("def %s%s:\n    return %s\n", def.name, def.signature, params)));
    const char* text = PyUnicode_AsUTF8(source.get());
    if (text == nullptr) {
        return Ref();
    }
    LET(code, Ref::steal(Py_CompileString(text, "<" TMC_MODULE_NAME " arguments>", Py_file_input)));
    LET(ns, Ref::steal(PyDict_New()));
    CHECK(PyDict_SetItemString(ns.get(), "__builtins__", builtins));
    LET(done, Ref::steal(PyEval_EvalCode(code.get(), ns.get(), ns.get())));
    PyObject* binder = PyDict_GetItemString(ns.get(), def.name);  // borrowed from ns
    if (binder == nullptr || !PyFunction_Check(binder)) {
        PyErr_Format(PyExc_SystemError, "%s: cannot compile its parameter list", def.qualname);
        return Ref();
    }
    // Made by CPython just now, so its vectorcall is CPython's own: the one
    // a host function is trusted with (ref.hpp). Taken once per process.
    if (python_function_vectorcall == no_python_function_yet) {
        python_function_vectorcall = reinterpret_cast<PyFunctionObject*>(binder)->vectorcall;
    }
    LET(qualname, Ref::steal(PyUnicode_FromString(def.qualname)));
    CHECK(PyObject_SetAttrString(binder, "__qualname__", qualname.get()));
    return Ref::borrow(binder);
}

Ref code_attr(PyObject* code, const char* name) { return Ref::steal(PyObject_GetAttrString(code, name)); }

}  // namespace

int ready_static_type(PyTypeObject& type, const PyTypeObject& declared) {
    if (PyType_Ready(&type) == 0 && !PyErr_Occurred()) {
        return 0;
    }
    // What it holds goes first, while the references it made to the type
    // are still counted; then every field is as declared again.
    PyObject* made[] = {type.tp_dict, type.tp_bases, type.tp_mro};
    type.tp_dict = type.tp_bases = type.tp_mro = nullptr;
    for (PyObject* p : made) {
        Py_XDECREF(p);
    }
    type = declared;
    return -1;
}

int function_type_ready() { return ready_static_type(FunctionType, function_type_declared); }

Ref make_function(PyObject* module, void* state, const Scope& scope, const FunctionDef& def) {
    // Acquire everything first; the object is only made once nothing can fail.
    PyObject* builtins = scope.builtins;
    LET(binder, make_binder(def, builtins));
    LET(code, code_attr(binder.get(), "__code__"));
    LET(argcount_obj, code_attr(code.get(), "co_argcount"));
    LET(flags_obj, code_attr(code.get(), "co_flags"));
    LET(all_names, code_attr(code.get(), "co_varnames"));
    const Py_ssize_t nparams = PyLong_AsSsize_t(argcount_obj.get());
    const long flags = PyLong_AsLong(flags_obj.get());
    if (PyErr_Occurred()) {
        return Ref();
    }
    const bool varargs = (flags & CO_VARARGS) != 0;
    const bool varkw = (flags & CO_VARKEYWORDS) != 0;
    if (nparams != def.nparams || (varargs || varkw) != (def.rest_entry != nullptr) || nparams > kMaxParams) {
        PyErr_Format(PyExc_SystemError, "%s: its body does not take the parameters %s", def.qualname, def.signature);
        return Ref();
    }
    LET(varnames, Ref::steal(PyTuple_New(nparams)));
    for (Py_ssize_t i = 0; i < nparams; i++) {
        PyObject* s = Py_NewRef(PyTuple_GET_ITEM(all_names.get(), i));
        PyUnicode_InternInPlace(&s);  // compiled call sites pass the interned names
        PyTuple_SET_ITEM(varnames.get(), i, s);
    }
    Ref defaults = Ref::borrow(PyFunction_GetDefaults(binder.get()));
    const Py_ssize_t ndefaults = defaults ? PyTuple_GET_SIZE(defaults.get()) : 0;
    LET(name, Ref::steal(PyUnicode_InternFromString(def.name)));
    LET(qualname, Ref::steal(PyUnicode_FromString(def.qualname)));
    LET(module_name, Ref::steal(PyModule_GetNameObject(module)));

    Function* f = PyObject_GC_New(Function, &FunctionType);
    if (f == nullptr) {
        return Ref();
    }
    // No failures from this point on.
    f->vectorcall = function_vectorcall;
    f->def = &def;
    f->frame = Frame{Py_NewRef(module), state, Scope{Py_NewRef(scope.globals), Py_NewRef(scope.builtins), scope.ns}};
    f->binder = binder.release();
    f->varnames = varnames.release();
    f->defaults = defaults.release();
    f->name = name.release();
    f->qualname = qualname.release();
    f->module_name = module_name.release();
    f->doc = Py_NewRef(Py_None);
    f->annotations = nullptr;
    f->annotate = nullptr;
    f->dict = nullptr;
    f->weakreflist = nullptr;
    f->nparams = nparams;
    f->nrequired = nparams - ndefaults;
    f->varargs = varargs;
    f->varkw = varkw;
    PyObject_GC_Track(f);
    return Ref::steal(reinterpret_cast<PyObject*>(f));
}

}  // namespace tmc
