// Report transactions' server halves: "Report" and "ReportSet" carry a
// report the store's maintenance generated ("Report" asked before any
// session, as by an administrator whose open the pool refused, carries
// what needs no pool: the pool's directory, the server's start, the running
// program's version and build date and the pool's fence record as this
// process keeps it), "BLOBReport" the BLOBs report
// in batches of up to 1000 rows, and "ConnectionsReport" the connection
// counts of the virtual servers.
//
// Invariants: a server half reads at most 255 bytes of a name and 32 of a
// tag, and answers every request with its reply error and EOT, or returns
// 2 when the connection failed.
#pragma once

#include <stdint.h>

#include "blockpool/store/base/bp_store_maintenance.h"

struct bp_config_t;
struct bp_server_session_call_t;
namespace bp {
class StoreSession;
}
struct ml_log;
struct transact_t;

// Rows per BLOBReport batch and the bytes of a row besides its tag.
constexpr uint32_t BP_BLOB_REPORT_BATCH = 1000;
constexpr uint32_t BP_BLOB_REPORT_ROW_FIXED = 73;

// Server halves on the connection's store session; server_start is the
// server's start as a packed date-time. set: 0 "Report", 1 "ReportSet".
// may_list false: a client that may not list the pool, whose errors name
// no tag (bp_maint_server_without_tags).
int bp_trans_report_server(transact_t *t, ml_log *log, bp::StoreMaintenance *maintenance,
                           bp::StoreSession *session, uint32_t server_start, int set, bool may_list = true);
int bp_trans_blob_report_server(transact_t *t, ml_log *log, bp::StoreMaintenance *maintenance,
                                bp::StoreSession *session, uint32_t server_start);
int bp_trans_connections_report_server(transact_t *t, ml_log *log, bp_config_t *config);
// "Report" with no session on the pool at root (its directory).
int bp_trans_report_unopened_server(transact_t *t, ml_log *log, const char *root, uint32_t server_start);

// The dispatcher's halves for rows 2, 12, 36 and 48.
int bp_trans_blob_report_half(const bp_server_session_call_t *call);
int bp_trans_report_half(const bp_server_session_call_t *call);
int bp_trans_report_set_half(const bp_server_session_call_t *call);
int bp_trans_connections_report_half(const bp_server_session_call_t *call);
