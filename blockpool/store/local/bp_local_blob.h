// The local session's BLOB operations on a transaction over its pool: find
// a BLOB by tag, delete references or all of a tag, add references, the
// parsed store of a new BLOB, the delete context every operation of a
// transaction works with, and the BLOB store's local store and retrieve
// streams as tables (so that the engine build without local Blockpools
// links none of them). The engine's session handles reach these through
// bp_handle_local.h; the plug-in's build defines them as refusals.
//
// The streams run on a local session (bp_local_session.h): its transaction
// and, as the token the pool's retrieve queue hands back to its reader
// (bp_local_components.h), the session itself.
//
// Invariants: every operation runs inside one operation of the transaction
// (shared read for finds and queries, shared write for deletes) and
// finishes it on every path; a BLOB holder is filled only on success.
#pragma once

#include <stdint.h>

#include <string>

struct bp_blob_store_flags_t;
struct bp_blob_store_params_t;
struct bp_blob_t;
struct bp_blob_tree_t;
struct bp_blockpool_t;
struct bp_delete_context_t;
struct bp_retrieve_stream_request_t;
struct bp_retrieve_stream_t;
struct bp_local_session_t;
struct bp_statistics_operation_t;
struct bp_store_parsed_t;
struct bp_store_stream_t;
struct bp_stream_buffer_t;
struct bp_transaction_t;
struct ml_error_stack;
struct ml_log;
struct ml_observe;
struct rope;

// Fills context with the transaction's pool, BLOB tree, index, cluster
// view, session journal, user data (its observation record) and an
// operation bracket of shared write over the transaction.
void bp_transaction_get_delete_context(bp_transaction_t *transaction, bp_delete_context_t *context);

// Shared by the local operations: the tag's hexadecimal text (the pool's
// tag width), the error of a pool without a BLOB store, the shared-read
// operation of a query or find, and the find over the sub-trees in service
// (*out only on success; none found is no error).
std::string bp_local_blob_tag_text(const bp_blockpool_t *pool, const void *tag);
ml_error_stack *bp_local_blob_no_store();
ml_error_stack *bp_local_blob_start_read(bp_transaction_t *transaction, ml_log *log);
ml_error_stack *bp_local_blob_find(bp_blob_tree_t *tree, const void *tag, uint32_t lock_mode, ml_log *log,
                                   uint32_t *skipped, bp_blob_t **out);

// find_blob: the BLOB of tag, searched over the sub-trees in service with
// the lock mode; *blob_out (a bp_blob_t) only on success, *skipped set
// when a sub-tree was out of service; no such BLOB is error 5.
ml_error_stack *bp_local_find_blob(bp_transaction_t *transaction, const void *tag, uint32_t lock_mode, ml_log *log,
                                   uint32_t *skipped, void **blob_out);
// Removes amount references of tag (0: every reference of every instance).
ml_error_stack *bp_local_delete_blob(bp_transaction_t *transaction, ml_log *log, const void *tag, uint32_t amount,
                                     bool no_compaction, bool wait, bp_statistics_operation_t *operation);
// Adds count references to the stored BLOB of tag (a store of the same
// data again); the operation statistics, when given, get the bytes the
// references stand for. defer_flush leaves the sub-tree flush to a commit.
ml_error_stack *bp_local_increment_references(bp_transaction_t *transaction, ml_log *log, const void *tag,
                                              uint32_t count, bool allow_corrupt, bool log_increment,
                                              bool defer_flush, bp_statistics_operation_t *operation);
// The pool's retrieve queue (a bp_retrieve_queue_t); NULL when none.
void *bp_local_retrieve_queue(bp_blockpool_t *blockpool);

// The local retrieve stream of the BLOB store, as the retrieve dispatch
// drives it.
struct bp_local_retrieve_ops_t {
    // Opens the BLOB of tag on the session's transaction and its pool's
    // retrieve queue.
    ml_error_stack *(*create)(bp_local_session_t *session, ml_log *log,
                              const void *tag, uint64_t tag_length, uint32_t buffer_mode, ml_observe *observe,
                              bp_retrieve_stream_t **out);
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
extern const bp_local_retrieve_ops_t bp_local_retrieve_ops;

// The local store stream of the BLOB store, as the store dispatch drives
// it.
struct bp_local_store_ops_t {
    // A new BLOB on the session's transaction with the two option records
    // (stitches read their sources through the retrieve queue).
    ml_error_stack *(*create)(bp_local_session_t *session, ml_log *log,
                              const bp_blob_store_params_t *params, const bp_blob_store_flags_t *flags,
                              bp_store_stream_t **out);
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
extern const bp_local_store_ops_t bp_local_store_ops;

// A parsed store of a new BLOB on the transaction; options: the twelve
// option bytes of the store-parsed handle (bp_store_options_t). Destroy
// cancels a store that was neither finished nor cancelled.
ml_error_stack *bp_local_parsed_create(bp_transaction_t *transaction, const void *options, ml_log *log,
                                       bp_store_parsed_t **out);
void bp_local_parsed_destroy(bp_store_parsed_t *store, ml_log *log);
