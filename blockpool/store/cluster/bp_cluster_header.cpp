// Cluster header (see the header file): the table, the linear-probing key map
// beside it, the modified state, reference-count changes with their
// statistics and tenure, and the header summary.
#include "blockpool/store/cluster/bp_cluster_header.h"

#include <string.h>

#include "blockpool/store/cluster/bp_cluster_internal.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_statistics.h"
#include "common/containers/hash_table.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_byte_order.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/rope.h"
#include "common/transforms/signature.h"

using namespace bp_cluster_internal;

namespace {

// Describes one cluster in memory by pairing a blocklet table with a map from hash key to slot,
// and both must change together. Additions go to the table first, then to the map, and then mark
// the header modified. Increments and decrements of a reference count work out a new value and
// pass it to bp_cluster_header_set_reference_count, which moves the statistics before it writes
// the table. Setting values are read once at creation and kept in the header. No function here
// takes a lock, so callers must keep changes to one header from overlapping.
void set_from_settings(bp_cluster_header_t *h) {
    h->signature_id = bp_settings_get_signature_id(h->settings);
    h->compression_function = bp_settings_get_integer(h->settings, BP_SETTINGS_COMPRESSION_FUNCTION);
    int64_t tenure = bp_settings_get_integer(h->settings, BP_SETTINGS_BLOCKLET_TENURE_THRESHOLD);
    // Clamps the setting to 32 bits: -5 becomes 0 and 5000000000 becomes 4294967295. With a
    // threshold of 0 each count is already at the threshold, so increments and decrements leave it
    // alone.
    h->tenure_threshold = static_cast<uint32_t>(tenure < 0 ? 0 : tenure > 0xFFFFFFFFLL ? 0xFFFFFFFFLL : tenure);
    h->compact_suspect =
        bp_settings_get_integer(h->settings, BP_SETTINGS_COMPACT_BLOCKLETS_WITH_SUSPECT_REFERENCES) == 1;
}

void mark_header_modified(bp_cluster_header_t *h) {
    // The clean bit has to go when another bit is set: 0x01 becomes 0x02, and 0x04 becomes 0x06.
    h->modified = static_cast<uint8_t>((h->modified & ~BP_CLUSTER_MODIFIED_CLEAN) | BP_CLUSTER_MODIFIED_HEADER);
}

// Used where a key is already in the map and only its slot number changes. New keys go through
// hash_table_add instead, whose result reveals a duplicate.
void put_key(bp_cluster_header_t *h, uint64_t key, uint32_t slot) { hash_table_put(h->key_map, &key, &slot); }

// Applies the statistics of a count change of one slot (Algorithms, step 3).
void change_statistics(bp_cluster_header_t *h, ml_log *log, bp_statistics_t *st, uint32_t slot, uint32_t old_count,
                       uint32_t new_count, bp_statistics_operation_t *operation) {
    bp_cluster_blocklet_t r;
    bp_cluster_blocklets_get_blocklet(h->table, slot, &r);
    uint32_t t = h->tenure_threshold;
    if (st != nullptr) {
        // Only crossing the threshold counts. With t = 10, a change from 9 to 10 adds the blocklet
        // to the tenure figures, 10 to 9 takes it out, and 10 to 12 does neither.
        if (old_count < t && t <= new_count) {
            bp_statistics_add2(st, log, STAT_TENURE_BLOCKLETS, 1, STAT_TENURE_BYTES, r.length);
        } else if (old_count >= t && t > new_count) {
            // The length is widened before the minus sign, since negating an unsigned value would
            // wrap to a large positive one.
            bp_statistics_add2(st, log, STAT_TENURE_BLOCKLETS, -1, STAT_TENURE_BYTES, -int64_t(r.length));
        }
    }
    // The remaining figures depend only on whether the blocklet is referenced at all: 2 to 5 stops
    // here, while 0 to 1 and 1 to 0 go on.
    if ((old_count == 0) == (new_count == 0)) return;
    bool compressed = (r.flags & BP_CLUSTER_BLOCKLET_COMPRESSED) != 0;
    int64_t pre = int64_t(r.data_length) + 4;
    // With data_length 1000, pre is 1004. A compressed blocklet with serialised_length 600 has
    // post 600; an uncompressed one has post 1004.
    int64_t post = compressed ? int64_t(r.serialised_length) : pre;
    if (st != nullptr) {
        // One list serves both directions. When the count falls to 0 the sign is -1, so the data
        // figures go down and the deleted figures, listed with negative amounts, go up.
        int sign = new_count != 0 ? 1 : -1;
        // A compressed, budget limited copy that comes back from 0 fills 14 pairs, the largest
        // case. More than two further pairs would need a larger array.
        bp_statistics_pair pairs[16];
        size_t k = 0;
        auto add = [&](uint32_t id, int64_t amount) { pairs[k++] = {id, sign * amount}; };
        if (r.flags & BP_CLUSTER_BLOCKLET_BUDGET_LIMITED) {
            add(STAT_BUDGET_LIMITED_BLOCKLETS, 1);
            add(STAT_BUDGET_LIMITED_BYTES, r.length);
        }
        if (compressed) {
            add(STAT_COMPRESS_BLOCKLETS, 1);
            add(STAT_COMPRESS_INPUT_BYTES, pre);
            add(STAT_COMPRESS_OUTPUT_BYTES, r.serialised_length);
        }
        add(STAT_DATA_BLOCKLETS, 1);
        add(STAT_DATA_BYTES, r.length);
        add(STAT_DELETED_BLOCKLETS, -1);
        add(STAT_DELETED_BYTES, -int64_t(r.serialised_length));
        if (r.flags & BP_CLUSTER_BLOCKLET_COPY) {
            add(STAT_DUPLICATE_BLOCKLETS, 1);
            add(STAT_DUPLICATE_BYTES, r.length);
        }
        add(STAT_SERIALISED_PRE_DATA_BYTES, pre);
        add(STAT_SERIALISED_POST_DATA_BYTES, post);
        // Bypasses the sign because this figure only rises: a later fall to 0 does not take the
        // resurrection back.
        if (old_count == 0) pairs[k++] = {STAT_RESURRECTED_BLOCKLETS, 1};
        bp_statistics_add_pairs(st, log, pairs, k);
    }
    // Lies outside the st test, so the operation still receives the sizes of a blocklet that lost
    // its last reference when no statistics are passed.
    if (new_count == 0 && operation != nullptr) {
        bp_statistics_operation_add(operation, 0, uint64_t(pre), uint64_t(post));
    }
}

}  // namespace

