// BNP4 tag request and tag reply codecs; see the header.
#include "blockpool/protocol/bp_bnp4_tag_request.h"

#include <utility>

#include "common/network/transact.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"

// Turns tag requests and tag replies into packages on the tag channel and back. A writer states
// the payload size in the header and then puts exactly that many bytes; a reader takes a header
// already read, checks the command and counts the payload down from that size. Neither writer
// flushes, so a caller that waits for an answer has to flush the channel itself.
ml_error_stack *bp_bnp4_tag_request_write(transact_t *t, const bp_bnp4_tag_request_t *r) {
    std::string s;
    // 14 is 2 for the flags, 8 for the BLOB's length and 4 for the reference count; a 16-byte tag
    // makes 31 in all.
    bp_bnp4_put_header(&s, BP_BNP4_TAG_REQUEST, uint32_t(r->tag.width + 1 + 14));
    bp_bnp4_put_u16(&s, r->flags);
    bp_bnp4_put_tag(&s, &r->tag);
    bp_bnp4_put_u64(&s, r->blob_length);
    bp_bnp4_put_u32(&s, r->reference_count);
    return tr_write(t, BP_BNP4_CHANNEL_TAG, s.data(), s.size());
}

ml_error_stack *bp_bnp4_tag_request_read(transact_t *t, const bp_bnp4_header_t *header,
                                         bp_bnp4_tag_request_t *r) {
    if (ml_error_stack *e = bp_bnp4_expect_command(header, BP_BNP4_TAG_REQUEST)) return e;
    bp_bnp4_in_t in = {t, BP_BNP4_CHANNEL_TAG, int64_t(header->size)};
    // Used twice: for the 2 bytes of flags, then for the 12 bytes behind the tag.
    uint8_t b[12];
    if (ml_error_stack *e = bp_bnp4_in_read(&in, b, 2, 2, "Timeout waiting for tag request."))
        return e;
    r->flags = bp_bnp4_get_u16(b);
    if (ml_error_stack *e = bp_bnp4_read_tag(&in, &r->tag)) return e;
    if (ml_error_stack *e = bp_bnp4_in_read(&in, b, 12, 12, "Timeout waiting for tag request."))
        return e;
    r->blob_length = bp_bnp4_get_u64(b);
    r->reference_count = bp_bnp4_get_u32(b + 8);
    return bp_bnp4_in_finish(&in);
}

// The payload is the tag with its extra byte, 2 bytes of result and the error record, whose size
// is asked for beforehand because the header goes first.
ml_error_stack *bp_bnp4_tag_reply_write(transact_t *t, const bp_bnp4_tag_t *tag, uint16_t result,
                                        const ml_error_stack *error) {
    std::string s;
    bp_bnp4_put_header(&s, BP_BNP4_TAG_REPLY,
                       uint32_t(tag->width + 1) + 2 + bp_bnp4_error_size(error));
    bp_bnp4_put_tag(&s, tag);
    bp_bnp4_put_u16(&s, result);
    bp_bnp4_put_error(&s, error);
    return tr_write(t, BP_BNP4_CHANNEL_TAG, s.data(), s.size());
}

ml_error_stack *bp_bnp4_tag_reply_read(transact_t *t, const bp_bnp4_header_t *header,
                                       bp_bnp4_tag_reply_t *r) {
    // Set before anything can fail, so the field is defined on each return.
    r->error = nullptr;
    if (ml_error_stack *e = bp_bnp4_expect_command(header, BP_BNP4_TAG_REPLY)) return e;
    bp_bnp4_in_t in = {t, BP_BNP4_CHANNEL_TAG, int64_t(header->size)};
    if (ml_error_stack *e = bp_bnp4_read_tag(&in, &r->tag)) return e;
    uint8_t b[2];
    if (ml_error_stack *e = bp_bnp4_in_read(&in, b, 2, 2, "Timeout waiting for tag reply.")) return e;
    r->result = bp_bnp4_get_u16(b);
    if (ml_error_stack *e = bp_bnp4_read_error(&in, &r->error)) return e;
    if (ml_error_stack *e = bp_bnp4_in_finish(&in)) {
        // A reply with a bad ending hands over no record: it is freed here and the field is NULL
        // again.
        ml::ErrorStackPtr(std::exchange(r->error, nullptr));
        return e;
    }
    return nullptr;
}
