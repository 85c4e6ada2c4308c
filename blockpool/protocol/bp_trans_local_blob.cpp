// RetrieveLocalBLOB and StoreLocalBLOB, both halves (see the header for
// the invariants).
#include "blockpool/protocol/bp_trans_local_blob.h"

#include <stdint.h>
#include <string.h>

#include <string>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/protocol/bp_config.h"
#include "blockpool/protocol/bp_host_path.h"
#include "blockpool/protocol/bp_server.h"
#include "blockpool/protocol/bp_server_access.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/protocol/bp_trans.h"
#include "blockpool/protocol/bp_trans_query.h"
#include "common/containers/file.h"
#include "common/network/transact.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_observe.h"
#include "common/runtime/ml_string.h"
#include "common/runtime/ml_byte_order.h"

namespace {

// The server halves compare these spellings exactly, including case.
const char *yes_no(bool value) { return value ? "Yes" : "No"; }

// The whole of a channel of a request that has ended (the bytes that
// arrived, nothing more).
std::string channel_bytes(transact_t *t, uint16_t channel) {
    // The string keeps embedded NUL bytes, so callers that go on with c_str() must look for them
    // first. A short read cuts the string to the bytes really read.
    std::string bytes(tr_available(t, channel), '\0');
    if (!bytes.empty()) bytes.resize(tr_read(t, channel, bytes.data(), bytes.size()));
    return bytes;
}

// A channel of exactly 8 bytes as u64; false for any other length.
bool channel_u64(transact_t *t, uint16_t channel, uint64_t *value) {
    // On false the caller's value is untouched, so a preset default survives.
    uint8_t b[8];
    if (tr_available(t, channel) != 8 || tr_read(t, channel, b, 8) != 8) return false;
    *value = ml_load_be_n(b, 8);
    return true;
}

// Direct I/O: "Yes" or nothing means it, "No" not; false for other text.
bool direct_flag(const std::string &text, uint8_t *direct) {
    // An absent channel and an empty one look the same here, and both choose direct I/O. The
    // comparison is exact: "yes" is refused.
    if (text.empty() || text == "Yes") {
        *direct = 1;
    } else if (text == "No") {
        *direct = 0;
    } else {
        return false;
    }
    return true;
}

// The block size: kept when empty; 0 and sizes above the limit are
// refused with the unparsable ones.
bool block_size(const std::string &text, uint32_t *size) {
    // Returning true without writing leaves the size the caller's struct already had.
    if (text.empty()) return true;
    uint32_t value = 0;
    // The parser sees a C string and would stop at a NUL, taking "512", NUL, "9" for 512; such
    // text is refused first.
    if (text.find('\0') != std::string::npos || !ml_string_extract_u32(text.c_str(), &value) || value == 0 ||
        value > BP_LOCAL_BLOB_BLOCK_SIZE_MAX)
        return false;
    *size = value;
    return true;
}

// Errors of single writes are dropped here and throughout the halves, which look only at the
// result of the closing exchange or finish.
void write_u64(transact_t *t, uint16_t channel, uint64_t value) { ml_error_stack_drop(tr_write_u64(t, channel, value)); }

// The opening of a server-host file half: the refusal of a remote client,
// then the request's EOT. -1 to go on; the half's result otherwise.
int open_half(const bp_server_session_call_t *call, uint32_t id) {
    // The remote client is turned away before its request is awaited. Any result of 0 or more is
    // final and must be returned unchanged; only -1 means that the channels are complete and may
    // be read.
    const int refused = bp_server_refuse_remote_client(call, id);
    if (refused >= 0) return refused;
    if (ml_error_stack *e = tr_wait_eot(call->transaction)) {
        ml_error_stack_drop(e);
        return 2;
    }
    return -1;
}

// A malformed request: logged, no reply error, and the connection ends.
int malformed(const bp_server_session_call_t *call, const char *message) {
    // Called only while the request is being parsed, before a file is opened, so there is nothing
    // to release. The finish result does not matter, since the connection ends with 2 either way.
    ML_LOG(call->log, ml_log_level::Severe, "%s", message);
    bp_trans_server_finish(call->transaction);
    return 2;
}

ml_error_stack *no_local_file_root() {
    return ml_error_stack_create(BP_ERROR_UNSUPPORTED,
                                 "Server-host files are not enabled: the virtual server has no LocalFileRoot.");
}

// The pointer belongs to the virtual server's configuration and must not be freed or kept beyond
// it. NULL covers both a missing virtual server and an unset root.
const char *local_file_root(const bp_server_session_call_t *call) {
    const bp_config_vserver_t *v = call->vserver;
    return v != nullptr && v->local_file_root.set ? v->local_file_root.text.c_str() : nullptr;
}

// Opens the peer's path under the virtual server's policy.
ml_error_stack *open_confined(const bp_server_session_call_t *call, const std::string &path,
                              const bp_store_local_file_t *file, bool write, bool direct, ml_file_handle **out) {
    *out = nullptr;
    // The out handle is NULL before the first possible failure, so callers can hand it to
    // close_keeping whatever happened here.
    bp_host_path_policy_t policy;
    policy.root = local_file_root(call);
    // Without a root there is nothing to confine the path to, so every path is refused before it
    // is looked at.
    if (policy.root == nullptr) return no_local_file_root();
    policy.non_regular_allowed = file->non_regular_allowed != 0;
    bp_host_path_access_t access;
    access.write = write;
    access.direct = direct;
    // The path goes with its length, so a NUL inside it is not silently taken as its end.
    return bp_host_path_open(&policy, path.data(), path.size(), &access, out);
}

// How long one read of a FIFO or socket source may wait for data: the
// virtual server's TimeoutMillisecs (its default when it gives none).
uint32_t source_wait_ms(const bp_server_session_call_t *call) {
    // A configured 0 counts as not given and does not mean an endless or zero wait.
    const bp_config_vserver_t *v = call->vserver;
    const uint32_t configured = v != nullptr ? v->timeout_millisecs_value : 0;
    return configured != 0 ? configured : BP_LOCAL_BLOB_SOURCE_WAIT_MS;
}

// Closes the file on success and failure alike and returns one error for both steps. After a good
// transfer a failed close becomes the error; after a failed transfer the close error is dropped,
// so the original cause is reported. A NULL file passes first through.
ml_error_stack *close_keeping(ml_file_handle *file, ml_error_stack *first) {
    if (file == nullptr) return first;
    ml_error_stack *e = file_close(file);
    if (first == nullptr) return e;
    ml_error_stack_drop(e);
    return first;
}

}  // namespace

