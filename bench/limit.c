/* The limit of the benchmark: the floor's rulings (bench/rulings.h) with
 * every cache the interpreter keeps for the same reads and calls, through
 * public API (and the lookups its own specialisations make: _PyType_Lookup,
 * the instance dict's pointer). Where the floor is the generic API and nothing
 * else, this is what an extension can reach at best without entering the
 * interpreter's frames: no _PyEvalFramePushAndInit, no frame-evaluation hook,
 * no bytecode.
 *
 * Each call site keeps one entry, keyed on the receiver's type and its
 * version tag (valid and non-zero), made after a generic read of the same
 * name:
 *  - a method on the type (a function-like object, Py_TPFLAGS_METHOD_DESCRIPTOR)
 *    with no instance attribute shadowing it: called through its vectorcall
 *    with the receiver prepended (LOAD_ATTR_METHOD_WITH_VALUES / _NO_DICT);
 *  - an exact built-in property: its getter called through the getter's
 *    vectorcall, the getter read anew from the property (LOAD_ATTR_PROPERTY);
 *  - nothing of the name on the type: the instance dict's entry
 *    (LOAD_ATTR_WITH_HINT / _INSTANCE_VALUE), else the generic read;
 *  - a member descriptor (__slots__) of the receiver's class, not audited:
 *    read at its offset (LOAD_ATTR_SLOT);
 *  - a plain value on a class whose metatype's getattr is type's own and
 *    which the metatype does not have: the value itself (LOAD_ATTR_CLASS);
 *    up to 3.11 also where the metatype's getattr is the hook of a Python
 *    __getattr__ (the enumerations' metatype) and its __getattribute__ is
 *    type's own, which the hook calls first: a value found there never
 *    reaches __getattr__;
 *  - a module: its dict's entry (LOAD_ATTR_MODULE).
 * A class value is served while its own class has no __get__, read at each
 * use (that class is under no tag of the site's). A callee's result is
 * checked as the interpreter checks it, but where the callee is a Python
 * function run by CPython's own vectorcall, or this module's own method; and
 * each ruling counts toward the recursion limit as a C call does (without
 * it, a host that leads back into a ruling through C callables alone runs
 * the C stack out): what a sound module must do besides its reads.
 * A receiver whose type overrides tp_getattro takes the generic read, and so
 * does, from 3.11, an instance read or a method call on an object that keeps
 * its attributes inline (Py_TPFLAGS_MANAGED_DICT): the interpreter reads
 * those values where they are (LOAD_ATTR_INSTANCE_VALUE), no public API
 * does, and the instance dict's pointer would make a dict for every host
 * object read, which neither the interpreter nor the module does. A site
 * that needs the generic read reads or calls as the floor does. The
 * globals are handed over by setup(), as for the floor: a lower bound for any
 * guard on them. Up to 3.10 a tag can be drawn again after the type cache is
 * cleared; the benchmark never clears it, so no generation is kept here.
 *
 * Built by the benchmark with the running interpreter's compiler flags.
 */

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>
#include <stddef.h>

#if PY_VERSION_HEX < 0x03090000
#define PyObject_Vectorcall _PyObject_Vectorcall
#define PyVectorcall_Function _PyVectorcall_Function
#endif

#define BENCH_MODULE bench_limit
#define BENCH_WHAT "limit"
#define BENCH_DOC "The rulings with the interpreter's caches, from C."

/* ------------------------------------------------------------------ the caches */

/* The property object's layout: its getter comes first on every version. */
typedef struct {
    PyObject_HEAD
    PyObject *prop_get;
} property_head;

enum { K_NONE, K_GENERIC, K_METHOD, K_PROPERTY, K_DICT, K_SLOT, K_CLASS, K_MODULE };

typedef struct {
    PyTypeObject *type; /* of the receiver, or the class itself for K_CLASS */
    unsigned int tag;
    PyTypeObject *meta; /* K_CLASS: the metatype */
    unsigned int meta_tag;
    PyObject *found; /* owned: method, property, member descriptor, class value */
    int kind;
} Site;

