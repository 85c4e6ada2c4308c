// Report transactions and the report handle operations: "Report",
// "ReportSet", "BLOBReport" and "ConnectionsReport" on both sides, the
// remote BLOBs report built from BLOBReport batches, and the local
// branches that run the report generator on a session's Blockpool.
//
// Invariants: a client half reads a reply only after checking that the
// bytes it needs are there (counts are bounded by the bytes that carry
// them); what it fills for the caller is built aside and handed over only
// on success. A server half reads at most 255 bytes of a name and 32 of a
// tag, runs the report inside a shared-read operation of the session, and
// always ends its transaction.
#include "blockpool/maint/bp_trans_report.h"

#include <string.h>

#include <memory>
#include <mutex>

#include "blockpool/store/blob/bp_blob_tree_component.h"
#include "blockpool/store/blob/bp_blob_tree_iterator.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_settings_array.h"
#include "blockpool/engine/bp_client.h"
#include "blockpool/engine/bp_session_handle.h"
#include "blockpool/engine/bp_transaction.h"
#include "blockpool/maint/bp_maint_trans.h"
#include "blockpool/maint/bp_trans_dump.h"
#include "blockpool/protocol/bp_config.h"
#include "blockpool/protocol/bp_server.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/protocol/bp_trans.h"
#include "common/network/transact.h"
#include "common/runtime/datetime.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/misc.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_observe.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/rope.h"

namespace {

// Longest report type name a server half takes from the wire. A longer one is cut here and then
// matches no entry of type_of_wire_name, so it ends as an unknown type.
constexpr uint64_t NAME_LIMIT = 255;
// Size of the start tag buffer in the BLOBReport server half, and the widest tag the client half
// accepts before it sizes any rows.
constexpr uint32_t TAG_LIMIT = 32;
// An error with this code is logged by the report server half and not sent as a reply.
constexpr uint32_t TRANSACTION_PACKAGE_ERROR = 50004;

// Destroys an error whose outcome is not needed, and accepts null. The halves use it on their
// channel writes and take the outcome from the exchange or finish call that follows.
void drop(ml_error_stack *e) {
    if (e != nullptr) ml_error_stack_destroy(e);
}

// Reads n bytes as a big-endian number, with n at most 8. Each step shifts the value up a byte: 00
// 00 01 02 gives 1, then 1 * 256 + 2 = 258.
uint64_t be(const uint8_t *b, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | b[i];
    return v;
}

// Writes from the last byte backwards, so 258 in 4 bytes becomes 00 00 01 02. Bits of v above n
// bytes are lost.
void put_be(uint8_t *b, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i, v >>= 8) b[i] = uint8_t(v);
}

// Exactly a u32 on a channel.
bool read_exact_u32(transact_t *t, uint16_t channel, uint32_t *v) {
    uint8_t b[4];
    // Extra bytes fail the read just as missing ones do. On failure *v keeps the caller's value,
    // which is why callers set it beforehand.
    if (tr_available(t, channel) != 4 || tr_read(t, channel, b, 4) != 4) return false;
    *v = uint32_t(be(b, 4));
    return true;
}

// A u32 at the front of a channel.
bool read_u32(transact_t *t, uint16_t channel, uint32_t *v) {
    uint8_t b[4];
    // Bytes after the first four stay on the channel, so repeated calls walk a list of numbers or
    // reach the text behind a length.
    if (tr_available(t, channel) < 4 || tr_read(t, channel, b, 4) != 4) return false;
    *v = uint32_t(be(b, 4));
    return true;
}

std::string read_whole(transact_t *t, uint16_t channel) {
    uint64_t n = 0;
    uint8_t *bytes = tr_read_all(t, channel, &n);
    // No bytes gives an empty string, which callers cannot tell from an empty channel. Otherwise
    // the buffer belongs to this function: it is copied by length, so zero bytes survive, and then
    // freed.
    if (bytes == nullptr) return {};
    std::string out(reinterpret_cast<char *>(bytes), size_t(n));
    mb_free(bytes);
    return out;
}

std::string read_name(transact_t *t, uint16_t channel) {
    char bytes[NAME_LIMIT];
    // The buffer is never terminated; the count returned by tr_read sets the length of the string.
    return std::string(bytes, size_t(tr_read(t, channel, bytes, sizeof bytes)));
}

