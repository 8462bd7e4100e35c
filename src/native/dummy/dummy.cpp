// taloren_mod_convertible.dummy: placeholders for convertible bonds when the
// data service does not grant them. Importing it blocks the host's order
// functions for convertible bonds; its stores and instruments answer with
// the permission error held in PERMISSION_ERROR.

#include "dummy.hpp"
#include "function.hpp"
#include "python.hpp"

#include <algorithm>
#include <memory>

namespace tmc {
namespace {

State& state(const Call& c) { return state_of(c.module); }

void init_state(State* s) {
    DUMMY_NAMES(TMC_STATE_INTERN)
    s->register_ = intern("register");
    s->dunder_new = intern("__new__");
    s->dunder_init = intern("__init__");
    s->fget_kwnames = constant(PyTuple_Pack(1, s->fget));
    s->instrument_list_request = constant(PyUnicode_FromString("__internal__get_instrument_list"));
    s->convertible_kind = constant(PyUnicode_FromString("Convertible"));
}

// ---------------------------------------------------------------- raise_error

// `raise PERMISSION_ERROR`, with its current binding.
Ref raise_error(const Call& c) {
    Ref exc = global(c, state(c).PERMISSION_ERROR);
    PyObject* e = exc.borrowed();
    if (PyExceptionClass_Check(e)) {
        Ref instance = Ref::steal(PyObject_CallNoArgs(e));
        if (!PyExceptionInstance_Check(instance.borrowed())) {
            PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %R", e,
                         reinterpret_cast<PyObject*>(Py_TYPE(instance.borrowed())));
            raise();
        }
        PyErr_SetObject(e, instance.borrowed());
    } else if (PyExceptionInstance_Check(e)) {
        // Raising keeps the instance's traceback and adds to it: one instance
        // raised and caught again and again would keep every frame (and its
        // locals) of every earlier raise alive. Each raise starts afresh.
        check(PyException_SetTraceback(e, Py_None));
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e)), e);
    } else {
        PyErr_SetString(PyExc_TypeError, "raise: exception class must be a subclass of BaseException");
    }
    raise();
}

// ---------------------------------------------------------------- DummyInstrumentMeta

bool spared(const State& s, PyObject* name) {
    for (PyObject* keep : {s.order_book_id, s.type, s.symbol}) {
        int eq = PyObject_RichCompareBool(name, keep, Py_EQ);
        check(eq);
        if (eq) {
            return true;
        }
    }
    return false;
}

// __new__(mcs, *args, **kwargs): the class as the base metaclass makes it,
// with every property dir() shows, but the three it answers, replaced by one
// whose getter is raise_error.
Ref meta_new(const Call& c) {
    const State& s = state(c);
    PyObject* mcs = c.params[0];

    Ref cls = [&] {
        Ref sup = call(reinterpret_cast<PyObject*>(&PySuper_Type), global(c, s.DummyInstrumentMeta), mcs);
        Ref base_new = getattr(sup, s.dunder_new);
        const Py_ssize_t nkw = c.kwnames != nullptr ? PyTuple_GET_SIZE(c.kwnames) : 0;
        std::unique_ptr<PyObject*[]> stack(new PyObject*[2 + c.nvarargs + nkw]);
        stack[0] = nullptr;
        stack[1] = mcs;
        std::copy(c.varargs, c.varargs + c.nvarargs, stack.get() + 2);
        std::copy(c.kwvalues, c.kwvalues + nkw, stack.get() + 2 + c.nvarargs);
        return Ref::steal(PyObject_Vectorcall(base_new.borrowed(), stack.get() + 1,
                                              static_cast<size_t>(1 + c.nvarargs) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                              c.kwnames));
    }();

    // dir() gives a list of our own; the loop may run Python code, but nothing
    // else can reach the list to change it.
    Ref names = Ref::steal(PyObject_Dir(cls.borrowed()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.borrowed()); i++) {
        Ref name = Ref::borrow(PyList_GET_ITEM(names.borrowed(), i));
        if (spared(s, name.borrowed())) {
            continue;
        }
        Ref value = getattr(cls, name.borrowed());
        int is_property = PyObject_IsInstance(value.borrowed(), reinterpret_cast<PyObject*>(&PyProperty_Type));
        check(is_property);
        if (is_property) {
            Ref fget = global(c, s.raise_error);
            PyObject* stack[2] = {nullptr, fget.borrowed()};
            Ref blocked = Ref::steal(PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PyProperty_Type), stack + 1,
                                                         0 | PY_VECTORCALL_ARGUMENTS_OFFSET, s.fget_kwnames));
            check(PyObject_SetAttr(cls.borrowed(), name.borrowed(), blocked.borrowed()));
        }
    }
    return cls;
}

