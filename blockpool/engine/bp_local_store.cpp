// The local store of this engine build: the store components of a local
// Blockpool and the cluster hooks of transactions (store/local), and the
// retrieve queue's reader, which finds the transaction of the session a
// read was queued for and reads the cluster through it.
#include "blockpool/engine/bp_local_store.h"

#include "blockpool/engine/bp_handle.h"
#include "blockpool/engine/bp_session_handle.h"
#include "blockpool/store/blob/bp_retrieve_queue_component.h"
#include "blockpool/store/local/bp_local_components.h"
#include "common/runtime/ml_error_stack.h"

namespace {

ml_error_stack *read_cluster(void *, bp_session_handle_t *session, uint32_t cluster, uint64_t queue_value,
                             bp_cluster_context_t *context, bp_retrieve_blocklet_t *records, uint64_t count,
                             ml_log *log) {
    bp_transaction_t *transaction = bp_session_handle_get_transaction(session);
    if (transaction == nullptr) return bp_handle_internal_error("Not a local session handle!");
    return bp_local_read_cluster(transaction, cluster, queue_value, context, records, count, log);
}

const bp_retrieve_queue_reader kReader = {read_cluster, nullptr};

}  // namespace

void bp_local_store_install() {
    bp_local_components_install();
    bp_retrieve_queue_component_set_reader(&kReader);
}
