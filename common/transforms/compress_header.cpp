// Compressed-block header, versions 2 and 3: writing, parsing and checking.
#include "common/transforms/compress_header.h"

#include <string.h>

#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_byte_order.h"
#include "common/runtime/ml_error_stack.h"
#include "common/transforms/sf_crc.h"

namespace {

// Moves a block header between its struct and the 32 bytes in front of a body, and checks blocks
// against it. A writer calls initialise, fill, store and finalise in that order; a reader calls
// initialise, read, the body checks it wants, and finalise. Initialise sets two magic words and
// finalise replaces them, and the calls in between test them to catch a struct used outside that
// span. The version chooses the CRC for header and bodies alike, so it must be in the struct
// before anything is checked. Bad block data is answered with an error stack, wrong use with
// ML_FAIL.
constexpr uint32_t kNoAlgorithm = 11;

// Parses a block the probe accepted; answers the stored check value.
uint32_t ml_compress_header_v2plus_read(compress_header_t *h, const uint8_t *b, uint64_t length) {
    // Repeats the tests of the probe, so the fixed offsets below stay inside the block even if a
    // new caller forgets to probe.
    if (length < ML_COMPRESS_HEADER_V2PLUS_SIZE) {
        ML_FAIL("Compressed block is too small.");
        return 0;
    }
    if (b[0] != ML_COMPRESS_HEADER_V2PLUS_MARKER || (b[4] != 2 && b[4] != 3)) {
        ML_FAIL("Not a V2 compressed block.");
        return 0;
    }
    // Replaces the 0 that readers pass to initialise; compress_header_crc needs the real version
    // straight afterwards.
    h->version = b[4];
    h->algorithm = b[1];
    h->parameter = b[2];
    // A zero id byte is the mark of a stored block, so id 0 cannot be read back as a recorded
    // algorithm.
    h->algorithm_recorded = b[1] != 0;
    h->uncompressed_crc_present = (b[3] & 0x01) != 0;
    h->compressed_crc_present = (b[3] & 0x02) != 0;
    h->compressed_length = ml_load_be32(b + 5);
    h->compressed_crc = ml_load_be32(b + 9);
    h->uncompressed_length = ml_load_be32(b + 13);
    h->uncompressed_crc = ml_load_be32(b + 17);
    // Bytes 21 to 27 are not parsed, but the check value covers them with the rest of the first
    // 28.
    return ml_load_be32(b + 28);
}

// The 32 stored bytes of a version 2 or 3 header.
void ml_compress_header_v2plus_write(const compress_header_t *h, uint8_t *b) {
    // Bytes 21 to 27, and bytes 1 and 2 of a stored block, get no other value, and the CRC below
    // reads them.
    memset(b, 0, ML_COMPRESS_HEADER_V2PLUS_SIZE);
    b[0] = ML_COMPRESS_HEADER_V2PLUS_MARKER;
    if (h->algorithm_recorded) {
        b[1] = static_cast<uint8_t>(h->algorithm);
        b[2] = static_cast<uint8_t>(h->parameter);
    }
    // Bit 0 stands for the CRC of the source and bit 1 for that of the body: 3 with both, 2 with
    // the body alone, 0 for a stored block.
    b[3] = static_cast<uint8_t>((h->uncompressed_crc_present ? 1 : 0) +
                                (h->compressed_crc_present ? 2 : 0));
    b[4] = static_cast<uint8_t>(h->version);
    ml_store_be32(b + 5, h->compressed_length);
    ml_store_be32(b + 9, h->compressed_crc_present ? h->compressed_crc : 0);
    ml_store_be32(b + 13, h->uncompressed_length);
    ml_store_be32(b + 17, h->uncompressed_crc_present ? h->uncompressed_crc : 0);
    // Has to be the last store, because it covers all the bytes before it.
    ml_store_be32(b + 28, compress_header_crc(h->version, b, 28));
}

}  // namespace

// A null pointer returns after its report, so the magic words are not read through it.
void compress_header_check(const compress_header_t *h) {
    if (h == nullptr) {
        ML_FAIL("NULL.");
        return;
    }
    if (h->mag1 != COMPRESS_HEADER_MAGIC1) ML_FAIL("Mag1.");
    if (h->mag2 != COMPRESS_HEADER_MAGIC2) ML_FAIL("Mag2.");
}

// Version 2 uses CRC-32 and version 3 CRC-32C, so the same bytes give different values and a
// header cannot simply be relabelled. Version 0, as set before a read, ends in the failure branch.
uint32_t compress_header_crc(uint32_t version, const void *data, uint64_t length) {
    switch (version) {
        case 2:
            return sf_crc32_block(data, length);
        case 3:
            return sf_crc32c_block(data, length);
        default:
            ML_FAIL("Switch defaulted.");
            return 0;
    }
}

