// Report transactions' server halves (see the header).
#include "blockpool/protocol/bp_trans_report_server.h"

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_misc.h"
#include "blockpool/core/bp_settings_array.h"
#include "blockpool/protocol/bp_config.h"
#include "blockpool/protocol/bp_maint_server.h"
#include "blockpool/protocol/bp_server.h"
#include "blockpool/protocol/bp_trans.h"
#include "common/network/transact.h"
#include "common/runtime/datetime.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_observe.h"
#include "common/runtime/ml_byte_order.h"
#include "common/runtime/param.h"

namespace {

// Serves the pool report, the BLOB report and the connections report. Each server half waits for
// the end of the client's request, reads bounded fields, gathers its data, writes the reply
// channels and the status, and finishes; it returns 0 to keep the connection and 2 to end it.
// Errors of single channel writes are dropped, so the result rests on the wait and the finish. One
// sender lays out both report forms by shifting channel numbers. The dispatcher halves at the end
// find the maintenance object and fill in the arguments.
constexpr uint64_t NAME_LIMIT = 255;
// Size of the buffer for a start tag; a longer field is refused without being read.
constexpr uint32_t TAG_LIMIT = 32;
// An error with this code is logged and dropped, and no status reply is written for it.
constexpr uint32_t TRANSACTION_PACKAGE_ERROR = 50004;

// Exactly a u32 on a channel.
bool read_exact_u32(transact_t *t, uint16_t channel, uint32_t *v) {
    uint8_t b[4];
    // A field of three or five bytes is refused and *v keeps its value. The bytes are big-endian:
    // 00 00 01 02 gives 258.
    if (tr_available(t, channel) != 4 || tr_read(t, channel, b, 4) != 4) return false;
    *v = uint32_t(ml_load_be_n(b, 4));
    return true;
}

std::string read_name(transact_t *t, uint16_t channel) {
    // Longer names are cut at 255 bytes. The buffer is not terminated, so the string is built from
    // the returned length.
    char bytes[NAME_LIMIT];
    return std::string(bytes, size_t(tr_read(t, channel, bytes, sizeof bytes)));
}

// Matches the whole name, including case; on false *type is left as it was.
bool type_of_wire_name(const std::string &name, uint32_t *type) {
    static const struct {
        const char *name;
        uint32_t type;
    } kNames[] = {{"Sum", BP_REPORT_SUMMARY}, {"Quick", BP_REPORT_QUICK}, {"IndexTree", BP_REPORT_INDEX},
                  {"Settings", BP_REPORT_SETTINGS}, {"Full", BP_REPORT_FULL}, {"Stats", BP_REPORT_STATS}};
    for (const auto &n : kNames) {
        if (name == n.name) {
            *type = n.type;
            return true;
        }
    }
    return false;
}

// One report row as the wire carries it.
void encode_row(const bp_report_blob_row_t &row, uint64_t width, uint8_t *b) {
    // Clears the fixed part first, because bytes 28 to 43 are not stored below and would otherwise
    // send leftovers of the buffer.
    memset(b, 0, BP_BLOB_REPORT_ROW_FIXED);
    ml_store_be_n(b + 0, width, 4);
    ml_store_be_n(b + 4, row.position, 8);
    ml_store_be_n(b + 12, row.blob_references, 4);
    ml_store_be_n(b + 16, row.blocklet_references, 4);
    ml_store_be_n(b + 20, row.length, 8);
    ml_store_be_n(b + 44, row.blocklets, 8);
    ml_store_be_n(b + 52, row.unique_clusters, 4);
    ml_store_be_n(b + 56, row.start_cluster, 4);
    ml_store_be_n(b + 60, row.end_cluster, 4);
    ml_store_be_n(b + 64, row.sequence, 8);
    // Only the low eight bits of the flags fit in the row.
    b[72] = uint8_t(row.flags);
    // The tag follows the fixed part directly. The caller has checked that row.tag_length equals
    // width, which bounds this copy.
    memcpy(b + BP_BLOB_REPORT_ROW_FIXED, row.tag, size_t(width));
}

// Writes a generated report on the reply's channels (set: "ReportSet"'s
// layout).
void send_report(transact_t *t, const bp::Report *report, uint32_t server_start_time, int set, uint32_t type) {
    const char *text = report->root.c_str();
    // Moves the body up two channels for a set: the root text goes from 2 to 4, the fields from 3
    // to 5, the settings from 5 to 7. The times move by half of it, from 8 to 9.
    const uint16_t base = set != 0 ? 2 : 0;
    if (set != 0) {
        // These two channels are free only in the shifted layout; the second carries the length of
        // the root text sent on channel 4.
        ml_error_stack_drop(tr_write_u32(t, 2, 1));
        ml_error_stack_drop(tr_write_u32(t, 3, uint32_t(strlen(text))));
    }
    ml_error_stack_drop(tr_write_string(t, uint16_t(2 + base), text));
    // Four values share one channel, so the receiver can tell them apart only by this order.
    for (uint32_t v : {report->creation_time, report->upgrade_time, report->open_time, server_start_time})
        ml_error_stack_drop(tr_write_u32(t, uint16_t(8 + base / 2), v));
    ml_error_stack_drop(bp_trans_write_u64_array(t, uint16_t(3 + base), report->fields, BP_REPORT_FIELD_COUNT));
    std::vector<uint64_t> values(report->statistics, report->statistics + BP_REPORT_STATISTIC_COUNT);
    ml_error_stack_drop(bp_trans_write_u64_array(t, uint16_t(4 + base), values.data(), BP_REPORT_STATISTIC_COUNT));
    ml_error_stack_drop(bp_settings_array_send(report->settings, t, uint16_t(5 + base)));
    values.assign(report->states, report->states + BP_REPORT_STATE_COUNT);
    ml_error_stack_drop(bp_trans_write_u64_array(t, uint16_t(6 + base), values.data(), BP_REPORT_STATE_COUNT));
    // Limited to the plain layout, because in a set channel 7 already carries the settings.
    if (set == 0 && type == BP_REPORT_INDEX) ml_error_stack_drop(tr_write_u32(t, 7, 0));
    // The pool's fence record, only when it has one (a client that knows
    // no channel 12 reads past it).
    if (!report->fences.empty()) {
        // The pointer object takes any write error and releases it at the end of the block.
        ml::ErrorStackPtr sent(tr_write_string(t, 12, report->fences.c_str()));
    }
    // The pool's room, likewise on a channel of its own.
    if (!report->room.empty()) {
        ml::ErrorStackPtr sent(tr_write_string(t, 13, report->room.c_str()));
    }
}

}  // namespace

