// Cluster (see the header): adding blocklets (plain, compressed,
// incompressible, placeholders) at the used end, room and reuse tests,
// cluster flags, the check strengths and the stored header.
#include "blockpool/store/cluster/bp_cluster.h"

#include <string.h>

#include "blockpool/store/cluster/bp_cluster_internal.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_statistics.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_byte_order.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/misc.h"
#include "common/runtime/rope.h"
#include "common/transforms/compress.h"
#include "common/transforms/signature.h"

using namespace bp_cluster_internal;

namespace {

// The end of the last row's bytes, or 0 for an empty table. It reads only the last row because
// rows lie back to back in offset order, which the thorough check verifies. The field used_length
// can be larger, as it includes the padding from bp_cluster_round_body: with the last row at
// offset 100 taking 24 bytes, this answers 124 while used_length may be 128.
uint64_t used_end(const bp_cluster_t *c) {
    const bp_cluster_blocklets_t *t = c->header->table;
    uint32_t n = bp_cluster_blocklets_get_count(t);
    if (n == 0) return 0;
    return uint64_t(bp_cluster_blocklets_get_offset(t, n - 1)) + bp_cluster_blocklets_get_serialised_length(t, n - 1);
}

// The check made at the start of many of the calls below. It tests the magic numbers, the header
// pointer and the agreement of complete, body and modified bits, but does not walk the rows, so
// its cost does not grow with the blocklet count.
void medium(const bp_cluster_t *c) { bp_cluster_check(c, ML_CHECK_NORMAL); }

void require_complete(const bp_cluster_t *c, const char *text) {
    if (!c->complete) ML_FAIL("%s", text);
}

// Grows the body to the full body size. The bytes beyond the used end are
// not initialised: each element is written whole where it is added, and
// rounding for a write fills from the used length to the rounded end, so
// no byte of the grown part reaches a reader or the disk unwritten.
void make_full_size(bp_cluster_t *c) {
    // A body that already has the full size is left alone. One that bp_cluster_round_body cut down
    // to its rounded length has to grow again before another element is written into it.
    if (bp_cluster_body_get_length(c->body) != c->body_size) bp_cluster_body_resize(c->body, c->body_size);
}

// Marks the header alone as modified. A caller that also writes body bytes must set the body bit
// itself, as bp_cluster_add_compressed_blocklet does. An earlier verification no longer covers the
// changed table, so verified is dropped.
void slot_added(bp_cluster_t *c) {
    bp_cluster_header_set_modified(c->header, BP_CLUSTER_MODIFIED_HEADER);
    c->verified = false;
}

// The first 8 bytes of the hash as an integer in the machine's byte order. A narrower hash is
// padded with zero bytes: a width of 4 with bytes 01 02 03 04 gives 0x04030201 on a little-endian
// machine. The adds below look for duplicates by this key, so hashes that agree in their first 8
// bytes count as the same blocklet there.
uint64_t hash_key(const bp_cluster_t *c, const uint8_t *hash) {
    uint32_t width = c->header->table->h;
    uint8_t k[8] = {};
    memcpy(k, hash, width < 8 ? width : 8);
    uint64_t key;
    memcpy(&key, k, 8);
    return key;
}

}  // namespace

// Names a single flag, not a set: a combination such as 0x03 matches no case and answers
// "Unknown".
const char *bp_cluster_flags_name(uint32_t flag) {
    switch (flag) {
        case 0: return "Normal";
        case 0x01: return "Skip Reuse";
        case 0x02: return "Skipped compaction";
        case 0x04: return "Skipped compression";
        case 0x08: return "Skipped dedupe";
        case 0x10: return "Corrupt";
        case 0x20: return "Verified";
        case 0x40: return "RCVOL";
        default: return "Unknown";
    }
}

// Of the low eight bits, 0x80 is the one without a name in bp_cluster_flags_name, so it is the one
// refused here.
void bp_cluster_flags_check(uint32_t flags) {
    if (flags & 0x80) ML_FAIL("Unknown cluster flags.");
}

