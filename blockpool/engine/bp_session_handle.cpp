// Session handles: a remote one brackets work with TransactionStart and
// TransactionFinish on the handle's client; a local one owns a local
// session (bp_local_session.h) on the handle's open local Blockpool.
#include "blockpool/engine/bp_session_handle.h"

#include "blockpool/core/bp_error.h"
#include "blockpool/engine/bp_client.h"
#include "blockpool/engine/bp_handle.h"
#include "blockpool/engine/bp_handle_local.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/protocol/bp_trans_open.h"
#include "blockpool/store/local/bp_local_session.h"
#include "blockpool/store/local/bp_transaction.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"

namespace {

// Routes calls on a session handle either to the remote client or to the local session's
// transaction. Create fixes the type once from the engine handle's type, and later calls branch on
// that field. The public calls that take a session validate its two magic words before they read
// anything else from it, often through is_remote or refuse_remote. A call on the wrong type
// reports through ML_FAIL and then backs out with an error, false, null or nothing. Destroy is the
// last call: it ends the local session and overwrites the magic words.
bool is_remote(const bp_session_handle_t *session) {
    bp_session_handle_check(session);
    return session != nullptr && session->type == BP_SESSION_HANDLE_TYPE_REMOTE;
}

// A local-only call on a remote session handle.
bool refuse_remote(const bp_session_handle_t *session, const char *text) {
    // True means the call was refused and reported, so the caller must return at once: the local
    // pointer that tx reads is null on a remote handle.
    if (!is_remote(session)) return false;
    ML_FAIL("%s", text);
    return true;
}

// The transaction of a local session handle's local session.
bp_transaction_t *tx(const bp_session_handle_t *session) { return bp_local_session_transaction(session->local); }

ml_error_stack *failure(const char *text) {
    return ml_error_stack_create(BP_ERROR_INTERNAL, "%s", text);
}

}  // namespace

ml_error_stack *bp_session_handle_create(bp_handle_t *handle, ml_log *log,
                                         bp_session_handle_t **out) {
    *out = nullptr;
    uint32_t type = bp_handle_get_type(handle);
    bp_local_session_t *local = nullptr;
    if (type == BP_HANDLE_TYPE_LOCAL) {
        // The local session is made before the handle is allocated, so a failure here leaves
        // nothing to free and *out null.
        ml_error_stack *e = bp_local_session_create(bp_handle_get_host_blockpool(handle), log, &local);
        if (e != nullptr) return e;
    } else if (type != BP_HANDLE_TYPE_REMOTE) {
        ML_FAIL("Invlaid handle type.");
        return failure("Invlaid handle type.");
    }
    // The braces zero the fields the chosen branch does not set: a remote handle keeps a null
    // local pointer, a local one a null client, difference_protocol 0 and compression_method 0.
    auto *s = new bp_session_handle_t{};
    s->magic1 = BP_SESSION_HANDLE_MAGIC1;
    s->handle = handle;
    if (type == BP_HANDLE_TYPE_REMOTE) {
        s->type = BP_SESSION_HANDLE_TYPE_REMOTE;
        s->client = bp_handle_get_client(handle);
        // Both values are copied at creation, so the getters keep returning them even if the
        // engine handle or client reports something else later.
        s->difference_protocol = bp_handle_get_bnp_version(handle);
        s->compression_method = bp_client_get_compression_method(s->client);
    } else {
        s->type = BP_SESSION_HANDLE_TYPE_LOCAL;
        s->local = local;
    }
    s->magic2 = BP_SESSION_HANDLE_MAGIC2;
    *out = s;
    return nullptr;
}

// The two magic words are the struct's first and last fields, so a write that runs in over either
// end of the handle is likely to be noticed.
void bp_session_handle_check(const bp_session_handle_t *session) {
    ML_ASSERT(session != nullptr, "NULL session handle");
    if (session == nullptr) return;
    ML_ASSERT(session->magic1 == BP_SESSION_HANDLE_MAGIC1, "Corrupt Magic 1");
    ML_ASSERT(session->magic2 == BP_SESSION_HANDLE_MAGIC2, "Corrupt Magic 2");
}

