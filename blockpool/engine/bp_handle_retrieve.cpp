// Retrieve dispatch: the retrieve stream handle over its retrieve stream
// (a StreamBLOB read stream or the local retrieve stream of the BLOB
// store), and the retrieve of a whole BLOB or a range of it into a file
// (here, or by the server into a file of its own host).
#include "blockpool/engine/bp_handle_retrieve.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "blockpool/engine/bp_client.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/engine/bp_handle.h"
#include "blockpool/engine/bp_handle_local.h"
#include "blockpool/engine/bp_handle_store.h"
#include "blockpool/engine/bp_session_handle.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/protocol/bp_trans_local_blob.h"
#include "blockpool/protocol/bp_trans_stream.h"
#include "blockpool/protocol/bp_trans_stream_request.h"
#include "common/containers/file.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/transforms/signature.h"

namespace {

ml_error_stack *os_failure(const char *what, const char *path) {
    int number = errno;
    return ml_error_stack_create(BP_ERROR_FILE_IO, "%s \"%s\": %s.", what, path, strerror(number));
}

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

uint64_t buffer_size(const bp_session_handle_t *session, const bp_file_spec_t *file) {
    const bp_settings_t *settings = bp_session_handle_get_settings(session);
    int64_t size = settings != nullptr ? bp_settings_get_integer(settings, BP_SETTINGS_RETRIEVE_BUFFER_SIZE) : 0;
    if (size < 65536) size = 65536;
    const uint64_t block = file->block_size != 0 ? file->block_size : 1;
    uint64_t rounded = uint64_t(size) / block * block;
    return rounded != 0 ? rounded : block;
}

// Reads [from, to) of the open stream into the output; the digest, when
// given, sees every byte.
ml_error_stack *copy_range(bp_retrieve_stream_handle_t *stream, ml_log *log, const bp_file_spec_t *file,
                           Output *out, uint64_t to, uint64_t size, signature_t *digest) {
    std::vector<uint8_t> buffer(size);
    while (!bp_handle_retrieve_stream_is_at_end(stream)) {
        const uint64_t position = bp_handle_retrieve_stream_tell(stream);
        if (position >= to) break;
        uint64_t want = to - position < size ? to - position : size;
        uint64_t got = 0;
        ml_error_stack *e = bp_handle_retrieve_stream_read(stream, log, buffer.data(), want, &got);
        if (e != nullptr) return e;
        if (got == 0) return ml_error_stack_create(BP_ERROR_PROTOCOL, "The server sent no data before the BLOB's end.");
        if (digest != nullptr) sg_block(digest, buffer.data(), got);
        e = write_output(out, file, buffer.data(), got);
        if (e != nullptr) return e;
    }
    return nullptr;
}

bp_retrieve_stream_handle_t *new_handle(bp_session_handle_t *session, bool colocated) {
    auto *h = new bp_retrieve_stream_handle_t{};
    h->magic1 = BP_RETRIEVE_STREAM_HANDLE_MAGIC1;
    h->session = session;
    h->colocated = colocated ? 1 : 0;
    h->magic2 = BP_RETRIEVE_STREAM_HANDLE_MAGIC2;
    return h;
}

}  // namespace

