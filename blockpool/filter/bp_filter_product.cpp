// Backup-product stream filters with fixed-size headers: CommVault
// ("commvault"), HP Data Protector ("hpdp") and Luminex virtual tape
// ("luminex"). All fields are big-endian.
//
// Each header is checked against the available count before any field is
// read; a header that fails a check is no header (with the product's log
// line where it has one) and the bytes stay data. hpdp keeps the segment it
// is inside (bytes left, a pending length); luminex the previous header's
// data length, which the next header must repeat.
#include <stdlib.h>
#include <string.h>

#include "blockpool/filter/bp_filter_util.h"
#include "common/runtime/ml_byte_order.h"

using namespace bp_filter_util;

namespace {

// Serves the filters whose magic is the very start of the header, so a match needs no walking
// back: offset 0, or -1 when there is no data.
int64_t magic_at_zero(void *, ml_log *, void *, int64_t, const uint8_t *data, uint64_t) {
    return data ? 0 : -1;
}

// ---- CommVault ----

constexpr uint32_t COMMVAULT_HEADER = 96;

// Keeps no context: each header is judged alone, and a refused one leaves the result at
// BP_FILTER_HEADER_NONE, set before the first check.
uint32_t commvault_process(void *, ml_log *log, bp_filter_header_result *r, void *, int64_t p,
                           const uint8_t *h, uint64_t n) {
    if (n < COMMVAULT_HEADER) {
        r->code = BP_FILTER_HEADER_PARTIAL;
        return BP_FILTER_SUCCESS;
    }
    r->code = BP_FILTER_HEADER_NONE;
    if (memcmp(h, "TAGHD01\0", 8) != 0 || h[65] || h[66] || h[67]) {
        log_line(log, "Encountered unexpected CommVault header format. No data loss occurred. "
                      "Dedupe performance may be impacted.");
        return BP_FILTER_SUCCESS;
    }
    uint32_t x40 = ml_load_be32(h + 40), x36 = ml_load_be32(h + 36);
    // The word at 40 takes precedence; the word at 36 counts only when that one is zero.
    uint32_t extension = x40 ? x40 : x36;
    if (extension > 0x10000) {
        log_line(log, "Filter encountered unexpected CommVault header format. No data loss "
                      "occurred. Dedupe performance may be impacted.");
        return BP_FILTER_SUCCESS;
    }
    uint32_t type = ml_load_be32(h + 32), flags = ml_load_be32(h + 56);
    // The next header lies past the extension in either case, but for type 2 the extension stays
    // data. With an extension of 512, type 2 marks 96 bytes and other types 608, and both continue
    // at p + 608.
    uint32_t metadata = type == 2 ? COMMVAULT_HEADER : COMMVAULT_HEADER + extension;
    int64_t next = p + COMMVAULT_HEADER + extension;
    set_metadata(r, metadata, next);
    // The boundary falls after the header and its extension, not at the header's start.
    if ((type == 2 && flags != 0) || type == 128) set_boundary(r, next);
    return BP_FILTER_SUCCESS;
}

// ---- HP Data Protector ----

constexpr uint32_t HPDP_HEADER = 120;
constexpr uint32_t HPDP_MIN_SEGMENT = 8192;
// The upper limit comes to 1 MiB, 1048576 bytes.
constexpr uint32_t HPDP_MAX_SEGMENT = 8192 + 0xFE000;
constexpr uint32_t HPDP_SEGMENT_WORD = 0xBBBBBBBB;
constexpr uint32_t HPDP_BLOCK_WORD = 0xAAAAAAAA;

// Zeroed at creation, so until a segment header sets remaining, blocks with a non-zero length are
// refused as too long.
struct hpdp_context {
    uint32_t remaining;  // bytes left in the segment being tracked
    // Length of a closing stretch of the segment that has no block header; it is taken once
    // remaining has shrunk to exactly this value.
    uint32_t pending;
    uint8_t pending_set;
};

// Indexed by the word at offset 4 of a block. A zero entry means the index is not recognised, just
// like an index past the table.
const uint8_t k_hpdp_kinds[10] = {3, 4, 5, 6, 0, 7, 8, 0, 9, 10};

uint32_t hpdp_create(ml_log *, const char *, void *, void **context) {
    auto *c = static_cast<hpdp_context *>(calloc(1, sizeof(hpdp_context)));
    if (!c) return BP_FILTER_STOP;
    *context = c;
    return BP_FILTER_SUCCESS;
}

// Tries the segment header first, then blocks inside the segment, then the pending stretch, then
// an 80-byte lead before the next segment header. Every refusal returns before the context is
// changed, so tracking goes on from the same counts.
uint32_t hpdp_process(void *context, ml_log *, bp_filter_header_result *r, void *, int64_t p,
                      const uint8_t *h, uint64_t n) {
    auto *c = static_cast<hpdp_context *>(context);
    if (!c) return BP_FILTER_STOP;
    if (n < HPDP_HEADER) {
        r->code = BP_FILTER_HEADER_PARTIAL;
        return BP_FILTER_SUCCESS;
    }
    r->code = BP_FILTER_HEADER_NONE;
    const uint32_t w0 = ml_load_be32(h);
    const bool abcd4 = memcmp(h + 4, "ABCD", 4) == 0;
    const bool inner_segment = ml_load_be32(h + 80) == HPDP_SEGMENT_WORD && memcmp(h + 84, "ABCD", 4) == 0;

    if (memcmp(h, "nNBS", 4) == 0 && abcd4 && ml_load_be32(h + 32) == 1000) {
        uint32_t size = ml_load_be32(h + 40);
        if (size < HPDP_MIN_SEGMENT || size > HPDP_MAX_SEGMENT) return BP_FILTER_SUCCESS;
        if (inner_segment) {
            uint32_t a = ml_load_be32(h + 108), b = ml_load_be32(h + 112);
            // Size is at least 8192 here, so size - 80 cannot wrap, and a >= b keeps the pending
            // length from wrapping.
            if (!(size - 80 >= a && a >= b)) return BP_FILTER_SUCCESS;
            // The tracked part ends at size - 80, and 144 of those bytes are taken by this header.
            // For size 8192 that leaves 7968, ending at p + 8112.
            c->remaining = size - 224;
            c->pending = a - b;
            c->pending_set = b < a;
            set_metadata(r, 144, p + 144);
        } else {
            // With no inner segment the whole stretch is metadata, so nothing is left for blocks
            // to draw on.
            c->remaining = 0;
            c->pending_set = 0;
            set_metadata(r, size - 80, p + int64_t(size) - 80);
        }
        return BP_FILTER_SUCCESS;
    }
    if (w0 == HPDP_BLOCK_WORD) {
        uint32_t index = ml_load_be32(h + 4);
        uint8_t kind = index < 10 ? k_hpdp_kinds[index] : 0;
        if (kind != 0) {
            if (ml_load_be32(h + 12) != 1002) return BP_FILTER_SUCCESS;
            if (kind == 8) {
                // This kind carries no length of its own: it takes whatever is left of the segment
                // and ends the tracking.
                if (c->remaining == 0) return BP_FILTER_SUCCESS;
                set_metadata(r, c->remaining, p + c->remaining);
                c->remaining = 0;
                c->pending_set = 0;
                return BP_FILTER_SUCCESS;
            }
            uint32_t length = ml_load_be32(h + 20);
            // Above this value adding 7 would wrap past 32 bits and round to zero, passing the
            // check against remaining.
            if (length > 0xFFFFFFF8u) return BP_FILTER_SUCCESS;
            uint32_t rounded = (length + 7) & ~7u;
            // Also keeps the subtraction from remaining below from wrapping.
            if (rounded > c->remaining) return BP_FILTER_SUCCESS;
            uint32_t metadata = length;
            // These two kinds have an 88-byte header and their contents stay data; the other kinds
            // reaching this point are metadata for their full length.
            if (kind == 5 || kind == 6) {
                if (rounded < 88) return BP_FILTER_SUCCESS;
                metadata = 88;
            }
            // A zero length would put the next header at p again and make no progress.
            if (metadata == 0) return BP_FILTER_SUCCESS;
            set_metadata(r, metadata, p + rounded);
            // Blocks are aligned to 8 bytes: length 100 rounds to 104, giving 4 bytes of padding
            // at p + 100.
            if (rounded > length)
                set_marker(r, BP_FILTER_MARKER_PADDING, p + length, rounded - length);
            // Here the boundary is the start of the block.
            if (kind == 7) set_boundary(r, p);
            c->remaining -= rounded;
            return BP_FILTER_SUCCESS;
        }
    }
    // Returns before the pending check, so a segment word is not swallowed as the pending stretch.
    if (w0 == HPDP_SEGMENT_WORD && abcd4) return BP_FILTER_SUCCESS;
    if (c->pending_set && c->pending == c->remaining && c->pending != 0) {
        uint32_t length = c->pending;
        c->remaining = 0;
        c->pending_set = 0;
        set_metadata(r, length, p + length);
        return BP_FILTER_SUCCESS;
    }
    // The next segment header starts 80 bytes on; marking just those bytes makes it the next
    // header to be processed.
    if (memcmp(h + 80, "nNBS", 4) == 0 && memcmp(h + 84, "ABCD", 4) == 0) {
        set_metadata(r, 80, p + 80);
        return BP_FILTER_SUCCESS;
    }
    return BP_FILTER_SUCCESS;
}

// The contexts using this hold only lengths and counts, no buffer positions, so consumed bytes
// need no rebasing.
uint32_t context_advance(void *context, ml_log *, void *, uint64_t) {
    return context ? BP_FILTER_SUCCESS : BP_FILTER_STOP;
}

// ---- Luminex ----

constexpr uint32_t LUMINEX_HEADER = 24;
constexpr uint32_t LUMINEX_MAX_DATA = 0x40000;

struct luminex_context {
    int32_t previous;  // the previous header's data length, -1 before the first
};

uint32_t luminex_create(ml_log *, const char *, void *, void **context) {
    auto *c = static_cast<luminex_context *>(calloc(1, sizeof(luminex_context)));
    if (!c) return BP_FILTER_STOP;
    // Zero from calloc would be a real length and force the first header to repeat it; -1 lets a
    // scan start in mid-stream.
    c->previous = -1;
    *context = c;
    return BP_FILTER_SUCCESS;
}

uint32_t luminex_process(void *context, ml_log *log, bp_filter_header_result *r, void *,
                         int64_t p, const uint8_t *h, uint64_t n) {
    auto *c = static_cast<luminex_context *>(context);
    if (!c) return BP_FILTER_STOP;
    if (n < LUMINEX_HEADER) {
        r->code = BP_FILTER_HEADER_PARTIAL;
        return BP_FILTER_SUCCESS;
    }
    r->code = BP_FILTER_HEADER_NONE;
    if (memcmp(h, "1XENIMUL", 8) != 0) {
        log_line(log, "Encountered unexpected Luminex header format. No data loss occurred. "
                      "Dedupe performance may be impacted.");
        return BP_FILTER_SUCCESS;
    }
    uint32_t previous = ml_load_be32(h + 8), length = ml_load_be32(h + 20);
    // After a header with length 4096, the next must hold 4096 at offset 8.
    if ((c->previous >= 0 && previous != uint32_t(c->previous)) || previous > LUMINEX_MAX_DATA ||
        length > LUMINEX_MAX_DATA) {
        log_line(log, "Filter encountered unexpected Luminex header format. No data loss "
                      "occurred. Dedupe performance may be impacted.");
        return BP_FILTER_SUCCESS;
    }
    set_metadata(r, LUMINEX_HEADER, p + LUMINEX_HEADER + length);
    // Updated only for an accepted header; the limit above keeps the value within int32_t.
    c->previous = int32_t(length);
    return BP_FILTER_SUCCESS;
}

// The registered magic differs from the eight bytes that open the header: it sits at 12 to 19,
// between the two length fields, so the header starts 12 bytes before the match.
int64_t luminex_magic_offset(void *, ml_log *, void *, int64_t, const uint8_t *data, uint64_t) {
    return data ? 12 : -1;
}

}  // namespace

