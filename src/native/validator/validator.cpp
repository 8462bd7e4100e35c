// taloren_mod_convertible.validator: the front-end validator for orders on
// convertible bonds.
//
// Every global name is looked up in the module namespace when a call runs and
// every host value is read anew at each use, in the order a Python body
// would read it: tests and users rebind module attributes, and hosts hand us
// properties, not plain values.

#include "function.hpp"
#include "python.hpp"
#include "state.hpp"

namespace tmc {
namespace {

// ---------------------------------------------------------------- state

#define VALIDATOR_NAMES(X)                                                                               \
    /* module globals */                                                                                 \
    X(lru_cache) X(List) X(Tuple) X(datetime) X(pd) X(peltari) X(AbstractFrontendValidator)             \
    X(INSTRUMENT_TYPE) X(POSITION_EFFECT) X(SIDE) X(user_system_log) X(Instrument) X(get_conversion_price) \
    X(ConvertibleValidator)                                                                              \
    /* attributes */                                                                                     \
    X(_env) X(data_proxy) X(instruments) X(order_book_id) X(type) X(CONVERTIBLE) X(position_effect)     \
    X(EXERCISE) X(OPEN) X(_can_submit_exercise_order) X(_can_submit_open_order) X(side) X(CONVERT_STOCK) \
    X(conversion_start_date) X(conversion_end_date) X(calendar_dt) X(date) X(warning) X(format)         \
    X(_get_put_info) X(convertible) X(get_put_info) X(empty) X(itertuples) X(enrollment_start_date)     \
    X(enrollment_end_date) X(to_pydatetime) X(portfolio) X(get_position) X(position_direction)          \
    X(isnull) X(total_issue_size) X(issue_price) X(quantity)

#define VALIDATOR_CONSTANTS(X) \
    X(msg_no_conversion_price) X(msg_outside_conversion) X(msg_outside_put) X(msg_over_issue_size) \
    X(put_search_start) X(put_search_end) X(zero) X(cache_size)

struct State {
    TMC_STATE_FIELDS(VALIDATOR_NAMES)
    TMC_STATE_FIELDS(VALIDATOR_CONSTANTS)
};

State& state(const Call& c) { return *static_cast<State*>(PyModule_GetState(c.module)); }

void init_state(State* s) {
    VALIDATOR_NAMES(TMC_STATE_INTERN)
    s->msg_no_conversion_price = constant(PyUnicode_FromString("转股失败，无法获取 {} 的转股价格"));
    s->msg_outside_conversion =
        constant(PyUnicode_FromString("转股失败，当前日期 {} 不在 {} 的转股期内，转股期为 {} 至 {}"));
    s->msg_outside_put = constant(PyUnicode_FromString("回售失败，当前时间不在可转债 {} 回售登记日期范围内"));
    s->msg_over_issue_size = constant(PyUnicode_FromString("订单创建失败：持仓数量 {} 接近 {} 债券发行总额上限 {}"));
    s->put_search_start = constant(PyUnicode_FromString("20000104"));
    s->put_search_end = constant(PyUnicode_FromString("29991231"));
    s->zero = constant(PyLong_FromLong(0));
    s->cache_size = constant(PyLong_FromLong(1024));
}

// ---------------------------------------------------------------- shared steps

// self._env.data_proxy.instruments(order.order_book_id)
Ref instrument_of(const State& s, PyObject* self, PyObject* order) {
    Ref env = getattr(self, s._env);
    Ref data_proxy = getattr(env, s.data_proxy);
    Ref instruments = getattr(data_proxy, s.instruments);
    Ref order_book_id = getattr(order, s.order_book_id);
    return call(instruments, order_book_id);
}

// self._env.calendar_dt
Ref calendar_dt(const State& s, PyObject* self) { return getattr(getattr(self, s._env), s.calendar_dt); }

// A refusal is `user_system_log.warning(text)` and False. As in Python, the
// bound `warning` is read before the message's values are.
Ref warning_of(const Call& c) { return getattr(global(c, state(c).user_system_log), state(c).warning); }

Ref refuse(const Ref& warning, const Ref& text) {
    call(warning, text);
    return boolean(false);
}

// ---------------------------------------------------------------- ConvertibleValidator

const char* const kInitParams[] = {"self", "env"};
const char* const kPutInfoParams[] = {"self", "order_book_id"};
const char* const kOrderParams[] = {"self", "order"};
const char* const kOrderAccountParams[] = {"self", "order", "account"};

Ref init(const Call& c) {
    check(PyObject_SetAttr(c.params[0], state(c)._env, c.params[1]));
    return none();
}

Ref get_put_info(const Call& c) {
    const State& s = state(c);
    PyObject* order_book_id = c.params[1];

    Ref peltari = global(c, s.peltari);
    Ref client = getattr(peltari, s.convertible);
    Ref df = call_method(client, s.get_put_info, order_book_id, s.put_search_start, s.put_search_end);
    Ref put_info = Ref::steal(PyList_New(0));
    if (df.is(Py_None) || truth(getattr(df, s.empty))) {
        return put_info;
    }
    Ref rows = iter(call_method(df, s.itertuples));
    while (Ref row = next(rows)) {
        Ref start = call_method(getattr(row, s.enrollment_start_date), s.to_pydatetime);
        Ref end = call_method(getattr(row, s.enrollment_end_date), s.to_pydatetime);
        Ref window = Ref::steal(PyTuple_New(2));
        PyTuple_SET_ITEM(window.borrowed(), 0, start.release());
        PyTuple_SET_ITEM(window.borrowed(), 1, end.release());
        check(PyList_Append(put_info.borrowed(), window.borrowed()));
    }
    return put_info;
}

// `start, end = window`, with the interpreter's messages for a window that
// is not a pair.
void unpack_pair(PyObject* window, Ref& first, Ref& second) {
    if ((PyTuple_CheckExact(window) && PyTuple_GET_SIZE(window) == 2) ||
        (PyList_CheckExact(window) && PyList_GET_SIZE(window) == 2)) {
        PyObject* const* items =
            PyTuple_CheckExact(window) ? &PyTuple_GET_ITEM(window, 0) : &PyList_GET_ITEM(window, 0);
        first = Ref::borrow(items[0]);
        second = Ref::borrow(items[1]);
        return;
    }
    PyObject* it_raw = PyObject_GetIter(window);
    if (it_raw == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(window)->tp_iter == nullptr &&
            !PySequence_Check(window)) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(window)->tp_name);
        }
        raise();
    }
    Ref it = Ref::steal(it_raw);
    Ref* targets[] = {&first, &second};
    for (int i = 0; i < 2; i++) {
        *targets[i] = next(it);
        if (!*targets[i]) {
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            raise();
        }
    }
    if (next(it)) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        raise();
    }
}

