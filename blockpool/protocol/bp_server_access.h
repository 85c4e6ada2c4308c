// Server access: the server's table of the Blockpools it has opened for its
// virtual servers, shared by all connections, and of the shared-memory
// segments that colocated clients asked it to map. A Blockpool is known by
// its directory (exact comparison) and carries a count of the session
// handles that use it; it stays open between connections until it is
// closed, which is refused while sessions use it. Every operation holds the
// registry's mutex for its whole duration, opening and closing included.
//
// The Blockpools themselves are reached only through the store seam: every
// operation of the handle, session-handle, stream, parsed-store, matcher and
// cluster interfaces that the server halves call, with the names of those
// interfaces and the opaque store objects as their handles. The first
// argument of every operation is the seam's context. The library holds no
// store of its own: the server's owner supplies the seam.
#pragma once

#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

#include "blockpool/core/bp_store_flags.h"

struct bp_config_vserver_t;
struct bp_parsed_blocklet;
struct bp_retrieve_stream_request_t;
struct bp_settings_array_t;
struct bp_settings_t;
struct bp_statistics_operation_t;
struct bp_stream_buffer_t;
struct ml_error_stack;
struct ml_log;
struct ml_file_handle;
struct ml_observe;
struct ml_shared_memory;
struct rope;

constexpr uint32_t BP_RECOVER_FOREGROUND = 0x53A48CEA;
constexpr uint32_t BP_RECOVER_BACKGROUND = 0x3A972922;

// Opaque objects of the store, known to the library only by pointer.
struct bp_store_handle_t;          // an open local Blockpool handle
struct bp_store_session_t;         // a session handle on it (a Blockpool transaction)
struct bp_store_blockpool_t;       // the open Blockpool of a session handle
struct bp_store_transaction_t;     // the Blockpool transaction of a session handle
struct bp_store_retrieve_stream_t; // a retrieve stream of one BLOB
struct bp_store_store_stream_t;    // a store stream of one new BLOB
struct bp_store_parsed_t;          // a parsed store (blocklets stored one by one)
struct bp_store_stitch_master_t;   // writes ranges of stored BLOBs into a parsed store
struct bp_store_tag_calculator_t;  // computes a BLOB tag from blocklet hashes
struct bp_store_blob_budget_t;     // limits the cluster headers a match may read
struct bp_store_cluster_view_t;    // a transaction's view of the cluster cache
struct bp_store_cluster_t;         // a cluster checked out of a cluster view
struct bp_store_cluster_blocklets_t;  // the blocklet table of a cluster

// Session handle types.
constexpr uint32_t BP_SESSION_HANDLE_TYPE_LOCAL = 0x0B856030;
constexpr uint32_t BP_SESSION_HANDLE_TYPE_REMOTE = 0x0C8D50E0;

// BLOB tag algorithms (the BLOBTag setting).
constexpr uint32_t BP_BLOB_TAG_HASH = 0;
constexpr uint32_t BP_BLOB_TAG_HASH_OF_HASHES = 1;
constexpr uint32_t BP_BLOB_TAG_SEQUENCE = 2;

// A stored BLOB's header flag that marks it corrupt (the other header and
// cluster-slot flags are the store's own, in bp_store_flags.h).
constexpr uint32_t BP_BLOB_FLAG_CORRUPT = BP_BLOB_FLAG_POSSIBLY_CORRUPT;

// Options of the blocklet matcher.
constexpr uint32_t BP_MATCH_TRY_LAST_CLUSTER = 0x1;
constexpr uint32_t BP_MATCH_INDEX_CYCLE = 0x2;
constexpr uint32_t BP_MATCH_CLUSTER_CACHE = 0x4;
constexpr uint32_t BP_MATCH_BUDGET_CHECKED = 0x8;
constexpr uint32_t BP_MATCH_COPY_ANY = 1;

// Parameters of a new BLOB's store.
struct bp_blob_store_params_t {
    uint8_t filter_type = 1;  // stream filter type code; 1: no filter
    uint16_t shift = 0;       // data shift
    uint8_t non_blocking_stitch = 0;
};

