// The file replication halves over a connection's remote client; see the
// header.
#include "blockpool/engine/bp_replicate_file.h"

#include <string.h>

#include "blockpool/engine/bp_client.h"
#include "blockpool/protocol/bp_config.h"
#include "blockpool/protocol/bp_host_path.h"
#include "blockpool/protocol/bp_server.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/protocol/bp_trans_replicate_blob_v2.h"
#include "blockpool/protocol/bp_trans_write_file.h"
#include "common/network/clientsv.h"
#include "common/network/transact.h"

// Gathers what a V2 replication needs from the server's session call and hands it to the
// protocol's server routine, whose result it returns. The local side and the remote side are
// filled separately, and whatever the call lacks keeps its default. Both structures live on this
// stack frame, so they are valid only until the routine returns. The installer makes the half
// reachable by transaction id.
int bp_trans_replicate_blob_v2_half(const bp_server_session_call_t *call) {
    bp_host_path_policy_t policy;
    const bp_config_vserver_t *v = call->vserver;
    // An unset or empty LocalFileRoot leaves the policy's default root. Otherwise the policy
    // borrows the configuration's text, which must outlive the call.
    if (v != nullptr && v->local_file_root.set && !v->local_file_root.text.empty())
        policy.root = v->local_file_root.text.c_str();
    bp_write_file_local_t local;
    local.session = call->session;
    local.policy = &policy;
    local.cancel = call->connection != nullptr ? &call->connection->cancel : nullptr;
    bp_replicate_v2_remote_t remote;
    auto *client = static_cast<bp_client_t *>(call->connection != nullptr ? call->connection->remote_client : nullptr);
    // A missing or disconnected remote client is not refused here; remote simply stays at its
    // defaults.
    if (client != nullptr && bp_client_is_connected(client)) {
        remote.connection.t = bp_client_get_transaction(client);
        remote.connection.link_compression = bp_client_get_compression_method(client);
        remote.replicate_blob_v2 =
            bp_server_features_has(bp_client_get_server_features(client), BP_SERVER_FEATURES_REPLICATE_BLOB_V2);
    }
    cs_t *cs = tr_get_cs(call->transaction);
    const char *here = cs_get_local_address(cs);
    const char *there = cs_get_remote_address(cs);
    const bool local_client = here != nullptr && there != nullptr && *here != '\0' && strcmp(here, there) == 0;
    return bp_trans_replicate_blob_v2_server(call->transaction, call->log, &local, &remote, local_client);
}

// Only these two table entries are overwritten, so halves installed under other ids stay in place.
void bp_replicate_file_install(bp_server_halves_t *halves) {
    halves->by_id[BP_TRANSACTION_WRITE_FILE] = bp_trans_write_file_server_half;
    halves->by_id[BP_TRANSACTION_REPLICATE_BLOB_V2] = bp_trans_replicate_blob_v2_half;
}
