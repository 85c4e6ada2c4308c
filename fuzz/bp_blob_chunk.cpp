// A blocklet-list chunk from disk, read as every row shape a BLOB may have
// (hash widths 8, 16, 32 and 64, plain and extended rows): each read answers
// error 6 and leaves the list empty, or gives rows that write back to the
// very same chunk bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "blockpool/store/blob/bp_blob_blocklet.h"
#include "common/runtime/ml_error_stack.h"
#include "fuzz/fuzz_banks.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_banks::start(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_banks::start(true);
    for (uint64_t w : {8, 16, 32, 64}) {
        for (bool extended : {false, true}) {
            bp_blob_blocklet_list_t *l = bp_blob_blocklet_list_create(w, extended);
            ml_error_stack *e = bp_blob_blocklet_list_read_chunk(l, data, size);
            if (e != nullptr) {
                if (ml_error_stack_code(e) != 6 || bp_blob_blocklet_list_get_count(l) != 0) abort();
                ml_error_stack_destroy(e);
            } else {
                std::vector<uint8_t> again = bp_blob_blocklet_list_write_chunk(l);
                if (again.size() != size || memcmp(again.data(), data, size) != 0) abort();
            }
            bp_blob_blocklet_list_destroy(l);
        }
    }
    return 0;
}
