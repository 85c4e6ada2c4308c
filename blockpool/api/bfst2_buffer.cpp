// BFST buffers: attach, position and detach the sources and targets of the
// store and retrieve calls.
//
// Invariants: a detached buffer has every field at its default; an attach
// that fails leaves the buffer detached with nothing kept; a file buffer
// holds its own copy of the name and at most one open file.
#define BFST2_INTERNAL 1
#include "blockpool/api/bfst2_buffer.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_misc.h"
#include "blockpool/core/bp_wrapper.h"
#include "common/containers/file.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_os_error.h"
#include "common/runtime/rope.h"

namespace {

// The single %s takes the name of the calling function. Seek, detach, tell and get_length all pass
// this text to the formatter with exactly one argument, so an edit must keep that shape.
const char k_detached[] = "%s() failed: Buffer is detached.";

// Writes each field except the two magic numbers. That lets it serve both a fresh allocation in
// create and a used buffer in detach_internal, whose magics must survive so that it can be
// attached again. It frees nothing, so owned pointers (file_name, file, key) must be released
// before the call or they are lost.
void set_defaults(_bfst2_buffer_t *b) {
    b->type = BFST2_BUFFER_TYPE_DETACHED;
    b->tag = nullptr;
    b->file_name = nullptr;
    b->file = nullptr;
    // This size stands when attach_file is given a block size of 0. Resetting it on detach keeps
    // one attachment's size from carrying over to the next.
    b->block_size = 512;
    b->direct = 0;
    b->offset = 0;
    b->address = nullptr;
    b->length = 0;
    b->key = nullptr;
    b->segment_type = 0;
    b->error_mode = 1;
    b->expected_mtime = BFST2_MTIME_NONE;
}

// strlen leaves out the terminating zero, so n + 1 bytes are allocated and copied: "abc" takes 4.
// The copy comes from mb_allocate and is released with mb_free in detach_internal. The text must
// not be null.
char *copy_text(const char *text) {
    size_t n = strlen(text);
    auto *copy = static_cast<char *>(mb_allocate(n + 1));
    memcpy(copy, text, n + 1);
    return copy;
}

// Releases what the attachment owns and then resets the buffer. Memory and tag buffers own
// nothing, so for them only the reset matters. An error from closing the file is returned to the
// caller but does not stop the release: the buffer ends up detached either way, and there is no
// handle left for a second try.
ml_error_stack *detach_internal(_bfst2_buffer_t *b) {
    ml_error_stack *e = nullptr;
    // Both callers test for a detached buffer first, detach to refuse it and destroy to skip this
    // call, so arriving here detached is a programming error and not a user error.
    if (b->type == BFST2_BUFFER_TYPE_DETACHED) {
        ML_FAIL("Buffer already detached.");
        return nullptr;
    }
    if (b->type == BFST2_BUFFER_TYPE_FILE) {
        // A file recorded by name only has no handle to close, but its name copy still has to be
        // freed.
        if (b->file != nullptr) e = bp_wrap_file_close(nullptr, nullptr, b->error_mode == 1, b->file);
        mb_free(b->file_name);
    }
    if (b->type == BFST2_BUFFER_TYPE_SHARED_MEMORY) rope_destroy(b->key);
    // This must come last, because it clears the type and the pointers that the releases above
    // read.
    set_defaults(b);
    return e;
}

// Reads the type without any test of the pointer, so callers run bfst2_buffer_check first.
// Refusing here, instead of detaching silently, keeps an attach from overwriting a file handle,
// name or key that the buffer still owns.
bfst2_error_t refuse_attached(const char *name, const _bfst2_buffer_t *b, char **error_string) {
    if (b->type == BFST2_BUFFER_TYPE_DETACHED) return BFST2_SUCCESS;
    return bfst2_error_string_format(error_string, BFST2_ERROR_OPERATION_CURRENTLY_IN_USE,
                                     "%s() failed: Buffer is still attached.", name);
}

// Detached counts as a known type, so a detached buffer passes bfst2_buffer_check and each call
// decides for itself whether that state is acceptable. A new buffer type must be added here too,
// or the check will report its buffers as corrupted.
bool known_type(uint32_t type) {
    return type == BFST2_BUFFER_TYPE_DETACHED || type == BFST2_BUFFER_TYPE_MEMORY ||
           type == BFST2_BUFFER_TYPE_FILE || type == BFST2_BUFFER_TYPE_SHARED_MEMORY ||
           type == BFST2_BUFFER_TYPE_TAG;
}

// Shared body of the two public file attaches, with name being the public function to quote in
// errors. It checks the arguments, then the state of the buffer, then opens the file, and writes
// to the buffer only after all of that has succeeded. This order is what leaves the buffer
// detached on each error return.
bfst2_error_t attach_file(const char *name, _bfst2_buffer_t *buffer, const char *file_name,
                          uint32_t mode, uint32_t block_size, uint64_t flags,
                          char **error_string) {
    // The mask is the sum of the four flags accepted here: 0x4 + 0x8 + 0x2000 + 0x4000 = 0x600C. A
    // new flag has to be added to it as well as handled below.
    bfst2_error_t r = bfst2_check_flags(name, flags, 0x600C, error_string);
    if (!r) r = bfst2_check_parameter_not_null(name, file_name, "file_name", error_string);
    if (!r) r = bfst2_buffer_check(name, buffer, error_string);
    if (r) return r;
    // The block size is tested only for direct I/O; otherwise it is taken as given.
    if (flags & BFST2_FLAG_DIRECT_IO) {
        bfst2_error_t refused = bfst2_check_block_size(name, block_size, error_string);
        if (refused) return refused;
    }
    r = refuse_attached(name, buffer, error_string);
    if (r) return r;
    uint32_t open_flags = 0;
    // The mode must be exactly one of the two constants, as it is compared for equality and not
    // treated as bits. It is settled before anything is opened or created, so a bad mode leaves no
    // file behind.
    if (mode == BFST2_BUFFER_MODE_READ)
        open_flags = FILE_RDONLY | FILE_BINARY;
    else if (mode == BFST2_BUFFER_MODE_WRITE)
        open_flags = FILE_WRONLY | FILE_CREATE | FILE_BINARY;
    else
        return bfst2_result_from_error_stack(
            ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Invalid buffer mode specified."), name,
            0, error_string);
    if (flags & BFST2_FLAG_DIRECT_IO) open_flags |= FILE_DIRECT;
    if (flags & BFST2_FLAG_SOCKET_ALLOWED) open_flags |= FILE_SOCKET_ALLOWED;
    ml_file_handle *file = nullptr;
    if (flags & BFST2_FLAG_FILE_EXCLUSIVE) {
        // One exclusive creation in place of a test followed by an open, so
        // a file made meanwhile is never opened.
        ml_error_stack *e = file_open(&file, file_name, open_flags | FILE_CREATE | FILE_EXCL);
        // The code is compared before bp_wrap_map_error is applied, since ML_ERROR_EXISTS belongs
        // to the error as file_open reports it. The stack is destroyed because the formatted
        // message replaces it; other failures pass their stack on.
        if (e != nullptr && ml_error_stack_code(e) == ML_ERROR_EXISTS) {
            ml_error_stack_destroy(e);
            return bfst2_error_string_format(
                error_string, BFST2_ERROR_LOCATION_EXISTS,
                "%s() failed: A file called \"%s\" as specified in the 'file_name' argument already "
                "exists.",
                name, file_name);
        }
        if (e != nullptr) return bfst2_result_from_error_stack(bp_wrap_map_error(e, true), name, 0, error_string);
        // Here the file has been created on disk and only the handle is given up, so exclusive
        // together with no-open reserves the name. An error from this close is dropped and the
        // attach still succeeds.
        if (flags & BFST2_FLAG_NO_OPEN) {
            if (ml_error_stack *c = file_close(file)) ml_error_stack_destroy(c);
            file = nullptr;
        }
    } else if (!(flags & BFST2_FLAG_NO_OPEN)) {
        // Reached only when the file is neither exclusive nor name-only. A name-only attach
        // without the exclusive flag skips both branches and does not touch the disk, so a missing
        // file goes unnoticed at this point.
        ml_error_stack *e = bp_wrap_file_open(nullptr, nullptr, true, file_name, open_flags, &file);
        if (e != nullptr) return bfst2_result_from_error_stack(e, name, 0, error_string);
    }
    // The error returns are all behind this point. file is null here if the caller asked for no
    // open, and that null is how seek, sync and detach_internal recognise a name-only buffer.
    buffer->type = BFST2_BUFFER_TYPE_FILE;
    buffer->file_name = copy_text(file_name);
    buffer->file = file;
    buffer->direct = (flags & BFST2_FLAG_DIRECT_IO) ? 1 : 0;
    // Zero means no choice was made and keeps the 512 from set_defaults; 4096, for example,
    // replaces it.
    if (block_size != 0) buffer->block_size = block_size;
    bfst2_error_string_set_null(error_string);
    return BFST2_SUCCESS;
}

}  // namespace