// Answers the first broken rule as text, or nullptr when all rules of the given strength hold.
// Each strength includes the weaker ones. Returning text leaves the reaction to the caller:
// bp_cluster_check raises a failure, while bp_cluster_load_header turns it into an error stack.
// The order matters, since the pointer and the magic numbers must hold before any other field is
// read.
const char *bp_cluster_check_text(const bp_cluster_t *c, uint32_t strength) {
    if (c == nullptr) return "Cluster is NULL.";
    if (c->magic1 != BP_CLUSTER_MAGIC1) return "Cluster MAG1.";
    if (c->magic2 != BP_CLUSTER_MAGIC2) return "Cluster MAG2.";
    if (strength == ML_CHECK_QUICK) return nullptr;
    if (strength != ML_CHECK_NORMAL && strength != ML_CHECK_THOROUGH) return "Unknown checking strength.";
    if (c->header == nullptr) return "Cluster Header is NULL.";
    if (c->complete) {
        if (c->body == nullptr) return "Cluster blocklet buffer missing in complete cluster.";
        // The body may be longer than used_length, because make_full_size grows it to body_size
        // while used_length stops at the last element. Only a shorter body is wrong.
        if (c->body->length < c->used_length) return "Cluster has not enough room for blocklets.";
    } else {
        // Without a body there is nothing a body-modified bit could refer to, which is why
        // bp_cluster_detach_body clears that bit.
        if (c->body != nullptr) return "Cluster blocklets in an incomplete cluster.";
        if (c->header->modified & BP_CLUSTER_MODIFIED_BODY) return "Cluster body in an incomplete cluster is modified.";
    }
    if (strength == ML_CHECK_NORMAL) return nullptr;
    const bp_cluster_blocklets_t *t = c->header->table;
    uint32_t n = bp_cluster_blocklets_get_count(t);
    // The running end of the rows, kept in 64 bits so that offset plus length cannot wrap. With
    // rows at 0 (104 bytes) and 104 (54 bytes) it goes 0, 104, 158. A third row must then start at
    // 158: offset 160 leaves a gap and 150 overlaps, and both are reported as a hole.
    uint64_t expected = 0;
    for (uint32_t i = 0; i < n; i++) {
        bp_cluster_blocklet_t r;
        bp_cluster_blocklets_get_blocklet(t, i, &r);
        if (r.data_length > c->maximum) return "Blocklet is bigger than maximum blocklet length.";
        if (r.flags & BP_CLUSTER_BLOCKLET_COMPACTED) return "Blocklet is improperly flagged as compacted.";
        if ((r.flags & BP_CLUSTER_BLOCKLET_COMPRESSED) && (r.flags & BP_CLUSTER_BLOCKLET_SKIPPED_COMPRESSION)) {
            return "Blocklet is compressed and flagged as having skipped compression.";
        }
        if (i == 0 && r.offset != 0) return "First blocklet is not at start of cluster.";
        if (i > 0 && r.offset != expected) return "Hole in cluster.";
        expected = uint64_t(r.offset) + r.serialised_length;
    }
    uint32_t p = bp_cluster_blocklets_get_compacted_count(t);
    for (uint32_t i = 0; i < p; i++) {
        bp_cluster_blocklet_t r;
        bp_cluster_blocklets_get_compacted(t, i, &r);
        // Both bits of 0x402 must be set; either one alone fails.
        if ((r.flags & 0x402) != 0x402) return "Unexpected compacted blocklet flags.";
        // A compacted row keeps its lengths and flags but owns no bytes in the body, so these rows
        // take no part in the running end above.
        if (r.offset != 0 || r.serialised_length != 0) return "Compacted blocklet offset/length not zero.";
        if (r.data_length > c->maximum) return "Compacted blocklet is bigger than maximum blocklet length.";
    }
    // Padding may make used_length larger than the end of the rows, but never smaller. The size
    // limit on the next line is applied to the end of the rows, so padding does not count against
    // body_size.
    if (c->used_length < expected) return "Cluster body size is incorrect.";
    if (expected > c->body_size) return "Cluster is too big.";
    return nullptr;
}

void bp_cluster_check(const bp_cluster_t *c, uint32_t strength) {
    const char *text = bp_cluster_check_text(c, strength);
    if (text != nullptr) ML_FAIL("%s", text);
}

// Sets the per-use state and the limits taken from the settings, for both bp_cluster_create and
// bp_cluster_reset. The cluster must be incomplete, or the body and scratch buffer it owns would
// be overwritten without being freed. The header is not touched and must already exist.
void bp_cluster_init_fields(bp_cluster_t *c, bool complete, const bp_settings_t *settings, bp_states_t *states) {
    if (c->complete) {
        ML_FAIL("Cluster must be incomplete.");
        return;
    }
    c->settings = settings;
    c->states = states;
    c->verified = false;
    c->rebuilt = false;
    c->stored_body_length = 0;
    c->added_before = c->added_after = 0;
    c->used_length = 0;
    c->store_compacts = bp_states_get_store_compact_clusters(states, settings);
    c->transfer_size = static_cast<uint64_t>(bp_settings_get_integer(settings, BP_SETTINGS_OPTIMUM_BLOCK_TRANSFER_SIZE));
    uint64_t configured = static_cast<uint64_t>(bp_settings_get_integer(settings, BP_SETTINGS_CLUSTER_BODY_SIZE));
    uint64_t percent =
        static_cast<uint64_t>(bp_settings_get_integer(settings, BP_SETTINGS_CLUSTER_FAT_BLOCKLET_PERCENT));
    // The product is formed before the division so that little is lost to rounding: 4194304 bytes
    // at 95 percent give 3984588, while dividing first would give 3984585.
    c->fat_bytes = configured * percent / 100;
    c->maximum = static_cast<uint32_t>(bp_settings_get_integer(settings, BP_SETTINGS_MAXIMUM_BLOCKLET_LENGTH));
    c->body_size = bp_cluster_body_size(settings);
    c->compression = static_cast<uint32_t>(bp_settings_get_integer(settings, BP_SETTINGS_COMPRESSION_FUNCTION));
    uint32_t capacity = bp_cluster_blocklets_capacity(settings, states);
    // The same percentage applied to the row count. With a capacity of 1000 and 90 percent this is
    // 900, and bp_cluster_is_reusable then asks for room for the other 100 rows. The widening
    // keeps the product from overflowing 32 bits.
    c->fat_count = static_cast<uint32_t>(uint64_t(capacity) * percent / 100);
    // bp_cluster_is_reusable subtracts fat_bytes from body_size in unsigned arithmetic, which
    // would wrap to a huge byte count if this did not hold.
    if (c->body_size < c->fat_bytes) ML_FAIL("Cluster is over-fat.");
    // A body and a scratch buffer exist only while the cluster is complete. The scratch buffer
    // holds one element in its plain form, a 4-byte length and up to maximum bytes of data, as
    // input for the compressor.
    if (complete) {
        c->complete = true;
        c->body = bp_cluster_body_create_from(c->spares);
        // Written before it is read: the element is built in it whole.
        c->scratch = new uint8_t[uint64_t(c->maximum) + 4];
    }
}

bp_cluster_t *bp_cluster_create(uint32_t number, bool complete, const bp_settings_t *settings, bp_states_t *states) {
    // The parentheses matter: they value-initialise the object, and bp_cluster_init_fields reads
    // complete and may use spares before anything here has assigned them.
    auto *c = new bp_cluster_t();
    c->magic1 = BP_CLUSTER_MAGIC1;
    c->magic2 = BP_CLUSTER_MAGIC2;
    // The header comes before bp_cluster_init_fields and the check, because the thorough check
    // walks the header's table.
    c->header = bp_cluster_header_create(number, settings, states);
    bp_cluster_init_fields(c, complete, settings, states);
    bp_cluster_check(c, ML_CHECK_THOROUGH);
    return c;
}