std::string hex_of(const uint8_t *bytes, uint64_t n) {
    // One byte more than the digits need, as room for a terminator, which the resize below
    // removes: a 32-byte tag uses a 65-byte buffer and gives 64 characters.
    std::string text(2 * n + 1, '\0');
    misc_bintohex_buf(bytes, n, &text[0], text.size());
    text.resize(2 * n);
    return text;
}

// Shared-read access to a local session's Blockpool around a report.
ml_error_stack *start_read(void *session, ml_log *log) {
    // Takes the session as void * so that it also fits the context's start_operation callback.
    // Only a null return may be paired with finish_read; after an error there is no operation to
    // finish.
    return bp_session_handle_start_operation(static_cast<bp_session_handle_t *>(session), log, BP_ACCESS_SHARED_READ,
                                             0, 0);
}
void finish_read(void *session) { bp_session_handle_finish_operation(static_cast<bp_session_handle_t *>(session)); }

bp_report_context_t local_context(bp_session_handle_t *session) {
    bp_blockpool_t *pool = bp_session_handle_get_blockpool(session);
    auto *view = static_cast<bp_cluster_view_t *>(bp_transaction_get_cluster_view(bp_session_handle_get_transaction(session)));
    bp_report_context_t c = bp_report_context_of_pool(pool, view);
    // The callbacks let the report generator open and close the shared read on this session by
    // itself. bp_handle_report relies on that and starts no operation, while local_blob_report
    // brackets its own tree walk.
    c.start_operation = start_read;
    c.finish_operation = finish_read;
    c.operation_user = session;
    return c;
}