void bp_cluster_header_check(const bp_cluster_header_t *h) {
    // The null test must come first, because the other two read through the pointer.
    if (h == nullptr) ML_FAIL("Cluster header is NULL.");
    else if (h->magic1 != BP_CLUSTER_HEADER_MAGIC1) ML_FAIL("Cluster header MAG1.");
    else if (h->magic2 != BP_CLUSTER_HEADER_MAGIC2) ML_FAIL("Cluster header MAG2.");
}

bp_cluster_header_t *bp_cluster_header_create(uint32_t number, const bp_settings_t *settings, bp_states_t *states) {
    auto *h = new bp_cluster_header_t();
    // The marks must be in place before bp_cluster_header_reinitialise below, which checks them.
    h->magic1 = BP_CLUSTER_HEADER_MAGIC1;
    h->magic2 = BP_CLUSTER_HEADER_MAGIC2;
    h->settings = settings;
    h->states = states;
    h->table = bp_cluster_blocklets_create(settings, states);
    // The table has to exist first because its capacity sizes the map. The widths 8 and 4 are
    // those of the uint64_t key and the uint32_t slot.
    h->key_map = hash_table_create_lazy(HASH_TABLE_LINEAR, bp_cluster_blocklets_get_capacity(h->table), 8, 4);
    set_from_settings(h);
    bp_cluster_header_reinitialise(h, states, number);
    return h;
}

// Turns an existing header into an empty, clean one for another cluster number. The table and map
// are emptied rather than replaced, and the values taken from the settings stay as they were read
// at creation.
void bp_cluster_header_reinitialise(bp_cluster_header_t *h, bp_states_t *states, uint32_t number) {
    bp_cluster_header_check(h);
    h->states = states;
    h->number = number;
    h->integrity_tag = static_cast<uint32_t>(bp_states_get(states, BP_STATES_INTEGRITY_TAG));
    h->generation = 0;
    h->modified = BP_CLUSTER_MODIFIED_CLEAN;
    bp_cluster_blocklets_reset(h->table);
    hash_table_clear(h->key_map);
}

