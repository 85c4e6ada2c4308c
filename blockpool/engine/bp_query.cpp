// BLOB queries by session type: QueryBLOB and QueryBLOBLength on a remote
// server (the full query standing in for the length query on a server
// without it); a local session asks its transaction's BLOB tree
// (bp_query_blob and bp_query_blob_length live with the local store).
#include "blockpool/engine/bp_query.h"

#include "blockpool/engine/bp_handle.h"
#include "blockpool/engine/bp_client.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/engine/bp_session_handle.h"
#include "blockpool/protocol/bp_trans_query.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"

// Answers BLOB queries for both kinds of session, choosing the route from the session's type on
// each call. A remote session sends the request over its client's transaction, while any other
// type goes to the local query with the session's own transaction. Outputs are reset before
// anything can fail, so a caller never reads stale values. The length query can fall back on the
// full query, which makes the two answers agree on what counts as a missing BLOB.
ml_error_stack *bp_handle_query_blob(bp_session_handle_t *session, ml_log *log, const void *tag,
                                     uint64_t tag_length, bp_query_blob_result_t *out) {
    *out = bp_query_blob_result_t{};
    if (bp_session_handle_get_type(session) != BP_SESSION_HANDLE_TYPE_REMOTE)
        return bp_query_blob(bp_session_handle_get_transaction(session), log, tag, tag_length, out);
    // The reply is gathered in a local and copied out only on success, so a transaction that fails
    // halfway leaves *out in its reset state.
    bp_query_blob_result_t r;
    ml_error_stack *e = bp_trans_query_blob_client(bp_client_get_transaction(bp_session_handle_get_client(session)),
                                                   static_cast<const uint8_t *>(tag), tag_length, &r.references,
                                                   &r.length, r.values, &r.last);
    if (e == nullptr) *out = r;
    return e;
}

ml_error_stack *bp_handle_query_blob_length(bp_session_handle_t *session, ml_log *log, const void *tag,
                                            bool *found, uint64_t *length) {
    *found = false;
    *length = 0;
    if (bp_session_handle_get_type(session) != BP_SESSION_HANDLE_TYPE_REMOTE)
        return bp_query_blob_length(bp_session_handle_get_transaction(session), log, tag, found, length);
    // The caller passes no tag length, so the session's is used; the tag buffer must hold at least
    // that many bytes.
    const uint64_t width = bp_session_handle_get_tag_length(session);
    if (bp_session_handle_has_feature(session, BP_SERVER_FEATURES_QUERY_BLOB_LENGTH))
        return bp_trans_query_blob_length_client(bp_client_get_transaction(bp_session_handle_get_client(session)),
                                                 static_cast<const uint8_t *>(tag), width, found, length);
    // A missing BLOB is a successful reply with zero references, not an error, so found has to
    // come from the count: 1 reference and length 70000 give true and 70000, while 0 and 0 give
    // false and 0.
    bp_query_blob_result_t r;
    ml_error_stack *e = bp_handle_query_blob(session, log, tag, width, &r);
    if (e != nullptr) return e;
    *found = r.references != 0;
    *length = r.length;
    return nullptr;
}
