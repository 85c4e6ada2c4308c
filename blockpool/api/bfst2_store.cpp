// BFST store contexts: the state machine of one BLOB store over the
// engine's store stream handle, the translation of flags into the store
// and stream options, the buffer kinds and the statistics.
//
// Invariants: every state change and engine call runs under the context's
// mutex "BFST Store" (never together with the API mutex); a stream exists
// from a successful start until finish or destroy; a tag is handed out
// only after a successful tag, finish or file store (tag_valid); the
// context is freed only in a state without a live stream of the caller's.
#define BFST2_INTERNAL 1
#include "blockpool/api/bfst2_store.h"

#include "blockpool/api/bfst2_context.h"

#include <string.h>
#include <sys/stat.h>

#include "blockpool/engine/bp_blob_tag.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/engine/bp_handle.h"
#include "blockpool/core/bp_misc.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/engine/bp_session_handle.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/store/local/bp_stream_buffer_size.h"
#include "blockpool/core/bp_wrapper.h"
#include "common/containers/file.h"
#include "common/runtime/mb_hp.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_mutex.h"

namespace {

// Flag bits the two start calls let through; the file calls have a mask of their own. The sets
// differ: 0x200000 is only in this one and 0x4008 only in the file mask. A flag that set_options
// reads has no effect until the mask of the call admits it.
constexpr uint64_t k_start_mask = 0xA0000000003003C3ull;
constexpr uint64_t k_file_mask = 0xA0000000001043CBull;
// Store buffer size in bytes, 30 * 1024 * 1024, for a handle that has no settings.
constexpr uint64_t k_default_store_buffer = 31457280;

// Takes the public function's name as its one argument, so that the caller sees the call that was
// made and not a helper.
const char k_not_started[] = "%s() failed: Store not started.";
const char k_in_error[] = "%s() failed: Store in error.";

// Tests both marker words of the context. Destroy overwrites them with other values before it
// frees the context, so a stale pointer is refused as long as that memory has not been reused.
// Callers do this before touching the mutex, which lives in the context.
bfst2_error_t store_check(const _bfst2_store_t *s, char **error_string) {
    if (s == nullptr)
        return bfst2_error_string_format(error_string, BFST2_ERROR_INVALID_HANDLE,
                                         "NULL store context passed.");
    if (s->magic1 != BFST2_STORE_MAGIC1 || s->magic2 != BFST2_STORE_MAGIC2)
        return bfst2_error_string_format(error_string, BFST2_ERROR_INVALID_HANDLE,
                                         "Corrupted store context passed.");
    return BFST2_SUCCESS;
}

// The tag array is length-prefixed: byte 0 holds the width and the tag itself starts at byte 1.
// With 16-byte tags the array has 17 bytes, and the engine is handed tag + 1.
uint64_t tag_width(const _bfst2_store_t *s) { return s->tag[0]; }

bool is_remote(const _bfst2_store_t *s) { return bfst2_context_is_remote(s); }

ml_log *log_of(const _bfst2_store_t *s) { return bfst2_context_log(s); }

// Sets the defaults that a new or finished context starts from. no_filter, server_default and
// options.bnp are given their values here and not in set_options. Note that options.bnp, which is
// 1, and the context's own bnp, which is 0 until BFST2_FLAG_BNP asks for it, are separate fields.
void reset_options(_bfst2_store_t *s) {
    s->options = bp_blob_store_flags_t{};
    s->options.no_filter = 1;     // unfiltered
    s->options.server_default = 1;  // budgeted
    s->options.bnp = 1;             // one reference
    s->params = bp_blob_store_params_t{};
    s->skip_source_compression = 0;
    s->colocated = 0;
    s->bnp = 0;
}

// Options of the start and store-file calls; the refusal of
// SKIP_SOURCE_COMPRESSION without BNP is named after the internal step.
bfst2_error_t set_options(_bfst2_store_t *s, uint64_t flags, uint32_t shift, const char *internal,
                          char **error_string) {
    // The shift is kept in 16 bits, so a larger value would be cut silently: 65535 is accepted,
    // while 65536 would become 0 and is refused.
    if (shift > UINT16_MAX)
        return bfst2_error_string_format(error_string, BFST2_ERROR_INVALID_ARGUMENT,
                                         "%s failed: The shift %u is larger than %u.", internal,
                                         shift, static_cast<unsigned>(UINT16_MAX));
    s->params.shift = static_cast<uint16_t>(shift);
    // Each option is written as 1 or 0 and not merely set when its flag is present. A file store
    // does not reset the options afterwards, so this is what clears those of the previous file
    // store.
    s->options.skip_compression = (flags & BFST2_FLAG_SKIP_COMPRESSION) ? 1 : 0;
    s->options.skip_compaction = (flags & BFST2_FLAG_NO_COMPACTION_ON_ROLLBACK) ? 1 : 0;
    s->options.skip_deduplication = (flags & BFST2_FLAG_SKIP_DEDUPLICATION) ? 1 : 0;
    s->options.check_data = (flags & BFST2_FLAG_IMMUNITY) ? 1 : 0;
    if ((flags & BFST2_FLAG_SKIP_SOURCE_COMPRESSION) && !(flags & BFST2_FLAG_BNP))
        return bfst2_error_string_format(
            error_string, BFST2_ERROR_INVALID_ARGUMENT,
            "%s failed: Flag BFST2_FLAG_SKIP_SOURCE_COMPRESSION is only supported in conjunction "
            "with BFST2_FLAG_BNP.",
            internal);
    // BFST2_FLAG_FILTER_RANDOM counts only together with BFST2_FLAG_FILTER_METADATA: both give 4,
    // metadata alone gives 3, and random alone falls through to 1. The type also goes into the
    // read size that store_from_file asks for.
    if (flags & BFST2_FLAG_FILTER_METADATA)
        s->params.filter_type = (flags & BFST2_FLAG_FILTER_RANDOM) ? 4 : 3;
    else
        s->params.filter_type = 1;
    s->params.non_blocking_stitch = (flags & BFST2_FLAG_NON_BLOCKING_STITCH) ? 1 : 0;
    // These three are kept outside options and params because the engine takes them as separate
    // arguments when a stream is created or a file is stored.
    s->skip_source_compression = (flags & BFST2_FLAG_SKIP_SOURCE_COMPRESSION) ? 1 : 0;
    s->colocated = (flags & BFST2_FLAG_COLOCATED) ? 1 : 0;
    s->bnp = (flags & BFST2_FLAG_BNP) ? 1 : 0;
    return BFST2_SUCCESS;
}

// Looks at the flags alone; either flag by itself passes. Its callers run it after their state
// check, so a store in the wrong state reports that first.
bfst2_error_t refuse_bnp_immunity(const char *name, uint64_t flags, char **error_string) {
    if ((flags & BFST2_FLAG_BNP) && (flags & BFST2_FLAG_IMMUNITY))
        return bfst2_error_string_format(
            error_string, BFST2_ERROR_INVALID_ARGUMENT,
            "%s() failed: BFST2_FLAG_BNP and BFST2_FLAG_IMMUNITY can not be specified together: "
            "the differencing stream cannot check data.",
            name);
    return BFST2_SUCCESS;
}

// Puts the context in error: no tag can be handed out afterwards.
void set_error(_bfst2_store_t *s) {
    // Called with the context's mutex held. The stream is left in place: finish cancels it if it
    // is still running and destroys it.
    s->state = BFST_STORE_ERROR;
    s->tag_valid = 0;
}

// Compares the file's modification time with the one the caller expects. Any difference counts, an
// older time as well as a newer one.
bool file_changed(const char *path, int64_t expected) {
    // The caller gave no time to compare with, so the check is off and the file is not even looked
    // up.
    if (expected == BFST2_MTIME_NONE) return false;
    struct stat st;
    // A file that can no longer be examined, because it was removed for instance, counts as
    // changed.
    if (stat(path, &st) != 0) return true;
    // Expected times are nanoseconds since the epoch: 5 seconds and 7 nanoseconds become
    // 5000000007.
    int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000ll + st.st_mtim.tv_nsec;
    return ns != expected;
}

// Common part of the two start calls. Under the mutex it sets the options, checks the handle kind,
// the state and the flag pair, and then asks the engine for a stream. The first refusal wins,
// because each later step runs only while r is still zero.
bfst2_error_t start_internal(const char *name, _bfst2_store_t *store, uint32_t shift,
                             uint64_t flags, char **error_string) {
    bfst2_error_t r = store_check(store, error_string);
    if (r) return r;
    ml_mutex_lock(store->mutex);
    r = set_options(store, flags, shift, "bfst2_store_start_internal", error_string);
    if (!r && (flags & BFST2_FLAG_COLOCATED) && !is_remote(store))
        r = bfst2_error_string_format(
            error_string, BFST2_ERROR_INVALID_ARGUMENT,
            "%s() failed: BFST2_FLAG_COLOCATED can not be used with non-remote handles.", name);
    if (!r) {
        // A stream may be opened only from a new or finished context. Tagged, cancelled and failed
        // stores land in the default branch, since they need a finish before they can be used
        // again.
        switch (store->state) {
            case BFST_STORE_CREATED:
            case BFST_STORE_FINISHED: break;
            case BFST_STORE_STARTED:
                r = bfst2_error_string_format(error_string, BFST2_ERROR_OPERATION_ALREADY_STARTED,
                                              "%s() failed: Store already started.", name);
                break;
            default:
                r = bfst2_error_string_format(error_string, BFST2_ERROR_OPERATION_CURRENTLY_IN_USE,
                                              "%s() failed: Store not finished.",
                                              "bfst2_store_start_internal");
        }
    }
    if (!r) r = refuse_bnp_immunity(name, flags, error_string);
    if (r) {
        ml_mutex_unlock(store->mutex);
        return r;
    }
    // Withdraws the tag of the previous store before the engine is called. If the stream cannot be
    // created, the context stays in its old state, perhaps FINISHED, and bfst2_store_tag must not
    // hand out the old tag as if it were new.
    store->tag_valid = 0;
    ml_error_stack *e = bp_handle_store_stream_create(
        store->session->session, log_of(store), &store->params, &store->options,
        store->skip_source_compression, store->colocated, store->bnp, nullptr, &store->stream);
    // On failure the state is left as it was and not set to ERROR, so the caller can start again
    // without a finish.
    if (e == nullptr) store->state = BFST_STORE_STARTED;
    ml_mutex_unlock(store->mutex);
    return bfst2_result_from_error_stack(e, name, BFST2_SUCCESS, error_string);
}

// Reads a file buffer into the stream through the scratch buffer; on error
// the file goes back to where it was.
ml_error_stack *store_from_file(_bfst2_store_t *s, _bfst2_buffer_t *b, uint64_t length) {
    // The read size depends on the configured store buffer, the block size of the file and the
    // filter type, so it is worked out anew for each call.
    uint64_t size = bp_store_stream_buffer_size(s->store_buffer_size, b->block_size,
                                                s->params.filter_type);
    bfst2_file_transfer t;
    ml_error_stack *e =
        bfst2_file_transfer_begin(s, b, size, length, "Zero length store buffer!", &t);
    if (e != nullptr) return e;
    uint64_t chunk = t.chunk;
    uint64_t total = 0;
    // With length 0 the loop runs until a read comes back short. Otherwise chunk shrinks to what
    // is left: for length 10000 with size and first chunk of 4096 the reads are 4096, 4096 and
    // 1808, and a rest of 0 then ends the loop.
    while (chunk > 0) {
        int64_t got = 0;
        e = bp_wrap_map_error(file_read(b->file, s->scratch, chunk, &got), false);
        if (e != nullptr) break;
        // Only the bytes actually read are written. A read of 0 bytes occurs when the file ends
        // exactly at a chunk boundary, and it must not reach the stream.
        if (got > 0) e = bp_handle_store_stream_write(s->stream, log_of(s), s->scratch,
                                                      static_cast<uint64_t>(got), false);
        // A short read means the end of the file. Its bytes are already written, so leaving before
        // total is updated loses nothing. A file that ends before the requested length is not an
        // error here.
        if (e != nullptr || got <= 0 || static_cast<uint64_t>(got) < chunk) break;
        total += static_cast<uint64_t>(got);
        if (length != 0) {
            uint64_t rest = length - total;
            if (rest <= size) chunk = rest;
        }
    }
    // The end step gets e in any case, so that both success and failure pass through the same
    // cleanup of the transfer.
    return bfst2_file_transfer_end(b, t, e);
}

}  // namespace

