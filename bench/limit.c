/* The limit of the benchmark: the rulings of bench/floor.c, with every cache
 * the interpreter keeps for the same reads and calls, through public API
 * (and the lookups its own specialisations make: _PyType_Lookup, the
 * instance dict's pointer). Where the floor is the generic API and nothing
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
 *  - no data descriptor of the name on the type: the instance dict's entry
 *    (LOAD_ATTR_WITH_HINT / _INSTANCE_VALUE), else the generic read;
 *  - a member descriptor (__slots__): read at its offset (LOAD_ATTR_SLOT);
 *  - a plain value on a class whose metatype's getattr is type's own and
 *    which the metatype does not have: the value itself (LOAD_ATTR_CLASS);
 *  - a module: its dict's entry (LOAD_ATTR_MODULE).
 * A receiver whose type overrides tp_getattro takes the generic read. The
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

/* ------------------------------------------------------------------ names */

static PyObject *s__env, *s_data_proxy, *s_instruments, *s_order_book_id, *s_type, *s_CONVERTIBLE,
    *s_position_effect, *s_EXERCISE, *s_OPEN, *s_side, *s_CONVERT_STOCK, *s_conversion_start_date,
    *s_conversion_end_date, *s_calendar_dt, *s_date, *s__get_put_info, *s_portfolio, *s_get_position,
    *s_position_direction, *s_isnull, *s_total_issue_size, *s_issue_price, *s_quantity;

/* handed over by setup() */
static PyObject *g_INSTRUMENT_TYPE, *g_POSITION_EFFECT, *g_SIDE, *g_pd, *g_get_conversion_price,
    *g_PERMISSION_ERROR, *g_zero;

