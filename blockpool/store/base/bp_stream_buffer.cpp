// Stream buffers: memory or a named shared-memory region; see the header.
#include "blockpool/store/base/bp_stream_buffer.h"

#include <string.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include "blockpool/core/bp_error.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"
#include "common/runtime/ml_shared_memory.h"
#include "common/runtime/rope.h"

namespace {

// Builds stream buffers, hands out their address and frees them. Both create functions start from
// a zeroed struct, so a null memory, name or segment pointer means "not obtained", and destroy
// relies on that to release just what is there. The accessors check the buffer's marks before
// reading it. Mapping returns a memory buffer's block directly; for shared memory the first
// successful call attaches the segment, checks it and keeps it for later calls. Nothing here takes
// a lock, so threads that share a buffer must order their own calls.
bp_stream_buffer_t *make(uint32_t type, uint64_t end) {
    auto *b = static_cast<bp_stream_buffer_t *>(mb_try_allocate(sizeof(bp_stream_buffer_t)));
    if (b == nullptr) return nullptr;
    memset(b, 0, sizeof *b);
    b->magic1 = BP_STREAM_BUFFER_MAGIC1;
    b->magic2 = BP_STREAM_BUFFER_MAGIC2;
    b->type = type;
    b->end = end;
    return b;
}

// The segment's owner is the effective user of this process; a segment
// whose owner cannot be read counts as another user's.
bool owned_by_this_user(const ml_shared_memory *segment) {
    uid_t owner = 0;
    // The descriptor is a file descriptor for POSIX and a System V segment id otherwise, so each
    // needs its own system call. The caller attaches POSIX and XSI kinds only, which leaves XSI
    // for the else branch.
    if (segment->type == ML_SHM_POSIX) {
        struct stat st;
        if (fstat(segment->descriptor, &st) != 0) return false;
        owner = st.st_uid;
    } else {
        struct shmid_ds ds;
        if (shmctl(segment->descriptor, IPC_STAT, &ds) != 0) return false;
        owner = ds.shm_perm.uid;
    }
    return owner == geteuid();
}

}  // namespace

bp_stream_buffer_t *bp_stream_buffer_create_memory(uint64_t end) {
    bp_stream_buffer_t *b = make(BP_STREAM_BUFFER_MEMORY, end);
    if (b == nullptr) return nullptr;
    // An end of 0 still asks for one byte, so a null result can only mean failure and map has a
    // real address to return.
    b->memory = static_cast<uint8_t *>(mb_try_allocate(end == 0 ? 1 : end));
    if (b->memory == nullptr) {
        // Destroy accepts this half-built buffer: make has set both marks, and the other pointers
        // are still null.
        bp_stream_buffer_destroy(b);
        return nullptr;
    }
    return b;
}

// The kind is stored unchecked; an unsupported one is refused only by map. The buffer gets a rope
// of its own, built from the name's bytes, which destroy releases.
bp_stream_buffer_t *bp_stream_buffer_create_shared_memory(uint32_t kind, const rope *name,
                                                          uint64_t end) {
    bp_stream_buffer_t *b = make(BP_STREAM_BUFFER_SHARED_MEMORY, end);
    if (b == nullptr) return nullptr;
    b->shm_kind = kind;
    b->shm_name = rope_create_bytes(rope_data(name), rope_length(name));
    return b;
}

// The marks are the first and last fields of the struct, and destroy overwrites both. The null
// test has to come first because the other two read through the pointer.
void bp_stream_buffer_check(const bp_stream_buffer_t *buffer) {
    ML_ASSERT(buffer != nullptr, "Stream buffer is NULL.");
    ML_ASSERT(buffer->magic1 == BP_STREAM_BUFFER_MAGIC1, "Stream buffer mag1.");
    ML_ASSERT(buffer->magic2 == BP_STREAM_BUFFER_MAGIC2, "Stream buffer mag2.");
}

uint32_t bp_stream_buffer_get_type(const bp_stream_buffer_t *buffer) {
    bp_stream_buffer_check(buffer);
    return buffer->type;
}

uint64_t bp_stream_buffer_get_end(const bp_stream_buffer_t *buffer) {
    bp_stream_buffer_check(buffer);
    return buffer->end;
}

uint64_t bp_stream_buffer_get_available(const bp_stream_buffer_t *buffer) {
    bp_stream_buffer_check(buffer);
    // This cannot wrap: end is fixed at creation and set_offset keeps the offset at or below it.
    // With end 6000 and offset 100, 5900 bytes are available.
    return buffer->end - buffer->offset;
}

