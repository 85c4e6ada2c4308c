// BLOB tag calculator (see the header file): in-order feeding of bytes to
// the hash thread or of blocklet hashes to the signature, and the finish
// that completes a non-linear HashOfHashes chain from the stored rows.
#include "blockpool/store/blob/bp_tag_calculator.h"

#include <vector>

#include "blockpool/store/blob/bp_blob.h"
#include "blockpool/store/blob/bp_blob_blocklet.h"
#include "blockpool/store/blob/bp_store_parsed.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_wrapper.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/transforms/hash_thread.h"
#include "common/transforms/signature.h"

namespace {

ml_error_stack *logic(const char *text) { return ml_error_stack_create(BP_ERROR_LOGIC, "%s", text); }

// Fatal report; with a returning handler the caller gets error 10000.
ml_error_stack *fail(const char *text) {
    // ML_FAIL may return, depending on the handler, so each caller must still pass the error on
    // and stop.
    ML_FAIL("%s", text);
    return logic(text);
}

// Feeds the stored rows from the position on: the rows that start at the
// position one after the other, then on at the new position, until no
// written range holds the position.
ml_error_stack *complete_chain(bp_tag_calculator_t *c, bp_blob_t *blob, ml_log *log) {
    bp_blob_blocklet_t *row = bp_blob_new_blocklet(blob);
    std::vector<uint8_t> hash(c->hash_width);
    ml_error_stack *e = nullptr;
    while (e == nullptr && bp_blob_contains_offset(blob, c->position)) {
        // The index counts rows of one fixed offset, so at stays put while position moves. With
        // two metadata rows and a 1-byte data row at 12000, indexes 1 and 2 leave position at
        // 12000, index 3 clears more and moves it to 12001, and the outer loop goes on from there.
        uint64_t at = c->position;
        bool more = true;
        for (uint64_t index = 1; more; index++) {
            e = bp_blob_blocklet_at_offset(blob, at, index, log, &more, row);
            if (e != nullptr) break;
            uint32_t length = bp_blob_blocklet_get_unfiltered_length(row);
            // Metadata rows have length 0 and may share an offset, but the data row must be the
            // last one there: it moves the position, and a further row at this offset would no
            // longer match it.
            if (length != 0 && more) {
                e = fail("Can't have more than one data blocklet.");
                break;
            }
            // A written range can hold the position without starting at it. Feeding such a row
            // would hash a piece that overlaps what was already covered.
            if (bp_blob_blocklet_get_offset(row) != c->position) {
                e = fail("Hashing blocklets out of order.");
                break;
            }
            // A narrower stored hash could not fill the hash_width bytes that go into the
            // signature.
            if (bp_blob_blocklet_get_hash_width(row) < c->hash_width) {
                e = fail("Hash width conflict.");
                break;
            }
            bp_blob_blocklet_get_hash(row, hash.data(), c->hash_width);
            sg_block(c->signature, hash.data(), c->hash_width);
            c->position += length;
            c->blocklets_hashed++;
        }
    }
    // Every failure above breaks out to this point, so the row object is released on all paths.
    bp_blob_blocklet_destroy(row);
    return e;
}

}  // namespace

// Only reports: when the handler returns, the caller goes on. The magics lie at both ends of the
// object, and the algorithm decides which helper object must exist.
void bp_tag_calculator_check(const bp_tag_calculator_t *c) {
    if (c == nullptr) {
        ML_FAIL("Tag calculator is NULL.");
        return;
    }
    if (c->magic1 != BP_TAG_CALCULATOR_MAGIC1) ML_FAIL("Tag calculator MAG1.");
    if (c->magic2 != BP_TAG_CALCULATOR_MAGIC2) ML_FAIL("Tag calculator MAG2.");
    switch (c->algorithm) {
        case BP_TAG_ALGORITHM_HASH:
            if (c->hash_thread == nullptr) ML_FAIL("Hash thread needed for hash tag algorithm.");
            break;
        case BP_TAG_ALGORITHM_HASH_OF_HASHES:
            if (c->signature == nullptr) ML_FAIL("Signature needed for hash of hashes tag algorithm.");
            break;
        case BP_TAG_ALGORITHM_SEQUENCE:
            break;
        default:
            ML_FAIL("Unknown BLOB tag algorithm.");
    }
}