// Entry check for the public calls that take an existing buffer. magic1 and magic2 are the first
// and last fields of the struct, so damage at either end shows up, as does a type outside the
// known set. It does not look at whether the buffer is attached, nor at the other fields.
bfst2_error_t bfst2_buffer_check(const char *name, const _bfst2_buffer_t *buffer,
                                 char **error_string) {
    if (buffer == nullptr)
        return bfst2_error_string_format(error_string, BFST2_ERROR_INVALID_ARGUMENT,
                                         "%s() failed: NULL buffer passed.", name);
    if (buffer->magic1 != BFST2_BUFFER_MAGIC1 || buffer->magic2 != BFST2_BUFFER_MAGIC2 ||
        !known_type(buffer->type))
        return bfst2_error_string_format(error_string, BFST2_ERROR_INVALID_ARGUMENT,
                                         "%s() failed: Corrupted buffer passed.", name);
    return BFST2_SUCCESS;
}

// Looks at offset and length only, not at the type. File and tag attaches leave length at 0, so
// the result has meaning for memory and shared-memory buffers. On refusal the span stays 0.
ml_error_stack *bfst2_buffer_span(const _bfst2_buffer_t *buffer, uint64_t length,
                                  uint64_t *span) {
    *span = 0;
    // The offset is tested first so that the unsigned subtraction cannot wrap. With a length of
    // 100 and an offset of 40, 60 bytes pass, 61 are refused and a request of 0 yields 60; at
    // offset 100 a request of 0 yields 0.
    if (buffer->offset > buffer->length || length > buffer->length - buffer->offset)
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Data length exceeds buffer length.");
    *span = length != 0 ? length : buffer->length - buffer->offset;
    return nullptr;
}

