// taloren_mod_convertible.validator: the front-end validator for orders on
// convertible bonds.
//
// Every global name is looked up in the module namespace when a call runs and
// every host value is read anew at each use, in the order a Python body
// would read it: tests and users rebind module attributes, and hosts hand us
// properties, not plain values. Each body opens with the Python it stands
// for; tests/validator_model.py is the whole module in Python.

#include "docs.hpp"
#include "function.hpp"
#include "python.hpp"
#include "state.hpp"

namespace tmc {
namespace {

// ---------------------------------------------------------------- state

// clang-format off: one list, laid out by kind
#define VALIDATOR_STATE(GLOBAL, NAME, NAMED, VALUE)                                                          \
    GLOBAL(lru_cache) GLOBAL(List) GLOBAL(Tuple) GLOBAL(datetime) GLOBAL(pd) GLOBAL(peltari)                 \
    GLOBAL(AbstractFrontendValidator) GLOBAL(INSTRUMENT_TYPE) GLOBAL(POSITION_EFFECT) GLOBAL(SIDE)           \
    GLOBAL(user_system_log) GLOBAL(Instrument) GLOBAL(get_conversion_price) GLOBAL(ConvertibleValidator)     \
                                                                                                             \
    NAME(_env) NAME(data_proxy) NAME(instruments) NAME(order_book_id) NAME(type) NAME(CONVERTIBLE)           \
    NAME(position_effect) NAME(EXERCISE) NAME(OPEN) NAME(_can_submit_exercise_order)                         \
    NAME(_can_submit_open_order) NAME(side) NAME(CONVERT_STOCK) NAME(conversion_start_date)                  \
    NAME(conversion_end_date) NAME(calendar_dt) NAME(date) NAME(warning) NAME(format) NAME(_get_put_info)    \
    NAME(convertible) NAME(get_put_info) NAME(empty) NAME(itertuples) NAME(enrollment_start_date)            \
    NAME(enrollment_end_date) NAME(to_pydatetime) NAME(portfolio) NAME(get_position) NAME(position_direction) \
    NAME(isnull) NAME(total_issue_size) NAME(issue_price) NAME(quantity)                                     \
                                                                                                             \
    VALUE(msg_no_conversion_price, PyUnicode_FromString("转股失败，无法获取 {} 的转股价格"))                  \
    VALUE(msg_outside_conversion,                                                                            \
          PyUnicode_FromString("转股失败，当前日期 {} 不在 {} 的转股期内，转股期为 {} 至 {}"))                  \
    VALUE(msg_outside_put, PyUnicode_FromString("回售失败，当前时间不在可转债 {} 回售登记日期范围内"))         \
    VALUE(msg_over_issue_size, PyUnicode_FromString("订单创建失败：持仓数量 {} 接近 {} 债券发行总额上限 {}"))  \
    VALUE(put_search_start, PyUnicode_FromString("20000104"))                                                \
    VALUE(put_search_end, PyUnicode_FromString("29991231"))                                                  \
    VALUE(zero, PyLong_FromLong(0))                                                                          \
    VALUE(cache_size, PyLong_FromLong(1024))
// clang-format on

TMC_STATE(State, VALIDATOR_STATE)

State& state(const Frame& f) { return *static_cast<State*>(f.state); }
Ref global(const Frame& f, Global& g) { return tmc::global(f.scope, g); }

// ---------------------------------------------------------------- shared steps

// self._env.data_proxy.instruments(order.order_book_id)
Ref instrument_of(State& s, PyObject* self, PyObject* order) {
    Method instruments = method(getattr(getattr(self, s._env), s.data_proxy), s.instruments);
    if (!instruments) {
        return Ref();
    }
    LET(order_book_id, getattr(order, s.order_book_id));
    return instruments(order_book_id);
}

// self._env.calendar_dt
Ref calendar_dt(State& s, PyObject* self) { return getattr(getattr(self, s._env), s.calendar_dt); }

// user_system_log.warning(...): the method is read before the message's values are.
Method warning_of(const Frame& f) {
    State& s = state(f);
    return method(global(f, s.user_system_log), s.warning);
}

// user_system_log.warning(text); return False
Ref refuse(const Method& warning, const Ref& text) {
    if (!text) {
        return Ref();
    }
    LET(ignored, warning(text));
    return boolean(false);
}

// ---------------------------------------------------------------- ConvertibleValidator

// def __init__(self, env):
//     self._env = env
Ref init(const Frame& f, PyObject* self, PyObject* env) {
    CHECK(PyObject_SetAttr(self, state(f)._env.name, env));
    return none();
}

// @lru_cache(1024)
// def _get_put_info(self, order_book_id):
//     df = peltari.convertible.get_put_info(order_book_id, "20000104", "29991231")
//     if df is None or df.empty:
//         return []
//     put_info = []
//     for t in df.itertuples():
//         put_info.append((t.enrollment_start_date.to_pydatetime(), t.enrollment_end_date.to_pydatetime()))
//     return put_info
Ref get_put_info(const Frame& f, PyObject* /*self*/, PyObject* order_book_id) {
    State& s = state(f);
    LET(df, call_method(getattr(global(f, s.peltari), s.convertible), s.get_put_info, order_book_id, s.put_search_start,
                        s.put_search_end));
    LET(put_info, Ref::steal(PyList_New(0)));
    if (df.is(Py_None)) {
        return put_info;
    }
    TEST(empty, truth(getattr(df, s.empty)));
    if (empty) {
        return put_info;
    }
    LET(tuples, call_method(df, s.itertuples));
    LET(rows, Ref::steal(PyObject_GetIter(tuples.get())));
    while (Ref t = Ref::steal(PyIter_Next(rows.get()))) {
        LET(start, call_method(getattr(t, s.enrollment_start_date), s.to_pydatetime));
        LET(end, call_method(getattr(t, s.enrollment_end_date), s.to_pydatetime));
        LET(window, Ref::steal(PyTuple_Pack(2, start.get(), end.get())));
        CHECK(PyList_Append(put_info.get(), window.get()));
    }
    if (PyErr_Occurred()) {
        return Ref();
    }
    return put_info;
}

// `start, end = window`, with the interpreter's messages for a window that
// is not a pair. Returns 0, or -1 with an error set.
int unpack_pair(PyObject* window, Ref& first, Ref& second) {
    if ((PyTuple_CheckExact(window) && PyTuple_GET_SIZE(window) == 2) ||
        (PyList_CheckExact(window) && PyList_GET_SIZE(window) == 2)) {
        PyObject* const* items =
            PyTuple_CheckExact(window) ? &PyTuple_GET_ITEM(window, 0) : &PyList_GET_ITEM(window, 0);
        first = Ref::borrow(items[0]);
        second = Ref::borrow(items[1]);
        return 0;
    }
    Ref it = Ref::steal(PyObject_GetIter(window));
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(window)->tp_iter == nullptr &&
            !PySequence_Check(window)) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(window)->tp_name);
        }
        return -1;
    }
    Ref* targets[] = {&first, &second};
    for (int i = 0; i < 2; i++) {
        *targets[i] = Ref::steal(PyIter_Next(it.get()));
        if (!*targets[i]) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            }
            return -1;
        }
    }
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) {
#if PY_VERSION_HEX >= 0x030E0000
        // From 3.14 an exact list, tuple or dict also gives its length (gh-122239).
        if (PyList_CheckExact(window) || PyTuple_CheckExact(window) || PyDict_CheckExact(window)) {
            const Py_ssize_t n = PyDict_CheckExact(window) ? PyDict_GET_SIZE(window) : Py_SIZE(window);
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected 2, got %zd)", n);
            return -1;
        }
