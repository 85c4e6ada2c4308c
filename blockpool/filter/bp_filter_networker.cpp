// The "networker" stream filter: save-stream records of 164-byte record
// headers followed by chunks with 32-byte chunk headers (big-endian fields).
//
// The record header's magic sits behind blank padding; get magic offset
// walks back over the blanks (never before the buffer start, at most 120
// bytes) and remembers where the magic lies in the header. The context
// follows the record: chunks left, record bytes left and the padding after
// the last chunk. File-data chunks report their headers as metadata and their
// payload stays data, except the headers of the sub-records found inside
// it; control chunks are metadata whole. Positions kept between headers (the
// chunk end) are relative to the current buffer and rebased by advance
// offsets.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "blockpool/filter/bp_filter_util.h"
#include "common/runtime/ml_byte_order.h"

using namespace bp_filter_util;

namespace {

constexpr uint32_t RECORD_HEADER = 164;
constexpr uint32_t CHUNK_HEADER = 32;
constexpr uint32_t MAX_LENGTH = 0x80000;
constexpr uint32_t MAX_BLANKS = 120;
constexpr uint32_t BLANK_LEAD = 10;

struct networker_context {
    uint32_t magic_offset;   // distance from the record header start to the magic
    uint32_t chunks_left;
    uint64_t record_left;    // record bytes not yet taken by chunks
    uint64_t data_left;
    uint32_t record;         // record length
    uint32_t data;           // data length
    uint32_t padding;        // record length less data length, when known
    uint32_t state;          // 0: a record or chunk header is due; 1: a sub-record header
    uint8_t marker[4];       // sub-record marker in use
    uint32_t sub_header;     // 8, or 12 for the marker 00 00 01 00
    uint64_t first_sub;      // length of the sub-record found first in the chunk
    int64_t chunk_end;       // relative to the current buffer
    uint32_t tail_padding;   // padding after the chunk end (last chunk of a record)
    bool last_chunk;
};

const uint8_t k_markers[3][4] = {{0, 0, 0, 1}, {0, 0, 1, 0}, {0, 0, 0x1C, 0}};

// The first sub-record in the chunk bytes given, as an offset from the chunk
// header, or -1.
int64_t find_sub_record(networker_context *c, const uint8_t *h, uint64_t available,
                        uint64_t length) {
    const uint64_t limit = std::min(available, length);
    for (uint64_t i = CHUNK_HEADER; i + 8 <= limit; i++) {
        if (h[i] != 0 || h[i + 1] != 0) continue;
        for (const auto &m : k_markers) {
            if (memcmp(h + i, m, 4) != 0) continue;
            const uint64_t raw = ml_load_be32(h + i + 4);
            const uint64_t sub = (raw + 3) & ~uint64_t(3);
            bool accepted = i + 8 + sub == length;
            if (!accepted && raw >= 1 && sub <= MAX_LENGTH && i + 8 + sub + 4 <= limit &&
                memcmp(h + i + 8 + sub, m, 4) == 0)
                accepted = true;
            if (accepted) {
                memcpy(c->marker, m, 4);
                c->sub_header = m[2] == 1 ? 12 : 8;
                c->first_sub = sub;
                return int64_t(i);
            }
        }
    }
    return -1;
}

uint32_t networker_create(ml_log *, const char *, void *, void **context) {
    auto *c = static_cast<networker_context *>(calloc(1, sizeof(networker_context)));
    if (!c) return BP_FILTER_STOP;
    *context = c;
    return BP_FILTER_SUCCESS;
}

void clear(networker_context *c) {
    c->chunks_left = 0;
    c->record_left = 0;
    c->data_left = 0;
    c->padding = 0;
    c->state = 0;
    c->tail_padding = 0;
    c->last_chunk = false;
}

uint32_t record_header(networker_context *c, bp_filter_header_result *r, int64_t p,
                       const uint8_t *h, uint64_t n) {
    if (n < RECORD_HEADER) {
        r->code = BP_FILTER_HEADER_PARTIAL;
        return BP_FILTER_SUCCESS;
    }
    r->code = BP_FILTER_HEADER_NONE;
    if (c->magic_offset + 9 > RECORD_HEADER || memcmp(h + c->magic_offset, "NETWORKER", 9) != 0 ||
        ml_load_be32(h + 120) != 6)
        return BP_FILTER_SUCCESS;
    uint32_t record = ml_load_be32(h + 124), data = ml_load_be32(h + 156), chunks = ml_load_be32(h + 160);
    if (record > MAX_LENGTH || data > MAX_LENGTH || data > record) return BP_FILTER_SUCCESS;
    c->chunks_left = chunks;
    c->record_left = record;
    c->data_left = data;
    c->record = record;
    c->data = data;
    c->padding = record - data;
    int64_t next = p + RECORD_HEADER;
    if (chunks == 0 && c->padding) {
        set_marker(r, BP_FILTER_MARKER_PADDING, next, c->padding);
        next += c->padding;
        clear(c);
    }
    set_metadata(r, RECORD_HEADER, next);
    return BP_FILTER_SUCCESS;
}

uint32_t chunk_header(networker_context *c, bp_filter_header_result *r, int64_t p,
                      const uint8_t *h, uint64_t n) {
    if (n < CHUNK_HEADER + 4) {
        r->code = BP_FILTER_HEADER_PARTIAL;
        return BP_FILTER_SUCCESS;
    }
    r->code = BP_FILTER_HEADER_NONE;
    uint32_t type = ml_load_be32(h), payload = ml_load_be32(h + 28);
    uint64_t length = uint64_t(CHUNK_HEADER) + payload;
    if (length > MAX_LENGTH) {
        clear(c);
        return BP_FILTER_SUCCESS;
    }
    if (h[32] == 0x00 && h[33] == 0x07 && h[34] == 0x04 && h[35] == 0x60) {
        // Such records are written 0x8000 bytes long whatever their data.
        if (c->data < 0x8000 && c->record < 0x8000) {
            c->record_left += 0x8000 - c->record;
            c->record = 0x8000;
            c->padding = 0x8000 - c->data;
        }
    }
    if (length > c->record_left) {
        clear(c);
        return BP_FILTER_SUCCESS;
    }
    const int64_t end = p + int64_t(length);
    uint32_t metadata;
    switch (type) {
    case 6:
        metadata = CHUNK_HEADER;
        break;
    case 0:
    case 0xFFFFFFFFu:
    case 9:
        metadata = uint32_t(length);
        break;
    default:
        clear(c);
        return BP_FILTER_SUCCESS;
    }
    c->chunks_left--;
    c->record_left -= length;
    c->data_left = c->data_left > length ? c->data_left - length : 0;
    uint32_t tail = 0;
    const bool last = c->chunks_left == 0;
    if (last && c->padding && c->record_left) {
        if (c->record_left > 0xFFFFFFFFu) {
            clear(c);
            return BP_FILTER_SUCCESS;
        }
        tail = uint32_t(c->record_left);
    }
    if (type == 6) {
        int64_t first = find_sub_record(c, h, n, length);
        if (first >= 0) {
            c->state = 1;
            c->chunk_end = end;
            c->tail_padding = tail;
            c->last_chunk = last;
            set_metadata(r, metadata, p + first);
            return BP_FILTER_SUCCESS;
        }
    }
    if (type == 9) set_boundary(r, end);
    if (tail) set_marker(r, BP_FILTER_MARKER_PADDING, end, tail);
    if (last) clear(c);
    set_metadata(r, metadata, end + tail);
    return BP_FILTER_SUCCESS;
}

// A sub-record header inside a file-data chunk.
uint32_t sub_record(networker_context *c, bp_filter_header_result *r, int64_t p, const uint8_t *h,
                    uint64_t n) {
    if (n < c->sub_header) {
        r->code = BP_FILTER_HEADER_PARTIAL;
        return BP_FILTER_SUCCESS;
    }
    const int64_t chunk_end = c->chunk_end;
    const uint32_t tail = c->tail_padding;
    auto end_chunk = [&] {
        if (c->last_chunk) clear(c);
        c->state = 0;
        c->tail_padding = 0;
    };
    if (memcmp(h, c->marker, 4) != 0 || p >= chunk_end) {
        // Not the marker: the rest of the chunk is data.
        r->code = BP_FILTER_HEADER_DATA;
        r->next_header_position = std::max(chunk_end + int64_t(tail), p + 1);
        end_chunk();
        return BP_FILTER_SUCCESS;
    }
    const uint64_t sub = (uint64_t(ml_load_be32(h + 4)) + 3) & ~uint64_t(3);
    const int64_t next = p + 8 + int64_t(sub);
    if (next >= chunk_end) {
        if (tail) set_marker(r, BP_FILTER_MARKER_PADDING, chunk_end, tail);
        set_metadata(r, c->sub_header, chunk_end + tail);
        end_chunk();
        return BP_FILTER_SUCCESS;
    }
    if (sub <= c->first_sub) {
        set_metadata(r, c->sub_header, next);
    } else {
        r->code = BP_FILTER_HEADER_DATA;
        r->next_header_position = next;
    }
    return BP_FILTER_SUCCESS;
}

uint32_t networker_process(void *context, ml_log *, bp_filter_header_result *r, void *, int64_t p,
                           const uint8_t *h, uint64_t n) {
    auto *c = static_cast<networker_context *>(context);
    if (!c) return BP_FILTER_STOP;
    if (c->state == 1) return sub_record(c, r, p, h, n);
    if (c->chunks_left == 0) return record_header(c, r, p, h, n);
    return chunk_header(c, r, p, h, n);
}

int64_t networker_magic_offset(void *context, ml_log *, void *, int64_t magic,
                               const uint8_t *data, uint64_t available) {
    auto *c = static_cast<networker_context *>(context);
    if (!c || !data || magic < 0 || uint64_t(magic) > available) return -1;
    int64_t first = magic;
    while (first > 0 && magic - first < MAX_BLANKS && data[first - 1] == ' ') first--;
    int64_t offset = magic - first + BLANK_LEAD;
    if (offset + 9 > RECORD_HEADER) return -1;
    c->magic_offset = uint32_t(offset);
    return offset;
}

uint32_t networker_advance(void *context, ml_log *, void *, uint64_t consumed) {
    auto *c = static_cast<networker_context *>(context);
    if (!c) return BP_FILTER_STOP;
    c->chunk_end -= int64_t(consumed);
    return BP_FILTER_SUCCESS;
}

}  // namespace

void bp_filter_networker_register(bp_filter_registration *r) {
    fill(r, "networker", BP_FILTER_TYPE_NETWORKER, "V7.3", 1, "NETWORKER", 9, 512);
    r->create = networker_create;
    r->process_header = networker_process;
    r->additional_information = information_stop;
    r->advance_offsets = networker_advance;
    r->get_magic_offset = networker_magic_offset;
    r->destroy = destroy_free;
}