// Builds a context in state CREATED with the session taken. No stream is opened until start, and
// the settings are read once here, so the store buffer size stays fixed for the life of the
// context.
bfst2_error_t bfst2_store_create(_bfst2_session_t *session, uint64_t flags,
                                 _bfst2_store_t **p_bfst_store, char **error_string) {
    static const char name[] = "bfst2_store_create";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = bfst2_check_flags(name, flags, 0, error_string);
        if (!r) r = bfst2_check_parameter_not_null(name, p_bfst_store, "p_bfst_store", error_string);
        // Taking the session is the last of the checks, so a bad flag or a null output pointer
        // cannot leave it taken. From here on an early return has to release it.
        if (!r) r = bfst2_session_check_idle_and_take(name, session, error_string);
        if (r) return r;
        _bfst2_handle_t *handle = session->handle;
        uint64_t width = bp_handle_get_tag_length(handle->handle);
        // The width must fit in the single length byte at tag[0].
        if (width > 255) {
            bfst2_session_release(session);
            ML_FAIL("Tag width too large.");
            return BFST2_ERROR_INTERNAL;
        }
        bp_settings_t *settings = bp_handle_get_settings(handle->handle);
        auto *s = static_cast<_bfst2_store_t *>(mb_allocate(sizeof(_bfst2_store_t)));
        // The later code relies on these zeros: a null stream means that nothing needs finishing,
        // a null scratch that nothing needs freeing, and tag_valid 0 that there is no tag to hand
        // out.
        memset(static_cast<void *>(s), 0, sizeof *s);
        s->magic1 = BFST2_STORE_MAGIC1;
        s->state = BFST_STORE_CREATED;
        s->mutex = ml_mutex_create("BFST Store", false, ML_MUTEX_NO_ORDER);
        s->handle = handle;
        s->session = session;
        // Without settings the 30 MiB default applies.
        s->store_buffer_size = settings != nullptr
                                   ? static_cast<uint64_t>(bp_settings_get_integer(settings, 36))
                                   : k_default_store_buffer;
        bp_statistics_operation_init(&s->operation);
        s->tag = static_cast<uint8_t *>(mb_allocate(width + 1));
        memset(s->tag, 0, width + 1);
        s->tag[0] = static_cast<uint8_t>(width);
        reset_options(s);
        // Written once the other fields are set: store_check wants both markers, so a half-built
        // context would not pass it.
        s->magic2 = BFST2_STORE_MAGIC2;
        *p_bfst_store = s;
        return BFST2_SUCCESS;
    });
}