// The new buffer starts detached and belongs to the caller, who gives it back through
// bfst2_buffer_destroy. The output pointer is written only on success.
bfst2_error_t bfst2_buffer_create(uint64_t flags, _bfst2_buffer_t **p_bfst_buffer,
                                  char **error_string) {
    static const char name[] = "bfst2_buffer_create";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = bfst2_check_flags(name, flags, 0, error_string);
        if (!r) r = bfst2_check_parameter_not_null(name, p_bfst_buffer, "p_bfst_buffer", error_string);
        if (r) return r;
        auto *b = static_cast<_bfst2_buffer_t *>(mb_allocate(sizeof(_bfst2_buffer_t)));
        // set_defaults leaves the magics alone, so both are set here; without them every later
        // call would refuse the buffer as corrupted.
        b->magic1 = BFST2_BUFFER_MAGIC1;
        set_defaults(b);
        b->magic2 = BFST2_BUFFER_MAGIC2;
        *p_bfst_buffer = b;
        return BFST2_SUCCESS;
    });
}

// Stores the caller's pointer without copying, so the memory must outlive the attachment. A null
// address is refused, while a length of 0 is accepted.
bfst2_error_t bfst2_buffer_attach_memory(_bfst2_buffer_t *buffer, void *blk_addr, uint64_t length,
                                         uint64_t flags, char **error_string) {
    static const char name[] = "bfst2_buffer_attach_memory";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        // Each step runs only while r is still zero, which is success, so the first failure
        // decides the error and refuse_attached never sees a buffer that failed its check.
        bfst2_error_t r = bfst2_check_flags(name, flags, 0, error_string);
        if (!r) r = bfst2_buffer_check(name, buffer, error_string);
        if (!r) r = bfst2_check_parameter_not_null(name, blk_addr, "blk_addr", error_string);
        if (!r) r = refuse_attached(name, buffer, error_string);
        if (r) return r;
        buffer->type = BFST2_BUFFER_TYPE_MEMORY;
        buffer->address = blk_addr;
        buffer->length = length;
        buffer->offset = 0;
        return BFST2_SUCCESS;
    });
}

