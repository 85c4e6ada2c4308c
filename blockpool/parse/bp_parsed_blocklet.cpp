// Parsed blocklet: validation, compression, hash verification, data
// comparison and fault injection (see the header for the invariants).
//
// Compressed input is untrusted: its block header is read and its lengths
// checked against the record (uncompressed length = length + 4, at most
// 20 MiB) before any buffer is allocated from them.
#include "blockpool/parse/bp_parsed_blocklet.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "blockpool/core/bp_error.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_byte_order.h"
#include "common/runtime/ml_error_stack.h"
#include "common/transforms/compress.h"
#include "common/transforms/compress_header.h"
#include "common/transforms/signature.h"

namespace {

// Builds, validates, compresses, decodes and deliberately damages blocklets, whose bytes are held
// by pointer. Initialising stores the fields and validates them as a set; compressing may then
// point the blocklet at the caller's output buffer and set a flag, by which verify, plain bytes
// and compare choose their path. A compressed block holds a four-byte length before the bytes,
// hence the length + 4 throughout, and decoding starts only after the header check has settled the
// sizes. Failures come back as error stacks the caller must destroy or as false, and misuse is
// also reported through ML_FAIL.
ml_error_stack *invalid(const char *text, int32_t code = BP_ERROR_INVALID_ARGUMENT) {
    return ml_error_stack_create(code, "%s", text);
}

// Checks a compressed block's header against the blocklet before anything
// is allocated for it.
ml_error_stack *check_compressed_header(const bp_parsed_blocklet *b) {
    // Comes first because it bounds the later allocation to just over 20 MiB and keeps length + 4
    // from wrapping.
    if (b->length > BP_PARSED_BLOCKLET_MAX_LENGTH)
        return ml_error_stack_create(BP_ERROR_CORRUPT, "Blocklet length %llu too large.",
                                     (unsigned long long)b->length);
    uint64_t uncompressed = 0, stored = 0;
    if (ml_error_stack *e = compress_get_lengths(b->data, b->compressed_length, &uncompressed, &stored)) {
        // Replaces whatever code the header reader gave, so callers see damaged data under one
        // code.
        ml_error_stack_set_code(e, BP_ERROR_CORRUPT);
        return e;
    }
    // A blocklet of 8192 bytes needs a header that claims 8196. The same block under a record of
    // length 4096 would need 4100 and is refused. A stored size above compressed_length would mean
    // reading past the bytes held.
    if (uncompressed != b->length + 4 || stored > b->compressed_length)
        return ml_error_stack_create(BP_ERROR_CORRUPT,
                                     "Blocklet length mismatch after decompression. Expected %lu, got %lu.",
                                     (unsigned long)(b->length + 4), (unsigned long)uncompressed);
    return nullptr;
}

// Decompresses into length + 4 bytes.
ml_error_stack *decompress(const bp_parsed_blocklet *b, std::vector<uint8_t> *out, uint64_t *size) {
    if (ml_error_stack *e = check_compressed_header(b)) return e;
    // The size comes from the record's length, which the check above has bounded and matched with
    // the header.
    out->assign(b->length + 4, 0);
    *size = 0;
    // *size receives the decoded count. It is not compared with length + 4 here; the callers do
    // that.
    if (ml_error_stack *e = compress_decompress_this(b->data, b->compressed_length, out->data(),
                                                     out->size(), size)) {
        ml_error_stack_set_code(e, BP_ERROR_CORRUPT);
        return e;
    }
    return nullptr;
}

}  // namespace

