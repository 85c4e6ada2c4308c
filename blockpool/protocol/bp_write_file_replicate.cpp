// File replication copies and their statistics; see the header.
#include "blockpool/protocol/bp_write_file_replicate.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "blockpool/core/bp_error.h"
#include "blockpool/protocol/bp_bnp4_common.h"
#include "blockpool/protocol/bp_bnp4_menu_server.h"
#include "blockpool/protocol/bp_host_path.h"
#include "blockpool/protocol/bp_server_access.h"
#include "blockpool/protocol/bp_trans_replicate_log.h"
#include "common/containers/file.h"
#include "common/network/clientsv.h"
#include "common/network/transact.h"
#include "common/runtime/datetime.h"
#include "common/runtime/mem_aligned.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_observe.h"
#include "common/runtime/rope.h"
#include "common/runtime/rw_thread.h"

namespace {

// Alignment in bytes of the transfer buffers' addresses. A source may be opened for direct I/O,
// which generally demands aligned memory, so the buffers come from the aligned allocator and must
// go back through mem_aligned_free.
constexpr uint64_t kAlignment = 4096;

// Takes ownership of both errors and returns the one to report, dropping the later one. The result
// replaces both arguments, so callers assign it back, as in e = keep_first(e, file_close(in)); a
// clean-up failure then shows only if nothing failed before it.
ml_error_stack *keep_first(ml_error_stack *first, ml_error_stack *next) {
    if (first == nullptr) return next;
    ml_error_stack_drop(next);
    return first;
}

// True on a process-wide termination request or when the connection's cancel byte is set; a null
// cancel pointer just means there is no such byte. The copy loops call it once after each unit, so
// a stop takes effect between units, not inside one.
bool cancelled(const bp_write_file_local_t *local) {
    return ms_termination_requested() || (local->cancel != nullptr && *local->cancel != 0);
}

ml_error_stack *cancel_error() {
    return ml_error_stack_create(BP_ERROR_CANCELLED, "File replication cancelled.");
}

// The file's modification time in nanoseconds.
bool modification_time(ml_file_handle *f, uint64_t *ns) {
    // Works on the open handle rather than the path, so a file renamed or replaced meanwhile
    // cannot supply the time. Seconds and nanoseconds are merged into one number: 2 s and 5 ns
    // give 2000000005. On failure *ns is left untouched and the caller has to go by the return
    // value.
    struct stat st;
    if (fstat(file_get_descriptor(f), &st) != 0) return false;
    *ns = uint64_t(st.st_mtim.tv_sec) * 1000000000ull + uint64_t(st.st_mtim.tv_nsec);
    return true;
}

// Opens a server-host source file under the local policy and checks that
// it holds offset + length (a length of 0: whatever there is).
ml_error_stack *open_source(const bp_write_file_local_t *local, const bp_replicate_file_t *source,
                            ml_file_handle **out) {
    *out = nullptr;
    // Stands in when the caller has no policy, so the path routine always receives one. It is
    // default-constructed and grants nothing beyond those defaults.
    bp_host_path_policy_t none;
    bp_host_path_access_t access;
    access.direct = source->direct_io != 0;
    ml_error_stack *e = bp_host_path_open(local->policy != nullptr ? local->policy : &none, source->path.data(),
                                          source->path.size(), &access, out);
    if (e != nullptr) return e;
    struct stat st;
    // The range test applies to regular files with an explicit length, since st_size says nothing
    // useful about devices or pipes. The first comparison catches a sum that wraps past 64 bits,
    // which would otherwise look small and pass. With a size of 150, offset 100 and length 50
    // pass, while length 51 is refused.
    if (fstat(file_get_descriptor(*out), &st) != 0) {
        e = ml_error_stack_create_os_error(errno, "Error accessing file \"%s\".", source->path.c_str());
        ml_error_stack_set_code(e, BP_ERROR_FILE_IO);
    } else if (source->length != 0 && S_ISREG(st.st_mode) &&
               (source->offset + source->length < source->offset ||
                source->offset + source->length > uint64_t(st.st_size))) {
        e = ml_error_stack_create(BP_ERROR_REPLICATE_BEYOND_EOF, "Attempt to replicate beyond end of \"%s\".",
                                  source->path.c_str());
    } else if (source->offset != 0) {
        // Both copies read sequentially from the handle's position, so this one seek is what makes
        // them start at the offset.
        e = file_seek(*out, int64_t(source->offset), SEEK_SET);
        if (e != nullptr) ml_error_stack_set_code(e, BP_ERROR_FILE_IO);
    }
    // On any failure after the open the handle is closed here and *out goes back to null, so a
    // caller owns a handle exactly when no error is returned. The close error is dropped in favour
    // of the one already held.
    if (e != nullptr) {
        ml_error_stack_drop(file_close(*out));
        *out = nullptr;
    }
    return e;
}

// Step 11 of the file copy: the source unchanged since the caller looked.
ml_error_stack *check_modification(const bp_replicate_file_t *source, bool known, uint64_t mtime) {
    // The sentinel means the caller expects no particular time, so a failed fstat does not matter
    // either. Otherwise an unknown time is an error of its own, distinct from a time that differs.
    if (source->mtime == BP_REPLICATE_FILE_MTIME_UNCHECKED) return nullptr;
    if (!known)
        return ml_error_stack_create(BP_ERROR_FILE_IO, "Error accessing file closing properties for \"%s\".\n",
                                     source->path.c_str());
    if (mtime != source->mtime)
        return ml_error_stack_create(BP_ERROR_FILE_CHANGED, "Error file modification time is incorrect for \"%s\".\n",
                                     source->path.c_str());
    return nullptr;
}

// Rounds the standard unit up to a whole number of source blocks, so a full read always covers
// complete blocks. With a standard unit of 1000 and blocks of 300, for illustration, (1000 + 299)
// / 300 is 4 and the result 1200. A block size of 0 keeps the standard unit and avoids dividing by
// zero.
uint64_t unit_for(uint32_t block_size) {
    if (block_size == 0) return BP_WRITE_FILE_UNIT;
    return (BP_WRITE_FILE_UNIT + block_size - 1) / block_size * block_size;
}

void set_number(ml_observe *registry, const char *name, uint64_t value) {
    // A 64-bit value has at most 20 decimal digits, so 32 bytes always hold it with its
    // terminator.
    char text[32];
    snprintf(text, sizeof text, "%" PRIu64, value);
    ml_observe_set(registry, name, text);
}

}  // namespace