// Records the key, kind and length of a segment without opening it, so a key that names nothing is
// not detected here. address stays null.
bfst2_error_t bfst2_buffer_attach_shared_memory_type(_bfst2_buffer_t *buffer, const char *key,
                                                     uint32_t type, uint64_t length,
                                                     uint64_t flags, char **error_string) {
    static const char name[] = "bfst2_buffer_attach_shared_memory_type";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = bfst2_check_flags(name, flags, 0, error_string);
        if (!r) r = bfst2_buffer_check(name, buffer, error_string);
        if (!r) r = bfst2_check_parameter_not_null(name, key, "key", error_string);
        if (!r) r = refuse_attached(name, buffer, error_string);
        if (r) return r;
        uint32_t segment;
        // The public constant is turned into the internal code kept in segment_type. An unknown
        // type returns before any field is written, so the buffer stays detached.
        if (type == BFST2_SHARED_MEMORY_TYPE_POSIX)
            segment = 1;
        else if (type == BFST2_SHARED_MEMORY_TYPE_SYSV)
            segment = 3;
        else
            return bfst2_error_string_format(error_string, BFST2_ERROR_INVALID_ARGUMENT,
                                             "%s() failed: Invalid type specified.", name);
        buffer->type = BFST2_BUFFER_TYPE_SHARED_MEMORY;
        // This rope is owned by the buffer; detach_internal destroys it when it finds the
        // shared-memory type.
        buffer->key = rope_create_cstr(key);
        buffer->segment_type = segment;
        buffer->length = length;
        buffer->offset = 0;
        return BFST2_SUCCESS;
    });
}

// Shorthand for the POSIX kind. Since the whole call is delegated, its error messages carry the
// name of the _type function.
bfst2_error_t bfst2_buffer_attach_shared_memory(_bfst2_buffer_t *buffer, const char *key,
                                                uint64_t length, uint64_t flags,
                                                char **error_string) {
    return bfst2_buffer_attach_shared_memory_type(buffer, key, BFST2_SHARED_MEMORY_TYPE_POSIX,
                                                  length, flags, error_string);
}

// Leaves expected_mtime at its default, so a buffer attached this way carries no modification time
// to compare.
bfst2_error_t bfst2_buffer_attach_file(_bfst2_buffer_t *buffer, const char *file_name,
                                       uint32_t mode, uint32_t block_size, uint64_t flags,
                                       char **error_string) {
    static const char name[] = "bfst2_buffer_attach_file";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        return attach_file(name, buffer, file_name, mode, block_size, flags, error_string);
    });
}

bfst2_error_t bfst2_buffer_attach_file_mtime(_bfst2_buffer_t *buffer, const char *file_name,
                                             uint64_t file_mtime, uint32_t mode,
                                             uint32_t block_size, uint64_t flags,
                                             char **error_string) {
    static const char name[] = "bfst2_buffer_attach_file_mtime";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        // Cast to int64_t, this one value becomes INT64_MIN, which is BFST2_MTIME_NONE. Accepting
        // it would silently turn the test off, so it is refused before the file is touched.
        if (file_mtime == 0x8000000000000000ull)
            return bfst2_error_string_format(error_string, BFST2_ERROR_INVALID_ARGUMENT,
                                             "Invalid file_mtime supplied.");
        bfst2_error_t r = attach_file(name, buffer, file_name, mode, block_size, flags, error_string);
        // Set only after success: on failure the buffer may be null, or still hold an earlier
        // attachment that must not change.
        if (r == BFST2_SUCCESS) buffer->expected_mtime = static_cast<int64_t>(file_mtime);
        return r;
    });
}

// The buffer's length stays 0, because the size of the BLOB is not looked up here. Seek and
// get_length therefore treat tag buffers separately.
bfst2_error_t bfst2_buffer_attach_tag(_bfst2_buffer_t *buffer, _bfst2_tag_t *p_tag,
                                      uint64_t flags, char **error_string) {
    static const char name[] = "bfst2_buffer_attach_tag";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = bfst2_check_flags(name, flags, 0, error_string);
        if (!r) r = bfst2_buffer_check(name, buffer, error_string);
        if (!r) r = bfst2_check_parameter_not_null(name, p_tag, "p_tag", error_string);
        if (!r) r = refuse_attached(name, buffer, error_string);
        if (r) return r;
        buffer->type = BFST2_BUFFER_TYPE_TAG;
        buffer->tag = p_tag;
        buffer->offset = 0;
        return BFST2_SUCCESS;
    });
}

