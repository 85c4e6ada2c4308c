// Cluster compaction, truncation and blocklet repair (see the header).
#include "blockpool/store/cluster/bp_cluster_compact.h"

#include <string.h>

#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_body.h"
#include "blockpool/store/cluster/bp_cluster_internal.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_statistics.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_byte_order.h"
#include "common/runtime/ml_error_stack.h"
#include "common/transforms/compress.h"
#include "common/transforms/signature.h"

using namespace bp_cluster_internal;

namespace {

// Removes unreferenced blocklets from a cluster and writes good data into corrupt ones. Compaction
// and truncation take the same route: duplicate the table, clear the header, let rebuild re-add
// the kept slots from the copy, then put back the corrupt marker and stored body length and take
// the removed totals off the statistics. Compaction also moves the body bytes, while truncation of
// an incomplete cluster leaves them where they are. Repair overwrites an uncompressed element in
// place, gives a placeholder room at the end, and handles a compressed element by building a
// second cluster and copying it back. Each successful change clears the verified flag.
struct Removed {
    uint64_t count = 0, bytes = 0, compressed = 0, input = 0, output = 0;
};

// The table may be a detached copy, as in rebuild, while compact_suspect comes from the cluster's
// own header. Rebuild and bp_cluster_check_referenced both decide through here, so they apply the
// same test.
bool slot_referenced(const bp_cluster_t *c, const bp_cluster_blocklets_t *t, uint32_t slot) {
    return bp_cluster_blocklets_is_referenced(t, slot, c->header->compact_suspect);
}

// Rebuilds the table from a copy (compaction steps 3 and 4); with a body,
// the kept elements are copied from old_body.
void rebuild(bp_cluster_t *c, const bp_cluster_blocklets_t *copy, const uint8_t *old_body, bool truncating,
             Removed *removed, ml_log *log) {
    // The loop reads the copy because the caller has already cleared the live table. Going through
    // the slots in ascending order keeps the blocklets in their old order.
    uint32_t n = bp_cluster_blocklets_get_count(copy);
    bool seen_unreferenced = false;
    for (uint32_t i = 0; i < n; i++) {
        bp_cluster_blocklet_t r;
        bp_cluster_blocklets_get_blocklet(copy, i, &r);
        r.reference_count = copy->references[i];
        const uint8_t *hash = bp_blocklet_hash_data(&r.hash);
        if (!slot_referenced(c, copy, i)) {
            seen_unreferenced = true;
            // A dropped blocklet leaves a compacted entry with its hash, lengths and flags, so the
            // header still records that it was here.
            bp_cluster_header_add_compacted(c->header, r.data_length, r.length, hash, r.flags);
            removed->count++;
            removed->bytes += r.serialised_length;
            if (r.flags & BP_CLUSTER_BLOCKLET_COMPRESSED) {
                removed->compressed++;
                // The input of compression is the data plus its 4-byte length prefix, the layout
                // decompress_element expects. A blocklet of 1000 data bytes therefore counts as
                // 1004.
                removed->input += uint64_t(r.data_length) + 4;
                removed->output += r.serialised_length;
            }
            continue;
        }
        // Truncation moves no bytes, so the kept slots must form a prefix of the table. If slot 3
        // is dropped and slot 4 is referenced, slot 4 would get a new offset while its bytes
        // stayed at the old one.
        if (truncating && seen_unreferenced) ML_FAIL("Cluster cannot be truncated!");
        // A placeholder has no element in the body, so just its record is added and nothing is
        // copied. This has to be settled before an offset is taken.
        if (bp_cluster_blocklets_is_corrupt_without_data(copy, i)) {
            if (!bp_cluster_add_placeholder_record(c, log, &r)) ML_FAIL("Failed to add placeholder blocklet.");
            continue;
        }
        // Must be read before the add, because the new element starts where the used part ends
        // now. With kept elements of 100 and 50 bytes and a dropped one of 30 between them, the
        // second moves from offset 130 to 100.
        uint64_t offset = bp_cluster_get_used_length(c);
        if (!bp_cluster_core_add(c, r.data_length, r.length, r.serialised_length, hash, r.flags, r.reference_count)) {
            ML_FAIL(truncating ? "Can't re-add blocklet!" : "Can't re-add blocklet.");
            continue;
        }
        // Without an old body the kept elements are a prefix already lying at their offsets, so
        // there is nothing to copy and the body is not marked modified.
        if (old_body != nullptr) {
            memcpy(c->body->data + offset, old_body + r.offset, r.serialised_length);
            bp_cluster_header_set_modified(c->header, BP_CLUSTER_MODIFIED_HEADER | BP_CLUSTER_MODIFIED_BODY);
        }
    }
    // Compacted entries from earlier runs are carried over after the ones added above; clearing
    // the header would otherwise lose them.
    uint32_t p = bp_cluster_blocklets_get_compacted_count(copy);
    for (uint32_t i = 0; i < p; i++) {
        bp_cluster_blocklet_t r;
        bp_cluster_blocklets_get_compacted(copy, i, &r);
        bp_cluster_header_add_compacted(c->header, r.data_length, r.length, bp_blocklet_hash_data(&r.hash), r.flags);
    }
}

}  // namespace

