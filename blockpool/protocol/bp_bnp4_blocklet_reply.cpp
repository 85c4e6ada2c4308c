// BNP4 blocklet reply codec; see the header.
#include "blockpool/protocol/bp_bnp4_blocklet_reply.h"

#include <string.h>

#include <utility>

#include "blockpool/core/bp_statistics.h"
#include "common/network/transact.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"

namespace {
// Writes and reads one blocklet reply: flags, error record, blocklet entry and then the data. Both
// directions take the data length from the entry through the helper below, so the compressed flag
// must be right before the data is handled. The reader gets the header in a separate call, because
// its command selects the layout and its size bounds the body. A reply object must be initialised
// before it is read into or finalised, since both release the error it holds.
uint64_t data_size(const bp_parsed_blocklet *b) {
    return (b->flags & BP_PARSED_BLOCKLET_COMPRESSED) ? b->compressed_length : b->length;
}
}  // namespace

void bp_bnp4_blocklet_reply_initialise(bp_bnp4_blocklet_reply_t *r) {
    // Clearing makes the error pointer null. Running this on a reply that still holds an error
    // would lose that error without freeing it.
    memset(static_cast<void *>(r), 0, sizeof *r);
    r->magic1 = BP_BNP4_BLOCKLET_REPLY_MAGIC1;
    r->magic2 = BP_BNP4_BLOCKLET_REPLY_MAGIC2;
}

void bp_bnp4_blocklet_reply_finalise(bp_bnp4_blocklet_reply_t *r) {
    ML_ASSERT(r->magic1 == BP_BNP4_BLOCKLET_REPLY_MAGIC1 && r->magic2 == BP_BNP4_BLOCKLET_REPLY_MAGIC2,
              "Corrupted blocklet reply.");
    // The exchange clears the field while the temporary takes ownership and frees the old error at
    // the end of the statement.
    ml::ErrorStackPtr(std::exchange(r->error, nullptr));
    // Inverted magics make a second finalise without a new initialise fail the assertion.
    r->magic1 = ~BP_BNP4_BLOCKLET_REPLY_MAGIC1;
    r->magic2 = ~BP_BNP4_BLOCKLET_REPLY_MAGIC2;
}

ml_error_stack *bp_bnp4_blocklet_reply_write(transact_t *t, uint32_t version, uint16_t flags,
                                             const ml_error_stack *error,
                                             const bp_parsed_blocklet *b,
                                             bp_statistics_t *statistics) {
    // An error stack with code 0 counts as success, so the data is still sent.
    bool failed = error != nullptr && ml_error_stack_code(error) != 0;
    uint64_t data = failed ? 0 : data_size(b);
    ML_ASSERT(failed || data == 0 || b->data != nullptr, "Blocklet data is missing.");
    bool v2 = version <= 2;
    // Up to version 2 the stated size is 2 more than the bytes written; the reader takes the same
    // 2 off again.
    uint64_t size = bp_bnp4_entry_size(b) + 2 + 2 + bp_bnp4_error_size(error) + data + (v2 ? 2 : 0);
    std::string s;
    bp_bnp4_put_header(&s, v2 ? BP_BNP4_BLOCKLET_REPLY_V2 : BP_BNP4_BLOCKLET_REPLY, uint32_t(size));
    bp_bnp4_put_u16(&s, flags);
    bp_bnp4_put_error(&s, error);
    bp_bnp4_put_blocklet_entry(&s, b);
    if (ml_error_stack *e = tr_write(t, BP_BNP4_CHANNEL_BLOCKLET, s.data(), s.size())) return e;
    // The data goes out straight from the blocklet's memory, in a second write, instead of being
    // copied into the string first.
    if (data != 0)
        if (ml_error_stack *e = tr_write(t, BP_BNP4_CHANNEL_BLOCKLET, b->data, data)) return e;
    // Failed replies are not counted; a successful one with no data adds 0 bytes and 1 blocklet.
    if (statistics != nullptr && !failed)
        bp_statistics_add2(statistics, nullptr, BP_STAT_REPLICATE_BLOCKLETS_DATA_SENT_SIZE,
                           int64_t(data), BP_STAT_REPLICATE_BLOCKLETS_WITH_DATA_SENT, 1);
    return nullptr;
}

ml_error_stack *bp_bnp4_blocklet_reply_read_header(transact_t *t, uint32_t version,
                                                   bp_bnp4_header_t *header) {
    if (ml_error_stack *e = bp_bnp4_read_header(t, BP_BNP4_CHANNEL_BLOCKLET, header)) return e;
    return bp_bnp4_expect_command(header, version <= 2 ? BP_BNP4_BLOCKLET_REPLY_V2
                                                       : BP_BNP4_BLOCKLET_REPLY);
}

ml_error_stack *bp_bnp4_blocklet_reply_read(transact_t *t, const bp_bnp4_header_t *header,
                                            const bp_bnp4_limits_t *limits, uint8_t *buffer,
                                            uint64_t buffer_size, bp_bnp4_blocklet_reply_t *r,
                                            bp_statistics_t *statistics) {
    if (header->command != BP_BNP4_BLOCKLET_REPLY && header->command != BP_BNP4_BLOCKLET_REPLY_V2)
        return bp_bnp4_malformed("Unexpected command received.");
    bool v2 = header->command == BP_BNP4_BLOCKLET_REPLY_V2;
    // A reply object may be reused, so the error of the previous read is released before a new one
    // is stored.
    ml::ErrorStackPtr(std::exchange(r->error, nullptr));
    bp_bnp4_in_t in = {t, BP_BNP4_CHANNEL_BLOCKLET, int64_t(header->size) - (v2 ? 2 : 0)};
    uint8_t b[2];
    if (ml_error_stack *e = bp_bnp4_in_read(&in, b, 2, 2, "Timeout waiting for blocklet reply."))
        return e;
    r->flags = bp_bnp4_get_u16(b);
    if (ml_error_stack *e = bp_bnp4_read_error(&in, &r->error)) return e;
    uint64_t consumed = 0;
    if (ml_error_stack *e = bp_bnp4_read_blocklet_entry(&in, limits, &r->blocklet, &consumed))
        return e;
    uint64_t data = data_size(&r->blocklet);
    // With an error no data follows the entry, so the buffer stays untouched.
    if (r->error == nullptr) {
        // Both bounds are tested before any data is read, so the buffer cannot be overrun.
        if (data > buffer_size || data > limits->data_limit)
            return bp_bnp4_malformed("Replication settings mismatch");
        // The entry's length must also fit what the header left: 4096 bytes of data with 4000
        // remaining is refused.
        if (int64_t(data) > in.remaining)
            return bp_bnp4_malformed("Incorrect bytes read BNP4 message.");
        if (ml_error_stack *e = bp_bnp4_in_read(&in, buffer, data, int64_t(data),
                                                "Timeout waiting for blocklet data."))
            return e;
        // The blocklet borrows the caller's buffer, which must stay valid and unchanged while the
        // reply's data is used.
        r->blocklet.data = buffer;
    }
    // Finishing comes before the statistics, so a message that fails here is not counted.
    if (ml_error_stack *e = bp_bnp4_in_finish(&in)) return e;
    if (statistics != nullptr)
        bp_statistics_add2(statistics, nullptr, BP_STAT_REPLICATE_BLOCKLETS_DATA_RECEIVED_SIZE,
                           int64_t(data), BP_STAT_REPLICATE_BLOCKLETS_WITH_DATA_RECEIVED, 1);
    return nullptr;
}
