// The "tsm" stream filter: the frames, verbs and data records of a TSM data
// stream.
//
// Frames carry a 48-byte header (the 8-byte magic, a big-endian sequence
// number at 12 that grows by at most 2, a payload length at 16); verbs inside
// the frame payloads carry a 32-byte header, "RFES" with little-endian fields
// or "SEFR" with big-endian ones. A verb may run across frames: a frame
// header inside it moves its end by 48 bytes. Data records run through the
// verb payloads: the first is found by its C5 A5 mark (two bytes in), the
// rest follow end to end. A record is metadata whole (a length-tagged record,
// or type 14) or a 9-byte metadata header before its data (types 2 and 32).
// A frame or verb header inside a record moves the record's ends by its own
// length, and record header fields are read through such headers.
//
// All headers are metadata (kind 2); the next header is the nearest end among
// the record, the verb and the frame (a layer header comes before a record
// starting at the same place). Ends kept in the context are relative to the
// current buffer and are rebased by advance offsets. A header that fails its
// checks resets all three layers.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "blockpool/filter/bp_filter_util.h"
#include "common/runtime/ml_byte_order.h"

using namespace bp_filter_util;

namespace {

constexpr uint32_t FRAME_HEADER = 48;
constexpr uint32_t VERB_HEADER = 32;
constexpr uint32_t RECORD_HEADER = 9;
constexpr uint32_t MAX_FRAME = 0x40000;
constexpr uint32_t MAX_VERB = 0x3FFD0;
constexpr uint32_t MAX_GAP = 0x3FFD0;
// The most bytes a header callback asks to see at once (the registration's
// header size): a record header read through its interruptions must fit.
constexpr uint64_t MAX_SPAN = 0xFFFF;
constexpr int64_t FAR = INT64_MAX;
const uint8_t k_frame_magic[8] = {0x5A, 0x4D, 0x4E, 0x50, 0x00, 0x00, 0x00, 0x05};
const uint8_t k_verb_le[8] = {'R', 'F', 'E', 'S', 0x02, 0x00, 0x20, 0x00};
const uint8_t k_verb_be[8] = {'S', 'E', 'F', 'R', 0x00, 0x02, 0x00, 0x20};
const uint8_t k_record_tag[9] = {0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04};

enum : uint32_t { EXPECT_FRAME = 1, EXPECT_VERB = 2, EXPECT_RECORD = 3 };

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
    bool following;        // records are followed end to end
    bool record_active;
    int64_t record_end;
    int64_t record_meta_end;  // end of the record's metadata bytes
    uint32_t expected;
};

void reset(tsm_context *c) {
    memset(c, 0, sizeof *c);
    c->expected = EXPECT_FRAME;
}

uint32_t tsm_create(ml_log *, const char *, void *, void **context) {
    auto *c = static_cast<tsm_context *>(calloc(1, sizeof(tsm_context)));
    if (!c) return BP_FILTER_STOP;
    reset(c);
    *context = c;
    return BP_FILTER_SUCCESS;
}

uint32_t failed(tsm_context *c, ml_log *log, bp_filter_header_result *r) {
    log_line(log, "Suspected TSM header failed confirmation. No data was lost. Dedupe performance "
                  "may be impacted.");
    reset(c);
    r->code = BP_FILTER_HEADER_NONE;
    return BP_FILTER_SUCCESS;
}

uint32_t partial(bp_filter_header_result *r) {
    r->code = BP_FILTER_HEADER_PARTIAL;
    return BP_FILTER_SUCCESS;
}

bool verb_magic(const uint8_t *h, bool *little) {
    *little = memcmp(h, k_verb_le, 8) == 0;
    return *little || memcmp(h, k_verb_be, 8) == 0;
}