const char *wire_name(uint32_t type) {
    // These names go over the wire and must stay paired with the table in type_of_wire_name, since
    // the server half maps them back there. Null marks a type that has no name.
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

bool type_of_wire_name(const std::string &name, uint32_t *type) {
    static const struct {
        const char *name;
        uint32_t type;
    } kNames[] = {{"Sum", BP_REPORT_SUMMARY}, {"Quick", BP_REPORT_QUICK}, {"IndexTree", BP_REPORT_INDEX},
                  {"Settings", BP_REPORT_SETTINGS}, {"Full", BP_REPORT_FULL}, {"Stats", BP_REPORT_STATS}};
    // The match is exact and case-sensitive. *type is written only on a match, so a caller must
    // look at the result first.
    for (const auto &n : kNames) {
        if (name == n.name) {
            *type = n.type;
            return true;
        }
    }
    return false;
}

// The tag a running BLOBReport is at, for the transaction's named values.
struct CurrentTag {
    // Guards hex between the row loop, which replaces it for each row, and observe_current, which
    // copies it out.
    std::mutex mutex;
    std::string hex;
};

ml_error_stack *observe_current(void *context, char *value) {
    auto *c = static_cast<CurrentTag *>(context);
    std::lock_guard<std::mutex> hold(c->mutex);
    // Copies at most 127 characters and fills the rest of them with zeros, so value must have room
    // for 127 bytes. The 64 digits of a 32-byte tag fit with a terminator.
    strncpy(value, c->hex.c_str(), 127);
    return nullptr;
}

// One report row as the wire carries it.
void encode_row(const bp_report_blob_row_t &row, uint64_t width, uint8_t *b) {
    // Bytes 28 to 43, and whatever part of the fixed block lies past byte 72, are set by no line
    // below and go out as zeros. The offsets here must stay equal to those in decode_row.
    memset(b, 0, BP_BLOB_REPORT_ROW_FIXED);
    put_be(b + 0, width, 4);
    put_be(b + 4, row.position, 8);
    put_be(b + 12, row.blob_references, 4);
    put_be(b + 16, row.blocklet_references, 4);
    put_be(b + 20, row.length, 8);
    put_be(b + 44, row.blocklets, 8);
    put_be(b + 52, row.unique_clusters, 4);
    put_be(b + 56, row.start_cluster, 4);
    put_be(b + 60, row.end_cluster, 4);
    put_be(b + 64, row.sequence, 8);
    // The wire has one byte for the flags, so only the low eight bits reach the client.
    b[72] = uint8_t(row.flags);
    memcpy(b + BP_BLOB_REPORT_ROW_FIXED, row.tag, size_t(width));
}

void decode_row(const uint8_t *b, uint64_t width, bp_report_blob_row_t *row) {
    // Clears the fields the wire does not carry. The width in bytes 0 to 3 is not read here: the
    // caller has already compared it with its own and has held it to TAG_LIMIT, which bounds the
    // tag copy at the end.
    memset(row, 0, sizeof *row);
    row->position = be(b + 4, 8);
    row->blob_references = uint32_t(be(b + 12, 4));
    row->blocklet_references = uint32_t(be(b + 16, 4));
    row->length = be(b + 20, 8);
    row->blocklets = be(b + 44, 8);
    row->unique_clusters = uint32_t(be(b + 52, 4));
    row->start_cluster = uint32_t(be(b + 56, 4));
    row->end_cluster = uint32_t(be(b + 60, 4));
    row->sequence = be(b + 64, 8);
    row->flags = b[72];
    row->tag_length = width;
    memcpy(row->tag, b + BP_BLOB_REPORT_ROW_FIXED, size_t(width));
}

// Reads a BLOB tag text as bytes; error -1 for text that is not hex.
ml_error_stack *parse_tag_text(const char *text, std::string *tag) {
    tag->clear();
    // No text is a valid request for all BLOBs. It leaves the tag empty, and the callers take an
    // empty tag as "no filter".
    if (text == nullptr || *text == '\0') return nullptr;
    rope *bytes = rope_create_cstr(nullptr);
    const char *problem = misc_hextobin(text, strlen(text), bytes);
    ml_error_stack *e = nullptr;
    if (problem != nullptr)
        e = ml_error_stack_create(BP_ERROR_GENERIC, "Invalid BLOB tag: [%s] -> %s", text, problem);
    else
        tag->assign(rope_cstr(bytes), size_t(rope_length(bytes)));
    // Destroyed on both paths, and only after the error text has been formatted or the bytes have
    // been copied into tag.
    rope_destroy(bytes);
    return e;
}

ml_error_stack *local_blob_report(bp_session_handle_t *session, o_stream *stream, const std::string &tag,
                                  ml_log *log) {
    bp_blockpool_t *pool = bp_session_handle_get_blockpool(session);
    // The iterator below gets the tag as a bare pointer without a length, so its size has to equal
    // the pool's tag width before the walk starts.
    if (!tag.empty() && tag.size() != bp_blockpool_get_tag_width(pool))
        return ml_error_stack_create(BP_ERROR_GENERIC, "BLOB tag sizes do not match.");
    bp_report_context_t context = local_context(session);
    // Failing here returns before an iterator exists, so there is nothing to undo.
    if (ml_error_stack *e = start_read(session, log)) return e;
    bp_blob_tree_t *tree = bp_blockpool_get_blob_tree(pool);
    const auto *start = reinterpret_cast<const uint8_t *>(tag.data());
    bp_blob_tree_iterator_t *it =
        tag.empty() ? bp_blob_tree_iterator_create_from_tag(tree, nullptr, BP_BLOB_LOCK_UNLOCKED)
                    : bp_blob_tree_iterator_create_tag(tree, start, BP_BLOB_LOCK_UNLOCKED, BP_BLOB_ITERATOR_ASCENDING);
    ml_error_stack *e = bp_report_print_blobs(&context, it, stream, log);
    // The iterator walks the tree under the shared read, so it goes before the operation is
    // finished. Both steps, and the flush, also run when printing failed.
    bp_blob_tree_iterator_destroy(it);
    finish_read(session);
    os_flush(stream);
    return e;
}

}  // namespace

// ---------------------------------------------------------------------------
// Handle operations

ml_error_stack *bp_handle_report(bp_session_handle_t *session, ml_log *log, uint32_t type, bp_report_t *report) {
    // A local session generates the report in place, and a remote one fetches it with the "Report"
    // transaction. The server half of that transaction calls this function too, with its local
    // session, so both ways end in the same generator.
    const uint32_t kind = bp_session_handle_get_type(session);
    if (kind == BP_SESSION_HANDLE_TYPE_LOCAL) {
        bp_report_context_t context = local_context(session);
        return bp_report_generate_for_transaction(report, log, &context, type);
    }
    ML_ASSERT(kind == BP_SESSION_HANDLE_TYPE_REMOTE, "Invalid handle type.");
    return bp_trans_report_client(bp_client_get_transaction(bp_session_handle_get_client(session)), type, report);
}

