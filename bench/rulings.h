/* The rulings of the benchmark's floor and limit, written once: the host
 * reads and calls of each measured path in the Python body's order
 * (tests/validator_model.py), each property read as often as the body reads
 * it, and the body's own hand-over: can_submit_order calls the ruling it picks
 * as a method of self, looked up as the body looks it up (a subclass may
 * override it); with the module around them (setup(), raise_error(), the
 * method type).
 * Only the admitted paths are complete: a refusal returns False without its
 * warning, which no measured path reaches.
 *
 * bench/floor.c and bench/limit.c include it after Python.h, once they have
 * defined
 *  - BENCH_MODULE (the module's name, bare) and BENCH_WHAT (the prefix of
 *    its messages), BENCH_DOC;
 *  - the type Site and SITE(), a Site * for the textual call site it is
 *    written at (the floor keeps none: a null pointer);
 *  - optionally BENCH_EXTRA_FUNCTIONS (PyMethodDef entries) and
 *    BENCH_ADD_EXTRAS(m) (0, or -1 with an error set), and
 *    BENCH_ENTER_RULING() (0, or -1 with an error set) and BENCH_LEAVE_RULING(),
 *    what a ruling's entry and exit add;
 * and after it they define how they read and call: load_attr() and
 * call_method_site(), declared below.
 */

#ifndef BENCH_EXTRA_FUNCTIONS
#define BENCH_EXTRA_FUNCTIONS
#endif
#ifndef BENCH_ADD_EXTRAS
#define BENCH_ADD_EXTRAS(m) 0
#endif
#ifndef BENCH_ENTER_RULING
#define BENCH_ENTER_RULING() 0
#define BENCH_LEAVE_RULING()
#endif

#define BENCH_STR_(x) #x
#define BENCH_STR(x) BENCH_STR_(x)
#define BENCH_INIT_(m) PyInit_##m
#define BENCH_INIT(m) BENCH_INIT_(m)

/* ------------------------------------------------------------------ names */

static PyObject *s__env, *s_data_proxy, *s_instruments, *s_order_book_id, *s_type, *s_CONVERTIBLE,
    *s_position_effect, *s_EXERCISE, *s_OPEN, *s_side, *s_CONVERT_STOCK, *s_conversion_start_date,
    *s_conversion_end_date, *s_calendar_dt, *s_date, *s__get_put_info, *s_portfolio, *s_get_position,
    *s_position_direction, *s_isnull, *s_total_issue_size, *s_issue_price, *s_quantity,
    *s__can_submit_exercise_order, *s__can_submit_open_order;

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
    INTERN(_can_submit_exercise_order) INTERN(_can_submit_open_order)
#undef INTERN
    return 0;
}

/* ------------------------------------------------------------------ reads and calls */

/* obj.name: a new reference, or NULL with the error set. */
static PyObject *load_attr(PyObject *obj, PyObject *name, Site *s);
/* obj.name(*args), nargs <= 3 */
static PyObject *call_method_site(PyObject *obj, PyObject *name, Site *s, PyObject *const *args, size_t nargs);

/* callable(*args), nargs <= 3, with the slot in front a bound method may use. Takes over the
 * reference to callable; NULL passes its error on. */
static inline PyObject *call_taken(PyObject *callable, PyObject *const *args, size_t nargs) {
    PyObject *stack[4];
    if (callable == NULL)
        return NULL;
    for (size_t i = 0; i < nargs; i++)
        stack[1 + i] = args[i];
    PyObject *r = PyObject_Vectorcall(callable, stack + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
    Py_DECREF(callable);
    return r;
}

/* Each use is a call site of its own. */
#define GETATTR(o, n) load_attr((o), (n), SITE())
#define CALL_METHOD(o, n, a, k) call_method_site((o), (n), SITE(), (a), (k))
#define ATTR_TRUTH(o, n) attr_truth((o), (n), SITE())
#define MEMBER_COMPARE(v, c, m, op) member_compare((v), (c), (m), (op), SITE())
#define ENV_ATTR(self, n) env_attr((self), (n), SITE(), SITE())

/* ------------------------------------------------------------------ helpers */

/* The truth of a new reference, released here; -1 for NULL (its error set) or a failed test. */
static int truth(PyObject *v) {
    if (v == NULL)
        return -1;
    int t = PyObject_IsTrue(v);
    Py_DECREF(v);
    return t;
}

/* a <op> b as the operator does it: rich comparison, then a truth test. -1 on error. */
static int compare(PyObject *a, PyObject *b, int op) { return truth(PyObject_RichCompare(a, b, op)); }

/* obj.name, then its truth. -1 on error. */
static int attr_truth(PyObject *obj, PyObject *name, Site *s) { return truth(load_attr(obj, name, s)); }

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
        PyErr_SetString(PyExc_TypeError, BENCH_WHAT ": put windows must be a list");
        return NULL;
    }
    int t = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(windows); i++) {
        PyObject *w = PyList_GET_ITEM(windows, i);
        if (!PyTuple_CheckExact(w) || PyTuple_GET_SIZE(w) != 2) {
            PyErr_SetString(PyExc_TypeError, BENCH_WHAT ": a put window must be a pair");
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
    if ((t = truth(CALL_METHOD(g_pd, s_isnull, &size, 1))) != 0)
        goto done; /* null: admitted (1), or an error (-1) */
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
        PyErr_SetString(PyExc_RuntimeError, BENCH_WHAT ": call setup() first");
        return 0;
    }
    return 1;
}