ml_error_stack *bp_handle_retrieve_stream_create(bp_session_handle_t *session, ml_log *log, const void *tag,
                                                 uint64_t tag_length, uint32_t buffer_mode, bool colocated,
                                                 ml_observe *observe, bp_retrieve_stream_handle_t **out) {
    *out = nullptr;
    const uint32_t type = bp_session_handle_get_type(session);
    if (type != BP_SESSION_HANDLE_TYPE_REMOTE && type != BP_SESSION_HANDLE_TYPE_LOCAL)
        return bp_handle_internal_error("Invalid handle type.");
    // The stream reads exactly the Blockpool's tag width from the tag.
    const uint64_t width = bp_session_handle_get_tag_length(session);
    if (tag == nullptr || tag_length != width)
        return ml_error_stack_create(BP_ERROR_TAG_LENGTH,
                                     "The BLOB tag is %lu bytes long; this Blockpool's tags are %lu bytes.",
                                     (unsigned long)tag_length, (unsigned long)width);
    if (type == BP_SESSION_HANDLE_TYPE_LOCAL) {
        const bp_local_retrieve_ops_t *local = bp_handle_local_retrieve();
        if (local == nullptr) return bp_handle_local_unsupported();
        bp_retrieve_stream_t *stream = nullptr;
        if (ml_error_stack *e = local->create(bp_session_handle_get_local(session), log, tag, tag_length, buffer_mode,
                                              observe, &stream))
            return e;
        auto *h = new_handle(session, colocated);
        h->local = stream;
        h->stream = bp::local_retrieve_stream(stream);
        *out = h;
        return nullptr;
    }
    bp_client_t *client = bp_session_handle_get_client(session);
    bp_trans_stream_connection_t connection;
    connection.transaction = bp_client_get_transaction(client);
    connection.features = bp_client_get_server_features(client);
    connection.settings = bp_client_get_settings(client);
    connection.link_compression = bp_client_get_compression_method(client);
    bp_blob_store_params_t params;
    params.filter_type = 1;
    params.shift = 0;
    params.non_blocking_stitch = 0;
    bp_blob_store_flags_t flags;
    flags.no_filter = 1;
    flags.bnp = 1;
    bp_transaction_stream_t *stream = nullptr;
    ml_error_stack *e = bp_trans_stream_open(&connection, BP_TRANS_STREAM_MODE_OPEN, BP_TRANS_STREAM_ACCESS_READ,
                                             &params, &flags, buffer_mode != 0 ? 1 : 0,
                                             static_cast<const uint8_t *>(tag), &stream);
    if (e != nullptr) return e;
    auto *h = new_handle(session, colocated);
    h->stream_blob = stream;
    h->stream = bp::stream_blob_retrieve_stream(stream);
    *out = h;
    return nullptr;
}

void bp_handle_retrieve_stream_check(const bp_retrieve_stream_handle_t *handle) {
    ML_ASSERT(handle != nullptr, "Retrieve stream is NULL.");
    if (handle == nullptr) return;
    ML_ASSERT(handle->magic1 == BP_RETRIEVE_STREAM_HANDLE_MAGIC1, "Retrieve stream mag1.");
    ML_ASSERT(handle->magic2 == BP_RETRIEVE_STREAM_HANDLE_MAGIC2, "Retrieve stream mag2.");
    ML_ASSERT((handle->local != nullptr) != (handle->stream_blob != nullptr), "Retrieve stream is mixed.");
    ML_ASSERT(handle->stream != nullptr, "Retrieve stream is NULL.");
}

uint64_t bp_handle_retrieve_stream_get_length(const bp_retrieve_stream_handle_t *handle) {
    bp_handle_retrieve_stream_check(handle);
    return handle->stream->length();
}

ml_error_stack *bp_handle_retrieve_stream_seek(bp_retrieve_stream_handle_t *handle, ml_log *log, uint64_t offset) {
    bp_handle_retrieve_stream_check(handle);
    return handle->stream->seek(log, offset);
}

uint64_t bp_handle_retrieve_stream_tell(const bp_retrieve_stream_handle_t *handle) {
    bp_handle_retrieve_stream_check(handle);
    return handle->stream->position();
}

bool bp_handle_retrieve_stream_is_at_end(const bp_retrieve_stream_handle_t *handle) {
    bp_handle_retrieve_stream_check(handle);
    return handle->stream->at_end();
}

bool bp_handle_retrieve_stream_test_flag(const bp_retrieve_stream_handle_t *handle, uint32_t flag) {
    bp_handle_retrieve_stream_check(handle);
    return handle->stream->test_flag(flag);
}

ml_error_stack *bp_handle_retrieve_stream_read(bp_retrieve_stream_handle_t *handle, ml_log *log, void *buffer,
                                               uint64_t length, uint64_t *read) {
    bp_handle_retrieve_stream_check(handle);
    *read = 0;
    if (handle->colocated != 0) return bp_handle_internal_error("Calling non-colocated retrieve for colocated retrieve.");
    return handle->stream->read(log, buffer, length, read);
}

