// BLOB delete and sub-tree defragmentation: handle operations and the
// client halves of "DeleteBLOB" and "defrag".
#include "blockpool/engine/bp_trans_delete.h"

#include <string>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/engine/bp_client.h"
#include "blockpool/engine/bp_handle.h"
#include "blockpool/engine/bp_session_handle.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/protocol/bp_trans.h"
#include "blockpool/protocol/bp_trans_query.h"
#include "blockpool/store/blob/bp_delete_blob.h"
#include "blockpool/store/local/bp_local_blob.h"
#include "blockpool/store/local/bp_local_runners.h"
#include "common/network/transact.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_observe.h"

namespace {

ml_error_stack *lost(transact_t *t, ml_error_stack *e) {
    ml_error_stack_drop(e);
    return bp_trans_exception_error(t);
}

ml_error_stack *invalid_type() { return bp_handle_internal_error("Invalid handle type!"); }


}  // namespace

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
        return bp_session_handle_delete_blob(session, log, request->tag, 0, request->no_compaction != 0,
                                             request->wait != 0, statistics);
    case BP_SESSION_HANDLE_TYPE_REMOTE:
        return bp_trans_delete_blob_all_client(bp_session_handle_get_client(session), request, statistics);
    default:
        return invalid_type();
    }
}

ml_error_stack *bp_handle_defrag(bp_session_handle_t *session, ml_log *log, uint32_t sub_tree) {
    switch (bp_session_handle_get_type(session)) {
    case BP_SESSION_HANDLE_TYPE_LOCAL:
        return bp_local_defrag(bp_session_handle_get_local(session), log, sub_tree);
    case BP_SESSION_HANDLE_TYPE_REMOTE:
        return bp_trans_defrag_client(bp_client_get_transaction(bp_session_handle_get_client(session)), sub_tree);
    default:
        return invalid_type();
    }
}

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
    return bp_trans_delete_blob_exchange(bp_client_get_transaction(client), bp_client_get_server_features(client), all,
                                         request, settings != nullptr ? bp_settings_get_tag_width(settings) : 0,
                                         statistics);
}

ml_error_stack *bp_trans_delete_blob_exchange(transact_t *t, const bp_server_features_t *features, bool all,
                                              const bp_delete_request_t *request, uint64_t tag_width,
                                              bp_statistics_operation_t *statistics) {
    const bool offered =
        features != nullptr && bp_server_features_has(features, BP_SERVER_FEATURES_DELETE_OPERATION_STATISTICS);
    bp_statistics_operation_init(statistics);
    ml_error_stack_drop(tr_write_string_eoc(t, 0, "DeleteBLOB"));
    if (tag_width != 0) ml_error_stack_drop(tr_write(t, 1, request->tag, tag_width));
    ml_error_stack_drop(tr_send_eoc(t, 1));
    ml_error_stack_drop(tr_write_u32(t, 2, all ? 0 : request->amount));
    ml_error_stack_drop(tr_send_eoc(t, 2));
    ml_error_stack_drop(tr_write_string_eoc(t, 3, request->no_compaction != 0 ? "Yes" : "No"));
    ml_error_stack_drop(tr_write_string_eoc(t, 4, request->wait != 0 ? "Yes" : "No"));
    ml_error_stack *e = tr_send_eot(t);
    if (e == nullptr) e = tr_wait_eot(t);
    if (e != nullptr) return lost(t, e);
    ml_error_stack *result = bp_trans_receive_error(t, 0, 1);
    if (result == nullptr && offered && tr_available(t, 2) > 23) {
        uint64_t v[3] = {0, 0, 0};
        for (int i = 0; i < 3 && e == nullptr; ++i) e = tr_read_u64(t, 2, &v[i]);
        if (e != nullptr) return lost(t, e);
        bp_statistics_operation_set(statistics, v[0], v[1], v[2]);
    }
    e = tr_next(t);
    if (e != nullptr) {
        ml_error_stack_drop(result);
        return lost(t, e);
    }
    return result;
}

ml_error_stack *bp_trans_defrag_client(transact_t *t, uint32_t sub_tree) {
    ml_error_stack *e = tr_write_string_eoc(t, 0, "defrag");
    if (e == nullptr) e = tr_write_u32(t, 1, sub_tree);
    if (e == nullptr) e = tr_send_eoc(t, 1);
    if (e == nullptr) e = tr_send_eot(t);
    if (e == nullptr) e = tr_wait_eot(t);
    if (e != nullptr) return lost(t, e);
    ml_error_stack *result = nullptr;
    e = bp_trans_read_error_record(t, 0, &result);
    if (e != nullptr) return e;
    e = tr_next(t);
    if (e != nullptr) {
        ml_error_stack_drop(result);
        return lost(t, e);
    }
    return result;
}
