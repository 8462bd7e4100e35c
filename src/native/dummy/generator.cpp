// The generator of DummyInstrumentStore.get_all_instruments, the C++ form of
//
//     def get_all_instruments(self):
//         for order_book_id in peltari.client.get_client().execute(
//                 "__internal__get_instrument_list", "Convertible"):
//             yield DummyInstrument(order_book_id)
//
// that keeps no reference to the store. It follows a Python generator's rules
// for next/send/throw/close, re-entry and StopIteration (PEP 479), and is a
// collections.abc.Generator by the methods it has.

#include "dummy.hpp"
#include "recursion.hpp"

namespace tmc {
namespace {

enum class Phase : char { created, suspended, finished };

struct Generator {
    PyObject_HEAD
    State* state;        // the module's, for its names
    Namespace* ns;       // the module's cached dicts
    PyObject* module;    // keeps `state` and `ns` alive
    PyObject* globals;   // where peltari and DummyInstrument are looked up, when needed
    PyObject* builtins;  // those of the function that made it
    PyObject* iterator;  // over the client's answer: set by the first request, cleared when finished
    PyObject* item;      // the order book id last taken, as the loop variable would hold it
    PyObject* weakreflist;
    Phase phase;
    bool running;
#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000
    bool thrown_at_yield;  // a throw() unwinds the body from where it yielded
#endif
};

extern PyTypeObject GeneratorType;

Generator* as_gen(PyObject* self) { return reinterpret_cast<Generator*>(self); }

// The end of the body, after it stopped running: its frame goes, the loop
// variable first, then what is left of its value stack; from 3.14 the value
// stack first.
void finish(Generator* g) {
    g->phase = Phase::finished;
#if PY_VERSION_HEX >= 0x030E0000
    Py_CLEAR(g->iterator);
#endif
    Py_CLEAR(g->item);
    Py_CLEAR(g->iterator);
}

// The loop's iterator leaves the value stack while the body still runs, as
// the loop ends or an exception unwinds it: a finaliser of the iterator that
// touches the generator finds it executing, as with a Python generator.
void unwind(Generator* g) {
    g->running = true;
    Py_CLEAR(g->iterator);
    g->running = false;
}

// A StopIteration leaving a generator's body becomes RuntimeError (PEP 479),
// so a consumer never mistakes a failure for the end.
void stop_iteration_to_runtime_error() {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) {
        return;
    }
    PyObject* cause = PyErr_GetRaisedException();
    PyErr_SetString(PyExc_RuntimeError, "generator raised StopIteration");
    PyObject* exc = PyErr_GetRaisedException();
    PyException_SetCause(exc, Py_NewRef(cause));
    PyException_SetContext(exc, cause);
    PyErr_SetRaisedException(exc);
}

// for order_book_id in peltari.client.get_client().execute(
//         "__internal__get_instrument_list", "Convertible"):
//     yield DummyInstrument(order_book_id)
//
// from where it stands to its next yield: the yielded object, or NULL, with
// an error set if the body raised and without one if it ended.
Ref advance(Generator* g) {
    State& s = *g->state;
    const Scope scope{g->globals, g->builtins, g->ns};
    if (g->phase == Phase::created) {
        g->phase = Phase::suspended;
        LET(client, call_method(getattr(global(scope, s.peltari), s.client), s.get_client));
        LET(answer, call_method(client, s.execute, s.instrument_list_request, s.convertible_kind));
        g->iterator = PyObject_GetIter(answer.get());
        if (g->iterator == nullptr) {
            return Ref();
        }
    }
    Ref it = Ref::borrow(g->iterator);
    Ref item = Ref::steal(PyIter_Next(it.get()));
    if (!item) {
        return Ref();
    }
    Py_XSETREF(g->item, Py_NewRef(item.get()));
    return call(global(scope, s.DummyInstrument), item);
}

// A resume counts toward the recursion limit, as a Python generator's frame
// does: generators that advance one another through C alone (each answer a
// chain over the next one) raise RecursionError instead of running the C
// stack out. Hitting the limit ends the generator, as it ends a Python one.
// Up to 3.11 a frame's count is Py_EnterRecursiveCall's, worded with no
// suffix; from 3.12 a frame counts against the Python limit, so the resume
// takes that count and the C stack guard, as our functions' calls do.
PyObject* resume(Generator* g) {
    g->running = true;
    Ref result;
#if PY_VERSION_HEX >= 0x030C0000
    RecursiveCall rec{};
    if (enter_recursive_call(rec) == 0) {
        result = advance(g);
        leave_recursive_call(rec);
    }
#else
    if (enter_c_call("") == 0) {
        result = advance(g);
        leave_c_call();
    }
#endif
    if (!result) {
        Py_CLEAR(g->iterator);  // still running: the loop ended or unwound
    }
    g->running = false;
    if (!result) {
        finish(g);
        if (PyErr_Occurred()) {
            stop_iteration_to_runtime_error();
        }
    }
    return result.release();
}

// close(), and the finaliser: GeneratorExit raised where the body stands
// unwinds it up to 3.12. From 3.13 a generator suspended outside any try
// block is marked finished without running its body, and its frame is
// cleared after that.
void close_body(Generator* g) {
#if PY_VERSION_HEX < 0x030D0000
    if (g->phase == Phase::suspended) {
        unwind(g);
    }
#endif
    finish(g);
}

// ---------------------------------------------------------------- GC

int gen_traverse(PyObject* self, visitproc visit, void* arg) {
    Generator* g = as_gen(self);
    Py_VISIT(g->module);
    Py_VISIT(g->globals);
    Py_VISIT(g->builtins);
    Py_VISIT(g->iterator);
    Py_VISIT(g->item);
    return 0;
}

int gen_clear(PyObject* self) {
    Generator* g = as_gen(self);
    Py_CLEAR(g->module);
    Py_CLEAR(g->globals);
    Py_CLEAR(g->builtins);
    Py_CLEAR(g->iterator);
    Py_CLEAR(g->item);
    return 0;
}

// As a Python generator's finaliser closes it: collected while suspended
// (or never started), it is finished before any other finaliser of the same
// garbage can advance it. There is no body left to run.
void gen_finalize(PyObject* self) {
    Generator* g = as_gen(self);
    if (!g->running && g->phase != Phase::finished) {
        PyObject* exc = PyErr_GetRaisedException();
        close_body(g);
        if (exc != nullptr) {
            PyErr_SetRaisedException(exc);
        }
    }
}

// As CPython's own generators: the finaliser runs first, with the object
// tracked again, since it may run Python.
void gen_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    if (as_gen(self)->weakreflist != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    PyObject_GC_Track(self);
    if (PyObject_CallFinalizerFromDealloc(self) < 0) {
        return;  // resurrected
    }
    PyObject_GC_UnTrack(self);
    gen_clear(self);
    PyObject_GC_Del(self);
}

// ---------------------------------------------------------------- protocol

PyObject* gen_iternext(PyObject* self) {
    Generator* g = as_gen(self);
    if (g->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    if (g->phase == Phase::finished || g->module == nullptr) {
        return nullptr;
    }
    return resume(g);
}

PyObject* gen_send(PyObject* self, PyObject* value) {
    Generator* g = as_gen(self);
    if (g->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    if (g->phase == Phase::finished || g->module == nullptr) {
        PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    if (g->phase == Phase::created && value != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
        return nullptr;
    }
    PyObject* result = resume(g);
    if (result == nullptr && !PyErr_Occurred()) {
        PyErr_SetNone(PyExc_StopIteration);
    }
    return result;
}

// throw(value) or throw(type[, value[, traceback]]): the exception is raised
// where the body stands; nothing in it catches, so it ends the generator.
PyObject* gen_throw(PyObject* self, PyObject* args) {
    Generator* g = as_gen(self);
    PyObject* typ;
    PyObject* val = nullptr;
    PyObject* tb = nullptr;
    if (!PyArg_UnpackTuple(args, "throw", 1, 3, &typ, &val, &tb)) {
        return nullptr;
    }
#if PY_VERSION_HEX >= 0x030C0000
    if (PyTuple_GET_SIZE(args) > 1 && PyErr_WarnEx(PyExc_DeprecationWarning,
                                                   "the (type, exc, tb) signature of throw() is deprecated, "
                                                   "use the single-arg signature instead.",
                                                   1) < 0) {
        return nullptr;
    }
#endif
    if (tb == Py_None) {
        tb = nullptr;
    } else if (tb != nullptr && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    Py_INCREF(typ);
    Py_XINCREF(val);
    Py_XINCREF(tb);
    if (PyExceptionClass_Check(typ)) {
        PyErr_NormalizeException(&typ, &val, &tb);
    } else if (PyExceptionInstance_Check(typ)) {
        if (val != nullptr && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            Py_DECREF(typ);
            Py_XDECREF(val);
            Py_XDECREF(tb);
            return nullptr;
        }
        Py_XDECREF(val);
        val = typ;
        typ = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(val)));
        if (tb == nullptr) {
            tb = PyException_GetTraceback(val);
        }
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        Py_DECREF(typ);
        Py_XDECREF(val);
        Py_XDECREF(tb);
        return nullptr;
    }
    if (g->running) {
        Py_DECREF(typ);
        Py_XDECREF(val);
        Py_XDECREF(tb);
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    PyErr_Restore(typ, val, tb);
    if (g->phase != Phase::finished) {
#if PY_VERSION_HEX >= 0x030C0000
        // From 3.12 a generator's StopIteration guard starts with its body,
        // so an exception thrown in before the first request passes as is.
        const bool guarded_point = g->phase == Phase::suspended;
#else
        const bool guarded_point = true;
#endif
#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000
        g->thrown_at_yield = g->phase == Phase::suspended;
        unwind(g);
        g->thrown_at_yield = false;
#else
        unwind(g);
#endif
        finish(g);
        if (guarded_point) {
            stop_iteration_to_runtime_error();
        }
    }
    return nullptr;
}

PyObject* gen_close(PyObject* self, PyObject*) {
    Generator* g = as_gen(self);
    if (g->running) {
#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000
        // 3.13's close() looks only at where the frame last stood: a yield
        // outside any try block, which a throw() unwinding from there still
        // stands at. It marks the generator finished, leaves the frame to the
        // unwinding (which drops the loop variable when it ends), and answers
        // None. 3.14 crashes there, clearing the frame it unwinds; 3.15
        // refuses, as every other version does.
        if (g->thrown_at_yield) {
            g->phase = Phase::finished;
            g->running = false;
            Py_RETURN_NONE;
        }
#endif
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    close_body(g);
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------- attributes

PyObject* gen_repr(PyObject* self) {
    Generator* g = as_gen(self);
    return PyUnicode_FromFormat("<generator object %s at %p>", "DummyInstrumentStore.get_all_instruments",
                                static_cast<void*>(g));
}

PyObject* get_name(PyObject*, void*) { return PyUnicode_InternFromString("get_all_instruments"); }
PyObject* get_qualname(PyObject*, void*) { return PyUnicode_FromString("DummyInstrumentStore.get_all_instruments"); }
PyObject* get_running(PyObject* self, void*) { return PyBool_FromLong(as_gen(self)->running); }
PyObject* get_suspended(PyObject* self, void*) {
    Generator* g = as_gen(self);
    return PyBool_FromLong(g->phase == Phase::suspended && !g->running);
}
PyObject* get_yieldfrom(PyObject*, void*) { Py_RETURN_NONE; }

PyGetSetDef gen_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"gi_running", get_running, nullptr, nullptr, nullptr},
    {"gi_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"gi_yieldfrom", get_yieldfrom, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef gen_methods[] = {
    {"send", gen_send, METH_O,
     "send(arg) -> send 'arg' into generator,\nreturn next yielded value or raise StopIteration."},
    {"throw", gen_throw, METH_VARARGS,
     "throw(value)\nthrow(type[,value[,tb]])\n\nRaise exception in generator, return next yielded value or "
     "raise\nStopIteration."},
    {"close", gen_close, METH_NOARGS, "close() -> raise GeneratorExit inside generator."},
    {nullptr, nullptr, 0, nullptr},
};

const PyTypeObject generator_type_declared = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = TMC_MODULE_NAME ".generator";
    t.tp_basicsize = sizeof(Generator);
    t.tp_dealloc = gen_dealloc;
    t.tp_repr = gen_repr;
    t.tp_getattro = PyObject_GenericGetAttr;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_FINALIZE;
    t.tp_finalize = gen_finalize;
    t.tp_traverse = gen_traverse;
    t.tp_clear = gen_clear;
    t.tp_weaklistoffset = offsetof(Generator, weakreflist);
    t.tp_iter = PyObject_SelfIter;
    t.tp_iternext = gen_iternext;
    t.tp_methods = gen_methods;
    t.tp_getset = gen_getset;
    return t;
}();

PyTypeObject GeneratorType = generator_type_declared;

}  // namespace

int generator_type_ready() { return ready_static_type(GeneratorType, generator_type_declared); }

Ref new_instrument_generator(const Frame& f) {
    Generator* g = PyObject_GC_New(Generator, &GeneratorType);
    if (g == nullptr) {
        return Ref();
    }
    g->state = &state(f);
    g->ns = f.scope.ns;
    g->module = Py_NewRef(f.module);
    g->globals = Py_NewRef(f.scope.globals);
    g->builtins = Py_NewRef(f.scope.builtins);
    g->iterator = nullptr;
    g->item = nullptr;
    g->weakreflist = nullptr;
    g->phase = Phase::created;
    g->running = false;
#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000
    g->thrown_at_yield = false;
#endif
    PyObject_GC_Track(g);
    return Ref::steal(reinterpret_cast<PyObject*>(g));
}

}  // namespace tmc