Ref can_submit_exercise_order(const Call& c) {
    const State& s = state(c);
    PyObject* self = c.params[0];
    PyObject* order = c.params[1];

    bool conversion;
    {
        Ref side = getattr(order, s.side);
        Ref sides = global(c, s.SIDE);
        conversion = compare(side, getattr(sides, s.CONVERT_STOCK), Py_EQ);
    }

    if (conversion) {
        Ref ins = instrument_of(s, self, order);
        bool available = truth(getattr(ins, s.conversion_start_date)) && truth(getattr(ins, s.conversion_end_date));
        if (available) {
            Ref get_price = global(c, s.get_conversion_price);
            Ref order_book_id = getattr(order, s.order_book_id);
            Ref today = call_method(calendar_dt(s, self), s.date);
            available = truth(call(get_price, order_book_id, today));
        }
        if (!available) {
            Ref warning = warning_of(c);
            return refuse(warning, call_method(s.msg_no_conversion_price, s.format, getattr(order, s.order_book_id)));
        }

        // start <= now <= end, read afresh; the end is read only if the first link holds.
        {
            Ref start = getattr(ins, s.conversion_start_date);
            Ref now = calendar_dt(s, self);
            if (compare(start, now, Py_LE)) {
                Ref end = getattr(ins, s.conversion_end_date);
                if (compare(now, end, Py_LE)) {
                    return boolean(true);
                }
            }
        }

        Ref warning = warning_of(c);
        Ref today = call_method(calendar_dt(s, self), s.date);
        Ref order_book_id = getattr(order, s.order_book_id);
        Ref first_day = call_method(getattr(ins, s.conversion_start_date), s.date);
        Ref last_day = call_method(getattr(ins, s.conversion_end_date), s.date);
        return refuse(warning,
                      call_method(s.msg_outside_conversion, s.format, today, order_book_id, first_day, last_day));
    }

    // A put: admitted when any registration window holds the current date-time.
    // The method is read before its argument, as in `self._get_put_info(order.order_book_id)`.
    Ref get_put_info = getattr(self, s._get_put_info);
    Ref windows = call(get_put_info, getattr(order, s.order_book_id));
    Ref it = iter(windows);
    while (Ref window = next(it)) {
        Ref start, end;
        unpack_pair(window.borrowed(), start, end);
        Ref now = calendar_dt(s, self);
        if (compare(start, now, Py_LE) && compare(now, end, Py_LE)) {
            return boolean(true);
        }
    }
    Ref warning = warning_of(c);
    return refuse(warning, call_method(s.msg_outside_put, s.format, getattr(order, s.order_book_id)));
}