// Makes an existing cluster object empty under a new number, keeping its settings, states and
// spares. A complete cluster must first give up its body through bp_cluster_detach_body.
void bp_cluster_reset(bp_cluster_t *c, uint32_t number, bool complete) {
    bp_cluster_check(c, ML_CHECK_QUICK);
    if (c->complete) {
        ML_FAIL("Cannot reset a complete cluster.");
        return;
    }
    bp_cluster_header_reinitialise(c->header, c->states, number);
    bp_cluster_init_fields(c, complete, c->settings, c->states);
    bp_cluster_check(c, ML_CHECK_THOROUGH);
}

// Copies contents between two different clusters that have the same settings object and the same
// completeness. The limits derived from the settings are therefore not copied one by one.
ml_error_stack *bp_cluster_copy(bp_cluster_t *dst, ml_log *log, const bp_cluster_t *src) {
    medium(dst);
    medium(src);
    if (dst == src) {
        ML_FAIL("Source and destination are the same!");
        return nullptr;
    }
    if (dst->settings != src->settings) {
        ML_FAIL("Must have same settings.");
        return nullptr;
    }
    if (dst->complete != src->complete) {
        ML_FAIL("Complete status different.");
        return nullptr;
    }
    // The body goes first because it is the step that can answer an error. On such an error the
    // destination's header and lengths are still its own.
    if (dst->complete) {
        ml_error_stack *e = bp_cluster_body_set(dst->body, "8AD7D744", src->body->data, src->body->length);
        if (e != nullptr) return e;
    }
    dst->verified = src->verified;
    dst->rebuilt = src->rebuilt;
    dst->store_compacts = src->store_compacts;
    dst->stored_body_length = src->stored_body_length;
    dst->added_before = src->added_before;
    dst->added_after = src->added_after;
    dst->used_length = src->used_length;
    dst->states = src->states;
    bp_cluster_header_copy(dst->header, src->header);
    return nullptr;
}

// Accepts nullptr. Only the quick check runs, so a cluster whose contents break a stronger rule
// can still be freed. The spares are released after the body that may have been created from them.
void bp_cluster_destroy(bp_cluster_t *c) {
    if (c == nullptr) return;
    bp_cluster_check(c, ML_CHECK_QUICK);
    bp_cluster_header_destroy(c->header);
    bp_cluster_body_destroy(c->body);
    delete[] c->scratch;
    bp_cluster_spares_release(c->spares);
    c->magic1 = BP_CLUSTER_DEAD1;
    c->magic2 = BP_CLUSTER_DEAD2;
    delete c;
}

void bp_cluster_set_spares(bp_cluster_t *c, bp_cluster_spares_t *spares) {
    bp_cluster_check(c, ML_CHECK_QUICK);
    // The new spares are shared before the old ones are released, so that passing the spares
    // already held does not drop the last reference in between. A body that already exists is not
    // changed; the spares are used when bp_cluster_init_fields next creates one.
    bp_cluster_spares_t *old = c->spares;
    c->spares = bp_cluster_spares_share(spares);
    bp_cluster_spares_release(old);
}

// Measures a temporary incomplete cluster, since the header can only be asked once it exists. The
// result leaves out the body and the scratch buffer, which an incomplete cluster does not have.
uint64_t bp_cluster_get_memory_size(const bp_settings_t *settings, bp_states_t *states) {
    bp_cluster_t *c = bp_cluster_create(1, false, settings, states);
    uint64_t size = bp_cluster_header_get_memory_size(c->header) + sizeof(bp_cluster_t);
    bp_cluster_destroy(c);
    return size;
}

// Adds the row for an element at the used end without writing the element's bytes, and does not
// require a body. A duplicate key or a lack of room answers false without a report; a blocklet
// over the maximum is reported as a failure.
bool bp_cluster_core_add(bp_cluster_t *c, uint32_t data_length, uint32_t length, uint32_t serialised_length,
                         const uint8_t *hash, uint32_t flags, uint32_t reference_count) {
    if (data_length > c->maximum) {
        ML_FAIL("Blocklet is bigger than maximum blocklet length.");
        return false;
    }
    if (bp_cluster_find_blocklet_key(c, hash_key(c, hash)) >= 0) return false;
    if (!bp_cluster_has_room(c, 1, serialised_length, false)) return false;
    uint64_t offset = used_end(c);
    bp_cluster_header_add_blocklet(c->header, data_length, length, static_cast<uint32_t>(offset), serialised_length,
                                   hash, flags, reference_count);
    // This also drops any padding: with the rows ending at 124 and used_length rounded to 128, a
    // 50-byte element starts at 124 and used_length becomes 174.
    c->used_length = offset + serialised_length;
    slot_added(c);
    return true;
}