// Empties the table and map together but keeps the number, tag, generation and modified state, so
// a caller that wants the change recorded must mark the header itself.
void bp_cluster_header_clear(bp_cluster_header_t *h) {
    bp_cluster_header_check(h);
    bp_cluster_blocklets_reset(h->table);
    hash_table_clear(h->key_map);
}

// Overwrites the destination with the source, its modified bits included. Each header keeps its
// own table and map objects; their contents are copied, so the two can later be changed and
// destroyed separately.
void bp_cluster_header_copy(bp_cluster_header_t *dst, const bp_cluster_header_t *src) {
    bp_cluster_header_check(dst);
    bp_cluster_header_check(src);
    if (dst == src) {
        ML_FAIL("Source and destination are the same!");
        return;
    }
    dst->modified = src->modified;
    dst->number = src->number;
    dst->integrity_tag = src->integrity_tag;
    dst->generation = src->generation;
    dst->settings = src->settings;
    dst->states = src->states;
    dst->signature_id = src->signature_id;
    dst->compression_function = src->compression_function;
    dst->tenure_threshold = src->tenure_threshold;
    dst->compact_suspect = src->compact_suspect;
    bp_cluster_blocklets_copy(dst->table, src->table);
    hash_table_assign(dst->key_map, src->key_map);
}

// Accepts null. The header owns its table and key map and frees both; the settings and states are
// borrowed and stay.
void bp_cluster_header_destroy(bp_cluster_header_t *h) {
    if (h == nullptr) return;
    bp_cluster_header_check(h);
    bp_cluster_blocklets_destroy(h->table);
    hash_table_destroy(h->key_map);
    h->magic1 = BP_CLUSTER_HEADER_DEAD1;
    h->magic2 = BP_CLUSTER_HEADER_DEAD2;
    delete h;
}

uint64_t bp_cluster_header_get_memory_size(const bp_cluster_header_t *h) {
    bp_cluster_header_check(h);
    return hash_table_get_memory_size(h->key_map) + bp_cluster_blocklets_get_memory_size(h->table) + sizeof(*h);
}

uint64_t bp_cluster_header_serialised_size(const bp_settings_t *s, bp_states_t *st) {
    return bp_cluster_blocklets_serialised_size(s, st);
}
uint32_t bp_cluster_header_capacity(const bp_settings_t *s, bp_states_t *st) {
    return bp_cluster_blocklets_capacity(s, st);
}

// The plain getters from here on read without bp_cluster_header_check, so they need a live header.
uint32_t bp_cluster_header_get_number(const bp_cluster_header_t *h) { return h->number; }
// The table still belongs to the header. Adding or moving slots directly through this pointer
// would leave the key map and the modified state behind.
bp_cluster_blocklets_t *bp_cluster_header_get_blocklets(const bp_cluster_header_t *h) { return h->table; }
uint32_t bp_cluster_header_get_blocklet_count(const bp_cluster_header_t *h) {
    return bp_cluster_blocklets_get_count(h->table);
}
uint32_t bp_cluster_header_get_capacity(const bp_cluster_header_t *h) {
    return bp_cluster_blocklets_get_capacity(h->table);
}
uint32_t bp_cluster_header_get_compacted_count(const bp_cluster_header_t *h) {
    return bp_cluster_blocklets_get_compacted_count(h->table);
}
uint32_t bp_cluster_header_get_corrupt_count(const bp_cluster_header_t *h) {
    return bp_cluster_blocklets_get_corrupt_count(h->table);
}
void bp_cluster_header_get_blocklet(const bp_cluster_header_t *h, uint32_t slot, bp_cluster_blocklet_t *r) {
    bp_cluster_blocklets_get_blocklet(h->table, slot, r);
}
void bp_cluster_header_get_compacted(const bp_cluster_header_t *h, uint32_t i, bp_cluster_blocklet_t *r) {
    bp_cluster_blocklets_get_compacted(h->table, i, r);
}
uint8_t bp_cluster_header_get_modified_state(const bp_cluster_header_t *h) { return h->modified; }
bool bp_cluster_header_is_modified(const bp_cluster_header_t *h) { return h->modified != BP_CLUSTER_MODIFIED_CLEAN; }