/* One static entry per textual call site (a GCC/Clang statement expression). */
#define SITE() ({ static Site site_; &site_; })

#if PY_VERSION_HEX < 0x030C0000
/* The slot CPython gives a class whose type defines __getattr__ in Python,
 * read from such a class made once. */
static getattrofunc getattr_hook;
static PyObject *s___getattribute__;
#endif

/* CPython's own vectorcall of a Python function, read from one made once: a
 * function called through it reports as the interpreter's calls expect (a
 * result, or NULL with an error set), so its result needs no check. Any other
 * callee's result is checked, as the interpreter checks it
 * (_Py_CheckFunctionResult, in PyObject_Vectorcall): a C function, or a
 * Python function given another vectorcall, may return NULL without an
 * error, or a result with one set. */
static vectorcallfunc python_vectorcall;

static int limit_ready(PyObject *m) {
    (void)m;
#if PY_VERSION_HEX < 0x030C0000
    if ((s___getattribute__ = PyUnicode_InternFromString("__getattribute__")) == NULL)
        return -1;
    PyObject *probe = PyObject_CallFunction((PyObject *)&PyType_Type, "s(){sOs()}", "probe", "__getattr__", Py_None,
                                            "__slots__");
    if (probe == NULL)
        return -1;
    getattr_hook = ((PyTypeObject *)probe)->tp_getattro;
    Py_DECREF(probe);
#endif
    PyObject *ns = PyDict_New();
    if (ns == NULL || PyDict_SetItemString(ns, "__builtins__", PyEval_GetBuiltins()) < 0) {
        Py_XDECREF(ns);
        return -1;
    }
    PyObject *done = PyRun_String("def f(): pass\n", Py_file_input, ns, ns);
    PyObject *f = done != NULL ? PyDict_GetItemString(ns, "f") : NULL;
    if (f != NULL && PyFunction_Check(f))
        python_vectorcall = ((PyFunctionObject *)f)->vectorcall;
    Py_XDECREF(done);
    Py_DECREF(ns);
    return python_vectorcall != NULL ? 0 : -1;
}
#define BENCH_ADD_EXTRAS(m) limit_ready(m)

/* A ruling counts toward the recursion limit, as CPython counts a C call:
 * one that recurses through C callables alone (a host whose lookup is a
 * functools.partial of the validator's own method, say) would otherwise run
 * the C stack out. */
#define BENCH_ENTER_RULING() (Py_EnterRecursiveCall(" while calling a Python object") ? -1 : 0)
#define BENCH_LEAVE_RULING() Py_LeaveRecursiveCall()

#include "rulings.h"

/* ------------------------------------------------------------------ reads and calls through them */

static inline int tag_holds(PyTypeObject *t, unsigned int tag) {
#if PY_VERSION_HEX >= 0x030D0000
    return t->tp_version_tag == tag;
#else
    return t->tp_version_tag == tag && (t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) != 0;
#endif
}

static inline int tag_valid(PyTypeObject *t) { return t->tp_version_tag != 0 && tag_holds(t, t->tp_version_tag); }

/* callable(*args) through its own vectorcall where its result needs no check
 * (CPython's own Python functions; this module's own methods), else through
 * PyObject_Vectorcall, which checks it. */
static inline PyObject *call_vector(PyObject *f, PyObject *const *args, size_t nargsf) {
    vectorcallfunc vc = PyVectorcall_Function(f);
    if (vc != NULL && ((PyFunction_Check(f) && vc == python_vectorcall) || Py_TYPE(f) == &BenchMethodType))
        return vc(f, args, nargsf, NULL);
    return PyObject_Vectorcall(f, args, nargsf, NULL);
}

/* The instance dict's entry, a new reference, or NULL (no dict, no entry, or
 * an error). The dict is held for the lookup, as the generic read holds it:
 * a key's __eq__ may replace it. */
