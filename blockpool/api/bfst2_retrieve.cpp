// BFST retrieve contexts: the state machine of reading one stored BLOB by
// its tag over the engine's retrieve stream handle, into buffers or into a
// file.
//
// Invariants: every state change and engine call runs under the context's
// mutex "BFST Retrieve" (never together with the API mutex); a stream
// exists exactly in the started and error states (and while finishing);
// destroying the context releases a stream it still holds.
#define BFST2_INTERNAL 1
#include "blockpool/api/bfst2_retrieve.h"

#include "blockpool/api/bfst2_context.h"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "blockpool/core/bp_error.h"
#include "blockpool/engine/bp_handle.h"
#include "blockpool/engine/bp_handle_retrieve.h"
#include "blockpool/engine/bp_handle_store.h"
#include "blockpool/core/bp_misc.h"
#include "blockpool/engine/bp_query.h"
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
#include "common/runtime/ml_os_error.h"
#include "common/runtime/mutex_variable.h"

namespace {

// Equal to 40 x 1024 x 1024; bfst2_retrieve_create falls back to it when the handle yields no
// settings object.
constexpr uint64_t k_default_retrieve_buffer = 41943040;

const char k_not_started[] = "%s() failed: Retrieve not started.";

// Runs before the mutex is taken, because the mutex lives inside the context and cannot be reached
// until the pointer has passed. A null pointer and wrong marks both give
// BFST2_ERROR_INVALID_HANDLE and differ only in the message.
bfst2_error_t retrieve_check(const _bfst2_retrieve_t *r, char **error_string) {
    if (r == nullptr)
        return bfst2_error_string_format(error_string, BFST2_ERROR_INVALID_HANDLE,
                                         "NULL retrieve context passed.");
    // Both marks must match. bfst2_retrieve_destroy overwrites the two of them, so a context that
    // has been torn down no longer counts as a live one.
    if (r->magic1 != BFST2_RETRIEVE_MAGIC1 || r->magic2 != BFST2_RETRIEVE_MAGIC2)
        return bfst2_error_string_format(error_string, BFST2_ERROR_INVALID_HANDLE,
                                         "Corrupted retrieve context passed.");
    return BFST2_SUCCESS;
}

bool is_remote(const _bfst2_retrieve_t *r) { return bfst2_context_is_remote(r); }

ml_log *log_of(const _bfst2_retrieve_t *r) { return bfst2_context_log(r); }

// The state refusals of buffer, seek, length and tell (and of start and
// file for states 3 and 4); the mutex is held.
bfst2_error_t state_refusal(const char *name, const _bfst2_retrieve_t *r, char **error_string) {
    switch (r->state) {
        case BFST_RETRIEVE_IDLE:
            return bfst2_error_string_format(error_string, BFST2_ERROR_OPERATION_NOT_STARTED,
                                             k_not_started, name);
        case BFST_RETRIEVE_ERROR:
            return bfst2_error_string_format(error_string, BFST2_ERROR_OPERATION_IN_ERROR,
                                             "%s() failed: Retrieve context in error.", name);
        case BFST_RETRIEVE_FINISHING:
            return bfst2_error_string_format(error_string, BFST2_ERROR_OPERATION_CURRENTLY_IN_USE,
                                             "%s() failed: Retrieve context is in the finish state.",
                                             name);
        // A started context lands here and passes, which suits the calls that need a stream.
        // Callers that need an idle context must therefore test for the started state themselves
        // before coming here, as start and file do.
        default: return BFST2_SUCCESS;
    }
}

// Copies from the stream's current position into the buffer's file through r->scratch, one chunk
// at a time. A length of 0 means up to the end of the stream. *total grows only after a chunk has
// been written in full, so a chunk whose write failed is not counted. The caller holds the mutex
// and has checked that the stream exists.
ml_error_stack *retrieve_to_file(_bfst2_retrieve_t *r, _bfst2_buffer_t *b, uint64_t length,
                                 uint64_t *total) {
    *total = 0;
    uint64_t size = bp_retrieve_stream_buffer_size(r->retrieve_buffer_size, b->block_size);
    bfst2_file_transfer t;
    ml_error_stack *e =
        bfst2_file_transfer_begin(r, b, size, length, "Zero length retrieve buffer!", &t);
    // A failed begin returns directly, without the matching bfst2_file_transfer_end; from here on
    // every way out of the loop goes through that call.
    if (e != nullptr) return e;
    uint64_t chunk = t.chunk;
    // Three things end the loop besides an error: the chunk shrinking to 0 once the requested
    // length is reached, the stream reporting its end, and a read that delivers nothing.
    while (chunk > 0 && !bp_handle_retrieve_stream_is_at_end(r->stream)) {
        uint64_t got = 0;
        e = bp_handle_retrieve_stream_read(r->stream, log_of(r), r->scratch, chunk, &got);
        if (e != nullptr) break;
        if (got > 0) {
            int64_t written = 0;
            e = file_write(b->file, r->scratch, got, &written);
            // A write that reports success but stores fewer bytes than were read is turned into an
            // error, otherwise the file would have a gap that the next chunk would hide.
            if (e == nullptr && static_cast<uint64_t>(written) != got)
                e = ml_error_stack_create(BP_ERROR_FILE_IO, "Short write of %llu bytes.",
                                          static_cast<unsigned long long>(written));
            if (e != nullptr) {
                // The code is set to BP_ERROR_FILE_IO whatever file_write reported, so callers see
                // one code for all write failures; the pushed line adds the file name.
                ml_error_stack_set_code(e, BP_ERROR_FILE_IO);
                ml_error_stack_push(e, "Error retrieving BLOB to file \"%s\".", b->file_name);
                break;
            }
        }
        *total += got;
        // Without this stop, a stream that returns no bytes yet does not report its end would keep
        // the loop spinning.
        if (got == 0) break;
        if (length != 0) {
            uint64_t rest = length - *total;
            // Trims the last read so that no more than length bytes are taken. With size 40, a
            // first chunk of 40 and length 100, full reads leave rest at 60 (chunk stays 40), then
            // 20 (chunk becomes 20), then 0, which ends the loop. Since rest is worked out from
            // *total, short reads are accounted for too.
            if (rest <= size) chunk = rest;
        }
    }
    // The loop's error, or null, is handed over here, and what comes back is the result of the
    // whole transfer.
    return bfst2_file_transfer_end(b, t, e);
}

// Bytes between the stream position and the length cached by start. A position at or past the end
// gives 0 rather than wrapping round in unsigned arithmetic: with length 100, position 30 gives 70
// and position 120 gives 0. The mutex must be held and the stream must exist.
uint64_t remaining(const _bfst2_retrieve_t *r) {
    uint64_t position = bp_handle_retrieve_stream_tell(r->stream);
    return position < r->length ? r->length - position : 0;
}

}  // namespace

