// BLOB delete and sub-tree defragmentation: handle operations, client and
// server halves of "DeleteBLOB" and "defrag".
#include "blockpool/maint/bp_trans_delete.h"

#include <string>

#include "blockpool/store/blob/bp_blob_tree.h"
#include "blockpool/store/blob/bp_blob_tree_component.h"
#include "blockpool/store/blob/bp_delete_blob.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/engine/bp_client.h"
#include "blockpool/engine/bp_handle.h"
#include "blockpool/engine/bp_local_blob.h"
#include "blockpool/engine/bp_session_handle.h"
#include "blockpool/engine/bp_transaction.h"
#include "blockpool/maint/bp_maint_trans.h"
#include "blockpool/protocol/bp_server.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/protocol/bp_trans.h"
#include "blockpool/protocol/bp_trans_query.h"
#include "common/network/transact.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_observe.h"

namespace {

// Frees an error whose content is of no further use. Null, the success value of the calls here,
// passes through, so a call's result can be handed over directly.
void drop(ml_error_stack *e) {
    if (e != nullptr) ml_error_stack_destroy(e);
}

// Takes ownership of e and gives back the error derived from the transaction's own state instead,
// so callers of the client halves see why the exchange broke down rather than which single call
// noticed it.
ml_error_stack *lost(transact_t *t, ml_error_stack *e) {
    drop(e);
    return bp_trans_exception_error(t);
}

ml_error_stack *invalid_type() { return bp_handle_internal_error("Invalid handle type!"); }

// The text of a short request channel (at most 255 bytes are looked at).
std::string read_text(transact_t *t, uint16_t channel) {
    // A longer text is cut at 255 bytes and an empty channel gives an empty string. Callers only
    // compare with "Yes" or "No", so a cut text can't be mistaken for either.
    char text[255];
    return std::string(text, tr_read(t, channel, text, sizeof text));
}

// Ends the transaction after the reply and moves to the next one; the
// result of a server half.
int finish(transact_t *t) { return bp_trans_server_finish(t) ? 0 : 2; }

// The session transaction's access as a defragmentation takes it: blocking
// starts, and a wait for the pool's access to change.
ml_error_stack *access_start(void *context, ml_log *log, uint32_t mode) {
    // The context is the bp_transaction_t that bp_handle_defrag puts last in its access record;
    // the two callbacks below cast it back the same way.
    return bp_transaction_start_operation(static_cast<bp_transaction_t *>(context), log, mode, 0, 0);
}

void access_finish(void *context) { bp_transaction_finish_operation(static_cast<bp_transaction_t *>(context)); }

ml_error_stack *access_wait(void *context, ml_log *log) {
    return bp_transaction_wait_for_access(static_cast<bp_transaction_t *>(context), log);
}

}  // namespace

// Local sessions delete directly, remote ones send the request. The statistics are reset on both
// paths, here or in bp_trans_delete_blob_exchange, but stay untouched when the handle type is
// neither.
ml_error_stack *bp_handle_delete_blob_references(bp_session_handle_t *session, ml_log *log,
                                                 const bp_delete_request_t *request,
                                                 bp_statistics_operation_t *statistics) {
    switch (bp_session_handle_get_type(session)) {
    case BP_SESSION_HANDLE_TYPE_LOCAL:
        bp_statistics_operation_init(statistics);
        // A count of 0 removes every reference, locally as on a server.
        return bp_session_handle_delete_blob(session, log, request->tag, request->amount, request->no_compaction != 0,
                                             request->wait != 0, statistics);
    case BP_SESSION_HANDLE_TYPE_REMOTE:
        return bp_trans_delete_blob_references_client(bp_session_handle_get_client(session), request, statistics);
    default:
        return invalid_type();
    }
}

