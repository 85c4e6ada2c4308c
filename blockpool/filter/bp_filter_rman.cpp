// RMAN backup piece filters: five registrations (2, 4, 8, 16 and 32 KiB
// blocks) sharing one process-header callback.
//
// A backup piece is a sequence of fixed-size blocks. Blocks of type 0x06
// open with a block header and an RMAN block header and close with a 4-byte
// tail; the filter marks both as metadata and the slack after the header as
// padding. The block structure is confirmed before it is trusted: four
// consistent blocks in a row, or one block whose 16-bit words XOR to zero.
// The context carries the block size, the confirmation count and whether a
// tail is due, from header to header and buffer to buffer. All fields are
// big-endian, and no byte past the given count is read.
#include <stdlib.h>
#include <string.h>

#include "blockpool/filter/bp_filter_util.h"
#include "common/runtime/ml_byte_order.h"

using namespace bp_filter_util;

namespace {

constexpr uint32_t RMAN_HEADER_SIZE = 0x8000;
constexpr uint32_t RMAN_DEFAULT_METADATA = 224;

enum : uint32_t { STATE_NONE = 0, STATE_BLOCK = 1, STATE_TAIL = 2, STATE_OTHER = 3 };

struct rman_context {
    uint32_t previous_state;
    uint32_t state;
    uint8_t in_body;  // a type 0x06 header was taken and its tail is next
    uint16_t default_block_size;
    uint16_t block_size;
    uint8_t confirmed;
    uint32_t last_word;
};

struct version_length {
    uint32_t version;
    uint32_t length;
};
const version_length k_versions[] = {
    {0x00010100, 112}, {0x00010200, 114}, {0x00010300, 116}, {0x00010400, 118},
    {0x00010500, 120}, {0x00010600, 122}, {0x00010700, 124}, {0x00011000, 144},
    {0x00011200, 148}, {0x00011400, 150}, {0x00011600, 154}, {0x00011800, 190},
    {0x00011900, 160}, {0x00012000, 174}, {0x00012300, 180}, {0x00012C00, 198},
    {0x00020700, 128}, {0x00020800, 130}, {0x00030200, 122},
};

// Block size of a size code (second byte of a block), or 0.
uint16_t size_of_code(uint8_t code) {
    for (uint32_t k = 0; k < 5; k++)
        if (code == 0x62 + 0x20 * k) return uint16_t(2048u << k);
    return 0;
}

void clear(rman_context *c) {
    c->state = STATE_NONE;
    c->in_body = 0;
    c->confirmed = 0;
    c->block_size = c->default_block_size;
}

// Checks the blocks from h on; true once the structure is confirmed.
bool confirm(rman_context *c, const uint8_t *h, uint64_t n) {
    const uint64_t b = c->block_size;
    uint64_t q = 0;
    for (;;) {
        const uint8_t *blk = h + q;
        if (blk[8] != blk[b - 2] || blk[9] != blk[b - 1]) return false;
        if (blk[0] != blk[b - 3]) return false;
        if (blk[0] == 0x06) {
            if (ml_load_be32(blk) != c->last_word) return false;
        } else if ((ml_load_be32(blk) & 0x00FFFFFF) != (c->last_word & 0x00FFFFFF)) {
            return false;
        }
        if (++c->confirmed > 3) {
            c->confirmed = 4;
            return true;
        }
        uint8_t flags = blk[15];
        if (flags >= 16) return false;
        if (flags & 0x04) {
            uint16_t x = 0;
            for (uint64_t i = 0; i < b; i += 2) x ^= ml_load_be16(blk + i);
            return x == 0;
        }
        q += b;
        if (q + b > n) return false;
    }
}

uint32_t rman_process(void *context, ml_log *, bp_filter_header_result *r, void *, int64_t p,
                      const uint8_t *h, uint64_t n) {
    auto *c = static_cast<rman_context *>(context);
    if (!c) return BP_FILTER_STOP;
    if (n < 4) {
        r->code = BP_FILTER_HEADER_PARTIAL;
        return BP_FILTER_SUCCESS;
    }
    r->code = BP_FILTER_HEADER_NONE;
    const uint32_t previous = c->state;
    c->previous_state = previous;
    c->last_word = ml_load_be32(h);
    auto partial = [&] {
        c->state = previous;
        r->code = BP_FILTER_HEADER_PARTIAL;
        return BP_FILTER_SUCCESS;
    };
    auto none = [&] {
        clear(c);
        r->code = BP_FILTER_HEADER_NONE;
        return BP_FILTER_SUCCESS;
    };

    const uint16_t coded = size_of_code(h[1]);
    if (h[0] == 0x06 && h[2] == 0 && h[3] == 0 && coded) {
        c->state = STATE_BLOCK;
        c->block_size = coded;
    } else if (h[1] == 0x06) {
        c->state = STATE_TAIL;
        if (c->in_body && previous == STATE_BLOCK) {
            set_metadata(r, 4, p + 4);
            c->in_body = 0;
            return BP_FILTER_SUCCESS;
        }
        if (n < c->block_size) return partial();
        return none();
    } else if (h[2] == 0 && h[3] == 0 && coded) {
        c->state = STATE_OTHER;
        c->block_size = coded;
    } else {
        return none();
    }

    const uint64_t b = c->block_size;
    if (n < b) return partial();
    if (!confirm(c, h, n)) return none();

    if (c->state == STATE_OTHER) {
        r->code = BP_FILTER_HEADER_DATA;
        r->next_header_position = p + int64_t(b);
        return BP_FILTER_SUCCESS;
    }
    uint32_t metadata = RMAN_DEFAULT_METADATA;
    for (uint32_t slot = 96; slot <= 120; slot += 8) {
        if (h[slot] != 0xFF || h[slot + 1] != 0xFF) continue;
        uint32_t version = ml_load_be32(h + slot - 4);
        uint32_t pad = ml_load_be16(h + slot + 5);
        for (const auto &v : k_versions) {
            if (v.version != version) continue;
            uint32_t length = slot + v.length - 96;
            if (int64_t(pad) < int64_t(b) - int64_t(length) - 3) {
                metadata = length;
                if (pad) set_marker(r, BP_FILTER_MARKER_PADDING, p + length, pad);
            }
            break;
        }
        break;
    }
    set_metadata(r, metadata, p + int64_t(b) - 4);
    c->in_body = 1;
    return BP_FILTER_SUCCESS;
}

uint32_t rman_create(uint16_t block_size, void **context) {
    auto *c = static_cast<rman_context *>(calloc(1, sizeof(rman_context)));
    if (!c) return BP_FILTER_STOP;
    c->default_block_size = block_size;
    c->block_size = block_size;
    *context = c;
    return BP_FILTER_SUCCESS;
}
template <uint16_t B>
uint32_t rman_create_for(ml_log *, const char *, void *, void **context) {
    return rman_create(B, context);
}

uint32_t rman_advance(void *context, ml_log *, void *, uint64_t) {
    return context ? BP_FILTER_SUCCESS : BP_FILTER_STOP;
}

int64_t rman_magic_offset(void *, ml_log *, void *, int64_t, const uint8_t *data, uint64_t) {
    return data ? 0 : -1;
}

template <uint16_t B>
void rman_register(bp_filter_registration *r, const char *name, uint8_t type, uint8_t code) {
    const uint8_t magic[4] = {0x06, code, 0x00, 0x00};
    fill(r, name, type, "10.2.0.1.0", 1, magic, 4, RMAN_HEADER_SIZE);
    r->create = rman_create_for<B>;
    r->process_header = rman_process;
    r->additional_information = information_stop;
    r->advance_offsets = rman_advance;
    r->get_magic_offset = rman_magic_offset;
    r->destroy = destroy_free;
}

}  // namespace

void bp_filter_rman2k_register(bp_filter_registration *r) {
    rman_register<2048>(r, "rman2K", BP_FILTER_TYPE_RMAN2K, 0x62);
}
void bp_filter_rman4k_register(bp_filter_registration *r) {
    rman_register<4096>(r, "rman4K", BP_FILTER_TYPE_RMAN4K, 0x82);
}
void bp_filter_rman8k_register(bp_filter_registration *r) {
    rman_register<8192>(r, "rman8K", BP_FILTER_TYPE_RMAN8K, 0xA2);
}
void bp_filter_rman16k_register(bp_filter_registration *r) {
    rman_register<16384>(r, "rman16K", BP_FILTER_TYPE_RMAN16K, 0xC2);
}
void bp_filter_rman32k_register(bp_filter_registration *r) {
    rman_register<32768>(r, "rman32K", BP_FILTER_TYPE_RMAN32K, 0xE2);
}
