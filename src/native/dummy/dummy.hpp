// Shared between the module body and its generator type.
#pragma once

#include "function.hpp"
#include "state.hpp"

namespace tmc {

// clang-format off: one list, laid out by kind
#define DUMMY_STATE(GLOBAL, NAME, NAMED, VALUE)                                                              \
    GLOBAL(Iterable) GLOBAL(peltari) GLOBAL(Instrument) GLOBAL(PropertyReprMeta) GLOBAL(AbstractDayBarStore)  \
    GLOBAL(AbstractInstrumentStore) GLOBAL(INSTRUMENT_TYPE) GLOBAL(order) GLOBAL(order_to) GLOBAL(order_shares) \
    GLOBAL(order_value) GLOBAL(order_target_value) GLOBAL(order_percent) GLOBAL(order_target_percent)         \
    GLOBAL(exercise) GLOBAL(PERMISSION_ERROR) GLOBAL(raise_error) GLOBAL(DummyDayBarStore)                   \
    GLOBAL(DummyInstrumentMeta) GLOBAL(DummyInstrument) GLOBAL(DummyInstrumentStore)                         \
                                                                                                             \
    NAME(CONVERTIBLE) NAME(order_book_id) NAME(type) NAME(symbol) NAME(client) NAME(get_client) NAME(execute) \
    NAMED(register_, "register") NAMED(dunder_new, "__new__") NAMED(dunder_init, "__init__")                 \
                                                                                                             \
    VALUE(fget_kwnames, Py_BuildValue("(N)", PyUnicode_InternFromString("fget")))                             \
    VALUE(instrument_list_request, PyUnicode_FromString("__internal__get_instrument_list"))                  \
    VALUE(convertible_kind, PyUnicode_FromString("Convertible"))
// clang-format on

TMC_STATE(State, DUMMY_STATE)

inline State& state(const Frame& f) { return *static_cast<State*>(f.state); }
inline Ref global(const Frame& f, Global& g) { return tmc::global(f.scope, g); }

int generator_type_ready();

// The generator that DummyInstrumentStore.get_all_instruments returns, for
// the module and builtins of the function that makes it.
Ref new_instrument_generator(const Frame& f);

}  // namespace tmc
