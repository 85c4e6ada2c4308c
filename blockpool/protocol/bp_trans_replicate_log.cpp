// The file replication log line; see the header.
#include "blockpool/protocol/bp_trans_replicate_log.h"

#include "common/network/clientsv.h"
#include "common/network/transact.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/rope.h"

// Writes one line for a replicated file and does nothing without a log; the peer text is a rope
// owned here, destroyed once the line is written.
void bp_trans_replicate_log_file(ml_log *log, transact_t *t, bool incoming, const char *path) {
    if (log == nullptr) return;
    rope *peer = cs_peer_text(tr_get_cs(t));
    ML_LOG(log, ml_log_level::Information, "Replicated file %s %s %s.", path, incoming ? "from" : "to",
           rope_data(peer));
    rope_destroy(peer);
}