#endif
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

// for enrollment_start_date, enrollment_end_date in windows:
//     if enrollment_start_date <= self._env.calendar_dt <= enrollment_end_date:
//         return True
// An exact list is walked by index, its length read afresh at each step, as
// its iterator does; each window is held while it is used.
int any_window_holds(State& s, PyObject* self, PyObject* windows) {
    Ref it;
    if (!PyList_CheckExact(windows)) {
        it = Ref::steal(PyObject_GetIter(windows));
        if (!it) {
            return -1;
        }
    }
    for (Py_ssize_t i = 0;; i++) {
        Ref window;
        if (it) {
            window = Ref::steal(PyIter_Next(it.get()));
            if (!window) {
                return PyErr_Occurred() ? -1 : 0;
            }
        } else {
            if (i >= PyList_GET_SIZE(windows)) {
                return 0;
            }
            window = Ref::borrow(PyList_GET_ITEM(windows, i));
        }
        Ref start, end;
        CHECK(unpack_pair(window.get(), start, end));
        LET(now, calendar_dt(s, self));
        TEST(after_start, compare(start, now, Py_LE));
        if (after_start) {
            TEST(before_end, compare(now, end, Py_LE));
            if (before_end) {
                return 1;
            }
        }
    }
}

// def _can_submit_exercise_order(self, order):
//     if order.side == SIDE.CONVERT_STOCK:
//         ins = self._env.data_proxy.instruments(order.order_book_id)
//         if not (ins.conversion_start_date and ins.conversion_end_date
//                 and get_conversion_price(order.order_book_id, self._env.calendar_dt.date())):
//             user_system_log.warning(MSG_NO_CONVERSION_PRICE.format(order.order_book_id))
//             return False
//         if ins.conversion_start_date <= self._env.calendar_dt <= ins.conversion_end_date:
//             return True
//         user_system_log.warning(MSG_OUTSIDE_CONVERSION.format(
//             self._env.calendar_dt.date(), order.order_book_id,
//             ins.conversion_start_date.date(), ins.conversion_end_date.date()))
//         return False
//     for enrollment_start_date, enrollment_end_date in self._get_put_info(order.order_book_id):
//         if enrollment_start_date <= self._env.calendar_dt <= enrollment_end_date:
//             return True
//     user_system_log.warning(MSG_OUTSIDE_PUT.format(order.order_book_id))
//     return False
Ref conversion(const Frame& f, PyObject* self, PyObject* order);
Ref put(const Frame& f, PyObject* self, PyObject* order);