bfst2_error_t bfst2_store_start(_bfst2_store_t *store, uint64_t flags, char **error_string) {
    static const char name[] = "bfst2_store_start";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        // Flags are checked before the context, so an unknown flag is what gets reported even when
        // the store pointer is null as well.
        bfst2_error_t r = bfst2_check_flags(name, flags, k_start_mask, error_string);
        if (r) return r;
        return start_internal(name, store, 0, flags, error_string);
    });
}

// Same path as bfst2_store_start, which passes a shift of 0. The range of the shift is checked in
// set_options, under the mutex.
bfst2_error_t bfst2_store_start_shift(_bfst2_store_t *store, uint32_t shift, uint64_t flags,
                                      char **error_string) {
    static const char name[] = "bfst2_store_start_shift";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = bfst2_check_flags(name, flags, k_start_mask, error_string);
        if (r) return r;
        return start_internal(name, store, shift, flags, error_string);
    });
}

// Appends data from one buffer to the running stream; the buffer's type selects the source.
// Refusals found before the mutex is taken leave the store usable, whereas a failing engine call
// puts it in error.
bfst2_error_t bfst2_store_buffer(_bfst2_store_t *store, _bfst2_buffer_t *buffer, uint64_t length,
                                 uint64_t flags, char **error_string) {
    static const char name[] = "bfst2_store_buffer";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = store_check(store, error_string);
        if (!r) r = bfst2_buffer_check(name, buffer, error_string);
        if (r) return r;
        // Tagged stores are refused too: once bfst2_store_tag has succeeded, the content is fixed
        // and no more data can be added.
        if (store->state != BFST_STORE_STARTED)
            return bfst2_error_string_format(error_string, BFST2_ERROR_OPERATION_NOT_STARTED,
                                             k_not_started, name);
        if (buffer->type == BFST2_BUFFER_TYPE_DETACHED)
            return bfst2_error_string_format(error_string, BFST2_ERROR_INVALID_ARGUMENT,
                                             "%s() failed: Buffer is detached.", name);
        // The accepted flags depend on the buffer's type, so this check has to wait until the
        // buffer has been checked. Only a tag buffer may carry BFST2_FLAG_ALLOW_CORRUPT.
        r = bfst2_check_flags(name, flags,
                              buffer->type == BFST2_BUFFER_TYPE_TAG ? BFST2_FLAG_ALLOW_CORRUPT : 0,
                              error_string);
        if (r) return r;
        // Asks the stream itself, not the colocated field, whether it can take shared memory.
        if (buffer->type == BFST2_BUFFER_TYPE_SHARED_MEMORY &&
            !bp_handle_store_stream_is_colocated(store->stream))
            return bfst2_error_string_format(
                error_string, BFST2_ERROR_INVALID_ARGUMENT,
                "%s() failed: Shared memory buffer type requires colocation.", name);
        if (buffer->type == BFST2_BUFFER_TYPE_TAG) {
            // The source tag must have the width this handle uses, because the engine call below
            // gets only the raw bytes and no length.
            r = bfst2_check_tag_length(name, store->handle, buffer->tag, error_string);
            if (r) return r;
            // check_data was set by BFST2_FLAG_IMMUNITY at start, so the message names a flag that
            // the caller passed to the start call and not to this one.
            if (store->options.check_data)
                return bfst2_error_string_format(error_string, BFST2_ERROR_INVALID_ARGUMENT,
                                                 "%s() failed: Invalid flag \"BFST2_FLAG_IMMUNITY\".",
                                                 name);
        }
        ml_mutex_lock(store->mutex);
        // Two kinds of failure are kept apart: r is a refusal with its message already written and
        // leaves the state alone, while e comes from an engine or file call and puts the store in
        // error.
        ml_error_stack *e = nullptr;
        bool changed = false;
        bool corrupt_source = false;
        switch (buffer->type) {
            case BFST2_BUFFER_TYPE_MEMORY:
            case BFST2_BUFFER_TYPE_SHARED_MEMORY: {
                uint64_t span = 0;
                // Works out how many bytes to take from the buffer. An error here, as when the
                // length does not fit, is treated like an engine error and ends with the store in
                // error.
                e = bfst2_buffer_span(buffer, length, &span);
                if (e == nullptr) {
                    if (buffer->type == BFST2_BUFFER_TYPE_MEMORY)
                        e = bp_handle_store_stream_write(
                            store->stream, log_of(store),
                            static_cast<uint8_t *>(buffer->address) + buffer->offset, span, false);
                    else
                        e = bp_handle_store_stream_write_shared_memory(
                            store->stream, buffer->key, buffer->segment_type, buffer->offset, span);
                }
                if (e == nullptr) buffer->offset += length;
                break;
            }
            case BFST2_BUFFER_TYPE_FILE:
                e = store_from_file(store, buffer, length);
                // Checked after the data has been read, so a change made during the read is
                // noticed. The expected time is the one kept in the buffer.
                if (e == nullptr) changed = file_changed(buffer->file_name, buffer->expected_mtime);
                break;
            case BFST2_BUFFER_TYPE_TAG: {
                // A remote server has to announce this feature. The refusal is put in r, so the
                // store stays started and can go on with another kind of buffer.
                if (is_remote(store) && !bp_session_handle_has_feature(
                                            store->session->session, BP_SERVER_FEATURES_STORE_FROM_TAG)) {
                    r = bfst2_error_string_format(error_string, BFST2_ERROR_FEATURE_UNSUPPORTED,
                                                  "%s() failed: Buffer type is not supported.", name);
                    break;
                }
                uint64_t written = 0;
                bool allow = (flags & BFST2_FLAG_ALLOW_CORRUPT) != 0;
                e = bp_handle_store_stream_write_from_blob(store->stream, log_of(store),
                                                           buffer->tag->bytes, allow, buffer->offset,
                                                           length, &written, &corrupt_source);
                // Moves the position by what was really taken. written starts at 0, so a call that
                // fails before it reports progress leaves the position where it was.
                buffer->offset += written;
                // With corrupt sources not allowed the engine must not report one. If it does, the
                // assertion fires and the mark is dropped, so that the caller is not told of a
                // corruption it did not opt into.
                if (corrupt_source && !allow) {
                    ML_FAIL("Function shouldn't match corrupt BLOB if we told it not to.");
                    corrupt_source = false;
                }
                break;
            }
            default: break;
        }
        // Has to happen before the unlock, so that the next holder of the mutex finds the state
        // that goes with the failed stream.
        if (e != nullptr) set_error(store);
        ml_mutex_unlock(store->mutex);
        if (r) return r;
        // The bytes read are already in the stream and the store is still started. It is up to the
        // caller to cancel it or to finish it in spite of the change.
        if (e == nullptr && changed)
            return bfst2_error_string_format(error_string, BFST2_ERROR_FILE_CHANGED_WHILE_BEING_READ,
                                             "%s() failed: File \"%s\" changed while reading.", name,
                                             buffer->file_name);
        // The data was accepted, as BFST2_FLAG_ALLOW_CORRUPT asked, and the store goes on. The
        // code tells the caller about the source, and the error string is set to null because
        // nothing failed.
        if (e == nullptr && corrupt_source) {
            bfst2_error_string_set_null(error_string);
            return BFST2_ERROR_STORED_BLOB_DATA_CORRUPT;
        }
        return bfst2_result_from_error_stack(e, name, BFST2_SUCCESS, error_string);
    });
}

