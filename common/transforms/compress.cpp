// Compression dispatcher: method table, block framing and unframing, names
// and compression sets.
#include "common/transforms/compress.h"

#include <string.h>
#include <strings.h>

#include <initializer_list>

#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/rope.h"
#include "common/transforms/cf_bzip2.h"
#include "common/transforms/cf_gzip.h"
#include "common/transforms/cf_lzjb.h"
#include "common/transforms/cf_null.h"
#include "common/transforms/cf_playback.h"
#include "common/transforms/cf_rlc.h"
#include "common/transforms/cf_toofast.h"
#include "common/transforms/compress_header.h"

namespace {

// Turns a buffer into a block and back, with the compression methods reached through two switches
// that must agree on their ids. When compressing, the body is written first, at its final place
// behind the header, and the header is then filled from that finished body and stored in front of
// it. When decompressing, the header is read and checked first, and its fields then decide between
// a plain copy and a decoder. Results come back as an error stack, with nullptr for success, while
// misuse by the caller is reported through ML_FAIL. The name and set functions further down are
// separate lookups over the same ids and keep no state between calls.
constexpr uint64_t kHeader = ML_COMPRESS_HEADER_V2PLUS_SIZE;

// Writes the body alone; d already points past the header and room excludes it. False covers both
// a method that gave up and an id without a case, and the caller answers either by storing the
// source unchanged.
bool run_compress(uint32_t id, const void *s, uint64_t n, void *d, uint64_t room,
                  uint64_t *body) {
    switch (id) {
        case COMPRESS_RLC:
            return cf_rlc_compress(s, n, d, room, body);
        // GZip and FastGZip share one routine and differ in this first argument, -1 here against 1
        // below. One decoder serves both ids.
        case COMPRESS_GZIP:
            return cf_gzip_compress(-1, s, n, d, room, body);
        case COMPRESS_BZIP2:
            return cf_bzip2_compress(s, n, d, room, body);
        case COMPRESS_FAST_GZIP:
            return cf_gzip_compress(1, s, n, d, room, body);
        case COMPRESS_NULL:
            return cf_null_copy(s, n, d, room, body);
        case COMPRESS_LZ_JB:
            return cf_lzjb_compress(s, n, d, room, body);
        case COMPRESS_TOOFAST:
            return cf_toofast_compress(s, n, d, room, body);
        case COMPRESS_PLAYBACK_LZ_JB:
            return cf_playback_compress(s, n, d, room, body);
        default:
            return false;
    }
}

// Success means exactly n bytes were produced.
bool run_decompress(uint32_t id, const void *body, uint64_t length, void *d, uint64_t n) {
    // An id added to run_compress needs its case here too, or its blocks would be written and then
    // fail to decode. The caller has already turned away ids 5, 8 and those above 10.
    switch (id) {
        case COMPRESS_RLC:
            return cf_rlc_decompress(body, length, d, n);
        case COMPRESS_GZIP:
        case COMPRESS_FAST_GZIP:
            return cf_gzip_decompress(body, length, d, n);
        case COMPRESS_BZIP2:
            return cf_bzip2_decompress(body, length, d, n);
        case COMPRESS_NULL:
            // The body is the data: it must be exactly the stated length.
            return length == n && cf_null_copy(body, length, d, n, nullptr);
        case COMPRESS_LZ_JB:
            return cf_lzjb_decompress(body, length, d, n);
        case COMPRESS_TOOFAST:
            return cf_toofast_decompress(body, length, d, n);
        case COMPRESS_PLAYBACK_LZ_JB:
            return cf_playback_decompress(body, length, d, n);
        default:
            return false;
    }
}

// Writes the plain form: a header without an algorithm, then the source bytes. The size is tested
// before the first write, so a refusal leaves d as it was and *stored_length at the 0 the caller
// set. A source of 100 bytes needs 132. The sum cannot wrap, because compress_compress_this limits
// n beforehand.
ml_error_stack *store_block(uint32_t version, const uint8_t *s, uint64_t n, uint8_t *d,
                            uint64_t size, uint64_t *stored_length) {
    if (size < n + kHeader) {
        ml_error_stack *e = ml_error_stack_create(3, "Internal reference #DB3A5350.");
        ml_error_stack_push(e, "Destination buffer size %lu is insufficient for compressed "
                               "output size %lu.",
                            static_cast<unsigned long>(size),
                            static_cast<unsigned long>(n + kHeader));
        return e;
    }
    compress_header_t h;
    compress_header_initialise(&h, version, 0, 0);
    // The three false flags record no algorithm and no CRC for either form of the data. Passing s
    // and n as source and as body makes the two lengths equal, which compress_decompress_this
    // demands of a stored block.
    compress_header_fill(&h, version, false, false, false, s, n, s, n);
    compress_header_store(&h, d);
    compress_header_finalise(&h);
    if (n != 0) memcpy(d + kHeader, s, n);
    *stored_length = n + kHeader;
    return nullptr;
}

}  // namespace