Ref can_submit_exercise_order(const Frame& f, PyObject* self, PyObject* order) {
    State& s = state(f);
    LET(side, getattr(order, s.side));
    LET(convert_stock, getattr(global(f, s.SIDE), s.CONVERT_STOCK));
    TEST(is_conversion, compare(side, convert_stock, Py_EQ));
    return is_conversion ? conversion(f, self, order) : put(f, self, order);
}

Ref conversion(const Frame& f, PyObject* self, PyObject* order) {
    State& s = state(f);
    LET(ins, instrument_of(s, self, order));
    int available;
    {
        TEST(has_start, truth(getattr(ins, s.conversion_start_date)));
        available = has_start;
    }
    if (available) {
        TEST(has_end, truth(getattr(ins, s.conversion_end_date)));
        available = has_end;
    }
    if (available) {
        LET(get_price, global(f, s.get_conversion_price));
        LET(order_book_id, getattr(order, s.order_book_id));
        LET(today, call_method(calendar_dt(s, self), s.date));
        TEST(has_price, truth(call(get_price, order_book_id, today)));
        available = has_price;
    }
    if (!available) {
        Method warning = warning_of(f);
        if (!warning) {
            return Ref();
        }
        LET(order_book_id, getattr(order, s.order_book_id));
        return refuse(warning, call_method(s.msg_no_conversion_price, s.format, order_book_id));
    }

    // start <= now <= end, read afresh; the end is read only if the first link holds.
    {
        LET(start, getattr(ins, s.conversion_start_date));
        LET(now, calendar_dt(s, self));
        TEST(after_start, compare(start, now, Py_LE));
        if (after_start) {
            LET(end, getattr(ins, s.conversion_end_date));
            TEST(before_end, compare(now, end, Py_LE));
            if (before_end) {
                return boolean(true);
            }
        }
    }

    Method warning = warning_of(f);
    if (!warning) {
        return Ref();
    }
    LET(today, call_method(calendar_dt(s, self), s.date));
    LET(order_book_id, getattr(order, s.order_book_id));
    LET(first_day, call_method(getattr(ins, s.conversion_start_date), s.date));
    LET(last_day, call_method(getattr(ins, s.conversion_end_date), s.date));
    return refuse(warning, call_method(s.msg_outside_conversion, s.format, today, order_book_id, first_day, last_day));
}

// A put is admitted when any registration window holds the current date-time.
Ref put(const Frame& f, PyObject* self, PyObject* order) {
    State& s = state(f);
    Ref windows;
    {
        // The method is read before its argument, as in `self._get_put_info(order.order_book_id)`.
        Method get_put_info = method(self, s._get_put_info);
        if (!get_put_info) {
            return Ref();
        }
        LET(order_book_id, getattr(order, s.order_book_id));
        windows = get_put_info(order_book_id);
        if (!windows) {
            return Ref();
        }
    }
    TEST(held, any_window_holds(s, self, windows.get()));
    if (held) {
        return boolean(true);
    }
    Method warning = warning_of(f);
    if (!warning) {
        return Ref();
    }
    LET(order_book_id, getattr(order, s.order_book_id));
    return refuse(warning, call_method(s.msg_outside_put, s.format, order_book_id));
}

