// Retrieve queue: reads blocklet data out of clusters for the local
// retrieves of one Blockpool on "retrieve_queue" worker threads, each with a
// cluster context of its own. A caller hands over an array of
// retrieve-blocklet records as a job and later waits for the job; the queue
// sorts the records by cluster and cuts them into one entry per cluster, so
// each cluster is opened once per job and the clusters of one job are read in
// parallel. Reading one cluster's records is the cluster store's work,
// reached through the reader given at create.
//
// Invariants, all under the queue mutex: pending counts the entries in state
// pending and active those being read; an entry is freed by the worker that
// read it successfully, or by the waiter of its job once it failed; when an
// entry of a job fails, the job's entries not yet started are dropped; a job
// number is reused only when no entry carries it. Workers read without the
// mutex; the records of an entry are written only by the worker holding it.
// At destroy the workers finish what they read, every entry still pending
// fails with code 17 and destroy waits until no caller waits for a job.
// Workers sleep on their own condition and are woken one per new entry;
// callers waiting for jobs are woken only when a job has no entry left
// pending or being read (or one failed), never for each entry read.
//
// The queue also keeps spare read-ahead buffers for the retrieve streams of
// its Blockpool, so that a stream's window is not mapped and faulted in
// afresh by each stream: at most RetrieveStreamBufferSize bytes of them.
#pragma once

#include <stdint.h>

#include <utility>
#include <vector>

#include "common/runtime/condition.h"
#include "common/runtime/ml_mutex.h"

struct bp_cluster_context_t;
struct bp_retrieve_blocklet_t;
struct bp_session_handle_t;
struct bp_settings_t;
struct ml_error_stack;
struct ml_log;
struct ml_thread;

constexpr uint32_t BP_RETRIEVE_QUEUE_MAGIC1 = 0xA481E7B5;
constexpr uint32_t BP_RETRIEVE_QUEUE_MAGIC2 = 0xF0AED4CB;
constexpr uint32_t BP_RETRIEVE_QUEUE_DEAD1 = 0x5B7E184A;
constexpr uint32_t BP_RETRIEVE_QUEUE_DEAD2 = 0x0F512B34;
constexpr uint32_t BP_RETRIEVE_QUEUE_THREAD_MAGIC1 = 0xD6516DCE;
constexpr uint32_t BP_RETRIEVE_QUEUE_THREAD_MAGIC2 = 0xE0B285BA;
constexpr uint32_t BP_RETRIEVE_QUEUE_THREAD_DEAD1 = 0x29AE9231;
constexpr uint32_t BP_RETRIEVE_QUEUE_THREAD_DEAD2 = 0x1F4D7A45;
constexpr uint32_t BP_RETRIEVE_QUEUE_ENTRY_MAGIC1 = 0xFC9F2369;
constexpr uint32_t BP_RETRIEVE_QUEUE_ENTRY_MAGIC2 = 0xDE8A4BF8;
constexpr uint32_t BP_RETRIEVE_QUEUE_ENTRY_DEAD1 = 0x0360DC96;
constexpr uint32_t BP_RETRIEVE_QUEUE_ENTRY_DEAD2 = 0x2175B407;

// Entry states.
enum : uint32_t {
    BP_RETRIEVE_QUEUE_ENTRY_READING = 0,
    BP_RETRIEVE_QUEUE_ENTRY_PENDING = 1,
    BP_RETRIEVE_QUEUE_ENTRY_FAILED = 2,
};

// Reads the stored bytes of count records of one cluster (cluster 0: pattern
// blocklets) into their destinations for a local session, with the worker's
// cluster context: the cluster store's read of the session's Blockpool
// through the cluster view of its transaction. A session that is not local
// is the reader's internal-consistency failure.
typedef ml_error_stack *(*bp_retrieve_queue_read_fn)(void *context, bp_session_handle_t *session, uint32_t cluster,
                                                     uint64_t queue_value, bp_cluster_context_t *cluster_context,
                                                     bp_retrieve_blocklet_t *records, uint64_t count, ml_log *log);