// Builds an idle context bound to the session and its handle. No stream is opened here; that waits
// for bfst2_retrieve_start, and the same context can go through start and finish repeatedly before
// it is destroyed.
bfst2_error_t bfst2_retrieve_create(_bfst2_session_t *session, uint64_t flags,
                                    _bfst2_retrieve_t **p_bfst_retrieve, char **error_string) {
    static const char name[] = "bfst2_retrieve_create";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = bfst2_check_flags(name, flags, 0, error_string);
        if (!r) r = bfst2_check_parameter_not_null(name, p_bfst_retrieve, "p_bfst_retrieve", error_string);
        // The session check comes last, so bad flags or a null output pointer are refused before
        // the session is touched.
        if (!r) r = bfst2_session_check_idle_and_take(name, session, error_string);
        if (r) return r;
        _bfst2_handle_t *handle = session->handle;
        bp_settings_t *settings = bp_handle_get_settings(handle->handle);
        auto *c = static_cast<_bfst2_retrieve_t *>(mb_allocate(sizeof(_bfst2_retrieve_t)));
        // Zeroing matters beyond tidiness: finish and destroy decide by a null test whether there
        // is a stream, and destroy does the same for the scratch buffer.
        memset(c, 0, sizeof *c);
        c->magic1 = BFST2_RETRIEVE_MAGIC1;
        c->state = BFST_RETRIEVE_IDLE;
        c->mutex = ml_mutex_create("BFST Retrieve", false, ML_MUTEX_NO_ORDER);
        c->handle = handle;
        c->session = session;
        // The size is read from the settings once and kept in the context, so later changes to the
        // setting do not reach a context that already exists.
        c->retrieve_buffer_size = settings != nullptr
                                      ? static_cast<uint64_t>(bp_settings_get_integer(settings, 35))
                                      : k_default_retrieve_buffer;
        c->hold = mutex_variable_create(0, "Retrieve API hold count");
        // The second mark goes in once the mutex and hold count are in place, so a context that
        // passes retrieve_check has both.
        c->magic2 = BFST2_RETRIEVE_MAGIC2;
        *p_bfst_retrieve = c;
        return BFST2_SUCCESS;
    });
}