// Stores one blocklet at the used end, compressed when a method applies and succeeds, otherwise
// plain. The compressed flag is set here from the outcome and must not come from the caller. False
// without a report means that the key is already present or that there is no room.
bool bp_cluster_add_blocklet(bp_cluster_t *c, bp_statistics_t *st, uint32_t compression, const void *data,
                             uint32_t data_length, uint32_t length, const uint8_t *hash, uint32_t flags,
                             uint32_t reference_count, ml_log *log) {
    medium(c);
    if (!c->complete) {
        ML_FAIL("Cluster is incomplete.");
        return false;
    }
    if (flags & BP_CLUSTER_BLOCKLET_COMPRESSED) {
        ML_FAIL("Must not set compressed flag.");
        return false;
    }
    if (flags & BP_CLUSTER_BLOCKLET_COMPACTED) {
        ML_FAIL("Must not set compacted flag.");
        return false;
    }
    if ((flags & BP_CLUSTER_BLOCKLET_SKIPPED_COMPRESSION) && (flags & BP_CLUSTER_BLOCKLET_INCOMPRESSIBLE)) {
        ML_FAIL("Should not specify skip compression on incompressible blocklet.");
        return false;
    }
    if (data_length > c->maximum) {
        ML_FAIL("Blocklet is bigger than maximum blocklet length.");
        return false;
    }
    uint32_t method = compression == BP_CLUSTER_COMPRESSION_DEFAULT ? c->compression : compression;
    if (bp_cluster_find_blocklet_key(c, hash_key(c, hash)) >= 0) return false;
    // Room is asked for the plain size even when compression will be tried, because the plain form
    // is the fallback. With 100 bytes free, a 100-byte blocklet needs 104 and is refused, even if
    // it would have compressed to 40.
    if (!bp_cluster_has_room(c, 1, uint64_t(data_length) + 4, false)) return false;
    // The body is resized before the write address is taken, so that the address points into the
    // buffer as it is after the resize and the whole element lies within it.
    make_full_size(c);
    uint64_t offset = used_end(c);
    uint8_t *at = c->body->data + offset;
    uint64_t e = uint64_t(data_length) + 4;
    // Method 0 stores plain, and so does either flag that says compression was skipped or does not
    // pay.
    bool plain = method == 0 || (flags & (BP_CLUSTER_BLOCKLET_SKIPPED_COMPRESSION | BP_CLUSTER_BLOCKLET_INCOMPRESSIBLE));
    bool compressed = false;
    if (!plain) {
        ml_store_le32(c->scratch, data_length);
        memcpy(c->scratch + 4, data, data_length);
        uint64_t stored = 0;
        // The compressor's input is the length prefix and the data together; its output goes to at
        // + 4, leaving room for the marker. The output limit is data_length, so the element never
        // exceeds the plain size already checked: 1000 bytes of data give 1004 bytes of input, at
        // most 1000 of output and at most 1004 stored.
        ml_error_stack *err = compress_compress_this(method, 2, c->scratch, uint64_t(data_length) + 4, at + 4,
                                                     data_length, &stored);
        if (err != nullptr) {
            // Any compressor error means the blocklet is stored plain and flagged incompressible;
            // the error itself is not passed on. Whatever was written at at + 4 is covered by the
            // plain copy below.
            ml_error_stack_destroy(err);
            flags |= BP_CLUSTER_BLOCKLET_INCOMPRESSIBLE;
        } else {
            if (stored + 4 > 0xFFFFFFFFull) ML_FAIL("Serialised blocklet length out of range.");
            compressed = true;
            e = stored + 4;
            // The marker stands where a plain element has its length. The real length is inside
            // the compressed data, since the prefix was part of the input.
            ml_store_le32(at, BP_CLUSTER_COMPRESSED_MARKER);
            flags |= BP_CLUSTER_BLOCKLET_COMPRESSED;
        }
    }
    if (!compressed) {
        ml_store_le32(at, data_length);
        memcpy(at + 4, data, data_length);
    }
    // The row is added after the bytes because the final flags and the stored length e are known
    // only once compression has succeeded or failed.
    bp_cluster_header_add_blocklet(c->header, data_length, length, static_cast<uint32_t>(offset),
                                   static_cast<uint32_t>(e), hash, flags, reference_count);
    c->used_length = offset + e;
    bp_cluster_header_set_modified(c->header, BP_CLUSTER_MODIFIED_HEADER | BP_CLUSTER_MODIFIED_BODY);
    c->verified = false;
    if (st != nullptr) {
        int64_t pre = int64_t(data_length) + 4;
        if (compressed) {
            bp_statistics_add6(st, log, STAT_COMPRESS_INPUT_BYTES, pre, STAT_COMPRESS_TOTAL_INPUT_BYTES, pre,
                               STAT_COMPRESS_OUTPUT_BYTES, int64_t(e), STAT_COMPRESS_TOTAL_OUTPUT_BYTES, int64_t(e),
                               STAT_COMPRESS_BLOCKLETS, 1, STAT_COMPRESS_TOTAL_BLOCKLETS, 1);
        }
        // The starting reference count decides these extra counters: at or above the threshold the
        // blocklet counts as tenured at once, with its length; at 0 it counts as deleted at once,
        // with its stored size e.
        if (reference_count >= c->header->tenure_threshold) {
            bp_statistics_add2(st, log, STAT_TENURE_BLOCKLETS, 1, STAT_TENURE_BYTES, length);
        }
        bp_statistics_add4(st, log, STAT_SERIALISED_PRE_DATA_BYTES, pre, STAT_SERIALISED_POST_DATA_BYTES, int64_t(e),
                           STAT_DATA_BLOCKLETS, 1, STAT_DATA_BYTES, length);
        if (reference_count == 0) {
            bp_statistics_add2(st, log, STAT_DELETED_BLOCKLETS, 1, STAT_DELETED_BYTES, int64_t(e));
        }
        c->added_before += uint64_t(pre);
        c->added_after += e;
    }
    return true;
}