static int intern_names(void) {
#define INTERN(n)                                  \
    if ((s_##n = PyUnicode_InternFromString(#n)) == NULL) \
        return -1;
    INTERN(_env) INTERN(data_proxy) INTERN(instruments) INTERN(order_book_id) INTERN(type)
    INTERN(CONVERTIBLE) INTERN(position_effect) INTERN(EXERCISE) INTERN(OPEN) INTERN(side)
    INTERN(CONVERT_STOCK) INTERN(conversion_start_date) INTERN(conversion_end_date) INTERN(calendar_dt)
    INTERN(date) INTERN(_get_put_info) INTERN(portfolio) INTERN(get_position) INTERN(position_direction)
    INTERN(isnull) INTERN(total_issue_size) INTERN(issue_price) INTERN(quantity)
#undef INTERN
    return 0;
}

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

static inline int tag_holds(PyTypeObject *t, unsigned int tag) {
#if PY_VERSION_HEX >= 0x030D0000
    return t->tp_version_tag == tag;
#else
    return t->tp_version_tag == tag && (t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) != 0;
#endif
}

static inline int tag_valid(PyTypeObject *t) { return t->tp_version_tag != 0 && tag_holds(t, t->tp_version_tag); }

/* The instance dict's entry, borrowed, or NULL (no dict, no entry, or an error). */
static inline PyObject *instance_entry(PyObject *obj, PyObject *name, int *error) {
    *error = 0;
    if (Py_TYPE(obj)->tp_dictoffset == 0)
        return NULL;
    PyObject **dp = _PyObject_GetDictPtr(obj);
    if (dp == NULL || *dp == NULL)
        return NULL;
    if (!PyDict_CheckExact(*dp)) {
        *error = 2; /* a dict subclass: the generic read */
        return NULL;
    }
    PyObject *v = PyDict_GetItemWithError(*dp, name);
    if (v == NULL && PyErr_Occurred())
        *error = 1;
    return v;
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
        if (tag_valid(cls) && t->tp_getattro == PyType_Type.tp_getattro && _PyType_Lookup(t, name) == NULL &&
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
    if (d == NULL)
        keep(s, t, tag, NULL, 0, NULL, K_DICT);
    else if (for_call && PyType_HasFeature(dt, Py_TPFLAGS_METHOD_DESCRIPTOR))
        keep(s, t, tag, NULL, 0, d, K_METHOD);
    else if (dt == &PyProperty_Type)
        keep(s, t, tag, NULL, 0, d, K_PROPERTY);
    else if (dt == &PyMemberDescr_Type)
        keep(s, t, tag, NULL, 0, d, K_SLOT);
    else if (dt->tp_descr_set == NULL)
        keep(s, t, tag, NULL, 0, NULL, K_DICT); /* the instance's entry wins; else the generic read */
    else
        keep(s, t, tag, NULL, 0, NULL, K_GENERIC);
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
        vectorcallfunc vc = PyVectorcall_Function(fget);
        PyObject *v = vc != NULL ? vc(fget, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL)
                                 : PyObject_Vectorcall(fget, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
        Py_DECREF(fget);
        return v;
    }
    case K_DICT: {
        int error;
        PyObject *v = instance_entry(obj, name, &error);
        if (v != NULL) {
            Py_INCREF(v);
            return v;
        }
        if (error == 1)
            return NULL;
        break;
    }
    case K_SLOT:
        return PyMember_GetOne((const char *)obj, ((PyMemberDescrObject *)s->found)->d_member);
    case K_CLASS:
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
        if (instance_entry(obj, name, &error) == NULL && error == 0) {
            PyObject *f = s->found;
            stack[1] = obj;
            for (size_t i = 0; i < nargs; i++)
                stack[2 + i] = args[i];
            Py_INCREF(f);
            vectorcallfunc vc = PyVectorcall_Function(f);
            size_t nargsf = (nargs + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET;
            PyObject *r = vc != NULL ? vc(f, stack + 1, nargsf, NULL) : PyObject_Vectorcall(f, stack + 1, nargsf, NULL);
            Py_DECREF(f);
            return r;
        }
        if (error == 1)
            return NULL;
    }
    PyObject *callable;
    if (site_holds(obj, s) && s->kind != K_METHOD && s->kind != K_GENERIC)
        callable = load_attr(obj, name, s);
    else if ((callable = PyObject_GetAttr(obj, name)) != NULL)
        remember(obj, name, s, 1);
    if (callable == NULL)
        return NULL;
    for (size_t i = 0; i < nargs; i++)
        stack[1 + i] = args[i];
    PyObject *r = PyObject_Vectorcall(callable, stack + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
    Py_DECREF(callable);
    return r;
}

#define GETATTR(o, n) load_attr((o), (n), SITE())
#define CALL_METHOD(o, n, a, k) call_method_site((o), (n), SITE(), (a), (k))
#define ATTR_TRUTH(o, n) attr_truth((o), (n), SITE())
#define MEMBER_COMPARE(v, c, m, op) member_compare((v), (c), (m), (op), SITE())
#define ENV_ATTR(self, n) env_attr((self), (n), SITE(), SITE())

/* ------------------------------------------------------------------ helpers */

/* a <op> b as the operator does it: rich comparison, then a truth test. -1 on error. */
static int compare(PyObject *a, PyObject *b, int op) {
    PyObject *r = PyObject_RichCompare(a, b, op);
    if (r == NULL)
        return -1;
    int t = PyObject_IsTrue(r);
    Py_DECREF(r);
    return t;
}

/* obj.name, then its truth. -1 on error. */
static int attr_truth(PyObject *obj, PyObject *name, Site *s) {
    PyObject *v = load_attr(obj, name, s);
    if (v == NULL)
        return -1;
    int t = PyObject_IsTrue(v);
    Py_DECREF(v);
    return t;
}

/* enum_cls.member, compared with value. -1 on error. */
static int member_compare(PyObject *value, PyObject *enum_cls, PyObject *member, int op, Site *s) {
    PyObject *m = load_attr(enum_cls, member, s);
    if (m == NULL)
        return -1;
    int t = compare(value, m, op);
    Py_DECREF(m);
    return t;
}

/* self._env.<name> */
static PyObject *env_attr(PyObject *self, PyObject *name, Site *s_env, Site *s) {
    PyObject *env = load_attr(self, s__env, s_env);
    if (env == NULL)
        return NULL;
    PyObject *v = load_attr(env, name, s);
    Py_DECREF(env);
    return v;
}

/* self._env.data_proxy.instruments(order.order_book_id) */
static PyObject *instrument_of(PyObject *self, PyObject *order) {
    PyObject *dp = ENV_ATTR(self, s_data_proxy);
    if (dp == NULL)
        return NULL;
    PyObject *id = GETATTR(order, s_order_book_id);
    if (id == NULL) {
        Py_DECREF(dp);
        return NULL;
    }
    PyObject *ins = CALL_METHOD(dp, s_instruments, &id, 1);
    Py_DECREF(id);
    Py_DECREF(dp);
    return ins;
}

static PyObject *verdict(int t) {
    if (t < 0)
        return NULL;
    return PyBool_FromLong(t);
}

/* ------------------------------------------------------------------ rulings */

static PyObject *exercise(PyObject *self, PyObject *order) {
    PyObject *side = GETATTR(order, s_side);
    if (side == NULL)
        return NULL;
    int conversion = MEMBER_COMPARE(side, g_SIDE, s_CONVERT_STOCK, Py_EQ);
    Py_DECREF(side);
    if (conversion < 0)
        return NULL;

    if (conversion) {
        PyObject *ins = instrument_of(self, order);
        PyObject *id = NULL, *now = NULL, *today = NULL, *price = NULL, *start = NULL, *end = NULL;
        int t = -1;
        if (ins == NULL)
            return NULL;
        if ((t = ATTR_TRUTH(ins, s_conversion_start_date)) <= 0)
            goto done;
        if ((t = ATTR_TRUTH(ins, s_conversion_end_date)) <= 0)
            goto done;
        t = -1;
        if ((id = GETATTR(order, s_order_book_id)) == NULL)
            goto done;
        if ((now = ENV_ATTR(self, s_calendar_dt)) == NULL)
            goto done;
        if ((today = CALL_METHOD(now, s_date, NULL, 0)) == NULL)
            goto done;
        {
            PyObject *args[2] = {id, today};
            price = PyObject_Vectorcall(g_get_conversion_price, args, 2, NULL);
        }
        if (price == NULL)
            goto done;
        if ((t = PyObject_IsTrue(price)) <= 0)
            goto done;
        Py_CLEAR(now);
        /* start <= self._env.calendar_dt <= end */
        t = -1;
        if ((start = GETATTR(ins, s_conversion_start_date)) == NULL)
            goto done;
        if ((now = ENV_ATTR(self, s_calendar_dt)) == NULL)
            goto done;
        if ((t = compare(start, now, Py_LE)) <= 0)
            goto done;
        t = -1;
        if ((end = GETATTR(ins, s_conversion_end_date)) == NULL)
            goto done;
        t = compare(now, end, Py_LE);
    done:
        Py_XDECREF(end);
        Py_XDECREF(start);
        Py_XDECREF(price);
        Py_XDECREF(today);
        Py_XDECREF(now);
        Py_XDECREF(id);
        Py_DECREF(ins);
        return verdict(t);
    }

    /* for start, end in self._get_put_info(order.order_book_id): start <= self._env.calendar_dt <= end */
    PyObject *id = GETATTR(order, s_order_book_id);
    if (id == NULL)
        return NULL;
    PyObject *windows = CALL_METHOD(self, s__get_put_info, &id, 1);
    Py_DECREF(id);
    if (windows == NULL)
        return NULL;
    if (!PyList_CheckExact(windows)) {
        Py_DECREF(windows);
        PyErr_SetString(PyExc_TypeError, "limit: put windows must be a list");
        return NULL;
    }
    int t = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(windows); i++) {
        PyObject *w = PyList_GET_ITEM(windows, i);
        if (!PyTuple_CheckExact(w) || PyTuple_GET_SIZE(w) != 2) {
            PyErr_SetString(PyExc_TypeError, "limit: a put window must be a pair");
            t = -1;
            break;
        }
        Py_INCREF(w);
        PyObject *now = ENV_ATTR(self, s_calendar_dt);
        if (now == NULL) {
            Py_DECREF(w);
            t = -1;
            break;
        }
        t = compare(PyTuple_GET_ITEM(w, 0), now, Py_LE);
        if (t > 0)
            t = compare(now, PyTuple_GET_ITEM(w, 1), Py_LE);
        Py_DECREF(now);
        Py_DECREF(w);
        if (t != 0)
            break;
    }
    Py_DECREF(windows);
    return verdict(t);
}

static PyObject *open_order(PyObject *self, PyObject *order) {
    PyObject *portfolio = NULL, *args[2] = {NULL, NULL}, *position = NULL, *ins = NULL, *size = NULL,
             *price = NULL, *bonds = NULL, *q = NULL, *after = NULL, *held = NULL, *headroom = NULL;
    int t = -1;

    /* self._env.portfolio.get_position(order.order_book_id, order.position_direction) */
    if ((portfolio = ENV_ATTR(self, s_portfolio)) == NULL)
        goto done;
    if ((args[0] = GETATTR(order, s_order_book_id)) == NULL)
        goto done;
    if ((args[1] = GETATTR(order, s_position_direction)) == NULL)
        goto done;
    if ((position = CALL_METHOD(portfolio, s_get_position, args, 2)) == NULL)
        goto done;
    if ((ins = instrument_of(self, order)) == NULL)
        goto done;

    /* pd.isnull(instrument.total_issue_size) */
    if ((size = GETATTR(ins, s_total_issue_size)) == NULL)
        goto done;
    {
        PyObject *null = CALL_METHOD(g_pd, s_isnull, &size, 1);
        if (null == NULL)
            goto done;
        t = PyObject_IsTrue(null);
        Py_DECREF(null);
        if (t != 0) {
            t = t > 0 ? 1 : -1;
            goto done;
        }
    }
    Py_CLEAR(size);
    /* not instrument.issue_price */
    if ((t = ATTR_TRUTH(ins, s_issue_price)) <= 0) {
        t = t == 0 ? 1 : -1;
        goto done;
    }

    /* instrument.total_issue_size / instrument.issue_price - order.quantity - position.quantity < 0 */
    t = -1;
    if ((size = GETATTR(ins, s_total_issue_size)) == NULL)
        goto done;
    if ((price = GETATTR(ins, s_issue_price)) == NULL)
        goto done;
    if ((bonds = PyNumber_TrueDivide(size, price)) == NULL)
        goto done;
    if ((q = GETATTR(order, s_quantity)) == NULL)
        goto done;
    if ((after = PyNumber_Subtract(bonds, q)) == NULL)
        goto done;
    if ((held = GETATTR(position, s_quantity)) == NULL)
        goto done;
    if ((headroom = PyNumber_Subtract(after, held)) == NULL)
        goto done;
    t = compare(headroom, g_zero, Py_LT);
    if (t >= 0)
        t = !t;
done:
    Py_XDECREF(headroom);
    Py_XDECREF(held);
    Py_XDECREF(after);
    Py_XDECREF(q);
    Py_XDECREF(bonds);
    Py_XDECREF(price);
    Py_XDECREF(size);
    Py_XDECREF(ins);
    Py_XDECREF(position);
    Py_XDECREF(args[1]);
    Py_XDECREF(args[0]);
    Py_XDECREF(portfolio);
    return verdict(t);
}

static int ready(void) {
    if (g_INSTRUMENT_TYPE == NULL) {
        PyErr_SetString(PyExc_RuntimeError, "limit: call setup() first");
        return 0;
    }
    return 1;
}

static PyObject *can_submit_order(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 2) {
        PyErr_SetString(PyExc_TypeError, "can_submit_order(order, account=None)");
        return NULL;
    }
    if (!ready())
        return NULL;
    PyObject *order = args[0];
    int t;
    {
        PyObject *ins = instrument_of(self, order);
        if (ins == NULL)
            return NULL;
        PyObject *type = GETATTR(ins, s_type);
        Py_DECREF(ins);
        if (type == NULL)
            return NULL;
        t = MEMBER_COMPARE(type, g_INSTRUMENT_TYPE, s_CONVERTIBLE, Py_NE);
        Py_DECREF(type);
        if (t != 0)
            return verdict(t);
    }
    /* Two reads of the effect and two members: a site each, as each is its own instruction. */
    Site *effect_sites[2] = {SITE(), SITE()}, *member_sites[2] = {SITE(), SITE()};
    PyObject *const members[2] = {s_EXERCISE, s_OPEN};
    for (int i = 0; i < 2; i++) {
        PyObject *effect = load_attr(order, s_position_effect, effect_sites[i]);
        if (effect == NULL)
            return NULL;
        t = member_compare(effect, g_POSITION_EFFECT, members[i], Py_EQ, member_sites[i]);
        Py_DECREF(effect);
        if (t < 0)
            return NULL;
        if (t)
            return i == 0 ? exercise(self, order) : open_order(self, order);
    }
    Py_RETURN_TRUE;
}

static PyObject *can_cancel_order(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    (void)self;
    (void)args;
    if (nargs < 1 || nargs > 2) {
        PyErr_SetString(PyExc_TypeError, "can_cancel_order(order, account=None)");
        return NULL;
    }
    Py_RETURN_TRUE;
}

/* ------------------------------------------------------------------ the method type */

/* The cheapest entry CPython gives an extension's method: a method descriptor
 * (the interpreter calls it with the instance prepended, no bound method)
 * whose vectorcall goes straight to the body. Stored on a Python class by
 * paths.py, so it is looked up and called as the validators' methods are. */

typedef PyObject *(*body_fn)(PyObject *self, PyObject *const *args, Py_ssize_t nargs);

typedef struct {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    body_fn body;
} LimitMethod;

static PyObject *method_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs < 1 || (kwnames != NULL && PyTuple_GET_SIZE(kwnames) != 0)) {
        PyErr_SetString(PyExc_TypeError, "limit: positional arguments only, self first");
        return NULL;
    }
    return ((LimitMethod *)callable)->body(args[0], args + 1, nargs - 1);
}

