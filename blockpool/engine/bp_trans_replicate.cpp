// ReplicateBLOB, the client half, and the local push and pull; see the
// header.
#include "blockpool/engine/bp_trans_replicate.h"

#include <string>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/engine/bp_bnp4_replicate.h"
#include "blockpool/engine/bp_client.h"
#include "blockpool/engine/bp_session_handle.h"
#include "blockpool/protocol/bp_bnp4_common.h"
#include "blockpool/protocol/bp_bnp4_menu_server.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/protocol/bp_trans.h"
#include "blockpool/protocol/bp_trans_select.h"
#include "common/network/ml_trans_observe.h"
#include "common/network/transact.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/datetime.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_observe.h"

// ---------------------------------------------------------------------------
// Push and pull

ml_error_stack *bp_handle_replicate_local(bp::StoreSession *session, ml_log *log,
                                          const uint8_t *tag, uint64_t tag_width, bp_bnp4_tag_t *tag_out,
                                          bp_client_t *remote, ml_observe *registry, bool skip_compression,
                                          bool open_flag, bool pull) {
    *tag_out = bp_bnp4_tag_t{};
    // The zeroed tag_out above stands for every early return here: a caller that gets an error
    // also gets a tag of width 0.
    if (remote == nullptr || !bp_client_is_connected(remote))
        return ml_error_stack_create(BP_ERROR_SESSION, "No remote connection is open.");
    const bp_settings_t *remote_settings = bp_client_get_settings(remote);
    const bp_settings_t *local = session->settings();
    if (remote_settings == nullptr || local == nullptr) {
        ML_FAIL("NULL remote settings.");
        return ml_error_stack_create(BP_ERROR_LOGIC, "NULL remote settings.");
    }
    // The caller's tag must have exactly the width the session uses, from 1 to 32 bytes. With a
    // session width of 16, a 20-byte tag is refused here, before a request exists or anything is
    // sent.
    const uint64_t width = session->tag_length();
    if (tag_width != width || tag_width == 0 || tag_width > 32)
        return ml_error_stack_create(BP_ERROR_LOGIC, "BLOB tag length %lu is not the tag width %lu.",
                                     (unsigned long)tag_width, (unsigned long)width);
    // Equal repository IDs mean that source and target count as one Blockpool, for a push and a
    // pull alike. The pushed line carries the readable reason on top of the reference text.
    if (bp_settings_get_repository_id(remote_settings) == bp_settings_get_repository_id(local)) {
        ml_error_stack *e = ml_error_stack_create(BP_ERROR_UNSUPPORTED, "Internal reference #36F0D0AE.");
        ml_error_stack_push(e, "The source and destination blockpools must not be the same.\n");
        return e;
    }
    if (bp_client_get_difference_protocol(remote) != BP_BNP_4)
        return ml_error_stack_create(BP_ERROR_UNSUPPORTED,
                                     "Replication needs the BNP4 differencing protocol on the remote connection.");
    // The remote server's announced features decide this, and the request takes it at creation, so
    // it has to be known before the next call.
    const bool patterns =
        bp_server_features_has(bp_client_get_server_features(remote), BP_SERVER_FEATURES_PATTERN_BLOCKLETS);
    // From here on this function owns r, so later failures are gathered in e and no path returns
    // before the destroy at the end.
    bp_replicate_request_t *r = bp_replicate_request_create(tag, tag_width, -1, skip_compression, 1, patterns);
    // Neither connect call hands back a result; the outcome is read from r afterwards. A pull
    // takes open_flag as it is, while a push turns it into BP_BNP4_OPEN_SKIP_COMPACTION or 0.
    if (pull) {
        bp_bnp4_client_connect_pull(session, remote, r, open_flag, log, registry);
    } else {
        bp_bnp4_client_connect_replicate(session, remote, r,
                                         open_flag ? uint32_t(BP_BNP4_OPEN_SKIP_COMPACTION) : 0u, log, registry);
    }
    // The checks run from the most specific cause to the least, and each is skipped once e is set,
    // so the request's own error wins over the general ones. Only a push is tested for having
    // started.
    ml_error_stack *e = bp_replicate_request_get_error(r);
    if (e == nullptr && !pull && !bp_replicate_request_is_started(r))
        e = ml_error_stack_create(BP_ERROR_SESSION, "Unable to start replication");
    // No error but no tag either counts as a malformed exchange, so success implies a tag of
    // nonzero width.
    if (e == nullptr && r->replicated_tag.width == 0)
        e = bp_bnp4_malformed("The replication ended without a tag.");
    if (e == nullptr) {
        *tag_out = r->replicated_tag;
        // A match means the target already held the BLOB. That changes only the log text; the
        // caller sees the same success and the tag in both cases.
        const bool matched = r->state == BP_REPLICATE_REQUEST_MATCHED;
        bp_bnp4_replicate_log(session, log, bp_client_get_transaction(remote),
                              matched ? "Replicated matching" : "Replicated new", pull, &r->replicated_tag, "");
    }
    // The tag is copied out and the log line written before this, since both read from r.
    bp_replicate_request_destroy(r);
    return e;
}