namespace {

// Stores a whole file in one call, without a stream in the context. On success the context goes
// straight to FINISHED with a valid tag, so no finish is needed, and bfst2_store_finish would
// refuse it.
bfst2_error_t store_file_internal(const char *name, _bfst2_store_t *store, const char *path,
                                  int64_t expected, const uint64_t *range, uint32_t block_size,
                                  uint32_t shift, uint64_t flags, char **error_string) {
    bfst2_error_t r = store_check(store, error_string);
    if (r) return r;
    bp_file_spec_t spec{};
    spec.path = path;
    // A range is {offset, length}: {100, 50} gives file_offset 100 and length 50. Without one,
    // both fields are 0.
    spec.file_offset = range != nullptr ? range[0] : 0;
    spec.length = range != nullptr ? range[1] : 0;
    spec.block_size = 512;
    spec.direct_io = (flags & BFST2_FLAG_DIRECT_IO) ? 1 : 0;
    spec.sockets_allowed = (flags & BFST2_FLAG_SOCKET_ALLOWED) ? 1 : 0;
    if (flags & BFST2_FLAG_DIRECT_IO) {
        // Done before the mutex is taken, which is why it can return directly.
        bfst2_error_t refused = bfst2_check_block_size(name, block_size, error_string);
        if (refused) return refused;
    }
    ml_mutex_lock(store->mutex);
    // Removes BFST2_FLAG_NON_BLOCKING_STITCH, so the parameter is 0 for file stores whatever the
    // caller passed.
    r = set_options(store, flags & ~BFST2_FLAG_NON_BLOCKING_STITCH, shift, "store_file_internal",
                    error_string);
    // Any state but new or finished is refused: such a context still has to be finished, and its
    // tag bytes and options belong to that earlier store.
    if (!r && store->state != BFST_STORE_CREATED && store->state != BFST_STORE_FINISHED)
        r = bfst2_error_string_format(error_string, BFST2_ERROR_OPERATION_ALREADY_STARTED,
                                      "%s() failed: Store already in operation.", name);
    if (!r) r = refuse_bnp_immunity(name, flags, error_string);
    if (r) {
        ml_mutex_unlock(store->mutex);
        return r;
    }
    // The engine fills local copies of the statistics. They reach the context only on success, so
    // a failed file store leaves the figures of the previous one readable.
    bp_link_statistics_t link{};
    bp_statistics_operation_t operation;
    bp_statistics_operation_init(&operation);
    uint64_t stored = 0;
    // The engine writes directly into the context's tag, behind the length byte, so the previous
    // tag may be overwritten even by a call that fails.
    uint8_t *tag = store->tag + 1;
    ml_error_stack *e = nullptr;
    if (store->colocated && is_remote(store)) {
        // The server reads the file from its own disk: only its name travels.
        e = bp_handle_store_file_on_server(store->session->session, log_of(store), &spec, &store->params,
                                           &store->options, tag, &link, &operation);
    } else {
        // Also reached on a local handle with the colocated flag: unlike start, a file store does
        // not refuse that combination. Link statistics are requested only when there is a link.
        e = bp_handle_store_file(store->session->session, log_of(store), nullptr, &spec, &store->params,
                                 &store->options, store->skip_source_compression, store->colocated, store->bnp,
                                 nullptr, tag, &stored, is_remote(store) ? &link : nullptr, &operation);
    }
    bool changed = false;
    if (e == nullptr) {
        if (is_remote(store)) store->link = link;
        bp_statistics_operation_copy(&store->operation, &operation);
        // Set before the file's time is looked at. If the file changed, the caller gets an error
        // code, but the BLOB is stored and its tag can still be fetched.
        store->state = BFST_STORE_FINISHED;
        store->tag_valid = 1;
        changed = file_changed(path, expected);
    } else {
        // The tag bytes can no longer be relied on. The state stays as it was, so another file
        // store or a start can follow at once.
        store->tag_valid = 0;
    }
    ml_mutex_unlock(store->mutex);
    if (e == nullptr && changed) {
        bfst2_error_string_set_null(error_string);
        return bfst2_error_string_format(error_string, BFST2_ERROR_FILE_CHANGED_WHILE_BEING_READ,
                                         "File \"%s\" changed while being stored.", path);
    }
    return bfst2_result_from_error_stack(e, name, BFST2_SUCCESS, error_string);
}

}  // namespace

