// A call of one of our functions, counted toward the recursion limit as the
// interpreter counts a Python function's frame, so that recursion through
// our functions alone ends in RecursionError where the same Python code
// would, and well before the C stack runs out.
//
//  - Up to 3.11 one counter serves Python frames and C calls alike
//    (sys.getrecursionlimit()); Py_EnterRecursiveCall is that count.
//  - From 3.12 a Python frame counts against the Python limit alone
//    (PyThreadState.py_recursion_remaining) and uses no C stack, while
//    Py_EnterRecursiveCall guards the C stack: by a counter of C levels in
//    3.12 and 3.13 (10,000 levels on 3.13, several megabytes of stack, more
//    than a thread started with a small threading.stack_size() has), by
//    the stack's remaining depth from 3.14 (both gh-91079). Our functions
//    use the C stack and stand for Python functions, so they take both: the
//    Python count, which ends their recursion at the depth the same Python
//    code reaches, with its message, and the C stack guard.
//
// The Python count is kept as the interpreter keeps it for a frame: its
// sys.setrecursionlimit() sees our calls in the depth, and a greenlet that
// switches thread states carries it along. From 3.12 the error at the Python
// limit is worded as a frame's ("maximum recursion depth exceeded"); at the C
// guard, and up to 3.11 always, as CPython words its own C calls' (the same
// ending "while calling a Python object"), which is also where the Python
// twins' recursion through a type call stops on 3.8.
//
//   RecursiveCall c{};
//   if (enter_recursive_call(c) < 0) return nullptr;
//   ...
//   leave_recursive_call(c);
#pragma once

#include "compat.hpp"

namespace tmc {

// What leave_recursive_call needs of its enter: the thread state, fetched
// once (a thread-local read through the interpreter's library).
struct RecursiveCall {
#if PY_VERSION_HEX >= 0x030C0000
    PyThreadState* ts;
#endif
};

#if PY_VERSION_HEX >= 0x030C0000
// The Python limit reached, worded as for a Python frame.
[[gnu::noinline]] inline int python_recursion_error() {
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
    return -1;
}

// The Python count, then CPython's own C check, which raises or lets the call
// through (while it is handling an overflow, say).
inline int enter_checked(PyThreadState* ts) {
    if (ts->py_recursion_remaining <= 0) {
        return python_recursion_error();
    }
    if (Py_EnterRecursiveCall(" while calling a Python object")) {
        return -1;
    }
    ts->py_recursion_remaining--;
    return 0;
}
#endif

#if PY_VERSION_HEX < 0x030C0000
// Up to 3.11, CPython's count of a C call, worded with `where`: 0, or -1
// with RecursionError set, matched by leave_c_call. On 3.8
// Py_EnterRecursiveCall and Py_LeaveRecursiveCall are macros that fetch the
// thread state at each use (PyThreadState_Get, outside the core): their
// steps, with it fetched once in each and unchecked, as the core fetches it
// (the caller holds the GIL). Kept from one to the other, it would take a
// register from every caller, counted or not.
inline int enter_c_call(const char* where) {
#if PY_VERSION_HEX >= 0x03090000
    return Py_EnterRecursiveCall(where) ? -1 : 0;  // nonzero, not -1, on error
#else
    PyThreadState* ts = _PyThreadState_UncheckedGet();
    return _Py_MakeRecCheck(ts->recursion_depth) && _Py_CheckRecursiveCall(where) ? -1 : 0;
#endif
}

inline void leave_c_call() {
#if PY_VERSION_HEX >= 0x03090000
    Py_LeaveRecursiveCall();
#else
    PyThreadState* ts = _PyThreadState_UncheckedGet();
    if (_Py_MakeEndRecCheck(ts->recursion_depth)) {
        ts->overflowed = 0;
    }
#endif
}
#endif

// 0, or -1 with RecursionError set; a 0 is matched by leave_recursive_call.
inline int enter_recursive_call(RecursiveCall& c) {
#if PY_VERSION_HEX >= 0x030E0000
    c.ts = PyThreadState_GetUnchecked();
    return enter_checked(c.ts);
#elif PY_VERSION_HEX >= 0x030C0000
    // Both counts inline, as the interpreter's own inline checks take them
    // (Py_EnterRecursiveCall decrements c_recursion_remaining, a field of
    // these two versions only: gh-133079 removed it in 3.14).
    PyThreadState* ts = PyThreadState_GetUnchecked();
    c.ts = ts;
    if (ts->py_recursion_remaining > 0 && ts->c_recursion_remaining > 0) {
        ts->py_recursion_remaining--;
        ts->c_recursion_remaining--;
        return 0;
    }
    return enter_checked(ts);
#else
    (void)c;
    return enter_c_call(" while calling a Python object");
#endif
}

inline void leave_recursive_call(const RecursiveCall& c) {
#if PY_VERSION_HEX >= 0x030E0000
    c.ts->py_recursion_remaining++;
    Py_LeaveRecursiveCall();
#elif PY_VERSION_HEX >= 0x030C0000
    c.ts->py_recursion_remaining++;
    c.ts->c_recursion_remaining++;  // Py_LeaveRecursiveCall on these versions
#else
    (void)c;
    leave_c_call();
#endif
}

}  // namespace tmc
