// The store as the server halves see it: an abstract Blockpool store and the
// objects it hands out (pool handles, sessions, streams, parsed stores and
// retrieves, stitch masters, tag calculators, BLOB budgets, cluster views),
// with the plain structs and constants both sides share. Two stores implement it:
// the local Blockpools on disk (bp::LocalStore) and the appliance's
// in-memory stand-in.
//
// Invariants: every object is owned by the std::unique_ptr it is handed out
// in; an object never outlives the one that made it (a stream, parsed
// store or retrieve, stitch master, tag calculator or BLOB budget its session; a
// session its pool handle; a pool handle its store). Objects whose end can
// fail (a pool handle's close, a session's end, a stream's finish or
// cancel) report it through that method, which is called at most once;
// destroying one that was not ended ends it quietly. Methods that can fail
// return an ml::Error, which owns the failure (empty on success) and
// releases it when the caller lets it go. A tag or hash handed in carries
// its width, which the store checks against its own.
#pragma once

#include <stdint.h>

#include <memory>
#include <vector>

#include "blockpool/core/bp_store_flags.h"
#include "common/runtime/ml_error_stack_ptr.h"

struct bp_parsed_blocklet;
struct bp_retrieve_stream_request_t;
struct bp_settings_array_t;
struct bp_settings_t;
struct bp_statistics_operation_t;
struct bp_stream_buffer_t;
struct ml_log;
struct ml_file_handle;
struct ml_observe;
struct rope;

constexpr uint32_t BP_RECOVER_FOREGROUND = 0x53A48CEA;
constexpr uint32_t BP_RECOVER_BACKGROUND = 0x3A972922;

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

namespace bp {

class BlobBudget;
class Cluster;
class ClusterView;
class ParsedRetrieve;
class ParsedStore;
class PoolHandle;
class RetrieveStream;
class StitchMaster;
class StoreSession;
class StoreStream;
class TagCalculator;

// A store of Blockpools, each known by its directory.
class Store {
public:
    virtual ~Store() = default;
    // Opens the Blockpool at directory in the recovery mode.
    virtual ml::Error open(const char *directory, uint32_t recovery_mode, ml_log *log,
                           std::unique_ptr<PoolHandle> *handle) = 0;
};

// An open Blockpool.
class PoolHandle {
public:
    virtual ~PoolHandle() = default;
    // Full, final close (its error is returned); the handle is only
    // destroyed afterwards.
    virtual ml::Error close(ml_log *log) = 0;
    // The pool's settings as of its last open (or settings update); valid
    // while the handle is, even while the pool is not open.
    virtual const bp_settings_t *settings() = 0;
    virtual const char *directory() = 0;
    // Whether the pool can be used: a pool that could not be opened again
    // answers why (trying again first when its pause has passed).
    virtual ml::Error check_open(ml_log *) { return nullptr; }
    // Applies received settings to the open Blockpool; remote: the change
    // comes from a client, and settings that may only be changed locally are
    // refused ("%s can only be changed locally.").
    virtual ml::Error apply_settings(ml_log *log, const bp_settings_array_t *settings, bool remote) = 0;
    // Starts a Blockpool transaction on the pool (its error is returned).
    virtual ml::Error start_session(ml_log *log, std::unique_ptr<StoreSession> *session) = 0;
};

// A session on an open Blockpool: one Blockpool transaction.
class StoreSession {
public:
    virtual ~StoreSession() = default;
    // Ends the Blockpool transaction (its error is returned).
    virtual ml::Error end(ml_log *log) = 0;
    virtual uint32_t type() = 0;
    virtual const bp_settings_t *settings() = 0;
    // The BLOB tag width of the session's Blockpool (1 to 32).
    virtual uint64_t tag_length() = 0;
    virtual void add_statistics(ml_log *log, uint32_t counter, int64_t amount) = 0;
    // Attaches a transaction's observation registry for the operations that
    // follow (none: detaches).
    virtual void observe(ml_observe *observe) = 0;
    // Brackets one operation; 10010 "Already in operation." when one runs.
    virtual ml::Error start_operation(ml_log *log) = 0;
    virtual void finish_operation(ml_log *log) = 0;
    // Whether the Blockpool logs BLOB operations (the replication log lines).
    virtual bool logs_blob_operations() = 0;
    // The session this one forwards to when it wraps another (a watcher of
    // its operations); the session itself otherwise.
    virtual StoreSession *underlying() { return this; }

