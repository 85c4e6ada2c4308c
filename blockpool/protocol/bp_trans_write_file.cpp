// WriteFile, both ends; see the header.
//
// The server reads nothing it does not bound: the path is at most
// PATH_MAX bytes, the fixed fields are exact, a block travels in pieces of
// one transfer unit through one aligned buffer. No transport call here
// raises: a transport failure stays latched in the transaction and gives
// handler result 2, which the dispatcher turns into the end of the
// connection.
#include "blockpool/protocol/bp_trans_write_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "blockpool/core/bp_error.h"
#include "blockpool/protocol/bp_server.h"
#include "blockpool/protocol/bp_config.h"
#include "blockpool/protocol/bp_host_path.h"
#include "blockpool/protocol/bp_trans.h"
#include "blockpool/protocol/bp_trans_replicate_log.h"
#include "common/containers/file.h"
#include "common/network/transact.h"
#include "common/runtime/mem_aligned.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_byte_order.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/rw_thread.h"

namespace {

constexpr uint16_t kPath = 1, kOffset = 2, kDirect = 3, kBlockSize = 4, kCommands = 5, kLength = 6,
                   kData = 7, kAck = 2;
constexpr uint64_t kCommandChunk = 256;
constexpr uint64_t kBufferAlignment = 4096;

// Waits until a byte waits on the channel or it ended; false when the
// transport failed. Never receives past the client's end of transaction.
bool wait_for_bytes(transact_t *t, uint16_t channel) {
    while (tr_available(t, channel) == 0 && !tr_eoc_received(t, channel)) {
        ml_error_stack *e = tr_receive(t);
        if (e != nullptr) {
            ml_error_stack_drop(e);
            return false;
        }
    }
    return true;
}

// Waits for the end of a parameter channel and reads it whole into out
// (at most limit bytes; false for more, or a transport failure).
bool read_parameter(transact_t *t, uint16_t channel, uint64_t limit, std::string *out) {
    ml_error_stack *e = tr_wait_eoc(t, channel);
    if (e != nullptr) {
        ml_error_stack_drop(e);
        return false;
    }
    uint64_t n = tr_available(t, channel);
    if (n > limit) return false;
    out->assign(size_t(n), '\0');
    return n == 0 || tr_read(t, channel, out->data(), n) == n;
}

struct WriteServer {
    transact_t *t = nullptr;
    ml_log *log = nullptr;
    std::string root;
    std::string relative;
    std::string full;
    uint64_t offset = 0;
    bool direct = false;
    uint64_t block_size = 0;
    ml_file_handle *file = nullptr;
    int fd = -1;
    // Pieces are written behind on one thread while the next is received,
    // from two buffers of one unit; one piece at a time is in flight.
    write_thread *writer = nullptr;
    uint8_t *buffers[2] = {nullptr, nullptr};
    int current = 0;
    uint64_t in_flight = 0;        // bytes of the piece being written
    bool in_flight_ends_block = false;
    uint64_t unit = 0;
    uint64_t written = 0;          // bytes written and done
    uint64_t flushing = 0;         // bytes whose write-back has been started
};

// Written bytes go to the disk in the background once this many are
// waiting, so the final synchronisation finds little left to write.
constexpr uint64_t kWriteBehind = 8ull << 20;

// Starts the write-back of what was written since the last start (page
// cache only; a failure is left to the synchronisation to report).
void start_write_back(WriteServer *s) {
    if (s->direct || s->written - s->flushing < kWriteBehind) return;
    sync_file_range(s->fd, off64_t(s->offset + s->flushing), off64_t(s->written - s->flushing),
                    SYNC_FILE_RANGE_WRITE);
    s->flushing = s->written;
}

// Step 3 of the server: the fixed parameters; false for a parameter
// failure (logged).
bool read_parameters(WriteServer *s) {
    std::string offset, direct, block;
    bool ok = read_parameter(s->t, kOffset, 8, &offset) && offset.size() == 8 &&
              read_parameter(s->t, kDirect, 3, &direct) && (direct == "Yes" || direct == "No") &&
              read_parameter(s->t, kBlockSize, 8, &block) && block.size() == 8;
    if (ok) {
        s->offset = ml_load_be64(reinterpret_cast<const uint8_t *>(offset.data()));
        s->direct = direct == "Yes";
        s->block_size = ml_load_be64(reinterpret_cast<const uint8_t *>(block.data()));
        if (s->block_size == 0) {
            ML_LOG(s->log, ml_log_level::Severe, "Received block size of zero.");
            ok = false;
        } else if (s->block_size > BP_WRITE_FILE_BLOCK_SIZE_MAX || (s->direct && s->block_size % 512 != 0)) {
            ML_LOG(s->log, ml_log_level::Severe, "Received block size of %lu%s.", (unsigned long)s->block_size,
                   s->direct ? " with direct I/O" : "");
            ok = false;
        }
    }
    if (!ok) ML_LOG(s->log, ml_log_level::Severe, "Error retrieving parameters.");
    return ok;
}

ml_error_stack *acknowledge(WriteServer *s) {
    uint8_t b[8];
    ml_store_be64(b, s->written);
    ml_error_stack *e = tr_write(s->t, kAck, b, 8);
    if (e == nullptr) e = tr_flush(s->t, kAck);
    return e;
}

// Waits for the piece in flight; the block it ended is acknowledged.
ml_error_stack *drain(WriteServer *s) {
    if (s->in_flight == 0) return nullptr;
    ml_error_stack *e = write_thread_wait(s->writer);
    if (e != nullptr) {
        ml_error_stack_set_code(e, BP_ERROR_FILE_IO);
        ml_error_stack_push(e, "Error writing file \"%s\".", s->full.c_str());
        s->in_flight = 0;
        return e;
    }
    s->written += s->in_flight;
    s->in_flight = 0;
    start_write_back(s);
    return s->in_flight_ends_block ? acknowledge(s) : nullptr;
}

// Reads one announced block from channels 6 and 7 and hands it to the
// writer piece by piece; its acknowledgement follows its write.
ml_error_stack *write_block(WriteServer *s) {
    uint8_t b[8];
    bool complete = false;
    uint64_t got = 0;
    ml_error_stack *e = tr_read_exact(s->t, kLength, b, 8, &complete, &got);
    if (e != nullptr) return e;
    if (!complete) return ml_error_stack_create(BP_ERROR_GENERIC, "Failed to read size.");
    uint64_t length = ml_load_be64(b);
    if (length == 0) {
        e = drain(s);
        return e != nullptr ? e : acknowledge(s);
    }
    for (uint64_t left = length; left > 0;) {
        uint64_t piece = left < s->unit ? left : s->unit;
        uint8_t *buffer = s->buffers[s->current];
        e = tr_read_exact(s->t, kData, buffer, piece, &complete, &got);
        if (e != nullptr) return e;
        if (!complete) return ml_error_stack_create(BP_ERROR_GENERIC, "Failed to read data.");
        e = drain(s);
        if (e != nullptr) return e;
        left -= piece;
        write_thread_write(s->writer, buffer, piece);
        s->in_flight = piece;
        s->in_flight_ends_block = left == 0;
        s->current = 1 - s->current;
    }
    return nullptr;
}

ml_error_stack *sync_file(WriteServer *s) {
    ml_error_stack *e = drain(s);
    if (e != nullptr) return e;
    int r;
    do {
        r = fdatasync(s->fd);
    } while (r != 0 && errno == EINTR);
    if (r == 0) return nullptr;
    e = ml_error_stack_create_os_error(errno, "Error synchronizing file \"%s\".", s->full.c_str());
    ml_error_stack_set_code(e, BP_ERROR_FILE_IO);
    return e;
}

// Step 6: the command loop.
ml_error_stack *command_loop(WriteServer *s) {
    uint64_t pending = 0;
    bool finish_seen = false, synced = false;
    uint64_t before_sync = 0;  // blocks still to write before the synchronisation
    uint8_t commands[kCommandChunk];
    for (;;) {
        if (pending == 0) {
            if (!wait_for_bytes(s->t, kCommands)) return tr_copy_error(s->t);
            if (tr_available(s->t, kCommands) == 0) return drain(s);  // the channel ended
        }
        uint64_t n = tr_read(s->t, kCommands, commands, kCommandChunk);
        for (uint64_t i = 0; i < n; ++i) {
            switch (commands[i]) {
            case BP_WRITE_FILE_COMMAND_DATA:
                if (finish_seen)
                    return ml_error_stack_create(BP_ERROR_PROTOCOL,
                                                 "Data block received after the finish command.");
                ++pending;
                break;
            case BP_WRITE_FILE_COMMAND_ABORT:
                return ml_error_stack_create(BP_ERROR_CANCELLED, "File transfer aborted at client's request.");
            case BP_WRITE_FILE_COMMAND_FINISH_SYNC:
                if (!finish_seen) {
                    finish_seen = true;
                    before_sync = pending;
                }
                break;
            default:
                return ml_error_stack_create(BP_ERROR_PROTOCOL, "Unknown write file command %u.",
                                             unsigned(commands[i]));
            }
        }
        if (pending > 0) {
            ml_error_stack *e = write_block(s);
            if (e != nullptr) return e;
            --pending;
            if (finish_seen && before_sync > 0) --before_sync;
        }
        if (finish_seen && !synced && before_sync == 0) {
            ml_error_stack *e = sync_file(s);
            if (e != nullptr) return e;
            synced = true;
        }
    }
}

ml_error_stack *open_destination(WriteServer *s) {
    bp_host_path_policy_t policy;
    policy.root = s->root.c_str();
    bp_host_path_access_t access;
    access.write = true;
    access.direct = s->direct;
    return bp_host_path_open_relative(&policy, s->relative.data(), s->relative.size(), &access, &s->file);
}

// Refuses a start beyond the file's end that would make the file larger
// than the limit: a transfer leaves a hole only within the file's first
// BP_WRITE_FILE_OFFSET_GAP_MAX bytes, so no peer makes a huge sparse file
// with small blocks, in one transfer or in many. A start at or before the
// end (a copy, a resumed copy) may grow the file by what it writes.
ml_error_stack *check_offset(WriteServer *s) {
    uint64_t length = 0;
    ml_error_stack *e = file_get_length(s->file, &length);
    if (e != nullptr) return e;
    if (s->offset <= length || s->offset <= BP_WRITE_FILE_OFFSET_GAP_MAX) return nullptr;
    return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT,
                                 "The offset %llu lies beyond the end of \"%s\" (%llu bytes) and past %llu bytes.",
                                 static_cast<unsigned long long>(s->offset), s->full.c_str(),
                                 static_cast<unsigned long long>(length),
                                 static_cast<unsigned long long>(BP_WRITE_FILE_OFFSET_GAP_MAX));
}

