// Verification: the context and the rules every phase shares (see the
// header).
#include "blockpool/store/maint/bp_verify.h"

#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/store/cluster/bp_cluster.h"
#include "common/runtime/ml_error_stack.h"

// Sorts results into soft errors, which concern one BLOB or cluster and let a phase carry on, and
// hard ones, which end it. No error counts as not soft, so callers that stop on a hard error must
// test for null first.
bool bp_verify_is_soft_error(const ml_error_stack *error) {
    const int32_t code = ml_error_stack_code_or_zero(error);
    return code == BP_ERROR_BLOB_NOT_FOUND || code == BP_ERROR_CORRUPT;
}

void bp_verify_take_rebuilt(const bp_verify_context_t *context, bp_cluster_t *cluster) {
    // The order of the tests matters: without a record to fill, the mark is not taken and stays
    // for a later run.
    if (context->rebuilt == nullptr || cluster == nullptr || !bp_cluster_take_rebuilt(cluster)) return;
    std::lock_guard<std::mutex> g(context->rebuilt->mutex);
    // A set, so a cluster taken twice in a run is listed once.
    context->rebuilt->clusters.insert(bp_cluster_get_number(cluster));
}

void bp_verify_count_index_repairs(const bp_verify_context_t *context, uint64_t bad_link_cycles,
                                   uint64_t missing_link_clusters) {
    if (context->rebuilt == nullptr) return;
    std::lock_guard<std::mutex> g(context->rebuilt->mutex);
    context->rebuilt->bad_link_cycles += bad_link_cycles;
    context->rebuilt->missing_link_clusters += missing_link_clusters;
}

void bp_verify_count_given_back(const bp_verify_context_t *context) {
    if (context->rebuilt == nullptr) return;
    std::lock_guard<std::mutex> g(context->rebuilt->mutex);
    context->rebuilt->given_back_clusters++;
}

ml_error_stack *bp_verify_merge_errors(ml_error_stack *first, ml_error_stack *second) {
    if (first == nullptr) return second;
    if (second == nullptr) return first;
    // Takes over both errors. Corrupt then a hard error returns the hard one; corrupt then not
    // found, or two hard errors, keep the first.
    if (bp_verify_is_soft_error(first) && !bp_verify_is_soft_error(second)) {
        ml_error_stack_destroy(first);
        return second;
    }
    ml_error_stack_destroy(second);
    return first;
}

ml_error_stack *bp_verify_refuse_analysis_pool(bp_blockpool_t *blockpool) {
    return bp_error_refuse_analysis_pool(bp_blockpool_get_settings(blockpool), "#E06C2124", "Verify");
}

std::string bp_verify_tag_text(const uint8_t *tag, uint64_t length) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (uint64_t i = 0; i < length; i++) {
        // High half first, two digits a byte: 0x3A gives "3A". A length of 0 gives empty text.
        out += digits[tag[i] >> 4];
        out += digits[tag[i] & 15];
    }
    return out;
}