// Moves an idle context to started by opening the engine stream for the tag. Other states are
// refused: a started context has to be finished first, and so does one in error.
bfst2_error_t bfst2_retrieve_start(_bfst2_retrieve_t *retrieve, const _bfst2_tag_t *p_tag,
                                   uint64_t flags, char **error_string) {
    static const char name[] = "bfst2_retrieve_start";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = bfst2_check_flags(name, flags, BFST2_FLAG_COLOCATED | BFST2_FLAG_BUFFERING,
                                            error_string);
        if (!r) r = retrieve_check(retrieve, error_string);
        // The tag check reads retrieve->handle, so it must stay behind retrieve_check.
        if (!r) r = bfst2_check_tag_length(name, retrieve->handle, p_tag, error_string);
        if (r) return r;
        ml_mutex_lock(retrieve->mutex);
        ml_error_stack *e = nullptr;
        if (retrieve->state == BFST_RETRIEVE_STARTED) {
            r = bfst2_error_string_format(error_string, BFST2_ERROR_OPERATION_ALREADY_STARTED,
                                          "%s() failed: Retrieve already started.", name);
        } else if (retrieve->state != BFST_RETRIEVE_IDLE) {
            r = state_refusal(name, retrieve, error_string);
        } else {
            retrieve->colocated = (flags & BFST2_FLAG_COLOCATED) ? 1 : 0;
            retrieve->buffering = (flags & BFST2_FLAG_BUFFERING) ? 1 : 0;
            // Colocation is accepted only on a remote session. The flags are stored before this
            // test, but a refusal leaves the state idle and the next start overwrites both.
            if (retrieve->colocated && !is_remote(retrieve)) {
                r = bfst2_error_string_format(
                    error_string, BFST2_ERROR_INVALID_ARGUMENT,
                    "%s() failed: BFST2_FLAG_COLOCATED can not be used with non-remote handles.", name);
            } else {
                e = bp_handle_retrieve_stream_create(retrieve->session->session, log_of(retrieve),
                                                     p_tag->bytes, p_tag->length,
                                                     retrieve->buffering, retrieve->colocated,
                                                     nullptr, &retrieve->stream);
                if (e == nullptr) {
                    retrieve->state = BFST_RETRIEVE_STARTED;
                    // The length is cached for remaining(), which buffer and seek use to report
                    // what is left; finish resets it to 0.
                    retrieve->length = bp_handle_retrieve_stream_get_length(retrieve->stream);
                } else {
                    // On failure the state stays idle and the stream pointer is cleared, so start
                    // can be called again without a finish in between.
                    retrieve->stream = nullptr;
                }
            }
        }
        ml_mutex_unlock(retrieve->mutex);
        return bfst2_refusal_or_result(r, e, name, error_string);
    });
}

