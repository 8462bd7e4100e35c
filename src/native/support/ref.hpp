// Owned references and the few Python operations the modules are written in.
//
// Rules of use:
//  - A function that gives a new reference returns `Ref`; one that gives a
//    borrowed reference returns `PyObject*`.
//  - `Ref::steal(p)` takes over a new reference from the C API; a null `p`
//    means a Python error is set, and it throws `Error`.
//  - `Ref::borrow(p)` adds a reference to a borrowed pointer, so it survives
//    code that may run Python (and free it).
//  - `r.borrowed()` lends the pointer for one call; `r.release()` hands the
//    reference back to CPython, which then owns it.
//  - `Error` only ever means "a Python error is set". Every entry point from
//    CPython catches it and returns NULL or -1, so no C++ exception crosses
//    into the interpreter.
#pragma once

#include "compat.hpp"

#include <cstddef>
#include <new>
#include <utility>

namespace tmc {

struct Error {};

[[noreturn]] inline void raise() { throw Error{}; }

inline void check(int status) {
    if (status < 0) {
        raise();
    }
}

// Runs the body of an entry point from CPython: a thrown Error becomes the
// C API's error return, and no other C++ exception gets through either.
template <class R, class F>
R guarded(R on_error, F&& body) {
    try {
        return body();
    } catch (const Error&) {
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
    }
    return on_error;
}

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

    static Ref steal(PyObject* p) {
        if (p == nullptr) {
            raise();
        }
        return Ref(p);
    }
    // For APIs that may give NULL without an error (iterator ends, optional lookups).
    static Ref steal_maybe_null(PyObject* p) noexcept { return Ref(p); }
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    PyObject* borrowed() const noexcept { return p_; }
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

// Accept both Ref and raw pointers where an argument is only lent.
inline PyObject* lend(PyObject* p) noexcept { return p; }
inline PyObject* lend(const Ref& r) noexcept { return r.borrowed(); }

inline Ref none() noexcept { return Ref::borrow(Py_None); }
inline Ref boolean(bool v) noexcept { return Ref::borrow(v ? Py_True : Py_False); }

inline Ref getattr(PyObject* obj, PyObject* name) { return Ref::steal(PyObject_GetAttr(obj, name)); }
inline Ref getattr(const Ref& obj, PyObject* name) { return getattr(obj.borrowed(), name); }

// callable(*args): one spare slot in front lets the callee prepend `self`
// without copying (PY_VECTORCALL_ARGUMENTS_OFFSET).
template <class... A>
Ref call(PyObject* callable, const A&... args) {
    PyObject* stack[sizeof...(A) + 1] = {nullptr, lend(args)...};
    return Ref::steal(
        PyObject_Vectorcall(callable, stack + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
template <class... A>
Ref call(const Ref& callable, const A&... args) {
    return call(callable.borrowed(), args...);
}

// obj.name(*args), as Python's method call: the attribute is read, then called.
template <class... A>
Ref call_method(PyObject* obj, PyObject* name, const A&... args) {
    PyObject* stack[sizeof...(A) + 1] = {obj, lend(args)...};
    return Ref::steal(
        PyObject_VectorcallMethod(name, stack, (sizeof...(A) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
template <class... A>
Ref call_method(const Ref& obj, PyObject* name, const A&... args) {
    return call_method(obj.borrowed(), name, args...);
}

// Python's truth test, as `if x:` does it.
inline bool truth(PyObject* obj) {
    int r = PyObject_IsTrue(obj);
    check(r);
    return r != 0;
}
inline bool truth(const Ref& obj) { return truth(obj.borrowed()); }

// `a <op> b` followed by a truth test, as in `if a <= b:`. No identity
// shortcut: that is PyObject_RichCompareBool's, not the operators'.
inline bool compare(PyObject* a, PyObject* b, int op) {
    return truth(Ref::steal(PyObject_RichCompare(a, b, op)));
}
inline bool compare(const Ref& a, const Ref& b, int op) { return compare(a.borrowed(), b.borrowed(), op); }
inline bool compare(const Ref& a, PyObject* b, int op) { return compare(a.borrowed(), b, op); }

inline Ref iter(PyObject* obj) { return Ref::steal(PyObject_GetIter(obj)); }
inline Ref iter(const Ref& obj) { return iter(obj.borrowed()); }

// The next item, or an empty Ref when the iterator is exhausted.
inline Ref next(const Ref& it) {
    PyObject* item = PyIter_Next(it.borrowed());
    if (item == nullptr && PyErr_Occurred()) {
        raise();
    }
    return Ref::steal_maybe_null(item);
}

}  // namespace tmc