// ---------------------------------------------------------------------------
// Client halves

ml_error_stack *bp_trans_retrieve_local_blob_client(transact_t *t, const bp_store_local_file_t *file,
                                                    const uint8_t *tag, uint64_t tag_length, bool random,
                                                    uint64_t offset, uint64_t count, bool check) {
    // Channel 0 names the transaction; the numbers of the other channels are the contract with the
    // server half below, so a change must be made on both sides.
    ml_error_stack_drop(tr_write_string(t, 0, "RetrieveLocalBLOB"));
    ml_error_stack_drop(tr_write(t, 2, file->path, strlen(file->path)));
    ml_error_stack_drop(tr_write(t, 1, tag, tag_length));
    // Channels 4 and 5 are written for random access only, and the server reads them only when
    // channel 3 says "RandomAccess".
    if (random) {
        ml_error_stack_drop(tr_write_string(t, 3, "RandomAccess"));
        write_u64(t, 4, offset);
        write_u64(t, 5, count);
    } else {
        ml_error_stack_drop(tr_write_string(t, 3, "File"));
    }
    ml_error_stack_drop(tr_write_string(t, 6, yes_no(check)));
    ml_error_stack_drop(tr_write_string(t, 7, yes_no(file->direct_io != 0)));
    // The block size travels as decimal text, unlike the offsets, which are 8-byte integers. A
    // size of 0 is sent as "0", which the server half refuses; only empty text would mean unset.
    ml_error_stack_drop(tr_write_string(t, 8, std::to_string(file->block_size).c_str()));
    write_u64(t, 9, file->file_offset);
    ml_error_stack_drop(tr_write_string(t, 10, yes_no(file->non_regular_allowed != 0)));
    ml_error_stack_drop(tr_write_string(t, 11, yes_no(file->truncate != 0)));
    ml_error_stack *reply = nullptr;
    // Two kinds of failure are kept apart: e is the exchange itself failing, reply is the error
    // the server sent back.
    if (ml_error_stack *e = bp_trans_client_exchange(t, &reply)) return e;
    return bp_trans_client_next(t, reply);
}