void bp_cluster_header_set_modified(bp_cluster_header_t *h, uint8_t bits) {
    bp_cluster_header_check(h);
    // Clean cannot be added as a bit; bp_cluster_header_clear_modified is the way back to it.
    if (bits == BP_CLUSTER_MODIFIED_CLEAN) {
        ML_FAIL("Bad modified type.");
        return;
    }
    // Bits accumulate: 0x04 on a clean header gives 0x04, and 0x02 after that gives 0x06.
    h->modified = static_cast<uint8_t>(bits | (h->modified & ~BP_CLUSTER_MODIFIED_CLEAN));
}

void bp_cluster_header_clear_modified(bp_cluster_header_t *h) {
    bp_cluster_header_check(h);
    h->modified = BP_CLUSTER_MODIFIED_CLEAN;
}

uint32_t bp_cluster_header_get_integrity_tag(const bp_cluster_header_t *h) { return h->integrity_tag; }
uint64_t bp_cluster_header_get_generation(const bp_cluster_header_t *h) { return h->generation; }
int64_t bp_cluster_header_get_compression_function(const bp_cluster_header_t *h) {
    return h->compression_function;
}
bool bp_cluster_header_take_corrupt_marker(bp_cluster_header_t *h) {
    return bp_cluster_blocklets_take_corrupt_marker(h->table);
}

uint32_t bp_cluster_header_get_unreferenced_count(const bp_cluster_header_t *h) {
    return bp_cluster_blocklets_get_unreferenced_count(h->table, !h->compact_suspect);
}
uint64_t bp_cluster_header_get_unreferenced_length(const bp_cluster_header_t *h) {
    return bp_cluster_blocklets_get_unreferenced_length(h->table, !h->compact_suspect);
}
bool bp_cluster_header_is_referenced(const bp_cluster_header_t *h, uint32_t slot) {
    return bp_cluster_blocklets_is_referenced(h->table, slot, h->compact_suspect);
}

// Matches on the key alone, so different hashes with the same key look alike here. Returns -1 when
// the key is absent; the signed 64-bit result has room for that beside each 32-bit slot.
int64_t bp_cluster_header_find_blocklet_key(const bp_cluster_header_t *h, uint64_t key) {
    bp_cluster_header_check(h);
    const void *v = hash_table_find(h->key_map, &key);
    if (v == nullptr) return -1;
    uint32_t slot;
    memcpy(&slot, v, 4);
    // Catches a map entry that points past the table, which means the two have fallen out of step.
    if (slot >= bp_cluster_blocklets_get_count(h->table)) {
        ML_FAIL("Out of bounds.");
        return -1;
    }
    return slot;
}

int64_t bp_cluster_header_find_blocklet(const bp_cluster_header_t *h, const uint8_t *hash) {
    uint64_t key = 0;
    uint32_t width = h->table->h;
    uint8_t k[8] = {};
    // The key is the first 8 bytes of the hash, padded with zeros when the hash is shorter. It
    // must equal what bp_cluster_blocklets_get_hash_key yields, since that is what the map stores.
    memcpy(k, hash, width < 8 ? width : 8);
    memcpy(&key, k, 8);
    int64_t slot = bp_cluster_header_find_blocklet_key(h, key);
    if (slot < 0) return -1;
    // An equal key proves only the leading bytes. With a width of 20, this comparison settles the
    // other 12.
    if (memcmp(bp_cluster_blocklets_get_hash(h->table, uint32_t(slot)), hash, width) != 0) return -1;
    return slot;
}

// Appends a blocklet at the slot equal to the old count and enters its key in the map. The
// starting reference count is stored as given, and no statistics move here.
void bp_cluster_header_add_blocklet(bp_cluster_header_t *h, uint32_t data_length, uint32_t length, uint32_t offset,
                                    uint32_t serialised_length, const uint8_t *hash, uint32_t flags,
                                    uint32_t reference_count) {
    bp_cluster_header_check(h);
    uint32_t slot = bp_cluster_blocklets_get_count(h->table);
    bp_cluster_blocklets_add(h->table, reference_count, data_length, length, offset, serialised_length, flags, hash);
    // If the table did not take the blocklet, its count has not grown, so there is no slot to map
    // and the header stays as it was.
    if (bp_cluster_blocklets_get_count(h->table) != slot + 1) return;
    uint64_t key = bp_cluster_blocklets_get_hash_key(h->table, slot);
    if (!hash_table_add(h->key_map, &key, &slot)) ML_FAIL("Blocklet already present in map.");
    mark_header_modified(h);
}

