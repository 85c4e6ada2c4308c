// The "tsm" stream filter: the frames and verbs of a TSM data stream.
//
// Frames carry a 48-byte header (the 8-byte magic, a big-endian sequence
// number at 12 that grows by at most 2, a payload length at 16); verbs inside
// the frame payloads carry a 32-byte header, "RFES" with little-endian fields
// or "SEFR" with big-endian ones. A verb may run across frames: a frame
// header inside it moves its end by 48 bytes. Both headers are metadata
// (kind 2); the next header is the nearest end among the frame and the verb.
// Ends kept in the context are relative to the current buffer and are
// rebased by advance offsets. A header that fails its checks resets both
// layers.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "blockpool/filter/bp_filter_util.h"

using namespace bp_filter_util;

namespace {

constexpr uint32_t FRAME_HEADER = 48;
constexpr uint32_t VERB_HEADER = 32;
constexpr uint32_t MAX_FRAME = 0x40000;
constexpr uint32_t MAX_VERB = 0x3FFD0;
constexpr uint32_t MAX_GAP = 0x3FFD0;
const uint8_t k_frame_magic[8] = {0x5A, 0x4D, 0x4E, 0x50, 0x00, 0x00, 0x00, 0x05};
const uint8_t k_verb_le[8] = {'R', 'F', 'E', 'S', 0x02, 0x00, 0x20, 0x00};
const uint8_t k_verb_be[8] = {'S', 'E', 'F', 'R', 0x00, 0x02, 0x00, 0x20};

struct tsm_layer {
    bool active;
    int64_t end;
    uint32_t sequence;
    uint32_t identifier;
    bool sequenced;
};

struct tsm_context {
    tsm_layer frame;
    tsm_layer verb;
};

uint32_t tsm_create(ml_log *, const char *, void *, void **context) {
    auto *c = static_cast<tsm_context *>(calloc(1, sizeof(tsm_context)));
    if (!c) return BP_FILTER_STOP;
    *context = c;
    return BP_FILTER_SUCCESS;
}

uint32_t failed(tsm_context *c, ml_log *log, bp_filter_header_result *r) {
    log_line(log, "Suspected TSM header failed confirmation. No data was lost. Dedupe performance "
                  "may be impacted.");
    memset(c, 0, sizeof *c);
    r->code = BP_FILTER_HEADER_NONE;
    return BP_FILTER_SUCCESS;
}

uint32_t tsm_process(void *context, ml_log *log, bp_filter_header_result *r, void *, int64_t p,
                     const uint8_t *h, uint64_t n) {
    auto *c = static_cast<tsm_context *>(context);
    if (!c) return BP_FILTER_STOP;
    if (n < 8) {
        r->code = BP_FILTER_HEADER_PARTIAL;
        return BP_FILTER_SUCCESS;
    }
    int64_t next;
    uint32_t header;
    if (memcmp(h, k_frame_magic, 8) == 0) {
        if (n < FRAME_HEADER) {
            r->code = BP_FILTER_HEADER_PARTIAL;
            return BP_FILTER_SUCCESS;
        }
        uint32_t sequence = be32(h + 12), length = be32(h + 16);
        if (length > MAX_FRAME) return failed(c, log, r);
        if (c->frame.sequenced && (sequence < c->frame.sequence || sequence - c->frame.sequence > 2))
            return failed(c, log, r);
        header = FRAME_HEADER;
        c->frame = {true, p + FRAME_HEADER + length, sequence, 0, true};
        if (c->verb.active && c->verb.end > p) {
            c->verb.end += FRAME_HEADER;
            next = std::min(c->frame.end, c->verb.end);
        } else {
            c->verb.active = false;
            next = length >= VERB_HEADER ? p + FRAME_HEADER : c->frame.end;
        }
    } else {
        bool little = memcmp(h, k_verb_le, 8) == 0;
        if (!little && memcmp(h, k_verb_be, 8) != 0) return failed(c, log, r);
        if (!c->frame.active) return failed(c, log, r);
        if (n < VERB_HEADER) {
            r->code = BP_FILTER_HEADER_PARTIAL;
            return BP_FILTER_SUCCESS;
        }
        uint32_t sequence = little ? le32(h + 8) : be32(h + 8);
        uint32_t length = little ? le32(h + 12) : be32(h + 12);
        uint32_t identifier = little ? le32(h + 20) : be32(h + 20);
        if (length > MAX_VERB) return failed(c, log, r);
        if (c->verb.sequenced && sequence >= 2 &&
            (identifier != c->verb.identifier || sequence < c->verb.sequence ||
             sequence - c->verb.sequence > 2))
            return failed(c, log, r);
        header = VERB_HEADER;
        // A verb that runs past its frame is extended when the next frame
        // header comes.
        int64_t end = p + VERB_HEADER + length;
        c->verb = {true, end, sequence, identifier, true};
        next = std::min(c->frame.end, c->verb.end);
        if (next <= p) next = c->verb.end;
    }
    if (next - (p + header) > int64_t(MAX_GAP)) {
        log_line(log, "Filter encountered unexpected TSM header length. No data loss occurred. "
                      "Dedupe performance may be impacted.");
        return BP_FILTER_STOP;
    }
    if (next == c->verb.end) c->verb.active = false;
    set_metadata(r, header, next);
    return BP_FILTER_SUCCESS;
}

uint32_t tsm_advance(void *context, ml_log *, void *, uint64_t consumed) {
    auto *c = static_cast<tsm_context *>(context);
    if (!c) return BP_FILTER_STOP;
    c->frame.end -= int64_t(consumed);
    c->verb.end -= int64_t(consumed);
    return BP_FILTER_SUCCESS;
}

int64_t tsm_magic_offset(void *, ml_log *, void *, int64_t, const uint8_t *data, uint64_t) {
    return data ? 0 : -1;
}

}  // namespace

void bp_filter_tsm_register(bp_filter_registration *r) {
    fill(r, "tsm", BP_FILTER_TYPE_TSM, "v5.3", 2, k_frame_magic, 8, 0xFFFF);
    r->create = tsm_create;
    r->process_header = tsm_process;
    r->additional_information = information_stop;
    r->advance_offsets = tsm_advance;
    r->get_magic_offset = tsm_magic_offset;
    r->destroy = destroy_free;
}
