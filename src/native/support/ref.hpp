// Owned references and the few Python operations the modules are written in.
//
// Rules of use:
//  - A function that gives a new reference returns `Ref`; one that gives a
//    borrowed reference returns `PyObject*`.
//  - Errors travel as in the C API: an empty `Ref`, or -1 from a function
//    that returns `int`, always with the Python error set. Nothing here
//    throws; the modules are built without C++ exceptions, so glibc's forced
//    unwind at thread exit passes through our frames untouched.
//  - `Ref::steal(p)` takes over a new reference from the C API (a null `p`
//    gives an empty Ref); `Ref::borrow(p)` adds a reference to a borrowed
//    pointer, so it survives code that may run Python (and free it).
//  - `r.get()` lends the pointer for one call; `r.release()` hands the
//    reference back to CPython.
//  - The helpers below take `Ref` or `PyObject*`. Given an empty Ref they
//    return an empty result at once, so a chain of reads of one object,
//    `getattr(getattr(self, s._env), s.portfolio)`, passes an error on.
//  - The arguments of one call are never expressions that read host values:
//    C++ leaves their order of evaluation open, Python does not.
#pragma once

#include "compat.hpp"

#include <cstddef>
#include <utility>

namespace tmc {

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        PyObject* old = p_;
        p_ = other.p_;
        other.p_ = nullptr;
        Py_XDECREF(old);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    bool is(PyObject* other) const noexcept { return p_ == other; }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// What a function returns when a Python error is set: an empty Ref, a null
// pointer, or -1, whichever its return type is.
struct Failure {
    operator Ref() const noexcept { return Ref(); }
    operator PyObject*() const noexcept { return nullptr; }
    operator int() const noexcept { return -1; }
};
constexpr Failure failure{};

// Sets an attribute of the exception being raised (a NameError's `name`,
// say); when that fails, the exception stays as it was.
inline void annotate_raised(const char* attr, PyObject* value) {
    PyObject* exc = PyErr_GetRaisedException();
    if (PyObject_SetAttrString(exc, attr, value) < 0) {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(exc);
}

// Called on the path an error takes and nowhere else, to mark that path cold:
// the compiler then moves it, with the releases it makes, out of the code
// that runs when the calls succeed (into the function's .cold part), so that
// code stays compact in the instruction cache.
[[gnu::cold, gnu::noinline]] inline void error_path() noexcept { asm(""); }

// The early returns that keep a body as short as the Python it stands for:
//   LET(x, expr);   Ref x = expr, or return on error
//   TEST(t, expr);  int t = expr (a truth test: 1, 0, or -1 on error), or return
//   CHECK(expr);    a C API status (negative on error), or return
#define LET(var, expr)         \
    ::tmc::Ref var = (expr);   \
    if (!var) {                \
        ::tmc::error_path();   \
        return ::tmc::failure; \
    }
#define TEST(var, expr)        \
    const int var = (expr);    \
    if (var < 0) {             \
        ::tmc::error_path();   \
        return ::tmc::failure; \
    }
#define CHECK(expr)            \
    if ((expr) < 0) {          \
        ::tmc::error_path();   \
        return ::tmc::failure; \
    }

// Accept both Ref and raw pointers where an argument is only lent.
inline PyObject* lend(PyObject* p) noexcept { return p; }
inline PyObject* lend(const Ref& r) noexcept { return r.get(); }

inline Ref none() noexcept { return Ref::borrow(Py_None); }
inline Ref boolean(bool v) noexcept { return Ref::borrow(v ? Py_True : Py_False); }

// obj.name
inline Ref getattr(PyObject* obj, PyObject* name) { return Ref::steal(PyObject_GetAttr(obj, name)); }
inline Ref getattr(const Ref& obj, PyObject* name) { return obj ? getattr(obj.get(), name) : Ref(); }

// Whether every argument is there: an empty one means an error is set.
template <class... A>
bool present(const A&... args) {
    return ((lend(args) != nullptr) && ...);
}

// CPython's own vectorcall of a Python function, taken from the first
// Python function this module makes (function.cpp); until then an address
// no function has.
extern vectorcallfunc python_function_vectorcall;

// callable(*args) as C code calls it (PyObject_Vectorcall): through the
// callable's own vectorcall, with the result checked. A Python function run
// by CPython's own vectorcall (the host's getters and methods) cannot give a
// value with an error set, or none without one, so the check, and its read
// of the thread state, are skipped for it, as the interpreter's own calls of
// a Python function skip them. A function given another vectorcall
// (PyFunction_SetVectorcall; before 3.12, a write to the field), and
// anything else, goes through PyObject_Vectorcall, which turns a NULL
// without an error, or a result with one, into SystemError naming the callee.
// The generic dispatch is out of line, one copy for every call site: its
// callees (C functions, bound methods, types) cost far more than the call.
[[gnu::noinline]] inline PyObject* vectorcall_generic(PyObject* callable, PyObject* const* args, size_t nargsf,
                                                      PyObject* kwnames) {
    return PyObject_Vectorcall(callable, args, nargsf, kwnames);
}
inline PyObject* vectorcall_from_c(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    if (Py_TYPE(callable) == &PyFunction_Type) {
        const vectorcallfunc vc = reinterpret_cast<PyFunctionObject*>(callable)->vectorcall;
        if (vc == python_function_vectorcall) {
            return vc(callable, args, nargsf, kwnames);
        }
    }
    return vectorcall_generic(callable, args, nargsf, kwnames);
}

// callable(*args) as a call in a Python body makes it. The same as from C,
// but on 3.11, whose CALL runs a Python function's own frame whatever its
// vectorcall field says (3.12 runs the frame only when the vectorcall is
// CPython's own): there the body runs, through CPython's own vectorcall.
inline PyObject* vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
    if (Py_TYPE(callable) == &PyFunction_Type) {
        return _PyFunction_Vectorcall(callable, args, nargsf, kwnames);
    }
#endif
    return vectorcall_from_c(callable, args, nargsf, kwnames);
}

// callable(*args). One spare slot in front lets the callee prepend `self`
// without copying (PY_VECTORCALL_ARGUMENTS_OFFSET).
template <class... A>
Ref call(PyObject* callable, const A&... args) {
    if (!present(args...)) {
        return Ref();
    }
    PyObject* stack[sizeof...(A) + 1] = {nullptr, lend(args)...};
    return Ref::steal(vectorcall(callable, stack + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
template <class... A>
Ref call(const Ref& callable, const A&... args) {
    return callable ? call(callable.get(), args...) : Ref();
}

// This module's plain functions (function.cpp). A call of one from here
// skips the generic dispatch of PyObject_Vectorcall: it cannot misreport.
extern PyTypeObject FunctionType;
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames);

// obj.name read the way the interpreter reads a method it is about to call:
// a plain function found on the type, with no instance attribute shadowing
// it, comes back unbound and is then called with `obj` prepended, so no
// bound-method object is made; anything else is the attribute itself. As
// the interpreter does, read the method before evaluating the arguments.
struct Attr;
void remember_method(PyObject* obj, Attr& a);

class Method {
public:
    Method() noexcept = default;
    // `owner`, if given, is `obj` itself, kept for the call.
    static Method lookup(PyObject* obj, PyObject* name, Ref owner = Ref()) noexcept {
        Method m;
        PyObject* found = nullptr;
        if (_PyObject_GetMethod(obj, name, &found)) {
            m.self_ = obj;
        }
        m.callable_ = Ref::steal(found);
        m.owner_ = std::move(owner);
        return m;
    }
    // A callable to call as it is, or one to call with `self` prepended.
    static Method of(Ref callable) noexcept {
        Method m;
        m.callable_ = std::move(callable);
        return m;
    }
    static Method unbound(Ref function, PyObject* self) noexcept {
        Method m = of(std::move(function));
        m.self_ = self;
        return m;
    }
    explicit operator bool() const noexcept { return bool(callable_); }
    // Keeps `owner` (the object itself, a temporary's reference) for the call.
    void hold(Ref owner) noexcept { owner_ = std::move(owner); }
    // After a call that succeeds, `obj`'s method is remembered in `a`: what
    // the type has then, so a callee that replaces it leaves nothing stale held.
    void remember_into(PyObject* obj, Attr* a) noexcept {
        obj_ = obj;
        remember_ = a;
    }

    template <class... A>
    Ref operator()(const A&... args) const {
        Ref r = call(args...);
        if (remember_ != nullptr && r) {
            remember_method(obj_, *remember_);
        }
        return r;
    }

private:
    template <class... A>
    Ref call(const A&... args) const {
        if (!callable_ || !present(args...)) {
            return Ref();
        }
        // stack[0] is the spare slot, stack[1] the prepended object.
        PyObject* stack[sizeof...(A) + 2] = {nullptr, self_, lend(args)...};
        if (self_ != nullptr) {
            const size_t nargsf = (sizeof...(A) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET;
            if (Py_TYPE(callable_.get()) == &FunctionType) {
                return Ref::steal(function_vectorcall(callable_.get(), stack + 1, nargsf, nullptr));
            }
            return Ref::steal(vectorcall(callable_.get(), stack + 1, nargsf, nullptr));
        }
        return Ref::steal(
            vectorcall(callable_.get(), stack + 2, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }

    Ref callable_;
    Ref owner_;                 // a temporary's reference, taken over
    PyObject* self_ = nullptr;  // the object to prepend; alive while the Method is
    PyObject* obj_ = nullptr;   // whose method to remember, alive as self_ is
    Attr* remember_ = nullptr;
};

// The object is borrowed: the caller keeps it alive until the call is made...
inline Method method(PyObject* obj, PyObject* name) noexcept { return Method::lookup(obj, name); }
inline Method method(const Ref& obj, PyObject* name) noexcept { return obj ? method(obj.get(), name) : Method(); }
// ...unless it is a temporary, whose reference the Method takes over.
inline Method method(Ref&& obj, PyObject* name) noexcept {
    PyObject* p = obj.get();
    return p != nullptr ? Method::lookup(p, name, std::move(obj)) : Method();
}

// obj.name(*args) when the arguments are already at hand.
template <class O, class... A>
Ref call_method(const O& obj, PyObject* name, const A&... args) {
    Method m = method(obj, name);
    return m(args...);
}

// Python's truth test, as `if x:` does it: 1, 0, or -1 with an error set.
inline int truth(PyObject* obj) { return PyObject_IsTrue(obj); }
inline int truth(const Ref& obj) { return obj ? truth(obj.get()) : -1; }

// `a <op> b` followed by a truth test, as in `if a <= b:`. No identity
// shortcut: that is PyObject_RichCompareBool's, not the operators'.
inline int compare(PyObject* a, PyObject* b, int op) {
    PyObject* r = PyObject_RichCompare(a, b, op);
    if (r == nullptr) {
        return -1;
    }
    int t = PyObject_IsTrue(r);
    Py_DECREF(r);
    return t;
}
template <class A, class B>
int compare(const A& a, const B& b, int op) {
    PyObject* left = lend(a);
    PyObject* right = lend(b);
    return left != nullptr && right != nullptr ? compare(left, right, op) : -1;
}

}  // namespace tmc