ml_error_stack *bp_tag_calculator_create(const bp_settings_t *settings, ml_log *log, bp_tag_calculator_t **out) {
    if (*out != nullptr) {
        ML_FAIL("NULL context required.");
        return logic("NULL context required.");
    }
    int64_t algorithm = bp_settings_get_integer(settings, BP_SETTINGS_BLOB_TAG);
    if (algorithm < 0 || algorithm > 2) {
        ML_FAIL("Unknown BLOB tag algorithm.");
        return logic("Unknown BLOB tag algorithm.");
    }
    uint64_t width = bp_settings_get_hash_width(settings);
    // Sequence is exempt because its tags have a fixed 16 bytes and do not depend on the hash
    // width.
    if (algorithm != BP_TAG_ALGORITHM_SEQUENCE && width >= 256) {
        ML_FAIL("Enormous BLOB tags not supported.");
        return logic("Enormous BLOB tags not supported.");
    }
    uint32_t id = bp_settings_get_signature_id(settings);
    auto *c = new bp_tag_calculator_t();
    c->magic1 = BP_TAG_CALCULATOR_MAGIC1;
    c->algorithm = uint32_t(algorithm);
    // Starts set and is only ever cleared, so an empty store counts as linear.
    c->linear = 1;
    c->hash_width = uint32_t(width);
    c->magic2 = BP_TAG_CALCULATOR_MAGIC2;
    if (algorithm == BP_TAG_ALGORITHM_HASH) {
        ml_error_stack *e = bp_wrap_hash_thread_create(&c->hash_thread, log, id);
        if (e != nullptr) {
            delete c;
            return e;
        }
    } else if (algorithm == BP_TAG_ALGORITHM_HASH_OF_HASHES) {
        c->signature = sg_create(id);
        if (c->signature == nullptr) {
            delete c;
            return ml_error_stack_create(BP_ERROR_NO_SYSTEM_RESOURCES, "Unable to create signature %u.", id);
        }
    }
    *out = c;
    return nullptr;
}

void bp_tag_calculator_destroy(bp_tag_calculator_t *c) {
    if (c == nullptr) return;
    bp_tag_calculator_check(c);
    if (c->hash_thread != nullptr) hash_thread_destroy(c->hash_thread);
    if (c->signature != nullptr) sg_destroy(c->signature);
    // The dead values differ from the ones the check accepts, so an object that carries them is
    // reported.
    c->magic1 = BP_TAG_CALCULATOR_DEAD1;
    c->magic2 = BP_TAG_CALCULATOR_DEAD2;
    delete c;
}

void bp_tag_calculator_add_data(bp_tag_calculator_t *c, const void *data, uint64_t length, uint64_t offset) {
    bp_tag_calculator_check(c);
    if (c->algorithm != BP_TAG_ALGORITHM_HASH) return;
    if (offset != c->position) {
        ML_FAIL("Hash tags need the data in order: offset %lu, position %lu.", (unsigned long)offset,
                (unsigned long)c->position);
        c->linear = 0;
        c->bytes_seen += length;
        return;
    }
    hash_thread_block(c->hash_thread, data, length);
    c->position += length;
    c->bytes_seen += length;
}

void bp_tag_calculator_add_blocklet_hash(bp_tag_calculator_t *c, const void *hash, uint64_t unfiltered_length,
                                         uint64_t offset) {
    bp_tag_calculator_check(c);
    if (c->algorithm != BP_TAG_ALGORITHM_HASH_OF_HASHES) return;
    // Counted before the offset test, because complete_chain does not count bytes again and the
    // finish compares this sum with the store's length.
    c->bytes_seen += unfiltered_length;
    // With 100-byte blocklets arriving at 0, 200 and 100, the second is passed over and clears
    // linear, while the third is fed and moves position to 200. The finish then takes the row at
    // 200 from the BLOB, which brings position to 300 and the count to 3. A metadata hash has
    // length 0, so it is fed without moving the position.
    if (offset != c->position) {
        c->linear = 0;
        return;
    }
    sg_block(c->signature, hash, c->hash_width);
    c->blocklets_hashed++;
    c->position += unfiltered_length;
}

