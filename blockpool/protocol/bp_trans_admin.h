// Server administration transactions, both halves: FailureSet and
// FailureUnSet, Flush, ServerSet, ServerGet and ServerReopenLogs, SetSettings,
// Status (the observation sets of the connections to the same virtual
// server; one whose transport has failed is left out, the report goes on)
// and Terminate (end other connections of the same virtual server). The
// dispatcher runs Terminate, ServerSet, FailureSet and FailureUnSet only
// for clients that may administer the server (bp_server.h).
//
// ServerSet texts are checked item by item on both sides; the client checks
// without applying, so a malformed text never reaches the server. A client
// may never change INIFilePath through SetSettings. Client halves answer an
// error stack (transport failures as 10021 with "Network connection lost.");
// server halves answer 0, 1 or 2 as the dispatcher expects.
#pragma once

#include <stdint.h>

struct array;
struct bp_config_vserver_t;
struct bp_connection_t;
struct bp_server_t;
struct bp_settings_array_t;
namespace bp {
class PoolHandle;
class StoreSession;
}  // namespace bp
struct ml_error_stack;
struct ml_log;
struct transact_t;

constexpr uint32_t BP_SERVER_SET_MAX_CLIENTS = 1500;
constexpr uint32_t BP_FLUSH_MASK_MAX = 2047;

ml_error_stack *bp_trans_failure_set_client(transact_t *t, const char *list);
ml_error_stack *bp_trans_failure_unset_client(transact_t *t);
ml_error_stack *bp_trans_flush_client(transact_t *t, uint32_t mask, bool empty_caches);
ml_error_stack *bp_trans_server_set_client(transact_t *t, const char *master_text,
                                           const char *vserver_text);
ml_error_stack *bp_trans_server_get_client(transact_t *t, char **text, bool flag);
ml_error_stack *bp_trans_server_reopen_logs_client(transact_t *t);
ml_error_stack *bp_trans_set_settings_client(transact_t *t, const bp_settings_array_t *settings);
// receiver: an array of ml_observe pointers; one set is appended per
// connection reported.
ml_error_stack *bp_trans_status_client(transact_t *t, array *receiver);
ml_error_stack *bp_trans_terminate_client(transact_t *t, uint64_t connection_id);

int bp_trans_failure_set_server(transact_t *t, ml_log *log);
int bp_trans_failure_unset_server(transact_t *t, ml_log *log);
int bp_trans_flush_server(transact_t *t, ml_log *log, bp::StoreSession *session);
int bp_trans_server_set_server(transact_t *t, ml_log *log, bp_server_t *server,
                               bp_config_vserver_t *vserver);
int bp_trans_server_get_server(transact_t *t, ml_log *log);
int bp_trans_server_reopen_logs_server(transact_t *t, ml_log *log, bp_server_t *server);
// handle: the Blockpool the connection opened (NULL when Open failed).
int bp_trans_set_settings_server(transact_t *t, ml_log *log, bp::PoolHandle *handle);
int bp_trans_status_server(transact_t *t, ml_log *log, bp_server_t *server,
                           bp_connection_t *connection);
int bp_trans_terminate_server(transact_t *t, ml_log *log, bp_server_t *server,
                              bp_connection_t *connection);

// server and log may be NULL when not applying.
ml_error_stack *bp_trans_server_set_apply(const char *text, bp_server_t *server, ml_log *log,
                                          bool apply);
ml_error_stack *bp_trans_server_set_apply_vserver(const char *text, bp_config_vserver_t *vserver,
                                                  ml_log *log, bool apply);
ml_error_stack *bp_trans_status_receive(transact_t *t, array *receiver);
