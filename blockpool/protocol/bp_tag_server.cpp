// BNP4 receiving session and tag server; see the header.
#include "blockpool/protocol/bp_tag_server.h"

#include <stdio.h>

#include <memory>

#include "blockpool/protocol/bp_bnp4_menu_server.h"
#include "blockpool/protocol/bp_bnp4_tag_request.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_statistics.h"
#include "common/network/transact.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/ml_error_stack.h"
#include "common/network/clientsv.h"
#include "common/runtime/datetime.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_observe.h"

namespace {

// The empty BLOB of a tag request: a parsed store finished at once.
ml_error_stack *store_empty(bp::StoreSession *session, ml_log *log,
                            const bp_bnp4_tag_t *tag) {
    // The store gets no data between its creation and finish, so what is stored under the tag is a
    // BLOB of length zero with one initial reference. The error comes back as a raw stack that the
    // caller owns.
    bp_store_parsed_options_t options;
    options.initial_references = 1;
    std::unique_ptr<bp::ParsedStore> store;
    if (ml_error_stack *e = session->create_parsed_store(log, &options, &store).release()) return e;
    ml_error_stack *e = store->finish(log, tag->bytes, tag->width).release();
    // A finish that failed may leave the store not done; it is then cancelled before it is
    // destroyed. The cancel's own error is discarded so that the caller sees why the finish
    // failed.
    if (e != nullptr && !store->done()) (void)store->cancel(log);
    store.reset();
    return e;
}

}  // namespace

// Answers each waiting request with one reply and never blocks for a new one: it returns when the
// channel is empty. The returned error covers only reading requests and writing replies; a store
// failure travels to the peer inside the reply instead. *handled counts the requests that ended in
// success, and the receiving session stops as soon as it is not zero. *tag and *verify keep the
// values of the last request read.
ml_error_stack *bp_bnp4_tag_server_run(bp::StoreSession *session,
                                       transact_t *t, uint16_t channel, ml_log *log,
                                       uint32_t version, uint64_t *handled, bool *verify,
                                       bp_bnp4_tag_t *tag, ml_observe *observe) {
    *handled = 0;
    const bp_settings_t *settings = session->settings();
    // With this setting off, the lookup below still runs but adds zero references, whatever count
    // the peer asked for.
    bool update = bp_settings_get_integer(settings, BP_SETTINGS_UPDATE_REPLICATED_BLOB_REFERENCE_COUNTS) == 1;
    bool defer = bp_settings_get_integer(settings, BP_SETTINGS_REPLICATE_DEFER_BLOB_TREE_FLUSH) == 1;
    ml_error_stack *e = nullptr;
    bool any = false;
    while (e == nullptr && !ms_termination_requested() && tr_available(t, channel) != 0) {
        bp_bnp4_header_t h;
        e = bp_bnp4_read_header(t, channel, &h);
        bp_bnp4_tag_request_t r = {};
        if (e == nullptr) e = bp_bnp4_tag_request_read(t, &h, &r);
        if (e != nullptr) break;
        // Set only after a request was read whole, so the flush at the end is skipped when there
        // was no reply to send.
        any = true;
        *tag = r.tag;
        *verify = (r.flags & BP_BNP4_TAG_REQUEST_POSSIBLY_CORRUPT) != 0;
        session->add_statistics(log, BP_STAT_TARGET_REPLICATE_COUNT, 1);
        if (observe != nullptr)
            ml_observe_set(observe, "Update Reference Counts on Target", r.reference_count != 0 ? "Yes" : "No");
        bp_statistics_operation_t st;
        bp_statistics_operation_init(&st);
        ml_error_stack *result = session
                                     ->add_references(log, r.tag.bytes, r.tag.width, update ? r.reference_count : 0,
                                                      false, false, defer, &st)
                                     .release();
        std::string hex = bp_bnp4_tag_hex(&r.tag);
        // Peers from version 4 on are told whether references are updated here; older ones know a
        // single success code. The choice follows this server's setting, not the request's count:
        // version 4 with the setting off gives the unreferenced code even for a count of 3.
        uint16_t success = version >= 4 ? (update ? BP_BNP4_TAG_MATCHED_REFERENCED : BP_BNP4_TAG_MATCHED_UNREFERENCED)
                                        : BP_BNP4_TAG_MATCHED;
        uint16_t code = success;
        int32_t c = ml_error_stack_code_or_zero(result);
        // A store that cannot look up parsed tags is treated like one that lacks the BLOB: the
        // error is dropped, and the peer can still send the data.
        if (c == BP_ERROR_BLOB_NOT_FOUND || c == BP_ERROR_UNSUPPORTED) {
            ML_LOG(log, ml_log_level::Debug,
                   c == BP_ERROR_BLOB_NOT_FOUND ? "Replication not present BLOB %s." : "Store parsed tag not supported BLOB %s.",
                   hex.c_str());
            ml_error_stack_drop(result);
            result = nullptr;
            session->add_statistics(log, BP_STAT_OP_STORE_BLOB_COUNT, -1);
            // A BLOB with content has to come through the menu exchange. This reply leaves
            // *handled unchanged, so the receiving session goes on to its menu server.
            if (r.blob_length != 0) {
                code = BP_BNP4_TAG_NOT_PRESENT;
            } else {
                // There is nothing to transfer for a length of zero, so the BLOB is stored at once
                // and the request counts as a success, as if it had been matched.
                result = store_empty(session, log, &r.tag);
                ML_LOG(log, ml_log_level::Debug,
                       result == nullptr ? "Replication stored BLOB %s." : "Replication failed on BLOB %s.", hex.c_str());
                code = result == nullptr ? success : uint16_t(BP_BNP4_TAG_FAILED);
            }
        } else if (c == BP_ERROR_CORRUPT) {
            ML_LOG(log, ml_log_level::Debug, "Replication matched corrupt BLOB %s.", hex.c_str());
            ml_error_stack_drop(result);
            result = nullptr;
            // The matched copy is damaged, so the peer gets its own code for that instead of an
            // error stack, and the request does not count as handled.
            code = BP_BNP4_TAG_CORRUPT;
        } else if (result != nullptr) {
            code = BP_BNP4_TAG_FAILED;
        } else {
            ML_LOG(log, ml_log_level::Debug,
                   r.reference_count != 0 ? "Replication matched and incremented BLOB %s." : "Replication matched BLOB %s.",
                   hex.c_str());
        }
        // Reached both by a matched BLOB and by an empty one just stored; the other outcomes have
        // changed code by now.
        if (code == success) {
            (*handled)++;
            bp_bnp4_replicate_log(session, log, t,
                                  r.reference_count == 0 ? "Replicated skip reference" : "Replicated matching", true,
                                  &r.tag, "");
            session->add_statistics(log, BP_STAT_REPLICATE_BLOB_DATA_RECEIVED_SIZE, int64_t(r.blob_length));
        }
        // The reply carries result, so result may be dropped only afterwards. Assigning e here
        // ends the loop when the connection fails.
        e = bp_bnp4_tag_reply_write(t, &r.tag, code, result);
        ml_error_stack_drop(result);
    }
    // One flush covers the replies of the whole batch. It also runs when a later request could not
    // be read, so earlier replies still go out; the first error is the one kept.
    if (any && !tr_has_error(t)) {
        ml_error_stack *f = tr_flush(t, channel);
        e = ml_error_stack_keep_first(e, f);
    }
    return e;
}