// Steps 5 and 6 on the opened destination, which is closed here; the first
// error.
ml_error_stack *write_destination(WriteServer *s) {
    s->fd = file_get_descriptor(s->file);
    s->unit = (BP_WRITE_FILE_UNIT + s->block_size - 1) / s->block_size * s->block_size;
    ml_error_stack *error = check_offset(s);
    if (error == nullptr && s->offset != 0) {
        error = file_seek(s->file, int64_t(s->offset), SEEK_SET);
        if (error != nullptr) ml_error_stack_set_code(error, BP_ERROR_FILE_IO);
    }
    if (error == nullptr) {
        error = write_thread_create(&s->writer, s->log, s->file);
        if (error != nullptr) ml_error_stack_set_code(error, BP_ERROR_FILE_IO);
    }
    if (error == nullptr) {
        for (uint8_t *&b : s->buffers) b = static_cast<uint8_t *>(mem_aligned_allocate(s->unit, kBufferAlignment));
        error = command_loop(s);
        if (s->in_flight != 0) ml_error_stack_drop(drain(s));
        for (uint8_t *b : s->buffers) mem_aligned_free(b);
    }
    if (s->writer != nullptr) write_thread_destroy(s->writer);
    s->writer = nullptr;
    ml_error_stack *closed = file_close(s->file);
    if (closed != nullptr) {
        ml_error_stack_set_code(closed, BP_ERROR_FILE_IO);
        if (error == nullptr)
            error = closed;
        else
            ml_error_stack_drop(closed);
    }
    s->file = nullptr;
    s->fd = -1;
    return error;
}

}  // namespace

