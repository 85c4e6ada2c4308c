// BNP4 menu request codec; see the header.
#include "blockpool/protocol/bp_bnp4_menu_request.h"

#include "blockpool/core/bp_error.h"
#include "common/network/transact.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"

// Encodes and decodes the menu request. The writer sizes the payload, builds header, fixed fields,
// tag and entries in one string, then writes and flushes it. The reader expects the header to be
// consumed already, validates flags and count, and only then allocates the object that receives
// the entries. On success the caller owns that object and releases it with the destroy function;
// on failure the output pointer stays null and an error stack is returned.
bp_bnp4_menu_request_t *bp_bnp4_menu_request_create() {
    auto *r = new bp_bnp4_menu_request_t();
    r->magic1 = BP_BNP4_MENU_REQUEST_MAGIC1;
    r->magic2 = BP_BNP4_MENU_REQUEST_MAGIC2;
    return r;
}

void bp_bnp4_menu_request_check(const bp_bnp4_menu_request_t *r) {
    ML_ASSERT(r != nullptr, "NULL menu request.");
    ML_ASSERT(r->magic1 == BP_BNP4_MENU_REQUEST_MAGIC1, "MAG1 menu request.");
    ML_ASSERT(r->magic2 == BP_BNP4_MENU_REQUEST_MAGIC2, "MAG2 menu request.");
}

void bp_bnp4_menu_request_destroy(bp_bnp4_menu_request_t *r) {
    if (r == nullptr) return;
    bp_bnp4_menu_request_check(r);
    // Inverting both magics makes the check fail on an object that has already been given up.
    r->magic1 = ~BP_BNP4_MENU_REQUEST_MAGIC1;
    r->magic2 = ~BP_BNP4_MENU_REQUEST_MAGIC2;
    delete r;
}

ml_error_stack *bp_bnp4_menu_request_write(transact_t *t, uint32_t version, uint16_t flags,
                                           uint32_t first_index, const bp_parsed_blocklet *entries,
                                           uint64_t count, uint64_t blob_length,
                                           const bp_bnp4_tag_t *tag) {
    // Finish and tag exclude each other. Here a clash is a caller's mistake and asserts, while the
    // reader answers the same clash from the peer with an error.
    ML_ASSERT((flags & (BP_BNP4_MENU_FINISH | BP_BNP4_MENU_TAG)) !=
                  (BP_BNP4_MENU_FINISH | BP_BNP4_MENU_TAG),
              "Conflicting menu flags.");
    bool v2 = version <= 2;
    // The 18 covers flags (2), first index (4), count (4) and BLOB length (8), the block the
    // reader fetches in one piece. The tag adds 1 byte plus its width, so a menu with neither tag
    // nor entries has size 19.
    uint64_t size = 18 + 1 + (tag != nullptr ? tag->width : 0);
    for (uint64_t i = 0; i < count; ++i) size += bp_bnp4_entry_size(&entries[i]) + 2 + (v2 ? 2 : 0);
    std::string s;
    s.reserve(8 + size);
    bp_bnp4_put_header(&s, v2 ? BP_BNP4_MENU_REQUEST_V2 : BP_BNP4_MENU_REQUEST, uint32_t(size));
    bp_bnp4_put_u16(&s, flags);
    bp_bnp4_put_u32(&s, first_index);
    bp_bnp4_put_u32(&s, uint32_t(count));
    bp_bnp4_put_u64(&s, blob_length);
    bp_bnp4_put_tag(&s, tag);
    for (uint64_t i = 0; i < count; ++i) bp_bnp4_put_blocklet_entry(&s, &entries[i]);
    if (ml_error_stack *e = tr_write(t, BP_BNP4_CHANNEL_MENU, s.data(), s.size())) return e;
    return tr_flush(t, BP_BNP4_CHANNEL_MENU);
}