struct bp_blob_store_flags_t {
    uint8_t check_data = 0;
    uint8_t skip_compaction = 0;
    uint8_t skip_compression = 0;
    uint8_t skip_deduplication = 0;
    uint8_t no_filter = 0;
    uint8_t server_default = 0;  // set to 1 by the server's defaults
    uint32_t bnp = 0;            // must be 1 for a BNP4 store
};

// A file on the server's host as the colocated store and retrieve name it:
// the description both halves exchange, and for the store the file the
// server half opened under its path policy (never reopened by path).
struct bp_store_local_file_t {
    const char *path = nullptr;       // names the file in messages
    ml_file_handle *opened = nullptr;  // server side: the confined open
    uint64_t file_offset = 0;          // where the data starts in the file
    uint64_t length = 0;               // store: bytes to store, 0 to the end
    uint32_t block_size = 512;         // optimum transfer size
    uint8_t direct_io = 0;
    uint8_t non_regular_allowed = 0;   // a FIFO or socket may be named
    uint8_t truncate = 0;              // retrieve: cut the file behind the data
};

// The 12-byte options of a parsed store, read at its creation.
struct bp_store_parsed_options_t {
    uint8_t pattern_handling = 0;    // byte 0
    uint8_t cancel_removal = 0;      // byte 1: used when a cancelled store's BLOB is removed
    uint8_t skip_compression = 0;    // byte 2
    uint8_t matcher_options = 0;     // byte 3
    uint8_t skipped_filter = 0;      // byte 4: sets BLOB header flag 0x20 at finish
    uint8_t blob_budget = 0;         // byte 5: a budget from the BLOBBudget* settings
    uint8_t reserved[2] = {0, 0};    // bytes 6-7
    uint32_t initial_references = 0; // bytes 8-11
};
static_assert(sizeof(bp_store_parsed_options_t) == 12);

// What the local BLOB query gives for a tag: the reference-count sum over
// its instances, the length, and four u32 and one u64 further values that
// QueryBLOB carries unchanged.
struct bp_blob_query_t {
    uint32_t references = 0;
    uint64_t length = 0;
    uint32_t values[4] = {0, 0, 0, 0};
    uint64_t last = 0xFFFFFFFFFFFFFFFFull;
};

// Counts of a finished parsed store, by how its blocklets were stored.
struct bp_store_blob_counts_t {
    uint64_t blocklets = 0;
    uint64_t new_blocklets = 0;
    uint64_t by_hash = 0;
    uint64_t matched = 0;
    uint64_t patterns = 0;
    uint64_t metadata = 0;
};

struct bp_store_seam_t {
    void *context;

    // --- Local handles ---------------------------------------------------
    // Creates a local handle for the directory and opens it in the mode.
    ml_error_stack *(*bp_handle_open)(void *context, const char *directory, uint32_t recovery_mode,
                                      ml_log *log, bp_store_handle_t **handle);
    // Full, final close; the handle is destroyed whatever the result.
    ml_error_stack *(*bp_handle_close)(void *context, bp_store_handle_t *handle, ml_log *log);
    const bp_settings_t *(*bp_handle_get_settings)(void *context, bp_store_handle_t *handle);
    const char *(*bp_handle_get_directory)(void *context, bp_store_handle_t *handle);