void compress_check_buffers(const void *source, uint64_t source_length, const void *destination,
                            uint64_t destination_size) {
    // Returns after the report, so the address arithmetic below works on real pointers.
    if (source == nullptr || destination == nullptr) {
        ML_FAIL("Buffer is NULL.");
        return;
    }
    uintptr_t s = reinterpret_cast<uintptr_t>(source);
    uintptr_t d = reinterpret_cast<uintptr_t>(destination);
    // Treats both buffers as half-open ranges. With a 100-byte source at 1000, a destination at
    // 1099 overlaps (99 < 100) and one at 1100 does not. Comparing the addresses first keeps each
    // subtraction from wrapping, and equal addresses count as overlap whatever the lengths.
    bool overlap = s == d || (s < d && d - s < source_length) ||
                   (d < s && s - d < destination_size);
    if (overlap) ML_FAIL("Compress and decompress buffers overlap.");
}

// Compression is attempted, not promised: a method that fails, runs out of room or saves too
// little leads to the stored form without an error. On an error return the destination may still
// hold part of an abandoned body.
ml_error_stack *compress_compress_this(uint32_t algorithm, uint32_t version, const void *source,
                                       uint64_t source_length, void *destination,
                                       uint64_t destination_size, uint64_t *stored_length) {
    // If the report returns, version 2 stands in, so that the header calls below get a version
    // they accept.
    if (!compress_header_version_valid(version, false)) {
        ML_FAIL("Invalid compress header version specified.");
        version = 2;
    }
    compress_check_buffers(source, source_length, destination, destination_size);
    *stored_length = 0;
    // The largest source is 4294967263 bytes, so that even the stored form, header included, has a
    // length that fits in 32 bits.
    if (source_length > 0xFFFFFFFFull - kHeader) {
        ML_FAIL("Source too large for a compressed block.");
        return ml_error_stack_create(3, "Source too large for a compressed block.");
    }
    const uint8_t *s = static_cast<const uint8_t *>(source);
    uint8_t *d = static_cast<uint8_t *>(destination);

    // Must come before the subtraction destination_size - kHeader further down, which would wrap
    // for a smaller buffer. store_block is certain to refuse as well, since even an empty source
    // needs the whole header, so nothing is written.
    if (destination_size < kHeader) {
        ml_error_stack *e = ml_error_stack_create(3, "Internal reference #3B0F3DB3.");
        ml_error_stack_push(e, "Destination buffer is too small: %lu vs %lu.",
                            static_cast<unsigned long>(source_length),
                            static_cast<unsigned long>(destination_size));
        return ml_error_stack_keep_first(
            e, store_block(version, s, source_length, d, destination_size, stored_length));
    }
    // Ids above 11 and the empty source go straight to the stored form.
    if (source_length != 0 && algorithm != COMPRESS_NONE && algorithm <= COMPRESS_UNKNOWN) {
        // Id 11 passes the range test above and is caught here together with 5 and 8. If the
        // report returns, control drops to the stored form.
        if (compress_is_unsupported(algorithm)) {
            ML_FAIL("Unsupported compression function \"%s\".",
                    compress_algorithm_description(algorithm));
        } else {
            uint64_t body = 0;
            // The method writes straight into the body's final place, so a kept body needs no
            // copy. A rejected one is overwritten by store_block.
            uint8_t *out = d + kHeader;
            bool ok = run_compress(algorithm, s, source_length, out, destination_size - kHeader,
                                   &body);
            // For a source of 100 bytes a body of 67 is kept (99 in all), while one of 68 makes
            // 100 and is dropped. A kept body is therefore shorter than its source, in line with
            // compress_header_read, which refuses an uncompressed length below the compressed one.
            // Null cannot save anything, so it needs the exemption.
            if (ok && (kHeader + body < source_length || algorithm == COMPRESS_NULL)) {
                compress_header_t h;
                compress_header_initialise(&h, version, algorithm, 0);
                // The CRC of the body is recorded for every method, that of the source for RLC
                // alone. The body must be complete by now, as its CRC is taken here.
                compress_header_fill(&h, version, true, algorithm == COMPRESS_RLC, true, s,
                                     source_length, out, body);
                compress_header_store(&h, d);
                compress_header_finalise(&h);
                *stored_length = kHeader + body;
                return nullptr;
            }
        }
    }
    // Reached with no algorithm, an empty source, a refused id, a failed method or a body that
    // saved too little.
    return store_block(version, s, source_length, d, destination_size, stored_length);
}