void bp_cluster_header_add_placeholder(bp_cluster_header_t *h, uint32_t data_length, uint32_t length,
                                       uint32_t offset, const uint8_t *hash, uint32_t flags,
                                       uint32_t reference_count) {
    // A placeholder stands for a blocklet without body bytes: it is forced to be corrupt, cannot
    // be compacted, and is stored with a serialised length of 0.
    flags = (flags & ~BP_CLUSTER_BLOCKLET_COMPACTED) | BP_CLUSTER_BLOCKLET_CORRUPT;
    bp_cluster_header_add_blocklet(h, data_length, length, offset, 0, hash, flags, reference_count);
}

void bp_cluster_header_add_compacted(bp_cluster_header_t *h, uint32_t data_length, uint32_t length,
                                     const uint8_t *hash, uint32_t flags) {
    bp_cluster_header_check(h);
    bp_cluster_blocklets_add_compacted(h->table, data_length, length, flags, hash);
    mark_header_modified(h);
}

void bp_cluster_header_set_blocklet_flags(bp_cluster_header_t *h, uint32_t slot, uint32_t bits, bool set) {
    bp_cluster_header_check(h);
    uint32_t old = bp_cluster_blocklets_get_flags(h->table, slot);
    uint32_t flags = set ? (old | bits) : (old & ~bits);
    // Leaving early keeps an unchanged header from being marked modified. With old flags 0101 and
    // bits 0011, setting gives 0111 and clearing gives 0100.
    if (flags == old) return;
    bp_cluster_blocklets_set_flags(h->table, slot, flags);
    mark_header_modified(h);
}

void bp_cluster_header_set_integrity_tag(bp_cluster_header_t *h, uint32_t tag) {
    bp_cluster_header_check(h);
    if (h->integrity_tag == tag) return;
    h->integrity_tag = tag;
    mark_header_modified(h);
}

void bp_cluster_header_set_generation(bp_cluster_header_t *h, uint64_t generation) {
    bp_cluster_header_check(h);
    if (h->generation == generation) return;
    h->generation = generation;
    mark_header_modified(h);
}

void bp_cluster_header_set_reference_count(bp_cluster_header_t *h, ml_log *log, bp_statistics_t *st, uint32_t slot,
                                           uint32_t count, bp_statistics_operation_t *operation) {
    bp_cluster_header_check(h);
    // Made before the equality test, so the operation gets this call even when the count does not
    // change.
    if (operation != nullptr) bp_statistics_operation_add(operation, 0, 0, 0);
    uint32_t old = bp_cluster_blocklets_get_reference_count(h->table, slot);
    if (old == count) return;
    // Receives both the old and the new count, so it can tell which boundaries are crossed before
    // the table is written.
    change_statistics(h, log, st, slot, old, count, operation);
    bp_cluster_blocklets_set_reference_count(h->table, slot, count);
    mark_header_modified(h);
}

uint32_t bp_cluster_header_increment_reference_count(bp_statistics_t *st, ml_log *log, bp_cluster_header_t *h,
                                                     uint32_t slot, uint32_t increment) {
    bp_cluster_header_check(h);
    uint32_t t = h->tenure_threshold;
    uint32_t count = bp_cluster_blocklets_get_reference_count(h->table, slot);
    // A count at the threshold is frozen: later increments are not recorded, and the current value
    // is returned.
    if (count >= t) return count;
    // Added in 64 bits, because 1 + 0xFFFFFFFF would wrap to 0 in 32. With a threshold of 10, 8 +
    // 5 is cut to 10.
    uint64_t sum = uint64_t(count) + increment;
    uint32_t updated = sum >= t ? t : static_cast<uint32_t>(sum);
    bp_cluster_header_set_reference_count(h, log, st, slot, updated, nullptr);
    return updated;
}