int bp_trans_write_file_server(transact_t *t, ml_log *log, const char *file_write_root, uint32_t link_compression) {
    WriteServer s;
    s.t = t;
    s.log = log;
    ml_error_stack *error = nullptr;
    bool path_read = false;
    if (file_write_root == nullptr || *file_write_root == '\0') {
        ML_LOG(log, ml_log_level::Severe, "Received WRITE FILE transaction but FileWriteRoot not defined.");
        error = ml_error_stack_create(BP_ERROR_FILE_IO,
                                      "Received WRITE FILE transaction but FileWriteRoot not defined.");
    } else {
        s.root = file_write_root;
        if (!read_parameter(t, kPath, PATH_MAX, &s.relative)) {
            ML_LOG(log, ml_log_level::Severe, "Error retrieving parameters.");
            return 2;
        }
        path_read = true;
        s.full = s.root + s.relative;
        if (!read_parameters(&s)) return 2;
        if (link_compression != 0) tr_enable_decompression(t, kData);
        error = open_destination(&s);
        if (error != nullptr) {
            // A refused path, a missing directory or a failed open: the
            // client is told why (a file error) and the connection ends.
            ml_error_stack_set_code(error, BP_ERROR_FILE_IO);
        } else {
            error = write_destination(&s);
        }
    }
    if (tr_has_error(t)) {
        // The connection is gone: nothing more can be said to the client.
        ml_error_stack *lost = bp_trans_exception_error(t);
        bp_trans_log_error(log, lost);
        ml_error_stack_drop(lost);
        ml_error_stack_drop(error);
        return 2;
    }
    const bool failed = error != nullptr;
    if (failed && path_read) bp_trans_log_error(log, error);  // the missing root was logged above
    bp_trans_server_reply(t, log, error);
    ml_error_stack *e = tr_send_eot(t);
    if (e == nullptr) e = tr_wait_eot(t);
    if (e == nullptr) e = tr_next(t);
    if (e != nullptr) {
        ml_error_stack_drop(e);
        return 2;
    }
    if (failed) return 2;
    if (path_read) bp_trans_replicate_log_file(log, t, true, s.full.c_str());
    return 0;
}