// ---------------------------------------------------------------- DummyInstrument

Ref instrument_init(const Call& c) {
    const State& s = state(c);
    PyObject* self = c.params[0];
    PyObject* order_book_id = c.params[1];
    Ref sup = call(reinterpret_cast<PyObject*>(&PySuper_Type), global(c, s.DummyInstrument), self);
    Ref base_init = getattr(sup, s.dunder_init);
    Ref fields = Ref::steal(PyDict_New());
    check(PyDict_SetItem(fields.borrowed(), s.order_book_id, order_book_id));
    check(PyDict_SetItem(fields.borrowed(), s.symbol, order_book_id));
    call(base_init, fields);
    return none();
}

Ref instrument_type(const Call& c) {
    const State& s = state(c);
    return getattr(global(c, s.INSTRUMENT_TYPE), s.CONVERTIBLE);
}

// ---------------------------------------------------------------- DummyInstrumentStore

Ref get_all_instruments(const Call& c) { return new_instrument_generator(c.module, c.scope.builtins); }

// ---------------------------------------------------------------- definitions

const char* const kSelf[] = {"self"};
const char* const kMcs[] = {"mcs"};
const char* const kInitParams[] = {"self", "order_book_id"};

// clang-format off
const FunctionDef kRaiseError = {
    "raise_error", "raise_error", "(*_, **__)", nullptr, 0, 0, true, true, raise_error};
const FunctionDef kMetaNew = {
    "__new__", "DummyInstrumentMeta.__new__", "(mcs, *args, **kwargs)", kMcs, 1, 0, true, true, meta_new};
const FunctionDef kInstrumentInit = {
    "__init__", "DummyInstrument.__init__", "(self, order_book_id)", kInitParams, 2, 0, false, false, instrument_init};
const FunctionDef kInstrumentType = {
    "type", "DummyInstrument.type", "(self)", kSelf, 1, 0, false, false, instrument_type};
const FunctionDef kGetAllInstruments = {
    "get_all_instruments", "DummyInstrumentStore.get_all_instruments", "(self)", kSelf, 1, 0, false, false,
    get_all_instruments};
// clang-format on

Ref single_base(const Scope& scope, PyObject* name) {
    return Ref::steal(PyTuple_Pack(1, global(scope, name).borrowed()));
}

// ---------------------------------------------------------------- module

