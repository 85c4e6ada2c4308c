// A cluster header log entry from disk: the summary and table checks must
// refuse damage by name, and a load of what they pass must either fail with
// code 6 or give a cluster that passes the full check and whose serialised
// table loads back and serialises to the same bytes. Input: one entry; its
// length picks the pool when it is an entry size, else the length modulo 4
// does and the entry is cut or padded.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "blockpool/store/cluster/bp_cluster.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "fuzz/cluster_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    cluster_fuzz::pool(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    unsigned which = unsigned(size % 4);
    for (unsigned i = 0; i < 4; i++) {
        cluster_fuzz::Pool &p = cluster_fuzz::pool(i);
        if (bp_cluster_header_serialised_size(p.settings, p.states) == size) which = i;
    }
    cluster_fuzz::Pool &p = cluster_fuzz::pool(which);
    uint64_t entry_size = bp_cluster_header_serialised_size(p.settings, p.states);
    std::vector<uint8_t> entry(entry_size, 0);
    memcpy(entry.data(), data, size < entry_size ? size : entry_size);
    const char *part = nullptr;
    uint32_t number = bp_cluster_check_serialised_header(p.settings, p.states, nullptr, entry.data() + 64, &part);
    if (number == 0) {
        if (part == nullptr) abort();
        return 0;
    }
    bp_cluster_t *c = bp_cluster_create(1, false, p.settings, p.states);
    ml_error_stack *e = bp_cluster_load_header(c, entry.data() + 64);
    if (e != nullptr) {
        if (ml_error_stack_code(e) != 6) abort();
        ml_error_stack_destroy(e);
    } else {
        if (bp_cluster_check_text(c, ML_CHECK_THOROUGH) != nullptr) abort();
        // Bytes past the rows the digest covers (unused slots) are not
        // carried: what a load gives must serialise to a fixed point.
        std::vector<uint8_t> again(entry_size - 64);
        bp_cluster_serialise_header(c, again.data());
        bp_cluster_t *c2 = bp_cluster_create(1, false, p.settings, p.states);
        ml_error_stack *e2 = bp_cluster_load_header(c2, again.data());
        if (e2 != nullptr) abort();
        std::vector<uint8_t> twice(entry_size - 64);
        bp_cluster_serialise_header(c2, twice.data());
        if (memcmp(again.data() + 104, twice.data() + 104, entry_size - 168) != 0) abort();
        bp_cluster_destroy(c2);
    }
    bp_cluster_destroy(c);
    return 0;
}