int bp_trans_write_file_server_half(const bp_server_session_call_t *call) {
    const bp_config_vserver_t *v = call->vserver;
    const char *root = v != nullptr && v->file_write_root.set ? v->file_write_root.text.c_str() : nullptr;
    return bp_trans_write_file_server(call->transaction, call->log, root, call->link_compression);
}

// ---------------------------------------------------------------------------
// Client end

namespace {

ml_error_stack *lost(bp_trans_write_file_t *f, ml_error_stack *e) {
    ml_error_stack_drop(e);
    f->closed = 1;
    return bp_trans_exception_error(f->t);
}

// Reads the reply error once the server's end of transaction is in and
// moves on; the record is closed.
ml_error_stack *finish_exchange(bp_trans_write_file_t *f) {
    f->closed = 1;
    ml_error_stack *reply = bp_trans_receive_error(f->t, 0, 1);
    ml_error_stack *e = tr_next(f->t);
    if (e != nullptr) {
        ml_error_stack_drop(reply);
        ml_error_stack_drop(e);
        return bp_trans_exception_error(f->t);
    }
    return reply;
}

}  // namespace

void bp_trans_write_file_check(const bp_trans_write_file_t *f) {
    ML_ASSERT(f != nullptr, "Write file transaction is NULL.");
    ML_ASSERT(f->magic1 == BP_TRANS_WRITE_FILE_MAGIC1, "Write file transaction MAG1.");
    ML_ASSERT(f->magic2 == BP_TRANS_WRITE_FILE_MAGIC2, "Write file transaction MAG2.");
}

ml_error_stack *bp_trans_write_file_open(transact_t *t, uint32_t link_compression,
                                         const bp_replicate_file_t *destination, bp_trans_write_file_t **out) {
    *out = nullptr;
    uint8_t b[8];
    ml_error_stack_drop(tr_write_string_eoc(t, 0, "WriteFile"));
    ml_error_stack_drop(tr_write(t, kPath, destination->path.data(), destination->path.size()));
    ml_error_stack_drop(tr_send_eoc(t, kPath));
    ml_store_be64(b, destination->offset);
    ml_error_stack_drop(tr_write(t, kOffset, b, 8));
    ml_error_stack_drop(tr_send_eoc(t, kOffset));
    ml_error_stack_drop(tr_write_string_eoc(t, kDirect, destination->direct_io ? "Yes" : "No"));
    ml_store_be64(b, destination->block_size);
    ml_error_stack_drop(tr_write(t, kBlockSize, b, 8));
    ml_error_stack_drop(tr_send_eoc(t, kBlockSize));
    if (link_compression != 0) tr_enable_compression(t, kData, link_compression);
    auto *f = static_cast<bp_trans_write_file_t *>(mb_allocate(sizeof(bp_trans_write_file_t)));
    f->magic1 = BP_TRANS_WRITE_FILE_MAGIC1;
    f->t = t;
    f->closed = tr_has_error(t) ? 1 : 0;
    f->acknowledged = 0;
    f->magic2 = BP_TRANS_WRITE_FILE_MAGIC2;
    *out = f;
    if (tr_has_error(t)) return bp_trans_exception_error(t);
    return nullptr;
}