// Stores without an expected modification time, so a change of the file during the store is not
// reported.
bfst2_error_t bfst2_store_file(_bfst2_store_t *store, const char *file_path_name,
                               const uint64_t *range, uint32_t block_size, uint64_t flags,
                               char **error_string) {
    static const char name[] = "bfst2_store_file";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = bfst2_check_flags(name, flags, k_file_mask, error_string);
        if (!r) r = bfst2_check_parameter_not_null(name, file_path_name, "file_path_name", error_string);
        if (r) return r;
        return store_file_internal(name, store, file_path_name, BFST2_MTIME_NONE, range, block_size,
                                   0, flags, error_string);
    });
}

// Differs from bfst2_store_file only in passing on the caller's shift; the limit of 65535 applies
// here too.
bfst2_error_t bfst2_store_file_shift(_bfst2_store_t *store, const char *file_path_name,
                                     const uint64_t *range, uint32_t block_size, uint32_t shift,
                                     uint64_t flags, char **error_string) {
    static const char name[] = "bfst2_store_file_shift";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = bfst2_check_flags(name, flags, k_file_mask, error_string);
        if (!r) r = bfst2_check_parameter_not_null(name, file_path_name, "file_path_name", error_string);
        if (r) return r;
        return store_file_internal(name, store, file_path_name, BFST2_MTIME_NONE, range, block_size,
                                   shift, flags, error_string);
    });
}

// Like bfst2_store_file, but reports an error if the file's modification time afterwards is not
// file_mtime. The time is in nanoseconds, so one taken in whole seconds has to be multiplied by
// 1000000000 first.
bfst2_error_t bfst2_store_file_mtime(_bfst2_store_t *store, const char *file_path_name,
                                     uint64_t file_mtime, const uint64_t *range,
                                     uint32_t block_size, uint64_t flags, char **error_string) {
    static const char name[] = "bfst2_store_file_mtime";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = bfst2_check_flags(name, flags, k_file_mask, error_string);
        if (r) return r;
        // The value that stands for no time is refused: a caller of this variant must name a real
        // one.
        if (file_mtime == BFST2_FILE_MTIME_NONE)
            return bfst2_error_string_format(error_string, BFST2_ERROR_INVALID_ARGUMENT,
                                             "Invalid file_mtime supplied.");
        r = bfst2_check_parameter_not_null(name, file_path_name, "file_path_name", error_string);
        if (r) return r;
        return store_file_internal(name, store, file_path_name, static_cast<int64_t>(file_mtime),
                                   range, block_size, 0, flags, error_string);
    });
}

// Moves the position in the stream, which is separate from the positions the buffers keep. It
// works only between start and tag.
bfst2_error_t bfst2_store_seek(_bfst2_store_t *store, uint64_t offset, uint64_t flags,
                               char **error_string) {
    static const char name[] = "bfst2_store_seek";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = bfst2_check_flags(name, flags, 0, error_string);
        if (!r) r = store_check(store, error_string);
        if (r) return r;
        if (store->state != BFST_STORE_STARTED)
            return bfst2_error_string_format(error_string, BFST2_ERROR_OPERATION_NOT_STARTED,
                                             k_not_started, name);
        ml_mutex_lock(store->mutex);
        ml_error_stack *e = bp_handle_store_stream_seek(store->stream, log_of(store), offset);
        // A failed seek leaves the position in doubt, so further writes are barred until finish.
        if (e != nullptr) set_error(store);
        ml_mutex_unlock(store->mutex);
        return bfst2_result_from_error_stack(e, name, BFST2_SUCCESS, error_string);
    });
}

// Shared by the two queries; tell chooses the position, otherwise the length is read. The output
// is set to 0 before the context is checked, so a refusal after that point leaves 0 there and not
// an old value.
static bfst2_error_t length_or_tell(const char *name, _bfst2_store_t *store, uint64_t *out,
                                    const char *parameter, bool tell, char **error_string) {
    bfst2_error_t r = bfst2_check_parameter_not_null(name, out, parameter, error_string);
    if (r) return r;
    *out = 0;
    r = store_check(store, error_string);
    if (r) return r;
    if (store->state != BFST_STORE_STARTED)
        return bfst2_error_string_format(error_string, BFST2_ERROR_OPERATION_NOT_STARTED,
                                         k_not_started, name);
    ml_mutex_lock(store->mutex);
    // The engine writes into a local, so a failing call cannot leave a partial value in the
    // caller's variable.
    uint64_t value = 0;
    ml_error_stack *e = tell ? bp_handle_store_stream_tell(store->stream, &value)
                             : bp_handle_store_stream_get_length(store->stream, &value);
    // Even a failed query puts the store in error, in the same way as a failed write.
    if (e != nullptr)
        set_error(store);
    else
        *out = value;
    ml_mutex_unlock(store->mutex);
    return bfst2_result_from_error_stack(e, name, BFST2_SUCCESS, error_string);
}