// Offsets are absolute, counted from the start of the attached thing. Where the position is kept,
// and which limit applies, depends on the type.
bfst2_error_t bfst2_buffer_seek(_bfst2_buffer_t *buffer, uint64_t offset, uint64_t flags,
                                char **error_string) {
    static const char name[] = "bfst2_buffer_seek";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = bfst2_check_flags(name, flags, 0, error_string);
        if (!r) r = bfst2_buffer_check(name, buffer, error_string);
        if (r) return r;
        switch (buffer->type) {
            case BFST2_BUFFER_TYPE_DETACHED:
                return bfst2_error_string_format(error_string, BFST2_ERROR_INVALID_ARGUMENT,
                                                 k_detached, name);
            case BFST2_BUFFER_TYPE_FILE:
                if (buffer->file != nullptr) {
                    // The file call takes a signed offset, so a value above INT64_MAX would turn
                    // negative in the cast below.
                    if (offset > static_cast<uint64_t>(INT64_MAX))
                        return bfst2_error_string_format(error_string, BFST2_ERROR_INVALID_ARGUMENT,
                                                         "%s() failed: Seek (%llu) exceeds the largest file offset.",
                                                         name, static_cast<unsigned long long>(offset));
                    ml_error_stack *e = bp_wrap_file_seek(nullptr, nullptr, false, buffer->file,
                                                          static_cast<int64_t>(offset), SEEK_SET);
                    return bfst2_result_from_error_stack(e, name, BFST2_SUCCESS, error_string);
                }
                // With no handle to move, the position is kept in the buffer itself.
                buffer->offset = offset;
                return BFST2_SUCCESS;
            // A tag buffer's length is 0, so the limit in the default case would refuse every
            // offset but 0. The offset is stored without an upper test instead.
            case BFST2_BUFFER_TYPE_TAG:
                buffer->offset = offset;
                return BFST2_SUCCESS;
            default:
                // Memory and shared memory arrive here. An offset equal to the length is allowed
                // and means that nothing remains: with a length of 100, 100 is accepted and 101 is
                // refused.
                if (offset > buffer->length)
                    return bfst2_error_string_format(
                        error_string, BFST2_ERROR_INVALID_ARGUMENT,
                        "%s() failed: Seek (%llu) exceeds buffer length (%lu).", name,
                        static_cast<unsigned long long>(offset),
                        static_cast<unsigned long>(buffer->length));
                buffer->offset = offset;
                return BFST2_SUCCESS;
        }
    });
}

// Only a buffer with an open file has anything to flush. Every other valid buffer, a detached one
// included, gets success without any work.
bfst2_error_t bfst2_buffer_sync(_bfst2_buffer_t *buffer, uint64_t flags, char **error_string) {
    static const char name[] = "bfst2_buffer_sync";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = bfst2_check_flags(name, flags, 0, error_string);
        if (!r) r = bfst2_buffer_check(name, buffer, error_string);
        if (r) return r;
        if (buffer->type == BFST2_BUFFER_TYPE_FILE && buffer->file != nullptr)
            return bfst2_result_from_error_stack(bp_wrap_map_error(file_sync(buffer->file), false),
                                                 name, BFST2_SUCCESS, error_string);
        return BFST2_SUCCESS;
    });
}

// An error can mean two things: a refused call changed nothing, while a failed close comes back
// after the buffer has already been reset. In the second case the buffer is free to be attached
// again.
bfst2_error_t bfst2_buffer_detach(_bfst2_buffer_t *buffer, uint64_t flags, char **error_string) {
    static const char name[] = "bfst2_buffer_detach";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = bfst2_check_flags(name, flags, 0, error_string);
        if (!r) r = bfst2_buffer_check(name, buffer, error_string);
        if (r) return r;
        if (buffer->type == BFST2_BUFFER_TYPE_DETACHED)
            return bfst2_error_string_format(error_string, BFST2_ERROR_INVALID_ARGUMENT, k_detached,
                                             name);
        return bfst2_result_from_error_stack(detach_internal(buffer), name, BFST2_SUCCESS,
                                             error_string);
    });
}

// Answers the address given at attach, not advanced by the current offset. The buffer never owned
// that memory, so ownership does not change.
bfst2_error_t bfst2_buffer_get_memory_buffer(_bfst2_buffer_t *buffer, uint64_t flags,
                                             void **p_buffer, char **error_string) {
    static const char name[] = "bfst2_buffer_get_memory_buffer";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = bfst2_check_flags(name, flags, 0, error_string);
        if (!r) r = bfst2_buffer_check(name, buffer, error_string);
        if (!r) r = bfst2_check_parameter_not_null(name, p_buffer, "p_buffer", error_string);
        if (r) return r;
        if (buffer->type != BFST2_BUFFER_TYPE_MEMORY)
            return bfst2_error_string_format(error_string, BFST2_ERROR_INVALID_ARGUMENT,
                                             "%s() failed: Buffer is not attached to memory.", name);
        *p_buffer = buffer->address;
        return BFST2_SUCCESS;
    });
}