// Returns the first broken rule, or nullptr when the fields agree. It looks only at lengths, flags
// and pattern, not at the data or the hash, so a valid result says nothing about the content.
ml_error_stack *bp_parsed_blocklet_validate(const bp_parsed_blocklet *b) {
    if (!b) {
        ML_FAIL("Parsed blocklet is NULL.");
        return invalid("Parsed blocklet is NULL.");
    }
    const uint32_t f = b->flags;
    if (f & BP_PARSED_BLOCKLET_COMPRESSED) {
        if (b->compressed_length == 0)
            return invalid("Compressed length should not be zero for compressed blocklets.");
        // Equal lengths pass: 100 in 100 is accepted, 101 is not. Together with the zero check
        // this means a valid compressed blocklet has a length of at least 1.
        if (b->compressed_length > b->length)
            return invalid("Compressed length is bigger than blocklet length.");
        if (f & BP_PARSED_BLOCKLET_INCOMPRESSIBLE)
            return invalid("Compressed blocklet is flagged as incompressible.");
        // The one rule that returns BP_ERROR_GENERIC; callers and tests that look at the code
        // depend on the difference.
        if (f & BP_PARSED_BLOCKLET_PATTERN)
            return invalid("Pattern blocklets are not compressed.", BP_ERROR_GENERIC);
    } else if (b->compressed_length != 0) {
        return invalid("Compressed length should be zero for uncompressed blocklets.");
    }
    if (f & BP_PARSED_BLOCKLET_META_DATA) {
        // Metadata is exempt from the input length rule below: a length of 600 with an input
        // length of 500 is valid.
        if (b->unfiltered_length != 0) return invalid("Unfiltered length is incorrect.");
        if (f & BP_PARSED_BLOCKLET_SKIPPED_FILTER)
            return invalid("Blocklet cannot be flagged SKIPPED_FILTER and META_DATA.");
        if (f & BP_PARSED_BLOCKLET_PATTERN)
            return invalid("Meta-data blocklets can't be pattern blocklets.");
    } else {
        // The unfiltered length may differ from the length, such as 300 against 100, unless
        // SKIPPED_FILTER is set, which demands that they be equal.
        if (b->input_length != b->length) return invalid("Input length field is incorrect.");
        if ((f & BP_PARSED_BLOCKLET_SKIPPED_FILTER) && b->unfiltered_length != b->length)
            return invalid("Unfiltered blocklet shouldn't contain filtered data.");
        // A pattern blocklet may carry any pattern value, zero included, so it leaves before the
        // pattern check.
        if (f & BP_PARSED_BLOCKLET_PATTERN) return nullptr;
    }
    if (!(f & BP_PARSED_BLOCKLET_PATTERN) && b->pattern != 0)
        return invalid("Non pattern blocklet has pattern.");
    return nullptr;
}

// Turns a failed validation into a report and frees the error. Nothing is returned, so a caller
// that must act on the outcome should call validate itself.
void bp_parsed_blocklet_assert_valid(const bp_parsed_blocklet *b) {
    if (ml_error_stack *e = bp_parsed_blocklet_validate(b)) {
        ML_FAIL("%s", ml_error_stack_text(e, 1));
        ml_error_stack_destroy(e);
    }
}

// Stores the fields first and validates afterwards, so on an error b holds the rejected values.
// Only the data pointer is kept; the bytes must outlive the blocklet.
ml_error_stack *bp_parsed_blocklet_try_initialise(bp_parsed_blocklet *b, const uint8_t *data,
                                                  uint64_t length, uint64_t compressed_length,
                                                  uint64_t input_length, uint64_t unfiltered_length,
                                                  uint32_t flags, uint32_t cluster, uint32_t pattern,
                                                  const uint8_t *hash, uint64_t hash_width) {
    b->data = data;
    b->length = length;
    b->compressed_length = compressed_length;
    b->input_length = input_length;
    b->unfiltered_length = unfiltered_length;
    b->flags = flags;
    b->cluster = cluster;
    b->pattern = pattern;
    bp_blocklet_hash_initialise(&b->hash, hash, hash_width);
    if (ml_error_stack *e = bp_parsed_blocklet_validate(b)) {
        // Adds context on top of the specific rule, and the error text then shows both.
        ml_error_stack_push(e, "Parsed blocklet structure is invalid.");
        return e;
    }
    return nullptr;
}