ml_error_stack *bp_handle_delete_blob_all(bp_session_handle_t *session, ml_log *log,
                                          const bp_delete_request_t *request,
                                          bp_statistics_operation_t *statistics) {
    switch (bp_session_handle_get_type(session)) {
    case BP_SESSION_HANDLE_TYPE_LOCAL:
        bp_statistics_operation_init(statistics);
        // The literal 0 stands in for request->amount, which is ignored here: a request with
        // amount 5 still removes every reference.
        return bp_session_handle_delete_blob(session, log, request->tag, 0, request->no_compaction != 0,
                                             request->wait != 0, statistics);
    case BP_SESSION_HANDLE_TYPE_REMOTE:
        return bp_trans_delete_blob_all_client(bp_session_handle_get_client(session), request, statistics);
    default:
        return invalid_type();
    }
}

// Takes no statistics, unlike the deletes. Locally it needs a pool with a BLOB tree and reports an
// error without one; remotely only the sub-tree number travels.
ml_error_stack *bp_handle_defrag(bp_session_handle_t *session, ml_log *log, uint32_t sub_tree) {
    switch (bp_session_handle_get_type(session)) {
    case BP_SESSION_HANDLE_TYPE_LOCAL: {
        bp_transaction_t *t = bp_session_handle_get_transaction(session);
        bp_blob_tree_t *tree = bp_blockpool_get_blob_tree(bp_session_handle_get_blockpool(session));
        if (tree == nullptr) return bp_local_blob_no_store();
        // Lives on the stack, so it is valid only during the call below. The transaction's user
        // data is taken to be an ml_observe, and t is the context handed to the three callbacks.
        bp_blob_tree_access_t access{access_start, access_finish, access_wait,
                                     static_cast<ml_observe *>(bp_transaction_get_user_data(t)), t};
        return bp_blob_tree_defrag_sub_tree(tree, &access, log, sub_tree);
    }
    case BP_SESSION_HANDLE_TYPE_REMOTE:
        return bp_trans_defrag_client(bp_client_get_transaction(bp_session_handle_get_client(session)), sub_tree);
    default:
        return invalid_type();
    }
}

// An amount of 0 goes out exactly like bp_trans_delete_blob_all_client's request, so the server
// then removes every reference.
ml_error_stack *bp_trans_delete_blob_references_client(bp_client_t *client, const bp_delete_request_t *request,
                                                       bp_statistics_operation_t *statistics) {
    return bp_trans_delete_blob_client(client, false, request, statistics);
}

ml_error_stack *bp_trans_delete_blob_all_client(bp_client_t *client, const bp_delete_request_t *request,
                                                bp_statistics_operation_t *statistics) {
    return bp_trans_delete_blob_client(client, true, request, statistics);
}

ml_error_stack *bp_trans_delete_blob_client(bp_client_t *client, bool all, const bp_delete_request_t *request,
                                            bp_statistics_operation_t *statistics) {
    const bp_settings_t *settings = bp_client_get_settings(client);
    // Without settings the tag width is 0 and the tag channel is ended empty, which the server
    // half refuses as a malformed tag.
    return bp_trans_delete_blob_exchange(bp_client_get_transaction(client), bp_client_get_server_features(client), all,
                                         request, settings != nullptr ? bp_settings_get_tag_width(settings) : 0,
                                         statistics);
}