    // --- Session handles -------------------------------------------------
    // Starts a Blockpool transaction on the handle (its error is returned).
    ml_error_stack *(*bp_session_handle_create)(void *context, bp_store_handle_t *handle,
                                                ml_log *log, bp_store_session_t **session);
    // Ends the Blockpool transaction (its error is returned) and frees the handle.
    ml_error_stack *(*bp_session_handle_destroy)(void *context, bp_store_session_t *session,
                                                 ml_log *log);
    uint32_t (*bp_session_handle_get_type)(void *context, bp_store_session_t *session);
    const bp_settings_t *(*bp_session_handle_get_settings)(void *context,
                                                           bp_store_session_t *session);
    // The BLOB tag width of the session's Blockpool (1 to 32).
    uint64_t (*bp_session_handle_get_tag_length)(void *context, bp_store_session_t *session);
    bp_store_handle_t *(*bp_session_handle_get_handle)(void *context, bp_store_session_t *session);
    bp_store_blockpool_t *(*bp_session_handle_get_blockpool)(void *context,
                                                             bp_store_session_t *session);
    bp_store_transaction_t *(*bp_session_handle_get_transaction)(void *context,
                                                                 bp_store_session_t *session);
    void (*bp_session_handle_add_statistics)(void *context, bp_store_session_t *session, ml_log *log,
                                             uint32_t counter, int64_t amount);
    // Attaches a transaction's observation registry for the operations that
    // follow (none: detaches).
    void (*bp_session_handle_attach_observe)(void *context, bp_store_session_t *session,
                                             ml_observe *observe);
    // Brackets one operation; 10010 "Already in operation." when one runs.
    ml_error_stack *(*bp_session_handle_start_operation)(void *context,
                                                         bp_store_session_t *session, ml_log *log);
    void (*bp_session_handle_finish_operation)(void *context, bp_store_session_t *session,
                                               ml_log *log);

    // --- BLOB queries and references ---------------------------------------
    // The local BLOB query of a tag; a BLOB that is not stored answers
    // success with a reference count and length of 0 (the QueryBLOB half
    // also reads an error 5 so).
    ml_error_stack *(*bp_session_handle_query_blob)(void *context, bp_store_session_t *session,
                                                    ml_log *log, const uint8_t *tag,
                                                    uint64_t tag_width, bp_blob_query_t *result);
    // Whether the BLOB exists and its length (0 when it does not).
    ml_error_stack *(*bp_session_handle_query_blob_length)(void *context,
                                                           bp_store_session_t *session, ml_log *log,
                                                           const uint8_t *tag, uint64_t tag_width,
                                                           bool *exists, uint64_t *length);
    // Adds the increment to the references of an existing BLOB. Errors 5
    // (not stored), 6 (corrupt, unless accept_corrupt; missing data), 7
    // (sequence tags).
    ml_error_stack *(*bp_handle_store_parsed_increment_references)(
        void *context, bp_store_session_t *session, ml_log *log, const uint8_t *tag,
        uint64_t tag_width, uint32_t increment, bool accept_corrupt, bool log_increment,
        bool defer_blob_tree_flush, bp_statistics_operation_t *statistics);

    // --- Administration ----------------------------------------------------
    // Flushes (or, with empty_caches, empties) the parts of the mask through
    // the session's Blockpool transaction.
    ml_error_stack *(*bp_flush_transaction)(void *context, bp_store_session_t *session, ml_log *log,
                                            uint32_t flush_mask, bool empty_caches);
    // Applies received settings to the open Blockpool of the handle; remote:
    // the change comes from a client, and settings that may only be changed
    // locally are refused ("%s can only be changed locally.").
    ml_error_stack *(*bp_blockpool_apply_settings)(void *context, bp_store_handle_t *handle,
                                                   ml_log *log, const bp_settings_array_t *settings,
                                                   bool remote);