ml_error_stack *bp_handle_blob_report(bp_session_handle_t *session, o_stream *stream, const char *tag_text,
                                      ml_log *log) {
    std::string tag;
    // Bad tag text fails here, before the session is used and before any transaction starts.
    if (ml_error_stack *e = parse_tag_text(tag_text, &tag)) return e;
    const uint32_t kind = bp_session_handle_get_type(session);
    if (kind == BP_SESSION_HANDLE_TYPE_LOCAL) return local_blob_report(session, stream, tag, log);
    ML_ASSERT(kind == BP_SESSION_HANDLE_TYPE_REMOTE, "Invalid handle type.");
    transact_t *t = bp_client_get_transaction(bp_session_handle_get_client(session));
    // A server with this feature sends the listing through the dump transaction. Any other is
    // asked for BLOBReport batches, from which the listing is put together on this side.
    if (bp_session_handle_has_feature(session, BP_SERVER_FEATURES_DUMP_BLOBS_REPORT)) {
        ml_error_stack *e = bp_trans_dump_blobs_report(stream, nullptr, t, tag);
        os_flush(stream);
        return e;
    }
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
    // All records are fetched before the header is printed, so a failed transaction leaves the
    // stream untouched.
    ml_error_stack *e =
        bp_trans_connections_report_client(bp_client_get_transaction(bp_session_handle_get_client(session)), &time,
                                           &records);
    if (e != nullptr) return e;
    bp_report_print_connections_header(time, stream);
    for (const bp_connections_record_t &r : records) {
        // Borrows the strings of r, so record must not outlive this pass of the loop.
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
    // Keeps a null name away from the write below should the assertion let execution go on.
    if (name == nullptr) return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Unknown type.");
    drop(tr_write_string_eoc(t, 0, "Report"));
    drop(tr_write_string_eoc(t, 1, name));
    ml_error_stack *result = nullptr;
    // Two kinds of failure: an error returned by the exchange itself leaves at once, while one
    // placed in result is passed on to bp_trans_client_next at the end.
    if (ml_error_stack *e = bp_trans_client_exchange(t, &result)) return e;
    // A reply without an error but with nothing on the statistics, states and index channels is
    // taken as coming from a server that speaks another form of this transaction.
    if (result == nullptr && tr_available(t, 4) == 0 && tr_available(t, 6) == 0 && tr_available(t, 7) == 0) {
        result = ml_error_stack_create(BP_ERROR_UNSUPPORTED,
                                       "The client and server report transactions are incompatible.\n"
                                       "Try upgrading the server.");
    }
    if (result == nullptr) {
        const std::string text = read_whole(t, 2);
        uint32_t times[4] = {0, 0, 0, 0};
        // The four times are optional: with fewer than 4 * 4 = 16 bytes they all stay zero and the
        // report is still accepted.
        if (tr_available(t, 8) >= 16) {
            for (uint32_t &v : times) read_u32(t, 8, &v);
        }
        std::vector<uint64_t> fields(BP_REPORT_FIELD_COUNT), statistics(BP_REPORT_STATISTIC_COUNT),
            states(BP_REPORT_STATE_COUNT);
        uint32_t n = 0;
        // The arrays land in local vectors, and the first one that cannot be read stops the rest.
        // The report is written to only after the settings have arrived as well.
        if (!bp_trans_read_u64_array(t, 3, fields.data(), BP_REPORT_FIELD_COUNT, &n) ||
            !bp_trans_read_u64_array(t, 4, statistics.data(), BP_REPORT_STATISTIC_COUNT, &n) ||
            !bp_trans_read_u64_array(t, 6, states.data(), BP_REPORT_STATE_COUNT, &n)) {
            result = bp_trans_malformed_reply("Error retrieving report values.");
        }
        bp_settings_array_t *settings = nullptr;
        if (result == nullptr) {
            settings = bp_settings_array_create();
            result = bp_settings_array_receive_old_style(settings, t, 5);
        }
        if (result == nullptr) {
            memcpy(report->fields, fields.data(), sizeof report->fields);
            // The wire carries unsigned 64-bit values, and the cast brings back the sign: -1
            // travels as eight FF bytes and is -1 again here.
            for (uint32_t i = 0; i < BP_REPORT_STATISTIC_COUNT; ++i) report->statistics[i] = int64_t(statistics[i]);
            for (uint32_t i = 0; i < BP_REPORT_STATE_COUNT; ++i) report->states[i] = int64_t(states[i]);
            // After the swap, settings holds the report's former array, and the destroy below
            // frees that. On failure there is no swap and the same line frees the new array.
            std::swap(report->settings, settings);
            rope_set_cstr(report->text, text.c_str());
            report->creation_time = times[0];
            report->upgrade_time = times[1];
            report->open_time = times[2];
            report->server_start_time = times[3];
        }
        if (settings != nullptr) bp_settings_array_destroy(settings);
    }
    return bp_trans_client_next(t, result);
}

int bp_trans_report_server(transact_t *t, ml_log *log, bp_session_handle_t *session, uint32_t server_start, int set) {
    bp_report_t *report = bp_report_create();
    ml_error_stack *e = tr_wait_eot(t);
    // If the request does not arrive completely, nothing is sent, and 2 is returned.
    if (e != nullptr) {
        drop(e);
        bp_report_destroy(report);
        return 2;
    }
    const std::string name = read_name(t, 1);
    ml_observe *observe = tr_get_observe(t);
    // Shows the requested name while the report runs, even if it proves unknown. The entry is
    // removed after the transaction is finished, and name lives until then.
    if (observe != nullptr) ml_observe_set(observe, "Report Type", name.c_str());
    uint32_t type = 0;
    ml_error_stack *error = nullptr;
    if (!type_of_wire_name(name, &type)) {
        error = ml_error_stack_create(BP_ERROR_UNSUPPORTED,
                                      "The server received an unknown report type. Try upgrading the server.");
    } else {
        error = bp_handle_report(session, log, type, report);
        report->server_start_time = server_start;
    }
    if (error == nullptr) {
        const char *text = bp_report_get_text(report);
        // Channel layout. Plain "Report" uses 2 for text, 3 fields, 4 statistics, 5 settings, 6
        // states and 8 times. With set, base is 2 and these become 4, 5, 6, 7, 8 and 8 + 2 / 2 =
        // 9, which frees channels 2 and 3 for the count 1 and the text length.
        const uint16_t base = set != 0 ? 2 : 0;
        if (set != 0) {
            drop(tr_write_u32(t, 2, 1));
            drop(tr_write_u32(t, 3, uint32_t(strlen(text))));
        }
        drop(tr_write_string(t, uint16_t(2 + base), text));
        for (uint32_t v : {report->creation_time, report->upgrade_time, report->open_time, report->server_start_time})
            drop(tr_write_u32(t, uint16_t(8 + base / 2), v));
        drop(bp_trans_write_u64_array(t, uint16_t(3 + base), report->fields, BP_REPORT_FIELD_COUNT));
        // Copied because the array writer takes unsigned values; the client half casts them back.
        std::vector<uint64_t> values(report->statistics, report->statistics + BP_REPORT_STATISTIC_COUNT);
        drop(bp_trans_write_u64_array(t, uint16_t(4 + base), values.data(), BP_REPORT_STATISTIC_COUNT));
        drop(bp_settings_array_send(report->settings, t, uint16_t(5 + base)));
        values.assign(report->states, report->states + BP_REPORT_STATE_COUNT);
        drop(bp_trans_write_u64_array(t, uint16_t(6 + base), values.data(), BP_REPORT_STATE_COUNT));
        // The client half looks at channel 7 only to see whether anything arrived there, as part
        // of its compatibility test.
        if (set == 0 && type == BP_REPORT_INDEX) drop(tr_write_u32(t, 7, 0));
    }
    // This error gets no reply, but the transaction is still finished below. Every other outcome,
    // success included, goes through bp_trans_server_reply.
    if (error != nullptr && uint32_t(ml_error_stack_code(error)) == TRANSACTION_PACKAGE_ERROR) {
        bp_trans_log_error(log, error);
        drop(error);
    } else {
        bp_trans_server_reply(t, log, error);
    }
    const bool finished = bp_trans_server_finish(t);
    if (observe != nullptr) drop(ml_observe_remove(observe, "Report Type"));
    bp_report_destroy(report);
    // Tells whether the transaction finished, not whether the report succeeded: an error that was
    // sent to the client still gives 0 here.
    return finished ? 0 : 2;
}

// ---------------------------------------------------------------------------
// "BLOBReport"

ml_error_stack *bp_trans_blob_report_client(transact_t *t, uint64_t tag_width, const std::string &start_tag,
                                            uint32_t skip, bp_blob_report_batch_t *out) {
    drop(tr_write_string_eoc(t, 0, "BLOBReport"));
    // With no start tag, channel 1 is ended without bytes, which the server half reads as "from
    // the beginning".
    if (!start_tag.empty()) drop(tr_write(t, 1, start_tag.data(), start_tag.size()));
    drop(tr_send_eoc(t, 1));
    drop(tr_write_u32(t, 2, skip));
    drop(tr_send_eoc(t, 2));
    ml_error_stack *result = nullptr;
    if (ml_error_stack *e = bp_trans_client_exchange(t, &result)) return e;
    if (result == nullptr) {
        // Filled aside and moved to *out only when every row has been decoded, so a failed call
        // leaves the caller's batch as it was.
        bp_blob_report_batch_t batch;
        batch.root = read_whole(t, 4);
        batch.tag_length = tag_width;
        uint32_t n = 0;
        // Rows have a fixed size, since all tags of a pool share one width: the fixed part
        // followed by the tag.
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
                // Each row repeats the tag width in its first four bytes. A different value would
                // mean that the tag does not end where the next row starts.
                if (tr_read(t, 2, row.data(), row_size) != row_size || be(row.data(), 4) != tag_width) {
                    result = bp_trans_malformed_reply("Malformed BLOB report returned by server.");
                    break;
                }
                decode_row(row.data(), tag_width, &batch.rows[i]);
            }
        }
        // The times are optional. Without all 16 bytes the batch is still handed over, with the
        // times it was created with.
        if (result == nullptr && tr_available(t, 5) >= 16) {
            read_u32(t, 5, &batch.creation_time);
            read_u32(t, 5, &batch.upgrade_time);
            read_u32(t, 5, &batch.open_time);
            read_u32(t, 5, &batch.server_start_time);
        }
        if (result == nullptr) *out = std::move(batch);
    }
    return bp_trans_client_next(t, result);
}

