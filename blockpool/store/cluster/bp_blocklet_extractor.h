// Blocklet extractor: cuts requested blocklets out of a cluster body in
// memory (copy, decompress, check) on a pool of "blocklet_extractor" worker
// threads. A caller submits one job (a body and a run of request records)
// and waits until every record is served or one has failed; workers take
// records from the job at the front of a shared queue, so several workers
// serve one job at once: in runs of 16 to 32 records (each read and
// checked as one batch), two runs a worker when the job has enough records,
// else runs of 16 (a job of at most 16 records is one run).
//
// The pool size is the key/value parameter blocklet_extractor.thread_count
// (default: the hardware threads; 0: every job runs on its caller), applied
// at once through the parameter store's change notification.
//
// Invariants: jobs live in their callers' frames and are finished (the
// caller woken) only when the queue and every worker have let go of them;
// a worker holds a job only while it serves one of its records, never while
// it waits for work; the first error of a job is the one thrown and no
// further records are handed out after it; a job caught by a shutdown of
// the pool is run again on its caller, so no caller sees code 17. Lock
// order: threads mutex, queue mutex, job mutex.
#pragma once

#include <stdint.h>

struct array;
struct bp_cluster_context_t;
struct bp_cluster_header_t;
struct bp_settings_t;
struct ml_error_stack;
struct ml_log;

constexpr uint32_t BP_BLOCKLET_EXTRACTOR_MAGIC1 = 0x5BBCD410;
constexpr uint32_t BP_BLOCKLET_EXTRACTOR_MAGIC2 = 0x51CB0E21;
constexpr uint32_t BP_BLOCKLET_EXTRACTOR_DEAD1 = 0xA4432BEF;
constexpr uint32_t BP_BLOCKLET_EXTRACTOR_DEAD2 = 0xAE34F1DE;
// Code of a job failed by a shutdown of the pool (never seen by callers).
constexpr int32_t BP_BLOCKLET_EXTRACTOR_SHUT_DOWN = 17;

namespace bp {

class BlockletExtractor {
public:
    class Private;

    // Starts the workers that the parameter asks for. The settings are the
    // Blockpool's and outlive the extractor.
    BlockletExtractor(ml_log *log, const bp_settings_t *settings);
    ~BlockletExtractor();
    BlockletExtractor(const BlockletExtractor &) = delete;
    BlockletExtractor &operator=(const BlockletExtractor &) = delete;

    // Serves the records first .. first + count - 1 of requests (an array of
    // bp_cluster_data_request_t) out of body[0 .. body_length), which starts
    // at body_offset within the cluster body. Throws ml::ErrorStack with the
    // first error. The context is the caller's, used only when the job runs
    // on the caller's thread.
    void get_data(ml_log *log, bp_cluster_header_t *header, uint64_t decompress_set, bp_cluster_context_t *context,
                  const uint8_t *body, uint64_t body_offset, uint64_t body_length, array *requests, uint64_t first,
                  uint64_t count);
    uint64_t get_thread_count() const;

private:
    Private *private_;
};

// Test hooks: called by the workers at these points (under the queue mutex
// for QueueWait). NULL removes the hook. Not for production use.
enum class ExtractorHookPoint { BeforeRecord, AfterRecord, QueueWait };
typedef void (*ExtractorHook)(ExtractorHookPoint point, uint64_t record, void *argument);
void blocklet_extractor_set_test_hook(ExtractorHook hook, void *argument);

}  // namespace bp

// The engine's plain-function face: failures come back as error stacks.
struct bp_blocklet_extractor_holder;

bp_blocklet_extractor_holder *bp_blocklet_extractor_create_c(ml_log *log, const bp_settings_t *settings);
void bp_blocklet_extractor_destroy_c(bp_blocklet_extractor_holder *holder);
// The number of worker threads.
uint64_t bp_blocklet_extractor_queue_length_c(bp_blocklet_extractor_holder *holder);
ml_error_stack *bp_blocklet_extractor_run_c(bp_blocklet_extractor_holder *holder, ml_log *log,
                                            bp_cluster_header_t *header, uint64_t decompress_set,
                                            bp_cluster_context_t *context, const uint8_t *body, uint64_t body_offset,
                                            uint64_t body_length, array *requests, uint64_t first, uint64_t count);
