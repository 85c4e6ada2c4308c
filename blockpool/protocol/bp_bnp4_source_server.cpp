// BNP4Source, the server half; see the header.
#include "blockpool/protocol/bp_bnp4_source_server.h"

#include <algorithm>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_store_flags.h"
#include "blockpool/protocol/bp_bnp4_common.h"
#include "blockpool/protocol/bp_bnp4_pull.h"
#include "blockpool/protocol/bp_bnp4_source.h"
#include "blockpool/protocol/bp_config.h"
#include "blockpool/protocol/bp_server.h"
#include "blockpool/protocol/bp_trans.h"
#include "blockpool/store/base/bp_store.h"
#include "common/network/clientsv.h"
#include "common/network/transact.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"
#include "common/runtime/ml_log.h"

namespace {

// Accepts both the raw transport code and the 10021 form that bp_bnp4_network gives, so the caller
// can tell that no error reply should be tried on the channel.
bool is_network(const ml_error_stack *e) {
    int32_t code = ml_error_stack_code(e);
    return code == ML_ERROR_NETWORK || code == BP_ERROR_NETWORK;
}

// Takes ownership of e: it moves into an empty *first, otherwise the smart pointer destroys it on
// return. A NULL e leaves *first as it was.
void keep_first(ml_error_stack **first, ml_error_stack *e) {
    ml::ErrorStackPtr owned(e);
    if (*first == nullptr) *first = owned.release();
}

}  // namespace

// Each step runs only while e is still NULL, so the first failure skips straight to the error
// reply and the shared cleanup at the end.
int bp_bnp4_source_serve(transact_t *t, ml_log *log, bp::StoreSession *session, uint64_t read_timeout_ms) {
    cs_t *cs = tr_get_cs(t);
    // Every wait for the puller ends at the given read time-out.
    const uint64_t previous_timeout = cs->read_timeout_ms;
    if (read_timeout_ms != 0) cs_set_read_timeout(cs, read_timeout_ms);
    ml_error_stack *e = bp_bnp4_network(tr_reset_channel(t, BP_BNP4_CHANNEL_STRING));
    if (e == nullptr) e = bp_bnp4_wait_for(t, BP_BNP4_CHANNEL_CONTROL);
    bp_bnp4_header_t h;
    bp_bnp4_pull_request_t q;
    if (e == nullptr) e = bp_bnp4_network(bp_bnp4_read_header(t, BP_BNP4_CHANNEL_CONTROL, &h));
    if (e == nullptr) e = bp_bnp4_network(bp_bnp4_read_pull_request(t, &h, &q));
    uint32_t version = 0, pending = 0, menu = 0;
    if (e == nullptr) {
        // Capping only lowers the version: a puller asking for 1 still has 1 here and is refused
        // by the check below.
        version = std::min<uint32_t>(q.version, BP_BNP4_VERSION_HIGHEST);
        ML_LOG(log, ml_log_level::Debug, "BNP4 version %u.", version);
        e = bp_bnp4_check_version(version);
    }
    // Must come before the tag check and the limits, which both use the session.
    if (e == nullptr && session == nullptr)
        e = ml_error_stack_create(BP_ERROR_SESSION, "No Blockpool transaction is active.");
    if (e == nullptr) {
        const uint64_t width = session->tag_length();
        if (q.tag.width == 0 || q.tag.width != width)
            e = bp_bnp4_malformed("The pull request names no BLOB tag of %lu bytes.", (unsigned long)width);
    }
    if (e == nullptr) {
        // The smaller side wins: a request for 5000 pending menus gets at most 1024, the local
        // ceiling. A 0 from either side stays 0 and is refused.
        pending = std::min(q.pending, bp_bnp4_local_pending(session));
        menu = std::min(q.menu_size, bp_bnp4_local_menu_size(session));
        if (pending == 0 || menu == 0)
            e = bp_bnp4_malformed("Pull request with %u pending menus of %u blocklets.", q.pending, q.menu_size);
    }
    bp_replicate_request_t *r = nullptr;
    bp_bnp4_source_t source;
    if (e == nullptr) {
        r = bp_replicate_request_create(q.tag.bytes, q.tag.width, -1, (q.flags & BP_BNP4_PULL_SKIP_COMPRESSION) != 0,
                                        1, true);
        e = bp_bnp4_source_open(session, r, log, &source);
    }
    // Failures up to here precede the 602 reply, so a 701 can take its place. A failure to write
    // it is dropped, and e stays the error that gets logged.
    if (e != nullptr) {
        // The puller learns why in a 701 where the channel still works.
        if (!tr_has_error(t) && !is_network(e)) ml_error_stack_drop(bp_bnp4_write_error(t, e));
    } else {
        const bool skipped = source.blob->has_flag(BP_BLOB_FLAG_SKIPPED_FILTER);
        e = bp_bnp4_network(
            bp_bnp4_write_pull_reply(t, skipped ? BP_BNP4_PULL_REPLY_SKIPPED_FILTER : 0, uint16_t(version)));
        if (e == nullptr && source.blob->has_flag(BP_BLOB_FLAG_CORRUPT))
            ML_LOG(log, ml_log_level::Warning, "Source BLOB %s is corrupt, attempting to replicate anyway.",
                   bp_bnp4_tag_hex(&r->source_tag).c_str());
        if (e == nullptr) {
            bp_bnp4_source_send(session, t, version, r, menu, pending, log, &source, nullptr);
            // The send returns nothing; its outcome is in the request. This is a copy, so it
            // outlives the request destroyed below.
            e = bp_replicate_request_get_error(r);
        }
    }
    // The BLOB (and its read operation) is let go before the end marks.
    source.blob.reset();
    bp_replicate_request_destroy(r);
    // Runs after failures too, but its own error counts only when nothing failed earlier.
    keep_first(&e, bp_bnp4_end_exchange(t));
    cs_set_read_timeout(cs, previous_timeout);
    if (e != nullptr) {
        bp_trans_log_error(log, e);
        ml_error_stack_drop(e);
        // A refused request also returns 2, so it ends the connection just as a transport failure
        // does.
        return 2;
    }
    return 0;
}

int bp_bnp4_source_server(const bp_server_session_call_t *call) {
    // Without a virtual server the 0 leaves the connection's own read time-out in force.
    const uint64_t timeout = call->vserver != nullptr ? call->vserver->timeout_millisecs_value : 0;
    return bp_bnp4_source_serve(call->transaction, call->log, call->session, timeout);
}
