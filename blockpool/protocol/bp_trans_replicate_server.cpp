// ReplicateBLOB, the server half, and the replication error routines; see
// the header.
#include "blockpool/protocol/bp_trans_replicate_server.h"

#include <string>

#include "blockpool/core/bp_error.h"
#include "blockpool/parse/bp_blocklet_hash.h"
#include "blockpool/protocol/bp_bnp4_common.h"
#include "blockpool/protocol/bp_server.h"
#include "blockpool/protocol/bp_store_replication.h"
#include "blockpool/protocol/bp_trans.h"
#include "blockpool/protocol/bp_trans_remote_server.h"
#include "blockpool/protocol/bp_trans_select.h"
#include "common/network/ml_trans_observe.h"
#include "common/network/transact.h"
#include "common/runtime/datetime.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_observe.h"
#include "common/runtime/rope.h"

namespace {

// Carries out a client's request to move one BLOB between this server and the source server it is
// connected to, and words the failures. The dispatcher half finds the replication object, then the
// server half waits for the complete request, reads its channels, runs a pull or a push and
// answers. One error pointer runs through these steps: once it is set the remaining work is
// skipped and the reply takes it. Tag and observations go out before the status, and the finish
// call comes last.
std::string hex(const uint8_t *bytes, uint64_t width) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(size_t(2 * width));
    for (uint64_t i = 0; i < width; i++) {
        // High half first, so the byte 0x3A becomes "3A".
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// Reads at most 255 bytes. An empty channel yields an empty string, which equals none of the
// option words and so leaves the option off.
std::string read_short(transact_t *t, uint16_t channel) {
    char buffer[255];
    return std::string(buffer, tr_read(t, channel, buffer, sizeof buffer));
}

// Both given to a failure push; a fault of the caller otherwise.
bool tag_and_error_given(const void *tag, const ml_error_stack *error) {
    if (tag == nullptr) {
        ML_FAIL("blob tag is NULL");
        return false;
    }
    if (error == nullptr) {
        ML_FAIL("error stack is NULL");
        return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Error routines

void bp_trans_replicate_push_failure(const char *tag_text, ml_error_stack *error) {
    if (error == nullptr) {
        ML_FAIL("Error stack is NULL.");
        return;
    }
    // A tag that is missing or has no text gets the message without a BLOB name.
    if (tag_text == nullptr || *tag_text == '\0') {
        ml_error_stack_push(error, "Failed to replicate.");
    } else {
        ml_error_stack_push(error, "Failed to replicate BLOB %s.", tag_text);
    }
}

void bp_trans_replicate_push_failure_tag(const bp_bnp4_tag_t *tag, ml_error_stack *error) {
    if (!tag_and_error_given(tag, error)) return;
    bp_trans_replicate_push_failure(bp_bnp4_tag_hex(tag).c_str(), error);
}

void bp_trans_replicate_push_failure_rope(const rope *tag, ml_error_stack *error) {
    if (!tag_and_error_given(tag, error)) return;
    // The rope's length is passed on because tag bytes may include zeros.
    bp_trans_replicate_push_failure(
        hex(reinterpret_cast<const uint8_t *>(rope_cstr(tag)), rope_length(tag)).c_str(), error);
}

// ---------------------------------------------------------------------------
// ReplicateBLOB

ml_error_stack *bp_trans_replicate_blob_read(transact_t *t, bp_trans_replicate_blob_request_t *r) {
    // One byte more than the widest tag, so that an overlong one shows: a 40-byte tag reads as 33
    // and is refused, not silently cut to 32.
    uint8_t tag[BP_BLOCKLET_HASH_MAX_WIDTH + 1];
    const uint64_t width = tr_read(t, 1, tag, sizeof tag);
    r->tag.assign(tag, tag + width);
    // Words must match exactly, including case; anything else counts as not asked for.
    r->observe = read_short(t, 2) == "RequestObservation";
    r->keep_references = read_short(t, 3) == "DontUpdateRefcounts";
    r->skip_compression = read_short(t, 4) == "DontCompress";
    r->open_flag = read_short(t, 5) == "Yes";
    r->pull = read_short(t, 6) == "Yes";
    // Checked after all fields are read, so the request is filled in even when refused; the server
    // half still uses its tag for the failure text.
    if (width == 0 || width > BP_BLOCKLET_HASH_MAX_WIDTH)
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "A BLOB tag of %s bytes cannot be replicated.",
                                     width == 0 ? "0" : "over 32");
    return nullptr;
}

int bp_trans_replicate_blob_server(transact_t *t, ml_log *log, bp::StoreReplication *replication,
                                   bp::StoreSession *session, bp::RemoteSource *source) {
    ml_error_stack *e = tr_wait_eot(t);
    // Without a complete request there is nothing to answer, so no reply is attempted.
    if (e != nullptr) {
        ml_error_stack_drop(e);
        return 2;
    }
    bp_trans_replicate_blob_request_t request;
    ml_error_stack *error = bp_trans_replicate_blob_read(t, &request);
    // Points into request.tag, which must stay unmodified until the failure text has been built.
    const uint8_t *tag = request.tag.data();
    const uint64_t tag_width = request.tag.size();
    bp_bnp4_tag_t replicated{};
    // Remains null unless the client asked for observations, and is passed to the replication like
    // that.
    ml_observe *registry = nullptr;
    if (error == nullptr && request.observe) {
        error = ml_observe_create(&registry);
        if (error == nullptr) {
            char now[64];
            ml_observe_set(registry, "Start Time", dt_text(dt_now(), now));
            // The source may be null here, so its protocol is asked only when there is one.
            const uint32_t version = source != nullptr ? source->difference_protocol() : BP_BNP_NONE;
            ml_observe_set(registry, "BNP version", bp_bnp_version_name(version));
            ml_observe_set(registry, "Update Reference Counts on Target", request.keep_references ? "No" : "Yes");
            ml_observe_set(registry, "Skip Compression", request.skip_compression ? "Yes" : "No");
        }
    }
    bp::ReplicateOptions options;
    // The wire word asks to keep the references, the option asks to update them, hence the
    // negation.
    options.update_references = !request.keep_references;
    options.skip_compression = request.skip_compression;
    options.open_flag = request.open_flag;
    // An error from reading the request or creating the registry comes first, then the missing
    // session; the replication is called only when neither applies.
    if (error == nullptr && session == nullptr) {
        error = ml_error_stack_create(BP_ERROR_SESSION, "No Blockpool transaction is active.");
    } else if (error == nullptr && request.pull) {
        error = replication->pull(session, source, log, tag, tag_width, &replicated, registry, options);
    } else if (error == nullptr) {
        error = replication->push(session, source, log, tag, tag_width, &replicated, registry, options);
    }
    int result = error != nullptr ? 1 : 0;
    if (error != nullptr) {
        // A network error from the replication concerns the connection to the source server. The
        // client gets it under the remote code, and its own connection ends after the reply.
        if (ml_error_stack_code(error) == BP_ERROR_NETWORK) {
            ml_error_stack_set_code(error, BP_ERROR_REMOTE);
            result = 2;
        }
        // A tag over 32 bytes is left out of the message, and an empty one converts to empty text,
        // so both give the short wording. The temporary string lives until the push returns.
        bp_trans_replicate_push_failure(tag_width <= BP_BLOCKLET_HASH_MAX_WIDTH ? hex(tag, tag_width).c_str() : "",
                                        error);
    } else {
        // Sends the tag the replication reported, not the one requested.
        ml_error_stack_drop(tr_write(t, 2, replicated.bytes, replicated.width));
        if (registry != nullptr) ml_error_stack_drop(ml_trans_observe_send(registry, t, 3));
    }
    if (registry != nullptr) ml_observe_destroy(registry);
    bp_trans_server_reply(t, log, error);
    // A failed finish overrides success and failure alike, since the connection can no longer be
    // used.
    if (!bp_trans_server_finish(t)) result = 2;
    return result;
}

int bp_trans_replicate_blob_half(const bp_server_session_call_t *call) {
    int result = 1;
    bp::StoreReplication *r = bp_trans_remote_replication(call, BP_TRANSACTION_REPLICATE_BLOB, &result);
    // The lookup has already set the result to return when it yields no replication.
    if (r == nullptr) return result;
    return bp_trans_replicate_blob_server(call->transaction, call->log, r, call->session,
                                          call->connection->remote_client);
}

void bp_trans_replicate_install(bp_server_halves_t *halves) {
    halves->by_id[BP_TRANSACTION_REPLICATE_BLOB] = bp_trans_replicate_blob_half;
}