// Stores a block that was compressed elsewhere. The block comes without the marker, which is
// written here, so the element takes block_length + 4 bytes. The limit of data_length on the block
// matches the output limit in bp_cluster_add_blocklet.
bool bp_cluster_add_compressed_blocklet(bp_cluster_t *c, bp_statistics_t *st, const void *block, uint32_t data_length,
                                        uint32_t length, uint32_t block_length, const uint8_t *hash, uint32_t flags,
                                        uint32_t reference_count, ml_log *log) {
    medium(c);
    if (!c->complete) {
        ML_FAIL("Cluster is incomplete.");
        return false;
    }
    if (!(flags & BP_CLUSTER_BLOCKLET_COMPRESSED)) {
        ML_FAIL("Compressed flag must be set.");
        return false;
    }
    if (flags & BP_CLUSTER_BLOCKLET_SKIPPED_COMPRESSION) {
        ML_FAIL("Skipped compression flag must not be set.");
        return false;
    }
    if (block_length > data_length) {
        ML_FAIL("Compressed length is bigger than uncompressed length!");
        return false;
    }
    // Taken before the row is added, since bp_cluster_core_add moves the used end past the new
    // element.
    uint64_t offset = used_end(c);
    if (!bp_cluster_core_add(c, data_length, length, block_length + 4, hash, flags, reference_count)) return false;
    // The body grows only after the row was accepted, so a refused blocklet leaves it as it was.
    // bp_cluster_core_add marked just the header, so the body bit is set next.
    make_full_size(c);
    bp_cluster_header_set_modified(c->header, BP_CLUSTER_MODIFIED_HEADER | BP_CLUSTER_MODIFIED_BODY);
    ml_store_le32(c->body->data + offset, BP_CLUSTER_COMPRESSED_MARKER);
    memcpy(c->body->data + offset + 4, block, block_length);
    int64_t pre = int64_t(data_length) + 4, post = int64_t(block_length) + 4;
    c->added_before += uint64_t(pre);
    c->added_after += uint64_t(post);
    if (st != nullptr) {
        bp_statistics_add6(st, log, STAT_COMPRESS_INPUT_BYTES, pre, STAT_COMPRESS_TOTAL_INPUT_BYTES, pre,
                           STAT_COMPRESS_OUTPUT_BYTES, post, STAT_COMPRESS_TOTAL_OUTPUT_BYTES, post,
                           STAT_COMPRESS_BLOCKLETS, 1, STAT_COMPRESS_TOTAL_BLOCKLETS, 1);
        bp_statistics_add4(st, log, STAT_SERIALISED_PRE_DATA_BYTES, pre, STAT_SERIALISED_POST_DATA_BYTES, post,
                           STAT_DATA_BLOCKLETS, 1, STAT_DATA_BYTES, length);
    }
    return true;
}

namespace {

// Adds a row that has no bytes in the body. Only room in the table is needed and the cluster may
// be incomplete. The row's offset is the current used end, which keeps the offsets free of holes,
// and used_length does not change. A duplicate key and a full table lead to the same warning.
bool add_placeholder(bp_cluster_t *c, ml_log *log, uint32_t data_length, uint32_t length, const uint8_t *hash,
                     uint32_t flags, uint32_t reference_count) {
    medium(c);
    if (bp_cluster_find_blocklet_key(c, hash_key(c, hash)) >= 0 || !bp_cluster_header_has_room(c->header, 1, false)) {
        rope *hex = rope_create_cstr("");
        misc_bintohex(hash, c->header->table->h, hex);
        BP_CLUSTER_LOG(log, LOG_WARNING, "Cluster %u is too full to add placeholder blocklet with hash %s.",
                       c->header->number, rope_cstr(hex));
        rope_destroy(hex);
        return false;
    }
    bp_cluster_header_add_placeholder(c->header, data_length, length, static_cast<uint32_t>(used_end(c)), hash, flags,
                                      reference_count);
    slot_added(c);
    return true;
}

}  // namespace

// A new placeholder has length 0 and no flag but the metadata one, whereas
// bp_cluster_add_placeholder_record takes length and flags from an existing record.
bool bp_cluster_add_placeholder(bp_cluster_t *c, ml_log *log, uint32_t data_length, const uint8_t *hash,
                                bool metadata, uint32_t reference_count) {
    return add_placeholder(c, log, data_length, 0, hash, metadata ? uint32_t(BP_CLUSTER_BLOCKLET_METADATA) : 0u,
                           reference_count);
}

bool bp_cluster_add_placeholder_record(bp_cluster_t *c, ml_log *log, const bp_cluster_blocklet_t *r) {
    return add_placeholder(c, log, r->data_length, r->length, bp_blocklet_hash_data(&r->hash), r->flags,
                           r->reference_count);
}

// Room needs both enough bytes and enough rows. With unreferenced_free, the bytes of unreferenced
// blocklets count as free as well: for a body size of 1000, rows ending at 900 and 300
// unreferenced bytes, 150 more bytes do not fit without it but do fit with it, as 400 are then
// free.
bool bp_cluster_has_room(const bp_cluster_t *c, uint32_t blocklets, uint64_t bytes, bool unreferenced_free) {
    uint64_t end = used_end(c);
    // The comparison keeps the unsigned subtraction from wrapping. Since the end of the rows is
    // used and not used_length, padding counts as free space.
    uint64_t free_space = c->body_size > end ? c->body_size - end : 0;
    if (unreferenced_free) {
        uint64_t unreferenced = bp_cluster_header_get_unreferenced_length(c->header);
        if (unreferenced > c->used_length) {
            ML_FAIL("Unreferenced serialised length larger than the cluster.");
            return false;
        }
        free_space += unreferenced;
    }
    return bytes <= free_space && bp_cluster_header_has_room(c->header, blocklets, unreferenced_free);
}

// Makes the same key and room tests as bp_cluster_add_blocklet, with the plain size, so a caller
// can ask before preparing the data.
bool bp_cluster_has_room_for_key(const bp_cluster_t *c, const uint8_t *hash, uint32_t data_length) {
    return bp_cluster_find_blocklet_key(c, hash_key(c, hash)) < 0 &&
           bp_cluster_has_room(c, 1, uint64_t(data_length) + 4, false);
}

// Full means that a blocklet of the maximum length would not fit; a smaller one may still be
// accepted.
bool bp_cluster_is_full(const bp_cluster_t *c) { return !bp_cluster_has_room(c, 1, uint64_t(c->maximum) + 4, false); }

// Tells whether the cluster has enough room, below the fat limits, to be worth filling again.
// Unreferenced bytes and rows count as room only if compaction could free them: the store
// compacts, it is not disabled in the states, and no RCVOL rows are held by a preparation or
// rebuild. A cluster with corrupt blocklets is never reusable.
bool bp_cluster_is_reusable(const bp_cluster_t *c) {
    medium(c);
    bool rcvol_held = bp_cluster_blocklets_get_rcvol_count(c->header->table) != 0 &&
                      bp_states_rcvol_preparing_or_rebuilding(c->states);
    bool free = c->store_compacts && bp_states_get(c->states, BP_STATES_COMPACT_DISABLED) == 0 && !rcvol_held;
    uint32_t capacity = bp_cluster_blocklets_get_capacity(c->header->table);
    // The first test asks for the share left above the fat limits. At 100 percent that share can
    // be nothing, so the second test still demands space for one blocklet of maximum length.
    bool room = bp_cluster_has_room(c, capacity - c->fat_count, c->body_size - c->fat_bytes, free) &&
                bp_cluster_has_room(c, 1, uint64_t(c->maximum) + 4, free);
    return room && bp_cluster_blocklets_get_corrupt_count(c->header->table) == 0;
}