uint32_t bp_cluster_header_decrement_reference_count(bp_statistics_t *st, ml_log *log, bp_cluster_header_t *h,
                                                     uint32_t slot, uint32_t decrement,
                                                     bp_statistics_operation_t *operation, bool *too_low) {
    bp_cluster_header_check(h);
    if (too_low != nullptr) *too_low = false;
    if (operation != nullptr) bp_statistics_operation_add(operation, 0, 0, 0);
    uint32_t count = bp_cluster_blocklets_get_reference_count(h->table, slot);
    // A count that reached the threshold no longer tells how many references there are, so it
    // cannot be counted down and stays where it is.
    if (count >= h->tenure_threshold) return count;
    uint32_t updated;
    // More references are being dropped than were recorded, for example 2 from a count of 1. The
    // count then stops at 0 instead of wrapping, and the caller learns of it through too_low.
    if (count < decrement) {
        rope *hex = bp_cluster_blocklets_format_hash(h->table, slot);
        BP_CLUSTER_LOG(log, LOG_WARNING,
                       "Cluster %u contains a blocklet with hash %s, whose reference count was too low. "
                       "Reference count was %u, decrement was %u. Flagged as suspect.",
                       h->number, rope_cstr(hex), count, decrement);
        rope_destroy(hex);
        if (too_low != nullptr) *too_low = true;
        // If this slot is already flagged, the pass over the whole table is skipped.
        if (!bp_cluster_blocklets_has_flags(h->table, slot, BP_CLUSTER_BLOCKLET_SUSPECT_REFERENCE)) {
            bp_cluster_header_mark_references_untrusted(h, log);
        }
        updated = 0;
    } else {
        updated = count - decrement;
    }
    bp_cluster_header_set_reference_count(h, log, st, slot, updated, operation);
    return updated;
}

// One wrong count casts doubt on the whole cluster, so each slot is flagged, and the shared state
// is then raised to 1.
void bp_cluster_header_mark_references_untrusted(bp_cluster_header_t *h, ml_log *log) {
    bp_cluster_header_check(h);
    uint32_t n = bp_cluster_blocklets_get_count(h->table);
    for (uint32_t i = 0; i < n; i++) {
        bp_cluster_header_set_blocklet_flags(h, i, BP_CLUSTER_BLOCKLET_SUSPECT_REFERENCE, true);
    }
    int64_t was = bp_states_get(h->states, BP_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT);
    // The compare and set lets only the caller that really changes the state write the warning,
    // even when several find bad counts at the same time.
    if (was != 1 && bp_states_compare_and_set(h->states, BP_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT, was, 1)) {
        BP_CLUSTER_LOG(log, LOG_WARNING,
                       "Cluster blocklet reference counts are now untrusted. It is possible data loss has already "
                       "occurred and there is a risk of future data loss until a \"blocklet_references\" or "
                       "\"blocklet_references_online\" verify is completed.");
    }
}

// Moves later slots down by one and puts the placeholder last, updating the caller's slot. With n
// = 5 and slot 1, old slots 2, 3 and 4 become 1, 2 and 3, and the placeholder becomes 4.
void bp_cluster_header_move_placeholder_to_end(bp_cluster_header_t *h, uint32_t *slot) {
    bp_cluster_header_check(h);
    uint32_t n = bp_cluster_blocklets_get_count(h->table);
    if (*slot >= n) {
        ML_FAIL("Blocklet index out of range.");
        return;
    }
    // Only a blocklet without data may move, because the offsets of the others are kept and no
    // body bytes are shifted.
    if (!bp_cluster_blocklets_is_corrupt_without_data(h->table, *slot)) {
        ML_FAIL("Not a placeholder blocklet.");
        return;
    }
    if (*slot == n - 1) return;
    // Taken here and put back at the end, so that rewriting slots does not change the marker.
    bool marker = bp_cluster_blocklets_take_corrupt_marker(h->table);
    bp_cluster_blocklet_t placeholder, r;
    bp_cluster_blocklets_get_blocklet(h->table, *slot, &placeholder);
    uint32_t placeholder_count = h->table->references[*slot];
    // Goes upwards so that slot i + 1 is read before the next round overwrites it. Each moved key
    // is pointed at its new slot at once.
    for (uint32_t i = *slot; i + 1 < n; i++) {
        bp_cluster_blocklets_get_blocklet(h->table, i + 1, &r);
        r.reference_count = h->table->references[i + 1];
        bp_cluster_blocklets_set_blocklet(h->table, i, &r);
        put_key(h, bp_cluster_blocklets_get_hash_key(h->table, i), i);
    }
    // Slot n - 2 now holds the blocklet that used to be last. It exists because the slot was below
    // n - 1, so n is at least 2.
    bp_cluster_blocklets_get_blocklet(h->table, n - 2, &r);
    // Places the empty placeholder at the end of the data: after a last blocklet at offset 300
    // with length 50, it gets offset 350.
    placeholder.offset = r.offset + r.serialised_length;
    placeholder.reference_count = placeholder_count;
    bp_cluster_blocklets_set_blocklet(h->table, n - 1, &placeholder);
    put_key(h, bp_cluster_blocklets_get_hash_key(h->table, n - 1), n - 1);
    *slot = n - 1;
    bp_cluster_blocklets_set_corrupt_marker(h->table, marker);
    mark_header_modified(h);
}