ml_error_stack *bp_trans_blob_report_listing(transact_t *t, uint64_t tag_width, const std::string &filter,
                                             o_stream *stream) {
    // The walk starts at the filter tag, or at the first BLOB when there is none. From then on
    // start and skip say together where the next batch resumes.
    std::string start = filter;
    uint32_t skip = 0;
    uint64_t number = 1;
    bool first = true;
    for (;;) {
        bp_blob_report_batch_t batch;
        ml_error_stack *e = bp_trans_blob_report_client(t, tag_width, start, skip, &batch);
        if (e != nullptr) {
            // Rows of earlier batches are already in the stream. They are flushed and stay there,
            // without a footer.
            os_flush(stream);
            return e;
        }
        // The header takes its values from the first batch and is printed even if that batch has
        // no rows, so an empty pool still gives a header and a footer.
        if (first) {
            bp_report_print_blobs_header(stream, batch.tag_length, batch.root.c_str(), dt_now(), batch.creation_time,
                                         batch.upgrade_time, batch.open_time, batch.server_start_time);
            first = false;
        }
        bool ended = false;
        for (bp_report_blob_row_t &row : batch.rows) {
            const std::string tag(reinterpret_cast<const char *>(row.tag), size_t(row.tag_length));
            // Rows of one tag come one after another, so the first row with another tag ends a
            // filtered listing.
            if (!filter.empty() && tag != filter) {
                ended = true;
                break;
            }
            // Replaces the position sent by the server, so that numbering runs on across batches.
            row.position = number++;
            bp_report_print_blob_row(stream, &row);
            // The next batch restarts at the last printed tag and skips the
            // rows of it that were printed, in this batch or before.
            if (tag == start) {
                // Example: a first batch ending in tags A, B, B, B leaves start at B and skip at
                // 3, so the next request begins at B and passes over three rows. If that whole
                // batch is B again, skip grows by its size.
                ++skip;
            } else {
                start = tag;
                skip = 1;
            }
        }
        // The server half stops short of a full batch only at the end of the tree or on an error,
        // and an error has returned above. When the last batch happens to be full, one more
        // request follows and brings no rows.
        if (ended || batch.rows.size() < BP_BLOB_REPORT_BATCH) break;
    }
    bp_report_print_blobs_footer(stream, tag_width);
    os_flush(stream);
    return nullptr;
}