static inline PyObject *instance_entry(PyObject *obj, PyObject *name, int *error) {
    *error = 0;
    if (Py_TYPE(obj)->tp_dictoffset == 0)
        return NULL;
    PyObject **dp = _PyObject_GetDictPtr(obj);
    if (dp == NULL || *dp == NULL)
        return NULL;
    PyObject *dict = *dp;
    if (!PyDict_CheckExact(dict)) {
        *error = 2; /* a dict subclass: the generic read */
        return NULL;
    }
    Py_INCREF(dict);
    PyObject *v = PyDict_GetItemWithError(dict, name);
    if (v != NULL)
        Py_INCREF(v);
    else if (PyErr_Occurred())
        *error = 1;
    Py_DECREF(dict);
    return v;
}


/* cls.name is read as type's own getattr reads it. */
static int reads_as_type(PyTypeObject *meta) {
    if (meta->tp_getattro == PyType_Type.tp_getattro)
        return 1;
#if PY_VERSION_HEX < 0x030C0000
    if (meta->tp_getattro == getattr_hook) {
        PyObject *ga = _PyType_Lookup(meta, s___getattribute__);
        return ga != NULL && Py_TYPE(ga) == &PyWrapperDescr_Type &&
               ((PyWrapperDescrObject *)ga)->d_wrapped == (void *)PyType_Type.tp_getattro;
    }
#endif
    return 0;
}

static void keep(Site *s, PyTypeObject *type, unsigned int tag, PyTypeObject *meta, unsigned int meta_tag,
                 PyObject *found, int kind) {
    PyObject *old = s->found;
    Py_XINCREF(found);
    s->type = type;
    s->tag = tag;
    s->meta = meta;
    s->meta_tag = meta_tag;
    s->found = found;
    s->kind = kind;
    Py_XDECREF(old);
}

/* After a generic read: what the next read at this site may skip. */
static void remember(PyObject *obj, PyObject *name, Site *s, int for_call) {
    PyTypeObject *t = Py_TYPE(obj);
    if (!tag_valid(t)) {
        keep(s, NULL, 0, NULL, 0, NULL, K_NONE);
        return;
    }
    unsigned int tag = t->tp_version_tag;
    if (PyType_Check(obj)) {
        PyTypeObject *cls = (PyTypeObject *)obj;
        PyObject *v = NULL;
        if (tag_valid(cls) && reads_as_type(t) && _PyType_Lookup(t, name) == NULL &&
            (v = _PyType_Lookup(cls, name)) != NULL && Py_TYPE(v)->tp_descr_get == NULL) {
            keep(s, cls, cls->tp_version_tag, t, tag, v, K_CLASS);
            return;
        }
        keep(s, t, tag, NULL, 0, NULL, K_GENERIC);
        return;
    }
    if (t == &PyModule_Type) {
        keep(s, t, tag, NULL, 0, NULL, K_MODULE);
        return;
    }
    if (t->tp_getattro != PyObject_GenericGetAttr) {
        keep(s, t, tag, NULL, 0, NULL, K_GENERIC);
        return;
    }
    PyObject *d = _PyType_Lookup(t, name);
    PyTypeObject *dt = d != NULL ? Py_TYPE(d) : NULL;
#if PY_VERSION_HEX >= 0x030B0000
    /* The instance keeps its attributes inline: no dict is made for it. */
    if (PyType_HasFeature(t, Py_TPFLAGS_MANAGED_DICT) && (d == NULL || dt->tp_descr_set == NULL)) {
        keep(s, t, tag, NULL, 0, NULL, K_GENERIC);
        return;
    }
#endif
    if (d == NULL)
        keep(s, t, tag, NULL, 0, NULL, K_DICT);
    else if (for_call && PyType_HasFeature(dt, Py_TPFLAGS_METHOD_DESCRIPTOR))
        keep(s, t, tag, NULL, 0, d, K_METHOD);
    else if (dt == &PyProperty_Type)
        keep(s, t, tag, NULL, 0, d, K_PROPERTY);
    else if (dt == &PyMemberDescr_Type && PyType_IsSubtype(t, PyDescr_TYPE(d)) &&
             (((PyMemberDescrObject *)d)->d_member->flags & READ_RESTRICTED) == 0)
        keep(s, t, tag, NULL, 0, d, K_SLOT);
    else
        keep(s, t, tag, NULL, 0, NULL, K_GENERIC); /* a plain value's class may gain __get__ and __set__ */
}