// The skip-reuse bit is worked out afresh on each call, because the answer depends on the states
// as well as on the contents. The header's own flags are not changed.
uint8_t bp_cluster_get_cluster_flags(const bp_cluster_t *c) {
    uint8_t f = bp_cluster_header_get_cluster_flags(c->header);
    if (bp_cluster_is_reusable(c)) f &= ~BP_CLUSTER_FLAG_SKIP_REUSE;
    else f |= BP_CLUSTER_FLAG_SKIP_REUSE;
    return f;
}

uint32_t bp_cluster_get_number(const bp_cluster_t *c) { return c->header->number; }
bp_cluster_header_t *bp_cluster_get_header(const bp_cluster_t *c) { return c->header; }
bp_cluster_blocklets_t *bp_cluster_get_blocklets(const bp_cluster_t *c) { return c->header->table; }
uint32_t bp_cluster_get_blocklet_count(const bp_cluster_t *c) { return bp_cluster_blocklets_get_count(c->header->table); }
void bp_cluster_get_blocklet(const bp_cluster_t *c, uint32_t slot, bp_cluster_blocklet_t *r) {
    bp_cluster_blocklets_get_blocklet(c->header->table, slot, r);
}
uint32_t bp_cluster_get_compacted_count(const bp_cluster_t *c) {
    return bp_cluster_blocklets_get_compacted_count(c->header->table);
}
void bp_cluster_get_compacted(const bp_cluster_t *c, uint32_t i, bp_cluster_blocklet_t *r) {
    bp_cluster_blocklets_get_compacted(c->header->table, i, r);
}
uint32_t bp_cluster_get_capacity(const bp_settings_t *s, bp_states_t *st) { return bp_cluster_blocklets_capacity(s, st); }
uint32_t bp_cluster_get_unreferenced_count(const bp_cluster_t *c) {
    return bp_cluster_header_get_unreferenced_count(c->header);
}
std::vector<uint8_t> bp_cluster_get_unreferenced_hashes(const bp_cluster_t *c) {
    return bp_cluster_header_get_unreferenced_hashes(c->header);
}
uint32_t bp_cluster_get_corrupt_count(const bp_cluster_t *c) {
    return bp_cluster_blocklets_get_corrupt_count(c->header->table);
}
// Recounts from the flags of each row, where bp_cluster_get_corrupt_count takes the table's
// answer.
uint32_t bp_cluster_count_corrupt_blocklets(const bp_cluster_t *c) {
    uint32_t n = bp_cluster_get_blocklet_count(c), k = 0;
    for (uint32_t i = 0; i < n; i++) k += bp_cluster_blocklets_has_flags(c->header->table, i, BP_CLUSTER_BLOCKLET_CORRUPT);
    return k;
}
bool bp_cluster_has_corrupt_blocklets(const bp_cluster_t *c) { return bp_cluster_get_corrupt_count(c) != 0; }
int64_t bp_cluster_find_blocklet(const bp_cluster_t *c, const uint8_t *hash) {
    return bp_cluster_header_find_blocklet(c->header, hash);
}
int64_t bp_cluster_find_blocklet_key(const bp_cluster_t *c, uint64_t key) {
    return bp_cluster_header_find_blocklet_key(c->header, key);
}
uint32_t bp_cluster_get_integrity_tag(const bp_cluster_t *c) { return c->header->integrity_tag; }
void bp_cluster_set_integrity_tag(bp_cluster_t *c, uint32_t tag) {
    bp_cluster_header_set_integrity_tag(c->header, tag);
    c->verified = false;
}
bool bp_cluster_is_complete(const bp_cluster_t *c) { return c->complete; }
bool bp_cluster_is_verified(const bp_cluster_t *c) { return c->verified; }
// Answers the mark and clears it, so a rebuild is reported to one caller only.
bool bp_cluster_take_rebuilt(bp_cluster_t *c) {
    const bool rebuilt = c->rebuilt;
    c->rebuilt = false;
    return rebuilt;
}
uint8_t bp_cluster_get_modified_state(const bp_cluster_t *c) { return c->header->modified; }
bool bp_cluster_is_modified(const bp_cluster_t *c) { return bp_cluster_header_is_modified(c->header); }
void bp_cluster_set_modified(bp_cluster_t *c, uint8_t bits) {
    bp_cluster_header_set_modified(c->header, bits);
    c->verified = false;
}
void bp_cluster_clear_modified(bp_cluster_t *c) { bp_cluster_header_clear_modified(c->header); }
void bp_cluster_increment_generation(bp_cluster_t *c) {
    bp_cluster_header_set_generation(c->header, c->header->generation + 1);
}
// The end of the last blocklet, without padding. bp_cluster_get_body_length answers the field
// used_length instead, which includes it: after rounding 124 up to 128 the two give 124 and 128.
uint64_t bp_cluster_get_used_length(const bp_cluster_t *c) { return used_end(c); }
uint64_t bp_cluster_get_body_length(const bp_cluster_t *c) { return c->used_length; }
uint64_t bp_cluster_get_stored_body_length(const bp_cluster_t *c) { return c->stored_body_length; }
void bp_cluster_set_stored_body_length(bp_cluster_t *c, uint64_t length) { c->stored_body_length = length; }
uint64_t bp_cluster_get_referenced_end(const bp_cluster_t *c) { return bp_cluster_header_get_referenced_end(c->header); }
uint64_t bp_cluster_get_referenced_length(const bp_cluster_t *c) {
    uint64_t end = used_end(c);
    uint64_t unreferenced = bp_cluster_header_get_unreferenced_length(c->header);
    // Guards the unsigned subtraction below, which would otherwise wrap to a huge length.
    if (unreferenced > end) {
        ML_FAIL("Cluster %u: Unreferenced serialised length %lu is too large. Body size %lu.", c->header->number,
                static_cast<unsigned long>(unreferenced), static_cast<unsigned long>(end));
        return 0;
    }
    return end - unreferenced;
}
void bp_cluster_get_added_bytes(const bp_cluster_t *c, uint64_t *before, uint64_t *after) {
    *before = c->added_before;
    *after = c->added_after;
}
void bp_cluster_reset_added_bytes(bp_cluster_t *c) { c->added_before = c->added_after = 0; }
bool bp_cluster_take_corrupt_marker(bp_cluster_t *c) { return bp_cluster_header_take_corrupt_marker(c->header); }

