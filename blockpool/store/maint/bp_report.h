// Report generator: the report object (122 numbered u64 fields, every
// setting, statistic and state, the root directory and five dates) filled
// for one report type from an open pool's parts, and the two text reports
// written straight to a stream: the BLOBs report (one row per BLOB) and the
// connections report in XML; and the pool's memory estimate, whose members
// the report copies.
//
// Every generation also copies this process's record of the pool's fences
// (bp_blockpool_fence_record_text): its last fence and the reopen after it;
// and the free room of its file system with its disk reserve.
//
// Invariants: a report's fields are zero unless its type fills them; a
// failed generation keeps what was filled before the error and carries the
// context line "Error generating %s report."; field 38 and the indexes
// that no type writes stay 0; records owned by other modules (the memory
// estimate, the default bank's statistics, the BLOB tree information) are
// copied by position, never interpreted. Generation takes no lock over the
// whole copy: statistics and states are read as they are at that moment.
#pragma once

#include <stdint.h>

#include "blockpool/store/base/bp_maintenance_common.h"
#include "blockpool/store/base/bp_store_maintenance.h"

struct bp_blob_tree_iterator_t;
struct bp_blob_tree_t;
struct bp_blocklet_extractor_holder;
struct bp_blockpool_t;
struct bp_cluster_view_t;
struct bp_index;
struct bp_settings_array_t;
struct ml_error_stack;
struct ml_log;
struct o_stream;
struct rope;

constexpr uint32_t BP_REPORT_MAGIC1 = 0xD8C72F2D;
constexpr uint32_t BP_REPORT_MAGIC2 = 0xB39013B2;
constexpr uint32_t BP_REPORT_DEAD1 = 0x2738D0D2;
constexpr uint32_t BP_REPORT_DEAD2 = 0x4C6FEC4D;

constexpr uint32_t BP_REPORT_MEMORY_MEMBERS = 14;
// The statistic every generation adds 1 to (BP_STAT_OP_REPORT_COUNT).
constexpr uint32_t BP_REPORT_COUNT_STATISTIC = 22;

struct bp_report_t {
    uint32_t magic1;
    uint64_t fields[BP_REPORT_FIELD_COUNT];
    bp_settings_array_t *settings;
    int64_t statistics[BP_REPORT_STATISTIC_COUNT];
    int64_t states[BP_REPORT_STATE_COUNT];
    rope *text;  // the pool's root directory
    uint32_t report_time;
    uint32_t creation_time;
    uint32_t upgrade_time;
    uint32_t open_time;
    uint32_t server_start_time;  // set by a server; 0 locally
    // This process's record of the pool's last fence and of the reopen
    // after it (bp_blockpool_fence_record_text); empty when it has none.
    rope *fences;
    // The free room of the pool's file system and its disk reserve, as
    // bp_disk_reserve_text words them (says when the pool is out of room);
    // empty when not known (a report read from an older server).
    rope *room;
    uint32_t magic2;
};

// The parts of one open pool a report reads. Every hook may be NULL.
struct bp_report_context_t {
    bp_blockpool_t *blockpool;  // settings, states, statistics, root directory, dates
    bp_blob_tree_t *tree;
    bp_index *index;
    bp_cluster_view_t *view;
    bp_blocklet_extractor_holder *extractor;  // NULL: an empty extractor queue
    // The pool's 14-member memory estimate; NULL leaves it zero.
    void (*estimate_memory)(void *user, uint64_t members[BP_REPORT_MEMORY_MEMBERS]);
    void *estimate_memory_user;
    // The caller's operation around a generation (shared read, waiting);
    // NULL: none to start. A refused start is returned unchanged.
    ml_error_stack *(*start_operation)(void *user, ml_log *log);
    void (*finish_operation)(void *user);
    void *operation_user;
    // Termination request; NULL: the process's (hard or soft).
    bool (*terminated)(void *user);
    void *terminated_user;
};

