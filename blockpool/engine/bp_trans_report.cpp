// Report transactions' client halves and the report handle operations:
// "Report", "ReportSet", "BLOBReport" and "ConnectionsReport", the remote
// BLOBs report built from BLOBReport batches, and the local branches that
// run the report generator on a session's Blockpool.
//
// Invariants: a client half reads a reply only after checking that the
// bytes it needs are there (counts are bounded by the bytes that carry
// them); what it fills for the caller is built aside and handed over only
// on success. A local BLOBs report runs inside a shared-read operation of
// the session.
#include "blockpool/engine/bp_trans_report.h"

#include <string.h>

#include <memory>
#include <mutex>

#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_settings_array.h"
#include "blockpool/engine/bp_client.h"
#include "blockpool/engine/bp_session_handle.h"
#include "blockpool/engine/bp_trans_dump.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/protocol/bp_trans.h"
#include "blockpool/store/local/bp_local_runners.h"
#include "common/network/transact.h"
#include "common/runtime/datetime.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/misc.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_byte_order.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_observe.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/rope.h"

namespace {

// Widest BLOB tag that a BLOBReport reply may carry. decode_row copies that many bytes into a
// row's tag array, so raising this limit also requires the array to have the room.
constexpr uint32_t TAG_LIMIT = 32;

// Exactly a u32 on a channel.
bool read_exact_u32(transact_t *t, uint16_t channel, uint32_t *v) {
    uint8_t b[4];
    // The test is for equality, so a channel holding 8 bytes fails just as one holding 2 does. In
    // both cases nothing is consumed and *v keeps its old value.
    if (tr_available(t, channel) != 4 || tr_read(t, channel, b, 4) != 4) return false;
    *v = uint32_t(ml_load_be_n(b, 4));
    return true;
}

// A u32 at the front of a channel.
bool read_u32(transact_t *t, uint16_t channel, uint32_t *v) {
    uint8_t b[4];
    // Bytes after the first four stay on the channel, so repeated calls walk through consecutive
    // values. With fewer than four bytes present, nothing is consumed.
    if (tr_available(t, channel) < 4 || tr_read(t, channel, b, 4) != 4) return false;
    *v = uint32_t(ml_load_be_n(b, 4));
    return true;
}

// Drains the channel into a string. A channel that yields no buffer gives an empty string, so
// callers cannot tell an absent channel from an empty one. The buffer from tr_read_all belongs to
// this function and is released with mb_free once copied.
std::string read_whole(transact_t *t, uint16_t channel) {
    uint64_t n = 0;
    uint8_t *bytes = tr_read_all(t, channel, &n);
    if (bytes == nullptr) return {};
    std::string out(reinterpret_cast<char *>(bytes), size_t(n));
    mb_free(bytes);
    return out;
}

// Maps a report type to the word sent on channel 1 of the request. The words are part of the
// exchange with the server, so changing one breaks the request. An unknown type gives nullptr,
// which the caller must test.
const char *wire_name(uint32_t type) {
    switch (type) {
        case BP_REPORT_FULL: return "Full";
        case BP_REPORT_SUMMARY: return "Sum";
        case BP_REPORT_QUICK: return "Quick";
        case BP_REPORT_INDEX: return "IndexTree";
        case BP_REPORT_SETTINGS: return "Settings";
        case BP_REPORT_STATS: return "Stats";
        default: return nullptr;
    }
}

// Unpacks one big-endian row. The caller must supply BP_BLOB_REPORT_ROW_FIXED + width bytes and
// have checked width against TAG_LIMIT, because nothing is bounded here. Bytes 0 to 3 hold the tag
// width, which the caller compares itself, and bytes 28 to 43 are not read. The tag follows the
// fixed part.
void decode_row(const uint8_t *b, uint64_t width, bp_report_blob_row_t *row) {
    // Clearing the whole row first leaves zeros after a tag shorter than the array.
    memset(row, 0, sizeof *row);
    row->position = ml_load_be_n(b + 4, 8);
    row->blob_references = uint32_t(ml_load_be_n(b + 12, 4));
    row->blocklet_references = uint32_t(ml_load_be_n(b + 16, 4));
    row->length = ml_load_be_n(b + 20, 8);
    row->blocklets = ml_load_be_n(b + 44, 8);
    row->unique_clusters = uint32_t(ml_load_be_n(b + 52, 4));
    row->start_cluster = uint32_t(ml_load_be_n(b + 56, 4));
    row->end_cluster = uint32_t(ml_load_be_n(b + 60, 4));
    row->sequence = ml_load_be_n(b + 64, 8);
    row->flags = b[72];
    row->tag_length = width;
    memcpy(row->tag, b + BP_BLOB_REPORT_ROW_FIXED, size_t(width));
}

// Reads a BLOB tag text as bytes; error -1 for text that is not hex.
ml_error_stack *parse_tag_text(const char *text, std::string *tag) {
    tag->clear();
    // No text is not an error: it yields an empty tag, which the listing below takes as no filter.
    if (text == nullptr || *text == '\0') return nullptr;
    rope *bytes = rope_create_cstr(nullptr);
    // The return value is null on success and otherwise a text describing the problem, which goes
    // into the error. The rope is destroyed on both paths.
    const char *problem = misc_hextobin(text, strlen(text), bytes);
    ml_error_stack *e = nullptr;
    if (problem != nullptr)
        e = ml_error_stack_create(BP_ERROR_GENERIC, "Invalid BLOB tag: [%s] -> %s", text, problem);
    else
        tag->assign(rope_cstr(bytes), size_t(rope_length(bytes)));
    rope_destroy(bytes);
    return e;
}

}  // namespace