// Packs the arguments into the flag byte, sends the request over the session's own connection and
// copies the tag that comes back. The checks on repository IDs and protocol are not made here but
// in bp_handle_replicate_local.
ml_error_stack *bp_handle_replicate_remote(bp_session_handle_t *session, const uint8_t *tag, uint64_t tag_width,
                                           bp_bnp4_tag_t *tag_out, ml_observe *registry, bool update_references,
                                           bool skip_compression, bool open_flag, bool pull) {
    *tag_out = bp_bnp4_tag_t{};
    if (session == nullptr || bp_session_handle_get_type(session) != BP_SESSION_HANDLE_TYPE_REMOTE)
        return ml_error_stack_create(BP_ERROR_SESSION, "The session is not on another server.");
    if (pull && !bp_session_handle_has_feature(session, BP_SERVER_FEATURES_REPLICATE_PULL))
        return ml_error_stack_create(BP_ERROR_UNSUPPORTED, "Replicate pull feature is not supported by remote server.");
    // update_references is inverted, because the bit means "don't". With update_references false,
    // skip_compression true and the other two false the byte is 0x01 | 0x02 = 0x03; a plain pull
    // that updates references is 0x08.
    const uint8_t flags = uint8_t((update_references ? 0 : BP_REPLICATE_DONT_UPDATE_REFERENCES) |
                                  (skip_compression ? BP_REPLICATE_SKIP_COMPRESSION : 0) |
                                  (open_flag ? BP_REPLICATE_OPEN_FLAG : 0) | (pull ? BP_REPLICATE_PULL : 0));
    std::vector<uint8_t> out;
    ml_error_stack *e = bp_trans_replicate_blob_client(bp_client_get_transaction(bp_session_handle_get_client(session)),
                                                       flags, tag, tag_width, &out, registry);
    // On failure tag_out keeps the zero value set at the top.
    if (e == nullptr) bp_bnp4_tag_set(tag_out, out.data(), out.size());
    return e;
}

ml_error_stack *bp_handle_replicate(bp::StoreSession *session, bp_client_t *remote,
                                    ml_log *log, const uint8_t *tag, uint64_t tag_width, bp_bnp4_tag_t *tag_out,
                                    ml_observe *registry, bool, bool skip_compression, bool open_flag) {
    // The references to add travel only with a request passed on to
    // another server (bp_handle_replicate_remote); a local push adds one.
    return bp_handle_replicate_local(session, log, tag, tag_width, tag_out, remote, registry, skip_compression,
                                     open_flag, false);
}

ml_error_stack *bp_handle_replicate_pull(bp::StoreSession *session,
                                         bp_client_t *remote, ml_log *log, const uint8_t *tag, uint64_t tag_width,
                                         bp_bnp4_tag_t *tag_out, ml_observe *registry, bool,
                                         bool skip_compression, bool open_flag) {
    *tag_out = bp_bnp4_tag_t{};
    // The features are read only once the client is known to be connected. The shared path does
    // not test for the pull feature, so a pull must come through here to be refused; a closed
    // connection gives this same error, not the BP_ERROR_SESSION of a push.
    if (remote == nullptr || !bp_client_is_connected(remote) ||
        !bp_server_features_has(bp_client_get_server_features(remote), BP_SERVER_FEATURES_REPLICATE_PULL))
        return ml_error_stack_create(BP_ERROR_UNSUPPORTED, "Replicate pull feature is not supported by remote server.");
    return bp_handle_replicate_local(session, log, tag, tag_width, tag_out, remote, registry, skip_compression,
                                     open_flag, true);
}

