// taloren_mod_convertible.dummy: placeholders for convertible bonds when the
// data service does not grant them. Importing it blocks the host's order
// functions for convertible bonds; its stores and instruments answer with
// the permission error held in PERMISSION_ERROR. Each body opens with the
// Python it stands for; tests/dummy_model.py is the module in Python.

#include "dummy.hpp"
#include "docs.hpp"
#include "python.hpp"

namespace tmc {
namespace {

// ---------------------------------------------------------------- raise_error

// def raise_error(*_, **__):
//     raise PERMISSION_ERROR
Ref raise_error(const Frame& f, const Rest&) {
    LET(exc, global(f, state(f).PERMISSION_ERROR));
    PyObject* e = exc.get();
    if (PyExceptionInstance_Check(e)) {
        // Raising keeps the instance's traceback and adds to it: one instance
        // raised and caught again and again would keep every frame (and its
        // locals) of every earlier raise alive. Each raise starts afresh.
        CHECK(PyException_SetTraceback(e, Py_None));
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e)), e);
    } else if (PyExceptionClass_Check(e)) {
        LET(instance, Ref::steal(PyObject_CallNoArgs(e)));
        if (!PyExceptionInstance_Check(instance.get())) {
            PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %R", e,
                         reinterpret_cast<PyObject*>(Py_TYPE(instance.get())));
            return Ref();
        }
        PyErr_SetObject(e, instance.get());
    } else {
        PyErr_SetString(PyExc_TypeError, "raise: exception class must be a subclass of BaseException");
    }
    return Ref();
}

// ---------------------------------------------------------------- DummyInstrumentMeta

// name in ("order_book_id", "type", "symbol")
int spared(const State& s, PyObject* name) {
    for (PyObject* keep : {s.order_book_id.name, s.type.name, s.symbol.name}) {
        int eq = PyObject_RichCompareBool(name, keep, Py_EQ);
        if (eq != 0) {
            return eq;
        }
    }
    return 0;
}

// getattr(cls, name)
Ref getattr_builtin(PyObject* cls, PyObject* name) {
#if PY_VERSION_HEX < 0x030B0000
    // Up to 3.10 the builtin checks the name itself, in its own words.
    if (!PyUnicode_Check(name)) {
        PyErr_SetString(PyExc_TypeError, "getattr(): attribute name must be string");
        return Ref();
    }
#endif
    return getattr(cls, name);
}

#if PY_VERSION_HEX >= 0x03090000 && PY_VERSION_HEX < 0x030A0000
// `**kwargs` in a call, as 3.9 passes it on: a copy made key by key
// (DICT_MERGE), which compares keys of equal hash, with its error for two
// that compare equal. 3.8 passes the dict itself; from 3.10 the copy of a
// fresh dict is a clone that compares nothing, so the dict itself is passed
// on there too.
Ref forwarded(PyObject* func, PyObject* kwargs) {
    LET(copy, Ref::steal(PyDict_New()));
    if (_PyDict_MergeEx(copy.get(), kwargs, 2) == 0) {
        return copy;
    }
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        Ref t = Ref::steal(type), v = Ref::steal(value), trace = Ref::steal(tb);
        if (v && PyTuple_Check(v.get()) && PyTuple_GET_SIZE(v.get()) == 1) {
            if (Ref name = Ref::steal(_PyObject_FunctionStr(func))) {
                PyErr_Format(PyExc_TypeError, "%U got multiple values for keyword argument '%S'", name.get(),
                             PyTuple_GET_ITEM(v.get(), 0));
            }
        } else {
            PyErr_Restore(t.release(), v.release(), trace.release());
        }
    }
    return Ref();
}
#else
Ref forwarded(PyObject*, PyObject* kwargs) { return Ref::borrow(kwargs); }
#endif

// super(DummyInstrumentMeta, mcs).__new__(mcs, *args, **kwargs)
Ref base_new(const Frame& f, PyObject* mcs, const Rest& rest) {
    State& s = state(f);
    LET(meta, global(f, s.DummyInstrumentMeta));
    LET(sup, call(reinterpret_cast<PyObject*>(&PySuper_Type), meta, mcs));
    LET(new_, getattr_generic(sup.get(), s.dunder_new.name));
    const Py_ssize_t nkw = rest.kwnames != nullptr ? PyTuple_GET_SIZE(rest.kwnames) : 0;
    const Py_ssize_t n = 1 + rest.nargs + nkw;
    PyObject* local[8];
    PyObject** stack = n + 1 <= 8 ? local : PyMem_New(PyObject*, static_cast<size_t>(n + 1));
    if (stack == nullptr) {
        return Ref::steal(PyErr_NoMemory());
    }
    stack[0] = nullptr;  // the spare slot in front
    stack[1] = mcs;
    for (Py_ssize_t i = 0; i < rest.nargs; i++) {
        stack[2 + i] = rest.args[i];
    }
    for (Py_ssize_t i = 0; i < nkw; i++) {
        stack[2 + rest.nargs + i] = rest.kwvalues[i];
    }
    const size_t nargsf = static_cast<size_t>(1 + rest.nargs) | PY_VECTORCALL_ARGUMENTS_OFFSET;
    // Keywords CPython bound are a dict, passed on as **kwargs passes one.
    Ref cls;
    if (rest.kwargs != nullptr) {
        if (Ref kwargs = forwarded(new_.get(), rest.kwargs)) {
            cls = Ref::steal(PyObject_VectorcallDict(new_.get(), stack + 1, nargsf, kwargs.get()));
        }
    } else {
        cls = Ref::steal(PyObject_Vectorcall(new_.get(), stack + 1, nargsf, rest.kwnames));
    }
    if (stack != local) {
        PyMem_Free(stack);
    }
    return cls;
}

