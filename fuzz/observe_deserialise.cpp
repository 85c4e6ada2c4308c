// Fuzz harness: observation sets as they arrive from a peer. Every record
// of a whole number of 209-byte records becomes a value whose description
// and value are NUL-terminated within their fields; anything else is
// refused.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "common/containers/array.h"
#include "common/network/ml_trans_observe.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/usebanks.h"
#include "common/runtime/ml_observe.h"
#include "fuzz/fuzz_banks.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!fuzz_banks::start()) return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<uint8_t> in(data, data + size);
    ml_observe *set = nullptr;
    ml_error_stack *e = ml_trans_observe_deserialise(size, in.empty() ? nullptr : in.data(), &set);
    if (e != nullptr) {
        if (size % ML_TRANS_OBSERVE_RECORD == 0) abort();
        ml_error_stack_destroy(e);
        return 0;
    }
    if (ml_observe_count(set) != size / ML_TRANS_OBSERVE_RECORD) abort();
    for (uint32_t i = 0; i < set->value_count; ++i) {
        ml_observe_value v;
        memcpy(&v, static_cast<uint8_t *>(array_get_data(set->values)) + i * sizeof v, sizeof v);
        if (strnlen(v.description, sizeof v.description) == sizeof v.description) abort();
        if (strnlen(v.value, sizeof v.value) == sizeof v.value) abort();
    }
    ml_observe_destroy(set);
    return 0;
}