static inline int site_holds(PyObject *obj, Site *s) {
    PyTypeObject *t = Py_TYPE(obj);
    if (s->kind == K_CLASS)
        return (PyObject *)s->type == obj && s->meta == t && tag_holds(s->type, s->tag) && tag_holds(t, s->meta_tag);
    return s->type == t && s->kind != K_NONE && tag_holds(t, s->tag);
}

static PyObject *read_generic(PyObject *obj, PyObject *name, Site *s) {
    PyObject *v = PyObject_GetAttr(obj, name);
    if (v != NULL)
        remember(obj, name, s, 0);
    return v;
}

/* obj.name */
static PyObject *load_attr(PyObject *obj, PyObject *name, Site *s) {
    if (!site_holds(obj, s))
        return read_generic(obj, name, s);
    switch (s->kind) {
    case K_PROPERTY: {
        PyObject *fget = ((property_head *)s->found)->prop_get;
        if (fget == NULL)
            break;
        Py_INCREF(fget);
        PyObject *args[2] = {NULL, obj};
        PyObject *v = call_vector(fget, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET);
        Py_DECREF(fget);
        return v;
    }
    case K_DICT: {
        int error;
        PyObject *v = instance_entry(obj, name, &error);
        if (v != NULL)
            return v;
        if (error == 1)
            return NULL;
        break;
    }
    case K_SLOT:
        return PyMember_GetOne((const char *)obj, ((PyMemberDescrObject *)s->found)->d_member);
    case K_CLASS:
        /* The value's own class is under no tag of the site's: read at each
         * use, as for the instance reads' descriptors. */
        if (Py_TYPE(s->found)->tp_descr_get != NULL)
            break;
        Py_INCREF(s->found);
        return s->found;
    case K_MODULE: {
        PyObject *v = PyDict_GetItemWithError(PyModule_GetDict(obj), name);
        if (v != NULL) {
            Py_INCREF(v);
            return v;
        }
        if (PyErr_Occurred())
            return NULL;
        break;
    }
    case K_GENERIC:
        return PyObject_GetAttr(obj, name);
    default:
        break;
    }
    return read_generic(obj, name, s);
}

/* obj.name(args...), nargs <= 3 */
static PyObject *call_method_site(PyObject *obj, PyObject *name, Site *s, PyObject *const *args, size_t nargs) {
    PyObject *stack[5];
    if (site_holds(obj, s) && s->kind == K_METHOD) {
        int error;
        PyObject *shadow = instance_entry(obj, name, &error);
        if (shadow == NULL && error == 0) {
            PyObject *f = s->found;
            stack[1] = obj;
            for (size_t i = 0; i < nargs; i++)
                stack[2 + i] = args[i];
            Py_INCREF(f);
            PyObject *r = call_vector(f, stack + 1, (nargs + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET);
            Py_DECREF(f);
            return r;
        }
        Py_XDECREF(shadow);
        if (error == 1)
            return NULL;
    }
    PyObject *callable;
    if (site_holds(obj, s) && s->kind == K_GENERIC) {
        /* as the floor calls it */
#if PY_VERSION_HEX >= 0x03090000
        stack[1] = obj;
        for (size_t i = 0; i < nargs; i++)
            stack[2 + i] = args[i];
        return PyObject_VectorcallMethod(name, stack + 1, (nargs + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
#else
        callable = PyObject_GetAttr(obj, name);
#endif
    } else if (site_holds(obj, s) && s->kind != K_METHOD)
        callable = load_attr(obj, name, s);
    else if ((callable = PyObject_GetAttr(obj, name)) != NULL)
        remember(obj, name, s, 1);
    return call_taken(callable, args, nargs);
}