void bp_tag_calculator_wait(bp_tag_calculator_t *c) {
    bp_tag_calculator_check(c);
    if (c->algorithm == BP_TAG_ALGORITHM_HASH) hash_thread_wait(c->hash_thread);
}

ml_error_stack *bp_tag_calculator_finish_blob(bp_tag_calculator_t *c, bp_blob_t *blob, uint64_t length, ml_log *log,
                                              uint8_t *tag) {
    bp_tag_calculator_check(c);
    // Comes before the byte check, since under Sequence nothing is counted and bytes_seen stays 0
    // whatever the length.
    if (c->algorithm == BP_TAG_ALGORITHM_SEQUENCE) {
        bp_blob_next_sequence_tag(blob, tag);
        return nullptr;
    }
    // A hole that was never filled shows up here: length is the highest offset reached, while
    // bytes_seen lacks the hole's bytes.
    if (length != c->bytes_seen) return fail("Not all bytes have been tagged.");
    if (c->algorithm == BP_TAG_ALGORITHM_HASH) {
        hash_thread_retrieve(c->hash_thread, tag);
        return nullptr;
    }
    uint64_t blocklets = bp_blob_get_blocklet_count(blob);
    if (c->blocklets_hashed != blocklets) {
        // When everything arrived in order, a differing count means a row was added to the BLOB
        // without its hash being handed over. That is an error and must not be mended from the
        // rows.
        if (c->linear) return fail("Blocklets missed when tagging a linear store.");
        ml_error_stack *e = complete_chain(c, blob, log);
        if (e != nullptr) return e;
    }
    // Both totals are needed: metadata rows add to the count but not to the position, so the
    // position alone would not show a missed one. An empty BLOB passes with zeros throughout.
    if (c->blocklets_hashed != blocklets || c->position != length) {
        ML_FAIL("Hash of blocklet hashes did not hash every blocklet. Hashed %lu of %lu blocklets. Hashed %lu of %lu "
                "bytes.",
                (unsigned long)c->blocklets_hashed, (unsigned long)blocklets, (unsigned long)c->position,
                (unsigned long)length);
        return logic("Hash of blocklet hashes did not hash every blocklet.");
    }
    sg_retrieve(c->signature, tag);
    return nullptr;
}

ml_error_stack *bp_tag_calculator_finish(bp_tag_calculator_t *c, bp_store_parsed_t *store, ml_log *log,
                                         uint8_t *tag) {
    return bp_tag_calculator_finish_blob(c, bp_store_parsed_get_blob(store), bp_store_parsed_get_length(store), log,
                                         tag);
}

uint32_t bp_tag_calculator_get_algorithm(const bp_tag_calculator_t *c) {
    bp_tag_calculator_check(c);
    return c->algorithm;
}

// Size of the buffer that the finish functions need for tag.
uint64_t bp_tag_calculator_get_width(const bp_tag_calculator_t *c) {
    bp_tag_calculator_check(c);
    return c->algorithm == BP_TAG_ALGORITHM_SEQUENCE ? 16 : c->hash_width;
}

// Stays 0 under Sequence, as neither add function goes past its algorithm test.
uint64_t bp_tag_calculator_get_position(const bp_tag_calculator_t *c) {
    bp_tag_calculator_check(c);
    return c->position;
}

// Completing the chain at the finish does not set it again, so it still tells how the pieces
// arrived.
bool bp_tag_calculator_is_linear(const bp_tag_calculator_t *c) {
    bp_tag_calculator_check(c);
    return c->linear != 0;
}