int bp_trans_report_server(transact_t *t, ml_log *log, bp::StoreMaintenance *maintenance,
                           bp::StoreSession *session, uint32_t server_start, int set, bool may_list) {
    ml_error_stack *e = tr_wait_eot(t);
    if (e != nullptr) {
        ml_error_stack_drop(e);
        return 2;
    }
    auto report = std::make_unique<bp::Report>();
    uint32_t server_start_time = 0;
    const std::string name = read_name(t, 1);
    ml_observe *observe = tr_get_observe(t);
    // The entry belongs to this one request and is removed again before returning.
    if (observe != nullptr) ml_observe_set(observe, "Report Type", name.c_str());
    uint32_t type = 0;
    ml_error_stack *error = nullptr;
    if (!type_of_wire_name(name, &type)) {
        error = ml_error_stack_create(BP_ERROR_UNSUPPORTED,
                                      "The server received an unknown report type. Try upgrading the server.");
    } else {
        // release() hands the error over to the raw pointer, which the reply or the drop below
        // then disposes of.
        error = maintenance->report(session, log, type, report.get()).release();
        server_start_time = server_start;
        // The sender passes the settings on without checking them, so a report that came without
        // any gets a newly created array.
        if (error == nullptr && report->settings == nullptr) report->settings = bp_settings_array_create();
    }
    // The body goes out ahead of the status, and only for a report that succeeded.
    if (error == nullptr) send_report(t, report.get(), server_start_time, set, type);
    if (error != nullptr && uint32_t(ml_error_stack_code(error)) == TRANSACTION_PACKAGE_ERROR) {
        bp_trans_log_error(log, error);
        ml_error_stack_drop(error);
    } else {
        // Logged whole; a client that may not list the pool receives no tag.
        if (error != nullptr && !may_list) {
            // The order matters: the full text is logged first, then the tags are taken out, and
            // the reply gets no log so that the shortened text is not logged as well.
            bp_trans_log_error(log, error);
            error = bp_maint_server_without_tags(error, maintenance->tag_width(session));
            bp_trans_server_reply(t, nullptr, error);
        } else {
            bp_trans_server_reply(t, log, error);
        }
    }
    // Kept in a variable so that the observation entry is removed whether or not the finish
    // succeeded.
    const bool finished = bp_trans_server_finish(t);
    if (observe != nullptr) ml_error_stack_drop(ml_observe_remove(observe, "Report Type"));
    return finished ? 0 : 2;
}