// ---------------------------------------------------------------------------
// Handle operations

ml_error_stack *bp_handle_report(bp_session_handle_t *session, ml_log *log, uint32_t type, bp_report_t *report) {
    const uint32_t kind = bp_session_handle_get_type(session);
    if (kind == BP_SESSION_HANDLE_TYPE_LOCAL)
        return bp_local_report(bp_session_handle_get_local(session), log, type, report);
    ML_ASSERT(kind == BP_SESSION_HANDLE_TYPE_REMOTE, "Invalid handle type.");
    // The log is used by the local branch alone; a remote report is fetched over the client's
    // transaction.
    return bp_trans_report_client(bp_client_get_transaction(bp_session_handle_get_client(session)), type, report);
}

ml_error_stack *bp_handle_blob_report(bp_session_handle_t *session, o_stream *stream, const char *tag_text,
                                      ml_log *log) {
    std::string tag;
    // The tag is parsed before the session is looked at, so bad text fails without any request
    // being sent or anything printed.
    if (ml_error_stack *e = parse_tag_text(tag_text, &tag)) return e;
    const uint32_t kind = bp_session_handle_get_type(session);
    if (kind == BP_SESSION_HANDLE_TYPE_LOCAL)
        return bp_local_blob_report(bp_session_handle_get_local(session), stream, tag, log);
    ML_ASSERT(kind == BP_SESSION_HANDLE_TYPE_REMOTE, "Invalid handle type.");
    transact_t *t = bp_client_get_transaction(bp_session_handle_get_client(session));
    // A server with this feature is asked through the dump transaction. For other servers the same
    // report is put together here from BLOBReport batches.
    if (bp_session_handle_has_feature(session, BP_SERVER_FEATURES_DUMP_BLOBS_REPORT)) {
        ml_error_stack *e = bp_trans_dump_blobs_report(stream, nullptr, t, tag);
        // Flushed before the error is returned, so output written ahead of a failure still reaches
        // the stream.
        os_flush(stream);
        return e;
    }
    // The tag width has to come from the session, since the row size in a BLOBReport reply is
    // computed from it.
    return bp_trans_blob_report_listing(t, bp_session_handle_get_tag_length(session), tag, stream);
}