struct bp_retrieve_queue_reader {
    bp_retrieve_queue_read_fn read;
    void *context;
};

struct bp_retrieve_queue_t;

struct bp_retrieve_queue_thread_t {
    uint32_t magic1;
    ml_thread *thread;
    bp_cluster_context_t *context;
    bp_retrieve_queue_t *queue;
    uint32_t magic2;
};

struct bp_retrieve_queue_entry_t {
    uint32_t magic1;
    uint64_t queue_value;
    bp_session_handle_t *session;
    uint64_t job;
    uint32_t cluster;
    uint32_t state;
    bp_retrieve_blocklet_t *records;  // the run of this cluster in the job's sorted array
    uint64_t count;
    ml_error_stack *error;  // only in state failed
    uint32_t magic2;
};

struct bp_retrieve_queue_t {
    uint32_t magic1;
    ml_log *log;
    ml_mutex mutex;
    condition wake;  // callers waiting for jobs, destroy
    condition work;  // workers
    bp_retrieve_queue_reader reader;
    bp_retrieve_queue_thread_t **threads;
    uint64_t thread_count;
    uint64_t pending;
    uint64_t active;
    std::vector<bp_retrieve_queue_entry_t *> entries;  // submission order
    uint64_t next_job;
    uint64_t waiters;  // callers inside wait job
    uint8_t stop;
    std::vector<std::pair<uint8_t *, uint64_t>> spares;  // spare buffers and their sizes
    uint64_t spare_bytes;
    uint64_t spare_limit;
    uint32_t magic2;
};

// Starts RetrieveQueueThreadCount workers named "retrieve_queue". A count
// below 1 is refused with error 9: such a queue could never serve a job.
ml_error_stack *bp_retrieve_queue_create(const bp_settings_t *settings, const bp_retrieve_queue_reader *reader,
                                         ml_log *log, bp_retrieve_queue_t **out);
// Sorts the records by cluster and queues one entry per cluster; answers the
// job number (never 0). The records stay the caller's and must live until the
// job has been waited for.
uint64_t bp_retrieve_queue_add_job(bp_retrieve_queue_t *queue, bp_session_handle_t *session, uint64_t queue_value,
                                   bp_retrieve_blocklet_t *records, uint64_t count);
// Waits until no entry of the job is pending or being read; answers NULL when
// every record was read, else the first error of the job.
ml_error_stack *bp_retrieve_queue_wait_job(bp_retrieve_queue_t *queue, uint64_t job);
// Stops the workers (each finishes the entry it reads), fails what is still
// pending, waits for the callers waiting for jobs, and frees the queue.
void bp_retrieve_queue_destroy(bp_retrieve_queue_t *queue);

// A buffer of at least size bytes (its size in *capacity): a spare one when
// one fits (at most twice the size), else a new one, zeroed (of a huge page
// or more: a mapping of whole huge pages, faulted in by them; else from the
// memory bank); NULL when memory runs out. Its bytes are stale. Given back
// with the capacity it came with.
uint8_t *bp_retrieve_queue_take_buffer(bp_retrieve_queue_t *queue, uint64_t size, uint64_t *capacity);
// Gives a buffer taken from the queue back: kept as a spare while the spares
// stay within their limit, else freed. NULL is ignored.
void bp_retrieve_queue_give_buffer(bp_retrieve_queue_t *queue, uint8_t *buffer, uint64_t capacity);

bool bp_retrieve_queue_check(const bp_retrieve_queue_t *queue);
bool bp_retrieve_queue_thread_check(const bp_retrieve_queue_thread_t *thread);
// full also checks the state and that only a failed entry carries an error.
bool bp_retrieve_queue_entry_check(const bp_retrieve_queue_entry_t *entry, bool full);