bfst2_error_t bfst2_store_get_length(_bfst2_store_t *store, uint64_t flags,
                                     uint64_t *blob_length, char **error_string) {
    static const char name[] = "bfst2_store_get_length";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        // Refused flags return before the shared helper runs, so in that case the caller's
        // variable is not touched.
        bfst2_error_t r = bfst2_check_flags(name, flags, 0, error_string);
        if (r) return r;
        return length_or_tell(name, store, blob_length, "blob_length", false, error_string);
    });
}

bfst2_error_t bfst2_store_tell(_bfst2_store_t *store, uint64_t flags, uint64_t *blob_offset,
                               char **error_string) {
    static const char name[] = "bfst2_store_tell";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = bfst2_check_flags(name, flags, 0, error_string);
        if (r) return r;
        return length_or_tell(name, store, blob_offset, "blob_offset", true, error_string);
    });
}

// Hands out the tag, computing it on the first call for a started store. Later calls find the
// store tagged or finished and just copy the kept bytes, so asking repeatedly is cheap and gives
// the same tag.
bfst2_error_t bfst2_store_tag(_bfst2_store_t *store, uint64_t flags, _bfst2_tag_t *p_tag,
                              char **error_string) {
    static const char name[] = "bfst2_store_tag";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = bfst2_check_flags(name, flags, 0, error_string);
        if (!r) r = store_check(store, error_string);
        if (!r) r = bfst2_check_parameter_not_null(name, p_tag, "p_tag", error_string);
        if (r) return r;
        if (store->state == BFST_STORE_CREATED)
            return bfst2_error_string_format(error_string, BFST2_ERROR_OPERATION_NOT_STARTED,
                                             k_not_started, name);
        // This answer lasts until finish. After it the state is FINISHED, and the missing tag is
        // reported by the tag_valid check below.
        if (store->state == BFST_STORE_CANCELLED)
            return bfst2_error_string_format(error_string, BFST2_ERROR_OPERATION_CANCELLED,
                                             "%s() failed: Store was cancelled.", name);
        if (store->state == BFST_STORE_ERROR)
            return bfst2_error_string_format(error_string, BFST2_ERROR_OPERATION_IN_ERROR,
                                             k_in_error, name);
        ml_mutex_lock(store->mutex);
        // Checked before the engine is asked: a destination of the wrong width must not cost the
        // caller a store that could still take data.
        r = bfst2_check_tag_length(name, store->handle, p_tag, error_string);
        ml_error_stack *e = nullptr;
        if (!r && store->state == BFST_STORE_STARTED) {
            // Some streams can give their tag while still open; such a store becomes TAGGED and
            // can still be cancelled. For the others the tag comes from finishing the stream,
            // which cannot be undone, hence the separate state. Both still need bfst2_store_finish
            // to release the stream.
            if (bp_handle_store_stream_has_feature(store->stream)) {
                e = bp_handle_store_stream_tag(store->stream, log_of(store), store->tag + 1);
                if (e == nullptr) store->state = BFST_STORE_TAGGED;
            } else {
                e = bp_handle_store_stream_finish(store->stream, log_of(store), store->tag + 1);
                if (e == nullptr) store->state = BFST_STORE_TAGGED_AND_FINISHED;
            }
            if (e != nullptr)
                set_error(store);
            else
                store->tag_valid = 1;
        }
        if (!r && e == nullptr) {
            // A FINISHED context may lack a tag: after a cancelled or failed store was finished,
            // or after a new start that the engine refused.
            if (store->tag_valid)
                memcpy(p_tag->bytes, store->tag + 1, tag_width(store));
            else
                r = bfst2_error_string_format(error_string, BFST2_ERROR_OPERATION_IN_ERROR,
                                              "%s() failed: The store has no valid tag.", name);
        }
        ml_mutex_unlock(store->mutex);
        return bfst2_refusal_or_result(r, e, name, error_string);
    });
}

// Adds references to a BLOB already stored, named by its tag. It needs no stream, so it works on a
// new context as well as on a finished one. A failure is reported but does not put the context in
// error.
bfst2_error_t bfst2_store_increment_reference_count(_bfst2_store_t *store, _bfst2_tag_t *p_tag,
                                                    int count, uint64_t flags,
                                                    char **error_string) {
    static const char name[] = "bfst2_store_increment_reference_count";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = bfst2_check_flags(name, flags, BFST2_FLAG_ALLOW_CORRUPT, error_string);
        if (!r) r = store_check(store, error_string);
        if (!r) r = bfst2_check_parameter_not_null(name, p_tag, "p_tag", error_string);
        if (r) return r;
        ml_mutex_lock(store->mutex);
        ml_error_stack *e = nullptr;
        if (store->state == BFST_STORE_STARTED)
            r = bfst2_error_string_format(error_string, BFST2_ERROR_OPERATION_ALREADY_STARTED,
                                          "%s() failed: Store has been started.", name);
        // A stream that is still running (tagged, or failed but not yet
        // finished) holds the connection's transaction: another exchange
        // now would break that store and leave its BLOB unfinishable.
        else if (store->stream != nullptr && !bp_handle_store_stream_is_done(store->stream))
            r = bfst2_error_string_format(error_string, BFST2_ERROR_OPERATION_CURRENTLY_IN_USE,
                                          "%s() failed: Store not finished.", name);
        if (!r) r = bfst2_check_tag_length(name, store->handle, p_tag, error_string);
        // The engine takes an unsigned count, so -1 would turn into 4294967295 references. A count
        // of 0 is passed on.
        if (!r && count < 0)
            r = bfst2_error_string_format(error_string, BFST2_ERROR_INVALID_ARGUMENT,
                                          "%s() failed: The count %d is negative.", name, count);
        if (!r) {
            bp_statistics_operation_t result;
            bp_statistics_operation_init(&result);
            e = bp_handle_store_parsed_increment_references(
                store->session->session, log_of(store), p_tag->bytes, p_tag->length,
                static_cast<uint32_t>(count), (flags & BFST2_FLAG_ALLOW_CORRUPT) != 0, false, false,
                &result);
            // Adds the result to the figures kept in the context, so
            // bfst2_store_get_operation_statistics covers it. The next finish begins these figures
            // anew.
            if (e == nullptr) bp_statistics_operation_merge(&store->operation, &result);
        }
        ml_mutex_unlock(store->mutex);
        return bfst2_refusal_or_result(r, e, name, error_string);
    });
}

