// The local branch of engine handles and session handles: a Blockpool
// directory opened in this process. Two builds provide these calls: the
// engine library (bp_handle_local.cpp with bp_transaction.cpp) works on
// the Blockpool object of blockpool/core; the plug-in's engine library
// (bp_handle_local_refused.cpp) answers engine error 7 "Blockpool feature
// is not supported." and carries no store code at all.
#pragma once

#include <stdint.h>

struct bp_blockpool_t;
struct bp_handle_t;
struct bp_settings_t;
struct bp_retrieve_stream_request_t;
struct bp_retrieve_stream_t;
struct bp_session_handle_t;
struct bp_blob_store_flags_t;
struct bp_blob_store_params_t;
struct bp_statistics_operation_t;
struct bp_store_parsed_t;
struct bp_store_stream_t;
struct bp_stream_buffer_t;
struct bp_transaction_t;
struct ml_observe;
struct rope;
struct ml_error_stack;
struct ml_log;

// True in the build that opens local Blockpools.
bool bp_handle_local_supported();
// Makes the Blockpool object for root (not opened) and keeps it in the handle.
ml_error_stack *bp_handle_local_connect(bp_handle_t *handle, const char *root);
// Closes the handle's Blockpool (save: write its states and statistics).
ml_error_stack *bp_handle_local_close(bp_handle_t *handle, bool save, ml_log *log);
// Destroys the handle's Blockpool object (closing it first when open).
void bp_handle_local_release(bp_handle_t *handle);
// The settings of an open local Blockpool; NULL before the open.
bp_settings_t *bp_handle_local_settings(const bp_handle_t *handle);
void bp_handle_local_add_statistics(bp_blockpool_t *blockpool, ml_log *log, uint32_t id, int64_t amount);

// The local BLOB operations on a transaction (bp_local_blob.cpp).
// find_blob: the BLOB of tag, searched over the sub-trees in service with
// the lock mode; *blob_out (a bp_blob_t) only on success, *skipped set
// when a sub-tree was out of service; no such BLOB is error 5.
ml_error_stack *bp_handle_local_find_blob(bp_transaction_t *transaction, const void *tag, uint32_t lock_mode,
                                          ml_log *log, uint32_t *skipped, void **blob_out);
// Removes amount references of tag (0: every reference of every instance).
ml_error_stack *bp_handle_local_delete_blob(bp_transaction_t *transaction, ml_log *log, const void *tag,
                                            uint32_t amount, bool no_compaction, bool wait,
                                            bp_statistics_operation_t *operation);
// Adds count references to the stored BLOB of tag (a store of the same
// data again); the operation statistics, when given, get the bytes the
// references stand for. defer_flush leaves the sub-tree flush to a commit.
ml_error_stack *bp_handle_local_increment_references(bp_transaction_t *transaction, ml_log *log, const void *tag,
                                                     uint32_t count, bool allow_corrupt, bool log_increment,
                                                     bool defer_flush, bp_statistics_operation_t *operation);
// The pool's retrieve queue (a bp_retrieve_queue_t); NULL when none.
void *bp_handle_local_retrieve_queue(bp_blockpool_t *blockpool);

// The local retrieve stream of the BLOB store, as the retrieve dispatch
// drives it; NULL in the build without local Blockpools.
struct bp_local_retrieve_ops_t {
    // Opens the BLOB of tag on the session's transaction and retrieve queue.
    ml_error_stack *(*create)(bp_session_handle_t *session, ml_log *log, const void *tag, uint64_t tag_length,
                              uint32_t buffer_mode, ml_observe *observe, bp_retrieve_stream_t **out);
    void (*destroy)(bp_retrieve_stream_t *stream);
    uint64_t (*get_length)(bp_retrieve_stream_t *stream);
    bool (*test_flag)(bp_retrieve_stream_t *stream, uint32_t mask);
    uint64_t (*tell)(bp_retrieve_stream_t *stream);
    bool (*is_at_end)(bp_retrieve_stream_t *stream);
    ml_error_stack *(*seek)(bp_retrieve_stream_t *stream, ml_log *log, uint64_t offset);
    ml_error_stack *(*read)(bp_retrieve_stream_t *stream, ml_log *log, void *memory, uint64_t length,
                            uint64_t *read);
    ml_error_stack *(*submit)(bp_retrieve_stream_t *stream, bp_retrieve_stream_request_t **requests,
                              uint64_t count);
    ml_error_stack *(*wait)(bp_retrieve_stream_t *stream, int64_t timeout_ms, bp_retrieve_stream_request_t **request);
    ml_error_stack *(*cancel)(bp_retrieve_stream_t *stream, uint64_t token);
    ml_error_stack *(*buffer_create)(bp_retrieve_stream_t *stream, uint32_t type, uint64_t length, uint64_t offset,
                                     uint32_t segment_kind, const rope *segment_name, bp_stream_buffer_t **out);
    void (*buffer_release)(bp_retrieve_stream_t *stream, bp_stream_buffer_t *buffer);
    ml_error_stack *(*check_final_hash)(bp_retrieve_stream_t *stream, ml_log *log, const uint8_t *digest);
};
const bp_local_retrieve_ops_t *bp_handle_local_retrieve();

// The local store stream of the BLOB store, as the store dispatch drives
// it; NULL in the build without local Blockpools.
struct bp_local_store_ops_t {
    // A new BLOB on the session's transaction with the two option records.
    ml_error_stack *(*create)(bp_session_handle_t *session, ml_log *log, const bp_blob_store_params_t *params,
                              const bp_blob_store_flags_t *flags, bp_store_stream_t **out);
    void (*destroy)(bp_store_stream_t *stream, ml_log *log);
    ml_error_stack *(*write)(bp_store_stream_t *stream, ml_log *log, const void *data, uint64_t length, bool last);
    ml_error_stack *(*write_unbuffered)(bp_store_stream_t *stream, ml_log *log, void *data, uint64_t held,
                                        uint64_t fresh, bool last, uint64_t *consumed);
    ml_error_stack *(*write_from_blob)(bp_store_stream_t *stream, ml_log *log, const uint8_t *tag,
                                       bool allow_corrupt, uint64_t offset, uint64_t length, uint64_t *written,
                                       bool *corrupt);
    void (*seek)(bp_store_stream_t *stream, uint64_t position);
    uint64_t (*tell)(const bp_store_stream_t *stream);
    uint64_t (*get_length)(const bp_store_stream_t *stream);
    ml_error_stack *(*flush)(bp_store_stream_t *stream, ml_log *log);
    ml_error_stack *(*cancel)(bp_store_stream_t *stream, ml_log *log);
    ml_error_stack *(*tag)(bp_store_stream_t *stream, ml_log *log, uint8_t *tag);
    ml_error_stack *(*finish)(bp_store_stream_t *stream, ml_log *log, uint8_t *tag);
    void (*merge_statistics)(const bp_store_stream_t *stream, bp_statistics_operation_t *into);
    bool (*is_done)(const bp_store_stream_t *stream);
};
const bp_local_store_ops_t *bp_handle_local_store();

// A parsed store of a new BLOB on the session's transaction; options: the
// twelve option bytes of the store-parsed handle (bp_store_options_t).
// Destroy cancels a store that was neither finished nor cancelled.
ml_error_stack *bp_handle_local_parsed_create(bp_session_handle_t *session, const void *options, ml_log *log,
                                              bp_store_parsed_t **out);
void bp_handle_local_parsed_destroy(bp_store_parsed_t *store, ml_log *log);