int bp_trans_blob_report_server(transact_t *t, ml_log *log, bp::StoreMaintenance *maintenance,
                                bp::StoreSession *session, uint32_t server_start) {
    const uint64_t width = maintenance->tag_width(session);
    // Rows have a fixed stride, the fixed part plus one tag of the pool's width; the client needs
    // the same width to split them.
    const uint64_t row_size = BP_BLOB_REPORT_ROW_FIXED + width;
    std::vector<uint8_t> buffer(size_t(BP_BLOB_REPORT_BATCH * row_size));
    ml_error_stack *e = tr_wait_eot(t);
    if (e != nullptr) {
        ml_error_stack_drop(e);
        return 2;
    }
    uint8_t start[TAG_LIMIT];
    // A field over 32 bytes is not read and counts as 33, which fails the width comparison below
    // for tags of up to 32 bytes.
    const uint64_t start_length = tr_available(t, 1) > TAG_LIMIT ? TAG_LIMIT + 1 : tr_read(t, 1, start, TAG_LIMIT);
    uint32_t skip = 0;
    // A missing or wrongly sized skip is not an error; it counts as 0.
    const bool has_skip = read_exact_u32(t, 2, &skip);
    ml_error_stack *error = nullptr;
    uint32_t rows = 0;
    // An empty start tag is accepted and passed on as an empty vector; any other length must equal
    // the pool's width exactly.
    if (start_length != 0 && start_length != width) {
        error = ml_error_stack_create(BP_ERROR_TAG_LENGTH,
                                      "The specified tag was an incorrect length. Expected %lu characters.",
                                      (unsigned long)width);
    } else {
        bp::BlobReportRequest request;
        request.start.assign(start, start + start_length);
        request.skip = has_skip ? skip : 0;
        request.maximum = BP_BLOB_REPORT_BATCH;
        std::vector<bp_report_blob_row_t> found;
        error = maintenance->blob_report(session, log, tr_get_observe(t), request, &found).release();
        for (const bp_report_blob_row_t &row : found) {
            // The first bound keeps the writes inside the buffer even if more rows come back than
            // requested. A row with another tag length would break the stride, so it and the rows
            // after it are left out.
            if (rows == BP_BLOB_REPORT_BATCH || row.tag_length != width) break;
            // Row n starts at n times row_size, so the third row begins at 2 * row_size.
            encode_row(row, width, buffer.data() + size_t(rows) * row_size);
            ++rows;
        }
    }
    if (error != nullptr) ml_error_stack_push(error, "Error analysing BLOBs report.");
    // Here the status is written before the data channels, and the dates and row count follow even
    // after an error.
    bp_trans_server_reply(t, log, error);
    bp::PoolDates dates;
    maintenance->pool_dates(session, &dates);
    ml_error_stack_drop(tr_write_string(t, 4, dates.root.c_str()));
    ml_error_stack_drop(tr_write_u32(t, 3, rows));
    // Creation, upgrade, open and server start time, told apart on the channel by order alone.
    for (uint32_t v : {dates.creation_time, dates.upgrade_time, dates.open_time, server_start})
        ml_error_stack_drop(tr_write_u32(t, 5, v));
    // With no rows the channel stays empty and the count of 0 on channel 3 says so.
    if (rows != 0) ml_error_stack_drop(tr_write(t, 2, buffer.data(), uint64_t(rows) * row_size));
    return bp_trans_server_finish(t) ? 0 : 2;
}