// Takes the 48-byte frame header h at q: false when it fails its checks.
// A verb in progress runs on across it.
bool take_frame(tsm_context *c, int64_t q, const uint8_t *h, bool *verb_continues) {
    if (memcmp(h, k_frame_magic, 8) != 0) return false;
    const uint32_t sequence = ml_load_be32(h + 12), length = ml_load_be32(h + 16);
    if (length > MAX_FRAME) return false;
    if (c->frame.sequenced && (sequence < c->frame.sequence || sequence - c->frame.sequence > 2))
        return false;
    c->frame = {true, q + FRAME_HEADER + length, sequence, 0, true};
    *verb_continues = c->verb.active && c->verb.end > q;
    if (*verb_continues)
        c->verb.end += FRAME_HEADER;
    else
        c->verb.active = false;
    return true;
}

// Takes the 32-byte verb header h at q inside a frame.
bool take_verb(tsm_context *c, int64_t q, const uint8_t *h) {
    bool little;
    if (!verb_magic(h, &little) || !c->frame.active) return false;
    const uint32_t sequence = little ? ml_load_le32(h + 8) : ml_load_be32(h + 8);
    const uint32_t length = little ? ml_load_le32(h + 12) : ml_load_be32(h + 12);
    const uint32_t identifier = little ? ml_load_le32(h + 20) : ml_load_be32(h + 20);
    if (length > MAX_VERB) return false;
    if (c->verb.sequenced && sequence >= 2 &&
        (identifier != c->verb.identifier || sequence < c->verb.sequence ||
         sequence - c->verb.sequence > 2))
        return false;
    c->verb = {true, q + VERB_HEADER + length, sequence, identifier, true};
    return true;
}

// Reads record bytes in order through the frame and verb headers that
// interrupt them, taking those headers into its own copy of the layers.
// Positions are relative to the current buffer; the header callback's bytes
// h[0, n) lie at [p, p + n).
struct record_reader {
    tsm_context layers;
    const uint8_t *h;
    uint64_t n;
    int64_t p;
    int64_t pos;       // where record byte `logical` lies
    uint64_t logical;
    uint64_t skipped;  // header bytes passed over

    enum result { OK, MORE, NO };

    record_reader(const tsm_context *c, int64_t p_, const uint8_t *h_, uint64_t n_, int64_t start)
        : layers(*c), h(h_), n(n_), p(p_), pos(start), logical(0), skipped(0) {}

    result within(int64_t at, uint64_t count) const {
        const uint64_t end = uint64_t(at - p) + count;
        if (end <= n) return OK;
        return end <= MAX_SPAN ? MORE : NO;
    }

    result byte(uint64_t offset, uint8_t *out) {
        if (offset < logical) return NO;
        for (;;) {
            const int64_t f = layers.frame.active ? layers.frame.end : FAR;
            const int64_t v = layers.verb.active ? layers.verb.end : FAR;
            const int64_t boundary = std::min(f, v);
            if (boundary == FAR || boundary < pos || uint64_t(boundary - pos) > offset - logical) {
                pos += int64_t(offset - logical);
                logical = offset;
                if (result e = within(pos, 1); e != OK) return e;
                *out = h[pos - p];
                return OK;
            }
            logical += uint64_t(boundary - pos);
            pos = boundary;
            bool continues = true;
            if (boundary == f) {
                if (result e = within(pos, FRAME_HEADER); e != OK) return e;
                if (!take_frame(&layers, pos, h + (pos - p), &continues)) return NO;
                pos += FRAME_HEADER;
                skipped += FRAME_HEADER;
            } else {
                continues = false;
            }
            if (!continues) {
                if (result e = within(pos, VERB_HEADER); e != OK) return e;
                if (!take_verb(&layers, pos, h + (pos - p))) return NO;
                pos += VERB_HEADER;
                skipped += VERB_HEADER;
            }
        }
    }

    result bytes(uint64_t offset, uint32_t count, uint8_t *out) {
        for (uint32_t i = 0; i < count; i++)
            if (result e = byte(offset + i, out + i); e != OK) return e;
        return OK;
    }
};