    // --- Retrieve streams ----------------------------------------------------
    ml_error_stack *(*bp_handle_retrieve_stream_create)(void *context, bp_store_session_t *session,
                                                        ml_log *log, const uint8_t *tag,
                                                        uint64_t tag_width, bool buffered,
                                                        bool colocated, ml_observe *observe,
                                                        bp_store_retrieve_stream_t **stream);
    // Reads up to length bytes at the stream's position; *read gets the count
    // (0 at the end).
    ml_error_stack *(*bp_handle_retrieve_stream_read)(void *context,
                                                      bp_store_retrieve_stream_t *stream,
                                                      ml_log *log, void *buffer, uint64_t length,
                                                      uint64_t *read);
    ml_error_stack *(*bp_handle_retrieve_stream_seek)(void *context,
                                                      bp_store_retrieve_stream_t *stream,
                                                      ml_log *log, uint64_t position);
    uint64_t (*bp_handle_retrieve_stream_get_length)(void *context,
                                                     bp_store_retrieve_stream_t *stream);
    bool (*bp_handle_retrieve_stream_is_at_end)(void *context, bp_store_retrieve_stream_t *stream);
    void (*bp_handle_retrieve_stream_destroy)(void *context, bp_store_retrieve_stream_t *stream);
    // Asynchronous retrieve: stream buffers within the stream's retrieve
    // buffer budget and the requests that read into them. Issue assigns a
    // non-zero token to each request; next hands back a completed request
    // (wait mode as the stream defines it); cancel leaves it to be collected
    // by next.
    ml_error_stack *(*bp_handle_retrieve_stream_buffer_create)(
        void *context, bp_store_retrieve_stream_t *stream, uint64_t buffer_end,
        uint64_t buffer_offset, uint32_t type, uint32_t shm_kind, const rope *key,
        bp_stream_buffer_t **buffer);
    void (*bp_handle_retrieve_stream_buffer_release)(void *context,
                                                     bp_store_retrieve_stream_t *stream,
                                                     bp_stream_buffer_t *buffer);
    ml_error_stack *(*bp_handle_retrieve_stream_request_issue_list)(
        void *context, bp_store_retrieve_stream_t *stream, bp_retrieve_stream_request_t **requests,
        uint64_t count);
    ml_error_stack *(*bp_handle_retrieve_stream_request_next)(
        void *context, bp_store_retrieve_stream_t *stream, uint32_t wait_mode,
        bp_retrieve_stream_request_t **request);
    ml_error_stack *(*bp_handle_retrieve_stream_request_cancel)(void *context,
                                                                bp_store_retrieve_stream_t *stream,
                                                                uint64_t token);

    // --- Store streams ---------------------------------------------------------
    ml_error_stack *(*bp_handle_store_stream_create)(
        void *context, bp_store_session_t *session, ml_log *log,
        const bp_blob_store_params_t *params, const bp_blob_store_flags_t *flags,
        bool skip_source_compression, bool colocated, uint32_t bnp, ml_observe *observe,
        bp_store_store_stream_t **stream);
    // Writes at the stream's position; last: no more data follows.
    ml_error_stack *(*bp_handle_store_stream_write)(void *context, bp_store_store_stream_t *stream,
                                                    ml_log *log, const void *data, uint64_t length,
                                                    bool last);
    // Writes a range of a stored BLOB; *stored gets the bytes written and
    // *source_corrupt whether the source was marked corrupt.
    ml_error_stack *(*bp_handle_store_stream_write_from_blob)(
        void *context, bp_store_store_stream_t *stream, ml_log *log, const uint8_t *tag,
        uint64_t tag_width, uint64_t offset, uint64_t length, bool store_even_if_corrupt,
        uint64_t *stored, bool *source_corrupt);
    ml_error_stack *(*bp_handle_store_stream_seek)(void *context, bp_store_store_stream_t *stream,
                                                   ml_log *log, uint64_t position);
    // Tags the BLOB without finishing; fills tag_width bytes.
    ml_error_stack *(*bp_handle_store_stream_tag)(void *context, bp_store_store_stream_t *stream,
                                                  ml_log *log, uint8_t *tag, uint64_t tag_width);
    ml_error_stack *(*bp_handle_store_stream_finish)(void *context, bp_store_store_stream_t *stream,
                                                     ml_log *log, uint8_t *tag,
                                                     uint64_t tag_width);
    ml_error_stack *(*bp_handle_store_stream_get_operation_statistics)(
        void *context, bp_store_store_stream_t *stream, bp_statistics_operation_t *statistics);
    // The error the stream holds from earlier writes, if any.
    ml_error_stack *(*bp_handle_store_stream_flush)(void *context, bp_store_store_stream_t *stream,
                                                    ml_log *log);
    uint64_t (*bp_handle_store_stream_tell)(void *context, bp_store_store_stream_t *stream);
    uint64_t (*bp_handle_store_stream_get_length)(void *context, bp_store_store_stream_t *stream);
    bool (*bp_handle_store_stream_is_done)(void *context, bp_store_store_stream_t *stream);
    ml_error_stack *(*bp_handle_store_stream_cancel)(void *context, bp_store_store_stream_t *stream,
                                                     ml_log *log);
    void (*bp_handle_store_stream_destroy)(void *context, bp_store_store_stream_t *stream);