Ref can_submit_open_order(const Call& c) {
    const State& s = state(c);
    PyObject* self = c.params[0];
    PyObject* order = c.params[1];

    Ref position = [&] {
        Ref portfolio = getattr(getattr(self, s._env), s.portfolio);
        Ref get_position = getattr(portfolio, s.get_position);
        Ref order_book_id = getattr(order, s.order_book_id);
        Ref direction = getattr(order, s.position_direction);
        return call(get_position, order_book_id, direction);
    }();
    Ref ins = instrument_of(s, self, order);

    {
        Ref isnull = getattr(global(c, s.pd), s.isnull);
        if (truth(call(isnull, getattr(ins, s.total_issue_size)))) {
            return boolean(true);
        }
    }
    if (!truth(getattr(ins, s.issue_price))) {
        return boolean(true);
    }

    // total_issue_size / issue_price - order.quantity - position.quantity < 0
    Ref headroom = [&] {
        Ref size = getattr(ins, s.total_issue_size);
        Ref price = getattr(ins, s.issue_price);
        Ref bonds = Ref::steal(PyNumber_TrueDivide(size.borrowed(), price.borrowed()));
        Ref after_order = Ref::steal(PyNumber_Subtract(bonds.borrowed(), getattr(order, s.quantity).borrowed()));
        return Ref::steal(PyNumber_Subtract(after_order.borrowed(), getattr(position, s.quantity).borrowed()));
    }();
    if (!compare(headroom, s.zero, Py_LT)) {
        return boolean(true);
    }

    Ref warning = warning_of(c);
    Ref held = getattr(position, s.quantity);
    Ref order_book_id = getattr(order, s.order_book_id);
    Ref size = getattr(ins, s.total_issue_size);
    return refuse(warning, call_method(s.msg_over_issue_size, s.format, held, order_book_id, size));
}

Ref can_submit_order(const Call& c) {
    const State& s = state(c);
    PyObject* self = c.params[0];
    PyObject* order = c.params[1];

    {
        Ref ins = instrument_of(s, self, order);
        Ref type = getattr(ins, s.type);
        Ref convertible = getattr(global(c, s.INSTRUMENT_TYPE), s.CONVERTIBLE);
        if (compare(type, convertible, Py_NE)) {
            return boolean(true);
        }
    }
    {
        Ref effect = getattr(order, s.position_effect);
        Ref exercise = getattr(global(c, s.POSITION_EFFECT), s.EXERCISE);
        if (compare(effect, exercise, Py_EQ)) {
            return call_method(self, s._can_submit_exercise_order, order);
        }
    }
    {
        Ref effect = getattr(order, s.position_effect);
        Ref open = getattr(global(c, s.POSITION_EFFECT), s.OPEN);
        if (compare(effect, open, Py_EQ)) {
            return call_method(self, s._can_submit_open_order, order);
        }
    }
    return boolean(true);
}

Ref can_cancel_order(const Call&) { return boolean(true); }

// clang-format off
const FunctionDef kInit = {
    "__init__", "ConvertibleValidator.__init__", "(self, env)",
    kInitParams, 2, 0, false, false, init};
const FunctionDef kGetPutInfo = {
    "_get_put_info", "ConvertibleValidator._get_put_info", "(self, order_book_id)",
    kPutInfoParams, 2, 0, false, false, get_put_info};
