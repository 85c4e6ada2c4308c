// A cluster body from disk whose header is lost: the reconstruction must
// rebuild a header that passes the full check, whose every slot reads back
// or fails with code 6, and must never assert. Input: one body (the pool is
// the first byte modulo 4; the body is the rest).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_reconstruct.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "fuzz/cluster_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    cluster_fuzz::pool(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    cluster_fuzz::Pool &p = cluster_fuzz::pool(data[0]);
    bp_cluster_body_t *body = nullptr;
    ml_error_stack *e = bp_cluster_body_create_sized("F", size - 1, &body);
    if (e != nullptr) abort();
    if (size > 1) memcpy(body->data, data + 1, size - 1);
    bp_cluster_t *c = bp_cluster_create(1, false, p.settings, p.states);
    e = bp_cluster_reconstruct_header(nullptr, 77, body, c, nullptr);
    if (e != nullptr) {
        // Only memory or termination may end a reconstruction; the body is
        // still the caller's.
        if (ml_error_stack_code(e) == 6) abort();
        ml_error_stack_destroy(e);
        bp_cluster_body_destroy(body);
        bp_cluster_destroy(c);
        return 0;
    }
    if (bp_cluster_check_text(c, ML_CHECK_THOROUGH) != nullptr) abort();
    std::vector<uint8_t> buffer(40000);
    for (uint32_t i = 0; i < bp_cluster_get_blocklet_count(c); i++) {
        e = bp_cluster_get_blocklet_data(c, nullptr, nullptr, i, buffer.data(), buffer.size(), nullptr);
        if (e != nullptr) {
            if (ml_error_stack_code(e) != 6) abort();
            ml_error_stack_destroy(e);
        }
    }
    bp_cluster_destroy(c);
    return 0;
}
