// Cluster queue: every read and write of cluster headers and bodies between
// the cluster cache and the files. Writes are queued and carried out by
// "clu_queue_bg" threads (header appends one at a time and first, body
// writes in parallel); reads run on the caller's thread but are registered,
// so that a read of a cluster whose write is queued is served from the
// queued data and two operations on one cluster never run at once. A new
// request on a cluster with a queued write merges into it where that makes
// sense; header writes of different clusters share one log append of up to
// ClusterQueueMaxHeaderAppendBatch headers. A cluster's header is appended
// only after the body write of that cluster queued before it has been done
// (written and synced): while that body write is pending, active or has
// failed the header stays queued, split off its batch so that other
// clusters' headers go on. While its body write has failed the log keeps
// the old header; a retry that succeeds lets it follow, a shutdown drops
// it (logged, its clusters handed to the drop hook, as are those of header
// writes that failed themselves).
//
// Invariants: per sub-queue (headers, bodies), reads + pending + active +
// failed = total, and size = the bytes of its write entries; header size +
// body size stays within ClusterQueueSize except for merges that shrink; a
// cluster has at most one entry in each sub-queue's registry; at most one
// header write is active. A failed write keeps its data and its bytes until
// a flush, a wait for its cluster or a merge retries it; when every write has
// failed (headers that wait only for failed bodies count as failed),
// requests that would wait fail instead. Every wait is timed in
// rounds that re-test their condition, ends with an error when no
// "clu_queue_bg" thread is left to do the work, and logs one Warning after
// a minute. One mutex ("cluster queue mutex") guards everything; it is
// released while a thread writes and while a caller reads.
#pragma once

#include <stdint.h>

#include <functional>
#include <vector>

#include "blockpool/store/cluster/bp_cluster_header_log.h"

struct array;
struct bp_cluster_body_t;
struct bp_cluster_body_tree_t;
struct bp_cluster_header_log_t;
struct bp_cluster_t;
struct bp_settings_t;
struct bp_states_t;
struct bp_statistics_t;
struct ml_error_stack;
struct ml_log;

constexpr uint32_t BP_CLUSTER_QUEUE_MAGIC1 = 0xDA27D539;
constexpr uint32_t BP_CLUSTER_QUEUE_MAGIC2 = 0xEE4AFBFA;
constexpr uint32_t BP_CLUSTER_QUEUE_DEAD1 = 0x25D82AC6;
constexpr uint32_t BP_CLUSTER_QUEUE_DEAD2 = 0x11B50405;
constexpr uint32_t BP_CLUSTER_QUEUE_ENTRY_MAGIC1 = 0xDFE6C924;
constexpr uint32_t BP_CLUSTER_QUEUE_ENTRY_MAGIC2 = 0xEF3C9212;

enum : uint32_t {
    BP_CLUSTER_QUEUE_BODY_READ = 0,
    BP_CLUSTER_QUEUE_HEADER_READ = 1,
    BP_CLUSTER_QUEUE_BODY_RANDOM = 2,
    BP_CLUSTER_QUEUE_BODY_TRUNCATE = 3,
    BP_CLUSTER_QUEUE_HEADER_WRITE = 4,
    BP_CLUSTER_QUEUE_BODY_WRITE = 5,
    BP_CLUSTER_QUEUE_BODY_SHRINK_ALLOC = 6,
    BP_CLUSTER_QUEUE_TEMP_BODY_DELETE = 7,
};

enum : uint32_t {
    BP_CLUSTER_QUEUE_INITIAL = 0,
    BP_CLUSTER_QUEUE_READ_ACTIVE = 1,
    BP_CLUSTER_QUEUE_READ_COMPLETE = 2,
    BP_CLUSTER_QUEUE_WRITE_PENDING = 3,
    BP_CLUSTER_QUEUE_WRITE_ACTIVE = 4,
    BP_CLUSTER_QUEUE_WRITE_ERROR = 5,
    BP_CLUSTER_QUEUE_WRITE_COMPLETE = 6,
};

// What the queue uses of the cluster header log: append a batch, flush,
// make an entry buffer from a cluster (and free it), rebuild a cluster from
// an entry buffer, read a cluster's newest header. bp_cluster_queue_create
// binds it to a header log; bp_cluster_queue_create_over takes it from a
// caller that stands in for the log (tests, tools).
struct bp_cluster_queue_log_t {
    void *log;
    uint64_t entry_length;
    ml_error_stack *(*append)(void *log, ml_log *ctx, bp_cluster_header_log_record_t *records, uint32_t count);
    ml_error_stack *(*flush)(void *log, ml_log *ctx);
    ml_error_stack *(*make_entry)(void *log, bp_cluster_t *cluster, uint8_t **entry);
    void (*free_entry)(void *log, uint8_t *entry);
    ml_error_stack *(*entry_to_cluster)(void *log, uint32_t cluster, const uint8_t *entry, bp_cluster_t **out);
    ml_error_stack *(*read_header)(void *log, ml_log *ctx, uint32_t cluster, bp_cluster_t **out);
};