struct record_shape {
    uint64_t length;    // whole record, without interruptions
    uint64_t metadata;  // leading metadata bytes, likewise
};

// The record at the reader's start. A record with the mark whose tag lies
// beyond the bytes at hand is read by its first byte when that names a type.
record_reader::result read_record(const tsm_context *c, int64_t p, const uint8_t *h, uint64_t n,
                                  int64_t q, record_shape *shape, record_reader *taken) {
    record_reader rd(c, p, h, n, q);
    uint8_t head[RECORD_HEADER];
    if (record_reader::result e = rd.bytes(0, 4, head); e != record_reader::OK) return e;
    const bool typed = head[0] == 14 || head[0] == 2 || head[0] == 32;
    if (head[2] == 0xC5 && head[3] == 0xA5) {
        const uint64_t tagged = ml_load_be16(head);
        record_reader ahead = rd;
        uint8_t tag[sizeof k_record_tag];
        record_reader::result e = ahead.bytes(tagged + 2, sizeof tag, tag);
        if (e == record_reader::MORE && !typed) return e;
        if (e == record_reader::OK && memcmp(tag, k_record_tag, sizeof tag) == 0) {
            shape->length = shape->metadata = tagged + 11;
            if (taken) *taken = ahead;
            return record_reader::OK;
        }
    }
    if (!typed) return record_reader::NO;
    if (record_reader::result e = rd.bytes(4, 5, head + 4); e != record_reader::OK) return e;
    shape->length = uint64_t(ml_load_be32(head + 5)) + RECORD_HEADER;
    shape->metadata = head[0] == 14 ? shape->length : RECORD_HEADER;
    if (taken) *taken = rd;
    return record_reader::OK;
}

// The first record between from and limit: two bytes before a C5 A5 whose
// record header reads correctly with the bytes at hand.
int64_t find_record(const tsm_context *c, int64_t p, const uint8_t *h, uint64_t n, int64_t from,
                    int64_t limit) {
    limit = std::min<int64_t>(limit, p + int64_t(n));
    record_shape shape;
    for (int64_t q = from; q + 4 <= limit; q++) {
        const uint8_t *m = h + (q + 2 - p);
        if (m[0] != 0xC5 || m[1] != 0xA5) continue;
        if (read_record(c, p, h, n, q, &shape, nullptr) == record_reader::OK) return q;
    }
    return -1;
}

uint32_t finish(tsm_context *c, ml_log *log, bp_filter_header_result *r, int64_t p,
                uint32_t header, uint32_t metadata, int64_t next) {
    if (next - (p + int64_t(header)) > int64_t(MAX_GAP)) {
        log_line(log, "Filter encountered unexpected TSM header length. No data loss occurred. "
                      "Dedupe performance may be impacted.");
        return BP_FILTER_STOP;
    }
    if (c->record_active && next >= c->record_end) c->record_active = false;
    set_metadata(r, metadata, next);
    return BP_FILTER_SUCCESS;
}

// The nearest end among the active layers after p.
int64_t nearest_end(const tsm_context *c, int64_t p) {
    int64_t next = FAR;
    if (c->frame.active && c->frame.end > p) next = std::min(next, c->frame.end);
    if (c->verb.active && c->verb.end > p) next = std::min(next, c->verb.end);
    return next;
}

// A record header: the frame and verb headers it was read through are
// taken with it, so its metadata is one region from p.
uint32_t process_record(tsm_context *c, ml_log *log, bp_filter_header_result *r, int64_t p,
                        const uint8_t *h, uint64_t n) {
    record_shape shape;
    record_reader taken(c, p, h, n, p);
    switch (read_record(c, p, h, n, p, &shape, &taken)) {
    case record_reader::MORE:
        return partial(r);
    case record_reader::NO:
        return failed(c, log, r);
    case record_reader::OK:
        break;
    }
    const int64_t read_end = taken.pos + 1;
    c->frame = taken.layers.frame;
    c->verb = taken.layers.verb;
    c->following = true;
    c->record_active = true;
    c->record_end = p + int64_t(shape.length + taken.skipped);
    c->record_meta_end = p + int64_t(shape.metadata + taken.skipped);
    const int64_t layer = nearest_end(c, read_end - 1);
    const int64_t next = std::min(layer, c->record_end);
    c->expected = next < layer ? EXPECT_RECORD : EXPECT_FRAME;
    const uint32_t reported = uint32_t(std::min(c->record_meta_end, next) - p);
    return finish(c, log, r, p, reported, reported, next);
}

