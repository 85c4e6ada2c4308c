// File replication: the copies a server runs for ReplicateBLOBV2. A local
// file, or a range of a local BLOB, goes to a file beneath the remote
// server's FileWriteRoot over WriteFile; a local file goes into a new BLOB
// of the local Blockpool. Also the statistics record of one copy and its
// observations.
//
// Invariants: a server-host source file is opened only through the
// server-host path routine under the caller's policy (never by a name the
// peer made up otherwise) and checked to hold offset + length before any
// data is sent (error 15); its modification time, when an expected one is
// given, is compared at the end on the open handle (error 14). The file
// copy reads the next unit on a read-ahead thread while the current one is
// sent; every buffer is one transfer unit, never sized from the peer. The
// WriteFile record is closed and freed on every path.
#pragma once

#include <stdint.h>

#include "blockpool/protocol/bp_trans_write_file.h"

struct bp_host_path_policy_t;
namespace bp {
class StoreSession;
}  // namespace bp
struct ml_error_stack;
struct ml_log;
struct ml_observe;
struct rope;
struct transact_t;

// The remote end of a copy: the remote connection's transaction and its
// link compression (0 none).
struct bp_write_file_remote_t {
    transact_t *t = nullptr;
    uint32_t link_compression = 0;
};

// The local end: the connection's store session; the policy
// that confines server-host source files (NULL: such files are refused).
struct bp_write_file_local_t {
    bp::StoreSession *session = nullptr;
    const bp_host_path_policy_t *policy = nullptr;
    // Set by a terminate request for the connection; the copies stop with
    // 10017 at their next unit.
    volatile uint8_t *cancel = nullptr;
};

// Statistics of one copy.
constexpr uint32_t BP_WRITE_FILE_STATS_MAGIC1 = 0x8C76CD70;
constexpr uint32_t BP_WRITE_FILE_STATS_MAGIC2 = 0x8D951CB4;
constexpr uint32_t BP_WRITE_FILE_STATS_DEAD1 = 0x7389328F;
constexpr uint32_t BP_WRITE_FILE_STATS_DEAD2 = 0x726AE34B;

struct bp_write_file_stats_t {
    uint32_t magic1;
    transact_t *t;
    uint64_t received_at_start;
    uint64_t sent_at_start;
    uint64_t pre_dedup;
    uint32_t magic2;
};

void bp_write_file_stats_create(transact_t *t, bp_write_file_stats_t **out);
void bp_write_file_stats_destroy(bp_write_file_stats_t *stats);
void bp_write_file_check(const bp_write_file_stats_t *stats);
// "Start Time" and the three byte counts (decimal text).
ml_error_stack *bp_write_file_observe_register(bp_write_file_stats_t *stats, ml_observe *registry);
ml_error_stack *bp_write_file_observe_deregister(bp_write_file_stats_t *stats, ml_observe *registry);
void bp_write_file_observe_final(bp_write_file_stats_t *stats, ml_observe *registry);
ml_error_stack *bp_write_file_observe_rx(void *stats, char *value);
ml_error_stack *bp_write_file_observe_tx(void *stats, char *value);
ml_error_stack *bp_write_file_observe_pre_dedup(void *stats, char *value);

// A local file to a remote file.
ml_error_stack *bp_write_file_replicate_file(const bp_write_file_local_t *local,
                                             const bp_write_file_remote_t *remote, ml_log *log,
                                             const bp_replicate_file_t *source,
                                             const bp_replicate_file_t *destination,
                                             ml_observe *registry);
// A range of a local BLOB (length 0: to its end) to a remote file.
ml_error_stack *bp_write_file_replicate_blob(const bp_write_file_local_t *local,
                                             const bp_write_file_remote_t *remote, ml_log *log,
                                             const uint8_t *tag, uint64_t tag_width, uint64_t offset,
                                             uint64_t length, const bp_replicate_file_t *destination,
                                             ml_observe *registry);

// How a file is stored into a new BLOB: the 12-byte options of the store
// and the two store-file options (kept for the record; the local store
// takes the skip-compression byte).
struct bp_write_file_store_options_t {
    uint8_t bytes[6] = {0, 0, 0, 0, 0, 0};
    uint32_t references = 1;
    uint32_t file_option = 0;
    uint16_t file_option_short = 0;
    bool flag = false;
};

// A local file into a new BLOB of the local Blockpool; its tag (the pool's
// tag width) goes into tag_out.
ml_error_stack *bp_write_file_store_file(const bp_write_file_local_t *local, ml_log *log,
                                         const bp_replicate_file_t *source,
                                         const bp_write_file_store_options_t *options, rope *tag_out,
                                         ml_observe *registry);