uint32_t bp_cluster_get_blocklet_reference_count(const bp_cluster_t *c, uint32_t slot) {
    medium(c);
    uint32_t n = bp_cluster_get_blocklet_count(c);
    if (slot >= n) {
        ML_FAIL("Blocklet number (%u) must be less than the number of blocklets (%u).", slot, n);
        return 0;
    }
    return bp_cluster_blocklets_get_reference_count(c->header->table, slot);
}

void bp_cluster_set_reference_count(bp_cluster_t *c, ml_log *log, bp_statistics_t *st, uint32_t slot, uint32_t count,
                                    bp_statistics_operation_t *operation) {
    medium(c);
    uint8_t before = c->header->modified;
    bp_cluster_header_set_reference_count(c->header, log, st, slot, count, operation);
    // Verified is dropped only when the call changed the header's modified bits, hence the copy
    // taken before it.
    if (c->header->modified != before) c->verified = false;
}

uint32_t bp_cluster_increment_reference_count(bp_cluster_t *c, bp_statistics_t *st, ml_log *log, uint32_t slot,
                                              uint32_t increment) {
    medium(c);
    return bp_cluster_header_increment_reference_count(st, log, c->header, slot, increment);
}

uint32_t bp_cluster_decrement_reference_count(bp_cluster_t *c, bp_statistics_t *st, ml_log *log, uint32_t slot,
                                              uint32_t decrement, bp_statistics_operation_t *operation,
                                              bool *too_low) {
    medium(c);
    return bp_cluster_header_decrement_reference_count(st, log, c->header, slot, decrement, operation, too_low);
}

void bp_cluster_set_blocklet_flags(bp_cluster_t *c, uint32_t slot, uint32_t bits, bool set) {
    medium(c);
    bp_cluster_header_set_blocklet_flags(c->header, slot, bits, set);
}

// Looks at the low eight bits only. With want_set every mask bit must be set, without it every one
// must be clear, so a partial match is false both ways: flags 0x01 with mask 0x03. An empty mask
// is true both ways.
bool bp_cluster_test_flag_bits(uint32_t flags, uint32_t mask, bool want_set) {
    flags &= 0xFF;
    mask &= 0xFF;
    return want_set ? (flags & mask) == mask : (flags & mask) == 0;
}

uint32_t bp_cluster_change_flag_bits(uint32_t flags, uint32_t mask, bool set) {
    return set ? (flags | mask) : (flags & ~mask);
}

ml_error_stack *bp_cluster_get_blocklets_data(bp_cluster_t *c, ml_log *log, uint64_t decompress_set,
                                              bp_cluster_context_t *context, bp_cluster_data_request_t *requests,
                                              uint64_t count) {
    medium(c);
    if (!c->complete) {
        ML_FAIL("Cluster is not complete.");
        return nullptr;
    }
    return bp_cluster_header_get_blocklets_data(c->header, log, decompress_set, context, c->body->data, 0,
                                                c->body->length, requests, count);
}

ml_error_stack *bp_cluster_get_blocklet_data(bp_cluster_t *c, ml_log *log, bp_cluster_context_t *context,
                                             uint32_t slot, void *buffer, uint64_t buffer_size,
                                             uint32_t *returned_length) {
    // A single read is a list of one request, with every bit of decompress_set on. On an error the
    // returned length is 0, so the caller does not take the buffer for filled.
    bp_cluster_data_request_t q{buffer, buffer_size, slot, 0, 0, 0};
    ml_error_stack *e = bp_cluster_get_blocklets_data(c, log, ~0ull, context, &q, 1);
    if (returned_length != nullptr) *returned_length = e == nullptr ? q.returned_length : 0;
    return e;
}

// Pads the body to a multiple of the transfer size, where 0 counts as 1 to avoid dividing by zero.
// With 10000 bytes used and a unit of 4096 the result is 12288, of which 2288 are filler. This
// also cuts a body grown by make_full_size back to the rounded length.
void bp_cluster_round_body(bp_cluster_t *c) {
    medium(c);
    require_complete(c, "Cluster is not complete.");
    uint64_t unit = c->transfer_size == 0 ? 1 : c->transfer_size;
    uint64_t old = c->used_length;
    uint64_t rounded = (old + unit - 1) / unit * unit;
    bp_cluster_body_resize(c->body, rounded);
    // These bytes may never have been written, so they need a defined value before the body is
    // stored. Blocklets added later start at the end of the rows and overwrite the filler.
    if (rounded > old) memset(c->body->data + old, BP_CLUSTER_FILL, rounded - old);
    c->used_length = rounded;
    if (c->body->length % unit != 0) ML_FAIL("Cluster body is improperly sized.");
}

bp_cluster_body_t *bp_cluster_get_body(const bp_cluster_t *c) {
    require_complete(c, "Cluster is not complete.");
    return c->body;
}