static PyObject *submit(PyObject *self, PyObject *order) {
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
    /* Two reads of the effect, two members and two calls: a site each, as each is its own instruction
     * in the body. The rulings are methods, looked up on self as the body must (a subclass may
     * override them). */
    Site *effect_sites[2] = {SITE(), SITE()}, *member_sites[2] = {SITE(), SITE()},
         *ruling_sites[2] = {SITE(), SITE()};
    PyObject *const members[2] = {s_EXERCISE, s_OPEN};
    PyObject *const rulings[2] = {s__can_submit_exercise_order, s__can_submit_open_order};
    for (int i = 0; i < 2; i++) {
        PyObject *effect = load_attr(order, s_position_effect, effect_sites[i]);
        if (effect == NULL)
            return NULL;
        t = member_compare(effect, g_POSITION_EFFECT, members[i], Py_EQ, member_sites[i]);
        Py_DECREF(effect);
        if (t < 0)
            return NULL;
        if (t)
            return call_method_site(self, rulings[i], ruling_sites[i], &order, 1);
    }
    Py_RETURN_TRUE;
}

/* A ruling method, (order) by position (and up to `extra` more, ignored): its arguments checked, then
 * its body, between the entry and the exit of a ruling. */
static inline PyObject *ruling_method(PyObject *self, PyObject *const *args, Py_ssize_t nargs, Py_ssize_t extra,
                                      const char *usage, PyObject *(*body)(PyObject *self, PyObject *order)) {
    if (nargs < 1 || nargs > 1 + extra) {
        PyErr_SetString(PyExc_TypeError, usage);
        return NULL;
    }
    if (!ready() || BENCH_ENTER_RULING() < 0)
        return NULL;
    PyObject *r = body(self, args[0]);
    BENCH_LEAVE_RULING();
    return r;
}

static PyObject *can_submit_order(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    return ruling_method(self, args, nargs, 1, "can_submit_order(order, account=None)", submit);
}

static PyObject *can_submit_exercise_order(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    return ruling_method(self, args, nargs, 0, "_can_submit_exercise_order(order)", exercise);
}

static PyObject *can_submit_open_order(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    return ruling_method(self, args, nargs, 0, "_can_submit_open_order(order)", open_order);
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
} BenchMethod;

static PyObject *method_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs < 1 || (kwnames != NULL && PyTuple_GET_SIZE(kwnames) != 0)) {
        PyErr_SetString(PyExc_TypeError, BENCH_WHAT ": positional arguments only, self first");
        return NULL;
    }
    return ((BenchMethod *)callable)->body(args[0], args + 1, nargs - 1);
}

static PyObject *method_descr_get(PyObject *self, PyObject *obj, PyObject *type) {
    (void)type;
    if (obj == NULL || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

static PyTypeObject BenchMethodType = {
    PyVarObject_HEAD_INIT(NULL, 0) BENCH_STR(BENCH_MODULE) ".method", /* tp_name */
    sizeof(BenchMethod),                                           /* tp_basicsize */
};

static int add_method(PyObject *m, const char *name, body_fn body) {
    BenchMethod *f = PyObject_New(BenchMethod, &BenchMethodType);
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
        PyErr_SetString(PyExc_TypeError, BENCH_WHAT ": setup() needs an exception instance");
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
    BENCH_EXTRA_FUNCTIONS
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef bench_module = {
    PyModuleDef_HEAD_INIT, BENCH_STR(BENCH_MODULE), BENCH_DOC, -1, module_methods,
};

PyMODINIT_FUNC BENCH_INIT(BENCH_MODULE)(void) {
    if (intern_names() < 0)
        return NULL;
    if ((g_zero = PyLong_FromLong(0)) == NULL)
        return NULL;
#if PY_VERSION_HEX < 0x03090000
    BenchMethodType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_METHOD_DESCRIPTOR | _Py_TPFLAGS_HAVE_VECTORCALL;
#else
    BenchMethodType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_HAVE_VECTORCALL;
#endif
    BenchMethodType.tp_vectorcall_offset = offsetof(BenchMethod, vectorcall);
    BenchMethodType.tp_call = PyVectorcall_Call;
    BenchMethodType.tp_descr_get = method_descr_get;
    if (PyType_Ready(&BenchMethodType) < 0)
        return NULL;
    PyObject *m = PyModule_Create(&bench_module);
    if (m == NULL)
        return NULL;
    if (BENCH_ADD_EXTRAS(m) < 0 || add_method(m, "can_submit_order", can_submit_order) < 0 ||
        add_method(m, "can_cancel_order", can_cancel_order) < 0 ||
        add_method(m, "_can_submit_exercise_order", can_submit_exercise_order) < 0 ||
        add_method(m, "_can_submit_open_order", can_submit_open_order) < 0) {
        Py_DECREF(m);
        return NULL;
    }
    return m;
}