namespace bp_cluster_internal {

// On success *data points into the context's buffer, just past the length prefix, so it holds
// until that buffer is used again. On failure it stays null.
ElementData decompress_element(bp_cluster_context_t *context, const uint8_t *block, uint64_t block_length,
                               uint32_t data_length, const uint8_t **data) {
    *data = nullptr;
    uint8_t *buffer = bp_cluster_context_get_buffer(context);
    uint64_t got = 0;
    ml_error_stack *d =
        compress_decompress_this(block, block_length, buffer, bp_cluster_context_get_buffer_size(context), &got);
    // The error stack is consumed here and becomes a result value, so callers have nothing to
    // free.
    if (d != nullptr) {
        ml_error_stack_destroy(d);
        return ElementData::undecodable;
    }
    // The size test comes first so that the prefix is read only from bytes that were written. For
    // a data_length of 100 at least 104 bytes are needed, and the first four must load as 100. The
    // sum is 64-bit so that it cannot wrap.
    if (got < uint64_t(data_length) + 4 || ml_load_le32(buffer) != data_length) return ElementData::wrong_length;
    *data = buffer + 4;
    return ElementData::ok;
}

}  // namespace bp_cluster_internal

namespace {

// Whether the slot's element in the body gives back the slot's hash (for a
// compressed one, once decompressed). Reads only: no flag is changed.
bool element_matches(const bp_cluster_t *c, const bp_cluster_blocklets_t *t, uint32_t slot,
                     bp_cluster_context_t *context) {
    bp_cluster_blocklet_t r;
    bp_cluster_blocklets_get_blocklet(t, slot, &r);
    // Computed in 64 bits so that a large offset cannot wrap, and done before any byte of the
    // element is read.
    if (uint64_t(r.offset) + r.serialised_length > c->body->length) return false;
    const uint8_t *el = c->body->data + r.offset;
    const uint8_t *data = nullptr;
    if (r.flags & BP_CLUSTER_BLOCKLET_COMPRESSED) {
        // A compressed element is a 4-byte marker followed by the block, which is why the length
        // is tested before the marker is loaded.
        if (r.serialised_length < 4 || ml_load_le32(el) != BP_CLUSTER_COMPRESSED_MARKER) return false;
        if (decompress_element(context, el + 4, r.serialised_length - 4, r.data_length, &data) != ElementData::ok)
            return false;
    } else {
        // An uncompressed element is a 4-byte length followed by the data. The prefix must agree
        // with the table, and both parts must fit within the serialised length.
        if (uint64_t(r.data_length) + 4 > r.serialised_length || ml_load_le32(el) != r.data_length) return false;
        data = el + 4;
    }
    uint8_t digest[64];
    // A hash longer than the local buffer counts as a mismatch, before any digest is written.
    if (t->h > sizeof digest) return false;
    sg_digest(bp_cluster_context_get_signature(context), data, r.data_length, digest);
    return memcmp(digest, bp_cluster_blocklets_get_hash(t, slot), t->h) == 0;
}

// The totals are negated so that they are subtracted from the running counters. A null statistics
// object skips the step.
void removed_statistics(bp_statistics_t *st, ml_log *log, const Removed &r) {
    if (st == nullptr) return;
    bp_statistics_add5(st, log, STAT_DELETED_BLOCKLETS, -int64_t(r.count), STAT_DELETED_BYTES, -int64_t(r.bytes),
                       STAT_COMPRESS_TOTAL_INPUT_BYTES, -int64_t(r.input), STAT_COMPRESS_TOTAL_OUTPUT_BYTES,
                       -int64_t(r.output), STAT_COMPRESS_TOTAL_BLOCKLETS, -int64_t(r.compressed));
}

// Takes ownership of the error: its text is logged first, then it is destroyed, so the caller must
// not use it afterwards.
void log_failure(bp_cluster_t *c, ml_log *log, ml_error_stack *e) {
    BP_CLUSTER_LOG(log, LOG_WARNING, "Failed to repair blocklet in cluster %u. %s", c->header->number,
                   ml_error_stack_text(e, 1));
    ml_error_stack_destroy(e);
}

}  // namespace