// The checks run from the outside in: header, body CRC, id, destination size, decoding, then the
// CRC of the result. Each later step requires e to be still null, so the first error is the one
// returned. *length leaves 0 only on full success, though the destination may have been partly
// written before a failure.
ml_error_stack *compress_decompress_this(const void *block, uint64_t block_length,
                                         void *destination, uint64_t destination_size,
                                         uint64_t *length) {
    compress_check_buffers(block, block_length, destination, destination_size);
    *length = 0;
    compress_header_t h;
    compress_header_initialise(&h, 0, 0, 0);
    // Asking for verification makes sure that block_length covers the header and clen bytes of
    // body, which the CRC and the decoders then read.
    ml_error_stack *e = compress_header_read(&h, block, block_length, true);
    if (e != nullptr) {
        compress_header_finalise(&h);
        return e;
    }
    const uint8_t *body = static_cast<const uint8_t *>(block) + kHeader;
    const uint64_t clen = h.compressed_length;
    const uint64_t ulen = h.uncompressed_length;
    bool crc_present = false;
    e = compress_header_check_compressed_crc(&h, body, clen, &crc_present);
    // Once a body CRC was present and matched, a decoding failure cannot be put down to a damaged
    // body, hence code 2. Without a CRC damage remains possible, hence 1.
    const int32_t decode_code = crc_present ? 2 : 1;
    const uint32_t id = h.algorithm;
    if (e == nullptr && id > COMPRESS_PLAYBACK_LZ_JB) {
        e = ml_error_stack_create(5, "Unknown compression algorithm (%u).", id);
    } else if (e == nullptr && (id == COMPRESS_LZ || id == COMPRESS_PLAYBACK_LZ)) {
        e = ml_error_stack_create(5, "Cannot decompress %s compressed blocks.",
                                  compress_algorithm_description(id));
    } else if (e == nullptr && !h.algorithm_recorded) {
        if (destination_size < clen) {
            e = ml_error_stack_create(3, "Internal reference #6741931E.");
            ml_error_stack_push(e, "Destination buffer is too small.");
        } else if (ulen != clen) {
            // A stored block is its own data: a different stated length
            // would hand the caller bytes that were never written.
            e = ml_error_stack_create(decode_code, "Decompression failed.");
        } else {
            memcpy(destination, body, clen);
            *length = clen;
        }
    } else if (e == nullptr) {
        // This has to precede decoding, because the decoders are told ulen and not the real size
        // of the destination.
        if (destination_size < ulen) {
            e = ml_error_stack_create(3, "Internal reference #1624F11B.");
            ml_error_stack_push(e, "Destination buffer is too small.");
        } else if (!run_decompress(id, body, clen, destination, ulen)) {
            e = ml_error_stack_create(decode_code, "Decompression failed.");
        } else {
            // A mismatch arrives with code 1 and is given decode_code instead: an RLC block whose
            // body CRC matched but whose output does not ends with 2.
            e = compress_header_check_uncompressed_crc(&h, destination, ulen);
            if (e != nullptr) ml_error_stack_set_code(e, decode_code);
            else *length = ulen;
        }
    }
    compress_header_finalise(&h);
    return e;
}

