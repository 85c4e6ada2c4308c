// Open, Close, TransactionStart and TransactionFinish: opening the selected
// virtual server's Blockpool (through the server access) and handing its
// settings to the client, closing it, and the session handle that brackets
// a client's stores and retrieves.
//
// The client checks the received settings before anything is sized from
// them: blocklet lengths by the settings rules for the Flex5 and MD5
// parsers and a mean of 64 B to 1 MiB for the others, a BLOB tag width of 1
// to 32 bytes, and store and retrieve buffer sizes of at most 1 GiB; a
// violation fails Open with error 9.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

struct bp_config_vserver_t;
struct bp_server_access_t;
struct bp_settings_t;
namespace bp {
class PoolHandle;
class StoreSession;
}  // namespace bp
struct ml_error_stack;
struct ml_log;
struct transact_t;

constexpr int64_t BP_OPEN_BUFFER_LIMIT = int64_t(1) << 30;

// compression_set: in, the caller's set; out, the server's set.
ml_error_stack *bp_trans_open_client(transact_t *t, uint32_t mode, bp_settings_t *settings,
                                     uint32_t *settings_count, uint64_t *compression_set,
                                     std::string *directory);
int bp_trans_open_server(transact_t *t, ml_log *log, const bp_config_vserver_t *vserver,
                         bp_server_access_t *access, bp::PoolHandle **handle);
int bp_trans_close_server(transact_t *t, ml_log *log, const bp_config_vserver_t *vserver,
                          bp_server_access_t *access);

ml_error_stack *bp_trans_transaction_start_client(transact_t *t);
ml_error_stack *bp_trans_transaction_finish_client(transact_t *t);
// True when an error was replied.
bool bp_trans_transaction_start_server(transact_t *t, ml_log *log, bp_server_access_t *access,
                                       const bp_config_vserver_t *vserver,
                                       std::unique_ptr<bp::StoreSession> *session);
bool bp_trans_transaction_finish_server(transact_t *t, ml_log *log, bp_server_access_t *access,
                                        const bp_config_vserver_t *vserver,
                                        std::unique_ptr<bp::StoreSession> *session);