// Reads the next part of the BLOB into a memory, shared memory or file buffer, continuing where
// the last read or seek left the stream. A caller can loop until *bytes_remaining is 0. Refusals
// leave the state as it was, while a failure during the transfer puts the context in error.
bfst2_error_t bfst2_retrieve_buffer(_bfst2_retrieve_t *retrieve, _bfst2_buffer_t *buffer,
                                    uint64_t length, uint64_t flags, uint64_t *bytes_retrieved,
                                    uint64_t *bytes_remaining, char **error_string) {
    static const char name[] = "bfst2_retrieve_buffer";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = bfst2_check_flags(name, flags, 0, error_string);
        if (!r) r = bfst2_check_parameter_not_null(name, bytes_retrieved, "bytes_retrieved", error_string);
        if (!r) r = bfst2_check_parameter_not_null(name, bytes_remaining, "bytes_remaining", error_string);
        if (r) return r;
        *bytes_retrieved = 0;
        *bytes_remaining = 0;
        // The outputs are cleared before the context and the buffer are checked, so a refusal from
        // here on leaves both at 0. Bad flags or a null output pointer return earlier and write
        // nothing.
        r = retrieve_check(retrieve, error_string);
        if (!r) r = bfst2_buffer_check(name, buffer, error_string);
        if (r) return r;
        ml_mutex_lock(retrieve->mutex);
        ml_error_stack *e = nullptr;
        // Plain memory goes with a stream that is not colocated and shared memory with one that
        // is; file buffers pass either way. This comes before the state test, so an idle context
        // whose colocated flag is clear refuses a shared memory buffer for its type, not for being
        // idle.
        if ((retrieve->colocated && buffer->type == BFST2_BUFFER_TYPE_MEMORY) ||
            (!retrieve->colocated && buffer->type == BFST2_BUFFER_TYPE_SHARED_MEMORY))
            r = bfst2_error_string_format(error_string, BFST2_ERROR_INVALID_ARGUMENT,
                                          "%s() failed: Buffer type is incompatible with colocation.",
                                          name);
        if (!r) r = state_refusal(name, retrieve, error_string);
        if (!r) {
            uint64_t got = 0;
            switch (buffer->type) {
                case BFST2_BUFFER_TYPE_MEMORY:
                case BFST2_BUFFER_TYPE_SHARED_MEMORY: {
                    uint64_t span = 0;
                    // The span worked out from the buffer and the requested length is what bounds
                    // the read below; if it cannot be worked out, nothing is read from the stream.
                    e = bfst2_buffer_span(buffer, length, &span);
                    if (e == nullptr) {
                        if (buffer->type == BFST2_BUFFER_TYPE_MEMORY)
                            e = bp_handle_retrieve_stream_read(
                                retrieve->stream, log_of(retrieve),
                                static_cast<uint8_t *>(buffer->address) + buffer->offset, span, &got);
                        else
                            e = bp_handle_retrieve_stream_read_shared_memory(
                                retrieve->stream, buffer->key, buffer->segment_type, buffer->offset,
                                span, &got);
                    }
                    // Moving the offset on lets the next call append after these bytes: with
                    // offset 0, a read that got 4096 makes the next one write at 4096. After an
                    // error the offset stays put.
                    if (e == nullptr) buffer->offset += got;
                    break;
                }
                case BFST2_BUFFER_TYPE_FILE: e = retrieve_to_file(retrieve, buffer, length, &got); break;
                default: break;
            }
            if (e != nullptr) {
                // Any error counts, including one from the span calculation. The context then
                // refuses buffer, seek, length and tell until bfst2_retrieve_finish has brought it
                // back to idle.
                retrieve->state = BFST_RETRIEVE_ERROR;
            } else {
                *bytes_retrieved = got;
                *bytes_remaining = remaining(retrieve);
            }
        }
        ml_mutex_unlock(retrieve->mutex);
        return bfst2_refusal_or_result(r, e, name, error_string);
    });
}

