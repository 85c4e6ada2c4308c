// File store and retrieve on a local session (see the header): the local
// session's streams as the sink and source of the file transfer.
#include "blockpool/store/local/bp_local_file.h"

#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/store/base/bp_store.h"
#include "blockpool/store/local/bp_file_transfer.h"
#include "blockpool/store/local/bp_local_blob.h"
#include "blockpool/store/local/bp_local_session.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"

namespace {

// Runs whole-file stores and retrieves on a local session by fitting the session's streams to the
// sink and source interfaces of the shared transfer loops. A store hands a sink to the loop, which
// opens, fills, finishes and closes the stream through it. A retrieve opens the stream first,
// lends it to a source for the loop, and destroys it afterwards whether or not the transfer
// worked. The chunk loops, the file handling and the checks on the range are the loops' own, so
// nothing here touches the file beyond its path in messages.
const bp_settings_t *settings_of(bp_local_session_t *session) {
    bp_blockpool_t *pool = bp_local_session_blockpool(session);
    return pool != nullptr ? bp_blockpool_get_settings(pool) : nullptr;
}

class LocalSink final : public bp::FileStoreSink {
public:
    // Keeps the pointers without copying what they point to, so params, flags, tag and operation
    // must outlive the sink. bp_local_store_file meets this by using the sink within one call.
    LocalSink(bp_local_session_t *session, const bp_blob_store_params_t *params, const bp_blob_store_flags_t *flags,
              uint8_t *tag, bp_statistics_operation_t *operation)
        : session_(session), params_(params), flags_(flags), tag_(tag), operation_(operation) {}

    ml_error_stack *open(ml_log *log) override {
        // The create clears stream_ before it does anything else, so after a refusal for want of a
        // store close finds null and has nothing to undo.
        return bp_local_store_ops.create(session_, log, params_, flags_, &stream_);
    }
    ml_error_stack *write(ml_log *log, const void *data, uint64_t length) override {
        // No chunk is marked as the last one, because the sink cannot know which it is; finish
        // ends the data instead.
        return bp_local_store_ops.write(stream_, log, data, length, false);
    }
    // Writes the BLOB's tag into the caller's buffer, which must have room for the pool's tag
    // width.
    ml_error_stack *finish(ml_log *log) override { return bp_local_store_ops.finish(stream_, log, tag_); }
    ml_error_stack *statistics() override {
        // Must run before close, as the figures are read from the stream that close destroys.
        if (operation_ != nullptr) bp_local_store_ops.merge_statistics(stream_, operation_);
        return nullptr;
    }
    // Can be called without a successful open and more than once: a null stream returns at once,
    // and the pointer is cleared at the end.
    void close(ml_log *log) override {
        if (stream_ == nullptr) return;
        // A store that failed midway is not done and is cancelled before it is freed. The cancel's
        // own error is dropped, so it cannot replace the one that ended the transfer.
        if (!bp_local_store_ops.is_done(stream_)) ml_error_stack_drop(bp_local_store_ops.cancel(stream_, log));
        bp_local_store_ops.destroy(stream_, log);
        stream_ = nullptr;
    }

private:
    bp_local_session_t *session_;
    const bp_blob_store_params_t *params_;
    const bp_blob_store_flags_t *flags_;
    uint8_t *tag_;
    bp_statistics_operation_t *operation_;
    bp_store_stream_t *stream_ = nullptr;
};

// Borrows an open stream and has no part in its lifetime; close_source destroys it.
class LocalSource final : public bp::FileRetrieveSource {
public:
    explicit LocalSource(bp_retrieve_stream_t *stream) : stream_(stream) {}
    uint64_t length() override { return bp_local_retrieve_ops.get_length(stream_); }
    uint64_t position() override { return bp_local_retrieve_ops.tell(stream_); }
    bool at_end() override { return bp_local_retrieve_ops.is_at_end(stream_); }
    ml_error_stack *seek(ml_log *log, uint64_t position) override {
        return bp_local_retrieve_ops.seek(stream_, log, position);
    }
    // The count is zeroed first, so a read that fails before setting it does not leave an old
    // value for the loop to use.
    ml_error_stack *read(ml_log *log, void *buffer, uint64_t length, uint64_t *read) override {
        *read = 0;
        return bp_local_retrieve_ops.read(stream_, log, buffer, length, read);
    }
    // Tag and length are ignored because the stream was opened with the tag and just needs the
    // digest to compare.
    ml_error_stack *check_final_hash(ml_log *log, const uint8_t *digest, const uint8_t *, uint64_t) override {
        return bp_local_retrieve_ops.check_final_hash(stream_, log, digest);
    }

private:
    bp_retrieve_stream_t *stream_;
};

// Opens the retrieve stream of tag, checked against the pool's tag width.
ml_error_stack *open_source(bp_local_session_t *session, ml_log *log, const uint8_t *tag, uint64_t tag_length,
                            const bp_file_spec_t *file, ml_observe *observe, bp_retrieve_stream_t **out) {
    *out = nullptr;
    bp_blockpool_t *pool = bp_local_session_blockpool(session);
    // Without a pool the width is 0, so a tag of normal length is refused here and not passed on.
    const uint64_t width = pool != nullptr ? bp_blockpool_get_tag_width(pool) : 0;
    ml_error_stack *e = nullptr;
    // For a pool with 20-byte tags, a 32-byte tag gives an error naming both 32 and 20. A null tag
    // takes this path too, even when its length is right.
    if (tag == nullptr || tag_length != width) {
        e = ml_error_stack_create(BP_ERROR_TAG_LENGTH,
                                  "The BLOB tag is %lu bytes long; this Blockpool's tags are %lu bytes.",
                                  (unsigned long)tag_length, (unsigned long)width);
    } else {
        e = bp_local_retrieve_ops.create(session, log, tag, tag_length, 0, observe, out);
    }
    // Failures to open get the same message as failures of the transfer, so the caller sees one
    // form of error either way.
    if (e != nullptr) ml_error_stack_push(e, "Error retrieving BLOB to file \"%s\".", file->path);
    return e;
}

// Destroys the stream before adding the message and passes e through, so a null e stays a success.
ml_error_stack *close_source(bp_retrieve_stream_t *stream, ml_error_stack *e, const bp_file_spec_t *file) {
    bp_local_retrieve_ops.destroy(stream);
    if (e != nullptr) ml_error_stack_push(e, "Error retrieving BLOB to file \"%s\".", file->path);
    return e;
}

}  // namespace