ml_error_stack *bp_cluster_compact(bp_cluster_t *c, bp_statistics_t *st, uint64_t *removed_bytes, ml_log *log) {
    if (!c->complete) {
        ML_FAIL("Cannot compact an incomplete cluster.");
        return nullptr;
    }
    bp_cluster_check(c, ML_CHECK_NORMAL);
    bp_cluster_body_t *old_body = nullptr;
    // The old bytes are needed as the copy source because the live body is overwritten below.
    // Until this succeeds nothing in the cluster has changed, so returning the error leaves it as
    // it was.
    ml_error_stack *e = bp_cluster_body_duplicate(c->body, "8FFB2F01", &old_body);
    if (e != nullptr) return e;
    bp_cluster_blocklets_t *copy = bp_cluster_blocklets_duplicate(c->header->table);
    // The marker is lifted off the copy and set on the rebuilt table further down, since the live
    // table is cleared in between.
    bool marker = bp_cluster_blocklets_take_corrupt_marker(copy);
    uint64_t stored = c->stored_body_length;
    bp_cluster_header_clear(c->header);
    c->used_length = 0;
    // The whole body is filled before the kept elements are copied back, so the space behind the
    // last one holds the fill byte and not remains of dropped blocklets.
    if (c->body->length > 0) memset(c->body->data, BP_CLUSTER_COMPACT_FILL, c->body->length);
    Removed removed;
    rebuild(c, copy, old_body->data, false, &removed, log);
    bp_cluster_blocklets_set_corrupt_marker(c->header->table, marker);
    bp_cluster_blocklets_destroy(copy);
    bp_cluster_body_destroy(old_body);
    c->stored_body_length = stored;
    // The mask has one more bit when a stored body already exists. It relies on the length saved
    // before the header was cleared.
    bp_cluster_header_set_modified(c->header, stored != 0 ? 0x16 : 0x06);
    c->verified = false;
    removed_statistics(st, log, removed);
    if (removed_bytes != nullptr) *removed_bytes = removed.bytes;
    // The check before the rebuild is the normal one; the thorough one runs here, on the finished
    // result.
    bp_cluster_check(c, ML_CHECK_THOROUGH);
    return nullptr;
}

ml_error_stack *bp_cluster_check_referenced(const bp_cluster_t *c, bp_cluster_context_t *context) {
    if (!c->complete) {
        ML_FAIL("Cluster is not complete.");
        return nullptr;
    }
    // An analysis context skips the comparison entirely and gets no error.
    if (bp_cluster_context_is_analysis(context)) return nullptr;
    const bp_cluster_blocklets_t *t = c->header->table;
    const uint32_t n = bp_cluster_blocklets_get_count(t);
    for (uint32_t i = 0; i < n; i++) {
        // Compaction copies no bytes for unreferenced slots and placeholders, so neither is
        // tested. The first mismatch ends the loop.
        if (!slot_referenced(c, t, i) || bp_cluster_blocklets_is_corrupt_without_data(t, i)) continue;
        if (!element_matches(c, t, i, context))
            return ml_error_stack_create(BP_ERROR_CORRUPT,
                                         "Referenced blocklet %u of cluster %u does not match its hash.", i,
                                         c->header->number);
    }
    return nullptr;
}

// True when the unreferenced slots form a non-empty tail and the body is unmodified. With R for
// referenced and U for unreferenced, R R U U gives true; R U R, R R R and an empty table give
// false.
bool bp_cluster_can_truncate(const bp_cluster_t *c) {
    if (c->header->modified & BP_CLUSTER_MODIFIED_BODY) return false;
    uint32_t n = bp_cluster_get_blocklet_count(c);
    bool any = false;
    for (uint32_t i = 0; i < n; i++) {
        bool referenced = bp_cluster_header_is_referenced(c->header, i);
        if (!referenced) any = true;
        else if (any) return false;
    }
    return any;
}