ml_error_stack *bp_handle_connections_report(bp_session_handle_t *session, o_stream *stream) {
    const uint32_t kind = bp_session_handle_get_type(session);
    if (kind == BP_SESSION_HANDLE_TYPE_LOCAL)
        return ml_error_stack_create(
            50008, "Connections report should be run for BFST server. There is no server in local mode.");
    ML_ASSERT(kind == BP_SESSION_HANDLE_TYPE_REMOTE, "Invalid handle type.");
    uint32_t time = 0;
    std::vector<bp_connections_record_t> records;
    ml_error_stack *e =
        bp_trans_connections_report_client(bp_client_get_transaction(bp_session_handle_get_client(session)), &time,
                                           &records);
    // Records arrive complete or not at all, so a failed exchange prints not even the header.
    if (e != nullptr) return e;
    bp_report_print_connections_header(time, stream);
    for (const bp_connections_record_t &r : records) {
        // The printed record borrows the strings of r and is valid only within this iteration.
        bp_report_connection_t record{r.id.c_str(), r.name.c_str(), r.count};
        bp_report_print_connection(&record, stream);
    }
    bp_report_print_connections_footer(stream);
    os_flush(stream);
    return nullptr;
}

// ---------------------------------------------------------------------------
// "Report"

ml_error_stack *bp_trans_report_client(transact_t *t, uint32_t type, bp_report_t *report) {
    bp_report_check(report);
    const char *name = wire_name(type);
    ML_ASSERT(name != nullptr, "Unknown type.");
    // Returns before anything is written to the transaction, so an unknown type leaves no request
    // half sent.
    if (name == nullptr) return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Unknown type.");
    ml_error_stack_drop(tr_write_string_eoc(t, 0, "Report"));
    ml_error_stack_drop(tr_write_string_eoc(t, 1, name));
    ml_error_stack *result = nullptr;
    // An error returned by the exchange itself leaves at once. An error placed in result, like one
    // found while decoding, instead passes through bp_trans_client_next at the end.
    if (ml_error_stack *e = bp_trans_client_exchange(t, &result)) return e;
    // A reply without an error but with channels 4, 6 and 7 all empty is taken to come from a
    // server whose report has another form.
    if (result == nullptr && tr_available(t, 4) == 0 && tr_available(t, 6) == 0 && tr_available(t, 7) == 0) {
        result = ml_error_stack_create(BP_ERROR_UNSUPPORTED,
                                       "The client and server report transactions are incompatible.\n"
                                       "Try upgrading the server.");
    }
    if (result == nullptr) {
        const std::string text = read_whole(t, 2);
        uint32_t times[4] = {0, 0, 0, 0};
        // The times are optional. Four values of 4 bytes need 16 bytes; with fewer, none is read
        // and all four stay 0.
        if (tr_available(t, 8) >= 16) {
            for (uint32_t &v : times) read_u32(t, 8, &v);
        }
        // Scratch arrays of the full expected size, zeroed, so that the caller's report stays
        // untouched until the whole reply has been decoded.
        std::vector<uint64_t> fields(BP_REPORT_FIELD_COUNT), statistics(BP_REPORT_STATISTIC_COUNT),
            states(BP_REPORT_STATE_COUNT);
        uint32_t n = 0;
        if (!bp_trans_read_u64_array(t, 3, fields.data(), BP_REPORT_FIELD_COUNT, &n) ||
            !bp_trans_read_u64_array(t, 4, statistics.data(), BP_REPORT_STATISTIC_COUNT, &n) ||
            !bp_trans_read_u64_array(t, 6, states.data(), BP_REPORT_STATE_COUNT, &n)) {
            result = bp_trans_malformed_reply("Error retrieving report values.");
        }
        // Stays null when the arrays were malformed, which is why the destroy below is guarded.
        bp_settings_array_t *settings = nullptr;
        if (result == nullptr) {
            settings = bp_settings_array_create();
            result = bp_settings_array_receive_old_style(settings, t, 5);
        }
        // Nothing from here on can set result, so the report is filled as a whole or left as it
        // was.
        if (result == nullptr) {
            // The size is taken from the destination, so report->fields must not be larger than
            // BP_REPORT_FIELD_COUNT 64-bit values.
            memcpy(report->fields, fields.data(), sizeof report->fields);
            // Statistics and states travel as unsigned 64-bit values but are signed in the report:
            // a value with all bits set becomes -1.
            for (uint32_t i = 0; i < BP_REPORT_STATISTIC_COUNT; ++i) report->statistics[i] = int64_t(statistics[i]);
            for (uint32_t i = 0; i < BP_REPORT_STATE_COUNT; ++i) report->states[i] = int64_t(states[i]);
            // After the swap the local pointer holds the report's former settings, and the destroy
            // below frees those. On failure no swap happened, and the same destroy frees the newly
            // received array.
            std::swap(report->settings, settings);
            rope_set_cstr(report->text, text.c_str());
            rope_set_cstr(report->fences, read_whole(t, 12).c_str());
            rope_set_cstr(report->room, read_whole(t, 13).c_str());
            report->creation_time = times[0];
            report->upgrade_time = times[1];
            report->open_time = times[2];
            report->server_start_time = times[3];
        }
        if (settings != nullptr) bp_settings_array_destroy(settings);
    }
    return bp_trans_client_next(t, result);
}