ml_error_stack *bp_bnp4_menu_request_read(transact_t *t, const bp_bnp4_header_t *header,
                                          const bp_bnp4_limits_t *limits,
                                          bp_bnp4_menu_request_t **out) {
    *out = nullptr;
    if (header->command != BP_BNP4_MENU_REQUEST && header->command != BP_BNP4_MENU_REQUEST_V2)
        return bp_bnp4_malformed("Unexpected command received.");
    bool v2 = header->command == BP_BNP4_MENU_REQUEST_V2;
    bp_bnp4_in_t in = {t, BP_BNP4_CHANNEL_MENU, int64_t(header->size)};
    uint8_t b[18];
    if (ml_error_stack *e = bp_bnp4_in_read(&in, b, 18, 18, "Timeout waiting for menu request."))
        return e;
    uint16_t flags = bp_bnp4_get_u16(b);
    uint32_t first = bp_bnp4_get_u32(b + 2);
    uint32_t count = bp_bnp4_get_u32(b + 6);
    uint64_t length = bp_bnp4_get_u64(b + 10);
    if ((flags & (BP_BNP4_MENU_FINISH | BP_BNP4_MENU_TAG)) == (BP_BNP4_MENU_FINISH | BP_BNP4_MENU_TAG))
        return bp_bnp4_malformed("Conflicting menu flags.");
    if (count == 0 && !(flags & (BP_BNP4_MENU_FINISH | BP_BNP4_MENU_TAG)))
        return ml_error_stack_create(BP_ERROR_PROTOCOL,
                                     "Inconsistent BNP4 menu state. No flag set on empty menu.");
    // The tag precedes the entries on the wire, so after this read the remaining budget covers the
    // entries alone and the count can be tested against it.
    bp_bnp4_tag_t tag;
    if (ml_error_stack *e = bp_bnp4_read_tag(&in, &tag)) return e;
    // Lower bound for one entry, used to reject an impossible count before the vector is sized.
    // With a hash width of 20 and the newer command it is 2 + 20 + 19 = 41, so 100 entries need at
    // least 4100 bytes left. The count is widened to 64 bits so that the product does not wrap.
    uint64_t least = 2 + limits->hash_width + 19 + (v2 ? 2 : 0);
    if (count > limits->menu_size || uint64_t(count) * least > uint64_t(in.remaining < 0 ? 0 : in.remaining))
        return bp_bnp4_malformed("Menu request of %u entries does not fit its size or the menu size.",
                                 count);
    // Earlier failures return directly because nothing is allocated yet; from here on each error
    // path must destroy r first.
    bp_bnp4_menu_request_t *r = bp_bnp4_menu_request_create();
    r->flags = flags;
    r->first_index = first;
    r->blob_length = length;
    r->tag = tag;
    r->entries.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t consumed = 0;
        ml_error_stack *e = bp_bnp4_read_blocklet_entry(&in, limits, &r->entries[i], &consumed);
        if (e == nullptr && v2) in.remaining -= 2;
        // Skipping is tried only for a protocol error on a transport without errors, and only when
        // all remaining bytes are already available, so that it need not wait for the peer. An
        // error from the skip itself is dropped, and the caller gets the one that describes the
        // bad entry.
        if (e != nullptr) {
            // A malformed entry: the rest of the message is passed over so
            // that the channel stays in step for an answer.
            if (ml_error_stack_code(e) == BP_ERROR_BNP_PROTOCOL && in.remaining > 0 &&
                !tr_has_error(t) && in.remaining <= int64_t(tr_available(t, BP_BNP4_CHANNEL_MENU)))
                ml::ErrorStackPtr(bp_bnp4_skip(t, BP_BNP4_CHANNEL_MENU, uint64_t(in.remaining)));
            bp_bnp4_menu_request_destroy(r);
            return e;
        }
    }
    if (ml_error_stack *e = bp_bnp4_in_finish(&in)) {
        bp_bnp4_menu_request_destroy(r);
        return e;
    }
    *out = r;
    return nullptr;
}