// Moves the stream to the given offset in the BLOB and reports what is left from there. It needs a
// started context, and a failed seek puts the context in error just as a failed read does.
bfst2_error_t bfst2_retrieve_seek(_bfst2_retrieve_t *retrieve, uint64_t offset, uint64_t flags,
                                  uint64_t *bytes_remaining, char **error_string) {
    static const char name[] = "bfst2_retrieve_seek";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = bfst2_check_flags(name, flags, 0, error_string);
        if (!r) r = bfst2_check_parameter_not_null(name, bytes_remaining, "bytes_remaining", error_string);
        if (!r) r = retrieve_check(retrieve, error_string);
        // Unlike bfst2_retrieve_buffer, this clears its output only after the context check, so a
        // bad context leaves *bytes_remaining untouched.
        if (r) return r;
        *bytes_remaining = 0;
        ml_mutex_lock(retrieve->mutex);
        ml_error_stack *e = nullptr;
        r = state_refusal(name, retrieve, error_string);
        if (!r) {
            e = bp_handle_retrieve_stream_seek(retrieve->stream, log_of(retrieve), offset);
            if (e != nullptr)
                retrieve->state = BFST_RETRIEVE_ERROR;
            else
                *bytes_remaining = remaining(retrieve);
        }
        ml_mutex_unlock(retrieve->mutex);
        return bfst2_refusal_or_result(r, e, name, error_string);
    });
}

// Shared body of get_length and tell, with the flag choosing between them. Both ask the engine
// stream under the mutex, so they work only in the started state, and neither changes the state.
// The output is 0 when the context or its state is refused.
static bfst2_error_t length_or_tell(const char *name, _bfst2_retrieve_t *retrieve, uint64_t *out,
                                    const char *parameter, bool tell, char **error_string) {
    bfst2_error_t r = bfst2_check_parameter_not_null(name, out, parameter, error_string);
    if (r) return r;
    *out = 0;
    r = retrieve_check(retrieve, error_string);
    if (r) return r;
    ml_mutex_lock(retrieve->mutex);
    r = state_refusal(name, retrieve, error_string);
    if (!r) {
        *out = tell ? bp_handle_retrieve_stream_tell(retrieve->stream)
                    : bp_handle_retrieve_stream_get_length(retrieve->stream);
        // Success here does not pass through bfst2_refusal_or_result, so the error string is reset
        // explicitly.
        bfst2_error_string_set_null(error_string);
    }
    ml_mutex_unlock(retrieve->mutex);
    return r;
}

bfst2_error_t bfst2_retrieve_get_length(_bfst2_retrieve_t *retrieve, uint64_t flags,
                                        uint64_t *blob_length, char **error_string) {
    static const char name[] = "bfst2_retrieve_get_length";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = bfst2_check_flags(name, flags, 0, error_string);
        if (r) return r;
        return length_or_tell(name, retrieve, blob_length, "blob_length", false, error_string);
    });
}

bfst2_error_t bfst2_retrieve_tell(_bfst2_retrieve_t *retrieve, uint64_t flags,
                                  uint64_t *blob_offset, char **error_string) {
    static const char name[] = "bfst2_retrieve_tell";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = bfst2_check_flags(name, flags, 0, error_string);
        if (r) return r;
        return length_or_tell(name, retrieve, blob_offset, "blob_offset", true, error_string);
    });
}

// Closes the stream of a started or failed retrieve and returns the context to idle, ready for
// another start. It works in two locked steps with a wait between them; the finishing state keeps
// other calls out while the mutex is free.
bfst2_error_t bfst2_retrieve_finish(_bfst2_retrieve_t *retrieve, uint64_t flags,
                                    char **error_string) {
    static const char name[] = "bfst2_retrieve_finish";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = bfst2_check_flags(name, flags, 0, error_string);
        if (!r) r = retrieve_check(retrieve, error_string);
        if (r) return r;
        ml_mutex_lock(retrieve->mutex);
        // Only one thread may carry out a finish; a second one arriving during the wait is refused
        // here, so the stream is not destroyed twice.
        if (retrieve->state == BFST_RETRIEVE_FINISHING)
            r = bfst2_error_string_format(
                error_string, BFST2_ERROR_OPERATION_CURRENTLY_IN_USE,
                "%s() failed: Retrieve context already finising in another thread.", name);
        else if (retrieve->state == BFST_RETRIEVE_IDLE)
            r = bfst2_error_string_format(error_string, BFST2_ERROR_OPERATION_NOT_STARTED,
                                          k_not_started, name);
        if (r) {
            ml_mutex_unlock(retrieve->mutex);
            return r;
        }
        // Must be set before the mutex is released: from then on start, buffer, seek, length, tell
        // and file are refused, so none of them uses the stream that is about to go.
        retrieve->state = BFST_RETRIEVE_FINISHING;
        ml_mutex_unlock(retrieve->mutex);
        // Waits for the hold count to drop to 0 without the mutex, so that other threads can still
        // enter, see the finishing state and be refused instead of blocking.
        mutex_variable_wait_equal(retrieve->hold, 0);
        ml_mutex_lock(retrieve->mutex);
        ml_error_stack *e = nullptr;
        if (retrieve->stream != nullptr)
            e = bp_handle_retrieve_stream_destroy(retrieve->stream, log_of(retrieve));
        // The context is reset even when destroying the stream failed. The error is still
        // returned, but the context is idle and must not be finished again for it. The scratch
        // buffer is kept until destroy.
        retrieve->stream = nullptr;
        retrieve->state = BFST_RETRIEVE_IDLE;
        retrieve->colocated = 0;
        retrieve->buffering = 0;
        retrieve->length = 0;
        ml_mutex_unlock(retrieve->mutex);
        return bfst2_result_from_error_stack(e, name, BFST2_SUCCESS, error_string);
    });
}