// file and params must not be null; stored and operation may be. The error is returned as it is,
// since store_file has already added its message with the file name.
ml_error_stack *bp_local_store_file(bp_local_session_t *session, ml_log *log, const bp_file_spec_t *file,
                                    const bp_blob_store_params_t *params, const bp_blob_store_flags_t *flags,
                                    uint8_t *tag, uint64_t *stored, bp_statistics_operation_t *operation) {
    uint64_t count = 0;
    ML_LOG(log, 4, "Storing file \"%s\".", file->path);
    LocalSink sink(session, params, flags, tag, operation);
    ml_error_stack *e = bp::store_file(&sink, log, settings_of(session), params->filter_type, file, &count);
    // Set after a failure as well, so the caller can tell how many bytes were handed over before
    // the error.
    if (stored != nullptr) *stored = count;
    return e;
}

ml_error_stack *bp_local_retrieve_file(bp_local_session_t *session, ml_log *log, const uint8_t *tag,
                                       uint64_t tag_length, const bp_file_spec_t *file, bool check,
                                       ml_observe *observe) {
    bp_retrieve_stream_t *stream = nullptr;
    // On failure there is no stream to destroy, and open_source has already added the message, so
    // the return skips close_source.
    if (ml_error_stack *e = open_source(session, log, tag, tag_length, file, observe, &stream)) return e;
    LocalSource source(stream);
    // The transfer is an argument of close_source, so it has run to its end before the stream is
    // destroyed.
    return close_source(stream, bp::retrieve_file(&source, log, settings_of(session), file, tag, tag_length, check),
                        file);
}

// Differs from the whole retrieve in passing start and length on to the loop and in making no hash
// check, as a digest covers the complete BLOB and not a part of it.
ml_error_stack *bp_local_retrieve_file_range(bp_local_session_t *session, ml_log *log, const uint8_t *tag,
                                             uint64_t tag_length, const bp_file_spec_t *file, uint64_t start,
                                             uint64_t length, ml_observe *observe) {
    bp_retrieve_stream_t *stream = nullptr;
    if (ml_error_stack *e = open_source(session, log, tag, tag_length, file, observe, &stream)) return e;
    LocalSource source(stream);
    return close_source(stream, bp::retrieve_file_range(&source, log, settings_of(session), file, start, length),
                        file);
}
