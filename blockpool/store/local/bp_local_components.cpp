// The store components of a local Blockpool and the cluster read of a
// transaction (see the header).
#include "blockpool/store/local/bp_local_components.h"

#include "blockpool/core/bp_blockpool.h"
#include "blockpool/parse/bp_pattern_component.h"
#include "blockpool/store/blob/bp_blob_tree_component.h"
#include "blockpool/store/blob/bp_retrieve_queue_component.h"
#include "blockpool/store/cluster/bp_cluster_component.h"
#include "blockpool/store/cluster/bp_cluster_view.h"
#include "blockpool/store/index/bp_index_component.h"
#include "blockpool/store/index/bp_matcher_repair_index.h"
#include "blockpool/store/local/bp_local_session.h"
#include "blockpool/store/local/bp_transaction.h"
#include "blockpool/store/maint/bp_retrieve_blocklets.h"
#include "blockpool/store/maint/bp_verify_component.h"
#include "blockpool/core/bp_error.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"

namespace {

// Connects transactions, pools and the retrieve queue to the store code by registering tables of
// functions and components. After the install, a queued read comes back through read_cluster,
// which turns the session token into a transaction and reads the cluster through that
// transaction's view. The tables are registered by address, so they have static storage. The
// install has to run before a pool opens.
const bp_transaction_cluster_hooks kTransactionHooks = {
    bp_cluster_transaction_journal_hooks,
    bp_cluster_transaction_create_view,
    bp_cluster_transaction_flush_view,
    bp_cluster_transaction_destroy_view,
};

// Keeps no state of its own: the first argument is ignored and the transaction is found from the
// token. The transaction must stay alive until its queued reads are done, as its cluster view is
// used here.
ml_error_stack *read_cluster(void *, bp_session_handle_t *token, uint32_t cluster, uint64_t queue_value,
                             bp_cluster_context_t *context, bp_retrieve_blocklet_t *records, uint64_t count,
                             ml_log *log) {
    bp_transaction_t *transaction = bp_local_session_transaction(bp_local_session_of_token(token));
    // Reached for a token that leads to no transaction. The assertion reports the mistake, and the
    // returned error keeps the read from going on with a null transaction.
    if (transaction == nullptr) {
        ML_FAIL("Not a local session handle!");
        return ml_error_stack_create(BP_ERROR_INTERNAL, "Not a local session handle!");
    }
    return bp_local_read_cluster(transaction, cluster, queue_value, context, records, count, log);
}

const bp_retrieve_queue_reader kReader = {read_cluster, nullptr};

}  // namespace

// Fills one slot per component and adds the transaction hooks and the queue's reader. The same
// static tables are set on each call, so repeating it changes nothing.
void bp_local_components_install() {
    bp_transaction_set_cluster_hooks(&kTransactionHooks);
    bp_blockpool_set_component(BP_COMPONENT_INDEX, &bp_index_component);
    bp_blockpool_set_component(BP_COMPONENT_BLOCKLET_EXTRACTOR, &bp_blocklet_extractor_component);
    bp_blockpool_set_component(BP_COMPONENT_CLUSTER_CACHE, &bp_cluster_cache_component);
    bp_blockpool_set_component(BP_COMPONENT_BLOB_TREE, &bp_blob_tree_component);
    bp_blockpool_set_component(BP_COMPONENT_BLOCKLET_PARSER, &bp_pattern_component);
    bp_blockpool_set_component(BP_COMPONENT_RETRIEVE_QUEUE, &bp_retrieve_queue_component);
    bp_blockpool_set_component(BP_COMPONENT_WORK_QUEUE, &bp_work_queue_component);
    bp_blockpool_set_component(BP_COMPONENT_VERIFY_SCRUB, &bp_verify_scrub_component);
    // Without a reader the queue could accept reads but would have no way to reach a cluster
    // through a session.
    bp_retrieve_queue_component_set_reader(&kReader);
}

ml_error_stack *bp_local_read_cluster(bp_transaction_t *transaction, uint32_t cluster, uint64_t queue_value,
                                      bp_cluster_context_t *context, bp_retrieve_blocklet_t *records, uint64_t count,
                                      ml_log *log) {
    bp_blockpool_t *pool = bp_transaction_get_blockpool(transaction);
    auto *view = static_cast<bp_cluster_view_t *>(bp_transaction_get_cluster_view(transaction));
    // Filled by position: index, statistics, hash width. Like the repair index below, it lives on
    // this stack frame, so both last just for this one read.
    const bp_blocklet_matcher_context_t matcher{bp_blockpool_get_index(pool), bp_blockpool_get_statistics(pool),
                                                bp_blockpool_get_hash_width(pool)};
    bp::MatcherRepairIndex index(&matcher, view, log);
    return bp_retrieve_blocklets_read_cluster(&index, cluster, queue_value, context, view, records, count, log);
}
