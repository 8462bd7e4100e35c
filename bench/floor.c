/* The floor of the benchmark: only the host operations each measured path
 * must perform, made from C with interned names and nothing else.
 *
 * No module-global lookups (the host's enumerations, pandas, the price
 * function and the permission error are handed over once by setup()), no
 * argument binding beyond a count, no internal method calls: what is left is
 * what any implementation has to pay the host. The rulings themselves are
 * bench/rulings.h, shared with bench/limit.c; here is how the floor reads an
 * attribute and calls a method.
 *
 * Methods are called the way an extension calls them: PyObject_VectorcallMethod
 * from 3.9, an attribute read and a call on 3.8 (which has no method-call fast
 * path for extensions).
 *
 * Built by the benchmark with the running interpreter's compiler flags. Also
 * carries the callgrind start/stop requests, so a count can leave the start-up
 * of the interpreter out of the instrumented part.
 */

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stddef.h>

#if defined(__has_include)
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define HAVE_CALLGRIND 1
#endif
#endif

#if PY_VERSION_HEX < 0x03090000
#define PyObject_Vectorcall _PyObject_Vectorcall
#endif

#define BENCH_MODULE bench_floor
#define BENCH_WHAT "floor"
#define BENCH_DOC "The host operations alone, from C."

/* No cache: a site is only where the read is written. */
typedef struct Site Site;
#define SITE() ((Site *)NULL)

/* ------------------------------------------------------------------ the callgrind requests */

static PyObject *callgrind_start(PyObject *m, PyObject *unused) {
    (void)m;
    (void)unused;
#ifdef HAVE_CALLGRIND
    CALLGRIND_START_INSTRUMENTATION;
    Py_RETURN_TRUE;
#else
    Py_RETURN_FALSE;
#endif
}

static PyObject *callgrind_stop(PyObject *m, PyObject *unused) {
    (void)m;
    (void)unused;
#ifdef HAVE_CALLGRIND
    CALLGRIND_STOP_INSTRUMENTATION;
    Py_RETURN_TRUE;
#else
    Py_RETURN_FALSE;
#endif
}

#ifdef HAVE_CALLGRIND
#define BENCH_ADD_EXTRAS(m) PyModule_AddIntConstant((m), "callgrind", 1)
#else
#define BENCH_ADD_EXTRAS(m) PyModule_AddIntConstant((m), "callgrind", 0)
#endif
#define BENCH_EXTRA_FUNCTIONS                                                                                   \
    {"callgrind_start", callgrind_start, METH_NOARGS, "Start callgrind's instrumentation (False without it)."}, \
    {"callgrind_stop", callgrind_stop, METH_NOARGS, NULL},

#include "rulings.h"

/* ------------------------------------------------------------------ reads and calls */

/* obj.name */
static inline PyObject *load_attr(PyObject *obj, PyObject *name, Site *s) {
    (void)s;
    return PyObject_GetAttr(obj, name);
}

/* obj.name(args...), nargs <= 3 */
static inline PyObject *call_method_site(PyObject *obj, PyObject *name, Site *s, PyObject *const *args,
                                         size_t nargs) {
    (void)s;
#if PY_VERSION_HEX >= 0x03090000
    PyObject *stack[5];
    stack[1] = obj;
    for (size_t i = 0; i < nargs; i++)
        stack[2 + i] = args[i];
    return PyObject_VectorcallMethod(name, stack + 1, (nargs + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
#else
    return call_taken(PyObject_GetAttr(obj, name), args, nargs);
#endif
}