// Unlike tell and get_length, this accepts a detached buffer and answers the detached constant, so
// it can be used to ask whether a buffer is attached.
bfst2_error_t bfst2_buffer_get_type(_bfst2_buffer_t *buffer, uint64_t flags, uint32_t *p_type,
                                    char **error_string) {
    static const char name[] = "bfst2_buffer_get_type";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = bfst2_check_flags(name, flags, 0, error_string);
        if (!r) r = bfst2_buffer_check(name, buffer, error_string);
        if (!r) r = bfst2_check_parameter_not_null(name, p_type, "p_type", error_string);
        if (r) return r;
        *p_type = buffer->type;
        return BFST2_SUCCESS;
    });
}

// A detached buffer is refused, because its default offset of 0 would look like a real position.
bfst2_error_t bfst2_buffer_tell(_bfst2_buffer_t *buffer, uint64_t flags, uint64_t *p_offset,
                                char **error_string) {
    static const char name[] = "bfst2_buffer_tell";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = bfst2_check_flags(name, flags, 0, error_string);
        if (!r) r = bfst2_buffer_check(name, buffer, error_string);
        if (!r) r = bfst2_check_parameter_not_null(name, p_offset, "p_offset", error_string);
        if (r) return r;
        if (buffer->type == BFST2_BUFFER_TYPE_DETACHED)
            return bfst2_error_string_format(error_string, BFST2_ERROR_INVALID_ARGUMENT, k_detached,
                                             name);
        *p_offset = buffer->offset;
        return BFST2_SUCCESS;
    });
}

// Answers the full length given at attach, regardless of the offset. It works for memory and
// shared memory; the other types hold a length of 0 that says nothing about their content, so they
// are refused.
bfst2_error_t bfst2_buffer_get_length(_bfst2_buffer_t *buffer, uint64_t flags,
                                      uint64_t *p_length, char **error_string) {
    static const char name[] = "bfst2_buffer_get_length";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = bfst2_check_flags(name, flags, 0, error_string);
        if (!r) r = bfst2_buffer_check(name, buffer, error_string);
        if (!r) r = bfst2_check_parameter_not_null(name, p_length, "p_length", error_string);
        if (r) return r;
        const char *text = nullptr;
        if (buffer->type == BFST2_BUFFER_TYPE_TAG)
            text = "%s() failed: Buffer is attached to a BLOB tag.";
        else if (buffer->type == BFST2_BUFFER_TYPE_DETACHED)
            text = k_detached;
        else if (buffer->type == BFST2_BUFFER_TYPE_FILE)
            text = "%s() failed: Buffer is attached to a file.";
        if (text != nullptr)
            return bfst2_error_string_format(error_string, BFST2_ERROR_INVALID_ARGUMENT, text, name);
        *p_length = buffer->length;
        return BFST2_SUCCESS;
    });
}

// Detaches first if needed, so callers may destroy a buffer that is still attached. Once the
// initial checks pass, the buffer is freed even if closing its file fails, and the pointer must
// not be used again whatever the result.
bfst2_error_t bfst2_buffer_destroy(_bfst2_buffer_t *buffer, uint64_t flags, char **error_string) {
    static const char name[] = "bfst2_buffer_destroy";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = bfst2_check_flags(name, flags, 0, error_string);
        if (!r) r = bfst2_buffer_check(name, buffer, error_string);
        if (r) return r;
        ml_error_stack *e = nullptr;
        if (buffer->type != BFST2_BUFFER_TYPE_DETACHED) e = detach_internal(buffer);
        // These values are the bitwise complements of the live ones (0x9144E882 becomes
        // 0x6EBB177D), so a buffer carrying them fails bfst2_buffer_check.
        buffer->magic1 = BFST2_BUFFER_DEAD1;
        buffer->magic2 = BFST2_BUFFER_DEAD2;
        mb_free(buffer);
        // The close error was kept aside in e, so it can still be reported after the buffer has
        // gone.
        return bfst2_result_from_error_stack(e, name, BFST2_SUCCESS, error_string);
    });
}
