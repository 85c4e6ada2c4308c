// The server's file replication halves over a connection's remote client:
// WriteFile and ReplicateBLOBV2 by transaction id. The V2 half takes the
// local side from the connection (its store session, the
// virtual server's LocalFileRoot, the cancel flag, whether the client is on
// the server's own address) and the remote side from the remote client
// that RemoteConnect left (its transaction, link compression and whether
// the other server announced ReplicateBLOBV2).
#pragma once

struct bp_server_halves_t;
struct bp_server_session_call_t;

int bp_trans_replicate_blob_v2_half(const bp_server_session_call_t *call);
// Installs WriteFile and ReplicateBLOBV2.
void bp_replicate_file_install(bp_server_halves_t *halves);
