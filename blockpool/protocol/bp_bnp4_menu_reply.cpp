// BNP4 menu reply codec; see the header.
#include "blockpool/protocol/bp_bnp4_menu_reply.h"

#include <utility>

#include "common/network/transact.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"

// Encodes and decodes the menu reply. The writer works out the payload size, builds the whole
// message in one string, then writes and flushes it. The reader starts after the header and takes
// the fields in the same order: flags, error, first index and count, marks, tag, optional
// statistics. It fills a heap object guarded by two magic numbers, which the caller owns on
// success and must pass to the destroy function. Layout changes have to be made on both sides.
bp_bnp4_menu_reply_t *bp_bnp4_menu_reply_create() {
    auto *r = new bp_bnp4_menu_reply_t();
    r->magic1 = BP_BNP4_MENU_REPLY_MAGIC1;
    r->magic2 = BP_BNP4_MENU_REPLY_MAGIC2;
    r->error = nullptr;
    bp_statistics_operation_init(&r->statistics);
    return r;
}

void bp_bnp4_menu_reply_check(const bp_bnp4_menu_reply_t *r) {
    ML_ASSERT(r != nullptr, "NULL menu reply.");
    ML_ASSERT(r->magic1 == BP_BNP4_MENU_REPLY_MAGIC1, "MAG1 menu reply.");
    ML_ASSERT(r->magic2 == BP_BNP4_MENU_REPLY_MAGIC2, "MAG2 menu reply.");
}

void bp_bnp4_menu_reply_destroy(bp_bnp4_menu_reply_t *r) {
    if (r == nullptr) return;
    bp_bnp4_menu_reply_check(r);
    ml::ErrorStackPtr(std::exchange(r->error, nullptr));
    // The dead values are the bitwise complements of the live magics, so a destroyed object no
    // longer matches what the check expects.
    r->magic1 = BP_BNP4_MENU_REPLY_DEAD1;
    r->magic2 = BP_BNP4_MENU_REPLY_DEAD2;
    delete r;
}

ml_error_stack *bp_bnp4_menu_reply_write(transact_t *t, uint16_t flags, const ml_error_stack *error,
                                         uint32_t first_index, const bp_bnp4_mark_t *marks,
                                         uint64_t count, const bp_bnp4_tag_t *tag,
                                         const bp_statistics_operation_t *statistics) {
    bool with_statistics = statistics != nullptr && statistics->valid;
    // Must equal the bytes appended after the header, because the reader budgets by it. The 10 is
    // flags (2), first index (4) and count (4); a mark takes 9, one presence byte and an 8-byte
    // cluster. Three marks without tag or statistics give the error size + 1 + 27 + 10; valid
    // statistics add 24.
    uint64_t size = uint64_t(bp_bnp4_error_size(error)) + 1 + (tag != nullptr ? tag->width : 0) +
                    9 * count + 10 + (with_statistics ? 24 : 0);
    std::string s;
    s.reserve(size + 12);
    bp_bnp4_put_header(&s, BP_BNP4_MENU_REPLY, uint32_t(size));
    bp_bnp4_put_u16(&s, flags);
    bp_bnp4_put_error(&s, error);
    bp_bnp4_put_u32(&s, first_index);
    bp_bnp4_put_u32(&s, uint32_t(count));
    for (uint64_t i = 0; i < count; ++i) {
        s.push_back(marks[i].mark == BP_BNP4_MARK_PRESENT ? 1 : 0);
        bp_bnp4_put_u64(&s, marks[i].cluster);
    }
    bp_bnp4_put_tag(&s, tag);
    if (with_statistics) {
        bp_bnp4_put_u64(&s, statistics->input_bytes);
        bp_bnp4_put_u64(&s, statistics->unique_before);
        bp_bnp4_put_u64(&s, statistics->unique_after);
    }
    if (ml_error_stack *e = tr_write(t, BP_BNP4_CHANNEL_MENU, s.data(), s.size())) return e;
    return tr_flush(t, BP_BNP4_CHANNEL_MENU);
}

ml_error_stack *bp_bnp4_menu_reply_read(transact_t *t, const bp_bnp4_header_t *header,
                                        const bp_bnp4_limits_t *limits,
                                        bp_bnp4_menu_reply_t **out) {
    *out = nullptr;
    if (ml_error_stack *e = bp_bnp4_expect_command(header, BP_BNP4_MENU_REPLY)) return e;
    bp_bnp4_in_t in = {t, BP_BNP4_CHANNEL_MENU, int64_t(header->size)};
    bp_bnp4_menu_reply_t *r = bp_bnp4_menu_reply_create();
    // Once r exists, failures leave through here, which frees r along with any error record
    // already read into it.
    auto fail = [&](ml_error_stack *e) {
        bp_bnp4_menu_reply_destroy(r);
        return e;
    };
    uint8_t b[24];
    if (ml_error_stack *e = bp_bnp4_in_read(&in, b, 2, 2, "Timeout waiting for menu reply."))
        return fail(e);
    r->flags = bp_bnp4_get_u16(b);
    if (ml_error_stack *e = bp_bnp4_read_error(&in, &r->error)) return fail(e);
    if (ml_error_stack *e = bp_bnp4_in_read(&in, b, 8, 8, "Timeout waiting for menu reply."))
        return fail(e);
    r->first_index = bp_bnp4_get_u32(b);
    r->count = bp_bnp4_get_u32(b + 4);
    // Tested before the resize so that a false count cannot force a large allocation. A negative
    // remainder becomes 0, since the cast would make it huge. With 26 bytes left, 2 entries (18)
    // pass and 3 (27) fail.
    if (r->count > limits->menu_size || 9 * r->count > uint64_t(in.remaining < 0 ? 0 : in.remaining))
        return fail(bp_bnp4_malformed("Menu reply of %lu entries does not fit its size or the menu size.",
                                      static_cast<unsigned long>(r->count)));
    r->marks.resize(r->count);
    for (uint64_t i = 0; i < r->count; ++i) {
        if (ml_error_stack *e = bp_bnp4_in_read(&in, b, 9, 9, "Timeout waiting for menu reply."))
            return fail(e);
        // Any presence byte other than 1 reads as absent.
        r->marks[i].mark = b[0] == 1 ? BP_BNP4_MARK_PRESENT : BP_BNP4_MARK_ABSENT;
        r->marks[i].cluster = uint32_t(bp_bnp4_get_u64(b + 1));
    }
    if (ml_error_stack *e = bp_bnp4_read_tag(&in, &r->tag)) return fail(e);
    // Only the bytes left tell whether statistics follow; with fewer than 24 the record stays as
    // creation set it.
    if (in.remaining >= 24) {
        if (ml_error_stack *e = bp_bnp4_in_read(&in, b, 24, 24, "Timeout waiting for menu reply."))
            return fail(e);
        bp_statistics_operation_set(&r->statistics, bp_bnp4_get_u64(b), bp_bnp4_get_u64(b + 8),
                                    bp_bnp4_get_u64(b + 16));
    }
    if (ml_error_stack *e = bp_bnp4_in_finish(&in)) return fail(e);
    *out = r;
    return nullptr;
}