uint64_t bp_stream_buffer_get_offset(const bp_stream_buffer_t *buffer) {
    bp_stream_buffer_check(buffer);
    return buffer->offset;
}

ml_error_stack *bp_stream_buffer_set_offset(bp_stream_buffer_t *buffer, uint64_t offset) {
    bp_stream_buffer_check(buffer);
    // An offset equal to end is valid and leaves nothing available: with end 64, 64 is accepted
    // and 65 refused. A refusal leaves the old offset in place.
    if (offset > buffer->end) return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Offset exceeds length.");
    buffer->offset = offset;
    return nullptr;
}

uint32_t bp_stream_buffer_get_shm_kind(const bp_stream_buffer_t *buffer) {
    bp_stream_buffer_check(buffer);
    ML_ASSERT(buffer->type == BP_STREAM_BUFFER_SHARED_MEMORY, "Buffer type must be shared.");
    return buffer->shm_kind;
}

// The rope still belongs to the buffer, so the caller must not destroy it or use it after the
// buffer is gone.
const rope *bp_stream_buffer_get_shm_name(const bp_stream_buffer_t *buffer) {
    bp_stream_buffer_check(buffer);
    ML_ASSERT(buffer->type == BP_STREAM_BUFFER_SHARED_MEMORY, "Buffer type must be shared.");
    return buffer->shm_name;
}

// The output is cleared before anything can fail, so the caller sees NULL with every error.
ml_error_stack *bp_stream_buffer_map(bp_stream_buffer_t *buffer, uint8_t **data) {
    bp_stream_buffer_check(buffer);
    *data = nullptr;
    if (buffer->type == BP_STREAM_BUFFER_MEMORY) {
        *data = buffer->memory;
        return nullptr;
    }
    // A segment stored here passed the checks below on an earlier call and is reused without
    // repeating them. After a refusal the field is still null, so the next call attaches afresh.
    if (buffer->segment == nullptr) {
        // The kind and the name come from the peer: only the kinds this
        // host has are attached.
        if (buffer->shm_kind != ML_SHM_POSIX && buffer->shm_kind != ML_SHM_XSI)
            return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Shared memory kind %u is not supported.",
                                         buffer->shm_kind);
        ml_shared_memory *segment = nullptr;
        ml_error_stack *e = ml_shared_memory_attach(buffer->shm_name, buffer->shm_kind,
                                                    ML_SHM_READ_WRITE, &segment);
        if (e != nullptr) {
            // Whatever code the attach failed with, the caller sees an invalid argument, since the
            // name and kind came from the request.
            ml_error_stack_set_code(e, BP_ERROR_INVALID_ARGUMENT);
            return e;
        }
        const char *refusal = nullptr;
        // Equal sizes pass: an end of 6000 fits a segment of 6000 but not one of 4096. Length is
        // tested first, so a segment that is both short and foreign is reported as short.
        if (ml_shared_memory_size(segment) < buffer->end)
            refusal = "Buffer length exceeds shared memory segment size.";
        else if (!owned_by_this_user(segment))
            refusal = "Shared memory segment is owned by another user.";
        if (refusal != nullptr) {
            // The temporary pointer takes any detach error and frees it, so the refusal is what
            // gets reported. Its text is a string literal and outlives the segment.
            ml::ErrorStackPtr(ml_shared_memory_detach(segment));
            ml_shared_memory_destroy(segment);
            return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "%s", refusal);
        }
        // Stored only after both checks, so a non-null segment is always an accepted one.
        buffer->segment = segment;
    }
    *data = static_cast<uint8_t *>(ml_shared_memory_address(buffer->segment));
    return nullptr;
}

void bp_stream_buffer_destroy(bp_stream_buffer_t *buffer) {
    if (buffer == nullptr) return;
    bp_stream_buffer_check(buffer);
    if (buffer->memory != nullptr) mb_free(buffer->memory);
    if (buffer->shm_name != nullptr) rope_destroy(buffer->shm_name);
    if (buffer->segment != nullptr) {
        ml::ErrorStackPtr(ml_shared_memory_detach(buffer->segment));
        ml_shared_memory_destroy(buffer->segment);
    }
    // The marks are overwritten before the free, so that a stale pointer fails the check for as
    // long as the freed bytes stay unchanged.
    buffer->magic1 = BP_STREAM_BUFFER_DEAD1;
    buffer->magic2 = BP_STREAM_BUFFER_DEAD2;
    mb_free(buffer);
}