int bp_trans_blob_report_server(transact_t *t, ml_log *log, bp_session_handle_t *session, uint32_t server_start) {
    bp_blockpool_t *pool = bp_session_handle_get_blockpool(session);
    const uint64_t width = bp_blockpool_get_tag_width(pool);
    const uint64_t row_size = BP_BLOB_REPORT_ROW_FIXED + width;
    // Holds a full batch. The loop below stops at that many rows, so the offset of a row never
    // passes the end.
    std::vector<uint8_t> buffer(size_t(BP_BLOB_REPORT_BATCH * row_size));
    ml_error_stack *e = tr_wait_eot(t);
    if (e != nullptr) {
        drop(e);
        return 2;
    }
    uint8_t start[TAG_LIMIT];
    // A tag too long for the buffer is not read at all. It is given the length 33, which fails the
    // width check below for every pool whose tags fit the buffer.
    const uint64_t start_length = tr_available(t, 1) > TAG_LIMIT ? TAG_LIMIT + 1 : tr_read(t, 1, start, TAG_LIMIT);
    uint32_t skip = 0;
    // Without exactly four bytes on channel 2, no rows are skipped.
    const bool has_skip = read_exact_u32(t, 2, &skip);
    ml_error_stack *error = nullptr;
    uint32_t rows = 0;
    if (start_length != 0 && start_length != width) {
        error = ml_error_stack_create(BP_ERROR_TAG_LENGTH,
                                      "The specified tag was an incorrect length. Expected %lu characters.",
                                      (unsigned long)width);
    } else if ((error = start_read(session, log)) == nullptr) {
        bp_blob_tree_iterator_t *it = bp_blob_tree_iterator_create_from_tag(
            bp_blockpool_get_blob_tree(pool), start_length != 0 ? start : nullptr, BP_BLOB_LOCK_UNLOCKED);
        ml_observe *observe = tr_get_observe(t);
        // The observer keeps a pointer to this object, so it must stay in place until it has been
        // deregistered and detached below.
        auto current = std::make_unique<CurrentTag>();
        if (observe != nullptr) {
            ml_observe_attach(observe, current.get());
            drop(ml_observe_register(observe, observe_current, current.get(), "Report Current BLOB"));
        }
        uint32_t skipped = 0;
        // A skip count refers to rows of the start tag, so it has no meaning without one.
        bool skipping = has_skip && start_length != 0;
        while (rows < BP_BLOB_REPORT_BATCH) {
            bp_report_blob_row_t row;
            bool end = false;
            error = bp_report_next_blob_row(&row, &end, it, log);
            if (error != nullptr || end) break;
            {
                std::lock_guard<std::mutex> hold(current->mutex);
                current->hex = hex_of(row.tag, row.tag_length);
            }
            if (skipping) {
                // With start B and skip 3, rows B, B, B, B, C lose the first three and the fourth
                // B is sent. If fewer than three B rows are left, the first row of another tag
                // ends the skipping and is itself sent, so no later BLOB is lost.
                if (skipped < skip && row.tag_length == start_length && memcmp(row.tag, start, size_t(width)) == 0) {
                    ++skipped;
                    continue;
                }
                skipping = false;
            }
            ML_ASSERT(row.tag_length == width, "Invalid blob data write length.");
            // A tag of another width does not fit the fixed row size the client divides the
            // channel by, so such a row is left out.
            if (row.tag_length != width) continue;
            encode_row(row, width, buffer.data() + size_t(rows) * row_size);
            ++rows;
        }
        // Must come before current is destroyed at the end of this block, since observe_current
        // reads through that pointer.
        if (observe != nullptr) {
            drop(ml_observe_deregister(observe, current.get(), "Report Current BLOB", true));
            ml_observe_detach(observe, current.get());
        }
        // Same order as in local_blob_report: first the iterator, then the shared read it walks
        // under.
        bp_blob_tree_iterator_destroy(it);
        finish_read(session);
    }
    if (error != nullptr) ml_error_stack_push(error, "Error analysing BLOBs report.");
    // The reply goes out before the data, and the data follows even after an error. The client
    // half then sees the error and reads none of it.
    bp_trans_server_reply(t, log, error);
    drop(tr_write_string(t, 4, bp_blockpool_get_root_directory(pool)));
    drop(tr_write_u32(t, 3, rows));
    const bp_settings_t *settings = bp_blockpool_get_settings(pool);
    for (uint32_t v : {bp_settings_get_creation_time(settings), bp_settings_get_upgrade_time(settings),
                       bp_blockpool_get_open_time(pool), server_start})
        drop(tr_write_u32(t, 5, v));
    // With no rows, channel 2 stays empty and channel 3 says 0, which the client half accepts as
    // an empty batch because 0 times the row size is 0.
    if (rows != 0) drop(tr_write(t, 2, buffer.data(), uint64_t(rows) * row_size));
    return bp_trans_server_finish(t) ? 0 : 2;
}