    // --- Parsed stores (blocklets stored one by one) -----------------------------
    ml_error_stack *(*bp_handle_store_parsed_create)(void *context, bp_store_session_t *session,
                                                     ml_log *log,
                                                     const bp_store_parsed_options_t *options,
                                                     bp_store_parsed_t **store);
    // Stores a blocklet by reference to the cluster that holds it; *found
    // is false (and nothing stored) when that cluster does not hold it.
    ml_error_stack *(*bp_handle_store_parsed_at_cluster)(void *context, bp_store_parsed_t *store,
                                                         ml_log *log,
                                                         const bp_parsed_blocklet *blocklet,
                                                         uint32_t cluster, bool *found);
    // Stores a blocklet known by hash only.
    ml_error_stack *(*bp_handle_store_parsed_hash)(void *context, bp_store_parsed_t *store,
                                                   ml_log *log, const bp_parsed_blocklet *blocklet,
                                                   uint32_t flags);
    // Stores a blocklet with its data through the full store path.
    ml_error_stack *(*bp_handle_store_parsed_data)(void *context, bp_store_parsed_t *store,
                                                   ml_log *log, const bp_parsed_blocklet *blocklet);
    // Stores a blocklet with its data as new data; cycle_lock: match again
    // under the index cycle lock first.
    ml_error_stack *(*bp_handle_store_parsed_data_locked)(void *context, bp_store_parsed_t *store,
                                                          ml_log *log,
                                                          const bp_parsed_blocklet *blocklet,
                                                          bool cycle_lock);
    // Writes the store's open clusters out.
    ml_error_stack *(*bp_handle_store_parsed_flush_clusters)(void *context,
                                                             bp_store_parsed_t *store, ml_log *log);
    ml_error_stack *(*bp_handle_store_parsed_finish)(void *context, bp_store_parsed_t *store,
                                                     ml_log *log, const uint8_t *tag,
                                                     uint64_t tag_width);
    ml_error_stack *(*bp_handle_store_parsed_cancel)(void *context, bp_store_parsed_t *store,
                                                     ml_log *log);
    void (*bp_handle_store_parsed_destroy)(void *context, bp_store_parsed_t *store);
    // The offset the next blocklet is stored at, and the highest offset written.
    uint64_t (*bp_handle_store_parsed_get_offset)(void *context, bp_store_parsed_t *store);
    uint64_t (*bp_handle_store_parsed_get_length)(void *context, bp_store_parsed_t *store);
    bool (*bp_handle_store_parsed_is_done)(void *context, bp_store_parsed_t *store);
    void (*bp_handle_store_parsed_get_operation_statistics)(void *context,
                                                            bp_store_parsed_t *store,
                                                            bp_statistics_operation_t *statistics);
    void (*bp_handle_store_parsed_get_counts)(void *context, bp_store_parsed_t *store,
                                              bp_store_blob_counts_t *counts);
    // The digest (the pool's hash function, width bytes) of the bytes of the
    // BLOB stored so far, as a retrieve of it would read them: its rows in
    // order, stored data decoded, patterns filled in, metadata put back. Each
    // call reads back only the bytes stored since the last one (the store's
    // open clusters are written out first), so that a caller spreads the
    // reads over the store; after a failed call every later one fails. Only
    // a BLOBTag Hash store asks: its tag is this digest, which the client
    // names.
    ml_error_stack *(*bp_handle_store_parsed_get_digest)(void *context, bp_store_parsed_t *store, ml_log *log,
                                                         uint8_t *digest, uint64_t width);

    // --- Stitch master -------------------------------------------------------------
    ml_error_stack *(*bp_stitch_master_create)(void *context, bp_store_session_t *session,
                                               ml_log *log, bp_store_stitch_master_t **master);
    // Writes a range of the source BLOB into the parsed store; *written
    // gets the bytes written and *flag the reply flag.
    ml_error_stack *(*bp_stitch_master_write_from_blob)(
        void *context, bp_store_stitch_master_t *master, bp_store_parsed_t *store, ml_log *log,
        const uint8_t *source_tag, uint64_t tag_width, uint32_t flags, uint64_t offset,
        uint64_t length, uint64_t *written, uint32_t *flag);
    // Cancels the protected BLOBs and deferred stitches.
    void (*bp_stitch_master_cancel)(void *context, bp_store_stitch_master_t *master, ml_log *log);
    void (*bp_stitch_master_get_counters)(void *context, bp_store_stitch_master_t *master,
                                          uint64_t *stitched, uint64_t *deferred);
    void (*bp_stitch_master_destroy)(void *context, bp_store_stitch_master_t *master);