// ---- Names --------------------------------------------------------------

namespace {

// The ids in the table are written as plain numbers and must be kept equal to the enum values by
// hand.
struct NameEntry {
    const char *name;
    uint32_t id;
};

// Lookup order of compress_algorithm_from_name.
constexpr NameEntry kLookup[] = {
    {"None", 0},  {"Null", 6},        {"RLC", 1},  {"GZip", 2},
    {"BZip2", 3}, {"FastGZip", 4},    {"LZ", 5},   {"LZJB", 7},
    {"Playback LZ", 8}, {"Playback LZJB", 10}, {"Toofast", 9},
};

}  // namespace

// Compares whole names, so "gzip" gives 2 and "gz" gives 11. "LZ" and "Playback LZ" are found as 5
// and 8 although neither can be compressed, so a result still needs compress_is_available.
uint32_t compress_algorithm_from_name(const char *name) {
    if (name == nullptr) return COMPRESS_UNKNOWN;
    for (const NameEntry &e : kLookup)
        if (strcasecmp(name, e.name) == 0) return e.id;
    return COMPRESS_UNKNOWN;
}

// Not a full inverse of the lookup by name: "LZ" leads to 5, and 5 leads to nullptr here.
const char *compress_algorithm_name(uint32_t id) {
    switch (id) {
        case COMPRESS_NONE: return cf_none_name();
        case COMPRESS_RLC: return cf_rlc_name();
        case COMPRESS_GZIP: return "GZip";
        case COMPRESS_BZIP2: return "BZip2";
        case COMPRESS_FAST_GZIP: return "FastGZip";
        case COMPRESS_NULL: return cf_null_name();
        case COMPRESS_LZ_JB: return cf_lzjb_name();
        case COMPRESS_TOOFAST: return cf_toofast_name();
        case COMPRESS_PLAYBACK_LZ_JB: return cf_playback_name(id);
        default: return nullptr;
    }
}

const char *compress_algorithm_name2(uint32_t id) { return compress_algorithm_name(id); }

// Unlike compress_algorithm_name, this has cases for 5, 8 and 11, which the error messages above
// need when they refuse those ids.
const char *compress_algorithm_description(uint32_t id) {
    switch (id) {
        case COMPRESS_NONE: return cf_none_description();
        case COMPRESS_RLC: return cf_rlc_description();
        case COMPRESS_GZIP:
        case COMPRESS_FAST_GZIP: return cf_gzip_description();
        case COMPRESS_BZIP2: return cf_bzip2_description();
        case COMPRESS_LZ: return "LZ Compression Algorithm";
        case COMPRESS_NULL: return cf_null_description();
        case COMPRESS_LZ_JB: return cf_lzjb_name();
        case COMPRESS_PLAYBACK_LZ:
        case COMPRESS_PLAYBACK_LZ_JB: return cf_playback_name(id);
        case COMPRESS_TOOFAST: return cf_toofast_name();
        case COMPRESS_UNKNOWN: return "Unknown";
        default: return nullptr;
    }
}

