// BNP4 pull request, pull reply and error codecs; see the header.
#include "blockpool/protocol/bp_bnp4_pull.h"

#include <utility>

#include "common/network/transact.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"

// The size in the header is worked out before the body is appended, so it must match the puts
// below: 4 + 2 + 4 + 4 + 8 = 22 fixed bytes, then width + 1 for the tag. A 16-byte tag gives 39. A
// new field changes this sum and the reader's offsets together.
ml_error_stack *bp_bnp4_write_pull_request(transact_t *t, const bp_bnp4_pull_request_t *r) {
    std::string s;
    bp_bnp4_put_header(&s, BP_BNP4_PULL_REQUEST, uint32_t(r->tag.width + 1) + 22);
    bp_bnp4_put_u32(&s, r->flags);
    bp_bnp4_put_u16(&s, r->version);
    bp_bnp4_put_u32(&s, r->pending);
    bp_bnp4_put_u32(&s, r->menu_size);
    bp_bnp4_put_u64(&s, r->compression_set);
    bp_bnp4_put_tag(&s, &r->tag);
    if (ml_error_stack *e = tr_write(t, BP_BNP4_CHANNEL_CONTROL, s.data(), s.size())) return e;
    return tr_flush(t, BP_BNP4_CHANNEL_CONTROL);
}

ml_error_stack *bp_bnp4_read_pull_request(transact_t *t, const bp_bnp4_header_t *header,
                                          bp_bnp4_pull_request_t *r) {
    if (ml_error_stack *e = bp_bnp4_expect_command(header, BP_BNP4_PULL_REQUEST)) return e;
    // 23 is the 22 fixed bytes plus the one byte that even a zero-width tag takes.
    if (header->size < 23) return bp_bnp4_malformed("Not enough bytes in pull request.");
    bp_bnp4_in_t in = {t, BP_BNP4_CHANNEL_CONTROL, int64_t(header->size)};
    // Offsets follow the write order: flags at 0, version at 4, pending at 6, menu size at 10,
    // compression set at 14.
    uint8_t b[22];
    if (ml_error_stack *e = bp_bnp4_in_read(&in, b, 22, 22, "Not enough bytes in pull request.")) return e;
    r->flags = bp_bnp4_get_u32(b);
    r->version = bp_bnp4_get_u16(b + 4);
    r->pending = bp_bnp4_get_u32(b + 6);
    r->menu_size = bp_bnp4_get_u32(b + 10);
    r->compression_set = bp_bnp4_get_u64(b + 14);
    // The tag is read through the same bounded input, so it draws on what the declared size has
    // left after the fixed part.
    if (ml_error_stack *e = bp_bnp4_read_tag(&in, &r->tag)) return e;
    return bp_bnp4_in_finish(&in);
}

ml_error_stack *bp_bnp4_write_pull_reply(transact_t *t, uint32_t flags, uint16_t version) {
    std::string s;
    // 6 is the 4 bytes of flags plus the 2 of version.
    bp_bnp4_put_header(&s, BP_BNP4_PULL_REPLY, 6);
    bp_bnp4_put_u32(&s, flags);
    bp_bnp4_put_u16(&s, version);
    if (ml_error_stack *e = tr_write(t, BP_BNP4_CHANNEL_CONTROL, s.data(), s.size())) return e;
    return tr_flush(t, BP_BNP4_CHANNEL_CONTROL);
}

ml_error_stack *bp_bnp4_write_error(transact_t *t, const ml_error_stack *error) {
    std::string s;
    bp_bnp4_put_header(&s, BP_BNP4_ERROR, bp_bnp4_error_size(error));
    bp_bnp4_put_error(&s, error);
    if (ml_error_stack *e = tr_write(t, BP_BNP4_CHANNEL_CONTROL, s.data(), s.size())) return e;
    return tr_flush(t, BP_BNP4_CHANNEL_CONTROL);
}

ml_error_stack *bp_bnp4_read_pull_reply(transact_t *t, uint32_t *flags, uint16_t *version,
                                        ml_error_stack **received) {
    *flags = 0;
    *version = 0;
    *received = nullptr;
    bp_bnp4_header_t h;
    // The outputs are cleared before this first read, so a failure here leaves no stale values
    // with the caller.
    if (ml_error_stack *e = bp_bnp4_read_header(t, BP_BNP4_CHANNEL_CONTROL, &h)) return e;
    bp_bnp4_in_t in = {t, BP_BNP4_CHANNEL_CONTROL, int64_t(h.size)};
    if (h.command == BP_BNP4_ERROR) {
        if (h.size < 4) return bp_bnp4_malformed("Not enough bytes in BNP4 error command.");
        if (ml_error_stack *e = bp_bnp4_read_error(&in, received)) return e;
        if (ml_error_stack *e = bp_bnp4_in_finish(&in)) {
            // The temporary owner frees the received error at the end of this statement, and the
            // exchange clears the caller's pointer, so only the read failure is handed back.
            ml::ErrorStackPtr(std::exchange(*received, nullptr));
            return e;
        }
        if (*received == nullptr) *received = bp_bnp4_malformed("The source sent an empty error.");
        return nullptr;
    }
    // Success is returned here with version still 0, which is how the caller tells a skipped
    // command from a reply.
    if (h.command != BP_BNP4_PULL_REPLY) return bp_bnp4_in_finish(&in);
    if (h.size < 6) return bp_bnp4_malformed("Not enough bytes in pull reply.");
    uint8_t b[6];
    if (ml_error_stack *e = bp_bnp4_in_read(&in, b, 6, 6, "Not enough bytes in pull reply.")) return e;
    *flags = bp_bnp4_get_u32(b);
    *version = bp_bnp4_get_u16(b + 4);
    // Flags and version are already set if this fails, so the returned error has to be looked at
    // first.
    return bp_bnp4_in_finish(&in);
}
