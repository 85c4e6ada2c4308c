// BNP4 stitch request and reply codecs; see the header.
#include "blockpool/protocol/bp_bnp4_stitch.h"

#include <utility>

#include "common/network/transact.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"

// Turns stitch requests and replies into packages on the menu channel and back. Each writer builds
// the whole package in one string, header first, and flushes, since the other side has to answer
// before the exchange goes on. Each reader is given the header the caller has already read, checks
// its command and then consumes the payload through a bp_bnp4_in_t that starts with the header's
// size. The size stated by a writer therefore has to equal the bytes put after the header.
ml_error_stack *bp_bnp4_stitch_request_write(transact_t *t, const bp_bnp4_stitch_request_t *r) {
    std::string s;
    // The tag takes its width plus one byte; 18 is 2 for the flags and 8 each for offset and
    // length. A 16-byte tag gives 35.
    bp_bnp4_put_header(&s, BP_BNP4_STITCH_REQUEST, uint32_t(r->tag.width + 1 + 18));
    bp_bnp4_put_u16(&s, r->flags);
    bp_bnp4_put_tag(&s, &r->tag);
    bp_bnp4_put_u64(&s, r->offset);
    bp_bnp4_put_u64(&s, r->length);
    if (ml_error_stack *e = tr_write(t, BP_BNP4_CHANNEL_MENU, s.data(), s.size())) return e;
    return tr_flush(t, BP_BNP4_CHANNEL_MENU);
}

ml_error_stack *bp_bnp4_stitch_request_read(transact_t *t, const bp_bnp4_header_t *header,
                                            bp_bnp4_stitch_request_t *r) {
    if (ml_error_stack *e = bp_bnp4_expect_command(header, BP_BNP4_STITCH_REQUEST)) return e;
    // 18 fixed bytes and at least the one byte a tag of width 0 takes.
    if (header->size <= 18)
        return bp_bnp4_malformed("The package size %u is too small. Should at least be %u.",
                                 header->size, 19u);
    bp_bnp4_in_t in = {t, BP_BNP4_CHANNEL_MENU, int64_t(header->size)};
    uint8_t b[16];
    if (ml_error_stack *e = bp_bnp4_in_read(&in, b, 2, 2, "Timeout waiting for stitch request."))
        return e;
    r->flags = bp_bnp4_get_u16(b);
    if (ml_error_stack *e = bp_bnp4_read_tag(&in, &r->tag)) return e;
    // The tag's width is known only now, so the check on the total could not tell whether offset
    // and length still fit.
    if (in.remaining < 16) return bp_bnp4_malformed("The package size %u is too small.", header->size);
    if (ml_error_stack *e = bp_bnp4_in_read(&in, b, 16, 16, "Timeout waiting for stitch request."))
        return e;
    r->offset = bp_bnp4_get_u64(b);
    r->length = bp_bnp4_get_u64(b + 8);
    return bp_bnp4_in_finish(&in);
}

ml_error_stack *bp_bnp4_stitch_reply_write(transact_t *t, uint64_t bytes_stored, uint16_t flags,
                                           const ml_error_stack *error) {
    std::string s;
    // 10 is the 8 bytes of the count and the 2 of the flags.
    bp_bnp4_put_header(&s, BP_BNP4_STITCH_REPLY, bp_bnp4_error_size(error) + 10);
    bp_bnp4_put_u64(&s, bytes_stored);
    bp_bnp4_put_u16(&s, flags);
    bp_bnp4_put_error(&s, error);
    if (ml_error_stack *e = tr_write(t, BP_BNP4_CHANNEL_MENU, s.data(), s.size())) return e;
    return tr_flush(t, BP_BNP4_CHANNEL_MENU);
}

ml_error_stack *bp_bnp4_stitch_reply_read(transact_t *t, const bp_bnp4_header_t *header,
                                          bp_bnp4_stitch_reply_t *r) {
    // Cleared first, so the caller can look at the field whichever way this returns.
    r->error = nullptr;
    if (ml_error_stack *e = bp_bnp4_expect_command(header, BP_BNP4_STITCH_REPLY)) return e;
    // Leaves at least 4 bytes for the error record after the 10 fixed ones.
    if (header->size < 14)
        return bp_bnp4_malformed("The package size %u is too small. Should at least be %u.",
                                 header->size, 14u);
    bp_bnp4_in_t in = {t, BP_BNP4_CHANNEL_MENU, int64_t(header->size)};
    uint8_t b[10];
    if (ml_error_stack *e = bp_bnp4_in_read(&in, b, 10, 10, "Timeout waiting for stitch reply."))
        return e;
    r->bytes_stored = bp_bnp4_get_u64(b);
    r->flags = bp_bnp4_get_u16(b + 8);
    if (ml_error_stack *e = bp_bnp4_read_error(&in, &r->error)) return e;
    if (ml_error_stack *e = bp_bnp4_in_finish(&in)) {
        // On failure the caller gets no record to own: the temporary frees it, and the exchange
        // leaves NULL behind.
        ml::ErrorStackPtr(std::exchange(r->error, nullptr));
        return e;
    }
    return nullptr;
}