ml_error_stack *bp_handle_retrieve_stream_read_shared_memory(bp_retrieve_stream_handle_t *handle,
                                                             const rope *segment_name, uint32_t segment_kind,
                                                             uint64_t offset, uint64_t length, uint64_t *read) {
    bp_handle_retrieve_stream_check(handle);
    *read = 0;
    if (handle->stream_blob == nullptr)
        return bp_error_create_unsupported("84E041AC", "The shared memory interface is not supported in local mode.");
    if (handle->colocated == 0) return bp_handle_internal_error("Calling colocated retrieve for non-colocated retrieve.");
    return bp_trans_stream_read_shared_memory(handle->stream_blob, segment_name, segment_kind, offset, length,
                                              read);
}

ml_error_stack *bp_handle_retrieve_stream_buffer_create(bp_retrieve_stream_handle_t *handle, void *, uint32_t type,
                                                        uint64_t length, uint64_t offset, uint32_t segment_kind,
                                                        const rope *segment_name, bp_stream_buffer_t **out) {
    bp_handle_retrieve_stream_check(handle);
    *out = nullptr;
    return handle->stream->make_buffer(length, offset, type, segment_kind, segment_name, out);
}

void bp_handle_retrieve_stream_buffer_release(bp_retrieve_stream_handle_t *handle, bp_stream_buffer_t *buffer) {
    bp_handle_retrieve_stream_check(handle);
    handle->stream->release_buffer(buffer);
}

ml_error_stack *bp_handle_retrieve_stream_request_issue_list(bp_retrieve_stream_handle_t *handle,
                                                             bp_retrieve_stream_request_t **requests,
                                                             uint64_t count) {
    bp_handle_retrieve_stream_check(handle);
    return handle->stream->issue(requests, count);
}

ml_error_stack *bp_handle_retrieve_stream_request_next(bp_retrieve_stream_handle_t *handle, uint32_t timeout_ms,
                                                       ml_log *, bp_retrieve_stream_request_t **request) {
    bp_handle_retrieve_stream_check(handle);
    *request = nullptr;
    return handle->stream->next(timeout_ms, request);
}

ml_error_stack *bp_handle_retrieve_stream_request_cancel(bp_retrieve_stream_handle_t *handle, uint64_t token) {
    bp_handle_retrieve_stream_check(handle);
    return handle->stream->cancel(token);
}

ml_error_stack *bp_handle_retrieve_stream_check_final_hash(bp_retrieve_stream_handle_t *handle, ml_log *log,
                                                           const uint8_t *digest, const uint8_t *tag,
                                                           uint64_t tag_length) {
    bp_handle_retrieve_stream_check(handle);
    return handle->stream->check_final_hash(log, digest, tag, tag_length);
}

ml_error_stack *bp_handle_retrieve_stream_destroy(bp_retrieve_stream_handle_t *handle, ml_log *) {
    bp_handle_retrieve_stream_check(handle);
    if (handle == nullptr) return nullptr;
    ml_error_stack *e = handle->stream->close();
    handle->stream.reset();
    handle->magic1 = BP_RETRIEVE_STREAM_HANDLE_DEAD1;
    handle->magic2 = BP_RETRIEVE_STREAM_HANDLE_DEAD2;
    delete handle;
    return e;
}

