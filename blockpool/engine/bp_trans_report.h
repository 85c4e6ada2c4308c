// Report transactions' client halves: "Report" and "ReportSet" carry a
// generated report object, "BLOBReport" the BLOBs report in batches of up
// to 1000 rows, and "ConnectionsReport" the connection counts of the
// virtual servers (the server halves are blockpool/protocol/
// bp_trans_report_server.h). The handle operations run a report on a local
// session's Blockpool or send the transactions over a remote session.
//
// Invariants: a client half checks a reply before it sizes or copies
// anything from it (a BLOBReport reply holds N rows of 73 + T bytes, T the
// session's tag width; a connections report's count and lengths fit what
// its channels hold); a reply that does not is error 10021 and leaves the
// caller's outputs as they were. A remote BLOBs report prints every row of
// the pool once: each batch restarts at the last printed tag and skips the
// rows of that tag already printed.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "blockpool/store/maint/bp_report.h"
#include "blockpool/protocol/bp_trans_report_server.h"

struct bp_session_handle_t;
struct ml_error_stack;
struct ml_log;
struct o_stream;
struct transact_t;

// Handle operations.
ml_error_stack *bp_handle_report(bp_session_handle_t *session, ml_log *log, uint32_t type, bp_report_t *report);
// tag_text: upper- or lower-case hex of one tag, or empty for every BLOB.
ml_error_stack *bp_handle_blob_report(bp_session_handle_t *session, o_stream *stream, const char *tag_text,
                                      ml_log *log);
ml_error_stack *bp_handle_connections_report(bp_session_handle_t *session, o_stream *stream);

// "Report" client: fills report on success; on an error it keeps what it
// held.
ml_error_stack *bp_trans_report_client(transact_t *t, uint32_t type, bp_report_t *report);

// One "BLOBReport" batch as the client received it.
struct bp_blob_report_batch_t {
    std::vector<bp_report_blob_row_t> rows;
    uint64_t tag_length = 0;  // of the rows (the session's width)
    uint32_t creation_time = 0, upgrade_time = 0, open_time = 0, server_start_time = 0;
    std::string root;
};
// tag_width: the session's tag width, which every row must carry.
ml_error_stack *bp_trans_blob_report_client(transact_t *t, uint64_t tag_width, const std::string &start_tag,
                                            uint32_t skip, bp_blob_report_batch_t *out);
// The whole BLOBs report through BLOBReport batches: every BLOB, or the
// instances of filter when it is not empty.
ml_error_stack *bp_trans_blob_report_listing(transact_t *t, uint64_t tag_width, const std::string &filter,
                                             o_stream *stream);

struct bp_connections_record_t {
    std::string id;
    std::string name;
    uint32_t count = 0;
};
ml_error_stack *bp_trans_connections_report_client(transact_t *t, uint32_t *time,
                                                   std::vector<bp_connections_record_t> *records);