// Runs until a tag request succeeds, the menu server is done, or an error or process termination
// ends it. Cleanup is shared by these exits: observations are detached first, then the menu server
// is aborted and destroyed.
ml_error_stack *bp_bnp4_replicate_receive(bp::StoreSession *session,
                                          transact_t *t, uint32_t pending_menus,
                                          const bp_store_parsed_options_t *options,
                                          uint32_t version, bp_bnp4_tag_t *tag,
                                          ml_observe *observe, ml_log *log) {
    *tag = bp_bnp4_tag_t{};
    const bp_settings_t *settings = session->settings();
    uint64_t maximum = uint64_t(bp_settings_get_integer(settings, BP_SETTINGS_MAXIMUM_BLOCKLET_LENGTH));
    bp_bnp4_menu_server_t *server = nullptr;
    ml_error_stack *e = bp_bnp4_menu_server_create(session, log, pending_menus + 1, maximum, version,
                                                   options, &server);
    cs_t *cs = tr_get_cs(t);
    // Both counters are locals whose addresses are registered with observe below, so they must be
    // deregistered and detached before this function returns.
    bp_bnp4_byte_count_t received = bp_bnp4_byte_count_start(cs, false), sent = bp_bnp4_byte_count_start(cs, true);
    bool observing = false;
    if (e == nullptr && observe != nullptr) {
        server->observe = observe;
        ml_observe_attach(observe, server);
        ml_observe_attach(observe, &received);
        ml_observe_attach(observe, &sent);
        // Set before the registrations, which can fail one by one; the cleanup then still runs for
        // the attachments already made.
        observing = true;
        char now[64];
        ml_observe_set(observe, "Start Time", dt_text(dt_now(), now));
        ml_observe_set(observe, "BNP version", "BNP4");
        e = ml_observe_register(observe, bp_bnp4_observe_byte_count, &received, "Actual Rx (bytes)");
        if (e == nullptr) e = ml_observe_register(observe, bp_bnp4_observe_byte_count, &sent, "Actual Tx (bytes)");
        if (e == nullptr)
            e = ml_observe_register(observe, bp_bnp4_menu_server_observe_bytes, server, "Pre-dedup Tx (bytes)");
    }
    if (e == nullptr) {
        // Lives outside the loop because the tag request that sets it can arrive rounds before the
        // menus and blocklets it applies to.
        bool verify = false;
        for (;;) {
            if (ms_termination_requested()) {
                e = ml_error_stack_create(50013, "The process is terminating.");
                break;
            }
            // Work that can proceed without a receive. A menu waits while the
            // queue is full, so it counts only when there is room for it;
            // otherwise a client that fills the queue and sends no blocklets
            // would keep this loop from ever reading (or seeing the end).
            bool waiting = tr_available(t, BP_BNP4_CHANNEL_TAG) != 0 ||
                           (server->queue.size() < server->pending_limit &&
                            tr_available(t, BP_BNP4_CHANNEL_MENU) != 0) ||
                           (!server->queue.empty() && tr_available(t, BP_BNP4_CHANNEL_BLOCKLET) != 0);
            // Blocks for input only when neither the menu server's head nor waiting data allows
            // progress. If the client has already ended its transmission, nothing more can come,
            // and the unfinished BLOB is an error.
            if (!bp_bnp4_menu_server_head_ready(server) && !waiting) {
                if (tr_eot_received(t)) {
                    e = ml_error_stack_create(BP_ERROR_NETWORK, "The transaction was aborted by the client.");
                    break;
                }
                e = tr_receive(t);
                if (e != nullptr) break;
            }
            uint64_t handled = 0;
            bp_bnp4_tag_t matched = {};
            // Tag requests go first: a match makes the menu exchange unnecessary and ends the
            // session below.
            e = bp_bnp4_tag_server_run(session, t, BP_BNP4_CHANNEL_TAG, log, version, &handled, &verify,
                                       &matched, observe);
            // Width 0 means that this round named no BLOB, so a tag from an earlier round is kept
            // for the caller and for the error text.
            if (matched.width != 0) *tag = matched;
            if (e != nullptr || handled > 0) break;
            e = bp_bnp4_menu_server_run(server, t, log, verify);
            if (server->blob_tag.width != 0) *tag = server->blob_tag;
            if (e != nullptr || bp_bnp4_menu_server_done(server)) break;
        }
    }
    if (observing) {
        // Errors are dropped because a registration that failed above has nothing to deregister.
        // The live values are then replaced by final numbers under the same names, read while the
        // counters and the server still exist.
        ml_error_stack_drop(ml_observe_deregister(observe, &received, "Actual Rx (bytes)", false));
        ml_error_stack_drop(ml_observe_deregister(observe, &sent, "Actual Tx (bytes)", false));
        ml_error_stack_drop(ml_observe_deregister(observe, server, "Pre-dedup Tx (bytes)", false));
        bp_bnp4_observe_number(observe, "Actual Tx (bytes)", bp_bnp4_byte_count_get(&sent));
        bp_bnp4_observe_number(observe, "Actual Rx (bytes)", bp_bnp4_byte_count_get(&received));
        bp_bnp4_observe_number(observe, "Pre-dedup Tx (bytes)", server->pre_dedup_bytes);
        ml_observe_detach(observe, &sent);
        ml_observe_detach(observe, &received);
        ml_observe_detach(observe, server);
        // The abort and destroy below must not reach an observation that has been detached.
        server->observe = nullptr;
    }
    if (server != nullptr) {
        // Runs after success too. Its error counts only if nothing failed before.
        e = ml_error_stack_keep_first(e, bp_bnp4_menu_server_abort(server, log));
        bp_bnp4_menu_server_destroy(server, log);
    }
    if (e != nullptr && log != nullptr) {
        if (tag->width != 0)
            ml_error_stack_push(e, "Failed to replicate BLOB %s.", bp_bnp4_tag_hex(tag).c_str());
        else
            ml_error_stack_push(e, "Failed to replicate.");
    }
    return e;
}