bool compress_is_unsupported(uint32_t id) {
    return id == COMPRESS_LZ || id == COMPRESS_PLAYBACK_LZ || id == COMPRESS_UNKNOWN;
}

// 0 and ids above 11 count as available too. That fits compress_compress_this, which stores the
// source for them without reporting anything.
bool compress_is_available(uint32_t id) { return !compress_is_unsupported(id); }

bool compress_initialise() { return true; }
void compress_finalise() {}

// ---- Sets ---------------------------------------------------------------

namespace {

// False (after the report) for ids that have no bit.
bool set_id_ok(uint32_t id) {
    // Guards the shifts by id - 1 in the set functions: 0 would wrap the subtraction, and an id
    // above 64 would shift past the width of the set.
    if (id == 0) {
        ML_FAIL("Not a compression algorithm.");
        return false;
    }
    if (id > 64) {
        ML_FAIL("Compress set too small for algorithm.");
        return false;
    }
    if (id > COMPRESS_PLAYBACK_LZ_JB) {
        ML_FAIL("Not a known compression algorithm.");
        return false;
    }
    return true;
}

}  // namespace

// The eight ids give 0x36F; bits 4 and 7, for ids 5 and 8, stay clear.
uint64_t compress_set_available() {
    uint64_t set = 0;
    for (uint32_t id : {COMPRESS_RLC, COMPRESS_GZIP, COMPRESS_BZIP2, COMPRESS_FAST_GZIP,
                        COMPRESS_NULL, COMPRESS_LZ_JB, COMPRESS_TOOFAST, COMPRESS_PLAYBACK_LZ_JB})
        set |= uint64_t{1} << (id - 1);
    return set;
}

// After a report the set comes back unchanged. Adding id 9 to an empty set gives 0x100.
uint64_t compress_set_add(uint64_t set, uint32_t id) {
    return set_id_ok(id) ? set | (uint64_t{1} << (id - 1)) : set;
}

uint64_t compress_set_remove(uint64_t set, uint32_t id) {
    return set_id_ok(id) ? set & ~(uint64_t{1} << (id - 1)) : set;
}

bool compress_set_contains(uint64_t set, uint32_t id) {
    // & binds tighter than &&, so the bit is isolated first, and a refused id skips the shift
    // altogether.
    return set_id_ok(id) && (set >> (id - 1)) & 1;
}

uint64_t compress_set_union(uint64_t a, uint64_t b) { return a | b; }
// Bits of b that a lacks have no effect: 0x0F minus 0x15 is 0x0A.
uint64_t compress_set_minus(uint64_t a, uint64_t b) { return a & ~b; }

// The text starts with COMPRESS_NONE even when bits are set. UNKNOWN carries the bit number and
// not the id, so 0x11 becomes "COMPRESS_NONE,COMPRESS_RLC,UNKNOWN(4)", where bit 4 is id 5.
rope *compress_set_to_text(uint64_t set) {
    static const char *const kBitNames[10] = {
        "COMPRESS_RLC",  "COMPRESS_GZIP",   "COMPRESS_BZIP2", "COMPRESS_FAST_GZIP",
        nullptr,         "COMPRESS_NULL",   "COMPRESS_LZ_JB", nullptr,
        "COMPRESS_TOOFAST", "COMPRESS_PLAYBACK_LZ_JB"};
    rope *r = rope_create_cstr("COMPRESS_NONE");
    for (unsigned bit = 0; bit < 64; ++bit) {
        if (((set >> bit) & 1) == 0) continue;
        // The range test must stand first, since the table has ten entries and bit runs to 63.
        if (bit < 10 && kBitNames[bit] != nullptr)
            rope_append_printf(r, ",%s", kBitNames[bit]);
        else
            rope_append_printf(r, ",UNKNOWN(%u)", bit);
    }
    return r;
}