uint32_t tsm_process(void *context, ml_log *log, bp_filter_header_result *r, void *, int64_t p,
                     const uint8_t *h, uint64_t n) {
    auto *c = static_cast<tsm_context *>(context);
    if (!c) return BP_FILTER_STOP;
    if (c->expected < EXPECT_FRAME || c->expected > EXPECT_RECORD) {
        log_line(log, "Filter encountered unexpected meta-data. No data loss occurred. Invalid TSM "
                      "header subtype");
        return BP_FILTER_STOP;
    }
    if (c->expected == EXPECT_RECORD) return process_record(c, log, r, p, h, n);
    if (n < 8) return partial(r);
    int64_t next;
    uint32_t header;
    bool search = true;
    if (memcmp(h, k_frame_magic, 8) == 0) {
        if (n < FRAME_HEADER) return partial(r);
        bool continues = false;
        if (!take_frame(c, p, h, &continues)) return failed(c, log, r);
        header = FRAME_HEADER;
        if (continues) {
            next = std::min(c->frame.end, c->verb.end);
        } else {
            next = ml_load_be32(h + 16) >= VERB_HEADER ? p + FRAME_HEADER : c->frame.end;
            search = false;
        }
    } else {
        bool little;
        if (!verb_magic(h, &little) || !c->frame.active) return failed(c, log, r);
        if (n < VERB_HEADER) return partial(r);
        if (!take_verb(c, p, h)) return failed(c, log, r);
        header = VERB_HEADER;
        // A verb that runs past its frame is extended when the next frame
        // header comes.
        next = std::min(c->frame.end, c->verb.end);
        if (next <= p) next = c->verb.end;
    }
    // A layer header inside a record moves the record's ends.
    if (c->record_active && c->record_end > p) {
        c->record_end += header;
        if (c->record_meta_end > p) c->record_meta_end += header;
    } else {
        c->record_active = false;
    }
    const int64_t body = p + header;
    c->expected = next == c->frame.end ? EXPECT_FRAME : EXPECT_VERB;
    uint32_t reported = header;
    if (search && c->verb.active && body < next) {
        if (c->record_active) {
            // The record runs on after this header: its remaining metadata
            // bytes up to the next header join this one.
            if (c->record_meta_end > body)
                reported += uint32_t(std::min(c->record_meta_end, next) - body);
            if (c->record_end < next) {
                next = c->record_end;
                c->expected = EXPECT_RECORD;
            }
        } else {
            // A record ended with the last layer: the next starts here, as
            // long as it reads as one; otherwise look for the mark again.
            record_shape shape;
            int64_t q = -1;
            if (c->following &&
                read_record(c, p, h, n, body, &shape, nullptr) == record_reader::OK)
                q = body;
            else
                q = find_record(c, p, h, n, body, next);
            c->following = q >= 0;
            if (q >= 0) {
                next = q;
                c->expected = EXPECT_RECORD;
            }
        }
    }
    return finish(c, log, r, p, header, reported, next);
}

uint32_t tsm_advance(void *context, ml_log *, void *, uint64_t consumed) {
    auto *c = static_cast<tsm_context *>(context);
    if (!c) return BP_FILTER_STOP;
    c->frame.end -= int64_t(consumed);
    c->verb.end -= int64_t(consumed);
    c->record_end -= int64_t(consumed);
    c->record_meta_end -= int64_t(consumed);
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