// Fills only the table and map; the number, tag, generation and modified state are left alone.
// After an error the table is loaded but the map is incomplete, so the header must not be used for
// lookups.
ml_error_stack *bp_cluster_header_deserialise(bp_cluster_header_t *h, const uint8_t *table, uint32_t count,
                                              uint32_t compacted_count) {
    bp_cluster_header_check(h);
    bp_cluster_blocklets_deserialise(h->table, table, count, compacted_count);
    hash_table_clear(h->key_map);
    for (uint32_t i = 0; i < bp_cluster_blocklets_get_count(h->table); i++) {
        uint64_t key = bp_cluster_blocklets_get_hash_key(h->table, i);
        if (!hash_table_add(h->key_map, &key, &i)) {
            return ml_error_stack_create(BP_ERROR_CORRUPT, "Blocklet already present in map.");
        }
    }
    return nullptr;
}

// Decides the marker of a header that replaces an old one. A marker already on the old header
// carries over; otherwise it is set only if corruption is new.
void bp_cluster_header_inherit_corrupt_marker(bp_cluster_header_t *h, bp_cluster_header_t *old) {
    bool old_marker = bp_cluster_blocklets_take_corrupt_marker(old->table);
    uint32_t n = bp_cluster_blocklets_get_count(h->table);
    // With no blocklets to compare, the old marker is kept as it was.
    if (n == 0) {
        bp_cluster_blocklets_set_corrupt_marker(h->table, old_marker);
        return;
    }
    if (old_marker) {
        bp_cluster_blocklets_set_corrupt_marker(h->table, true);
        return;
    }
    bool marker = false;
    for (uint32_t i = 0; i < n && !marker; i++) {
        if (!bp_cluster_blocklets_has_flags(h->table, i, BP_CLUSTER_BLOCKLET_CORRUPT)) continue;
        int64_t k = bp_cluster_header_find_blocklet_key(old, bp_cluster_blocklets_get_hash_key(h->table, i));
        // A corrupt slot counts as new if the old header lacked its key or held it without the
        // corrupt flag. One that was corrupt in both does not set the marker.
        if (k < 0 || !bp_cluster_blocklets_has_flags(old->table, uint32_t(k), BP_CLUSTER_BLOCKLET_CORRUPT)) {
            marker = true;
        }
    }
    bp_cluster_blocklets_set_corrupt_marker(h->table, marker);
}

std::vector<uint8_t> bp_cluster_header_get_unreferenced_hashes(const bp_cluster_header_t *h) {
    bp_cluster_header_check(h);
    std::vector<uint8_t> out;
    uint32_t width = h->table->h;
    // The product is formed in 64 bits so a large count times the width cannot wrap. Not indexed
    // slots are skipped below, so the result may be shorter than the reserve.
    out.reserve(uint64_t(bp_cluster_header_get_unreferenced_count(h)) * width);
    uint32_t n = bp_cluster_blocklets_get_count(h->table);
    for (uint32_t i = 0; i < n; i++) {
        if (bp_cluster_header_is_referenced(h, i)) continue;
        if (bp_cluster_blocklets_has_flags(h->table, i, BP_CLUSTER_BLOCKLET_NOT_INDEXED)) continue;
        const uint8_t *hash = bp_cluster_blocklets_get_hash(h->table, i);
        out.insert(out.end(), hash, hash + width);
    }
    return out;
}

