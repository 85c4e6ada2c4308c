// What the store and retrieve contexts share: their engine-side look-ups,
// the release of a context record, and the frame of a transfer between a
// file buffer and a stream through the context's scratch buffer. Internal
// to blockpool/api; not installed.
//
// Invariants: a context's scratch buffer is null or holds exactly
// scratch_size bytes; a file transfer that fails puts the file back where
// it stood when the transfer began; a record's mutex outlives the record.
#pragma once

#ifndef BFST2_INTERNAL
#error "bfst2_context.h is internal to the BFST API"
#endif

#include <stdio.h>

#include "blockpool/api/bfst2.h"
#include "blockpool/api/bfst2_buffer.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/engine/bp_session_handle.h"
#include "blockpool/core/bp_wrapper.h"
#include "common/containers/file.h"
#include "common/runtime/mb_hp.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_mutex.h"

// Whether the context's session talks to a remote server.
template <class Context>
bool bfst2_context_is_remote(const Context *c) {
    return bp_session_handle_get_type(c->session->session) == BP_SESSION_HANDLE_TYPE_REMOTE;
}

// The log of the handle the context belongs to.
template <class Context>
ml_log *bfst2_context_log(const Context *c) {
    return c->handle->log;
}

// Frees the context record and then its mutex, which the caller holds, and
// gives the session back for the next context.
template <class Context>
void bfst2_context_free(Context *c) {
    ml_mutex *mutex = c->mutex;
    _bfst2_session_t *session = c->session;
    // The mutex leaves the record before the record is freed.
    c->mutex = nullptr;
    mb_free(c);
    ml_mutex_unlock(mutex);
    ml_mutex_destroy(mutex);
    bfst2_session_release(session);
}

// Where a file transfer stands: the bytes per pass and the file position
// to go back to on failure.
struct bfst2_file_transfer {
    uint64_t chunk;
    uint64_t position;
};

// Begins a transfer of length bytes (0: to the end) between the file buffer
// b and the context c through c's scratch buffer of size bytes; zero_text
// names the fault of a zero size.
template <class Context>
ml_error_stack *bfst2_file_transfer_begin(Context *c, const _bfst2_buffer_t *b, uint64_t size,
                                          uint64_t length, const char *zero_text,
                                          bfst2_file_transfer *t) {
    if (b->file == nullptr)
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT,
                                     "The buffer's file \"%s\" is not open.", b->file_name);
    if (size == 0) {
        ML_FAIL("%s", zero_text);
        return ml_error_stack_create(BP_ERROR_INTERNAL, "%s", zero_text);
    }
    if (c->scratch == nullptr || c->scratch_size != size) {
        if (c->scratch != nullptr) mb_hp_free(c->scratch);
        c->scratch = mb_hp_allocate_or_heap(size);
        c->scratch_size = size;
    }
    t->chunk = (length != 0 && length <= size) ? length : size - size % b->block_size;
    t->position = 0;
    ml_error_stack *e = file_tell(b->file, &t->position);
    if (e != nullptr) return bp_wrap_map_error(e, false);
    return nullptr;
}

// Ends a transfer with its error e: on failure the file goes back to where
// the transfer began, and the first error is kept.
inline ml_error_stack *bfst2_file_transfer_end(const _bfst2_buffer_t *b,
                                               const bfst2_file_transfer &t, ml_error_stack *e) {
    if (e != nullptr) {
        ml_error_stack *back = bp_wrap_map_error(
            file_seek(b->file, static_cast<int64_t>(t.position), SEEK_SET), false);
        e = ml_error_stack_keep_first(e, back);
    }
    return e;
}