struct bp_cluster_queue_t;

const char *bp_cluster_queue_entry_type_name(uint32_t type);
void bp_cluster_queue_check(const bp_cluster_queue_t *queue);

// Starts ClusterQueueThreadCount "clu_queue_bg" threads.
ml_error_stack *bp_cluster_queue_create(bp_cluster_queue_t **out, ml_log *ctx, bp_cluster_body_tree_t *tree,
                                        bp_cluster_header_log_t *log, bp_statistics_t *statistics,
                                        const bp_settings_t *settings, bp_states_t *states);
// The same over a stand-in for the header log (the table is copied).
ml_error_stack *bp_cluster_queue_create_over(bp_cluster_queue_t **out, ml_log *ctx, bp_cluster_body_tree_t *tree,
                                             const bp_cluster_queue_log_t *log, bp_statistics_t *statistics,
                                             const bp_settings_t *settings, bp_states_t *states);
// Waits for the queued writes, stops the threads, drops (and logs) the
// failed writes and frees the queue. The header writes it drops (failed,
// or waiting for failed body writes) leave their clusters' older headers
// on disk: their clusters go to the drop hook, when one is set, once the
// queue's mutex is released.
void bp_cluster_queue_destroy(bp_cluster_queue_t *queue, ml_log *ctx);
typedef std::function<void(ml_log *ctx, const std::vector<uint32_t> &clusters)> bp_cluster_queue_drop_hook;
void bp_cluster_queue_set_drop_hook(bp_cluster_queue_t *queue, bp_cluster_queue_drop_hook hook);

// Reads (always blocking). *out gets a new cluster object.
ml_error_stack *bp_cluster_queue_read_header(bp_cluster_queue_t *queue, ml_log *ctx, uint32_t cluster,
                                             bp_cluster_t **out);
// body must be empty; it gets the cluster's whole body.
ml_error_stack *bp_cluster_queue_read_body(bp_cluster_queue_t *queue, ml_log *ctx, bp_cluster_t *cluster,
                                           bp_cluster_body_t *body);
// Bytes beyond the body's end read as 0xFE.
ml_error_stack *bp_cluster_queue_read_range(bp_cluster_queue_t *queue, ml_log *ctx, uint32_t cluster,
                                            uint64_t offset, uint64_t length, void *buffer, uint64_t *read);

// Writes. Without blocking a write that would wait fails with error 17
// (BP_ERROR_AGAIN) "Entry type: %s block.".
ml_error_stack *bp_cluster_queue_write_header(bp_cluster_queue_t *queue, bp_cluster_t *cluster, bool blocking,
                                              ml_log *ctx);
// Takes the body when queued (on success); on error the caller keeps it.
ml_error_stack *bp_cluster_queue_write_body(bp_cluster_queue_t *queue, ml_log *ctx, bp_cluster_t *cluster,
                                            bp_cluster_body_t *body, bool shrink_allocate, bool safe,
                                            bool blocking);
ml_error_stack *bp_cluster_queue_truncate_body(bp_cluster_queue_t *queue, ml_log *ctx, bp_cluster_t *cluster);
ml_error_stack *bp_cluster_queue_shrink_allocate(bp_cluster_queue_t *queue, ml_log *ctx, uint32_t cluster);
ml_error_stack *bp_cluster_queue_delete_temporary_body(bp_cluster_queue_t *queue, ml_log *ctx, uint32_t cluster);

// Retries failed writes, waits for every write, returns the first error;
// without one flushes the body tree and then the header log.
ml_error_stack *bp_cluster_queue_flush(bp_cluster_queue_t *queue, ml_log *ctx);
ml_error_stack *bp_cluster_queue_wait_cluster(bp_cluster_queue_t *queue, ml_log *ctx, uint32_t cluster);
ml_error_stack *bp_cluster_queue_wait_clusters(bp_cluster_queue_t *queue, ml_log *ctx, const array *clusters);
bool bp_cluster_queue_has_writes(bp_cluster_queue_t *queue, uint32_t cluster);
bool bp_cluster_queue_is_progressing(bp_cluster_queue_t *queue);
uint64_t bp_cluster_queue_get_memory_usage(bp_cluster_queue_t *queue);
bp_cluster_body_tree_t *bp_cluster_queue_get_body_tree(bp_cluster_queue_t *queue);
const bp_cluster_queue_log_t *bp_cluster_queue_get_header_log(bp_cluster_queue_t *queue);

// Test support: the queued bytes of both sub-queues, and the number of
// write entries of a sub-queue (headers or bodies) pending, active, failed.
uint64_t bp_cluster_queue_get_size(bp_cluster_queue_t *queue);
void bp_cluster_queue_get_counts(bp_cluster_queue_t *queue, bool headers, uint64_t *pending, uint64_t *active,
                                 uint64_t *failed);