ml_error_stack *bp_cluster_truncate(bp_cluster_t *c, bp_statistics_t *st, uint64_t *removed_bytes, ml_log *log) {
    bp_cluster_check(c, ML_CHECK_NORMAL);
    if (!bp_cluster_can_truncate(c)) {
        ML_FAIL("Cannot truncate.");
        return nullptr;
    }
    // A complete cluster goes through compaction, which rewrites the body as well; the rest of
    // this method handles the incomplete one through its table alone.
    if (c->complete) return bp_cluster_compact(c, st, removed_bytes, log);
    bp_cluster_blocklets_t *copy = bp_cluster_blocklets_duplicate(c->header->table);
    bool marker = bp_cluster_blocklets_take_corrupt_marker(copy);
    uint64_t stored = c->stored_body_length;
    bp_cluster_header_clear(c->header);
    c->used_length = 0;
    Removed removed;
    // The null body tells rebuild to leave the bytes alone. Used length was set to 0 and grows
    // again as the kept slots are re-added.
    rebuild(c, copy, nullptr, true, &removed, log);
    bp_cluster_blocklets_set_corrupt_marker(c->header->table, marker);
    bp_cluster_blocklets_destroy(copy);
    c->stored_body_length = stored;
    // The header alone is marked, as the kept elements have not moved.
    bp_cluster_header_set_modified(c->header, BP_CLUSTER_MODIFIED_HEADER);
    c->verified = false;
    removed_statistics(st, log, removed);
    if (removed_bytes != nullptr) *removed_bytes = removed.bytes;
    bp_cluster_check(c, ML_CHECK_THOROUGH);
    return nullptr;
}

int bp_cluster_check_repair_space(const bp_cluster_t *c, uint32_t slot, uint32_t data_length) {
    if (!c->complete) {
        ML_FAIL("Cluster is not complete.");
        return 0;
    }
    const bp_cluster_blocklets_t *t = c->header->table;
    // A blocklet that already has an element is overwritten in place, and a compressed one is
    // rebuilt, so neither needs the space test below.
    if (!bp_cluster_blocklets_is_corrupt_without_data(t, slot) ||
        bp_cluster_blocklets_has_flags(t, slot, BP_CLUSTER_BLOCKLET_COMPRESSED)) {
        return 1;
    }
    uint64_t end = bp_cluster_get_used_length(c);
    uint64_t free_space = c->body_size - end;
    if (data_length <= free_space) return 1;
    uint64_t unreferenced = bp_cluster_header_get_unreferenced_length(c->header);
    // Counts the room left once unreferenced elements are gone. With a body size of 1000, 900 used
    // and 300 of that unreferenced, 400 bytes would be free: a data length of 350 gives 2, and 500
    // gives 0.
    if (data_length <= c->body_size - (end - unreferenced)) return 2;
    return 0;
}