// Frees the context. A started retrieve is refused and has to be finished first, while an idle
// context or one in error is accepted.
bfst2_error_t bfst2_retrieve_destroy(_bfst2_retrieve_t *retrieve, uint64_t flags,
                                     char **error_string) {
    static const char name[] = "bfst2_retrieve_destroy";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = bfst2_check_flags(name, flags, 0, error_string);
        if (!r) r = retrieve_check(retrieve, error_string);
        if (r) return r;
        // Kept in a local so that lock and unlock name the same mutex without going back through
        // the context.
        ml_mutex *mutex = retrieve->mutex;
        ml_mutex_lock(mutex);
        if (retrieve->state == BFST_RETRIEVE_STARTED) {
            r = bfst2_error_string_format(error_string, BFST2_ERROR_OPERATION_CURRENTLY_IN_USE,
                                          "%s() failed: Retrieve in use.", name);
            ml_mutex_unlock(mutex);
            return r;
        }
        // A context left in error still holds its stream: release it as
        // finish would.
        ml_error_stack *e = nullptr;
        if (retrieve->stream != nullptr)
            e = bp_handle_retrieve_stream_destroy(retrieve->stream, log_of(retrieve));
        retrieve->state = BFST_RETRIEVE_DESTROYED;
        // Once the live marks are replaced, retrieve_check no longer accepts this context. This is
        // done before its parts are released.
        retrieve->magic1 = BFST2_RETRIEVE_DEAD1;
        retrieve->magic2 = BFST2_RETRIEVE_DEAD2;
        // The scratch buffer is what retrieve_to_file reads into. It is freed with mb_hp_free, so
        // whatever allocates it must use the matching allocator.
        if (retrieve->scratch != nullptr) mb_hp_free(retrieve->scratch);
        mutex_variable_destroy(retrieve->hold);
        bfst2_context_free(retrieve);
        // The context no longer exists at this point, so the result is built only from the error
        // stack and locals.
        return bfst2_result_from_error_stack(e, name, BFST2_SUCCESS, error_string);
    });
}

