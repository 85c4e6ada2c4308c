// Parsed retrieve on the BLOB object (see the header file): the flags of a
// collected row, the collect of a BLOB with full hashes, the layout of
// parsed blocklets as retrieve-blocklet records, and the stored facts of a
// slot applied to a parsed blocklet.
#include "blockpool/blob/bp_retrieve_parsed.h"

#include "blockpool/blob/bp_blob.h"
#include "blockpool/blob/bp_blob_blocklet.h"
#include "blockpool/blob/bp_retrieve_blocklet.h"
#include "blockpool/cluster/bp_cluster_blocklets.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/parse/bp_parsed_blocklet.h"
#include "common/containers/array.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"

namespace {

// A parsed blocklet made from stored facts is refused as stored damage.
ml_error_stack *as_corrupt(ml_error_stack *e) {
    // A null error means success and passes through unchanged, so a call can be wrapped directly.
    // For a real error the code is replaced, whatever it was, and the message is pushed on top of
    // the existing ones.
    if (e != nullptr) {
        ml_error_stack_set_code(e, BP_ERROR_CORRUPT);
        ml_error_stack_push(e, "BLOB or blocklet data is missing or corrupt.");
    }
    return e;
}

}  // namespace

uint32_t bp_retrieve_parsed_collect_flags(uint32_t row_flags, bool patterns) {
    uint32_t flags = 0;
    if (row_flags & BP_BLOB_ROW_METADATA) flags |= BP_PARSED_BLOCKLET_META_DATA;
    if (row_flags & BP_BLOB_ROW_HOLE_FILL) flags |= BP_PARSED_BLOCKLET_HOLE;
    // The pattern bit needs both the caller's wish and the row flag. The collect applies the same
    // test before it reads the pattern value, so flag and value agree.
    if (patterns && (row_flags & BP_BLOB_ROW_PATTERN)) flags |= BP_PARSED_BLOCKLET_PATTERN;
    return flags;
}

ml_error_stack *bp_retrieve_parsed_collect_full_hashes(bp_blob_t *blob, uint64_t first, uint64_t count,
                                                       bool patterns, ml_log *log, array *out, uint64_t *collected) {
    *collected = 0;
    // Tested before the array is cleared, so an array of another element type keeps its contents.
    if (array_get_element_size(out) != sizeof(bp_parsed_blocklet)) {
        ML_FAIL("Array is wrong type.");
        return ml_error_stack_create(BP_ERROR_LOGIC, "Array is wrong type.");
    }
    array_clear(out);
    uint64_t total = bp_blob_get_blocklet_count(blob);
    // A start at or past the end is an empty success. It also keeps total - first from wrapping
    // below zero in the next step.
    if (first >= total) return nullptr;
    // Cutting by the remainder avoids computing first + count on an uncut count, which could
    // overflow. With total 10, first 8 and count 5, count becomes 2 and the loop reads rows 8 and
    // 9.
    if (count > total - first) count = total - first;
    // One row object is refilled for each index and destroyed once after the loop, which is why
    // failures inside the loop break instead of returning.
    bp_blob_blocklet_t *row = bp_blob_new_blocklet(blob);
    ml_error_stack *e = nullptr;
    for (uint64_t i = first; e == nullptr && i < first + count; i++) {
        uint64_t covered = 0;
        e = bp_blob_get_blocklet(blob, i, log, row);
        if (e == nullptr) e = bp_blob_get_blocklet_length(blob, i, log, &covered);
        if (e != nullptr) break;
        uint8_t hash[BP_BLOCKLET_HASH_MAX_WIDTH] = {};
        uint64_t width = bp_blob_blocklet_get_hash_width(row);
        // The width comes from the stored row and must be tested before the copy below, which
        // writes that many bytes into the fixed buffer.
        if (width > sizeof(hash)) {
            e = ml_error_stack_create(BP_ERROR_CORRUPT, "BLOB hash width %lu is too wide.", (unsigned long)width);
            break;
        }
        bp_blob_blocklet_get_hash(row, hash, width);
        uint32_t row_flags = bp_blob_blocklet_get_flags(row);
        uint64_t length = bp_blob_blocklet_get_length(row);
        bool pattern = patterns && (row_flags & BP_BLOB_ROW_PATTERN);
        bp_parsed_blocklet b{};
        // The data pointer stays null, as a collect reads no contents. A metadata row passes 0
        // where other rows repeat their length.
        e = as_corrupt(bp_parsed_blocklet_try_initialise(
            &b, nullptr, length, 0, (row_flags & BP_BLOB_ROW_METADATA) ? 0 : length, covered,
            bp_retrieve_parsed_collect_flags(row_flags, patterns), bp_blob_blocklet_get_cluster(row),
            pattern ? bp_blob_blocklet_get_pattern(row) : 0, hash, width));
        // Appending and counting happen together and only after validation, so *collected matches
        // the array's size at each exit from the loop.
        if (e == nullptr) {
            array_append(out, &b);
            (*collected)++;
        }
    }
    bp_blob_blocklet_destroy(row);
    return e;
}

uint64_t bp_retrieve_parsed_make_records(uint8_t *memory, uint64_t room, bp_parsed_blocklet *blocklets, uint64_t count,
                                         bp_blocklet_quarantine_t *quarantine, bp_retrieve_blocklet_t *records,
                                         uint64_t *used) {
    uint64_t bytes = 0, n = 0;
    for (; n < count; n++) {
        bp_parsed_blocklet *b = &blocklets[n];
        uint64_t stored = (b->flags & BP_PARSED_BLOCKLET_COMPRESSED) ? b->compressed_length : b->length;
        // bytes never exceeds room, so the subtraction cannot wrap, while bytes + stored could.
        // With room 100 and 60 bytes taken, a blocklet of 40 still fits and one of 41 ends the
        // layout.
        if (stored > room - bytes) break;
        bp_retrieve_blocklet_initialise(&records[n], b, memory + bytes, bp_parsed_blocklet_hash_key(b),
                                        bp_parsed_blocklet_get_cluster(b), bp_parsed_blocklet_get_pattern(b), stored,
                                        quarantine);
        b->data = memory + bytes;
        bytes += stored;
    }
    *used = bytes;
    // n is also the index of the first blocklet not laid out, so a caller can continue from there.
    // It is 0 when even the first does not fit.
    return n;
}

ml_error_stack *bp_retrieve_parsed_apply_stored(bp_parsed_blocklet *b, uint32_t slot_flags, uint64_t stored_length,
                                                uint64_t compression_function) {
    if (slot_flags & BP_CLUSTER_BLOCKLET_HASH_COLLISION) b->flags |= BP_PARSED_BLOCKLET_COLLIDED;
    if (compression_function != 0 && compression_function != 6 &&
        !(slot_flags & (BP_CLUSTER_BLOCKLET_COMPRESSED | BP_CLUSTER_BLOCKLET_SKIPPED_COMPRESSION)))
        b->flags |= BP_PARSED_BLOCKLET_INCOMPRESSIBLE;
    b->compressed_length = 0;
    b->input_length = stored_length;
    // Validation comes last because it judges the completed record. On failure the changed flags
    // and lengths stay in b.
    return as_corrupt(bp_parsed_blocklet_validate(b));
}