// Sends the file's description, not its data: the server opens the path on its own host. The tag
// and, where the server supports them, the operation statistics come back with the reply. The
// channels are not written in numeric order, but each number must match the one read in the server
// half.
ml_error_stack *bp_trans_store_local_blob_client(transact_t *t, const bp_server_features_t *features,
                                                 const bp_store_local_file_t *file,
                                                 const bp_blob_store_params_t *params,
                                                 const bp_blob_store_flags_t *flags, uint8_t *tag,
                                                 uint64_t tag_size, bp_statistics_operation_t *operation) {
    const bool statistics =
        features != nullptr && bp_server_features_has(features, BP_SERVER_FEATURES_STORE_OPERATION_STATISTICS);
    // Initialised before anything can fail, so the caller finds a defined record on every return.
    if (operation != nullptr) bp_statistics_operation_init(operation);
    ml_error_stack_drop(tr_write_string(t, 0, "StoreLocalBLOB"));
    ml_error_stack_drop(tr_write(t, 1, file->path, strlen(file->path)));
    // A shift the server cannot parse is not an error there; it logs a warning and keeps its
    // default.
    ml_error_stack_drop(tr_write_string(t, 2, std::to_string(params->shift).c_str()));
    ml_error_stack_drop(tr_write_string(t, 3, yes_no(flags->check_data != 0)));
    ml_error_stack_drop(tr_write_string(t, 9, yes_no(flags->skip_compression != 0)));
    ml_error_stack_drop(tr_write_string(t, 10, yes_no(flags->skip_deduplication != 0)));
    ml_error_stack_drop(tr_write_u32(t, 8, params->filter_type));
    write_u64(t, 4, file->file_offset);
    write_u64(t, 5, file->length);
    ml_error_stack_drop(tr_send_eoc(t, 5));
    ml_error_stack_drop(tr_write_string(t, 6, yes_no(file->direct_io != 0)));
    ml_error_stack_drop(tr_write_string(t, 11, yes_no(file->non_regular_allowed != 0)));
    ml_error_stack_drop(tr_write_string(t, 12, yes_no(flags->skip_compaction != 0)));
    ml_error_stack_drop(tr_write_string(t, 7, std::to_string(file->block_size).c_str()));
    ml_error_stack *reply = nullptr;
    if (ml_error_stack *e = bp_trans_client_exchange(t, &reply)) return e;
    // The copy is limited to tag_size, so a longer tag cannot run past the caller's buffer. A
    // shorter one leaves the remaining bytes as they were. This happens before the reply is
    // judged, so the buffer may also be written when the server reports an error.
    uint64_t n = tr_available(t, 2);
    if (n > tag_size) n = tag_size;
    if (n != 0) tr_read(t, 2, tag, n);
    // More than 23 bytes means that all three u64, 24 bytes, are there. Fewer are no error: the
    // record then simply stays in its initial state.
    if (reply == nullptr && statistics && operation != nullptr && tr_available(t, 3) > 23) {
        uint64_t v[3];
        ml_error_stack *e = nullptr;
        // After the first failure the remaining reads are skipped, so e holds that error and is
        // not overwritten.
        for (uint64_t &value : v)
            if (e == nullptr) e = tr_read_u64(t, 3, &value);
        if (e != nullptr) {
            ml_error_stack_drop(e);
            // Back to the initial state, so no partly read figures remain. The new error replaces
            // nothing, because this branch is entered only with a NULL reply.
            bp_statistics_operation_init(operation);
            reply = ml_error_stack_create(BP_ERROR_NETWORK, "Error retrieving operation statistics.");
        } else {
            // The order is that of the server's three writes: input bytes, unique before, unique
            // after.
            bp_statistics_operation_set(operation, v[0], v[1], v[2]);
        }
    }
    return bp_trans_client_next(t, reply);
}

// ---------------------------------------------------------------------------
// Server halves