// ---------------------------------------------------------------------------
// "BLOBReport"

ml_error_stack *bp_trans_blob_report_client(transact_t *t, uint64_t tag_width, const std::string &start_tag,
                                            uint32_t skip, bp_blob_report_batch_t *out) {
    ml_error_stack_drop(tr_write_string_eoc(t, 0, "BLOBReport"));
    // An empty start tag sends no bytes, but the channel is still closed by the end marker that
    // follows.
    if (!start_tag.empty()) ml_error_stack_drop(tr_write(t, 1, start_tag.data(), start_tag.size()));
    ml_error_stack_drop(tr_send_eoc(t, 1));
    ml_error_stack_drop(tr_write_u32(t, 2, skip));
    ml_error_stack_drop(tr_send_eoc(t, 2));
    ml_error_stack *result = nullptr;
    if (ml_error_stack *e = bp_trans_client_exchange(t, &result)) return e;
    if (result == nullptr) {
        bp_blob_report_batch_t batch;
        batch.root = read_whole(t, 4);
        batch.tag_length = tag_width;
        uint32_t n = 0;
        // Computed before the width is checked, but used only once the checks below have passed.
        // The count is widened to 64 bits before multiplying, so a large count cannot wrap round
        // to match a small channel.
        const uint64_t row_size = BP_BLOB_REPORT_ROW_FIXED + tag_width;
        // Every size comes from the reply's own bytes before anything is
        // made from it: the count must fit channel 2 exactly.
        if (tag_width == 0 || tag_width > TAG_LIMIT || !read_exact_u32(t, 3, &n) ||
            tr_available(t, 2) != uint64_t(n) * row_size) {
            result = bp_trans_malformed_reply("Malformed BLOB report returned by server.");
        } else {
            std::vector<uint8_t> row(size_t(row_size), 0);
            batch.rows.resize(n);
            for (uint32_t i = 0; i < n && result == nullptr; ++i) {
                // Each row repeats the tag width in its first four bytes. A different value means
                // the row was laid out for another width, so the batch is refused as a whole.
                if (tr_read(t, 2, row.data(), row_size) != row_size || ml_load_be_n(row.data(), 4) != tag_width) {
                    result = bp_trans_malformed_reply("Malformed BLOB report returned by server.");
                    break;
                }
                decode_row(row.data(), tag_width, &batch.rows[i]);
            }
        }
        // The times are optional here too, and the four reads must keep this order because they
        // consume the channel from its front.
        if (result == nullptr && tr_available(t, 5) >= 16) {
            read_u32(t, 5, &batch.creation_time);
            read_u32(t, 5, &batch.upgrade_time);
            read_u32(t, 5, &batch.open_time);
            read_u32(t, 5, &batch.server_start_time);
        }
        // On any failure the caller's batch keeps its former content.
        if (result == nullptr) *out = std::move(batch);
    }
    return bp_trans_client_next(t, result);
}