// Sends the whole request on channels 0 to 4, then waits for the server's end before reading: the
// error comes back on channels 0 and 1, the statistics on channel 2. The caller owns the returned
// error.
ml_error_stack *bp_trans_delete_blob_exchange(transact_t *t, const bp_server_features_t *features, bool all,
                                              const bp_delete_request_t *request, uint64_t tag_width,
                                              bp_statistics_operation_t *statistics) {
    const bool offered =
        features != nullptr && bp_server_features_has(features, BP_SERVER_FEATURES_DELETE_OPERATION_STATISTICS);
    // Done before anything is sent, so that a failure, or a server that returns no statistics,
    // leaves them in their initial state and not with values of an earlier call.
    bp_statistics_operation_init(statistics);
    drop(tr_write_string_eoc(t, 0, "DeleteBLOB"));
    if (tag_width != 0) drop(tr_write(t, 1, request->tag, tag_width));
    drop(tr_send_eoc(t, 1));
    // The server half has no separate flag for "all": it tells the two deletes apart by this count
    // alone.
    drop(tr_write_u32(t, 2, all ? 0 : request->amount));
    drop(tr_send_eoc(t, 2));
    drop(tr_write_string_eoc(t, 3, request->no_compaction != 0 ? "Yes" : "No"));
    drop(tr_write_string_eoc(t, 4, request->wait != 0 ? "Yes" : "No"));
    ml_error_stack *e = tr_send_eot(t);
    if (e == nullptr) e = tr_wait_eot(t);
    if (e != nullptr) return lost(t, e);
    ml_error_stack *result = bp_trans_receive_error(t, 0, 1);
    // Three 64-bit values take 24 bytes, hence more than 23. The server half leaves them out after
    // an error or when it has none, and a shorter channel is simply not read.
    if (result == nullptr && offered && tr_available(t, 2) > 23) {
        uint64_t v[3] = {0, 0, 0};
        for (int i = 0; i < 3 && e == nullptr; ++i) e = tr_read_u64(t, 2, &v[i]);
        // The result is known to be null in this branch, so returning here leaks nothing.
        if (e != nullptr) return lost(t, e);
        bp_statistics_operation_set(statistics, v[0], v[1], v[2]);
    }
    // Moves on only after the reply has been read. If that fails, the lost connection outranks the
    // server's answer, which is freed.
    e = tr_next(t);
    if (e != nullptr) {
        drop(result);
        return lost(t, e);
    }
    return result;
}

// Each step runs only if the one before succeeded, so the first failure skips the rest and is
// turned into the transaction's error.
ml_error_stack *bp_trans_defrag_client(transact_t *t, uint32_t sub_tree) {
    ml_error_stack *e = tr_write_string_eoc(t, 0, "defrag");
    if (e == nullptr) e = tr_write_u32(t, 1, sub_tree);
    if (e == nullptr) e = tr_send_eoc(t, 1);
    if (e == nullptr) e = tr_send_eot(t);
    if (e == nullptr) e = tr_wait_eot(t);
    if (e != nullptr) return lost(t, e);
    ml_error_stack *result = nullptr;
    // Two errors are kept apart: e says that the record could not be read, result is what the
    // server reported about the defragmentation.
    e = bp_trans_read_error_record(t, 0, &result);
    if (e != nullptr) return e;
    e = tr_next(t);
    if (e != nullptr) {
        drop(result);
        return lost(t, e);
    }
    return result;
}

