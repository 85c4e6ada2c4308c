// The local branch for builds without local Blockpools (the plug-in's
// shared library): every entry answers engine error 7, so no session
// handle, transaction or Blockpool object is ever made. Transactions can
// therefore never exist here; their calls are internal-consistency
// failures.
#include "blockpool/engine/bp_handle.h"
#include "blockpool/engine/bp_handle_local.h"
#include "blockpool/engine/bp_local_store.h"
#include "blockpool/engine/bp_query.h"
#include "blockpool/store/local/bp_local_session.h"
#include "blockpool/store/local/bp_transaction.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"

namespace {

// Shared answer of the calls that need a live transaction or session. The create calls below
// always store NULL in their output, so a caller that gets here holds a pointer this build did not
// hand out. That is why the answer is an internal error and not "unsupported".
ml_error_stack *no_transaction() { return bp_handle_internal_error("No local transaction exists in this build."); }

}  // namespace

bool bp_handle_local_supported() { return false; }
void bp_local_store_install() {}
ml_error_stack *bp_handle_local_connect(bp_handle_t *, const char *) { return bp_handle_local_unsupported(); }
// Succeeds although nothing is closed. Connect refuses before it attaches anything to the handle,
// so a cleanup path may close regardless without gaining a second error.
ml_error_stack *bp_handle_local_close(bp_handle_t *, bool, ml_log *) { return nullptr; }
void bp_handle_local_release(bp_handle_t *) {}
bp_settings_t *bp_handle_local_settings(const bp_handle_t *) { return nullptr; }
ml_error_stack *bp_handle_create_blockpool(const char *, bp_settings_t *, ml_log *) {
    return bp_handle_local_unsupported();
}
ml_error_stack *bp_handle_open_local(bp_handle_t *, uint32_t, void *, ml_log *) {
    return bp_handle_local_unsupported();
}

// Clears the output first, so a caller that cleans up after the error finds no transaction. The
// pushed line adds the failed step on top of the refusal, giving a stack of two messages.
ml_error_stack *bp_transaction_create(bp_blockpool_t *, ml_log *, bp_transaction_t **out) {
    *out = nullptr;
    ml_error_stack *e = bp_handle_local_unsupported();
    ml_error_stack_push(e, "Error starting new transaction.");
    return e;
}
// Fails with the same two messages as bp_transaction_create, so callers see one wording whichever
// of the two they start from.
ml_error_stack *bp_local_session_create(bp_blockpool_t *, ml_log *, bp_local_session_t **out) {
    *out = nullptr;
    ml_error_stack *e = bp_handle_local_unsupported();
    ml_error_stack_push(e, "Error starting new transaction.");
    return e;
}
ml_error_stack *bp_local_session_finish(bp_local_session_t *, ml_log *) { return no_transaction(); }
// This accessor and the next answer NULL quietly, while the bp_transaction_get_ accessors below
// assert first.
bp_transaction_t *bp_local_session_transaction(const bp_local_session_t *) { return nullptr; }
bp_blockpool_t *bp_local_session_blockpool(const bp_local_session_t *) { return nullptr; }
void bp_local_session_add_statistics(bp_local_session_t *, ml_log *, uint32_t, int64_t) {}

// Fails for every pointer, NULL included, without looking at it. Calls that return no error stack
// depend on it to report misuse; the values they return afterwards matter only if ML_FAIL comes
// back.
void bp_transaction_check(const bp_transaction_t *) { ML_FAIL("No local transaction exists in this build."); }
ml_error_stack *bp_transaction_start_operation(bp_transaction_t *, ml_log *, uint32_t, uint32_t, uint32_t) {
    return no_transaction();
}
void bp_transaction_finish_operation(bp_transaction_t *t) { bp_transaction_check(t); }
bool bp_transaction_in_operation(const bp_transaction_t *t) {
    bp_transaction_check(t);
    return false;
}
// These three can report through their result, so they return the error directly and do not run
// the check.
ml_error_stack *bp_transaction_wait_for_access(bp_transaction_t *, ml_log *) { return no_transaction(); }
ml_error_stack *bp_transaction_commit(bp_transaction_t *, ml_log *) { return no_transaction(); }
ml_error_stack *bp_transaction_finish(bp_transaction_t *, ml_log *) { return no_transaction(); }
bp_blockpool_t *bp_transaction_get_blockpool(const bp_transaction_t *t) {
    bp_transaction_check(t);
    return nullptr;
}
void *bp_transaction_get_cluster_view(const bp_transaction_t *t) {
    bp_transaction_check(t);
    return nullptr;
}
void *bp_transaction_get_session_journal(const bp_transaction_t *t) {
    bp_transaction_check(t);
    return nullptr;
}
void *bp_transaction_get_user_data(const bp_transaction_t *t) {
    bp_transaction_check(t);
    return nullptr;
}
void bp_transaction_set_user_data(bp_transaction_t *t, void *) { bp_transaction_check(t); }

// The output pointer is cleared before the check, so it is defined whichever way the failure is
// reported. The unnamed uint32_t output is not written and keeps the caller's value.
ml_error_stack *bp_local_find_blob(bp_transaction_t *t, const void *, uint32_t, ml_log *, uint32_t *,
                                          void **blob_out) {
    *blob_out = nullptr;
    bp_transaction_check(t);
    return no_transaction();
}
ml_error_stack *bp_local_delete_blob(bp_transaction_t *t, ml_log *, const void *, uint32_t, bool, bool,
                                            bp_statistics_operation_t *) {
    bp_transaction_check(t);
    return no_transaction();
}
void *bp_local_retrieve_queue(bp_blockpool_t *) { return nullptr; }
ml_error_stack *bp_local_increment_references(bp_transaction_t *t, ml_log *, const void *, uint32_t, bool,
                                                     bool, bool, bp_statistics_operation_t *) {
    bp_transaction_check(t);
    return no_transaction();
}
// The whole result is zeroed before the failure, so no field carries over from an earlier query.
ml_error_stack *bp_query_blob(bp_transaction_t *t, ml_log *, const void *, uint64_t, bp_query_blob_result_t *out) {
    *out = bp_query_blob_result_t{};
    bp_transaction_check(t);
    return no_transaction();
}
ml_error_stack *bp_query_blob_length(bp_transaction_t *t, ml_log *, const void *, bool *found, uint64_t *length) {
    *found = false;
    *length = 0;
    bp_transaction_check(t);
    return no_transaction();
}
// bp_handle_retrieve_stream_create tests this NULL and turns it into the "unsupported" error, so
// callers must compare the table with NULL before they use an entry.
const bp_local_retrieve_ops_t *bp_handle_local_retrieve() { return nullptr; }
const bp_local_store_ops_t *bp_handle_local_store() { return nullptr; }
// Refuses as unsupported without checking the transaction, unlike the BLOB calls above.
ml_error_stack *bp_local_parsed_create(bp_transaction_t *, const void *, ml_log *, bp_store_parsed_t **out) {
    *out = nullptr;
    return bp_handle_local_unsupported();
}
// Does nothing, because bp_local_parsed_create never yields an object to free.
void bp_local_parsed_destroy(bp_store_parsed_t *, ml_log *) {}