static PyObject *method_descr_get(PyObject *self, PyObject *obj, PyObject *type) {
    (void)type;
    if (obj == NULL || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

static PyTypeObject LimitMethodType = {
    PyVarObject_HEAD_INIT(NULL, 0) "bench_limit.method", /* tp_name */
    sizeof(LimitMethod),                                /* tp_basicsize */
};

static int add_method(PyObject *m, const char *name, body_fn body) {
    LimitMethod *f = PyObject_New(LimitMethod, &LimitMethodType);
    if (f == NULL)
        return -1;
    f->vectorcall = method_vectorcall;
    f->body = body;
    if (PyModule_AddObject(m, name, (PyObject *)f) < 0) {
        Py_DECREF(f);
        return -1;
    }
    return 0;
}

/* ------------------------------------------------------------------ module functions */

/* raise_error(*_, **__): raise the stored instance afresh, its traceback reset first. */
static PyObject *raise_error(PyObject *m, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    (void)m;
    (void)args;
    (void)nargs;
    (void)kwnames;
    PyObject *e = g_PERMISSION_ERROR;
    if (e == NULL || !PyExceptionInstance_Check(e)) {
        PyErr_SetString(PyExc_TypeError, "limit: setup() needs an exception instance");
        return NULL;
    }
    if (PyException_SetTraceback(e, Py_None) < 0)
        return NULL;
    PyErr_SetObject((PyObject *)Py_TYPE(e), e);
    return NULL;
}

static PyObject *setup(PyObject *m, PyObject *args, PyObject *kwargs) {
    (void)m;
    static char *kw[] = {"INSTRUMENT_TYPE", "POSITION_EFFECT", "SIDE", "pd", "get_conversion_price",
                         "PERMISSION_ERROR", NULL};
    PyObject *it, *pe, *side, *pd, *price, *err;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOO:setup", kw, &it, &pe, &side, &pd, &price, &err))
        return NULL;
    Py_INCREF(it);
    Py_INCREF(pe);
    Py_INCREF(side);
    Py_INCREF(pd);
    Py_INCREF(price);
    Py_INCREF(err);
    Py_XSETREF(g_INSTRUMENT_TYPE, it);
    Py_XSETREF(g_POSITION_EFFECT, pe);
    Py_XSETREF(g_SIDE, side);
    Py_XSETREF(g_pd, pd);
    Py_XSETREF(g_get_conversion_price, price);
    Py_XSETREF(g_PERMISSION_ERROR, err);
    Py_RETURN_NONE;
}

static PyMethodDef module_methods[] = {
    {"raise_error", (PyCFunction)(void (*)(void))raise_error, METH_FASTCALL | METH_KEYWORDS, NULL},
    {"setup", (PyCFunction)(void (*)(void))setup, METH_VARARGS | METH_KEYWORDS, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef limit_module = {
    PyModuleDef_HEAD_INIT, "bench_limit", "The rulings with the interpreter's caches, from C.", -1, module_methods,
};

PyMODINIT_FUNC PyInit_bench_limit(void) {
    if (intern_names() < 0)
        return NULL;
    if ((g_zero = PyLong_FromLong(0)) == NULL)
        return NULL;
#if PY_VERSION_HEX < 0x03090000
    LimitMethodType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_METHOD_DESCRIPTOR | _Py_TPFLAGS_HAVE_VECTORCALL;
#else
    LimitMethodType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_HAVE_VECTORCALL;
#endif
    LimitMethodType.tp_vectorcall_offset = offsetof(LimitMethod, vectorcall);
    LimitMethodType.tp_call = PyVectorcall_Call;
    LimitMethodType.tp_descr_get = method_descr_get;
    if (PyType_Ready(&LimitMethodType) < 0)
        return NULL;
    PyObject *m = PyModule_Create(&limit_module);
    if (m == NULL)
        return NULL;
    if (add_method(m, "can_submit_order", can_submit_order) < 0 ||
        add_method(m, "can_cancel_order", can_cancel_order) < 0) {
        Py_DECREF(m);
        return NULL;
    }
    return m;
}