namespace {

// Rebuilds the cluster with the slot's data compressed anew.
ml_error_stack *repair_by_rebuild(bp_cluster_t *c, ml_log *log, uint32_t slot, const void *data,
                                  uint32_t data_length) {
    // The marker is taken off the cluster for the duration of the rebuild and remembered, so that
    // it can be put back on success and failure alike.
    bool marker_before = bp_cluster_take_corrupt_marker(c);
    // The replacement takes over number, settings, stored length, integrity tag and generation, so
    // it can stand in for the old contents when copied back.
    bp_cluster_t *fresh = bp_cluster_create(c->header->number, true, c->settings, c->states);
    fresh->stored_body_length = c->stored_body_length;
    bp_cluster_header_set_integrity_tag(fresh->header, c->header->integrity_tag);
    fresh->header->generation = c->header->generation;
    ml_error_stack *e = nullptr;
    uint32_t n = bp_cluster_get_blocklet_count(c);
    for (uint32_t i = 0; i < n && e == nullptr; i++) {
        bp_cluster_blocklet_t r;
        bp_cluster_get_blocklet(c, i, &r);
        r.reference_count = c->header->table->references[i];
        const uint8_t *hash = bp_blocklet_hash_data(&r.hash);
        if (i == slot) {
            // The new data is compressed from scratch, so flags describing the old element's
            // compression or damage must not carry over.
            uint32_t flags = r.flags & ~(BP_CLUSTER_BLOCKLET_COMPRESSED | BP_CLUSTER_BLOCKLET_CORRUPT |
                                         BP_CLUSTER_BLOCKLET_INCOMPRESSIBLE);
            if (!bp_cluster_add_blocklet(fresh, nullptr, BP_CLUSTER_COMPRESSION_DEFAULT, data, data_length, r.length,
                                         hash, flags, r.reference_count, log)) {
                e = ml_error_stack_create(BP_ERROR_INTERNAL, "Internal reference #44869596.");
            }
            continue;
        }
        uint64_t offset = bp_cluster_get_used_length(fresh);
        if (!bp_cluster_core_add(fresh, r.data_length, r.length, r.serialised_length, hash, r.flags,
                                 r.reference_count)) {
            e = ml_error_stack_create(BP_ERROR_INTERNAL, "Internal reference #9435737A.");
            continue;
        }
        if (r.serialised_length > 0) {
            // The body is brought to its full size before bytes are written at the offset. Once it
            // has that size, later rounds skip the resize.
            if (bp_cluster_body_get_length(fresh->body) != fresh->body_size) {
                bp_cluster_body_resize(fresh->body, fresh->body_size);
            }
            // Other elements are copied in their serialised form, without decompressing. Their
            // offsets can still differ, because the repaired element may compress to another size.
            memcpy(fresh->body->data + offset, c->body->data + r.offset, r.serialised_length);
        }
    }
    if (e == nullptr) {
        uint32_t p = bp_cluster_get_compacted_count(c);
        for (uint32_t i = 0; i < p; i++) {
            bp_cluster_blocklet_t r;
            bp_cluster_get_compacted(c, i, &r);
            bp_cluster_header_add_compacted(fresh->header, r.data_length, r.length, bp_blocklet_hash_data(&r.hash),
                                            r.flags);
        }
        bp_cluster_header_set_modified(fresh->header, BP_CLUSTER_MODIFIED_HEADER | BP_CLUSTER_MODIFIED_BODY);
        // The cluster's contents are replaced here at the earliest, after every add has succeeded;
        // an earlier error leaves its blocklets and body untouched.
        e = bp_cluster_copy(c, log, fresh);
    }
    bp_cluster_destroy(fresh);
    if (marker_before) bp_cluster_blocklets_set_corrupt_marker(c->header->table, true);
    else bp_cluster_take_corrupt_marker(c);
    if (e == nullptr && c->stored_body_length != 0) {
        // Later elements moved: the stored body is replaced whole, never
        // rewritten in place.
        bp_cluster_header_set_modified(c->header, BP_CLUSTER_MODIFIED_BODY_SHRANK);
    }
    return e;
}

}  // namespace

