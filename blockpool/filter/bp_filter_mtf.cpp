// The "mtf" stream filter: Microsoft Tape Format descriptor blocks and
// stream headers (all fields little-endian).
//
// From a header position the filter walks consecutive MTF structures and
// reports the metadata up to the first data stream (or padding stream), the
// end of that data stream as a boundary, and any structures after it as a
// metadata marker. Every structure is checked (identifier, XOR checksum,
// attribute words) before the walk moves past it, and no byte beyond the
// given count is read; the walk moves forward by at least 22 bytes a step.
#include <string.h>

#include <algorithm>
#include <iterator>

#include "blockpool/filter/bp_filter_util.h"
#include "common/runtime/ml_byte_order.h"

using namespace bp_filter_util;

namespace {

// Both sizes end with a checksum word: 25 words and the checksum make 52 bytes, 10 words and the
// checksum make 22.
constexpr uint64_t DESCRIPTOR_SIZE = 52;
constexpr uint64_t STREAM_SIZE = 22;

// Sorted identifiers; the first ten kinds are descriptor blocks.
struct mtf_id {
    char id[5];
    bool descriptor;
};
// The order must stay ascending by bytes, because lookup does a binary search; a misplaced entry
// could make identifiers unfindable.
const mtf_id k_ids[] = {
    {"ADAT", false}, {"CFIL", true},  {"CPAD", false}, {"CRPT", false}, {"CSUM", false},
    {"DIRB", true},  {"EOTM", true},  {"ESET", true},  {"ESPB", true},  {"FDD2", false},
    {"FILE", true},  {"FNAM", false}, {"MAP2", false}, {"MFID", false}, {"NACL", false},
    {"NTEA", false}, {"NTED", false}, {"NTOI", false}, {"NTPR", false}, {"NTQP", false},
    {"NTQU", false}, {"NTRP", false}, {"OTCP", false}, {"PNAM", false}, {"SFMB", true},
    {"SMP2", false}, {"SPAD", false}, {"SPAR", false}, {"SSET", true},  {"STAN", false},
    {"TAPE", true},  {"TFDD", false}, {"TSMP", false}, {"VOLB", true},
};

// Reads four bytes at p, so the caller must have them. Returns null for an unknown identifier.
const mtf_id *lookup(const uint8_t *p) {
    const mtf_id *it = std::lower_bound(std::begin(k_ids), std::end(k_ids), p,
                                        [](const mtf_id &a, const uint8_t *key) {
                                            return memcmp(a.id, key, 4) < 0;
                                        });
    if (it != std::end(k_ids) && memcmp(it->id, p, 4) == 0) return it;
    return nullptr;
}

bool is(const mtf_id *id, const char *name) { return memcmp(id->id, name, 4) == 0; }

// Reads 2 * words bytes; callers check the structure's fixed size first.
uint16_t xor_words(const uint8_t *p, size_t words) {
    uint16_t x = 0;
    for (size_t i = 0; i < words; i++) x ^= ml_load_le16(p + 2 * i);
    return x;
}

// Why the walk stopped: at a structure left for the next header, for lack of bytes, or at
// something invalid. It decides the result only when no structure was accepted.
enum class walk_end { end_rule, partial, bad };

// Gathers structures in one loop, then turns b, d and c into a result. Running out of bytes or
// meeting a bad structure after an accepted one just ends the walk, and what was gathered is still
// reported.
uint32_t mtf_process(void *, ml_log *, bp_filter_header_result *r, void *, int64_t p,
                     const uint8_t *h, uint64_t n) {
    uint64_t b = 0;        // next structure
    uint64_t d = 0;        // metadata length to report
    // The two meanings can't collide: padding ends the walk at once, and after a data stream the
    // padding structures stop it before they are read.
    uint64_t c = 0;        // end of the data stream, or the padding length
    bool data_seen = false, padding_seen = false, metadata_seen = false, boundary = false;
    walk_end how = walk_end::end_rule;
    for (;;) {
        // b may lie beyond n, since a structure's body need not be in the buffer; testing that
        // first keeps n - b from wrapping. Seven bytes cover up to three zeros and a four-byte
        // identifier.
        if (b > n || n - b < 7) {
            how = walk_end::partial;
            break;
        }
        // Up to three zero bytes may precede a structure. b itself stays before them, so if the
        // walk stops here the next header position still includes them.
        uint64_t zeros = 0;
        while (zeros < 4 && h[b + zeros] == 0) zeros++;
        if (zeros == 4) {
            how = walk_end::bad;
            break;
        }
        if (n - (b + zeros) < 7) {
            how = walk_end::partial;
            break;
        }
        const uint64_t s = b + zeros;
        const mtf_id *id = lookup(h + s);
        if (!id) {
            how = walk_end::bad;
            break;
        }
        if (id->descriptor) {
            // A result has room for one marker and one boundary, so padding after a data stream is
            // left to the next header.
            if (data_seen && is(id, "ESPB")) break;
            if (n - s < DESCRIPTOR_SIZE) {
                how = walk_end::partial;
                break;
            }
            const uint8_t *q = h + s;
            uint16_t first_event = ml_load_le16(q + 8);
            // The smallest valid offset equals the fixed size; only ESPB and the test below tell
            // 52 from larger values.
            if (xor_words(q, 25) != ml_load_le16(q + 50) || q[48] > 2 || first_event < DESCRIPTOR_SIZE) {
                how = walk_end::bad;
                break;
            }
            // ESPB at s = 0 with first_event 512 gives d = 52, c = 460 and b = 512: 52 metadata
            // bytes, then 460 of padding.
            if (is(id, "ESPB") && first_event > DESCRIPTOR_SIZE) {
                d = s + DESCRIPTOR_SIZE;
                c = first_event - DESCRIPTOR_SIZE;
                padding_seen = true;
                b = s + first_event;
                break;
            }
            if (first_event == DESCRIPTOR_SIZE) {
                how = walk_end::bad;
                break;
            }
            metadata_seen = true;
            b = s + first_event;
            continue;
        }
        // These kinds would need a boundary or marker of their own, or a new data start. Stopping
        // keeps d and c from being overwritten.
        if (data_seen && (is(id, "MAP2") || is(id, "SMP2") || is(id, "SPAD") || is(id, "SPAR") ||
                          is(id, "STAN") || is(id, "TSMP")))
            break;
        if (n - s < STREAM_SIZE) {
            how = walk_end::partial;
            break;
        }
        const uint8_t *q = h + s;
        const uint64_t length = ml_load_le64(q + 8);
        const uint16_t fs_attr = ml_load_le16(q + 4);
        const uint16_t media_attr = ml_load_le16(q + 6);
        // The last term refuses bit 2 of media_attr without bit 1, leaving 0, 2 and 6 as the
        // values of the two bits.
        bool ok = xor_words(q, 10) == ml_load_le16(q + 20) && length < 0x7FFFFFFFFFFFFFFFull &&
                  (fs_attr & ~0x0Fu) == 0 && media_attr <= 127 && (media_attr & 6) != 4;
        // With bit 3 of fs_attr set, an empty stream must be STAN and a non-empty one SPAR.
        // Without it, only SPAD may be empty.
        if (ok && (fs_attr & 0x08)) {
            if (length == 0 && !is(id, "STAN")) ok = false;
            if (length != 0 && !is(id, "SPAR")) ok = false;
        } else if (ok && length == 0 && !is(id, "SPAD")) {
            ok = false;
        }
        // Positions stay far below the i64 range the result carries.
        if (ok && length > (uint64_t(1) << 62) - s - STREAM_SIZE) ok = false;
        if (!ok) {
            how = walk_end::bad;
            break;
        }
        const uint64_t end = s + STREAM_SIZE + length;
        if (is(id, "MAP2") || is(id, "SMP2") || is(id, "SPAR") || is(id, "TSMP")) {
            // The first 8 bytes of SPAR and TSMP data count as metadata. SPAR at s = 100 with
            // length 4104 gives d = 130 and c = 4226; a length of 8 or less makes the stream
            // metadata altogether.
            uint64_t skip = (is(id, "SPAR") || is(id, "TSMP")) ? 8 : 0;
            if (length > skip) {
                d = s + STREAM_SIZE + skip;
                c = end;
                boundary = true;
                data_seen = true;
            } else {
                metadata_seen = true;
            }
        } else if (is(id, "STAN")) {
            if (length > 0) {
                d = s + STREAM_SIZE;
                c = end;
                // Bit 1 without bit 2 means no boundary at the end of this stream; 0 and 6 give
                // one.
                boundary = (media_attr & 6) != 2;
                data_seen = true;
            } else {
                metadata_seen = true;
            }
        } else if (is(id, "SPAD")) {
            if (length == 0) {
                metadata_seen = true;
            } else if (length <= 0xFFFFFFFFu) {
                d = s + STREAM_SIZE;
                c = length;
                padding_seen = true;
                b = end;
                break;
            } else {
                how = walk_end::bad;
                break;
            }
        } else {
            // After a data stream, metadata is reported through the marker, whose length has 32
            // bits; c is where it starts.
            if (data_seen && end - c > 0xFFFFFFFFu) {
                how = walk_end::bad;
                break;
            }
            metadata_seen = true;
        }
        b = end;
    }

    if (data_seen || padding_seen) {
        if (d > 0xFFFFFFFFu) {
            r->code = BP_FILTER_HEADER_NONE;
            return BP_FILTER_SUCCESS;
        }
        // STAN at 0 with length 1000 and an empty bit pair, then CSUM with length 4: d = 22, c =
        // 1022, b = 1048. That gives a boundary at p + 1022, a metadata marker of 26 bytes there
        // and the next header at p + 1048.
        set_metadata(r, uint32_t(d), p + int64_t(b));
        if (padding_seen) {
            set_marker(r, BP_FILTER_MARKER_PADDING, p + int64_t(d), uint32_t(c));
        } else {
            if (boundary) set_boundary(r, p + int64_t(c));
            // b equals c when nothing was accepted after the data stream, and then no marker is
            // set.
            if (b > c) set_marker(r, BP_FILTER_MARKER_METADATA, p + int64_t(c), uint32_t(b - c));
        }
        return BP_FILTER_SUCCESS;
    }
    if (metadata_seen) {
        // A walk of metadata structures only whose length does not fit the
        // result is no header.
        if (b > 0xFFFFFFFFu) {
            r->code = BP_FILTER_HEADER_NONE;
            return BP_FILTER_SUCCESS;
        }
        // With no data or padding met, the walked bytes are metadata up to b, which is also where
        // the next header is expected.
        set_metadata(r, uint32_t(b), p + int64_t(b));
        return BP_FILTER_SUCCESS;
    }
    // Nothing was accepted: too few bytes is reported as partial, anything else as no header.
    r->code = how == walk_end::partial ? BP_FILTER_HEADER_PARTIAL : BP_FILTER_HEADER_NONE;
    return BP_FILTER_SUCCESS;
}

int64_t mtf_magic_offset(void *, ml_log *, void *, int64_t, const uint8_t *data, uint64_t) {
    return data ? 0 : -1;
}

}  // namespace

void bp_filter_mtf_register(bp_filter_registration *r) {
    // Only STAN is scanned for, though a walk may begin at any identifier in the table. 55 is
    // three leading zeros plus a 52-byte descriptor.
    fill(r, "mtf", BP_FILTER_TYPE_MTF, "1.x", 1, "STAN", 4, 55);
    r->create = create_nothing;
    r->process_header = mtf_process;
    r->additional_information = information_stop;
    r->advance_offsets = advance_nothing;
    r->get_magic_offset = mtf_magic_offset;
    r->destroy = destroy_nothing;
}
