// File transfers of a store or retrieve in this process (see the header):
// the input and output files, the scratch buffers and the copy loops.
#include "blockpool/store/local/bp_file_transfer.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_misc.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_wrapper.h"
#include "blockpool/parse/bp_blob_parser.h"
#include "blockpool/store/local/bp_stream_buffer_size.h"
#include "common/containers/file.h"
#include "common/runtime/mem_aligned.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/transforms/signature.h"

namespace bp {

namespace {

ml_error_stack *os_failure(const char *what, const char *path) {
    int number = errno;
    return ml_error_stack_create(BP_ERROR_FILE_IO, "%s \"%s\": %s.", what, path, strerror(number));
}

// --- Retrieve -------------------------------------------------------------------

// The output of a file retrieve: the caller's opened file, else standard
// output for "-", else the file opened for writing; cut behind the data
// when asked and written from the file offset on.
struct Output {
    int fd = -1;
    bool console = false;
    bool borrowed = false;  // the caller's opened file: written, never closed
    uint64_t position = 0;  // next file offset to write (files only)
};

ml_error_stack *open_output(const bp_file_spec_t *file, uint64_t count, Output *out) {
    const bool borrowed = file->opened != nullptr;
    if (!borrowed && strcasecmp(file->path, "-") == 0) {
        out->fd = STDOUT_FILENO;
        out->console = true;
        return nullptr;
    }
    int fd = borrowed ? file_get_descriptor(file->opened) : open(file->path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return os_failure("Unable to open file", file->path);
    auto fail = [&](const char *what) {
        ml_error_stack *e = os_failure(what, file->path);
        if (!borrowed) close(fd);
        return e;
    };
    if (file->truncate != 0) {
        struct stat st {};
        if (fstat(fd, &st) != 0) return fail("Unable to query the size of file");
        const uint64_t end = file->file_offset + count;
        if (S_ISREG(st.st_mode) && uint64_t(st.st_size) > end && ftruncate(fd, off_t(end)) != 0)
            return fail("Unable to truncate file");
    }
    out->fd = fd;
    out->borrowed = borrowed;
    out->position = file->file_offset;
    return nullptr;
}

ml_error_stack *write_output(Output *out, const bp_file_spec_t *file, const uint8_t *bytes, uint64_t n) {
    while (n != 0) {
        ssize_t done = out->console ? write(out->fd, bytes, n) : pwrite(out->fd, bytes, n, off_t(out->position));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return os_failure("Unable to write file", file->path);
        bytes += done;
        n -= uint64_t(done);
        out->position += uint64_t(done);
    }
    return nullptr;
}

ml_error_stack *close_output(Output *out, const bp_file_spec_t *file) {
    if (out->fd < 0 || out->console) return nullptr;
    if (out->borrowed) {
        out->fd = -1;
        return nullptr;
    }
    int rc = close(out->fd);
    out->fd = -1;
    return rc != 0 ? os_failure("Unable to close file", file->path) : nullptr;
}

uint64_t buffer_size(const bp_settings_t *settings, const bp_file_spec_t *file) {
    int64_t size = settings != nullptr ? bp_settings_get_integer(settings, BP_SETTINGS_RETRIEVE_BUFFER_SIZE) : 0;
    if (size < 65536) size = 65536;
    const uint64_t block = file->block_size != 0 ? file->block_size : 1;
    uint64_t rounded = uint64_t(size) / block * block;
    return rounded != 0 ? rounded : block;
}

// Reads [from, to) of the open stream into the output; the digest, when
// given, sees every byte.
ml_error_stack *copy_range(FileRetrieveSource *stream, ml_log *log, const bp_file_spec_t *file, Output *out,
                           uint64_t to, uint64_t size, signature_t *digest) {
    std::vector<uint8_t> buffer(size);
    while (!stream->at_end()) {
        const uint64_t position = stream->position();
        if (position >= to) break;
        uint64_t want = to - position < size ? to - position : size;
        uint64_t got = 0;
        ml_error_stack *e = stream->read(log, buffer.data(), want, &got);
        if (e != nullptr) return e;
        if (got == 0) return ml_error_stack_create(BP_ERROR_PROTOCOL, "The server sent no data before the BLOB's end.");
        if (digest != nullptr) sg_block(digest, buffer.data(), got);
        e = write_output(out, file, buffer.data(), got);
        if (e != nullptr) return e;
    }
    return nullptr;
}

// --- Store ----------------------------------------------------------------------

// Reads up to n bytes, as many as the input gives before its end: a pipe
// or a socket hands them out in pieces.
ml_error_stack *read_input(ml_file_handle *input, uint8_t *buffer, uint64_t n, uint64_t *got) {
    *got = 0;
    while (*got < n) {
        int64_t step = 0;
        if (ml_error_stack *e = file_read(input, buffer + *got, n - *got, &step)) return e;
        if (step <= 0) break;
        *got += uint64_t(step);
    }
    return nullptr;
}

}  // namespace

ml_error_stack *retrieve_file(FileRetrieveSource *source, ml_log *log, const bp_settings_t *settings,
                              const bp_file_spec_t *file, const uint8_t *tag, uint64_t tag_length, bool check) {
    Output out;
    ml_error_stack *e = open_output(file, source->length(), &out);
    // The data is checked against the tag only when the tag is the data's
    // digest.
    signature_t *digest = nullptr;
    if (e == nullptr && check && bp_settings_get_integer(settings, BP_SETTINGS_BLOB_TAG) == 0)
        digest = sg_create(bp_settings_get_signature_id(settings));
    if (e == nullptr) e = copy_range(source, log, file, &out, source->length(), buffer_size(settings, file), digest);
    if (e == nullptr && digest != nullptr) {
        if (sg_width(digest) != tag_length) {
            ML_FAIL("%s", "bp_handle_retrieve.retrieve_complete_file: Hash width.");
            e = ml_error_stack_create(BP_ERROR_INTERNAL, "%s", "bp_handle_retrieve.retrieve_complete_file: Hash width.");
        } else {
            std::vector<uint8_t> value(sg_width(digest));
            sg_retrieve(digest, value.data());
            e = source->check_final_hash(log, value.data(), tag, tag_length);
        }
    }
    if (digest != nullptr) sg_destroy(digest);
    return ml_error_stack_keep_first(e, close_output(&out, file));
}

ml_error_stack *retrieve_file_range(FileRetrieveSource *source, ml_log *log, const bp_settings_t *settings,
                                    const bp_file_spec_t *file, uint64_t start, uint64_t length) {
    // The range is cut to what the BLOB holds; its end cannot overflow.
    const uint64_t blob_length = source->length();
    const uint64_t first = start < blob_length ? start : blob_length;
    const uint64_t count = length < blob_length - first ? length : blob_length - first;
    Output out;
    ml_error_stack *e = open_output(file, count, &out);
    if (e == nullptr) e = source->seek(log, first);
    if (e == nullptr) e = copy_range(source, log, file, &out, first + count, buffer_size(settings, file), nullptr);
    return ml_error_stack_keep_first(e, close_output(&out, file));
}

ml_error_stack *store_file(FileStoreSink *sink, ml_log *log, const bp_settings_t *settings, uint8_t filter_type,
                           const bp_file_spec_t *file, uint64_t *stored) {
    *stored = 0;
    const uint64_t block = file->block_size != 0 ? file->block_size : 1;
    const int64_t memory = settings != nullptr ? bp_settings_get_integer(settings, BP_SETTINGS_STORE_BUFFER_SIZE) : 0;
    const uint64_t size = bp_store_stream_buffer_size(memory > 0 ? uint64_t(memory) : 0, block, filter_type);
    // The parser keeps up to its buffer size of every read until the next:
    // a read buffer no larger than that could never move on.
    const uint64_t head_room =
        settings != nullptr ? (bp_blob_parser_buffer_size(settings) + block - 1) / block * block : 0;
    if (size <= head_room) {
        ml_error_stack *e = ml_error_stack_create(BP_ERROR_BAD_SETTINGS, "The store buffer size setting is too small.");
        ml_error_stack_push(e, "Error storing file \"%s\".", file->path);
        return e;
    }
    const uint64_t chunk = (size - head_room) / block * block;

    // A file the caller opened is read as it is and stays the caller's.
    const bool borrowed = file->opened != nullptr;
    const bool console = !borrowed && strcasecmp(file->path, "-") == 0;
    ml_file_handle *input = nullptr;
    ml_error_stack *e = nullptr;
    if (borrowed) {
        input = file->opened;
        if (file->file_offset != 0) e = file_seek(input, int64_t(file->file_offset), SEEK_SET);
    } else if (console) {
        input = file_get_console(1);
    } else {
        uint32_t open_flags = FILE_RDONLY | FILE_BINARY;
        if (file->direct_io != 0 && file->file_offset % 512 == 0 && file->length % 512 == 0)
            open_flags |= FILE_DIRECT;
        else
            open_flags |= FILE_UNBUFFERED;  // sockets and pipes are read as they come
        if (file->sockets_allowed != 0) open_flags |= FILE_SOCKET_ALLOWED;
        e = file_open(&input, file->path, open_flags);
        if (e == nullptr && file->file_offset != 0) e = file_seek(input, int64_t(file->file_offset), SEEK_SET);
    }
    void *memory_block = nullptr;
    // Aligned for direct I/O.
    if (e == nullptr) e = bp_wrap_allocate_aligned("1FABECDA", size, 4096, &memory_block);
    bool opened = false;
    if (e == nullptr) {
        e = sink->open(log);
        opened = e == nullptr;
    }
    uint8_t *buffer = static_cast<uint8_t *>(memory_block);
    bool ended_early = false;
    while (e == nullptr) {
        uint64_t want = chunk;
        if (file->length != 0 && file->length - *stored < want) want = file->length - *stored;
        if (want == 0) break;
        uint64_t got = 0;
        e = read_input(input, buffer, want, &got);
        if (e == nullptr && got != 0) {
            *stored += got;
            e = sink->write(log, buffer, got);
        }
        if (e == nullptr && got < want) {
            ended_early = true;
            break;
        }
        if (e == nullptr) e = bp_check_terminated();
    }
    // Every byte went out as ordinary data: finishing the stream ends it
    // and delivers the tag.
    if (e == nullptr) e = sink->finish(log);
    if (e == nullptr && file->length != 0 && !ended_early && *stored != file->length) {
        ML_FAIL("Stored BLOB segment wrong size. Expected: %lu got: %lu.", (unsigned long)file->length,
                (unsigned long)*stored);
        e = ml_error_stack_create(BP_ERROR_INTERNAL, "Stored BLOB segment wrong size.");
    }
    if (e == nullptr) e = sink->statistics();
    if (opened) sink->close(log);
    if (memory_block != nullptr) mem_aligned_free(memory_block);
    if (input != nullptr && !console && !borrowed) ml_error_stack_drop(file_close(input));
    if (e != nullptr) ml_error_stack_push(e, "Error storing file \"%s\".", file->path);
    return e;
}

}  // namespace bp