// Frees the handle even when finishing the local session fails; the returned error is then only a
// report and the call must not be repeated. For a remote handle nothing is sent, so
// bp_session_handle_transaction_finish has to come before.
ml_error_stack *bp_session_handle_destroy(bp_session_handle_t *session, ml_log *log) {
    bp_session_handle_check(session);
    if (session == nullptr) return nullptr;
    ml_error_stack *e = nullptr;
    if (session->type == BP_SESSION_HANDLE_TYPE_LOCAL && session->local != nullptr)
        e = bp_local_session_finish(session->local, log);
    // The dead values differ from the live ones, so a check through a leftover pointer can fail
    // while the memory has not been reused.
    session->magic1 = BP_SESSION_HANDLE_DEAD1;
    session->magic2 = BP_SESSION_HANDLE_DEAD2;
    delete session;
    return e;
}

ml_error_stack *bp_session_handle_transaction_start(bp_session_handle_t *session) {
    // A local handle has no network transaction to open, so null here means success and callers
    // need not branch on the type.
    if (!is_remote(session)) return nullptr;
    return bp_trans_transaction_start_client(bp_client_get_transaction(session->client));
}

ml_error_stack *bp_session_handle_transaction_finish(bp_session_handle_t *session) {
    if (!is_remote(session)) return nullptr;
    return bp_trans_transaction_finish_client(bp_client_get_transaction(session->client));
}

ml_error_stack *bp_session_handle_finish_after_error(bp_session_handle_t *session,
                                                     ml_error_stack *error, o_stream *out,
                                                     bp_message_tally *tally) {
    bp_session_handle_check(session);
    // Takes ownership of error: the stack is freed when this block ends, on the early return too,
    // and the caller must not touch it afterwards. A null error skips the block and goes straight
    // to the finish.
    if (ml::ErrorStackPtr owned{error}) {
        if (out != nullptr) bp_error_write_stack(out, tally, owned.get());
        // The code is tested only after the stack was written, so a network error still reaches
        // out although nothing more is sent.
        if (ml_error_stack_code(owned.get()) == BP_ERROR_NETWORK) return nullptr;
    }
    return bp_session_handle_transaction_finish(session);
}

ml_error_stack *bp_session_handle_start_operation(bp_session_handle_t *session, ml_log *log,
                                                  uint32_t mode, uint32_t operation, uint32_t wait) {
    if (refuse_remote(session, "Cannot start operation on remote session handle!"))
        return failure("Cannot start operation on remote session handle!");
    return bp_transaction_start_operation(tx(session), log, mode, operation, wait);
}

bool bp_session_handle_in_operation(bp_session_handle_t *session) {
    if (refuse_remote(session, "Cannot check operation on remote session handle!")) return false;
    return bp_transaction_in_operation(tx(session));
}

void bp_session_handle_finish_operation(bp_session_handle_t *session) {
    if (refuse_remote(session, "Cannot finish operation on remote session handle!")) return;
    bp_transaction_finish_operation(tx(session));
}

void bp_session_handle_add_statistics(bp_session_handle_t *session, ml_log *log, uint32_t id, int64_t amount) {
    if (refuse_remote(session, "Cannot add statisitics to remote session handle!")) return;
    bp_local_session_add_statistics(session->local, log, id, amount);
}

ml_error_stack *bp_session_handle_find_blob(bp_session_handle_t *session, const void *tag,
                                            uint32_t lock_mode, ml_log *log, uint32_t *flags_out, void **blob_out,
                                            bp_blockpool_t **blockpool_out) {
    if (blob_out != nullptr) *blob_out = nullptr;
    if (blockpool_out != nullptr) *blockpool_out = nullptr;
    if (refuse_remote(session, "Cannot find BLOB on remote session handle!"))
        return failure("Cannot find BLOB on remote session handle!");
    // A local variable takes the result so that bp_local_find_blob gets a valid pointer even when
    // the caller passed a null blob_out.
    void *blob = nullptr;
    ml_error_stack *e = bp_local_find_blob(tx(session), tag, lock_mode, log, flags_out, &blob);
    if (blob_out != nullptr) *blob_out = blob;
    // The Blockpool is handed out only on success; after a failed find it stays null, while
    // blob_out gets whatever the find left in blob.
    if (e == nullptr && blockpool_out != nullptr) *blockpool_out = bp_local_session_blockpool(session->local);
    return e;
}