// def __new__(mcs, *args, **kwargs):
//     cls = super(DummyInstrumentMeta, mcs).__new__(mcs, *args, **kwargs)
//     for name in dir(cls):
//         if name in ("order_book_id", "type", "symbol"):
//             continue
//         if isinstance(getattr(cls, name), property):
//             setattr(cls, name, property(fget=raise_error))
//     return cls
Ref meta_new(const Frame& f, PyObject* mcs, const Rest& rest) {
    State& s = state(f);
    LET(cls, base_new(f, mcs, rest));
    // dir() gives a list of our own; the loop may run Python code, but nothing
    // else can reach the list to change it.
    LET(names, Ref::steal(PyObject_Dir(cls.get())));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); i++) {
        Ref name = Ref::borrow(PyList_GET_ITEM(names.get(), i));
        TEST(skip, spared(s, name.get()));
        if (skip) {
            continue;
        }
        LET(value, getattr_builtin(cls.get(), name.get()));
        TEST(is_property, PyObject_IsInstance(value.get(), reinterpret_cast<PyObject*>(&PyProperty_Type)));
        if (is_property) {
            LET(fget, global(f, s.raise_error));
            PyObject* stack[2] = {nullptr, fget.get()};
            LET(blocked, Ref::steal(PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PyProperty_Type), stack + 1,
                                                        0 | PY_VECTORCALL_ARGUMENTS_OFFSET, s.fget_kwnames)));
            CHECK(PyObject_SetAttr(cls.get(), name.get(), blocked.get()));
        }
    }
    return cls;
}

// ---------------------------------------------------------------- DummyInstrument

// def __init__(self, order_book_id):
//     super(DummyInstrument, self).__init__({"order_book_id": order_book_id, "symbol": order_book_id})
Ref instrument_init(const Frame& f, PyObject* self, PyObject* order_book_id) {
    State& s = state(f);
    LET(cls, global(f, s.DummyInstrument));
    Method base_init = super_method(cls.get(), self, s.dunder_init.name);
    if (!base_init) {
        return Ref();
    }
    LET(fields, Ref::steal(PyDict_New()));
    CHECK(PyDict_SetItem(fields.get(), s.order_book_id.name, order_book_id));
    CHECK(PyDict_SetItem(fields.get(), s.symbol.name, order_book_id));
    LET(ignored, base_init(fields));
    return none();
}

// @property
// def type(self):
//     return INSTRUMENT_TYPE.CONVERTIBLE
Ref instrument_type(const Frame& f, PyObject* /*self*/) {
    State& s = state(f);
    return getattr(global(f, s.INSTRUMENT_TYPE), s.CONVERTIBLE);
}

// ---------------------------------------------------------------- DummyInstrumentStore

// def get_all_instruments(self):
//     for order_book_id in peltari.client.get_client().execute(
//             "__internal__get_instrument_list", "Convertible"):
//         yield DummyInstrument(order_book_id)
Ref get_all_instruments(const Frame& f, PyObject* /*self*/) { return new_instrument_generator(f); }

// ---------------------------------------------------------------- definitions

// What it calls counts on its own: an exception class through the type call,
// a lookup's __eq__ as a Python frame.
const FunctionDef kRaiseError = def<raise_error>("raise_error", "raise_error", "(*_, **__)", Recursion::cannot_recurse);
const FunctionDef kMetaNew = def<meta_new>("__new__", "DummyInstrumentMeta.__new__", "(mcs, *args, **kwargs)");
const FunctionDef kInstrumentInit =
    def<instrument_init>("__init__", "DummyInstrument.__init__", "(self, order_book_id)");
const FunctionDef kInstrumentType = def<instrument_type>("type", "DummyInstrument.type", "(self)");
const FunctionDef kGetAllInstruments =
    def<get_all_instruments>("get_all_instruments", "DummyInstrumentStore.get_all_instruments", "(self)");

// ---------------------------------------------------------------- module