// Searches from the last slot down and returns where the first referenced one ends, or 0 if there
// is none. This is the end of all referenced data as long as slots lie in offset order.
uint64_t bp_cluster_header_get_referenced_end(const bp_cluster_header_t *h) {
    bp_cluster_header_check(h);
    for (uint32_t i = bp_cluster_blocklets_get_count(h->table); i-- > 0;) {
        bool referenced = bp_cluster_blocklets_get_reference_count(h->table, i) != 0 ||
                          (h->compact_suspect &&
                           bp_cluster_blocklets_has_flags(h->table, i, BP_CLUSTER_BLOCKLET_SUSPECT_REFERENCE));
        if (referenced) {
            // Widened before adding, so an offset near the 32-bit limit does not wrap.
            return uint64_t(bp_cluster_blocklets_get_offset(h->table, i)) +
                   bp_cluster_blocklets_get_serialised_length(h->table, i);
        }
    }
    return 0;
}

// Derives the flags afresh from the table's counts on each call. One corrupt and one unreferenced
// blocklet give 0x10 | 0x02 = 0x12. The skip reuse and verified flags are not decided here.
uint8_t bp_cluster_header_get_cluster_flags(const bp_cluster_header_t *h) {
    bp_cluster_header_check(h);
    uint8_t f = 0;
    if (bp_cluster_blocklets_get_corrupt_count(h->table) != 0) f |= BP_CLUSTER_FLAG_CORRUPT;
    if (bp_cluster_blocklets_get_skipped_compression_count(h->table) != 0) f |= BP_CLUSTER_FLAG_SKIPPED_COMPRESSION;
    if (bp_cluster_blocklets_get_skipped_dedupe_count(h->table) != 0) f |= BP_CLUSTER_FLAG_SKIPPED_DEDUPE;
    if (bp_cluster_blocklets_get_rcvol_count(h->table) != 0) f |= BP_CLUSTER_FLAG_RCVOL;
    if (bp_cluster_header_get_unreferenced_count(h) != 0) f |= BP_CLUSTER_FLAG_SKIPPED_COMPACTION;
    return f;
}

bool bp_cluster_header_has_room(const bp_cluster_header_t *h, uint32_t additional, bool unreferenced_free) {
    return bp_cluster_blocklets_has_room(h->table, additional, unreferenced_free);
}

void bp_cluster_header_write_summary(const bp_cluster_header_t *h, uint32_t used_length, uint8_t *out) {
    bp_cluster_header_check(h);
    // Bytes 28 to 87 carry no field, but the digest covers them, so they must be zero for equal
    // headers to give equal summaries.
    memset(out, 0, BP_CLUSTER_SUMMARY_SIZE);
    ml_store_le32(out, h->number);
    ml_store_le32(out + 4, bp_cluster_blocklets_get_count(h->table));
    ml_store_le32(out + 8, h->integrity_tag);
    ml_store_le32(out + 12, bp_cluster_blocklets_get_compacted_count(h->table));
    ml_store_le64(out + 16, h->generation);
    ml_store_le32(out + 24, used_length);
    signature_t *sg = sg_create(9);
    // The digest covers the first 88 bytes and lands right behind them: 88 + 16 bytes of MD5 make
    // up the 104. It must come after all fields are stored.
    sg_digest(sg, out, 88, out + 88);
    sg_destroy(sg);
}

// The offsets mirror bp_cluster_header_write_summary, so a layout change must be made in both.
// Bytes from 28 on, the digest among them, are not read.
void bp_cluster_header_read_summary(const uint8_t *in, bp_cluster_summary_t *s) {
    s->number = ml_load_le32(in);
    s->count = ml_load_le32(in + 4);
    s->integrity_tag = ml_load_le32(in + 8);
    s->compacted_count = ml_load_le32(in + 12);
    s->generation = ml_load_le64(in + 16);
    s->used_length = ml_load_le32(in + 24);
}
