// Shared between the module body and its generator type.
#pragma once

#include "state.hpp"

namespace tmc {

#define DUMMY_NAMES(X)                                                                                      \
    /* module globals */                                                                                    \
    X(Iterable) X(peltari) X(Instrument) X(PropertyReprMeta) X(AbstractDayBarStore)                         \
    X(AbstractInstrumentStore) X(INSTRUMENT_TYPE) X(order) X(order_to) X(order_shares) X(order_value)      \
    X(order_target_value) X(order_percent) X(order_target_percent) X(exercise) X(PERMISSION_ERROR)         \
    X(raise_error) X(DummyDayBarStore) X(DummyInstrumentMeta) X(DummyInstrument) X(DummyInstrumentStore)   \
    /* attributes */                                                                                        \
    X(CONVERTIBLE) X(order_book_id) X(type) X(symbol) X(fget) X(client) X(get_client) X(execute)

#define DUMMY_CONSTANTS(X) \
    X(register_) X(dunder_new) X(dunder_init) X(fget_kwnames) X(instrument_list_request) X(convertible_kind)

struct State {
    TMC_STATE_FIELDS(DUMMY_NAMES)
    TMC_STATE_FIELDS(DUMMY_CONSTANTS)
};

inline State& state_of(PyObject* module) { return *static_cast<State*>(PyModule_GetState(module)); }

int generator_type_ready();

// The generator that DummyInstrumentStore.get_all_instruments returns.
// Its global lookups use `builtins`, the function's.
Ref new_instrument_generator(PyObject* module, PyObject* builtins);

}  // namespace tmc