// ---------------------------------------------------------------------------
// Statistics

void bp_write_file_stats_create(transact_t *t, bp_write_file_stats_t **out) {
    auto *s = static_cast<bp_write_file_stats_t *>(mb_allocate(sizeof(bp_write_file_stats_t)));
    s->magic1 = BP_WRITE_FILE_STATS_MAGIC1;
    s->t = t;
    // The connection's counters run over its whole life, so their present values are kept as a
    // baseline and later subtracted. A counter at 5000 here and 12000 later is reported as 7000.
    // Any other traffic on the connection in between is counted too.
    s->received_at_start = cs_get_total_rx(tr_get_cs(t));
    s->sent_at_start = cs_get_total_tx(tr_get_cs(t));
    s->pre_dedup = 0;
    s->magic2 = BP_WRITE_FILE_STATS_MAGIC2;
    *out = s;
}

// The two magic numbers sit at the start and end of the record, so a wrong pointer or an overwrite
// at either edge trips an assertion before the fields are used.
void bp_write_file_check(const bp_write_file_stats_t *s) {
    ML_ASSERT(s != nullptr, "NULL.");
    ML_ASSERT(s->magic1 == BP_WRITE_FILE_STATS_MAGIC1, "Magic 1.");
    ML_ASSERT(s->magic2 == BP_WRITE_FILE_STATS_MAGIC2, "Magic 2.");
}