// def _can_submit_open_order(self, order):
//     position = self._env.portfolio.get_position(order.order_book_id, order.position_direction)
//     instrument = self._env.data_proxy.instruments(order.order_book_id)
//     if pd.isnull(instrument.total_issue_size):
//         return True
//     if not instrument.issue_price:
//         return True
//     if instrument.total_issue_size / instrument.issue_price - order.quantity - position.quantity < 0:
//         user_system_log.warning(MSG_OVER_ISSUE_SIZE.format(
//             position.quantity, order.order_book_id, instrument.total_issue_size))
//         return False
//     return True
Ref can_submit_open_order(const Frame& f, PyObject* self, PyObject* order) {
    State& s = state(f);
    Ref position;
    {
        Method get_position = method(getattr(getattr(self, s._env), s.portfolio), s.get_position);
        if (!get_position) {
            return Ref();
        }
        LET(order_book_id, getattr(order, s.order_book_id));
        LET(direction, getattr(order, s.position_direction));
        position = get_position(order_book_id, direction);
        if (!position) {
            return Ref();
        }
    }
    LET(ins, instrument_of(s, self, order));
    {
        Method isnull = method(global(f, s.pd), s.isnull);
        if (!isnull) {
            return Ref();
        }
        LET(size, getattr(ins, s.total_issue_size));
        TEST(null_size, truth(isnull(size)));
        if (null_size) {
            return boolean(true);
        }
    }
    {
        TEST(has_price, truth(getattr(ins, s.issue_price)));
        if (!has_price) {
            return boolean(true);
        }
    }
    {
        LET(size, getattr(ins, s.total_issue_size));
        LET(price, getattr(ins, s.issue_price));
        LET(bonds, Ref::steal(PyNumber_TrueDivide(size.get(), price.get())));
        LET(ordered, getattr(order, s.quantity));
        LET(after_order, Ref::steal(PyNumber_Subtract(bonds.get(), ordered.get())));
        LET(held, getattr(position, s.quantity));
        LET(headroom, Ref::steal(PyNumber_Subtract(after_order.get(), held.get())));
        TEST(over, compare(headroom, s.zero, Py_LT));
        if (!over) {
            return boolean(true);
        }
    }
    Method warning = warning_of(f);
    if (!warning) {
        return Ref();
    }
    LET(held, getattr(position, s.quantity));
    LET(order_book_id, getattr(order, s.order_book_id));
    LET(size, getattr(ins, s.total_issue_size));
    return refuse(warning, call_method(s.msg_over_issue_size, s.format, held, order_book_id, size));
}

// def can_submit_order(self, order, account=None):
//     instrument = self._env.data_proxy.instruments(order.order_book_id)
//     if instrument.type != INSTRUMENT_TYPE.CONVERTIBLE:
//         return True
//     if order.position_effect == POSITION_EFFECT.EXERCISE:
//         return self._can_submit_exercise_order(order)
//     if order.position_effect == POSITION_EFFECT.OPEN:
//         return self._can_submit_open_order(order)
//     return True
Ref can_submit_order(const Frame& f, PyObject* self, PyObject* order, PyObject* /*account*/) {
    State& s = state(f);
    {
        LET(ins, instrument_of(s, self, order));
        LET(type, getattr(ins, s.type));
        LET(convertible, getattr(global(f, s.INSTRUMENT_TYPE), s.CONVERTIBLE));
        TEST(other, compare(type, convertible, Py_NE));
        if (other) {
            return boolean(true);
        }
    }
    {
        LET(effect, getattr(order, s.position_effect));
        LET(exercise, getattr(global(f, s.POSITION_EFFECT), s.EXERCISE));
        TEST(is_exercise, compare(effect, exercise, Py_EQ));
        if (is_exercise) {
            return call_method(self, s._can_submit_exercise_order, order);
        }
    }
    {
        LET(effect, getattr(order, s.position_effect));
        LET(open, getattr(global(f, s.POSITION_EFFECT), s.OPEN));
        TEST(is_open, compare(effect, open, Py_EQ));
        if (is_open) {
            return call_method(self, s._can_submit_open_order, order);
        }
    }
    return boolean(true);
}

