// BNP4 push and pull openings over a client connection; see the header.
#include "blockpool/engine/bp_bnp4_replicate.h"

#include <algorithm>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/engine/bp_client.h"
#include "blockpool/protocol/bp_bnp4_client.h"
#include "blockpool/protocol/bp_bnp4_pull.h"
#include "blockpool/protocol/bp_tag_server.h"
#include "blockpool/store/base/bp_store.h"
#include "common/network/transact.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/transforms/compress.h"

namespace {

// Runs the opening conversation of a BLOB transfer in either direction and then hands over to the
// sender or the receiver. Both directions compare the two pools' settings first, then name the
// wanted service to the peer, check the version it answers with, transfer, and end the exchange on
// the remote client's transaction. Steps are chained through one error variable, so each runs only
// while no earlier one has failed. Nothing is returned: the outcome is left in the request's state
// and error.
ml_error_stack *same_settings(bp::StoreSession *session, bp_client_t *remote) {
    const bp_settings_t *local = session->settings();
    // This is NULL for a client that is not connected; NULL on either side counts as different
    // settings and never reaches the comparison.
    const bp_settings_t *other = bp_client_get_settings(remote);
    uint64_t id = 0;
    if (local != nullptr && other != nullptr && bp_settings_compare(local, other, BP_SETTINGS_COMPARE_PARSER, &id))
        return nullptr;
    ml_error_stack *e = ml_error_stack_create(BP_ERROR_UNSUPPORTED, "Blockpool feature is not supported.");
    ml_error_stack_push(e, "BNP4 only supports same settings replicate.");
    return e;
}

}  // namespace

// The source BLOB is opened before anything is sent, so a local failure leaves the peer
// undisturbed and there is no exchange to end. This function itself sets only the FAILED state;
// once the opening has succeeded the state is left to bp_bnp4_source_send.
void bp_bnp4_client_connect_replicate(bp::StoreSession *session, bp_client_t *remote,
                                      bp_replicate_request_t *r, uint32_t open_flags, ml_log *log,
                                      ml_observe *observe) {
    bp_replicate_request_check(r);
    transact_t *t = bp_client_get_transaction(remote);
    ml_error_stack *e = same_settings(session, remote);
    bp_bnp4_source_t source;
    if (e == nullptr) e = bp_bnp4_source_open(session, r, log, &source);
    if (e != nullptr) {
        bp_replicate_request_set_error(r, e);
        r->state = BP_REPLICATE_REQUEST_FAILED;
        // Has to follow the setting of the error, because it works on the error already stored in
        // the request.
        bp_replicate_request_transient(r, source.transient, log);
        return;
    }
    // Corruption is only logged here and does not stop the push.
    if (source.blob->has_flag(BP_BLOB_FLAG_CORRUPT))
        ML_LOG(log, ml_log_level::Warning, "Source BLOB %s is corrupt, attempting to replicate anyway.",
               bp_bnp4_tag_hex(&r->source_tag).c_str());
    // The caller's flags are kept and up to two bits added. With open_flags 0, skip_compression
    // set and a BLOB without the skipped-filter flag, the result is BP_BNP4_OPEN_SKIP_COMPRESSION
    // alone.
    uint32_t flags = open_flags | (r->skip_compression ? uint32_t(BP_BNP4_OPEN_SKIP_COMPRESSION) : 0u) |
                     (source.blob->has_flag(BP_BLOB_FLAG_SKIPPED_FILTER)
                          ? uint32_t(BP_BNP4_OPEN_SKIPPED_FILTER)
                          : 0u);
    e = bp_bnp4_network(bp_bnp4_write_open(t, flags, BP_BNP4_VERSION_HIGHEST));
    if (e == nullptr) e = bp_bnp4_network(tr_write_string_eoc(t, BP_BNP4_CHANNEL_STRING, "BNP4Server"));
    uint32_t version = 0;
    if (e == nullptr) e = bp_bnp4_network(bp_bnp4_read_server_answer(t, &version));
    if (e == nullptr) {
        ML_LOG(log, ml_log_level::Debug, "BNP4 version in use %s%u", "BNP4Server_V", version);
        // The version comes from the peer, so it is checked before the sender is given it.
        e = bp_bnp4_check_version(version);
    }
    // A transaction with a recorded error skips the reset without setting e, so the chain goes on
    // to the wait.
    if (e == nullptr && !tr_has_error(t)) e = bp_bnp4_network(tr_reset_channel(t, BP_BNP4_CHANNEL_STRING));
    uint32_t pending = BP_BNP4_DEFAULT_PENDING_MENUS, menu = BP_BNP4_DEFAULT_MENU_SIZE;
    uint32_t format = BP_BNP4_DEFAULT_HEADER_FORMAT;
    if (e == nullptr) e = bp_bnp4_wait_for(t, BP_BNP4_CHANNEL_CONTROL);
    bp_bnp4_header_t h;
    if (e == nullptr) e = bp_bnp4_network(bp_bnp4_read_header(t, BP_BNP4_CHANNEL_CONTROL, &h));
    if (e == nullptr) e = bp_bnp4_network(bp_bnp4_read_config(t, &h, &pending, &menu, &format));
    if (e != nullptr) {
        // The cancel takes e and its result becomes the request's error. An error from ending the
        // exchange is dropped, so the cause of the failure is not displaced.
        bp_replicate_request_set_error(r, bp_bnp4_cancel_target(t, e, true));
        ml_error_stack_drop(bp_bnp4_end_exchange(t));
        r->state = BP_REPLICATE_REQUEST_FAILED;
        return;
    }
    // The smaller limit of the two sides wins: a target asking for 8 pending menus against a local
    // limit of 4 gets 4.
    pending = std::min(pending, bp_bnp4_local_pending(session));
    menu = std::min(menu, bp_bnp4_local_menu_size(session));
    // With 0 no menu could ever be outstanding, so one is the least.
    if (pending == 0) pending = 1;
    bp_bnp4_source_send(session, t, version, r, menu, pending, log, &source, observe);
    // The sender's error is kept if there is one; the error from ending the exchange counts only
    // otherwise.
    r->error = ml_error_stack_keep_first(r->error, bp_bnp4_end_exchange(t));
}