// Accepts version 0 for a header that is about to be read. It does not call compress_header_check,
// since h may be raw memory at this point. Clearing the struct leaves both CRCs marked absent and
// the lengths at 0.
void compress_header_initialise(compress_header_t *h, uint32_t version, uint32_t algorithm,
                                uint32_t parameter) {
    if (!compress_header_version_valid(version, true)) ML_FAIL("Invalid version passed.");
    memset(h, 0, sizeof *h);
    h->mag1 = COMPRESS_HEADER_MAGIC1;
    h->mag2 = COMPRESS_HEADER_MAGIC2;
    h->version = version;
    h->algorithm = algorithm;
    h->parameter = parameter;
}

// Sets all but the algorithm and parameter, which stay as initialise left them. A refused version
// or length returns before any field is changed.
void compress_header_fill(compress_header_t *h, uint32_t version, bool algorithm_recorded,
                          bool with_uncompressed_crc, bool with_compressed_crc,
                          const void *source, uint64_t source_length, const void *body,
                          uint64_t body_length) {
    compress_header_check(h);
    if (!compress_header_version_valid(version, false)) {
        ML_FAIL("Invalid version passed.");
        return;
    }
    // The stored lengths have 32 bits; without this test the casts below would turn 0x100000005
    // into 5.
    if (source_length > 0xFFFFFFFFull || body_length > 0xFFFFFFFFull) {
        ML_FAIL("Block too large for a compressed-block header.");
        return;
    }
    h->version = version;
    h->algorithm_recorded = algorithm_recorded;
    h->compressed_length = static_cast<uint32_t>(body_length);
    h->uncompressed_length = static_cast<uint32_t>(source_length);
    h->uncompressed_crc_present = with_uncompressed_crc;
    // The source is read only when its CRC is wanted; otherwise its length alone is used.
    h->uncompressed_crc =
        with_uncompressed_crc ? compress_header_crc(version, source, source_length) : 0;
    h->compressed_crc_present = with_compressed_crc;
    h->compressed_crc = with_compressed_crc ? compress_header_crc(version, body, body_length) : 0;
}

// Refuses a header still at version 0. The block must have room for 32 bytes, as no size is passed
// in to check.
void compress_header_store(const compress_header_t *h, void *block) {
    compress_header_check(h);
    if (h->version != 2 && h->version != 3) {
        ML_FAIL("Switch defaulted.");
        return;
    }
    ml_compress_header_v2plus_write(h, static_cast<uint8_t *>(block));
}

// Without verify, the marker, version byte and minimum length are all that is tested, and the
// lengths in h are merely what the block claims. After an error h may be partly filled and still
// has to be finalised.
ml_error_stack *compress_header_read(compress_header_t *h, const void *block, uint64_t length,
                                     bool verify) {
    compress_header_check(h);
    if (!ml_compress_header_v2plus_probe(block, length))
        return ml_error_stack_create(4, "Header is corrupt or of an unrecognized version.");
    const uint8_t *b = static_cast<const uint8_t *>(block);
    uint32_t check = ml_compress_header_v2plus_read(h, b, length);
    if (!verify) return nullptr;
    if (compress_header_crc(h->version, b, 28) != check)
        return ml_error_stack_create(1, "Header CRC check failed.");
    // A compressed length of 50 needs a block of at least 82 bytes; extra bytes at the end are
    // accepted here. The length is widened to 64 bits so that a claim near 0xFFFFFFFF cannot wrap
    // the sum and pass.
    if (length < ML_COMPRESS_HEADER_V2PLUS_SIZE + uint64_t{h->compressed_length} ||
        h->uncompressed_length < h->compressed_length)
        return ml_error_stack_create(1, "Header data corrupt.");
    return nullptr;
}

// *present is set before the comparison, so the caller learns whether a CRC was recorded even when
// it does not match. An absent CRC passes without the body being read.
ml_error_stack *compress_header_check_compressed_crc(const compress_header_t *h,
                                                     const void *body, uint64_t length,
                                                     bool *present) {
    compress_header_check(h);
    *present = h->compressed_crc_present != 0;
    if (!*present) return nullptr;
    if (compress_header_crc(h->version, body, length) != h->compressed_crc)
        return ml_error_stack_create(1, "Compressed body CRC check failed.");
    return nullptr;
}

// Meant for the decoded bytes, so it can run only after decompression. A header without this CRC
// passes, and success then says nothing about the data.
ml_error_stack *compress_header_check_uncompressed_crc(const compress_header_t *h,
                                                       const void *data, uint64_t length) {
    compress_header_check(h);
    if (!h->uncompressed_crc_present) return nullptr;
    if (compress_header_crc(h->version, data, length) != h->uncompressed_crc)
        return ml_error_stack_create(1, "Uncompressed body CRC check failed.");
    return nullptr;
}