// For values the caller knows to be consistent: a failure is reported instead of returned, and b
// keeps what was stored.
void bp_parsed_blocklet_initialise(bp_parsed_blocklet *b, const uint8_t *data, uint64_t length,
                                   uint64_t compressed_length, uint64_t input_length,
                                   uint64_t unfiltered_length, uint32_t flags, uint32_t cluster,
                                   uint32_t pattern, const uint8_t *hash, uint64_t hash_width) {
    if (ml_error_stack *e = bp_parsed_blocklet_try_initialise(
            b, data, length, compressed_length, input_length, unfiltered_length, flags, cluster,
            pattern, hash, hash_width)) {
        ML_FAIL("%s", ml_error_stack_text(e, 1));
        ml_error_stack_destroy(e);
    }
}

uint32_t bp_parsed_blocklet_get_cluster(const bp_parsed_blocklet *b) { return b->cluster; }
uint32_t bp_parsed_blocklet_get_pattern(const bp_parsed_blocklet *b) { return b->pattern; }
uint64_t bp_parsed_blocklet_hash_width(const bp_parsed_blocklet *b) { return b->hash.width; }
uint64_t bp_parsed_blocklet_hash_key(const bp_parsed_blocklet *b) {
    return bp_blocklet_hash_key(&b->hash);
}
// The key has 64 bits, so different hashes wider than 8 bytes can share one. A match here narrows
// a search but does not prove that the hashes are equal.
bool bp_parsed_blocklet_hash_key_equal(const bp_parsed_blocklet *b, uint64_t row_key) {
    return bp_blocklet_hash_key(&b->hash) == row_key;
}

// Writes the length prefix and the bytes to work, compresses that into output, and adopts the
// result only if it is smaller than the plain data. On success b may point into output, which must
// then live as long as b. On an error b is unchanged.
ml_error_stack *bp_parsed_blocklet_compress(bp_parsed_blocklet *b, uint32_t algorithm,
                                            uint32_t header_version, uint8_t *work,
                                            uint64_t work_size, uint8_t *output,
                                            uint64_t output_size) {
    const uint64_t header = compress_header_size(header_version);
    // Keeps length + 4 within 32 bits, so the prefix can hold the length and the size sums below
    // cannot wrap.
    if (b->length > 0xFFFFFFFFu - 4)
        return invalid("Blocklet too large to compress.");
    if (work_size < b->length + 4) return invalid("Insufficient working buffer.");
    // Room for the header, the prefix and the bytes without any saving: with a 32-byte header,
    // 8192 bytes need 8228.
    if (output_size < b->length + header + 4) return invalid("Insufficient compressed buffer.");
    ml_store_le32(work, uint32_t(b->length));
    // An empty blocklet may have no data pointer, and memcpy must not be given a null one.
    if (b->length) memcpy(work + 4, b->data, b->length);
    uint64_t stored = 0;
    if (ml_error_stack *e = compress_compress_this(algorithm, header_version, work, b->length + 4,
                                                   output, output_size, &stored))
        return e;
    // The result is measured against the plain length without the prefix, and a tie counts as no
    // gain. A result no longer than the header has no payload and is not adopted either.
    if (stored < b->length && stored > header) {
        b->data = output;
        b->compressed_length = stored;
        b->flags |= BP_PARSED_BLOCKLET_COMPRESSED;
    } else {
        // The data pointer and the zero compressed length stay as they were, so the blocklet is
        // still valid as an uncompressed one.
        b->flags |= BP_PARSED_BLOCKLET_INCOMPRESSIBLE;
    }
    return nullptr;
}