// Gives up a store that has not been finished. The context is not free afterwards: both start and
// destroy refuse CANCELLED, so bfst2_store_finish must follow to release the stream.
bfst2_error_t bfst2_store_cancel(_bfst2_store_t *store, uint64_t flags, char **error_string) {
    static const char name[] = "bfst2_store_cancel";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = bfst2_check_flags(name, flags, 0, error_string);
        if (!r) r = store_check(store, error_string);
        if (r) return r;
        ml_mutex_lock(store->mutex);
        ml_error_stack *e = nullptr;
        // A tagged store is not finished yet: cancelling it keeps nothing of
        // it on the server, so a caller can still refuse a BLOB whose tag it
        // has seen. One tagged by finishing is done and cannot be.
        if (store->state != BFST_STORE_STARTED && store->state != BFST_STORE_TAGGED) {
            r = bfst2_error_string_format(error_string, BFST2_ERROR_OPERATION_NOT_STARTED,
                                          k_not_started, name);
        } else {
            // A stream that is already done has nothing left to cancel, and only the state
            // changes.
            if (!bp_handle_store_stream_is_done(store->stream))
                e = bp_handle_store_stream_cancel(store->stream, log_of(store));
            if (e == nullptr) {
                store->state = BFST_STORE_CANCELLED;
                // A tagged store had a valid tag, which now belongs to a BLOB that was given up.
                store->tag_valid = 0;
            } else {
                set_error(store);
            }
        }
        ml_mutex_unlock(store->mutex);
        return bfst2_refusal_or_result(r, e, name, error_string);
    });
}

// Ends a store in any state but new or finished, and is the way back to a context that can be
// started again. The order matters: finish or cancel the stream, collect its statistics, destroy
// it, and only then reset the context.
bfst2_error_t bfst2_store_finish(_bfst2_store_t *store, uint64_t flags, char **error_string) {
    static const char name[] = "bfst2_store_finish";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = bfst2_check_flags(name, flags, 0, error_string);
        if (!r) r = store_check(store, error_string);
        if (r) return r;
        ml_mutex_lock(store->mutex);
        if (store->state == BFST_STORE_CREATED || store->state == BFST_STORE_FINISHED) {
            r = bfst2_error_string_format(error_string, BFST2_ERROR_OPERATION_NOT_STARTED,
                                          k_not_started, name);
            ml_mutex_unlock(store->mutex);
            return r;
        }
        ml_error_stack *e = nullptr;
        // Only these two states have something to complete. TAGGED_AND_FINISHED was completed when
        // its tag was taken, and failed or cancelled stores go straight to the cleanup.
        if (store->state == BFST_STORE_STARTED || store->state == BFST_STORE_TAGGED) {
            e = bp_handle_store_stream_finish(store->stream, log_of(store), store->tag + 1);
            if (e != nullptr)
                set_error(store);
            else
                store->tag_valid = 1;
        }
        // Reached by a store that was in error before and by one whose finish has just failed. If
        // the cancel fails as well, the earlier error is kept as the more telling one.
        if (store->state == BFST_STORE_ERROR && store->stream != nullptr &&
            !bp_handle_store_stream_is_done(store->stream))
            e = ml_error_stack_keep_first(e, bp_handle_store_stream_cancel(store->stream, log_of(store)));
        if (store->stream != nullptr) {
            // Copied now because the counters go away with the stream; later queries read this
            // copy. A failure here is discarded and does not change the result of the finish.
            if (is_remote(store)) {
                ml_error_stack *l = bp_handle_store_stream_get_link_statistics(store->stream, &store->link);
                if (l != nullptr) ml_error_stack_destroy(l);
            }
            if (e == nullptr) {
                bp_statistics_operation_init(&store->operation);
                ml_error_stack *o =
                    bp_handle_store_stream_get_operation_statistics(store->stream, &store->operation);
                // An engine without these statistics is no reason to fail the store, so this code
                // is dropped. Any other error becomes the result of finish and, through failed,
                // also withdraws the tag.
                if (o != nullptr && ml_error_stack_code(o) == BP_ERROR_UNSUPPORTED) {
                    ml_error_stack_destroy(o);
                    o = nullptr;
                }
                e = o;
            }
            // Runs whatever happened before, so that the stream is not leaked. The pointer is
            // cleared next, which keeps destroy from releasing it a second time.
            e = ml_error_stack_keep_first(e, bp_handle_store_stream_destroy(store->stream, log_of(store)));
            store->stream = nullptr;
        }
        // Has to be worked out before the state is overwritten. Finishing a cancelled store, for
        // example, can return success and still leave no tag.
        bool failed = e != nullptr || store->state == BFST_STORE_ERROR ||
                      store->state == BFST_STORE_CANCELLED;
        if (failed) store->tag_valid = 0;
        // Set after a failure as well: the error is reported once, and the context can then be
        // started again or destroyed.
        store->state = BFST_STORE_FINISHED;
        // Brings back the defaults, so that nothing of this store's options carries over to the
        // next one.
        reset_options(store);
        ml_mutex_unlock(store->mutex);
        return bfst2_result_from_error_stack(e, name, BFST2_SUCCESS, error_string);
    });
}