int bp_trans_connections_report_server(transact_t *t, ml_log *log, bp_config_t *config) {
    ml_error_stack *e = tr_wait_eot(t);
    if (e != nullptr) {
        ml_error_stack_drop(e);
        return 2;
    }
    // The entries returned are released here one by one, after each has been sent.
    std::vector<bp_config_connection_count_t> counts = bp_config_connection_counts(config);
    bp_trans_server_reply(t, log, nullptr);
    ml_error_stack_drop(tr_write_u32(t, 2, dt_now()));
    ml_error_stack_drop(tr_write_u32(t, 3, uint32_t(counts.size())));
    for (bp_config_connection_count_t &c : counts) {
        // Ids are packed on one channel, each preceded by its length: "ab" and "c" go out as 2,
        // ab, 1, c. Descriptions use the same form on channel 4, so entry n is the nth item on
        // each channel.
        ml_error_stack_drop(tr_write_u32(t, 6, uint32_t(c.id.size())));
        ml_error_stack_drop(tr_write(t, 6, c.id.data(), c.id.size()));
        ml_error_stack_drop(tr_write_u32(t, 4, uint32_t(c.desc.size())));
        ml_error_stack_drop(tr_write(t, 4, c.desc.data(), c.desc.size()));
        ml_error_stack_drop(tr_write_u32(t, 5, c.count));
        bp_config_connection_count_free(&c);
    }
    return bp_trans_server_finish(t) ? 0 : 2;
}

// ---------------------------------------------------------------------------
// Dispatcher halves

int bp_trans_blob_report_half(const bp_server_session_call_t *call) {
    int result = 0;
    bp::StoreMaintenance *m = bp_maint_server_maintenance(call, BP_TRANSACTION_BLOB_REPORT, &result);
    // With no maintenance object the lookup has set the result, and the half returns it without
    // starting the report.
    if (m == nullptr) return result;
    return bp_trans_blob_report_server(call->transaction, call->log, m, call->session, bp_server_get_start_time(call->server));
}

int bp_trans_report_unopened_server(transact_t *t, ml_log *log, const char *root, uint32_t server_start) {
    // The error, if there is one, is owned by e and released when the statement ends.
    if (const ml::ErrorStackPtr e(tr_wait_eot(t)); e != nullptr) return 2;
    uint32_t type = 0;
    ml_error_stack *error = nullptr;
    if (!type_of_wire_name(read_name(t, 1), &type)) {
        error = ml_error_stack_create(BP_ERROR_UNSUPPORTED,
                                      "The server received an unknown report type. Try upgrading the server.");
    } else {
        bp::Report report;
        // The sender needs a settings array even though no pool supplies one here.
        report.settings = bp_settings_array_create();
        report.root = root;
        // The running program's own fields.
        report.fields[5] = param_version();
        report.fields[6] = param_build_date();
        report.fields[7] = bp_revision_number();
        // Works from the root path, as no pool object is at hand.
        report.fences = bp_blockpool_fence_record_text(root);
        send_report(t, &report, server_start, 0, type);
    }
    bp_trans_server_reply(t, log, error);
    return bp_trans_server_finish(t) ? 0 : 2;
}

int bp_trans_report_half(const bp_server_session_call_t *call) {
    // Asked before any session (the pool not open to the connection): what
    // needs no pool.
    if (call->session == nullptr && call->vserver != nullptr && call->server != nullptr)
        return bp_trans_report_unopened_server(call->transaction, call->log, call->vserver->bp_root_dir.text.c_str(),
                                               bp_server_get_start_time(call->server));
    int result = 0;
    bp::StoreMaintenance *m = bp_maint_server_maintenance(call, BP_TRANSACTION_REPORT, &result);
    if (m == nullptr) return result;
    // The 0 selects the plain channel layout; the ReportSet half differs only in its transaction
    // id and a 1 here.
    return bp_trans_report_server(call->transaction, call->log, m, call->session, bp_server_get_start_time(call->server), 0,
                                  bp_maint_server_may_list(call));
}

int bp_trans_report_set_half(const bp_server_session_call_t *call) {
    int result = 0;
    bp::StoreMaintenance *m = bp_maint_server_maintenance(call, BP_TRANSACTION_REPORT_SET, &result);
    if (m == nullptr) return result;
    return bp_trans_report_server(call->transaction, call->log, m, call->session, bp_server_get_start_time(call->server), 1,
                                  bp_maint_server_may_list(call));
}

int bp_trans_connections_report_half(const bp_server_session_call_t *call) {
    // Needs only the server's configuration, so there is no maintenance lookup and no session is
    // used.
    return bp_trans_connections_report_server(call->transaction, call->log, call->server->config);
}