// Compares the digest of the uncompressed bytes with the stored hash. False stands for a mismatch
// as well as for missing arguments, a bad header or a block that does not decode.
bool bp_parsed_blocklet_verify_hash(void *, const bp_parsed_blocklet *b, signature_t *sg,
                                    bool check_compressed) {
    bp_parsed_blocklet_assert_valid(b);
    if (!b->data) {
        ML_FAIL("No blocklet data.");
        return false;
    }
    if (!sg) {
        ML_FAIL("Signature object is NULL.");
        return false;
    }
    // Only the stored hash width is compared, so sg must use the algorithm that made the hash.
    uint8_t digest[64];
    const uint64_t width = b->hash.width;
    if (!(b->flags & BP_PARSED_BLOCKLET_COMPRESSED)) {
        sg_digest(sg, b->data, b->length, digest);
        return memcmp(digest, b->hash.hash, width) == 0;
    }
    if (ml_error_stack *e = check_compressed_header(b)) {
        ml_error_stack_destroy(e);
        return false;
    }
    // Without check_compressed, true means only that the header agrees with the record; no digest
    // has been computed.
    if (!check_compressed) return true;
    std::vector<uint8_t> out;
    const uint8_t *bytes = nullptr;
    // bytes will point into out, past the prefix, so out has to stay alive until the digest is
    // taken.
    if (b->length == 0 || !bp_parsed_blocklet_plain_bytes(b, &out, &bytes)) return false;
    sg_digest(sg, bytes, b->length, digest);
    return memcmp(digest, b->hash.hash, width) == 0;
}

// plain is the caller's scratch vector and can be reused between calls. For a compressed blocklet
// *bytes points into it and is good only until the vector changes. After a false result *bytes
// still points at the compressed data, so check the result before using it.
bool bp_parsed_blocklet_plain_bytes(const bp_parsed_blocklet *b, std::vector<uint8_t> *plain,
                                    const uint8_t **bytes) {
    *bytes = b->data;
    if (!(b->flags & BP_PARSED_BLOCKLET_COMPRESSED)) return true;
    if (ml_error_stack *e = check_compressed_header(b)) {
        ml_error_stack_destroy(e);
        return false;
    }
    // Every byte is written by the decoder before it is read.
    if (plain->size() < b->length + 4) plain->resize(b->length + 4);
    uint64_t size = 0;
    // Passes length + 4 and not plain->size(), as a reused vector can be larger than this blocklet
    // needs.
    if (ml_error_stack *e = compress_decompress_this(b->data, b->compressed_length, plain->data(),
                                                     b->length + 4, &size)) {
        ml_error_stack_destroy(e);
        return false;
    }
    // The prefix sits inside the compressed data, so it is a second check on the length,
    // independent of the header.
    if (size != b->length + 4 || ml_load_le32(plain->data()) != b->length) return false;
    *bytes = plain->data() + 4;
    return true;
}

// bytes must hold at least b->length bytes. A block that fails to decode returns an error with
// *equal false, so a caller can tell damaged data from data that merely differs.
ml_error_stack *bp_parsed_blocklet_compare_data(const bp_parsed_blocklet *b, const uint8_t *bytes,
                                                bool *equal) {
    *equal = false;
    if (!(b->flags & BP_PARSED_BLOCKLET_COMPRESSED)) {
        *equal = b->length == 0 || memcmp(b->data, bytes, b->length) == 0;
        return nullptr;
    }
    std::vector<uint8_t> out;
    uint64_t size = 0;
    if (ml_error_stack *e = decompress(b, &out, &size)) return e;
    if (size != b->length + 4)
        return ml_error_stack_create(BP_ERROR_CORRUPT,
                                     "Blocklet length mismatch after decompression. Expected %lu, got %lu.",
                                     (unsigned long)(b->length + 4), (unsigned long)size);
    *equal = b->length == 0 || memcmp(out.data() + 4, bytes, b->length) == 0;
    return nullptr;
}

ml_error_stack *bp_parsed_blocklet_corrupt(const bp_parsed_blocklet *b, bp_parsed_blocklet *copy) {
    if (!b) ML_FAIL("NULL input blocklet.");
    else if (!b->data) ML_FAIL("NULL input blocklet data.");
    else if (!copy) ML_FAIL("NULL output blocklet.");
    else if (b->flags & BP_PARSED_BLOCKLET_COMPRESSED) ML_FAIL("Blocklet is compressed.");
    else {
        *copy = *b;
        // malloc(0) may return null, which would look like running out of memory, so at least one
        // byte is requested. Until copy->data is replaced it is still the source's pointer, so a
        // copy from a failed call must not be released.
        auto *data = static_cast<uint8_t *>(malloc(b->length ? b->length : 1));
        if (!data) return bp_error_create_out_of_memory(nullptr, false, b->length);
        if (b->length) {
            memcpy(data, b->data, b->length);
            // Adding one changes the byte whatever its value, as 255 wraps to 0. An empty blocklet
            // has no byte to change.
            data[0]++;
        }
        copy->data = data;
        return nullptr;
    }
    return invalid("Cannot corrupt blocklet.");
}