// Reports the traffic of a remote store. While a stream exists the figures come from it;
// afterwards they are those that finish or a file store kept in the context.
bfst2_error_t bfst2_store_get_link_statistics(_bfst2_store_t *store, uint64_t flags,
                                              _bfst2_link_stat_t *p_link_statistics,
                                              char **error_string) {
    static const char name[] = "bfst2_store_get_link_statistics";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = bfst2_check_flags(name, flags, 0, error_string);
        if (!r) r = store_check(store, error_string);
        if (r) return r;
        if (p_link_statistics == nullptr)
            return bfst2_error_string_format(error_string, BFST2_ERROR_INVALID_ARGUMENT,
                                             "%s() failed: NULL link statistics argument.", name);
        // A local handle has no link to measure.
        if (!is_remote(store))
            return bfst2_error_string_format(error_string, BFST2_ERROR_FEATURE_UNSUPPORTED,
                                             "%s() failed: %s", name,
                                             "Blockpool feature is not supported.");
        ml_mutex_lock(store->mutex);
        ml_error_stack *e = nullptr;
        // Works on a copy, so a query during a running store does not change the kept figures. A
        // failure here does not put the store in error.
        bp_link_statistics_t link = store->link;
        if (store->stream != nullptr) e = bp_handle_store_stream_get_link_statistics(store->stream, &link);
        if (e == nullptr) {
            // The virtual counts are what the store handed over, and the actual ones are the bytes
            // that were sent and received.
            p_link_statistics->virtual_tx = link.bytes_written;
            p_link_statistics->virtual_rx = link.bytes_other;
            p_link_statistics->actual_tx = link.bytes_sent;
            p_link_statistics->actual_rx = link.bytes_received;
        }
        ml_mutex_unlock(store->mutex);
        return bfst2_result_from_error_stack(e, name, BFST2_SUCCESS, error_string);
    });
}

bfst2_error_t bfst2_store_get_operation_statistics(
    _bfst2_store_t *store, uint64_t flags, _bfst2_operation_statistics_t *p_operation_statistics,
    char **error_string) {
    static const char name[] = "bfst2_store_get_operation_statistics";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = bfst2_check_flags(name, flags, 0, error_string);
        if (!r) r = store_check(store, error_string);
        if (!r) r = bfst2_check_parameter_not_null(name, p_operation_statistics,
                                                   "p_operation_statistics", error_string);
        if (r) return r;
        // Cleared before the state is checked, so a refused or failed query leaves zeros and not
        // figures from an earlier call.
        memset(p_operation_statistics, 0, sizeof *p_operation_statistics);
        ml_mutex_lock(store->mutex);
        ml_error_stack *e = nullptr;
        if (store->state == BFST_STORE_ERROR) {
            r = bfst2_error_string_format(error_string, BFST2_ERROR_OPERATION_IN_ERROR, k_in_error, name);
        } else if (store->state == BFST_STORE_CREATED) {
            r = bfst2_error_string_format(error_string, BFST2_ERROR_OPERATION_NOT_STARTED,
                                          k_not_started, name);
        } else {
            // With a stream present the figures are fetched afresh. Without one, those left by
            // finish, a file store or added references are used.
            if (store->stream != nullptr) {
                bp_statistics_operation_init(&store->operation);
                e = bp_handle_store_stream_get_operation_statistics(store->stream, &store->operation);
                // Stricter than finish, which tolerates the unsupported code: here any error from
                // the stream puts the store in error.
                if (e != nullptr) set_error(store);
            }
            if (e == nullptr) {
                // Figures not marked valid are not passed on. If the server announces the feature,
                // it has itself called them invalid, which gives the busy code; otherwise they do
                // not exist at all and the answer is unsupported. Neither case changes the state.
                if (store->operation.valid) {
                    p_operation_statistics->input = store->operation.input_bytes;
                    p_operation_statistics->unique_precompressed = store->operation.unique_before;
                    p_operation_statistics->unique_compressed = store->operation.unique_after;
                } else if (is_remote(store) &&
                           bp_session_handle_has_feature(store->session->session,
                                                         BP_SERVER_FEATURES_STORE_OPERATION_STATISTICS)) {
                    e = ml_error_stack_create(BP_ERROR_BUSY,
                                              "Operation statistics have been reported as invalid by "
                                              "the server.");
                } else {
                    e = ml_error_stack_create(BP_ERROR_UNSUPPORTED, "Blockpool feature is not supported.");
                }
            }
        }
        ml_mutex_unlock(store->mutex);
        return bfst2_refusal_or_result(r, e, name, error_string);
    });
}

// Frees a context that is new, finished, in error, or tagged by finishing. Started, cancelled and
// merely tagged stores must go through bfst2_store_finish first.
bfst2_error_t bfst2_store_destroy(_bfst2_store_t *store, uint64_t flags, char **error_string) {
    static const char name[] = "bfst2_store_destroy";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = bfst2_check_flags(name, flags, 0, error_string);
        if (!r) r = store_check(store, error_string);
        if (r) return r;
        // The mutex stays locked through the whole teardown, up to the call of bfst2_context_free.
        // The refusal below returns earlier and so unlocks it itself.
        ml_mutex *mutex = store->mutex;
        ml_mutex_lock(mutex);
        if (store->state == BFST_STORE_STARTED || store->state == BFST_STORE_CANCELLED ||
            (store->state == BFST_STORE_TAGGED && store->stream != nullptr)) {
            r = bfst2_error_string_format(error_string, BFST2_ERROR_OPERATION_CURRENTLY_IN_USE,
                                          "%s() failed: Store not finished.", name);
            ml_mutex_unlock(mutex);
            return r;
        }
        ml_error_stack *e = nullptr;
        // There can be a stream here if the store failed, or was tagged by finishing, and no
        // finish followed. An error from this call is still returned at the end, but the context
        // is freed all the same and must not be used again.
        if (store->stream != nullptr) e = bp_handle_store_stream_destroy(store->stream, log_of(store));
        store->state = BFST_STORE_DESTROYED;
        // Replaces both markers before the memory goes back, so that store_check can refuse a
        // pointer used after this.
        store->magic1 = BFST2_STORE_DEAD1;
        store->magic2 = BFST2_STORE_DEAD2;
        // The scratch buffer and the tag are released by different functions, and the two must not
        // be exchanged. The scratch pointer can be null when no file buffer was stored.
        if (store->scratch != nullptr) mb_hp_free(store->scratch);
        mb_free(store->tag);
        bfst2_context_free(store);
        return bfst2_result_from_error_stack(e, name, BFST2_SUCCESS, error_string);
    });
}

// Reading back from a store is not offered. The answer is the same for any arguments: neither the
// context nor the buffer is looked at, and *p_bytes_read is not written.
bfst2_error_t bfst2_store_read_buffer(_bfst2_store_t *store, _bfst2_buffer_t *buffer,
                                      uint64_t length, uint64_t flags, uint64_t *p_bytes_read,
                                      char **error_string) {
    static const char name[] = "bfst2_store_read_buffer";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        return bfst2_error_string_format(error_string, BFST2_ERROR_FEATURE_UNSUPPORTED,
                                         "%s() failed: %s", name,
                                         "Blockpool feature is not supported.");
    });
}
