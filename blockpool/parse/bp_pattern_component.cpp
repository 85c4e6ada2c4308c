// The pattern blocklet matcher as a store component: built at open, freed
// at close.
#include "blockpool/parse/bp_pattern_component.h"

#include "blockpool/core/bp_settings.h"
#include "common/runtime/ml_error_stack.h"

namespace {

// Ties the pattern matcher to the life of a pool: open builds it from the pool's settings into the
// component state, the getter hands it out read-only, and close destroys it. Having no matcher is
// not an error: open then leaves the state null and still returns no error.
ml_error_stack *pattern_open(bp_blockpool_t *pool, ml_log *, void **state) {
    *state = nullptr;
    if (bp_settings_get_integer(pool->settings, BP_SETTINGS_BLOB_STORES_FULL_HASH) != 1) return nullptr;
    int64_t length = bp_settings_get_integer(pool->settings, BP_SETTINGS_MAXIMUM_BLOCKLET_LENGTH);
    // Lengths from 1 to 0x1000000 (16777216) pass, so the narrowing to 32 bits below loses
    // nothing.
    if (length <= 0 || length > 0x1000000) return nullptr;
    *state = bp_pattern_blocklet_matcher_create(uint32_t(length), bp_settings_get_signature_id(pool->settings));
    return nullptr;
}

ml_error_stack *pattern_close(bp_blockpool_t *, void *state, ml_log *) {
    if (state != nullptr) bp_pattern_blocklet_matcher_destroy(static_cast<bp_pattern_blocklet_matcher *>(state));
    return nullptr;
}

}  // namespace

const bp_blockpool_component bp_pattern_component = {"pattern matcher", nullptr, pattern_open, nullptr,
                                                     pattern_close};

// The cast is unchecked: the state under this component id must be the one pattern_open stored.
const bp_pattern_blocklet_matcher *bp_blockpool_get_pattern_matcher(const bp_blockpool_t *pool) {
    return static_cast<const bp_pattern_blocklet_matcher *>(
        bp_blockpool_get_component_state(pool, BP_COMPONENT_BLOCKLET_PARSER));
}