void bp_write_file_stats_destroy(bp_write_file_stats_t *s) {
    if (s == nullptr) return;
    bp_write_file_check(s);
    // The live magics are replaced before the memory is released, so a stale pointer fails
    // bp_write_file_check for as long as the memory still holds these values. The observations
    // must be deregistered by then, as they carry this pointer as their context.
    s->magic1 = BP_WRITE_FILE_STATS_DEAD1;
    s->magic2 = BP_WRITE_FILE_STATS_DEAD2;
    mb_free(s);
}

ml_error_stack *bp_write_file_observe_rx(void *context, char *value) {
    auto *s = static_cast<bp_write_file_stats_t *>(context);
    bp_write_file_check(s);
    // Computed anew at each call, so a reader of the registry sees the running count. The value
    // buffer must offer at least 128 bytes.
    snprintf(value, 128, "%" PRIu64, cs_get_total_rx(tr_get_cs(s->t)) - s->received_at_start);
    return nullptr;
}

ml_error_stack *bp_write_file_observe_tx(void *context, char *value) {
    auto *s = static_cast<bp_write_file_stats_t *>(context);
    bp_write_file_check(s);
    snprintf(value, 128, "%" PRIu64, cs_get_total_tx(tr_get_cs(s->t)) - s->sent_at_start);
    return nullptr;
}

ml_error_stack *bp_write_file_observe_pre_dedup(void *context, char *value) {
    auto *s = static_cast<bp_write_file_stats_t *>(context);
    bp_write_file_check(s);
    // Counts the bytes taken from the source before they are handed to the WriteFile record, so it
    // can differ from the actual Tx count of the connection.
    snprintf(value, 128, "%" PRIu64, s->pre_dedup);
    return nullptr;
}

ml_error_stack *bp_write_file_observe_register(bp_write_file_stats_t *s, ml_observe *registry) {
    bp_write_file_check(s);
    if (registry == nullptr) return nullptr;
    char now[64];
    ml_observe_set(registry, "Start Time", dt_text(dt_now(), now));
    // The record is attached before its three callbacks are registered and detached after they are
    // removed. Registration stops at the first failure and undoes nothing, so the caller must
    // still deregister after an error.
    ml_observe_attach(registry, s);
    ml_error_stack *e = ml_observe_register(registry, bp_write_file_observe_rx, s, "File actual Rx (bytes)");
    if (e == nullptr) e = ml_observe_register(registry, bp_write_file_observe_tx, s, "File actual Tx (bytes)");
    if (e == nullptr)
        e = ml_observe_register(registry, bp_write_file_observe_pre_dedup, s, "File pre-dedup Tx (bytes)");
    return e;
}

ml_error_stack *bp_write_file_observe_deregister(bp_write_file_stats_t *s, ml_observe *registry) {
    bp_write_file_check(s);
    if (registry == nullptr) return nullptr;
    ml_error_stack *e = nullptr;
    // Goes through all three names even after a failure, so one bad removal does not leave the
    // others pointing at a record about to be freed. The names must match those used at
    // registration exactly.
    for (const char *name : {"File actual Rx (bytes)", "File actual Tx (bytes)", "File pre-dedup Tx (bytes)"})
        e = keep_first(e, ml_observe_deregister(registry, s, name, false));
    ml_observe_detach(registry, s);
    return e;
}

void bp_write_file_observe_final(bp_write_file_stats_t *s, ml_observe *registry) {
    bp_write_file_check(s);
    if (registry == nullptr) return;
    // Stores the end values as plain text under the same names, in place of a callback that needs
    // the record. It therefore has to run while the record and its transaction are still there.
    set_number(registry, "File actual Rx (bytes)", cs_get_total_rx(tr_get_cs(s->t)) - s->received_at_start);
    set_number(registry, "File actual Tx (bytes)", cs_get_total_tx(tr_get_cs(s->t)) - s->sent_at_start);
    set_number(registry, "File pre-dedup Tx (bytes)", s->pre_dedup);
}

// ---------------------------------------------------------------------------
// Copies

namespace {

// What both remote copies share: the statistics with their observations,
// the WriteFile record and the clean-up that keeps the first error.
struct RemoteCopy {
    transact_t *t = nullptr;
    ml_observe *registry = nullptr;
    bp_write_file_stats_t *stats = nullptr;
    // Stays null until the WriteFile open succeeds; end() relies on that to tell whether there is
    // a transfer to abort and free.
    bp_trans_write_file_t *file = nullptr;
    bool observing = false;