ml_error_stack *bp_trans_write_file_check_end(bp_trans_write_file_t *f) {
    bp_trans_write_file_check(f);
    if (f->closed || !tr_eot_received(f->t)) return nullptr;
    ml_error_stack *e = tr_send_eot(f->t);
    if (e != nullptr) return lost(f, e);
    return finish_exchange(f);
}

ml_error_stack *bp_trans_write_file_command(bp_trans_write_file_t *f, uint8_t command) {
    bp_trans_write_file_check(f);
    ML_ASSERT(command >= BP_WRITE_FILE_COMMAND_DATA && command <= BP_WRITE_FILE_COMMAND_FINISH_SYNC,
              "Unknown command byte.");
    if (f->closed) return ml_error_stack_create(BP_ERROR_SESSION, "Write file transaction is closed.");
    ml_error_stack *e = tr_write(f->t, kCommands, &command, 1);
    if (e == nullptr) e = tr_flush(f->t, kCommands);
    if (e != nullptr) return lost(f, e);
    return bp_trans_write_file_check_end(f);
}

ml_error_stack *bp_trans_write_file_write(bp_trans_write_file_t *f, const void *bytes, uint64_t count) {
    bp_trans_write_file_check(f);
    if (f->closed) return ml_error_stack_create(BP_ERROR_SESSION, "Write file transaction is closed.");
    uint8_t b[8];
    ml_store_be64(b, count);
    ml_error_stack *e = tr_write(f->t, kLength, b, 8);
    if (e == nullptr) e = tr_flush(f->t, kLength);
    if (e == nullptr && count != 0) e = tr_write(f->t, kData, bytes, count);
    if (e == nullptr) e = tr_flush(f->t, kData);
    if (e != nullptr) return lost(f, e);
    return bp_trans_write_file_command(f, BP_WRITE_FILE_COMMAND_DATA);
}

ml_error_stack *bp_trans_write_file_poll_ack(bp_trans_write_file_t *f, uint64_t *acknowledged) {
    bp_trans_write_file_check(f);
    if (!f->closed && !tr_eot_received(f->t)) {
        bool ready = false;
        ml_error_stack *e = tr_wait_receive(f->t, 0, &ready);
        if (e != nullptr) return lost(f, e);
        uint8_t b[8];
        while (tr_available(f->t, kAck) >= 8 && tr_read(f->t, kAck, b, 8) == 8) f->acknowledged = ml_load_be64(b);
    }
    *acknowledged = f->acknowledged;
    return bp_trans_write_file_check_end(f);
}

ml_error_stack *bp_trans_write_file_close(bp_trans_write_file_t *f) {
    bp_trans_write_file_check(f);
    if (f->closed) return nullptr;
    ml_error_stack *e = tr_send_eot(f->t);
    if (e == nullptr) e = tr_wait_eot(f->t);
    if (e != nullptr) return lost(f, e);
    uint8_t b[8];
    while (tr_available(f->t, kAck) >= 8 && tr_read(f->t, kAck, b, 8) == 8) f->acknowledged = ml_load_be64(b);
    return finish_exchange(f);
}

ml_error_stack *bp_trans_write_file_abort(bp_trans_write_file_t *f) {
    ml_error_stack *e = bp_trans_write_file_command(f, BP_WRITE_FILE_COMMAND_ABORT);
    if (e != nullptr) {
        if (!f->closed) ml_error_stack_drop(bp_trans_write_file_close(f));
        return e;
    }
    return bp_trans_write_file_close(f);
}

ml_error_stack *bp_trans_write_file_finish_sync(bp_trans_write_file_t *f) {
    ml_error_stack *e = bp_trans_write_file_command(f, BP_WRITE_FILE_COMMAND_FINISH_SYNC);
    if (e != nullptr) {
        if (!f->closed) ml_error_stack_drop(bp_trans_write_file_close(f));
        return e;
    }
    return bp_trans_write_file_close(f);
}

void bp_trans_write_file_destroy(bp_trans_write_file_t *f) {
    if (f == nullptr) return;
    bp_trans_write_file_check(f);
    ML_ASSERT(f->closed, "Write file transaction must be closed.");
    f->magic1 = BP_TRANS_WRITE_FILE_DEAD1;
    f->magic2 = BP_TRANS_WRITE_FILE_DEAD2;
    mb_free(f);
}