// Prints the full listing by requesting batches until one comes back short or the filter tag has
// passed. Each request names a start tag and how many of its rows to skip. This works only if rows
// with equal tags are adjacent. For rows A, A, B the state goes to A/1, A/2, B/1, so the next
// request starts at B and skips one row.
ml_error_stack *bp_trans_blob_report_listing(transact_t *t, uint64_t tag_width, const std::string &filter,
                                             o_stream *stream) {
    std::string start = filter;
    uint32_t skip = 0;
    uint64_t number = 1;
    bool first = true;
    for (;;) {
        bp_blob_report_batch_t batch;
        ml_error_stack *e = bp_trans_blob_report_client(t, tag_width, start, skip, &batch);
        if (e != nullptr) {
            // A failure in a later batch leaves the rows printed so far on the stream, without a
            // footer.
            os_flush(stream);
            return e;
        }
        // The header is printed once, with the root and times of the first reply, even if that
        // reply has no rows.
        if (first) {
            bp_report_print_blobs_header(stream, batch.tag_length, batch.root.c_str(), dt_now(), batch.creation_time,
                                         batch.upgrade_time, batch.open_time, batch.server_start_time);
            first = false;
        }
        bool ended = false;
        for (bp_report_blob_row_t &row : batch.rows) {
            const std::string tag(reinterpret_cast<const char *>(row.tag), size_t(row.tag_length));
            // With a filter, the first row of another tag ends the listing, since the request
            // started at the filter tag itself.
            if (!filter.empty() && tag != filter) {
                ended = true;
                break;
            }
            // The position from the reply is replaced by a running number that starts at 1 and
            // continues across batches.
            row.position = number++;
            bp_report_print_blob_row(stream, &row);
            // The next batch restarts at the last printed tag and skips the
            // rows of it that were printed, in this batch or before.
            if (tag == start) {
                ++skip;
            } else {
                start = tag;
                skip = 1;
            }
        }
        // A full batch may have more behind it. When the total is an exact multiple of the batch
        // size, one extra request returns no rows and ends the loop. The constant must not exceed
        // the number of rows the server puts in a full batch, or the listing would stop early.
        if (ended || batch.rows.size() < BP_BLOB_REPORT_BATCH) break;
    }
    bp_report_print_blobs_footer(stream, tag_width);
    os_flush(stream);
    return nullptr;
}

// ---------------------------------------------------------------------------
// "ConnectionsReport"

ml_error_stack *bp_trans_connections_report_client(transact_t *t, uint32_t *time,
                                                   std::vector<bp_connections_record_t> *records) {
    ml_error_stack_drop(tr_write_string_eoc(t, 0, "ConnectionsReport"));
    ml_error_stack *result = nullptr;
    if (ml_error_stack *e = bp_trans_client_exchange(t, &result)) return e;
    if (result == nullptr) {
        uint32_t now = 0, n = 0;
        // The time and the record count must each be alone on their channel.
        if (!read_exact_u32(t, 2, &now) || !read_exact_u32(t, 3, &n)) {
            result = bp_trans_malformed_reply("Malformed connections report returned by server.");
        } else if (uint64_t(n) * 4 > tr_available(t, 5)) {
            // Each record carries its count on channel 5: a count beyond
            // what that channel holds is refused before anything is made.
            result = bp_trans_malformed_reply("Malformed connections report returned by server.");
        } else {
            std::vector<bp_connections_record_t> got;
            for (uint32_t i = 0; i < n && result == nullptr; ++i) {
                bp_connections_record_t r;
                uint32_t length = 0;
                // Ids on channel 6 and names on channel 4 are each a 4-byte length followed by the
                // bytes, so "ab" arrives as 0, 0, 0, 2, 'a', 'b'. The length is compared with what
                // remains after its own four bytes were taken, before the string is resized.
                for (auto [channel, text] : {std::pair<uint16_t, std::string *>{6, &r.id}, {4, &r.name}}) {
                    if (!read_u32(t, channel, &length) || length > tr_available(t, channel)) {
                        result = bp_trans_malformed_reply("Malformed connections report returned by server.");
                        // Leaves only the inner loop. The error in result then skips the count and
                        // the push, and stops the outer loop.
                        break;
                    }
                    text->resize(length);
                    if (length != 0) tr_read(t, channel, &(*text)[0], length);
                }
                if (result == nullptr && !read_u32(t, 5, &r.count))
                    result = bp_trans_malformed_reply("Malformed connections report returned by server.");
                if (result == nullptr) got.push_back(std::move(r));
            }
            // Time and records are handed over together, so the caller never sees one without the
            // other.
            if (result == nullptr) {
                *time = now;
                *records = std::move(got);
            }
        }
    }
    return bp_trans_client_next(t, result);
}