// ---------------------------------------------------------------------------
// "ConnectionsReport"

ml_error_stack *bp_trans_connections_report_client(transact_t *t, uint32_t *time,
                                                   std::vector<bp_connections_record_t> *records) {
    drop(tr_write_string_eoc(t, 0, "ConnectionsReport"));
    ml_error_stack *result = nullptr;
    if (ml_error_stack *e = bp_trans_client_exchange(t, &result)) return e;
    if (result == nullptr) {
        uint32_t now = 0, n = 0;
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
                // The id on channel 6 and the name on channel 4 are both a length followed by that
                // many bytes: "ab" is 00 00 00 02 61 62. The length is compared with what is left
                // on the channel before the string is sized from it.
                for (auto [channel, text] : {std::pair<uint16_t, std::string *>{6, &r.id}, {4, &r.name}}) {
                    if (!read_u32(t, channel, &length) || length > tr_available(t, channel)) {
                        result = bp_trans_malformed_reply("Malformed connections report returned by server.");
                        // Leaves the inner loop only. The tests of result below keep the
                        // incomplete record out and end the outer loop.
                        break;
                    }
                    text->resize(length);
                    if (length != 0) tr_read(t, channel, &(*text)[0], length);
                }
                if (result == nullptr && !read_u32(t, 5, &r.count))
                    result = bp_trans_malformed_reply("Malformed connections report returned by server.");
                if (result == nullptr) got.push_back(std::move(r));
            }
            if (result == nullptr) {
                *time = now;
                *records = std::move(got);
            }
        }
    }
    return bp_trans_client_next(t, result);
}