// Retrieves a BLOB, or a range of it, straight into a named file in one call. It uses the context
// only for its session, log and mutex: the context must be idle, stays idle throughout, and its
// own stream is not used. The mutex is held for the whole transfer, so other calls on the same
// context wait. blob_range holds offset and length; file_range takes the file offset in its first
// element and returns a length in its second.
bfst2_error_t bfst2_retrieve_file(_bfst2_retrieve_t *retrieve, const _bfst2_tag_t *p_tag,
                                  const uint64_t *blob_range, const char *file_path_name,
                                  uint64_t *file_range, uint32_t block_size, uint64_t flags,
                                  char **error_string) {
    static const char name[] = "bfst2_retrieve_file";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        // The literal is the set of flag bits this call accepts, so a flag newly tested below has
        // to be added to it as well.
        bfst2_error_t r = bfst2_check_flags(name, flags, 0x400000000000400Eull, error_string);
        if (!r) r = bfst2_check_parameter_not_null(name, file_path_name, "file_path_name", error_string);
        if (!r) r = retrieve_check(retrieve, error_string);
        if (!r) r = bfst2_check_tag_length(name, retrieve->handle, p_tag, error_string);
        if (r) return r;
        bp_file_spec_t spec{};
        spec.path = file_path_name;
        spec.block_size = block_size;
        // The block size is validated only for direct I/O; otherwise it is passed on in the spec
        // as given.
        if (flags & BFST2_FLAG_DIRECT_IO) {
            spec.direct_io = 1;
            r = bfst2_check_block_size(name, block_size, error_string);
            if (r) return r;
        }
        spec.sockets_allowed = (flags & BFST2_FLAG_SOCKET_ALLOWED) ? 1 : 0;
        uint64_t blob_offset = blob_range != nullptr ? blob_range[0] : 0;
        uint64_t blob_length = blob_range != nullptr ? blob_range[1] : 0;
        // A file range means writing into the file at that offset and keeping the rest of it;
        // without one the file is truncated and written from offset 0, the zeroed default of the
        // spec.
        if (file_range != nullptr) {
            spec.file_offset = file_range[0];
            file_range[1] = 0;
        } else {
            spec.truncate = 1;
        }
        // Colocated on a remote session: the server writes the file on its
        // own host, which is this one.
        const bool on_server = (flags & BFST2_FLAG_COLOCATED) && is_remote(retrieve);
        // Remembers that this call made the file, so that the cleanup at the end never removes one
        // that was there before.
        bool created = false;
        if ((flags & BFST2_FLAG_FILE_EXCLUSIVE) && on_server) {
            // The server makes the file: an existing one is only looked for
            // here (a link counts, even one that leads nowhere).
            struct stat st;
            if (lstat(file_path_name, &st) == 0)
                return bfst2_error_string_format(
                    error_string, BFST2_ERROR_LOCATION_EXISTS,
                    "%s() failed: A file called \"%s\" as specified in the 'file_path_name' argument "
                    "already exists.",
                    name, file_path_name);
        } else if (flags & BFST2_FLAG_FILE_EXCLUSIVE) {
            // The file is created exclusively here; the retrieve then writes
            // into the file it made.
            ml_file_handle *file = nullptr;
            // FILE_EXCL makes the existence test and the creation a single step, so two callers
            // racing for the same name cannot both succeed.
            ml_error_stack *e = file_open(&file, file_path_name, FILE_WRONLY | FILE_CREATE | FILE_EXCL | FILE_BINARY);
            if (e != nullptr && ml_error_stack_code(e) == ML_ERROR_EXISTS) {
                // This error stack is replaced by a formatted refusal and not passed on, so it has
                // to be destroyed here.
                ml_error_stack_destroy(e);
                return bfst2_error_string_format(
                    error_string, BFST2_ERROR_LOCATION_EXISTS,
                    "%s() failed: A file called \"%s\" as specified in the 'file_path_name' argument "
                    "already exists.",
                    name, file_path_name);
            }
            if (e != nullptr) return bfst2_result_from_error_stack(bp_wrap_map_error(e, false), name, 0, error_string);
            // The handle was needed only to create the file; the retrieve gets the path through
            // the spec. A close error is dropped because nothing has been written yet.
            if (ml_error_stack *c = file_close(file)) ml_error_stack_destroy(c);
            created = true;
        }
        ml_mutex_lock(retrieve->mutex);
        // The state is tested after the exclusive create, so a refusal here also has to go through
        // the unlink below; returning early would leave an empty file behind.
        if (retrieve->state == BFST_RETRIEVE_STARTED)
            r = bfst2_error_string_format(error_string, BFST2_ERROR_OPERATION_ALREADY_STARTED,
                                          "%s() failed: Retrieve already started.", name);
        else if (retrieve->state != BFST_RETRIEVE_IDLE)
            r = state_refusal(name, retrieve, error_string);
        ml_error_stack *e = nullptr;
        // The BLOB length is queried only when the caller wants the resulting length back. If the
        // tag is not found, file_range[1] stays 0 and the retrieve below gives the outcome.
        if (!r && file_range != nullptr) {
            bool found = false;
            uint64_t length = 0;
            e = bp_handle_query_blob_length(retrieve->session->session, log_of(retrieve), p_tag->bytes,
                                            &found, &length);
            if (e == nullptr && found) {
                // An offset equal to the length is allowed and gives a rest of 0; only one beyond
                // it is refused, which also keeps the subtraction below from wrapping.
                if (length < blob_offset) {
                    r = bfst2_error_string_format(
                        error_string, BFST2_ERROR_INVALID_ARGUMENT,
                        "%s() failed: The offset specified is greater than the BLOB length.", name);
                } else {
                    uint64_t rest = length - blob_offset;
                    // A length of 0, or one past the end, means the whole rest. For a BLOB of 1000
                    // and offset 300, lengths 0 and 900 both give 700, while 200 gives 200. It is
                    // set before the transfer, so it is the planned length and not a count of
                    // bytes written.
                    file_range[1] = (blob_length == 0 || blob_length > rest) ? rest : blob_length;
                }
            }
        }
        if (!r && e == nullptr) {
            // The tag check is passed to the server path and to the whole-BLOB path. The local
            // range call takes no such argument, so the skip flag makes no difference there.
            bool check = (flags & BFST2_FLAG_SKIP_TAG_CHECK) == 0;
            // The server path is tested first because it handles both cases itself, being told
            // whether a range was given; locally, a range and a whole BLOB go to different engine
            // calls.
            if (on_server)
                e = bp_handle_retrieve_file_on_server(retrieve->session->session, log_of(retrieve), p_tag->bytes,
                                                      p_tag->length, &spec, blob_range != nullptr, blob_offset,
                                                      blob_length, check);
            else if (blob_range != nullptr)
                e = bp_handle_retrieve_file_random_access(retrieve->session->session, log_of(retrieve),
                                                          nullptr, p_tag->bytes, p_tag->length, &spec,
                                                          blob_offset, blob_length, nullptr);
            else
                e = bp_handle_retrieve_file(retrieve->session->session, log_of(retrieve), nullptr,
                                            p_tag->bytes, p_tag->length, &spec, check, nullptr);
        }
        ml_mutex_unlock(retrieve->mutex);
        // A refused or failed call leaves no file of its own making behind,
        // so that a retry can create it again.
        if ((r || e != nullptr) && created) unlink(file_path_name);
        return bfst2_refusal_or_result(r, e, name, error_string);
    });
}