    ml_error_stack *start(const bp_write_file_remote_t *remote, const bp_replicate_file_t *destination,
                          ml_observe *observe) {
        t = remote->t;
        registry = observe;
        bp_write_file_stats_create(t, &stats);
        ml_error_stack *e = bp_write_file_observe_register(stats, registry);
        // Set before the error is looked at, because a registration that failed halfway may have
        // left some callbacks behind. end() then removes them, and its complaints about names not
        // registered give way to the first error.
        observing = registry != nullptr;
        if (e != nullptr) return e;
        return bp_trans_write_file_open(t, remote->link_compression, destination, &file);
    }
    // One block: the acknowledgement polled, the block sent.
    ml_error_stack *send(const uint8_t *bytes, uint64_t n) {
        // The count itself is not used; the poll matters for its error, which stops the copy
        // before another block is written.
        uint64_t acknowledged = 0;
        ml_error_stack *e = bp_trans_write_file_poll_ack(file, &acknowledged);
        if (e == nullptr) e = bp_trans_write_file_write(file, bytes, n);
        return e;
    }
    ml_error_stack *finish(const bp_replicate_file_t *destination) {
        ml_error_stack *e =
            destination->sync ? bp_trans_write_file_finish_sync(file) : bp_trans_write_file_close(file);
        // The final numbers are stored only after the remote file was finished successfully; a
        // failed copy leaves none from here.
        if (e == nullptr) bp_write_file_observe_final(stats, registry);
        return e;
    }
    // Takes over the error so far and returns the one to report. It can be called after a failed
    // start, or with no start at all, since each part is released only if it exists. The order
    // matters: observations go first because their callbacks use the statistics, which are freed
    // last.
    ml_error_stack *end(ml_error_stack *error) {
        if (observing) error = keep_first(error, bp_write_file_observe_deregister(stats, registry));
        if (file != nullptr) {
            if (!file->closed) {
                // Cut short: the server is told to drop the transfer.
                ml_error_stack *a = bp_trans_write_file_abort(file);
                if (error != nullptr) ml_error_stack_drop(a);
                else error = a;
            }
            bp_trans_write_file_destroy(file);
        }
        bp_write_file_stats_destroy(stats);
        return error;
    }
};

}  // namespace

