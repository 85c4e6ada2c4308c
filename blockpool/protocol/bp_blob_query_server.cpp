// "QueryAllBLOBs" server half (see the header).
#include "blockpool/protocol/bp_blob_query_server.h"

#include <string>
#include <vector>

#include "blockpool/core/bp_error.h"
#include "blockpool/protocol/bp_maint_server.h"
#include "blockpool/protocol/bp_server.h"
#include "blockpool/protocol/bp_trans.h"
#include "common/network/transact.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_byte_order.h"

namespace {

// The widest BLOB tag.
constexpr uint64_t kTagWidthMax = 32;

ml_error_stack *wrong_tag_length(uint64_t width) {
    return ml_error_stack_create(BP_ERROR_TAG_LENGTH,
                                 "The specified tag was an incorrect length. Expected %lu characters.",
                                 static_cast<unsigned long>(width));
}

// Appends the low n bytes of v, highest first: 0x0102 with n = 4 gives 00 00 01 02. Higher bytes
// are dropped, so n must cover the field's range.
void append_be(std::string *out, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out->push_back(char(v >> (8 * i)));
}

}  // namespace

// Waits for the whole request, checks both arguments, then turns the records into eight columns,
// one channel each. The first error found is kept and skips the steps after it, but the tag width
// and the reply still go out.
int bp_trans_query_all_blobs_server(transact_t *t, ml_log *log, bp::StoreMaintenance *maintenance,
                                    bp::StoreSession *session) {
    ml_error_stack *e = tr_wait_eot(t);
    if (e != nullptr) {
        ml_error_stack_drop(e);
        return 2;
    }
    // The start tag whole: a longer one than any tag is refused below.
    const uint64_t sent = tr_available(t, 1);
    // The extra byte keeps the read bounded while sent holds the full length for the check against
    // the width.
    uint8_t start[kTagWidthMax + 1];
    const uint64_t got = tr_read(t, 1, start, sizeof start);
    const uint64_t width = maintenance->tag_width(session);
    ml_error_stack *error = nullptr;
    uint8_t b[4];
    uint32_t maximum = 0;
    // Exactly four bytes must be waiting and be read; a shorter or longer count is an error.
    if (tr_available(t, 2) == 4 && tr_read(t, 2, b, 4) == 4)
        maximum = uint32_t(ml_load_be_n(b, 4));
    else
        error = ml_error_stack_create(BP_ERROR_NETWORK_ARGUMENT, "Error retrieving maximum BLOB count.");
    // Write errors are dropped here and below; the result of bp_trans_server_finish settles the
    // return value.
    ml_error_stack_drop(tr_write_u32(t, 2, uint32_t(width)));
    uint32_t count = 0;
    // With a width of 16, 0 or 16 bytes pass and 17 are refused. An earlier error is not replaced.
    if (error == nullptr && sent != 0 && sent != width) error = wrong_tag_length(width);
    if (error == nullptr) {
        std::vector<bp::BlobRecord> records;
        error = maintenance->query_blobs(session, log, std::vector<uint8_t>(start, start + got), maximum, &records)
                    .release();
        // The columns are gathered and written once each.
        std::string columns[8];
        for (const bp::BlobRecord &r : records) {
            // Tested before appending, so a full batch carries no end record. For two records and
            // the end record, a maximum of 2 writes two rows, while 3 writes three rows and still
            // counts 2.
            if (count == maximum) break;
            columns[0].append(reinterpret_cast<const char *>(r.tag.data()), r.tag.size());
            append_be(&columns[1], r.reference_count, 4);
            append_be(&columns[2], r.length, 8);
            append_be(&columns[3], r.flags, 4);
            append_be(&columns[4], r.unique_clusters, 4);
            append_be(&columns[5], r.lowest_cluster, 4);
            append_be(&columns[6], r.highest_cluster, 4);
            append_be(&columns[7], r.disk_address, 8);
            if (r.reference_count == 0) break;  // the end: written, not counted
            ++count;
        }
        // Column c goes to channel 4 + c, so the tags use 4 and the disk addresses 11.
        for (uint16_t c = 0; c < 8; ++c)
            if (!columns[c].empty()) ml_error_stack_drop(tr_write(t, uint16_t(4 + c), columns[c].data(), columns[c].size()));
    }
    // The count is sent only on success, and before the reply is made.
    if (error == nullptr) ml_error_stack_drop(tr_write_u32(t, 3, count));
    bp_trans_server_reply(t, log, error);
    return bp_trans_server_finish(t) ? 0 : 2;
}

int bp_trans_query_all_blobs_half(const bp_server_session_call_t *call) {
    // This is what gets returned if no maintenance comes back and the call leaves it unchanged.
    int result = 1;
    bp::StoreMaintenance *m = bp_maint_server_maintenance(call, BP_TRANSACTION_QUERY_ALL_BLOBS, &result);
    return m != nullptr ? bp_trans_query_all_blobs_server(call->transaction, call->log, m, call->session) : result;
}