ml_error_stack *bp_handle_retrieve_file(bp_session_handle_t *session, ml_log *log, bp_statistics_t *,
                                        const void *tag, uint64_t tag_length, const bp_file_spec_t *file,
                                        bool check, ml_observe *observe) {
    bp_retrieve_stream_handle_t *stream = nullptr;
    ml_error_stack *e = bp_handle_retrieve_stream_create(session, log, tag, tag_length, 0, false, observe, &stream);
    if (e != nullptr) {
        ml_error_stack_push(e, "Error retrieving BLOB to file \"%s\".", file->path);
        return e;
    }
    Output out;
    e = open_output(file, bp_handle_retrieve_stream_get_length(stream), &out);
    // The data is checked against the tag only when the tag is the data's
    // digest.
    const bp_settings_t *settings = bp_session_handle_get_settings(session);
    signature_t *digest = nullptr;
    if (e == nullptr && check && bp_settings_get_integer(settings, BP_SETTINGS_BLOB_TAG) == 0)
        digest = sg_create(bp_settings_get_signature_id(settings));
    if (e == nullptr)
        e = copy_range(stream, log, file, &out, bp_handle_retrieve_stream_get_length(stream),
                       buffer_size(session, file), digest);
    if (e == nullptr && digest != nullptr) {
        if (sg_width(digest) != tag_length) {
            e = bp_handle_internal_error("bp_handle_retrieve.retrieve_complete_file: Hash width.");
        } else {
            std::vector<uint8_t> value(sg_width(digest));
            sg_retrieve(digest, value.data());
            e = bp_handle_retrieve_stream_check_final_hash(stream, log, value.data(),
                                                           static_cast<const uint8_t *>(tag), tag_length);
        }
    }
    if (digest != nullptr) sg_destroy(digest);
    e = ml_error_stack_keep_first(e, close_output(&out, file));
    e = ml_error_stack_keep_first(e, bp_handle_retrieve_stream_destroy(stream, log));
    if (e != nullptr) ml_error_stack_push(e, "Error retrieving BLOB to file \"%s\".", file->path);
    return e;
}

ml_error_stack *bp_handle_retrieve_file_random_access(bp_session_handle_t *session, ml_log *log,
                                                      bp_statistics_t *, const void *tag, uint64_t tag_length,
                                                      const bp_file_spec_t *file, uint64_t start,
                                                      uint64_t length, ml_observe *observe) {
    bp_retrieve_stream_handle_t *stream = nullptr;
    ml_error_stack *e = bp_handle_retrieve_stream_create(session, log, tag, tag_length, 0, false, observe, &stream);
    if (e != nullptr) {
        ml_error_stack_push(e, "Error retrieving BLOB to file \"%s\".", file->path);
        return e;
    }
    // The range is cut to what the BLOB holds; its end cannot overflow.
    const uint64_t blob_length = bp_handle_retrieve_stream_get_length(stream);
    const uint64_t first = start < blob_length ? start : blob_length;
    const uint64_t count = length < blob_length - first ? length : blob_length - first;
    Output out;
    e = open_output(file, count, &out);
    if (e == nullptr) e = bp_handle_retrieve_stream_seek(stream, log, first);
    if (e == nullptr) e = copy_range(stream, log, file, &out, first + count, buffer_size(session, file), nullptr);
    e = ml_error_stack_keep_first(e, close_output(&out, file));
    e = ml_error_stack_keep_first(e, bp_handle_retrieve_stream_destroy(stream, log));
    if (e != nullptr) ml_error_stack_push(e, "Error retrieving BLOB to file \"%s\".", file->path);
    return e;
}

ml_error_stack *bp_handle_retrieve_file_on_server(bp_session_handle_t *session, ml_log *log, const void *tag,
                                                  uint64_t tag_length, const bp_file_spec_t *file, bool random,
                                                  uint64_t start, uint64_t length, bool check) {
    if (bp_session_handle_get_type(session) != BP_SESSION_HANDLE_TYPE_REMOTE)
        return bp_handle_internal_error("Invalid handle type.");
    ML_LOG(log, 4, "Retrieving BLOB to file \"%s\" on the server's host.", file->path);
    std::string path;
    bp_store_local_file_t description;
    ml_error_stack *e = bp_handle_file_on_server(file, &path, &description);
    if (e == nullptr)
        e = bp_trans_retrieve_local_blob_client(bp_client_get_transaction(bp_session_handle_get_client(session)),
                                                &description, static_cast<const uint8_t *>(tag), tag_length, random,
                                                start, length, check);
    if (e != nullptr) ml_error_stack_push(e, "Error retrieving BLOB to file \"%s\".", file->path);
    return e;
}
