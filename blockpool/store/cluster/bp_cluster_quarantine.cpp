// Quarantine captures of a cluster: the header as a whole header log entry
// (its 64-byte entry header left zero, the stored header after it) and, for
// a complete cluster, the body as it would be written (the used bytes,
// padded with 0xFE to OptimumBlockTransferSize). The cluster is not changed.
#include <string.h>

#include <string>
#include <vector>

#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_blocklets.h"
#include "common/containers/ml_quarantine.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"

namespace {

ml_error_stack *attach(ml_quarantine_event *event, ml_log *log, const std::string &name, const void *data,
                       uint64_t size) {
    ml_error_stack *e = ml_quarantine_event_attach(event, log, nullptr, name.c_str(), data, size);
    if (e != nullptr) ml_error_stack_push(e, "Error attaching %s to quarantine event.", name.c_str());
    return e;
}

}  // namespace

ml_error_stack *bp_cluster_quarantine(bp_cluster_t *cluster, ml_log *log, ml_quarantine_event *event,
                                      const char *prefix) {
    bp_cluster_check(cluster, ML_CHECK_QUICK);
    uint32_t number = bp_cluster_get_number(cluster);
    uint64_t size = bp_cluster_blocklets_serialised_size(cluster->settings, cluster->states);
    std::vector<uint8_t> entry(size, 0);
    bp_cluster_serialise_header(cluster, entry.data() + (BP_CLUSTER_ENTRY_TABLE_OFFSET - BP_CLUSTER_SUMMARY_SIZE));
    ml_error_stack *e = attach(event, log, std::string(prefix) + " cluster header " + std::to_string(number),
                               entry.data(), entry.size());
    if (e != nullptr || !bp_cluster_is_complete(cluster)) return e;
    uint64_t unit = cluster->transfer_size == 0 ? 1 : cluster->transfer_size;
    uint64_t used = cluster->used_length;
    std::vector<uint8_t> body((used + unit - 1) / unit * unit, BP_CLUSTER_FILL);
    if (used != 0) memcpy(body.data(), cluster->body->data, used);
    return attach(event, log, std::string(prefix) + " cluster body " + std::to_string(number), body.data(),
                  body.size());
}