int bp_trans_retrieve_local_blob_server(const bp_server_session_call_t *call) {
    // Parses the whole request before opening the file, so a malformed one leaves the host's files
    // untouched. Failures after that point are sent to the client as an error reply.
    const int ended = open_half(call, BP_TRANSACTION_RETRIEVE_LOCAL_BLOB);
    if (ended >= 0) return ended;
    transact_t *t = call->transaction;
    bp_store_local_file_t file;
    file.direct_io = 1;
    const std::string path = channel_bytes(t, 2);
    // The struct only borrows the text; path must stay alive and unchanged until the retrieve is
    // over.
    file.path = path.c_str();
    const uint64_t width = call->session->tag_length();
    uint8_t tag[BP_TAG_WIDTH_MAX];
    // The width is checked first because it bounds the read into the fixed array. A tag shorter or
    // longer than the session's width is refused, not padded or cut.
    if (width == 0 || width > BP_TAG_WIDTH_MAX || tr_available(t, 1) != width || tr_read(t, 1, tag, width) != width)
        return malformed(call, "Error retrieving BLOB tag.");
    const std::string kind = channel_bytes(t, 3);
    bool random = false;
    uint64_t offset = 0, count = 0;
    if (kind == "RandomAccess") {
        random = true;
        if (!channel_u64(t, 4, &offset) || !channel_u64(t, 5, &count))
            return malformed(call, "Error retrieving random access details.");
    } else if (kind != "File") {
        return malformed(call, "Error retrieving file request type.");
    }
    const std::string check_text = channel_bytes(t, 6);
    // This setting has no default: empty text is refused, unlike the direct I/O flag below.
    if (check_text != "Yes" && check_text != "No") return malformed(call, "Error retrieving integrity check setting.");
    const bool check = check_text == "Yes";
    if (!direct_flag(channel_bytes(t, 7), &file.direct_io)) return malformed(call, "Error retrieving direct I/O flag.");
    if (!block_size(channel_bytes(t, 8), &file.block_size))
        return malformed(call, "Error retrieving optimum block transfer size.");
    // The file offset is optional. An empty channel keeps the struct's initial value, but anything
    // present must be exactly 8 bytes.
    if (tr_available(t, 9) != 0 && !channel_u64(t, 9, &file.file_offset))
        return malformed(call, "Error retrieving file offset details.");
    // For these two flags all text other than "Yes" counts as no, without an error.
    file.non_regular_allowed = channel_bytes(t, 10) == "Yes" ? 1 : 0;
    file.truncate = channel_bytes(t, 11) == "Yes" ? 1 : 0;

    ml_error_stack *error = nullptr;
    ml_file_handle *opened = nullptr;
    // For example, an offset of 2^64 - 10 and 20 bytes of data would give an end offset of 10.
    if (file.file_offset > uint64_t(INT64_MAX)) {
        // Beyond any file; an end offset past 2^64 would wrap and cut the
        // file short.
        error = ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "The file offset %llu is too large.",
                                      static_cast<unsigned long long>(file.file_offset));
    } else {
        // The retrieve writes through its own buffers, without direct I/O.
        error = open_confined(call, path, &file, true, false, &opened);
    }
    if (error == nullptr) {
        // The session works on the handle opened under the policy. This function still owns the
        // handle and closes it below.
        file.opened = opened;
        error = call->session
                    ->retrieve_to_file(call->log, tag, width, &file, random, offset, count, check, tr_get_observe(t))
                    .release();
    }
    // Closed before the reply, so that an error which shows only on closing still reaches the
    // client.
    error = close_keeping(opened, error);
    bp_trans_server_reply(t, call->log, error);
    // A failed retrieve has been reported in the reply and still gives 0; only a transaction that
    // cannot be finished gives 2.
    return bp_trans_server_finish(t) ? 0 : 2;
}