// Hands the body to the caller, who then owns it, and leaves the cluster incomplete. An incomplete
// cluster gives nullptr.
bp_cluster_body_t *bp_cluster_detach_body(bp_cluster_t *c) {
    bp_cluster_check(c, ML_CHECK_QUICK);
    bp_cluster_body_t *body = c->body;
    c->body = nullptr;
    delete[] c->scratch;
    c->scratch = nullptr;
    c->complete = false;
    uint8_t m = c->header->modified;
    if (m & BP_CLUSTER_MODIFIED_BODY) {
        // The body bit has to go, since the normal check refuses it on an incomplete cluster; a
        // pending header change is kept. If no bit remains, the state becomes the explicit clean
        // value instead of 0.
        c->header->modified = static_cast<uint8_t>(m & (BP_CLUSTER_MODIFIED_HEADER | BP_CLUSTER_MODIFIED_BODY_CHECKED));
        if (c->header->modified == 0) c->header->modified = BP_CLUSTER_MODIFIED_CLEAN;
    }
    return body;
}

// Writes the summary and then the table, so out must have room for both. The summary records
// used_length as it stands, so a body that is to be padded must be rounded before this call. One
// setting raises the check beforehand from normal to thorough.
void bp_cluster_serialise_header(bp_cluster_t *c, uint8_t *out) {
    bool extra = bp_settings_get_integer(c->settings, BP_SETTINGS_CLUSTER_HEADER_EXTRA_CHECKING) == 1;
    bp_cluster_check(c, extra ? ML_CHECK_THOROUGH : ML_CHECK_NORMAL);
    bp_cluster_header_write_summary(c->header, static_cast<uint32_t>(c->used_length), out);
    bp_cluster_blocklets_serialise(c->header->table, out + BP_CLUSTER_SUMMARY_SIZE);
}

// Checks stored header bytes without building a cluster. Answers the cluster number, or 0 on
// failure with the failing part named when failed_part is given. The digest of the first 88 bytes
// is compared first, so the counts are read only from a summary that matches it.
uint32_t bp_cluster_check_serialised_header(const bp_settings_t *settings, bp_states_t *states, ml_log *log,
                                            const uint8_t *in, const char **failed_part) {
    uint8_t digest[16];
    signature_t *sg = sg_create(9);
    sg_digest(sg, in, 88, digest);
    sg_destroy(sg);
    if (memcmp(digest, in + 88, 16) != 0) {
        if (failed_part) *failed_part = "header summary";
        return 0;
    }
    bp_cluster_summary_t s;
    bp_cluster_header_read_summary(in, &s);
    // Counts are bounded before they size anything.
    uint64_t capacity = bp_cluster_blocklets_capacity(settings, states);
    uint64_t w = bp_cluster_blocklets_row_width(settings);
    uint64_t total = bp_cluster_blocklets_serialised_size(settings, states) - BP_CLUSTER_ENTRY_TABLE_OFFSET;
    uint64_t n = s.count, p = s.compacted_count;
    // Each blocklet takes a 4-byte entry and a row of w bytes, a compacted one just a row, and 32
    // bytes are fixed. For 10 blocklets, 2 compacted and w = 40 that is 40 + 32 + 480 = 552 bytes,
    // which must not exceed the table's space.
    if (n + p > capacity || 4 * n + 32 + (n + p) * w > total) {
        if (failed_part) *failed_part = "header summary";
        return 0;
    }
    if (!bp_cluster_blocklets_check_serialised(in + BP_CLUSTER_SUMMARY_SIZE, s.count, log, settings, states,
                                               failed_part)) {
        return 0;
    }
    if (failed_part) *failed_part = nullptr;
    return s.number;
}

// Fills an incomplete cluster from a stored header, taking the number from the summary. It does
// not compare the digest, which bp_cluster_check_serialised_header does, but bounds the counts
// itself before reading any row.
ml_error_stack *bp_cluster_load_header(bp_cluster_t *c, const uint8_t *in) {
    bp_cluster_summary_t s;
    bp_cluster_header_read_summary(in, &s);
    bp_cluster_reset(c, s.number, false);
    c->header->integrity_tag = s.integrity_tag;
    uint64_t capacity = bp_cluster_blocklets_get_capacity(c->header->table);
    uint64_t total = c->header->table->serialised_size - BP_CLUSTER_ENTRY_TABLE_OFFSET;
    uint64_t n = s.count, p = s.compacted_count;
    if (n + p > capacity || 4 * n + 32 + (n + p) * c->header->table->w > total) {
        return bp_cluster_corrupt_error("Blocklet counts do not fit the cluster header.", nullptr);
    }
    ml_error_stack *e = bp_cluster_header_deserialise(c->header, in + BP_CLUSTER_SUMMARY_SIZE, s.count,
                                                      s.compacted_count);
    if (e == nullptr) {
        uint64_t end = used_end(c);
        uint64_t size = s.used_length;
        // A summary that has blocklets but no length gets one derived from the rows, rounded as
        // bp_cluster_round_body would do: an end of 10000 with a unit of 4096 gives 12288.
        if (size == 0 && n > 0) {
            uint64_t unit = c->transfer_size == 0 ? 1 : c->transfer_size;
            size = (end + unit - 1) / unit * unit;
        }
        if (size < end) {
            e = ml_error_stack_create(BP_ERROR_CORRUPT,
                                      "Body for cluster %u is not large enough for the blocklets in the header. "
                                      "Expected %u bytes, but it has %u bytes.",
                                      s.number, static_cast<uint32_t>(end), static_cast<uint32_t>(size));
        } else {
            // The lengths are set before the thorough check because it compares used_length with
            // the rows. Since the data came from storage, a broken rule becomes a corruption error
            // here, not an assertion failure.
            c->used_length = size;
            c->stored_body_length = size;
            c->header->generation = s.generation;
            c->header->modified = BP_CLUSTER_MODIFIED_CLEAN;
            const char *text = bp_cluster_check_text(c, ML_CHECK_THOROUGH);
            if (text != nullptr) e = bp_cluster_corrupt_error(text, nullptr);
        }
    }
    if (e != nullptr) {
        // Leave an empty, consistent header behind.
        bp_cluster_header_reinitialise(c->header, c->states, s.number);
        c->used_length = c->stored_body_length = 0;
    }
    return e;
}
