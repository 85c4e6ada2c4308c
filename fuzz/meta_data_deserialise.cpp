// Metadata from a stored META_DATA blocklet: the list check and the array's
// deserialise must refuse bad input with an error, never assert; what they
// accept must be records in stream order without overlaps, whose regions
// filter out of and insert back into a stream without change. Input: a split
// byte, then the bytes of two blocklets (cut at the split byte's share).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "blockpool/parse/bp_meta_data.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/usebanks.h"
#include "fuzz/fuzz_banks.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!fuzz_banks::start()) return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    size_t cut = size_t(data[0]) * (size - 1) / 255;
    const uint8_t *body = data + 1;
    bp_meta_data_is_serialised_list(body, size - 1);
    bp_meta_data_array *a = bp_meta_data_array_create();
    bool ok = true;
    for (auto [p, n] : {std::pair{body, cut}, std::pair{body + cut, size - 1 - cut}}) {
        if (ml_error_stack *e = bp_meta_data_array_deserialise(a, p, n)) {
            ml_error_stack_destroy(e);
            ok = false;
            break;
        }
    }
    const uint64_t count = bp_meta_data_array_count(a);
    if (ok && count > 0) {
        const uint64_t start = bp_meta_data_array_get(a, 0)->offset;
        uint64_t end = start;
        for (uint64_t i = 0; i < count; i++) {
            const bp_meta_data *r = bp_meta_data_array_get(a, i);
            if (r->offset < end && i > 0) abort();  // out of order or overlapping
            end = r->offset + r->length;
        }
        if (end - start <= (1u << 20)) {
            std::vector<uint8_t> stream(end - start), filtered(end - start);
            for (size_t i = 0; i < stream.size(); i++) stream[i] = uint8_t(i * 13);
            for (uint64_t i = 0; i < count; i++) {
                const bp_meta_data *r = bp_meta_data_array_get(a, i);
                if (r->length) memcpy(stream.data() + (r->offset - start), r->data, r->length);
            }
            uint64_t n = 0;
            bp_meta_data_array_filter(a, stream.data(), start, stream.size(), filtered.data(),
                                      filtered.size(), &n);
            bp_meta_data_array_insert(a, 0, filtered.data(), start, stream.size());
            if (filtered != stream) abort();
        }
    }
    bp_meta_data_array_destroy(a);
    return 0;
}