    // --- Tag calculator --------------------------------------------------------------
    ml_error_stack *(*bp_tag_calculator_create)(void *context, bp_store_session_t *session,
                                                uint32_t algorithm,
                                                bp_store_tag_calculator_t **calculator);
    void (*bp_tag_calculator_add_blocklet_hash)(void *context,
                                                bp_store_tag_calculator_t *calculator,
                                                const uint8_t *hash, uint64_t hash_width,
                                                uint64_t unfiltered_length, uint64_t offset);
    // Produces the tag of the hashes added (tag_width bytes).
    ml_error_stack *(*bp_tag_calculator_get_tag)(void *context,
                                                 bp_store_tag_calculator_t *calculator,
                                                 uint8_t *tag, uint64_t tag_width);
    void (*bp_tag_calculator_destroy)(void *context, bp_store_tag_calculator_t *calculator);

    // --- BLOB budget -----------------------------------------------------------------
    ml_error_stack *(*bp_blob_budget_create)(void *context, bp_store_session_t *session,
                                             bp_store_blob_budget_t **budget);
    void (*bp_blob_budget_record_header_write)(void *context, bp_store_blob_budget_t *budget,
                                               uint32_t cluster);
    void (*bp_blob_budget_credit)(void *context, bp_store_blob_budget_t *budget, uint64_t length);
    void (*bp_blob_budget_destroy)(void *context, bp_store_blob_budget_t *budget);

    // --- Blocklet matcher and cluster views ---------------------------------------------
    bp_store_cluster_view_t *(*bp_transaction_get_cluster_view)(
        void *context, bp_store_transaction_t *transaction);
    // Looks a blocklet up by hash and length. When found, *cluster is the
    // checked-out cluster holding the copy at *slot; the caller puts it back.
    // last_cluster: in, the hint (0 none); out, the cluster looked at last.
    ml_error_stack *(*bp_blocklet_matcher_match_hash)(
        void *context, bp_store_blockpool_t *blockpool, bp_store_cluster_view_t *view, ml_log *log,
        bp_store_blob_budget_t *budget, uint32_t *scratch, uint64_t scratch_count,
        const uint8_t *hash, uint64_t hash_width, uint64_t length, uint32_t options,
        uint32_t copy_mode, uint32_t *last_cluster, bp_store_cluster_t **cluster, uint32_t *slot,
        bool *found, bool *unusable, bool *budget_limited);
    ml_error_stack *(*bp_cluster_view_get_cluster)(void *context, bp_store_cluster_view_t *view,
                                                   ml_log *log, uint32_t number, uint32_t flags,
                                                   bp_store_cluster_t **cluster);
    ml_error_stack *(*bp_cluster_view_put_cluster)(void *context, bp_store_cluster_view_t *view,
                                                   bp_store_cluster_t *cluster, uint32_t flags);
    uint32_t (*bp_cluster_get_number)(void *context, bp_store_cluster_t *cluster);
    bp_store_cluster_blocklets_t *(*bp_cluster_get_blocklets)(void *context,
                                                              bp_store_cluster_t *cluster);
    uint32_t (*bp_cluster_blocklets_get_flags)(void *context, bp_store_cluster_blocklets_t *table,
                                               uint32_t slot);
    // --- Blockpool ---------------------------------------------------------------------
    // Whether the Blockpool logs BLOB operations (the replication log lines).
    bool (*bp_blockpool_logs_blob_operations)(void *context, bp_store_blockpool_t *blockpool);