// Common answer of the three request calls below. None of their arguments is looked at, so even a
// null context gets BFST2_ERROR_FEATURE_UNSUPPORTED and not an invalid handle error.
static bfst2_error_t refuse_asynchronous(const char *name, char **error_string) {
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        return bfst2_error_string_format(error_string, BFST2_ERROR_FEATURE_UNSUPPORTED,
                                         "%s() failed: Asynchronous retrieve not supported.", name);
    });
}

// Nothing is queued and the request list is not read, so the caller keeps it unchanged.
bfst2_error_t bfst2_retrieve_request_issue_list(_bfst2_retrieve_t *retrieve, void *requests,
                                                uint32_t count, uint64_t flags,
                                                char **error_string) {
    return refuse_asynchronous("bfst2_retrieve_request_issue_list", error_string);
}

// Returns at once whatever the timeout, and leaves *p_request unwritten.
bfst2_error_t bfst2_retrieve_request_next(_bfst2_retrieve_t *retrieve, uint32_t timeout_ms,
                                          uint64_t flags, void **p_request, char **error_string) {
    return refuse_asynchronous("bfst2_retrieve_request_next", error_string);
}

bfst2_error_t bfst2_retrieve_request_cancel(_bfst2_retrieve_t *retrieve, uint64_t token,
                                            uint64_t flags, char **error_string) {
    return refuse_asynchronous("bfst2_retrieve_request_cancel", error_string);
}