// Here the local side asks and receives. The state goes from STARTED to SENDING to REPLICATED; a
// settings mismatch ends as FAILED before anything is sent, and any later error ends as
// SEND_FAILED.
void bp_bnp4_client_connect_pull(bp::StoreSession *session, bp_client_t *remote,
                                 bp_replicate_request_t *r, bool skip_compaction, ml_log *log,
                                 ml_observe *observe) {
    bp_replicate_request_check(r);
    transact_t *t = bp_client_get_transaction(remote);
    ml_error_stack *e = same_settings(session, remote);
    if (e != nullptr) {
        bp_replicate_request_set_error(r, e);
        r->state = BP_REPLICATE_REQUEST_FAILED;
        return;
    }
    r->state = BP_REPLICATE_REQUEST_STARTED;
    bp_bnp4_pull_request_t q;
    q.flags = r->skip_compression ? BP_BNP4_PULL_SKIP_COMPRESSION : 0;
    q.version = BP_BNP4_VERSION_HIGHEST;
    q.pending = BP_BNP4_DEFAULT_PENDING_MENUS;
    q.menu_size = BP_BNP4_DEFAULT_MENU_SIZE;
    q.compression_set = compress_set_available();
    q.tag = r->source_tag;
    e = bp_bnp4_network(bp_bnp4_write_pull_request(t, &q));
    if (e == nullptr) e = bp_bnp4_network(tr_write_string_eoc(t, BP_BNP4_CHANNEL_STRING, "BNP4Source"));
    if (e == nullptr && !tr_has_error(t)) e = bp_bnp4_network(tr_reset_channel(t, BP_BNP4_CHANNEL_STRING));
    if (e == nullptr) e = bp_bnp4_wait_for(t, BP_BNP4_CHANNEL_CONTROL);
    uint32_t flags = 0;
    uint16_t version = 0;
    // Two errors are kept apart: e says that the reply could not be read, received is the error
    // the peer reported in it. The second is taken over only after a good read.
    ml_error_stack *received = nullptr;
    if (e == nullptr) e = bp_bnp4_network(bp_bnp4_read_pull_reply(t, &flags, &version, &received));
    if (e == nullptr) e = received;
    if (e == nullptr) {
        ML_LOG(log, ml_log_level::Debug, "BNP4 version in use %s%u", "BNP4Server_V", unsigned(version));
        e = bp_bnp4_check_version(version);
    }
    if (e == nullptr) {
        bp_store_parsed_options_t options;
        options.cancel_removal = skip_compaction ? 1 : 0;
        options.skip_compression = r->skip_compression ? 1 : 0;
        // This comes from the source's reply, not from the local request, since it describes how
        // the source's BLOB was stored.
        options.skipped_filter = (flags & BP_BNP4_PULL_REPLY_SKIPPED_FILTER) ? 1 : 0;
        options.initial_references = 1;
        r->state = BP_REPLICATE_REQUEST_SENDING;
        // The menu limit is never above the count announced in the request, and the local limit
        // can only lower it. Without an observer from the caller the transaction's own is used.
        e = bp_bnp4_replicate_receive(session, t,
                                      std::min<uint32_t>(BP_BNP4_DEFAULT_PENDING_MENUS, bp_bnp4_local_pending(session)),
                                      &options, version, &r->replicated_tag,
                                      observe != nullptr ? observe : tr_get_observe(t), log);
        e = bp_bnp4_network(e);
    }
    // The exchange is ended whether or not the transfer worked. A BLOB received in full still
    // counts as failed if this step fails.
    e = ml_error_stack_keep_first(e, bp_bnp4_end_exchange(t));
    if (e != nullptr) {
        bp_replicate_request_set_error(r, e);
        r->state = BP_REPLICATE_REQUEST_SEND_FAILED;
        return;
    }
    r->state = BP_REPLICATE_REQUEST_REPLICATED;
}