    // --- Server-host files (RetrieveLocalBLOB, StoreLocalBLOB) ---------------------------
    // The BLOB of tag into the file the server half opened (file->opened):
    // the whole BLOB, with the final hash check when check, or when random
    // bytes [offset, offset + count) cut to its end.
    ml_error_stack *(*bp_session_handle_retrieve_local_file)(void *context, bp_store_session_t *session,
                                                             ml_log *log, const uint8_t *tag,
                                                             uint64_t tag_width,
                                                             const bp_store_local_file_t *file, bool random,
                                                             uint64_t offset, uint64_t count, bool check,
                                                             ml_observe *observe);
    // The opened file (from its offset, length bytes or to its end) as a
    // new BLOB; tag gets tag_width bytes, operation the store's statistics.
    ml_error_stack *(*bp_session_handle_store_local_file)(void *context, bp_store_session_t *session,
                                                          ml_log *log, const bp_store_local_file_t *file,
                                                          const bp_blob_store_params_t *params,
                                                          const bp_blob_store_flags_t *flags, uint8_t *tag,
                                                          uint64_t tag_width,
                                                          bp_statistics_operation_t *operation,
                                                          ml_observe *observe);
};

// Fills every operation with a stand-in that refuses it: error 7 "Blockpool
// feature is not supported." for operations with an error result, zero,
// false or none for the others. A store fills in what it implements.
void bp_store_seam_init_unsupported(bp_store_seam_t *seam, void *context);

constexpr uint32_t BP_SERVER_ACCESS_MAGIC1 = 0xdc0dcec4;
constexpr uint32_t BP_SERVER_ACCESS_MAGIC2 = 0xf6841566;
constexpr uint32_t BP_SERVER_ACCESS_DEAD1 = 0x23f2313b;
constexpr uint32_t BP_SERVER_ACCESS_DEAD2 = 0x097bea99;

struct bp_server_access_entry_t {
    std::string directory;
    bp_store_handle_t *handle = nullptr;
    uint64_t references = 0;
};

struct bp_server_access_segment_t {
    std::string key;
    ml_shared_memory *segment = nullptr;
    uint64_t references = 0;
};

struct bp_server_access_t {
    uint32_t magic1;
    std::mutex mutex;  // "bp server access"
    ml_log *log;
    bp_store_seam_t seam;
    std::vector<bp_server_access_entry_t> open;
    std::vector<bp_server_access_segment_t> segments;
    uint32_t magic2;
};

bp_server_access_t *bp_server_access_create(ml_log *log, const bp_store_seam_t *seam);
void bp_server_access_destroy(bp_server_access_t *access);
void bp_server_access_check(const bp_server_access_t *access);
ml_error_stack *bp_server_access_open_blockpool(bp_server_access_t *access,
                                                const bp_config_vserver_t *vserver,
                                                uint32_t recovery_mode, bp_store_handle_t **handle);
bool bp_server_access_is_open(bp_server_access_t *access, const bp_config_vserver_t *vserver);
ml_error_stack *bp_server_access_get_blockpool(bp_server_access_t *access,
                                               const bp_config_vserver_t *vserver,
                                               bp_store_handle_t **handle);
void bp_server_access_release_blockpool(bp_server_access_t *access,
                                        const bp_config_vserver_t *vserver);
ml_error_stack *bp_server_access_close_blockpool(bp_server_access_t *access,
                                                 const bp_config_vserver_t *vserver);
void bp_server_access_close_all(bp_server_access_t *access);
const bp_store_seam_t *bp_server_access_get_seam(const bp_server_access_t *access);

// Shared-memory segments of colocated clients. Map attaches the segment of
// that key (of kind 1 POSIX, 2 Windows, 3 XSI) when it is not mapped yet
// (failure code 8) and counts one more user; unmap counts one user less;
// remove detaches and forgets a segment nobody uses (10019 while in use,
// 50005 for an unknown key).
ml_error_stack *bp_server_access_map_shared_memory(bp_server_access_t *access, const char *key,
                                                   uint32_t kind, ml_shared_memory **segment);
void bp_server_access_unmap_shared_memory(bp_server_access_t *access, const char *key);
ml_error_stack *bp_server_access_remove_shared_memory(bp_server_access_t *access, const char *key);
