// Blocklet hash (see the header).
#include "blockpool/parse/bp_blocklet_hash.h"

#include <string.h>

#include "blockpool/core/bp_error.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"

namespace {
// Builds, compares and packs digest values held in a fixed-size struct. Initialise brings a struct
// into a usable state and create does the same on the heap; set then replaces the value in place,
// while serialise and deserialise convert to and from a length-prefixed form. Initialise stamps
// two marker fields and finalise overwrites them, so check can tell a live struct from one that
// was finalised. A width passed in is tested against the limit before bytes are copied.
bool width_ok(uint64_t width) {
    if (width > BP_BLOCKLET_HASH_MAX_WIDTH) {
        ML_FAIL("Blocklet hash width larger than maximum hash width.");
        return false;
    }
    return true;
}
}  // namespace

bp_blocklet_hash *bp_blocklet_hash_create(const uint8_t *bytes, uint64_t width) {
    auto *h = new bp_blocklet_hash();
    bp_blocklet_hash_initialise(h, bytes, width);
    return h;
}

void bp_blocklet_hash_initialise(bp_blocklet_hash *h, const uint8_t *bytes, uint64_t width) {
    h->magic1 = BP_BLOCKLET_HASH_MAGIC1;
    h->magic2 = BP_BLOCKLET_HASH_MAGIC2;
    memset(h->hash, 0, sizeof h->hash);
    // Width stays 0 until the argument passes the test, so a rejected width leaves an empty hash
    // with intact markers.
    h->width = 0;
    if (!width_ok(width)) return;
    h->width = width;
    if (bytes) memcpy(h->hash, bytes, width);
}

void bp_blocklet_hash_set(bp_blocklet_hash *h, const uint8_t *bytes, uint64_t width) {
    bp_blocklet_hash_check(h);
    if (!width_ok(width)) return;
    // Clears the tail a shorter value would leave behind: going from 32 to 20 bytes zeroes bytes
    // 20 to 31. Without it, key could pick up stale bytes once the width falls below 8.
    if (width < h->width) memset(h->hash + width, 0, h->width - width);
    if (bytes) memcpy(h->hash, bytes, width);
    else memset(h->hash, 0, width);
    h->width = width;
}

void bp_blocklet_hash_copy(bp_blocklet_hash *d, const bp_blocklet_hash *s) {
    // Only the source is checked, so the destination may be uninitialised; the assignment brings
    // the markers along.
    bp_blocklet_hash_check(s);
    *d = *s;
}

bool bp_blocklet_hash_equal(const bp_blocklet_hash *a, const bp_blocklet_hash *b) {
    return a->width == b->width && memcmp(a->hash, b->hash, a->width) == 0;
}

const uint8_t *bp_blocklet_hash_data(const bp_blocklet_hash *h) { return h->hash; }
uint64_t bp_blocklet_hash_width(const bp_blocklet_hash *h) { return h->width; }
uint64_t bp_blocklet_hash_key(const bp_blocklet_hash *h) {
    uint64_t key;
    // A hash narrower than 8 bytes still gives a defined key, because the bytes past its width are
    // zero.
    memcpy(&key, h->hash, sizeof key);
    return key;
}
uint64_t bp_blocklet_hash_serialised_length(const bp_blocklet_hash *h) { return h->width + 1; }

void bp_blocklet_hash_serialise(const bp_blocklet_hash *h, uint8_t *buffer, uint64_t expected) {
    bp_blocklet_hash_check(h);
    if (h->width + 1 != expected) {
        ML_FAIL("Unexpected serialised length.");
        return;
    }
    buffer[0] = uint8_t(h->width);
    memcpy(buffer + 1, h->hash, h->width);
}

ml_error_stack *bp_blocklet_hash_deserialise(bp_blocklet_hash *h, const uint8_t *buffer,
                                             uint64_t available, uint64_t *used) {
    *used = 0;
    // The emptiness test must come before buffer[0] is read. A width byte of 20 needs 21 available
    // bytes.
    if (available < 1 || available < uint64_t(buffer[0]) + 1) {
        ml_error_stack *e =
            ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Internal reference #%s.", "79EC6EB3");
        ml_error_stack_push(e, "Given buffer is too small for deserialized blocklet object, need to "
                               "increase buffer size.");
        return e;
    }
    const uint64_t width = buffer[0];
    if (width > BP_BLOCKLET_HASH_MAX_WIDTH)
        return ml_error_stack_create(BP_ERROR_CORRUPT,
                                     "Blocklet hash width %llu larger than maximum hash width.",
                                     (unsigned long long)width);
    bp_blocklet_hash_initialise(h, buffer + 1, width);
    *used = width + 1;
    return nullptr;
}

void bp_blocklet_hash_finalise(bp_blocklet_hash *h) {
    h->magic1 = BP_BLOCKLET_HASH_DEAD1;
    h->magic2 = BP_BLOCKLET_HASH_DEAD2;
}

void bp_blocklet_hash_destroy(bp_blocklet_hash *h) {
    if (!h) return;
    bp_blocklet_hash_check(h);
    bp_blocklet_hash_finalise(h);
    delete h;
}

void bp_blocklet_hash_check(const bp_blocklet_hash *h) {
    if (!h) ML_FAIL("Blocklet hash is NULL.");
    else if (h->magic1 != BP_BLOCKLET_HASH_MAGIC1) ML_FAIL("Incorrect starting magic number.");
    else if (h->magic2 != BP_BLOCKLET_HASH_MAGIC2) ML_FAIL("Incorrect end magic number.");
}