// from typing import Iterable
// import peltari
// from taloren.model.instrument import Instrument
// from taloren.utils.repr import PropertyReprMeta
// from taloren.data.base_data_source.storages import AbstractDayBarStore, AbstractInstrumentStore
// from taloren.const import INSTRUMENT_TYPE
// from taloren.apis.api_abstract import order, order_to, ..., exercise
//
// PERMISSION_ERROR = None
// def raise_error(*_, **__): ...
// for f in (order, order_to, ..., exercise):
//     f.register(INSTRUMENT_TYPE.CONVERTIBLE)(raise_error)
//
// class DummyDayBarStore(AbstractDayBarStore):
//     get_bars = raise_error
// class DummyInstrumentMeta(PropertyReprMeta): ...
// class DummyInstrument(Instrument, metaclass=DummyInstrumentMeta): ...
// class DummyInstrumentStore(AbstractInstrumentStore): ...
int dummy_exec(PyObject* module) {
    CHECK(function_type_ready());
    CHECK(generator_type_ready());
    State* s = state_memory(module);
    CHECK(state_init(s));
    Scope scope;
    CHECK(module_scope(module, s->ns, scope));
    auto function = [&](const FunctionDef& d, const char* text) {
        return with_doc(make_function(module, s, scope, d), text);
    };
    auto single_base = [&](Global& name) -> Ref {
        LET(base, global(scope, name));
        return Ref::steal(PyTuple_Pack(1, base.get()));
    };
    constexpr MissingName wording = MissingName::short_text;

    CHECK(from_import(scope, "typing", 0, {&s->Iterable}, wording));
    CHECK(bind(scope, s->peltari, import_module(scope, "peltari", nullptr, 0)));
    CHECK(from_import(scope, "taloren.model.instrument", 0, {&s->Instrument}, wording));
    CHECK(from_import(scope, "taloren.utils.repr", 0, {&s->PropertyReprMeta}, wording));
    CHECK(from_import(scope, "taloren.data.base_data_source.storages", 0,
                      {&s->AbstractDayBarStore, &s->AbstractInstrumentStore}, wording));
    CHECK(from_import(scope, "taloren.const", 0, {&s->INSTRUMENT_TYPE}, wording));
    const std::initializer_list<Global*> blocked = {&s->order,
                                                    &s->order_to,
                                                    &s->order_shares,
                                                    &s->order_value,
                                                    &s->order_target_value,
                                                    &s->order_percent,
                                                    &s->order_target_percent,
                                                    &s->exercise};
    CHECK(from_import(scope, "taloren.apis.api_abstract", 0, blocked, wording));

    CHECK(bind(scope, s->PERMISSION_ERROR, Py_None));
    CHECK(bind(scope, s->raise_error, function(kRaiseError, doc::raise_error)));

    // These stay in force for the life of the process.
    for (Global* name : blocked) {
        LET(register_, getattr(global(scope, *name), s->register_));
        LET(convertible, getattr(global(scope, s->INSTRUMENT_TYPE), s->CONVERTIBLE));
        LET(decorator, call(register_, convertible));
        LET(ignored, call(decorator, global(scope, s->raise_error)));
    }

    {
        LET(bases, single_base(s->AbstractDayBarStore));
        LET(cls, class_statement(scope, s->DummyDayBarStore.name, bases.get(), nullptr, [&](PyObject* ns) -> int {
                // `get_bars = raise_error`: the function, and its docstring, are raise_error's.
                return store(ns, "get_bars", global(scope, s->raise_error));
            }));
        CHECK(bind(scope, s->DummyDayBarStore, cls));
    }
    {
        LET(bases, single_base(s->PropertyReprMeta));
        LET(cls, class_statement(scope, s->DummyInstrumentMeta.name, bases.get(), nullptr, [&](PyObject* ns) -> int {
                // A class body's `def __new__` becomes a static method.
                LET(fn, function(kMetaNew, doc::DummyInstrumentMeta_new));
                return store(ns, "__new__", Ref::steal(PyStaticMethod_New(fn.get())));
            }));
        CHECK(bind(scope, s->DummyInstrumentMeta, cls));
    }
    {
        LET(bases, single_base(s->Instrument));
        LET(metaclass, global(scope, s->DummyInstrumentMeta));
        LET(cls,
            class_statement(scope, s->DummyInstrument.name, bases.get(), metaclass.get(), [&](PyObject* ns) -> int {
                CHECK(store(ns, "__init__", function(kInstrumentInit, doc::DummyInstrument_init)));
                // property() takes the getter's docstring as its own.
                LET(getter, function(kInstrumentType, doc::DummyInstrument_type));
                return store(ns, "type", call(reinterpret_cast<PyObject*>(&PyProperty_Type), getter));
            }));
        CHECK(bind(scope, s->DummyInstrument, cls));
    }
    {
        LET(bases, single_base(s->AbstractInstrumentStore));
        LET(cls, class_statement(scope, s->DummyInstrumentStore.name, bases.get(), nullptr, [&](PyObject* ns) -> int {
                return store(ns, "get_all_instruments",
                             function(kGetAllInstruments, doc::DummyInstrumentStore_get_all_instruments));
            }));
        CHECK(bind(scope, s->DummyInstrumentStore, cls));
    }
    return 0;
}

TMC_MODULE(State, "taloren_mod_convertible.dummy", doc::module, dummy_exec)

}  // namespace
}  // namespace tmc

TMC_MODINIT PyInit_dummy(void) { return PyModuleDef_Init(&tmc::module_def); }