    // The local BLOB query of a tag; a BLOB that is not stored answers
    // success with a reference count and length of 0 (the QueryBLOB half
    // also reads an error 5 so).
    virtual ml::Error query_blob(ml_log *log, const uint8_t *tag, uint64_t tag_width, bp_blob_query_t *result) = 0;
    // Whether the BLOB exists and its length (0 when it does not).
    virtual ml::Error query_blob_length(ml_log *log, const uint8_t *tag, uint64_t tag_width, bool *exists,
                                        uint64_t *length) = 0;
    // Adds the increment to the references of an existing BLOB. Errors 5
    // (not stored), 6 (corrupt, unless accept_corrupt; missing data), 7
    // (sequence tags).
    virtual ml::Error add_references(ml_log *log, const uint8_t *tag, uint64_t tag_width, uint32_t increment,
                                     bool accept_corrupt, bool log_increment, bool defer_blob_tree_flush,
                                     bp_statistics_operation_t *statistics) = 0;
    // Flushes (or, with empty_caches, empties) the parts of the mask through
    // the session's Blockpool transaction.
    virtual ml::Error flush(ml_log *log, uint32_t flush_mask, bool empty_caches) = 0;

    virtual ml::Error open_retrieve(ml_log *log, const uint8_t *tag, uint64_t tag_width, bool buffered, bool colocated,
                                    ml_observe *observe, std::unique_ptr<RetrieveStream> *stream) = 0;
    virtual ml::Error create_store_stream(ml_log *log, const bp_blob_store_params_t *params,
                                          const bp_blob_store_flags_t *flags, bool skip_source_compression,
                                          bool colocated, uint32_t bnp, ml_observe *observe,
                                          std::unique_ptr<StoreStream> *stream) = 0;
    virtual ml::Error create_parsed_store(ml_log *log, const bp_store_parsed_options_t *options,
                                          std::unique_ptr<ParsedStore> *store) = 0;
    virtual ml::Error create_stitch_master(ml_log *log, std::unique_ptr<StitchMaster> *master) = 0;
    virtual ml::Error create_tag_calculator(uint32_t algorithm, std::unique_ptr<TagCalculator> *calculator) = 0;
    virtual ml::Error create_blob_budget(std::unique_ptr<BlobBudget> *budget) = 0;
    // The transaction's view of the cluster cache, owned by the session.
    virtual ClusterView *cluster_view() = 0;