// Damages either the compressed stream itself or, with after_decompression, a plain byte that is
// then compressed again, giving a block that decodes but no longer fits its hash. As in the
// uncompressed case, release the copy only after success.
ml_error_stack *bp_parsed_blocklet_corrupt_compressed(const bp_parsed_blocklet *b,
                                                      bool after_decompression,
                                                      bp_parsed_blocklet *copy) {
    if (!b) ML_FAIL("NULL input blocklet.");
    else if (!b->data) ML_FAIL("NULL input blocklet data.");
    else if (!copy) ML_FAIL("NULL output blocklet.");
    else if (!(b->flags & BP_PARSED_BLOCKLET_COMPRESSED)) ML_FAIL("Blocklet is not compressed.");
    else {
        compress_header_t header;
        // The starting values only give the header a defined state; the read below fills in the
        // block's own, and each path after this finalises it.
        compress_header_initialise(&header, 3, COMPRESS_NONE, 0);
        if (ml_error_stack *e = compress_header_read(&header, b->data, b->compressed_length, false)) {
            compress_header_finalise(&header);
            return e;
        }
        const uint32_t version = compress_header_get_version(&header);
        const uint32_t algorithm = compress_header_get_algorithm(&header);
        compress_header_finalise(&header);
        const uint64_t header_size = compress_header_size(version);
        *copy = *b;
        if (!after_decompression) {
            auto *data = static_cast<uint8_t *>(malloc(b->compressed_length));
            if (!data) return bp_error_create_out_of_memory(nullptr, false, b->compressed_length);
            memcpy(data, b->data, b->compressed_length);
            // Changes the first byte after the header. The header stays intact, so its lengths
            // still agree and the damage shows only on decoding or hashing.
            if (header_size < b->compressed_length) data[header_size]++;
            copy->data = data;
            return nullptr;
        }
        std::vector<uint8_t> out;
        uint64_t size = 0;
        if (ml_error_stack *e = decompress(b, &out, &size)) return e;
        if (size != b->length + 4) {
            ML_FAIL("Decompressed length mismatch.");
            return invalid("Decompressed length mismatch.");
        }
        // Index 4 is the first blocklet byte. Changing one of the four prefix bytes instead would
        // show up as a wrong length, not as a wrong hash.
        if (size > 4) out[4]++;
        // The changed data may compress less well than the original, so there is room for all of
        // it plus the header and 64 spare bytes.
        const uint64_t capacity = size + header_size + 64;
        auto *data = static_cast<uint8_t *>(malloc(capacity));
        if (!data) return bp_error_create_out_of_memory(nullptr, false, capacity);
        uint64_t stored = 0;
        if (ml_error_stack *e = compress_compress_this(algorithm, version, out.data(), size, data, capacity, &stored)) {
            free(data);
            return e;
        }
        if (stored > 0xFFFFFFFFu) {
            free(data);
            return invalid("Compressed blocklet too large.");
        }
        copy->data = data;
        // The new block can differ in size from the source's, so its length must change together
        // with the data pointer.
        copy->compressed_length = stored;
        return nullptr;
    }
    // Reached after a refused argument, which has already been reported above.
    return invalid("Cannot corrupt blocklet.");
}

// Only for copies made by the two corrupt functions, whose data comes from malloc; other blocklets
// point at memory they do not own. Clearing the pointer makes a second call harmless.
void bp_parsed_blocklet_release_copy(bp_parsed_blocklet *copy) {
    free(const_cast<uint8_t *>(copy->data));
    copy->data = nullptr;
}