uint32_t compress_header_get_version(const compress_header_t *h) {
    compress_header_check(h);
    return h->version;
}
uint32_t compress_header_get_algorithm(const compress_header_t *h) {
    compress_header_check(h);
    return h->algorithm;
}
uint32_t compress_header_get_parameter(const compress_header_t *h) {
    compress_header_check(h);
    return h->parameter;
}
// The way to tell a stored block from a compressed one; like the other getters it tests the magic
// words before reading a field.
bool compress_header_has_algorithm(const compress_header_t *h) {
    compress_header_check(h);
    return h->algorithm_recorded != 0;
}
uint32_t compress_header_get_compressed_length(const compress_header_t *h) {
    compress_header_check(h);
    return h->compressed_length;
}
uint32_t compress_header_get_uncompressed_length(const compress_header_t *h) {
    compress_header_check(h);
    return h->uncompressed_length;
}

// There is no memory to release; replacing the magic words lets a later check tell a finished
// header from a live one.
void compress_header_finalise(compress_header_t *h) {
    compress_header_check(h);
    h->mag1 = COMPRESS_HEADER_DEAD1;
    h->mag2 = COMPRESS_HEADER_DEAD2;
}

// Zero is allowed for a struct waiting to be read, and refused where bytes are about to be
// written.
bool compress_header_version_valid(uint32_t version, bool zero_allowed) {
    return version == 2 || version == 3 || (zero_allowed && version == 0);
}

uint32_t compress_header_size(uint32_t version) {
    if (version == 2 || version == 3) return ML_COMPRESS_HEADER_V2PLUS_SIZE;
    ML_FAIL("Switch defaulted.");
    return 0;
}

bool ml_compress_header_v2plus_probe(const void *block, uint64_t length) {
    // Comes first so that bytes 0 and 4 are known to exist.
    if (length < ML_COMPRESS_HEADER_V2PLUS_SIZE + 1) return false;
    const uint8_t *b = static_cast<const uint8_t *>(block);
    return b[0] == ML_COMPRESS_HEADER_V2PLUS_MARKER && (b[4] == 2 || b[4] == 3);
}

// Returns byte 1 without looking at the marker, so the answer means something only for a block
// that has been probed.
uint32_t ml_compress_header_v2plus_algorithm(const void *block, uint64_t length) {
    if (length < ML_COMPRESS_HEADER_V2PLUS_SIZE) {
        ML_FAIL("Block is too small.");
        return kNoAlgorithm;
    }
    return static_cast<const uint8_t *>(block)[1];
}

// Gives 11 for data that is not a block and 0 for a stored block, so the two can be told apart. A
// successful probe also satisfies the length test of the second call.
uint32_t compress_header_probe(const void *block, uint64_t length) {
    if (!ml_compress_header_v2plus_probe(block, length)) return kNoAlgorithm;
    return ml_compress_header_v2plus_algorithm(block, length);
}

// Reads without verifying, so the start of a block is enough to learn how long the whole is: a
// compressed length of 50 gives 82 in *stored. Both results stay 0 on error.
ml_error_stack *compress_get_lengths(const void *block, uint64_t length, uint64_t *uncompressed,
                                     uint64_t *stored) {
    *uncompressed = 0;
    *stored = 0;
    compress_header_t h;
    compress_header_initialise(&h, 0, 0, 0);
    ml_error_stack *e = compress_header_read(&h, block, length, false);
    if (e == nullptr) {
        *uncompressed = h.uncompressed_length;
        *stored = ML_COMPRESS_HEADER_V2PLUS_SIZE + uint64_t{h.compressed_length};
    }
    compress_header_finalise(&h);
    return e;
}

ml_error_stack *compress_verify_header(const void *block, uint64_t length) {
    compress_header_t h;
    compress_header_initialise(&h, 0, 0, 0);
    ml_error_stack *e = compress_header_read(&h, block, length, true);
    compress_header_finalise(&h);
    return e;
}

// Same result as compress_verify_header, so the body CRC is not looked at; compress_verify_lengths
// does that.
ml_error_stack *compress_verify(const void *block, uint64_t length) {
    return compress_verify_header(block, length);
}

ml_error_stack *compress_verify_lengths(const void *block, uint64_t length,
                                        uint64_t expected_uncompressed) {
    compress_header_t h;
    compress_header_initialise(&h, 0, 0, 0);
    ml_error_stack *e = compress_header_read(&h, block, length, true);
    // Stricter than compress_header_read, which lets a block be longer than its header and body;
    // here one surplus byte is an error.
    if (e == nullptr && length != ML_COMPRESS_HEADER_V2PLUS_SIZE + uint64_t{h.compressed_length})
        e = ml_error_stack_create(1, "Unexpected compressed length.");
    if (e == nullptr && expected_uncompressed != h.uncompressed_length)
        e = ml_error_stack_create(1, "Unexpected uncompressed length.");
    if (e == nullptr) {
        bool present = false;
        // Runs last, once the lengths are known to agree, so the CRC covers exactly the bytes
        // after the header. The present flag is dropped: a block without a body CRC passes.
        e = compress_header_check_compressed_crc(
            &h, static_cast<const uint8_t *>(block) + ML_COMPRESS_HEADER_V2PLUS_SIZE,
            h.compressed_length, &present);
    }
    compress_header_finalise(&h);
    return e;
}
