// BNP4 blocklet request codec; see the header.
#include "blockpool/protocol/bp_bnp4_blocklet_request.h"

#include "common/network/transact.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"

// Carries the list of wanted blocklets in both directions. The writer measures the entries first,
// because the size and count precede them, then sends the message and flushes it. The reader
// checks the count against the menu limit and the remaining size before it makes room, then fills
// the list entry by entry. Flags and tag reach the request only after the whole message was read,
// so a failed read leaves them reset and the list empty.
bp_bnp4_blocklet_request_t *bp_bnp4_blocklet_request_create() {
    auto *r = new bp_bnp4_blocklet_request_t();
    r->magic1 = BP_BNP4_BLOCKLET_REQUEST_MAGIC1;
    r->magic2 = BP_BNP4_BLOCKLET_REQUEST_MAGIC2;
    return r;
}

// Null is tested first because the magic tests dereference the pointer.
void bp_bnp4_blocklet_request_check(const bp_bnp4_blocklet_request_t *r) {
    ML_ASSERT(r != nullptr, "NULL blocklet request.");
    ML_ASSERT(r->magic1 == BP_BNP4_BLOCKLET_REQUEST_MAGIC1, "MAG1 blocklet request.");
    ML_ASSERT(r->magic2 == BP_BNP4_BLOCKLET_REQUEST_MAGIC2, "MAG2 blocklet request.");
}

void bp_bnp4_blocklet_request_destroy(bp_bnp4_blocklet_request_t *r) {
    if (r == nullptr) return;
    bp_bnp4_blocklet_request_check(r);
    // Inverting the magics before the delete marks the object as no longer valid for check.
    r->magic1 = ~BP_BNP4_BLOCKLET_REQUEST_MAGIC1;
    r->magic2 = ~BP_BNP4_BLOCKLET_REQUEST_MAGIC2;
    delete r;
}

ml_error_stack *bp_bnp4_blocklet_request_write(transact_t *t, uint32_t version, uint16_t flags,
                                               const bp_bnp4_tag_t *tag,
                                               const bp_parsed_blocklet *blocklets,
                                               const bool *present, uint64_t count,
                                               uint64_t *written) {
    bool v2 = version <= 2;
    // The fixed part is 1 byte plus the tag width, 2 bytes of flags and 4 of count. A 16-byte tag
    // and two entries of short size 34 give 23 + 2 x 36 = 95, or 99 up to version 2.
    uint64_t size = 1 + (tag != nullptr ? tag->width : 0) + 6;
    uint64_t n = 0;
    for (uint64_t i = 0; i < count; ++i) {
        // This test must agree with the one in the writing loop, or size and count would not match
        // the entries sent. If every blocklet is present the count is 0, which the reader refuses.
        if (present != nullptr && present[i]) continue;
        size += bp_bnp4_short_entry_size(&blocklets[i]) + 2 + (v2 ? 2 : 0);
        ++n;
    }
    *written = n;
    std::string s;
    // The additional 8 bytes leave room for the header.
    s.reserve(size + 8);
    bp_bnp4_put_header(&s, v2 ? BP_BNP4_BLOCKLET_REQUEST_V2 : BP_BNP4_BLOCKLET_REQUEST, uint32_t(size));
    bp_bnp4_put_u16(&s, flags);
    bp_bnp4_put_tag(&s, tag);
    bp_bnp4_put_u32(&s, uint32_t(n));
    for (uint64_t i = 0; i < count; ++i)
        if (present == nullptr || !present[i]) bp_bnp4_put_short_entry(&s, &blocklets[i]);
    if (ml_error_stack *e = tr_write(t, BP_BNP4_CHANNEL_BLOCKLET, s.data(), s.size())) return e;
    return tr_flush(t, BP_BNP4_CHANNEL_BLOCKLET);
}

ml_error_stack *bp_bnp4_blocklet_request_read(transact_t *t, const bp_bnp4_header_t *header,
                                              const bp_bnp4_limits_t *limits,
                                              bp_bnp4_blocklet_request_t *r) {
    bp_bnp4_blocklet_request_check(r);
    // Resetting first keeps the contents of an earlier request from showing through when this read
    // fails.
    r->flag_01 = r->flag_02 = r->compressed_accepted = 0;
    r->tag = bp_bnp4_tag_t{};
    r->blocklets.clear();
    if (header->command != BP_BNP4_BLOCKLET_REQUEST && header->command != BP_BNP4_BLOCKLET_REQUEST_V2)
        return bp_bnp4_malformed("Unexpected command received.");
    bool v2 = header->command == BP_BNP4_BLOCKLET_REQUEST_V2;
    bp_bnp4_in_t in = {t, BP_BNP4_CHANNEL_BLOCKLET, int64_t(header->size)};
    uint8_t b[4];
    if (ml_error_stack *e = bp_bnp4_in_read(&in, b, 2, 2, "Timeout waiting for blocklet request."))
        return e;
    uint16_t flags = bp_bnp4_get_u16(b);
    bp_bnp4_tag_t tag;
    if (ml_error_stack *e = bp_bnp4_read_tag(&in, &tag)) return e;
    if (ml_error_stack *e = bp_bnp4_in_read(&in, b, 4, 4, "Timeout waiting for blocklet request."))
        return e;
    uint32_t count = bp_bnp4_get_u32(b);
    if (count == 0) return bp_bnp4_malformed("Received blocklet request with zero blocklets");
    // The smallest size an entry can have: with a 32-byte hash 48 bytes, or 50 in the older
    // layout.
    uint64_t least = 2 + limits->hash_width + 14 + (v2 ? 2 : 0);
    // The product is taken in 64 bits so that it cannot wrap, and a negative remainder counts as 0
    // instead of turning into a huge unsigned value. At 48 bytes an entry, 4800 remaining bytes
    // allow at most 100 entries.
    if (count > limits->menu_size || uint64_t(count) * least > uint64_t(in.remaining < 0 ? 0 : in.remaining))
        return bp_bnp4_malformed("Blocklet request of %u entries does not fit its size or the menu size.",
                                 count);
    // Only a count that passed both limits decides how much is allocated.
    r->blocklets.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t consumed = 0;
        if (ml_error_stack *e = bp_bnp4_read_short_entry(&in, limits, &r->blocklets[i], &consumed)) {
            // Entries already read are dropped too, so callers never see a partly filled list.
            r->blocklets.clear();
            return e;
        }
        // The older layout counts 2 bytes per entry in the header's size that the writer does not
        // send, so they are deducted without reading.
        if (v2) in.remaining -= 2;
    }
    if (ml_error_stack *e = bp_bnp4_in_finish(&in)) {
        r->blocklets.clear();
        return e;
    }
    // Each flag becomes 0 or 1 and other bits are ignored: 0x05 sets flag_01 and
    // compressed_accepted and leaves flag_02 at 0.
    r->flag_01 = (flags & BP_BNP4_REQUEST_ECHO1) != 0;
    r->flag_02 = (flags & BP_BNP4_REQUEST_ECHO2) != 0;
    r->compressed_accepted = (flags & BP_BNP4_REQUEST_COMPRESSED) != 0;
    r->tag = tag;
    return nullptr;
}