// The slot is both input and output: repairing a placeholder can move it to the end of the table,
// and callers must go on with the updated number.
bool bp_cluster_repair_blocklet(bp_cluster_t *c, ml_log *log, uint32_t *slot, const void *data, uint32_t data_length) {
    bp_cluster_check(c, ML_CHECK_NORMAL);
    bp_cluster_blocklets_t *t = c->header->table;
    if (bp_cluster_blocklets_get_data_length(t, *slot) != data_length) {
        ML_FAIL("Length is different!");
        return false;
    }
    if (!c->complete) {
        ML_FAIL("Cluster is not complete.");
        return false;
    }
    bool placeholder = bp_cluster_blocklets_is_corrupt_without_data(t, *slot);
    bool compressed = bp_cluster_blocklets_has_flags(t, *slot, BP_CLUSTER_BLOCKLET_COMPRESSED);
    if (placeholder && !compressed) {
        uint64_t end = bp_cluster_get_used_length(c);
        // The new element needs its 4-byte prefix as well. With a body size of 1000 and 900 used,
        // a data length of 96 fits exactly and 97 is refused.
        if (c->body_size - end < uint64_t(data_length) + 4) {
            log_failure(c, log,
                        ml_error_stack_create(BP_ERROR_NO_SYSTEM_RESOURCES,
                                              "Cluster body %u does not have space to repair placeholder blocklet.",
                                              c->header->number));
            return false;
        }
        // Offsets are contiguous, so an element can be added without moving others only behind the
        // last one. The record goes there first, then its length and the used length are raised to
        // match.
        bp_cluster_header_move_placeholder_to_end(c->header, slot);
        bp_cluster_blocklet_t r;
        bp_cluster_blocklets_get_blocklet(t, *slot, &r);
        r.reference_count = t->references[*slot];
        r.serialised_length = data_length + 4;
        bp_cluster_blocklets_set_blocklet(t, *slot, &r);
        c->used_length = end + data_length + 4;
        if (bp_cluster_body_get_length(c->body) != c->body_size) {
            uint64_t old = c->body->length;
            bp_cluster_body_resize(c->body, c->body_size);
            // Clears just the bytes gained by the resize, keeping the existing elements.
            memset(c->body->data + old, 0, c->body_size - old);
        }
    } else if (compressed) {
        if (placeholder) bp_cluster_header_move_placeholder_to_end(c->header, slot);
        ml_error_stack *e = repair_by_rebuild(c, log, *slot, data, data_length);
        if (e != nullptr) {
            log_failure(c, log, e);
            return false;
        }
        // The rebuild copied a whole cluster into this one, so the table pointer taken at the top
        // is fetched again.
        t = c->header->table;
    }
    if (!compressed) {
        // The write below fills data_length + 4 bytes; any other serialised length would leave a
        // gap or run into the next element.
        if (bp_cluster_blocklets_get_serialised_length(t, *slot) != data_length + 4) {
            // Stored damage, not a broken caller.
            log_failure(c, log, bp_cluster_corrupt_error("Unexpected serialised length.", nullptr));
            return false;
        }
        uint8_t *at = c->body->data + bp_cluster_blocklets_get_offset(t, *slot);
        ml_store_le32(at, data_length);
        memcpy(at + 4, data, data_length);
    }
    // Cleared after the data is in place, so the early returns above leave the blocklet flagged
    // corrupt.
    bp_cluster_header_set_blocklet_flags(c->header, *slot, BP_CLUSTER_BLOCKLET_CORRUPT, false);
    bp_cluster_header_set_modified(c->header, BP_CLUSTER_MODIFIED_HEADER | BP_CLUSTER_MODIFIED_BODY);
    c->verified = false;
    BP_CLUSTER_LOG(log, LOG_INFORMATION, "Repaired blocklet in cluster %u.", c->header->number);
    if (bp_cluster_get_corrupt_count(c) == 0) {
        BP_CLUSTER_LOG(log, LOG_INFORMATION, "Repaired all referenced blocklets in cluster %u.", c->header->number);
    }
    return true;
}

// Decompresses the block and passes the part after the 4-byte prefix to
// bp_cluster_repair_blocklet. An undecodable block or a size other than data_length + 4 gives
// false without touching the cluster.
bool bp_cluster_check_repair_data(bp_cluster_t *c, ml_log *log, uint32_t *slot, const void *block,
                                  uint32_t block_length, uint32_t data_length) {
    bp_cluster_context_t *context = bp_cluster_context_create(c->settings);
    uint8_t *buffer = bp_cluster_context_get_buffer(context);
    uint64_t got = 0;
    bool repaired = false;
    ml_error_stack *e =
        compress_decompress_this(block, block_length, buffer, bp_cluster_context_get_buffer_size(context), &got);
    if (e != nullptr) {
        ml_error_stack_destroy(e);
    } else if (got == uint64_t(data_length) + 4) {
        repaired = bp_cluster_repair_blocklet(c, log, slot, buffer + 4, data_length);
    }
    // The repair reads from the context's buffer, so the context must outlive that call.
    bp_cluster_context_destroy(context);
    return repaired;
}

void bp_cluster_repair_blocklet_by_hash(bp_cluster_t *c, ml_log *log, int64_t *slot, const uint8_t *hash,
                                        const void *data, uint32_t data_length, bool *repaired) {
    *repaired = false;
    *slot = -1;
    // The slot is looked up by hash because compaction renumbers slots, which makes an earlier
    // slot number unusable.
    int64_t found = bp_cluster_find_blocklet(c, hash);
    if (found < 0) {
        BP_CLUSTER_LOG(log, LOG_WARNING,
                       "Failed to repair blocklet in cluster %u. The corrupt blocklet went missing after compaction. "
                       "Internal reference #%s.",
                       c->header->number, "1CACE048");
        return;
    }
    // A blocklet no longer flagged corrupt counts as repaired, and its slot is returned without
    // writing anything.
    if (!bp_cluster_blocklets_has_flags(c->header->table, uint32_t(found), BP_CLUSTER_BLOCKLET_CORRUPT)) {
        *repaired = true;
        *slot = found;
        return;
    }
    uint32_t s = uint32_t(found);
    *repaired = bp_cluster_repair_blocklet(c, log, &s, data, data_length);
    // The repair may have moved the slot, so the updated number is returned. After a failed repair
    // *slot stays -1.
    if (*repaired) *slot = s;
}