ml_error_stack *bp_write_file_replicate_file(const bp_write_file_local_t *local, const bp_write_file_remote_t *remote,
                                             ml_log *log, const bp_replicate_file_t *source,
                                             const bp_replicate_file_t *destination, ml_observe *registry) {
    // Once this succeeds, finish_operation must run, so nothing between here and that call returns
    // early; failures travel in e and skip the remaining steps.
    ml_error_stack *e = local->session->start_operation(log).release();
    if (e != nullptr) return e;
    const uint64_t unit = unit_for(source->block_size);
    bp_replicate_file_t to = *destination;
    // The destination is adjusted in a private copy, as the caller's is const. Its block size is
    // kept only with direct I/O and when it lies between 1 and the unit; otherwise it becomes the
    // unit.
    if (to.block_size == 0 || to.block_size > unit || !to.direct_io) to.block_size = uint32_t(unit);

    RemoteCopy copy;
    // Two buffers let one be filled by the reader thread while the other is being sent.
    uint8_t *buffers[2] = {static_cast<uint8_t *>(mem_aligned_allocate(unit, kAlignment)),
                           static_cast<uint8_t *>(mem_aligned_allocate(unit, kAlignment))};
    ml_file_handle *in = nullptr;
    read_thread *reader = nullptr;
    bool loading = false, mtime_known = false;
    uint64_t mtime = 0;
    // The source is checked before anything is sent.
    e = open_source(local, source, &in);
    if (e == nullptr) e = copy.start(remote, &to, registry);
    if (e == nullptr) {
        e = read_thread_create(&reader, log, in);
        if (e != nullptr) ml_error_stack_set_code(e, BP_ERROR_FILE_IO);
    }
    uint64_t left = source->length;  // 0: to the end of the file
    // Captures left by reference, so it must be called after left was reduced. For a length of 2.5
    // units the loads are one unit, one unit and half a unit. With length 0 it asks for full units
    // and the reader's end flag stops the loop.
    auto next_size = [&] { return source->length == 0 || left > unit ? unit : left; };
    int current = 0;
    if (e == nullptr) {
        read_thread_load(reader, buffers[current], next_size());
        loading = true;
    }
    while (e == nullptr) {
        uint64_t got = 0;
        bool end = false;
        e = read_thread_wait(reader, &got, &end);
        loading = false;
        if (e != nullptr) {
            ml_error_stack_set_code(e, BP_ERROR_FILE_IO);
            break;
        }
        copy.stats->pre_dedup += got;
        if (source->length != 0) {
            // Clamped so the unsigned counter cannot wrap. Reaching zero ends the copy without
            // waiting for the end of the file, as the range may stop well before it.
            left -= got < left ? got : left;
            if (left == 0) end = true;
        }
        // The next read starts before the current block is sent, and into the other buffer,
        // because the current one is still in use until send returns.
        if (!end) {
            read_thread_load(reader, buffers[1 - current], next_size());
            loading = true;
        }
        // An empty source, or an end found exactly on a unit boundary, may give zero bytes;
        // nothing is sent then, but the transfer is still finished.
        if (got > 0) e = copy.send(buffers[current], got);
        // Checked after the last block too, so a cancel seen there skips finish and makes end()
        // abort the transfer.
        if (e == nullptr && cancelled(local)) e = cancel_error();
        current = 1 - current;
        if (end) break;
    }
    if (e == nullptr) e = copy.finish(&to);
    if (e == nullptr) bp_trans_replicate_log_file(log, remote->t, false, source->path.c_str());
    e = copy.end(e);
    if (reader != nullptr) {
        // A send error or a cancel can leave the loop with a read still running into the other
        // buffer. It has to be waited for before the reader is destroyed, the file closed and the
        // buffers freed. Its result no longer matters.
        if (loading) {
            uint64_t got = 0;
            bool end = false;
            ml_error_stack_drop(read_thread_wait(reader, &got, &end));
        }
        read_thread_destroy(reader);
    }
    if (in != nullptr) {
        // Read after the last read and before the close, since it needs the open descriptor. The
        // comparison follows after clean-up, and only if nothing else failed.
        mtime_known = modification_time(in, &mtime);
        e = keep_first(e, file_close(in));
    }
    local->session->finish_operation(log);
    mem_aligned_free(buffers[0]);
    mem_aligned_free(buffers[1]);
    if (e == nullptr) e = check_modification(source, mtime_known, mtime);
    return e;
}

ml_error_stack *bp_write_file_replicate_blob(const bp_write_file_local_t *local, const bp_write_file_remote_t *remote,
                                             ml_log *log, const uint8_t *tag, uint64_t tag_width, uint64_t offset,
                                             uint64_t length, const bp_replicate_file_t *destination,
                                             ml_observe *registry) {
    RemoteCopy copy;
    uint8_t *buffer = static_cast<uint8_t *>(mem_aligned_allocate(BP_WRITE_FILE_UNIT, kAlignment));
    std::unique_ptr<bp::RetrieveStream> stream;
    // Here the remote file is opened before the local BLOB, so a failed retrieve goes through
    // end(), which tells the server to drop the transfer.
    ml_error_stack *e = copy.start(remote, destination, registry);
    if (e == nullptr) e = local->session->open_retrieve(log, tag, tag_width, true, false, nullptr, &stream).release();
    // Length 0 means up to the end: a BLOB of 1000 bytes with offset 300 gives 700. An offset at
    // or past the end gives 0 rather than a wrapped difference; the seek and the loop are then
    // skipped and an empty transfer is finished.
    if (e == nullptr && length == 0) {
        uint64_t total = stream->length();
        length = total > offset ? total - offset : 0;
    }
    if (e == nullptr && offset != 0 && length != 0) e = stream->seek(log, offset).release();
    for (uint64_t left = length; e == nullptr && left > 0;) {
        uint64_t got = 0;
        // One buffer suffices, as each read is sent before the next begins. The request is capped
        // at the buffer's size, and left drops by what was actually read, so short reads just take
        // more rounds.
        e = stream->read(log, buffer, left < BP_WRITE_FILE_UNIT ? left : BP_WRITE_FILE_UNIT, &got).release();
        if (e != nullptr || got == 0) break;  // the end of the BLOB
        copy.stats->pre_dedup += got;
        left -= got;
        e = copy.send(buffer, got);
        if (e == nullptr && cancelled(local)) e = cancel_error();
    }
    if (e == nullptr) e = copy.finish(destination);
    if (e == nullptr) {
        bp_bnp4_tag_t logged;
        bp_bnp4_tag_set(&logged, tag, tag_width);
        bp_bnp4_replicate_log(local->session, log, remote->t, "Replicated new", false, &logged, "");
    }
    e = copy.end(e);
    stream.reset();
    mem_aligned_free(buffer);
    return e;
}