    // The BLOB of tag into the file the server half opened (file->opened):
    // the whole BLOB, with the final hash check when check, or when random
    // bytes [offset, offset + count) cut to its end.
    virtual ml::Error retrieve_to_file(ml_log *log, const uint8_t *tag, uint64_t tag_width,
                                       const bp_store_local_file_t *file, bool random, uint64_t offset, uint64_t count,
                                       bool check, ml_observe *observe) = 0;
    // The opened file (from its offset, length bytes or to its end) as a
    // new BLOB; tag gets tag_width bytes, operation the store's statistics.
    virtual ml::Error store_from_file(ml_log *log, const bp_store_local_file_t *file,
                                      const bp_blob_store_params_t *params, const bp_blob_store_flags_t *flags,
                                      uint8_t *tag, uint64_t tag_width, bp_statistics_operation_t *operation,
                                      ml_observe *observe) = 0;
    // Opens the stored BLOB of tag to be read blocklet by blocklet, as a
    // replication source sends it; one shared-read operation of the
    // session is held until the retrieve is destroyed. patterns: pattern
    // rows come out as pattern blocklets. *partial (set on failure too):
    // the lookup ran while part of the store's BLOB index was out of
    // service, so that a BLOB found corrupt may only be out of reach for now.
    virtual ml::Error open_parsed_retrieve(ml_log *log, const uint8_t *tag, uint64_t tag_width, bool patterns,
                                           std::unique_ptr<ParsedRetrieve> *retrieve, bool *partial) = 0;
};

// A stored BLOB read blocklet by blocklet: its blocklets in order as parsed
// records (hash, lengths, flags, the cluster that holds each; no data),
// then the stored bytes of chosen ones. A read that finds the BLOB damaged
// (6) marks it possibly corrupt and fails every later call.
class ParsedRetrieve {
public:
    virtual ~ParsedRetrieve() = default;
    virtual uint64_t blocklet_count() = 0;
    virtual uint64_t length() = 0;
    // Whether the BLOB's header carries flag (BP_BLOB_FLAG_*).
    virtual bool has_flag(uint32_t flag) = 0;
    // The next up to count blocklets (cut to those left) into *out,
    // emptied first.
    virtual ml::Error collect(ml_log *log, uint64_t count, std::vector<bp_parsed_blocklet> *out) = 0;
    // The stored bytes of blocklets[0 .. count) (collected before) laid
    // out in order in buffer[0 .. room), each one's data pointing at its
    // place, its compressed length taken when flagged compressed; *read
    // gets how many fitted and were read (0: the first does not fit).
    virtual ml::Error read(ml_log *log, uint8_t *buffer, uint64_t room, bp_parsed_blocklet *blocklets, uint64_t count,
                           uint64_t *read) = 0;
};

// A retrieve of one BLOB.
class RetrieveStream {
public:
    virtual ~RetrieveStream() = default;
    // Reads up to length bytes at the stream's position; *read gets the
    // count (0 at the end).
    virtual ml::Error read(ml_log *log, void *buffer, uint64_t length, uint64_t *read) = 0;
    virtual ml::Error seek(ml_log *log, uint64_t position) = 0;
    virtual uint64_t length() = 0;
    virtual bool at_end() = 0;
    // Asynchronous retrieve: stream buffers within the stream's retrieve
    // buffer budget and the requests that read into them. Issue assigns a
    // non-zero token to each request; next hands back a completed request
    // (wait mode as the stream defines it); cancel leaves it to be collected
    // by next.
    virtual ml::Error make_buffer(uint64_t buffer_end, uint64_t buffer_offset, uint32_t type, uint32_t shm_kind,
                                  const rope *key, bp_stream_buffer_t **buffer) = 0;
    virtual void release_buffer(bp_stream_buffer_t *buffer) = 0;
    virtual ml::Error issue(bp_retrieve_stream_request_t **requests, uint64_t count) = 0;
    virtual ml::Error next(uint32_t wait_mode, bp_retrieve_stream_request_t **request) = 0;
    virtual ml::Error cancel(uint64_t token) = 0;
};

// A store of one new BLOB from its bytes.
class StoreStream {
public:
    virtual ~StoreStream() = default;
    // Writes at the stream's position; last: no more data follows.
    virtual ml::Error write(ml_log *log, const void *data, uint64_t length, bool last) = 0;
    // Writes a range of a stored BLOB; *stored gets the bytes written and
    // *source_corrupt whether the source was marked corrupt.
    virtual ml::Error write_from_blob(ml_log *log, const uint8_t *tag, uint64_t tag_width, uint64_t offset,
                                      uint64_t length, bool store_even_if_corrupt, uint64_t *stored,
                                      bool *source_corrupt) = 0;
    virtual ml::Error seek(ml_log *log, uint64_t position) = 0;
    // Tags the BLOB without finishing; fills tag_width bytes.
    virtual ml::Error tag(ml_log *log, uint8_t *tag, uint64_t tag_width) = 0;
    virtual ml::Error finish(ml_log *log, uint8_t *tag, uint64_t tag_width) = 0;
    virtual ml::Error statistics(bp_statistics_operation_t *statistics) = 0;
    // The error the stream holds from earlier writes, if any.
    virtual ml::Error flush(ml_log *log) = 0;
    virtual uint64_t position() = 0;
    virtual uint64_t length() = 0;
    virtual bool done() = 0;
    virtual ml::Error cancel(ml_log *log) = 0;
};

// A store of one new BLOB from blocklets stored one by one.
class ParsedStore {
public:
    virtual ~ParsedStore() = default;
    // Stores a blocklet by reference to the cluster that holds it; *found
    // is false (and nothing stored) when that cluster does not hold it.
    virtual ml::Error store_at_cluster(ml_log *log, const bp_parsed_blocklet *blocklet, uint32_t cluster,
                                       bool *found) = 0;
    // Stores a blocklet known by hash only.
    virtual ml::Error store_blocklet_hash(ml_log *log, const bp_parsed_blocklet *blocklet, uint32_t flags) = 0;
    // Stores a blocklet with its data through the full store path.
    virtual ml::Error store_blocklet(ml_log *log, const bp_parsed_blocklet *blocklet) = 0;
    // Stores a blocklet with its data as new data; cycle_lock: match again
    // under the index cycle lock first.
    virtual ml::Error store_new_blocklet(ml_log *log, const bp_parsed_blocklet *blocklet, bool cycle_lock) = 0;
    // Writes the store's open clusters out.
    virtual ml::Error flush_clusters(ml_log *log) = 0;
    virtual ml::Error finish(ml_log *log, const uint8_t *tag, uint64_t tag_width) = 0;
    virtual ml::Error cancel(ml_log *log) = 0;
    // The offset the next blocklet is stored at, and the highest offset written.
    virtual uint64_t offset() = 0;
    virtual uint64_t length() = 0;
    virtual bool done() = 0;
    virtual void statistics(bp_statistics_operation_t *statistics) = 0;
    virtual void counts(bp_store_blob_counts_t *counts) = 0;
    // The digest (the pool's hash function, width bytes) of the bytes of the
    // BLOB stored so far, as a retrieve of it would read them: its rows in
    // order, stored data decoded, patterns filled in, metadata put back. Each
    // call reads back only the bytes stored since the last one (the store's
    // open clusters are written out first), so that a caller spreads the
    // reads over the store; after a failed call every later one fails. Only
    // a BLOBTag Hash store asks: its tag is this digest, which the client
    // names.
    virtual ml::Error digest(ml_log *log, uint8_t *digest, uint64_t width) = 0;
};

// Writes ranges of stored BLOBs into a parsed store.
class StitchMaster {
public:
    virtual ~StitchMaster() = default;
    // Writes a range of the source BLOB into the parsed store; *written
    // gets the bytes written and *flag the reply flag.
    virtual ml::Error stitch(ParsedStore &store, ml_log *log, const uint8_t *source_tag, uint64_t tag_width,
                             uint32_t flags, uint64_t offset, uint64_t length, uint64_t *written, uint32_t *flag) = 0;
    // Cancels the protected BLOBs and deferred stitches.
    virtual void cancel(ml_log *log) = 0;
    virtual void counters(uint64_t *stitched, uint64_t *deferred) = 0;
};

// Computes a BLOB tag from blocklet hashes.
class TagCalculator {
public:
    virtual ~TagCalculator() = default;
    virtual void add_hash(const uint8_t *hash, uint64_t hash_width, uint64_t unfiltered_length,
                          uint64_t offset) = 0;
    // Produces the tag of the hashes added (tag_width bytes).
    virtual ml::Error tag(uint8_t *tag, uint64_t tag_width) = 0;
};

// Limits the cluster headers a match may read.
class BlobBudget {
public:
    virtual ~BlobBudget() = default;
    virtual void count_header_write(uint32_t cluster) = 0;
    virtual void credit(uint64_t length) = 0;
};

// A cluster checked out of a cluster view.
class Cluster {
public:
    virtual uint32_t number() = 0;
    // The flags of the blocklet in the slot of the cluster's blocklet table.
    virtual uint32_t slot_flags(uint32_t slot) = 0;

protected:
    ~Cluster() = default;  // put back through the view, never deleted
};

// A transaction's view of the cluster cache, and the blocklet matcher over it.
class ClusterView {
public:
    // Looks a blocklet up by hash and length. When found, *cluster is the
    // checked-out cluster holding the copy at *slot; the caller puts it
    // back. last_cluster: in, the hint (0 none); out, the cluster looked at
    // last.
    virtual ml::Error match(ml_log *log, BlobBudget *budget, const uint8_t *hash, uint64_t hash_width, uint64_t length,
                            uint32_t options, uint32_t copy_mode, uint32_t *last_cluster, Cluster **cluster,
                            uint32_t *slot, bool *found, bool *unusable, bool *budget_limited) = 0;
    virtual ml::Error check_out(ml_log *log, uint32_t number, uint32_t flags, Cluster **cluster) = 0;
    virtual ml::Error put_back(Cluster *cluster, uint32_t flags) = 0;

protected:
    ~ClusterView() = default;  // owned by its session
};

}  // namespace bp