ml_error_stack *bp_session_handle_delete_blob(bp_session_handle_t *session, ml_log *log, const void *tag,
                                              uint32_t amount, bool no_compaction, bool wait,
                                              bp_statistics_operation_t *operation) {
    if (refuse_remote(session, "Cannot delete BLOB on remote session handle!"))
        return failure("Cannot delete BLOB on remote session handle!");
    return bp_local_delete_blob(tx(session), log, tag, amount, no_compaction, wait, operation);
}

void bp_session_handle_set_user_data(bp_session_handle_t *session, void *data) {
    if (refuse_remote(session, "Cannot set observe on remote session handle!")) return;
    bp_transaction_set_user_data(tx(session), data);
}

void *bp_session_handle_get_retrieve_queue(bp_session_handle_t *session) {
    if (refuse_remote(session, "Cannot get retrieve queue on remote session handle!")) return nullptr;
    return bp_local_retrieve_queue(bp_transaction_get_blockpool(tx(session)));
}

bp_transaction_t *bp_session_handle_get_transaction(const bp_session_handle_t *session) {
    if (refuse_remote(session, "Not a local session handle!")) return nullptr;
    return tx(session);
}

bp_local_session_t *bp_session_handle_get_local(const bp_session_handle_t *session) {
    if (refuse_remote(session, "Not a local session handle!")) return nullptr;
    // Still owned by the session handle: bp_session_handle_destroy finishes this local session, so
    // the pointer must not be used past that.
    return session->local;
}

bp_blockpool_t *bp_session_handle_get_blockpool(const bp_session_handle_t *session) {
    bp_session_handle_check(session);
    return bp_handle_get_blockpool(session->handle);
}

bp_client_t *bp_session_handle_get_client(const bp_session_handle_t *session) {
    // The test is turned round here: a local handle has no client, so it is refused before
    // session->client is used.
    if (!is_remote(session)) {
        ML_FAIL("Not a remote session handle!");
        return nullptr;
    }
    return session->client;
}

bool bp_session_handle_has_feature(const bp_session_handle_t *session, uint32_t bit) {
    if (!is_remote(session)) {
        ML_FAIL("Cannot check supported features on a local session handle");
        return false;
    }
    return bp_server_features_has(bp_client_get_server_features(session->client), bit);
}

uint32_t bp_session_handle_get_type(const bp_session_handle_t *session) {
    bp_session_handle_check(session);
    return session->type;
}

bp_handle_t *bp_session_handle_get_handle(const bp_session_handle_t *session) {
    bp_session_handle_check(session);
    return session->handle;
}

uint32_t bp_session_handle_get_bnp_version(const bp_session_handle_t *session) {
    bp_session_handle_check(session);
    // 0 on a local handle, since create sets this field only for a remote one.
    return session->difference_protocol;
}

uint32_t bp_session_handle_get_compression_method(const bp_session_handle_t *session) {
    bp_session_handle_check(session);
    return session->compression_method;
}

bp_settings_t *bp_session_handle_get_settings(const bp_session_handle_t *session) {
    bp_session_handle_check(session);
    // Settings, tag length and log are not kept in the session; they come from the engine handle
    // at the moment of the call.
    return bp_handle_get_settings(session->handle);
}

uint64_t bp_session_handle_get_tag_length(const bp_session_handle_t *session) {
    bp_session_handle_check(session);
    return bp_handle_get_tag_length(session->handle);
}

ml_log *bp_session_handle_get_log(const bp_session_handle_t *session) {
    bp_session_handle_check(session);
    return bp_handle_get_log(session->handle);
}