// ---------------------------------------------------------------------------
// ReplicateBLOB

ml_error_stack *bp_trans_replicate_blob_client(transact_t *t, uint8_t flags, const uint8_t *tag, uint64_t tag_width,
                                               std::vector<uint8_t> *tag_out, ml_observe *registry) {
    tag_out->clear();
    // These values record what was asked. The server's observations may differ: a push from its
    // own pool reports "Yes" for reference counts even when the flag said not to update them.
    if (registry != nullptr) {
        char now[64];
        ml_observe_set(registry, "Start Time", dt_text(dt_now(), now));
        ml_observe_set(registry, "Update Reference Counts on Target",
                       (flags & BP_REPLICATE_DONT_UPDATE_REFERENCES) ? "No" : "Yes");
        ml_observe_set(registry, "Skip Compression", (flags & BP_REPLICATE_SKIP_COMPRESSION) ? "Yes" : "No");
    }
    // Errors of the writes are dropped; the result of the exchange below decides whether the call
    // goes on.
    ml_error_stack_drop(tr_write_string_eoc(t, 0, "ReplicateBLOB"));
    // The tag is raw bytes, so its channel is closed by a separate call, unlike the strings.
    ml_error_stack_drop(tr_write(t, 1, tag, tag_width));
    ml_error_stack_drop(tr_send_eoc(t, 1));
    // Channel numbers mean different things in each direction: 2 asks for observations here but
    // holds the tag in the reply, whose observations arrive on 3.
    if (registry != nullptr) ml_error_stack_drop(tr_write_string_eoc(t, 2, "RequestObservation"));
    // Channels 3 and 4 are written only when their flag is set, whereas 5 and 6 carry an explicit
    // "Yes" or "No" each time.
    if (flags & BP_REPLICATE_DONT_UPDATE_REFERENCES) ml_error_stack_drop(tr_write_string_eoc(t, 3, "DontUpdateRefcounts"));
    if (flags & BP_REPLICATE_SKIP_COMPRESSION) ml_error_stack_drop(tr_write_string_eoc(t, 4, "DontCompress"));
    ml_error_stack_drop(tr_write_string_eoc(t, 5, (flags & BP_REPLICATE_OPEN_FLAG) ? "Yes" : "No"));
    ml_error_stack_drop(tr_write_string_eoc(t, 6, (flags & BP_REPLICATE_PULL) ? "Yes" : "No"));
    ml_error_stack *reply = nullptr;
    // Two kinds of failure are kept apart. An error returned by the exchange ends the call at
    // once; one in reply is the server's answer and still goes through bp_trans_client_next.
    if (ml_error_stack *e = bp_trans_client_exchange(t, &reply)) return e;
    if (reply == nullptr) {
        // The width is checked before anything is read, so the buffer never grows to a size the
        // server chose. For a 16-byte tag, replies of 17, 8 or 0 bytes all become
        // BP_ERROR_NETWORK.
        const uint64_t n = tr_available(t, 2);
        if (n != tag_width) {
            // The server names a tag this session cannot hold.
            reply = ml_error_stack_create(BP_ERROR_NETWORK, "The replicated BLOB tag has %lu bytes, not %lu.",
                                          (unsigned long)n, (unsigned long)tag_width);
        } else {
            tag_out->resize(n);
            tr_read(t, 2, tag_out->data(), n);
        }
    }
    // Observations are taken only after the tag was accepted and if any arrived; a failure to
    // receive them fails the whole call.
    if (reply == nullptr && registry != nullptr && tr_available(t, 3) != 0)
        reply = ml_trans_observe_receive(registry, t, 3);
    // Runs after a refusal as well as after success. It can turn a good reply into an error, which
    // is why the tag is cleared after it and not before.
    reply = bp_trans_client_next(t, reply);
    if (reply != nullptr) tag_out->clear();
    return reply;
}