// The pool's memory estimate, 14 members: 0 the total (the pool's memory
// baseline, the index's total, the header cache, body cache and queue
// sizes of the settings and the largest of the per-operation buffers);
// the index's figures 1 index structures, 2 memory per cycle, 3 its total,
// 4 bitmaps, 5 write caches, 6 cycles held in memory; the cluster layer's
// shares 7 header log, 8 header index, 9 header cache, 10 cache index,
// 11 body cache, 12 cluster queue, 13 cluster table. A part the pool does
// not have adds nothing.
void bp_blockpool_estimate_memory(const bp_blockpool_t *pool, uint64_t members[BP_REPORT_MEMORY_MEMBERS]);

// The context of an open pool's own parts (BLOB tree, index and blocklet
// extractor, NULL where the pool has none) for an operation's cluster view,
// with the pool's memory estimate; the other hooks are left NULL.
bp_report_context_t bp_report_context_of_pool(bp_blockpool_t *pool, bp_cluster_view_t *view);

bp_report_t *bp_report_create();
void bp_report_destroy(bp_report_t *report);
void bp_report_check(const bp_report_t *report);

// Fills the report for one type; see the file comment for what a failure
// leaves.
ml_error_stack *bp_report_generate(bp_report_t *report, ml_log *log, const bp_report_context_t *context,
                                   uint32_t type);
// The same inside the caller's operation (context->start_operation).
ml_error_stack *bp_report_generate_for_transaction(bp_report_t *report, ml_log *log,
                                                   const bp_report_context_t *context, uint32_t type);

// Getters; an index out of range is an assertion failure.
uint64_t bp_report_get_field(const bp_report_t *report, uint32_t index);
int64_t bp_report_get_statistic(const bp_report_t *report, uint32_t n);
int64_t bp_report_get_state(const bp_report_t *report, uint32_t n);
int64_t bp_report_get_setting_integer(const bp_report_t *report, uint32_t n);
const char *bp_report_get_setting_string(const bp_report_t *report, uint32_t n);
const char *bp_report_get_text(const bp_report_t *report);
const char *bp_report_get_fences(const bp_report_t *report);
const char *bp_report_get_room(const bp_report_t *report);

// "Full", "Summary", "Quick", "BLOBs", "Index", "Settings", "Stats"; NULL
// for other numbers.
const char *bp_report_type_name(uint32_t type);
// What report field `index` holds, in words; NULL for the fields that are
// never written (and for indexes past the last field).
const char *bp_report_field_name(uint32_t index);

// Adds reference count r into the distribution at base (27 or 38); an
// unknown count (0xFFFFFFFF) adds nothing.
void bp_report_add_to_distribution(bp_report_t *report, uint32_t base, uint32_t r);


// The next row of the iterator; *end is set (and the row untouched) when
// the iterator has no more.
ml_error_stack *bp_report_next_blob_row(bp_report_blob_row_t *row, bool *end, bp_blob_tree_iterator_t *iterator,
                                        ml_log *log);
// The whole BLOBs report: header, one row per BLOB of the iterator, footer.
// The dates and the root directory come from the context's pool.
ml_error_stack *bp_report_print_blobs(const bp_report_context_t *context, bp_blob_tree_iterator_t *iterator,
                                      o_stream *stream, ml_log *log);
// The pieces, for callers that print rows themselves, are those of every
// store (bp_report_print_blobs_header, bp_report_print_blob_row and
// bp_report_print_blobs_footer, bp_maintenance_common.h).

// The connections report: one record per virtual server.
struct bp_report_connection_t {
    const char *id;
    const char *name;
    uint32_t count;
};
void bp_report_print_connections_header(uint32_t time, o_stream *stream);
void bp_report_print_connection(const bp_report_connection_t *record, o_stream *stream);
void bp_report_print_connections_footer(o_stream *stream);