void bp_filter_commvault_register(bp_filter_registration *r) {
    // The magic's length of 8 includes the terminating zero byte, which the header check compares
    // too.
    fill(r, "commvault", BP_FILTER_TYPE_COMMVAULT, "v6.1.0", 1, "TAGHD01\0", 8, COMMVAULT_HEADER);
    r->create = create_nothing;
    r->process_header = commvault_process;
    r->additional_information = information_stop;
    r->advance_offsets = advance_nothing;
    r->get_magic_offset = magic_at_zero;
    r->destroy = destroy_nothing;
}

void bp_filter_hpdp_register(bp_filter_registration *r) {
    // Only segment headers carry this magic; blocks are reached through the next-header positions
    // that hpdp_process reports.
    fill(r, "hpdp", BP_FILTER_TYPE_HPDP, "V6.0", 1, "nNBSABCD", 8, HPDP_HEADER);
    r->create = hpdp_create;
    r->process_header = hpdp_process;
    r->additional_information = information_stop;
    r->advance_offsets = context_advance;
    r->get_magic_offset = magic_at_zero;
    r->destroy = destroy_free;
}

void bp_filter_luminex_register(bp_filter_registration *r) {
    fill(r, "luminex", BP_FILTER_TYPE_LUMINEX, "v1.0.1.6", 1, "LUMINEX1", 8, LUMINEX_HEADER);
    r->create = luminex_create;
    r->process_header = luminex_process;
    r->additional_information = information_stop;
    r->advance_offsets = context_advance;
    r->get_magic_offset = luminex_magic_offset;
    r->destroy = destroy_free;
}