int dummy_exec(PyObject* module) {
    return guarded(-1, [&] {
        check(function_type_ready());
        check(generator_type_ready());
        auto* s = static_cast<State*>(PyModule_GetState(module));
        init_state(s);
        const Scope g = module_scope(module);

        from_import(g, "typing", 0, {s->Iterable}, MissingName::short_text);
        bind(g.globals, s->peltari, import_module(g, "peltari", nullptr, 0));
        from_import(g, "taloren.model.instrument", 0, {s->Instrument}, MissingName::short_text);
        from_import(g, "taloren.utils.repr", 0, {s->PropertyReprMeta}, MissingName::short_text);
        from_import(g, "taloren.data.base_data_source.storages", 0,
                    {s->AbstractDayBarStore, s->AbstractInstrumentStore}, MissingName::short_text);
        from_import(g, "taloren.const", 0, {s->INSTRUMENT_TYPE}, MissingName::short_text);
        const std::initializer_list<PyObject*> blocked = {s->order,         s->order_to,
                                                          s->order_shares,  s->order_value,
                                                          s->order_target_value, s->order_percent,
                                                          s->order_target_percent, s->exercise};
        from_import(g, "taloren.apis.api_abstract", 0, blocked, MissingName::short_text);

        bind(g.globals, s->PERMISSION_ERROR, Py_None);
        bind(g.globals, s->raise_error, make_function(module, kRaiseError));

        // order.register(INSTRUMENT_TYPE.CONVERTIBLE)(raise_error), and so on;
        // these stay in force for the life of the process.
        for (PyObject* name : blocked) {
            Ref register_ = getattr(global(g, name), s->register_);
            Ref convertible = getattr(global(g, s->INSTRUMENT_TYPE), s->CONVERTIBLE);
            Ref decorator = call(register_, convertible);
            call(decorator, global(g, s->raise_error));
        }

        bind(g.globals, s->DummyDayBarStore,
             class_statement(g, s->DummyDayBarStore, single_base(g, s->AbstractDayBarStore).borrowed(), nullptr,
                             [&](PyObject* ns) { store(ns, "get_bars", global(g, s->raise_error)); }));

        bind(g.globals, s->DummyInstrumentMeta,
             class_statement(g, s->DummyInstrumentMeta, single_base(g, s->PropertyReprMeta).borrowed(), nullptr,
                             [&](PyObject* ns) {
                                 // A class body's `def __new__` becomes a static method.
                                 Ref fn = make_function(module, kMetaNew);
                                 store(ns, "__new__", Ref::steal(PyStaticMethod_New(fn.borrowed())));
                             }));

        {
            Ref bases = single_base(g, s->Instrument);
            Ref metaclass = global(g, s->DummyInstrumentMeta);
            bind(g.globals, s->DummyInstrument,
                 class_statement(g, s->DummyInstrument, bases.borrowed(), metaclass.borrowed(), [&](PyObject* ns) {
                     store(ns, "__init__", make_function(module, kInstrumentInit));
                     Ref getter = make_function(module, kInstrumentType);
                     store(ns, "type", call(reinterpret_cast<PyObject*>(&PyProperty_Type), getter));
                 }));
        }

        bind(g.globals, s->DummyInstrumentStore,
             class_statement(g, s->DummyInstrumentStore, single_base(g, s->AbstractInstrumentStore).borrowed(),
                             nullptr, [&](PyObject* ns) {
                                 store(ns, "get_all_instruments", make_function(module, kGetAllInstruments));
                             }));
        return 0;
    });
}

int dummy_traverse(PyObject* module, visitproc visit, void* arg) {
    auto* s = static_cast<State*>(PyModule_GetState(module));
    if (s != nullptr) {
        DUMMY_NAMES(TMC_STATE_VISIT)
        DUMMY_CONSTANTS(TMC_STATE_VISIT)
    }
    return 0;
}

int dummy_clear(PyObject* module) {
    auto* s = static_cast<State*>(PyModule_GetState(module));
    if (s != nullptr) {
        DUMMY_NAMES(TMC_STATE_CLEAR)
        DUMMY_CONSTANTS(TMC_STATE_CLEAR)
    }
    return 0;
}

void dummy_free(void* module) { dummy_clear(static_cast<PyObject*>(module)); }

PyModuleDef_Slot dummy_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(dummy_exec)},
    {0, nullptr},
};

PyModuleDef dummy_module = {
    PyModuleDef_HEAD_INIT,
    "taloren_mod_convertible.dummy",
    "Placeholders that answer convertible-bond orders and data with a permission error.",
    sizeof(State),
    nullptr,
    dummy_slots,
    dummy_traverse,
    dummy_clear,
    dummy_free,
};

}  // namespace
}  // namespace tmc

TMC_MODINIT PyInit_dummy(void) { return PyModuleDef_Init(&tmc::dummy_module); }