// Reads the request, runs the delete on the session and answers with statistics and error. Returns
// 0 when the transaction was finished properly, even if the delete itself failed, and 2 otherwise.
int bp_trans_delete_blob_server(transact_t *t, ml_log *log, bp_session_handle_t *session) {
    ML_LOG(log, ml_log_level::Debug, "%s.", "DeleteBLOB");
    bp_statistics_operation_t statistics;
    bp_statistics_operation_init(&statistics);
    // The full request must have arrived first, because the checks below judge channels by the
    // bytes available.
    ml_error_stack *e = tr_wait_eot(t);
    if (e != nullptr) {
        drop(e);
        return 2;
    }
    uint8_t count[4];
    // Exactly 4 bytes are accepted. A count of another length ends the transaction without an
    // error reply and returns 2 even if that ending succeeds.
    if (tr_available(t, 2) != 4 || tr_read(t, 2, count, 4) != 4) {
        ML_LOG(log, ml_log_level::Severe, "Error retrieving reference count.");
        bp_trans_server_finish(t);
        return 2;
    }
    // Most significant byte first: the bytes 0, 0, 1, 2 give 1 * 256 + 2 = 258 references.
    const uint32_t references = uint32_t(count[0]) << 24 | uint32_t(count[1]) << 16 | uint32_t(count[2]) << 8 | count[3];
    // The defaults differ: a missing or unknown text counts as "No" here, but as "Yes" for the
    // wait on channel 4. The value goes into the request's no_compaction, the field the client
    // half sent it from.
    const bool ignore_compact_disabled = read_text(t, 3) == "Yes";
    const bool wait = read_text(t, 4) != "No";
    const uint64_t width = bp_session_handle_get_tag_length(session);
    uint8_t tag[256];
    const uint64_t got = tr_read(t, 1, tag, sizeof tag);
    // The width is checked against 0 as well, since an empty channel would otherwise match a
    // session without a tag length.
    if (got != width || width == 0 || width > BP_TAG_WIDTH_MAX) {
        ML_LOG(log, ml_log_level::Severe, "The server received a malformed tag.");
        bp_trans_server_finish(t);
        return 2;
    }
    ml_error_stack *error = nullptr;
    {
        // The enclosing braces end this scope before the statistics and the reply are written to
        // the same transaction.
        bp_maint_trans_observe_scope values(session, t);
        bp_delete_request_t request{tag, references, uint8_t(ignore_compact_disabled ? 1 : 0), uint8_t(wait ? 1 : 0)};
        error = references != 0 ? bp_handle_delete_blob_references(session, log, &request, &statistics)
                                : bp_handle_delete_blob_all(session, log, &request, &statistics);
    }
    // Must come before the reply and finish, which end the transaction. The order of the three
    // values is the one the client half passes to bp_statistics_operation_set.
    if (error == nullptr && statistics.valid) {
        drop(tr_write_u64(t, 2, statistics.input_bytes));
        drop(tr_write_u64(t, 2, statistics.unique_before));
        drop(tr_write_u64(t, 2, statistics.unique_after));
        if (ml_error_stack *f = tr_flush(t, 2)) {
            drop(f);
            return 2;
        }
    }
    bp_trans_server_reply(t, log, error);
    return finish(t);
}

// A malformed request is logged and ends with 2, without an error record. A failed defragmentation
// is reported to the client and still returns 0 if the exchange completes.
int bp_trans_defrag_server(transact_t *t, ml_log *log, bp_session_handle_t *session) {
    bp_maint_trans_observe_scope values(session, t);
    ml_error_stack *e = tr_wait_eot(t);
    uint32_t sub_tree = 0;
    if (e == nullptr && tr_available(t, 1) != 4)
        e = ml_error_stack_create(BP_ERROR_NETWORK, "Error retrieving BLOB sub-tree number.");
    if (e == nullptr) e = tr_read_u32(t, 1, &sub_tree);
    if (e != nullptr) {
        bp_trans_log_error(log, e);
        drop(e);
        bp_trans_server_finish(t);
        return 2;
    }
    ml_error_stack *error = bp_handle_defrag(session, log, sub_tree);
    // Written on success too, with a null error, because the client half reads a record in either
    // case. The error is freed only after it has been written and logged.
    e = bp_trans_write_error_record(t, 0, error);
    if (error != nullptr) {
        bp_trans_log_error(log, error);
        drop(error);
    }
    if (e == nullptr) e = tr_send_eot(t);
    if (e == nullptr) e = tr_next(t);
    if (e != nullptr) {
        bp_trans_log_error(log, e);
        drop(e);
        return 2;
    }
    return 0;
}

// Without a session from bp_maint_trans_local_session nothing is run and the result is returned as
// that call left it, 1 if it didn't change it.
int bp_trans_delete_blob_half(const bp_server_session_call_t *call) {
    int result = 1;
    bp_session_handle_t *session = bp_maint_trans_local_session(call, BP_TRANSACTION_DELETE_BLOB, &result);
    return session != nullptr ? bp_trans_delete_blob_server(call->transaction, call->log, session) : result;
}

int bp_trans_defrag_half(const bp_server_session_call_t *call) {
    int result = 1;
    bp_session_handle_t *session = bp_maint_trans_local_session(call, BP_TRANSACTION_DEFRAG, &result);
    return session != nullptr ? bp_trans_defrag_server(call->transaction, call->log, session) : result;
}