// Follows the same course as the retrieve: refuse, wait, parse, open, run, close, reply. The
// difference is that results travel back too, the statistics on channel 3 and the tag on channel
// 2.
int bp_trans_store_local_blob_server(const bp_server_session_call_t *call) {
    const int ended = open_half(call, BP_TRANSACTION_STORE_LOCAL_BLOB);
    if (ended >= 0) return ended;
    transact_t *t = call->transaction;
    bp_store_local_file_t file;
    file.direct_io = 1;
    bp_blob_store_params_t params;
    bp_blob_store_flags_t flags;
    // These three are fixed by the server half; the client half sends no channel for them.
    flags.no_filter = 1;
    flags.server_default = 1;
    flags.bnp = 1;
    const std::string path = channel_bytes(t, 1);
    file.path = path.c_str();
    const std::string shift = channel_bytes(t, 2);
    uint32_t shift_value = 0;
    // The range is checked before the cast, which would otherwise turn 70000 into 4464. Unusable
    // text leaves params.shift at its initial value and the store goes on.
    if (shift.find('\0') == std::string::npos && ml_string_extract_u32(shift.c_str(), &shift_value) &&
        shift_value <= UINT16_MAX) {
        params.shift = uint16_t(shift_value);
    } else {
        ML_LOG(call->log, ml_log_level::Warning, "Shift argument is invalid. The data will not be shifted.");
    }
    flags.check_data = channel_bytes(t, 3) == "Yes" ? 1 : 0;
    // Both values are required here, whereas the retrieve lets the file offset be absent.
    if (!channel_u64(t, 4, &file.file_offset) || !channel_u64(t, 5, &file.length))
        return malformed(call, "Error retrieving random access details.");
    if (!direct_flag(channel_bytes(t, 6), &file.direct_io)) return malformed(call, "Error retrieving direct I/O flag.");
    if (!block_size(channel_bytes(t, 7), &file.block_size))
        return malformed(call, "Error retrieving optimum block transfer size.");
    const uint64_t filter_bytes = tr_available(t, 8);
    // An empty channel keeps the default filter type. Otherwise the value must be 4 bytes long and
    // one of the listed numbers, so 2 is refused just as a wrong length is.
    if (filter_bytes != 0) {
        uint32_t filter = 0;
        // The filter type numbers the store knows: 1 none, 3 meta-data, 4
        // meta-data with the random test filter.
        if (filter_bytes != 4 || tr_read_u32(t, 8, &filter) != nullptr || (filter != 1 && filter != 3 && filter != 4))
            return malformed(call, "Error retrieving filter type argument.");
        params.filter_type = uint8_t(filter);
    }
    flags.skip_compression = channel_bytes(t, 9) == "Yes" ? 1 : 0;
    flags.skip_deduplication = channel_bytes(t, 10) == "Yes" ? 1 : 0;
    file.non_regular_allowed = channel_bytes(t, 11) == "Yes" ? 1 : 0;
    flags.skip_compaction = channel_bytes(t, 12) == "Yes" ? 1 : 0;

    // The observe object is optional. The items set on it describe this request and are removed
    // again before the finish.
    ml_observe *observe = tr_get_observe(t);
    if (observe != nullptr) {
        ml_observe_set(observe, "Filename", path.c_str());
        ml_observe_set(observe, "Use Direct IO", file.direct_io != 0 ? "True" : "False");
    }
    const uint64_t width = call->session->tag_length();
    // Zeroed because the tag is sent even after a failed store, which may not have filled it.
    uint8_t tag[BP_TAG_WIDTH_MAX] = {};
    bp_statistics_operation_t operation;
    bp_statistics_operation_init(&operation);
    ml_file_handle *opened = nullptr;
    // Direct reads only where every read stays on 512-byte bounds.
    const bool direct = file.direct_io != 0 && file.file_offset % 512 == 0 && file.length % 512 == 0 &&
                        file.block_size % 512 == 0;
    ml_error_stack *error = nullptr;
    // The width comes from the session and not from the request, so a bad one is answered with an
    // error instead of being treated as malformed.
    if (width == 0 || width > BP_TAG_WIDTH_MAX)
        error = ml_error_stack_create(BP_ERROR_TAG_LENGTH, "The session's tag width %llu is not supported.",
                                      static_cast<unsigned long long>(width));
    else
        error = open_confined(call, path, &file, false, direct, &opened);
    if (error == nullptr) {
        // A FIFO or socket is read with the connection's time limit per
        // wait, so a writer that never writes cannot hold the thread.
        file_set_read_wait(opened, source_wait_ms(call));
        file.opened = opened;
        error = call->session->store_from_file(call->log, &file, &params, &flags, tag, width, &operation, observe)
                    .release();
    }
    // A close error also turns a completed store into a failed one, and then no statistics are
    // sent.
    error = close_keeping(opened, error);
    // Exactly 24 bytes, the amount the client half looks for. They are sent only when the store
    // succeeded and marked its figures as valid.
    if (error == nullptr && operation.valid != 0) {
        write_u64(t, 3, operation.input_bytes);
        write_u64(t, 3, operation.unique_before);
        write_u64(t, 3, operation.unique_after);
        ml_error_stack_drop(tr_send_eoc(t, 3));
    }
    bp_trans_server_reply(t, call->log, error);
    // With an unsupported width no tag is sent, since the array could not hold that many bytes.
    if (width != 0 && width <= BP_TAG_WIDTH_MAX) ml_error_stack_drop(tr_write(t, 2, tag, width));
    if (observe != nullptr) {
        for (const char *item : {"Filename", "Use Direct IO", "Filter"}) ml_error_stack_drop(ml_observe_remove(observe, item));
    }
    return bp_trans_server_finish(t) ? 0 : 2;
}