int bp_trans_connections_report_server(transact_t *t, ml_log *log, bp_config_t *config) {
    ml_error_stack *e = tr_wait_eot(t);
    if (e != nullptr) {
        drop(e);
        return 2;
    }
    // The list is taken once, so the count sent on channel 3 agrees with the records that follow.
    std::vector<bp_config_connection_count_t> counts = bp_config_connection_counts(config);
    bp_trans_server_reply(t, log, nullptr);
    drop(tr_write_u32(t, 2, dt_now()));
    drop(tr_write_u32(t, 3, uint32_t(counts.size())));
    // The parts of a record go to three channels in the same order for each connection. The client
    // half depends on this, as it pairs the n-th id, name and count with no other key.
    for (bp_config_connection_count_t &c : counts) {
        drop(tr_write_u32(t, 6, uint32_t(c.id.size())));
        drop(tr_write(t, 6, c.id.data(), c.id.size()));
        drop(tr_write_u32(t, 4, uint32_t(c.desc.size())));
        drop(tr_write(t, 4, c.desc.data(), c.desc.size()));
        drop(tr_write_u32(t, 5, c.count));
        // Each entry is released here, once its strings have been written, so it must not be used
        // after this call.
        bp_config_connection_count_free(&c);
    }
    return bp_trans_server_finish(t) ? 0 : 2;
}

// ---------------------------------------------------------------------------
// Dispatcher halves

int bp_trans_blob_report_half(const bp_server_session_call_t *call) {
    int result = 0;
    bp_session_handle_t *session = bp_maint_trans_local_session(call, BP_TRANSACTION_BLOB_REPORT, &result);
    // A null session means the call cannot go on, and result then holds the value to return to the
    // dispatcher.
    if (session == nullptr) return result;
    return bp_trans_blob_report_server(call->transaction, call->log, session, bp_server_get_start_time(call->server));
}

int bp_trans_report_half(const bp_server_session_call_t *call) {
    int result = 0;
    bp_session_handle_t *session = bp_maint_trans_local_session(call, BP_TRANSACTION_REPORT, &result);
    if (session == nullptr) return result;
    // The final 0 selects the plain "Report" channel layout.
    return bp_trans_report_server(call->transaction, call->log, session, bp_server_get_start_time(call->server), 0);
}

int bp_trans_report_set_half(const bp_server_session_call_t *call) {
    int result = 0;
    bp_session_handle_t *session = bp_maint_trans_local_session(call, BP_TRANSACTION_REPORT_SET, &result);
    if (session == nullptr) return result;
    // The final 1 selects the shifted channels of "ReportSet", with the count and text length in
    // front; the rest of the work is shared with "Report".
    return bp_trans_report_server(call->transaction, call->log, session, bp_server_get_start_time(call->server), 1);
}

int bp_trans_connections_report_half(const bp_server_session_call_t *call) {
    // Needs no session, since the counts come from the server's configuration and not from a
    // Blockpool.
    return bp_trans_connections_report_server(call->transaction, call->log, call->server->config);
}