ml_error_stack *bp_write_file_store_file(const bp_write_file_local_t *local, ml_log *log,
                                         const bp_replicate_file_t *source,
                                         const bp_write_file_store_options_t *options, rope *tag_out,
                                         ml_observe *registry) {
    const uint64_t width = local->session->tag_length();
    // The tag is built in a fixed array of 32 bytes, so a wider pool tag must be stopped before
    // finish writes into it.
    ML_ASSERT(width >= 1 && width <= 32, "Bad tag width.");
    uint8_t tag[32];
    ml_file_handle *in = nullptr;
    std::unique_ptr<bp::StoreStream> stream;
    const uint64_t unit = unit_for(source->block_size);
    uint8_t *buffer = static_cast<uint8_t *>(mem_aligned_allocate(unit, kAlignment));
    bool mtime_known = false;
    uint64_t mtime = 0;
    ml_error_stack *e = open_source(local, source, &in);
    if (e == nullptr) {
        bp_blob_store_params_t params;
        bp_blob_store_flags_t flags;
        flags.skip_compression = options->bytes[2];
        flags.bnp = options->references;  // the new BLOB's initial reference count
        e = local->session->create_store_stream(log, &params, &flags, false, false, 0, registry, &stream).release();
    }
    uint64_t left = source->length;
    while (e == nullptr) {
        // Full units until the remainder is smaller: a range of 2.5 units asks for 1, 1 and 0.5.
        // With length 0 each request is a full unit, and a read of zero bytes ends the loop.
        uint64_t want = source->length == 0 || left > unit ? unit : left;
        int64_t got = 0;
        e = file_read(in, buffer, want, &got);
        if (e != nullptr) {
            ml_error_stack_set_code(e, BP_ERROR_FILE_IO);
            break;
        }
        if (got <= 0) break;
        if (source->length != 0) left -= uint64_t(got);
        e = stream->write(log, buffer, uint64_t(got), false).release();
        if (e == nullptr && cancelled(local)) e = cancel_error();
        if (source->length != 0 && left == 0) break;
    }
    // The tag is known only once the whole content is in, so finish is what fills it.
    if (e == nullptr) e = stream->finish(log, tag, width).release();
    if (stream != nullptr) {
        // A stream that failed before completing is cancelled explicitly; one that is already done
        // is just released. The cancel result is ignored to keep the error that led here.
        if (e != nullptr && !stream->done()) (void)stream->cancel(log);
        stream.reset();
    }
    if (in != nullptr) {
        mtime_known = modification_time(in, &mtime);
        e = keep_first(e, file_close(in));
    }
    mem_aligned_free(buffer);
    if (e == nullptr) e = check_modification(source, mtime_known, mtime);
    // The caller's rope is written last, after the close and the modification time check, so on
    // any error it stays as it was.
    if (e == nullptr) rope_set_bytes(tag_out, tag, width);
    if (e != nullptr) ml_error_stack_push(e, "Error storing file \"%s\".", source->path.c_str());
    return e;
}