// def can_cancel_order(self, order, account=None):
//     return True
Ref can_cancel_order(const Frame&, PyObject*, PyObject*, PyObject*) { return boolean(true); }

const FunctionDef kInit = def<init>("__init__", "ConvertibleValidator.__init__", "(self, env)");
const FunctionDef kGetPutInfo =
    def<get_put_info>("_get_put_info", "ConvertibleValidator._get_put_info", "(self, order_book_id)");
const FunctionDef kCanSubmitExerciseOrder = def<can_submit_exercise_order>(
    "_can_submit_exercise_order", "ConvertibleValidator._can_submit_exercise_order", "(self, order)");
const FunctionDef kCanSubmitOpenOrder = def<can_submit_open_order>(
    "_can_submit_open_order", "ConvertibleValidator._can_submit_open_order", "(self, order)");
const FunctionDef kCanSubmitOrder =
    def<can_submit_order>("can_submit_order", "ConvertibleValidator.can_submit_order", "(self, order, account=None)");
// Calls nothing.
const FunctionDef kCanCancelOrder = def<can_cancel_order>("can_cancel_order", "ConvertibleValidator.can_cancel_order",
                                                          "(self, order, account=None)", Recursion::cannot_recurse);

// ---------------------------------------------------------------- module

// from functools import lru_cache
// from typing import List, Tuple
// from datetime import datetime
// import pandas as pd
// import peltari
// from taloren.interface import AbstractFrontendValidator
// from taloren.const import INSTRUMENT_TYPE, POSITION_EFFECT, SIDE
// from taloren.utils.logger import user_system_log
// from .data import Instrument, get_conversion_price
//
// class ConvertibleValidator(AbstractFrontendValidator): ...
int validator_exec(PyObject* module) {
    CHECK(function_type_ready());
    State* s = state_memory(module);
    CHECK(state_init(s));
    Scope scope;
    CHECK(module_scope(module, s->ns, scope));
    // As `def`s without docstrings: the class and its functions carry none.
    auto function = [&](const FunctionDef& d) { return make_function(module, s, scope, d); };

    CHECK(from_import(scope, "functools", 0, {&s->lru_cache}));
    CHECK(from_import(scope, "typing", 0, {&s->List, &s->Tuple}));
    CHECK(from_import(scope, "datetime", 0, {&s->datetime}));
    CHECK(bind(scope, s->pd, import_module(scope, "pandas", nullptr, 0)));
    CHECK(bind(scope, s->peltari, import_module(scope, "peltari", nullptr, 0)));
    CHECK(from_import(scope, "taloren.interface", 0, {&s->AbstractFrontendValidator}));
    CHECK(from_import(scope, "taloren.const", 0, {&s->INSTRUMENT_TYPE, &s->POSITION_EFFECT, &s->SIDE}));
    CHECK(from_import(scope, "taloren.utils.logger", 0, {&s->user_system_log}));
    CHECK(from_import(scope, "data", 1, {&s->Instrument, &s->get_conversion_price}));

    LET(base, global(scope, s->AbstractFrontendValidator));
    LET(bases, Ref::steal(PyTuple_Pack(1, base.get())));
    LET(cls, class_statement(scope, s->ConvertibleValidator.name, bases.get(), nullptr, [&](PyObject* ns) -> int {
            CHECK(store(ns, "__init__", function(kInit)));
            // The decorator expression runs before the function is made, as `@lru_cache(1024)` does;
            // lru_cache copies the function's __doc__, None, onto its wrapper.
            LET(decorator, call(global(scope, s->lru_cache), s->cache_size));
            CHECK(store(ns, "_get_put_info", call(decorator, function(kGetPutInfo))));
            CHECK(store(ns, "_can_submit_exercise_order", function(kCanSubmitExerciseOrder)));
            CHECK(store(ns, "_can_submit_open_order", function(kCanSubmitOpenOrder)));
            CHECK(store(ns, "can_submit_order", function(kCanSubmitOrder)));
            CHECK(store(ns, "can_cancel_order", function(kCanCancelOrder)));
            return 0;
        }));
    return bind(scope, s->ConvertibleValidator, cls);
}

TMC_MODULE(State, "taloren_mod_convertible.validator", doc::module, validator_exec)

}  // namespace
}  // namespace tmc

TMC_MODINIT PyInit_validator(void) { return PyModuleDef_Init(&tmc::module_def); }