const FunctionDef kCanSubmitExerciseOrder = {
    "_can_submit_exercise_order", "ConvertibleValidator._can_submit_exercise_order", "(self, order)",
    kOrderParams, 2, 0, false, false, can_submit_exercise_order};
const FunctionDef kCanSubmitOpenOrder = {
    "_can_submit_open_order", "ConvertibleValidator._can_submit_open_order", "(self, order)",
    kOrderParams, 2, 0, false, false, can_submit_open_order};
const FunctionDef kCanSubmitOrder = {
    "can_submit_order", "ConvertibleValidator.can_submit_order", "(self, order, account=None)",
    kOrderAccountParams, 3, 1, false, false, can_submit_order};
const FunctionDef kCanCancelOrder = {
    "can_cancel_order", "ConvertibleValidator.can_cancel_order", "(self, order, account=None)",
    kOrderAccountParams, 3, 1, false, false, can_cancel_order};
// clang-format on

// ---------------------------------------------------------------- module

int validator_exec(PyObject* module) {
    return guarded(-1, [&] {
        check(function_type_ready());
        auto* s = static_cast<State*>(PyModule_GetState(module));
        init_state(s);
        const Scope g = module_scope(module);

        from_import(g, "functools", 0, {s->lru_cache});
        from_import(g, "typing", 0, {s->List, s->Tuple});
        from_import(g, "datetime", 0, {s->datetime});
        bind(g.globals, s->pd, import_module(g, "pandas", nullptr, 0));
        bind(g.globals, s->peltari, import_module(g, "peltari", nullptr, 0));
        from_import(g, "taloren.interface", 0, {s->AbstractFrontendValidator});
        from_import(g, "taloren.const", 0, {s->INSTRUMENT_TYPE, s->POSITION_EFFECT, s->SIDE});
        from_import(g, "taloren.utils.logger", 0, {s->user_system_log});
        from_import(g, "data", 1, {s->Instrument, s->get_conversion_price});

        Ref bases = Ref::steal(PyTuple_Pack(1, global(g, s->AbstractFrontendValidator).borrowed()));
        Ref cls = class_statement(g, s->ConvertibleValidator, bases.borrowed(), nullptr, [&](PyObject* ns) {
            store(ns, "__init__", make_function(module, kInit));
            // The decorator expression runs before the function is made, as `@lru_cache(1024)` does.
            Ref decorator = call(global(g, s->lru_cache), s->cache_size);
            store(ns, "_get_put_info", call(decorator, make_function(module, kGetPutInfo)));
            store(ns, "_can_submit_exercise_order", make_function(module, kCanSubmitExerciseOrder));
            store(ns, "_can_submit_open_order", make_function(module, kCanSubmitOpenOrder));
            store(ns, "can_submit_order", make_function(module, kCanSubmitOrder));
            store(ns, "can_cancel_order", make_function(module, kCanCancelOrder));
        });
        bind(g.globals, s->ConvertibleValidator, cls);
        return 0;
    });
}

int validator_traverse(PyObject* module, visitproc visit, void* arg) {
    auto* s = static_cast<State*>(PyModule_GetState(module));
    if (s != nullptr) {
        VALIDATOR_NAMES(TMC_STATE_VISIT)
        VALIDATOR_CONSTANTS(TMC_STATE_VISIT)
    }
    return 0;
}

int validator_clear(PyObject* module) {
    auto* s = static_cast<State*>(PyModule_GetState(module));
    if (s != nullptr) {
        VALIDATOR_NAMES(TMC_STATE_CLEAR)
        VALIDATOR_CONSTANTS(TMC_STATE_CLEAR)
    }
    return 0;
}

void validator_free(void* module) { validator_clear(static_cast<PyObject*>(module)); }

PyModuleDef_Slot validator_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(validator_exec)},
    {0, nullptr},
};

PyModuleDef validator_module = {
    PyModuleDef_HEAD_INIT,
    "taloren_mod_convertible.validator",
    "Front-end order validator for convertible bonds: conversions, puts and opening orders.",
    sizeof(State),
    nullptr,
    validator_slots,
    validator_traverse,
    validator_clear,
    validator_free,
};

}  // namespace
}  // namespace tmc

TMC_MODINIT PyInit_validator(void) { return PyModuleDef_Init(&tmc::validator_module); }
