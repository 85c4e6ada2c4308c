// Statistics counters, their names, buckets and the statistics file.
#include "blockpool/core/bp_statistics.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <new>
#include <mutex>
#include <vector>

#include "blockpool/core/bp_admin_file.h"
#include "blockpool/core/bp_error.h"
#include "common/containers/file.h"
#include "common/containers/ml_quarantine.h"
#include "common/runtime/iostat.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_os_error.h"
#include "common/runtime/rope.h"
#include "common/transforms/signature.h"

// Keeps a block pool's counters as atomics that threads update without a lock, names them through
// this table, and saves them to a file guarded by a digest. Updates pass through one routine that
// notes counters going negative, then mark the object changed; direct sets clip at zero instead.
// Saving serialises under a mutex and replaces the file, and loading adds the file's values to
// those in memory. Bucket functions turn sizes, counts and times into counter numbers. The rows
// must stay in order without gaps: each starts where the one before ends, as 178 + 22 * 10 = 398.
const bp_statistics_row bp_statistics_rows[] = {
    {0, "BP_STAT_INPUT_BYTES", 0, 0},
    {1, "BP_STAT_INPUT_BLOCKLETS", 0, 0},
    {2, "BP_STAT_INPUT_BLOBS", 0, 0},
    {3, "BP_STAT_DATA_BYTES", 0, 0},
    {4, "BP_STAT_DATA_BLOCKLETS", 0, 0},
    {5, "BP_STAT_DATA_BLOBS", 0, 0},
    {6, "BP_STAT_TENURE_BYTES", 0, 0},
    {7, "BP_STAT_TENURE_BLOCKLETS", 0, 0},
    {8, "BP_STAT_TENURE_BLOBS", 0, 0},
    {9, "BP_STAT_DUPLICATE_BYTES", 0, 0},
    {10, "BP_STAT_DUPLICATE_BLOCKLETS", 0, 0},
    {11, "BP_STAT_DUPLICATE_BLOBS", 0, 0},
    {12, "BP_STAT_OPEN_COUNT", 0, 0},
    {13, "BP_STAT_SEEK_COUNT", 0, 0},
    {14, "BP_STAT_READ_COUNT", 0, 0},
    {15, "BP_STAT_WRITE_COUNT", 0, 0},
    {16, "BP_STAT_RENAME_COUNT", 0, 0},
    {17, "BP_STAT_DELETE_COUNT", 0, 0},
    {18, "BP_STAT_READ_BYTES", 0, 0},
    {19, "BP_STAT_WRITE_BYTES", 0, 0},
    {20, "BP_STAT_OP_DELETE_BLOB_COUNT", 0, 0},
    {21, "BP_STAT_OP_QUERY_BLOB_COUNT", 0, 0},
    {22, "BP_STAT_OP_REPORT_COUNT", 0, 0},
    {23, "BP_STAT_OP_RETRIEVE_BLOB_COUNT", 0, 0},
    {24, "BP_STAT_OP_STORE_BLOB_COUNT", 0, 0},
    {25, "BP_STAT_OP_VERIFY_COUNT", 0, 0},
    {26, "BP_STAT_OP_VERIFY_BLOB_COUNT", 0, 0},
    {27, "BP_STAT_READ_CACHE_HITS", 0, 0},
    {28, "BP_STAT_WRITE_CACHE_HITS", 0, 0},
    {29, "BP_STAT_CYCLE_READ_COUNT", 0, 0},
    {30, "BP_STAT_CYCLE_WRITE_COUNT", 0, 0},
    {31, "BP_STAT_BUCKET_READ_COUNT", 0, 0},
    {32, "BP_STAT_BUCKET_FAULT_COUNT", 0, 0},
    {33, "BP_STAT_BUCKET_WRITE_COUNT", 0, 0},
    {34, "BP_STAT_BITMAP_TEST_COUNT", 0, 0},
    {35, "BP_STAT_BITMAP_HIT_COUNT", 0, 0},
    {36, "BP_STAT_CLUSTER_HEADER_GET_REQUESTS", 0, 0},
    {37, "BP_STAT_CLUSTER_HEADER_READ_IO_COUNT", 0, 0},
    {38, "BP_STAT_CLUSTER_HEADER_READ_IO_DELAY", 0, 0},
    {39, "BP_STAT_CLUSTER_BODY_GET_REQUESTS", 0, 0},
    {40, "BP_STAT_CLUSTER_BODY_READ_IO_COUNT", 0, 0},
    {41, "BP_STAT_CLUSTER_BODY_READ_IO_DELAY", 0, 0},
    {42, "BP_STAT_CLUSTER_BODY_RAND_READ_IO_COUNT", 0, 0},
    {43, "BP_STAT_CLUSTER_BODY_RAND_READ_IO_DELAY", 0, 0},
    {44, "BP_STAT_MAX_OS_CACHED_DELAY", 0, 0},
    {45, "BP_STAT_MIN_DISK_READ_DELAY", 0, 0},
    {46, "BP_STAT_CLUSTER_HEADER_READ_COUNT", 0, 0},
    {47, "BP_STAT_CLUSTER_HEADER_FAULT_COUNT", 0, 0},
    {48, "BP_STAT_CLUSTER_HEADER_WRITE_COUNT", 0, 0},
    {49, "BP_STAT_CLUSTER_HEADER_RUN_READ_COUNT", 0, 0},
    {50, "BP_STAT_CLUSTER_HEADER_RUN_WRITE_COUNT", 0, 0},
    {51, "BP_STAT_CLUSTER_BODY_READ_COUNT", 0, 0},
    {52, "BP_STAT_CLUSTER_BODY_WRITE_COUNT", 0, 0},
    {53, "BP_STAT_CLUSTER_BODY_RANDOM_READ_COUNT", 0, 0},
    {54, "BP_STAT_CLUSTER_Q_WAIT", 0, 0},
    {55, "BP_STAT_CPU_TIME", 0, 0},
    {56, "BP_STAT_ELAPSED_TIME", 0, 0},
    {57, "BP_STAT_DISK", 0, 0},
    {58, "BP_STAT_SYS_INITIAL_TIME", 0, 0},
    {59, "BP_STAT_INITIAL_SIZE", 0, 0},
    {60, "BP_STAT_STORE_MATCHED_SPANS", 0, 0},
    {61, "BP_STAT_STORE_UNKNOWN_SPANS", 0, 0},
    {62, "BP_STAT_DISK_RESERVE", 0, 0},
    {63, "BP_STAT_INITIAL_SIZE_RESERVE", 0, 0},
    {64, "BP_STAT_TRUNCATE_COUNT", 0, 0},
    {65, "BP_STAT_CLUSTER_BODY_TRUNCATE_COUNT", 0, 0},
    {66, "BP_STAT_UNCLEAN_SHUTDOWN_COUNT", 0, 0},
    {67, "BP_STAT_FILTERED_BYTES", 0, 0},
    {68, "BP_STAT_FILTERED_BLOCKLETS", 0, 0},
    {69, "BP_STAT_FILTERED_BLOBS", 0, 0},
    {70, "BP_STAT_CLUSTER_CACHE_INDEX_HIT_COUNT", 0, 0},
    {71, "BP_STAT_OP_QUERY_ALL_BLOB_COUNT", 0, 0},
    {72, "BP_STAT_BLOB_HASH_COLLISION_COUNT", 0, 0},
    {73, "BP_STAT_BLOCKLET_HASH_COLLISION_COUNT", 0, 0},
    {74, "BP_STAT_CLUSTER_HEADER_RUN_READ_LENGTH", 0, 0},
    {75, "BP_STAT_CLUSTER_HEADER_RUN_WRITE_LENGTH", 0, 0},
    {76, "BP_STAT_SOURCE_REPLICATE_COUNT", 0, 0},
    {77, "BP_STAT_TARGET_REPLICATE_COUNT", 0, 0},
    {78, "BP_STAT_REPLICATION_RESENDS", 0, 0},
    {79, "BP_STAT_BUCKET_READ_FOUND_COUNT", 0, 0},
    {80, "BP_STAT_BUCKET_READ_NOT_FOUND_COUNT", 0, 0},
    {81, "BP_STAT_BUCKET_READ_OVERFLOW_COUNT", 0, 0},
    {82, "BP_STAT_BUCKET_READ_FULL_COUNT", 0, 0},
    {83, "BP_STAT_BUCKET_READ_ERROR_COUNT", 0, 0},
    {84, "BP_STAT_DELETED_BYTES", 0, 0},
    {85, "BP_STAT_DELETED_BLOCKLETS", 0, 0},
    {86, "BP_STAT_OP_COMPACT_COUNT", 0, 0},
    {87, "BP_STAT_COMPRESS_TOTAL_INPUT_BYTES", 0, 0},
    {88, "BP_STAT_COMPRESS_TOTAL_OUTPUT_BYTES", 0, 0},
    {89, "BP_STAT_COMPRESS_TOTAL_BLOCKLETS", 0, 0},
    {90, "BP_STAT_REMOTE_OPEN_COUNT", 0, 0},
    {91, "BP_STAT_REMOTE_SEEK_COUNT", 0, 0},
    {92, "BP_STAT_REMOTE_READ_COUNT", 0, 0},
    {93, "BP_STAT_REMOTE_READ_BYTES", 0, 0},
    {94, "BP_STAT_REMOTE_BODY_RANDOM_READ_COUNT", 0, 0},
    {95, "BP_STAT_STALE_ENTRIES_FOLLOWED", 0, 0},
    {96, "BP_STAT_STALE_ENTRIES_REMOVED", 0, 0},
    {97, "BP_STAT_CLUSTER_TABLE_HIT_COUNT", 0, 0},
    {98, "BP_STAT_CLUSTER_TABLE_READ_COUNT", 0, 0},
    {99, "BP_STAT_OP_VERIFY_CLUSTER_COUNT", 0, 0},
    {100, "BP_STAT_REMOTE_REQUEST_MESSAGE_PROCESS_COUNT", 0, 0},
    {101, "BP_STAT_LOCAL_REQUEST_MESSAGE_PROCESS_COUNT", 0, 0},
    {102, "BP_STAT_REPLICATE_BLOB_DATA_SENT_SIZE", 0, 0},
    {103, "BP_STAT_REPLICATE_BLOB_DATA_RECEIVED_SIZE", 0, 0},
    {104, "BP_STAT_REPLICATE_BLOCKLETS_SENT", 0, 0},
    {105, "BP_STAT_REPLICATE_BLOCKLETS_BY_HASH_SENT", 0, 0},
    {106, "BP_STAT_REPLICATE_BLOCKLETS_WITH_DATA_SENT", 0, 0},
    {107, "BP_STAT_REPLICATE_BLOCKLETS_DATA_SENT_SIZE", 0, 0},
    {108, "BP_STAT_REPLICATE_BLOCKLETS_RECEIVED", 0, 0},
    {109, "BP_STAT_REPLICATE_BLOCKLETS_BY_HASH_RECEIVED", 0, 0},
    {110, "BP_STAT_REPLICATE_BLOCKLETS_WITH_DATA_RECEIVED", 0, 0},
    {111, "BP_STAT_REPLICATE_BLOCKLETS_DATA_RECEIVED_SIZE", 0, 0},
    {112, "BP_STAT_UNIQUE_CLUSTERS_BIN_1_64", 0, 0},
    {113, "BP_STAT_UNIQUE_CLUSTERS_BIN_65_128", 0, 0},
    {114, "BP_STAT_UNIQUE_CLUSTERS_BIN_129_256", 0, 0},
    {115, "BP_STAT_UNIQUE_CLUSTERS_BIN_257_512", 0, 0},
    {116, "BP_STAT_UNIQUE_CLUSTERS_BIN_513_1024", 0, 0},
    {117, "BP_STAT_UNIQUE_CLUSTERS_BIN_1025_2048", 0, 0},
    {118, "BP_STAT_UNIQUE_CLUSTERS_BIN_2049_4096", 0, 0},
    {119, "BP_STAT_UNIQUE_CLUSTERS_BIN_4097_8192", 0, 0},
    {120, "BP_STAT_UNIQUE_CLUSTERS_BIN_8193_16384", 0, 0},
    {121, "BP_STAT_UNIQUE_CLUSTERS_BIN_16385_OR_MORE", 0, 0},
    {122, "BP_STAT_STORED_CLUSTER_NEW", 0, 0},
    {123, "BP_STAT_STORED_CLUSTER_EMPTY", 0, 0},
    {124, "BP_STAT_STORED_CLUSTER_NOT_EMPTY", 0, 0},
    {125, "BP_STAT_CLUSTER_Q_READ_BODY_TOTAL", 0, 0},
    {126, "BP_STAT_CLUSTER_Q_READ_HEADERS_TOTAL", 0, 0},
    {127, "BP_STAT_CLUSTER_Q_READ_RANDOM_TOTAL", 0, 0},
    {128, "BP_STAT_CLUSTER_Q_TRUNCATE_BODY_TOTAL", 0, 0},
    {129, "BP_STAT_CLUSTER_Q_UNALLOCATE_BODY_TOTAL", 0, 0},
    {130, "BP_STAT_CLUSTER_Q_WRITE_BODY_TOTAL", 0, 0},
    {131, "BP_STAT_CLUSTER_Q_READ_BODY_PIGGYBACK", 0, 0},
    {132, "BP_STAT_CLUSTER_Q_READ_HEADERS_PIGGYBACK", 0, 0},
    {133, "BP_STAT_CLUSTER_Q_READ_RANDOM_PIGGYBACK", 0, 0},
    {134, "BP_STAT_CLUSTER_Q_TRUNCATE_BODY_PIGGYBACK", 0, 0},
    {135, "BP_STAT_CLUSTER_Q_UNALLOCATE_BODY_PIGGYBACK", 0, 0},
    {136, "BP_STAT_CLUSTER_Q_WRITE_BODY_PIGGYBACK", 0, 0},
    {137, "BP_STAT_DATA_BLOBS_FULL_BLOCKLET_HASHES", 0, 0},
    {138, "BP_STAT_BUDGET_DENIED_CLUSTER_HEADER_READ", 0, 0},
    {139, "BP_STAT_BUDGET_DENIED_INDEX_BUCKET_READ", 0, 0},
    {140, "BP_STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE", 0, 0},
    {141, "BP_STAT_BUDGET_LIMITED_BYTES", 0, 0},
    {142, "BP_STAT_BUDGET_LIMITED_BLOCKLETS", 0, 0},
    {143, "BP_STAT_CLUSTER_CACHE2_READ_COUNT", 0, 0},
    {144, "BP_STAT_CLUSTER_CACHE2_WRITE_COUNT", 0, 0},
    {145, "BP_STAT_CLUSTER_CACHE2_BLOCK_COUNT", 0, 0},
    {146, "BP_STAT_CLUSTER_HEADER_REREAD_COUNT", 0, 0},
    {147, "BP_STAT_CLUSTER_HEADER_RUN_REREAD_COUNT", 0, 0},
    {148, "BP_STAT_CLUSTER_HEADER_REWRITE_COUNT", 0, 0},
    {149, "BP_STAT_CLUSTER_HEADER_LOG_GUARD_COUNT", 0, 0},
    {150, "BP_STAT_CLUSTER_HEADER_LOG_CRITICAL_COUNT", 0, 0},
    {151, "BP_STAT_CLUSTER_HEADER_LOG_WAIT_COUNT", 0, 0},
    {152, "BP_STAT_CLUSTER_HEADER_LOG_ROLLOVER_COUNT", 0, 0},
    {153, "BP_STAT_ALLOC_NEW_COUNT", 0, 0},
    {154, "BP_STAT_ALLOC_EXISTING_COUNT", 0, 0},
    {155, "BP_STAT_UNALLOC_COUNT", 0, 0},
    {156, "BP_STAT_BULK_ALLOC_COUNT", 0, 0},
    {157, "BP_STAT_BULK_ALLOC_FILES_COUNT", 0, 0},
    {158, "BP_STAT_UNALLOC_BYTES", 0, 0},
    {159, "BP_STAT_ALLOC_BYTES", 0, 0},
    {160, "BP_STAT_UNUSED_ALLOC_BYTES", 0, 0},
    {161, "BP_STAT_BUDGET_DENIED_INDEX_LOOKUP", 0, 0},
    {162, "BP_STAT_BUDGET_LIMITED_BLOBS", 0, 0},
    {163, "BP_STAT_CHECKOUT_THIN_SUCCESS", 0, 0},
    {164, "BP_STAT_CHECKOUT_THIN_MATCH", 0, 0},
    {165, "BP_STAT_CHECKOUT_THIN_NOT_THIN", 0, 0},
    {166, "BP_STAT_CHECKOUT_THIN_COLLISION", 0, 0},
    {167, "BP_STAT_CHECKOUT_THIN_ERROR", 0, 0},
    {168, "BP_STAT_REFERENCE_JOURNAL_SYNC_COUNT", 0, 0},
    {169, "BP_STAT_REFERENCE_JOURNAL_WRITE_COUNT", 0, 0},
    {170, "BP_STAT_REFERENCE_JOURNAL_WRITTEN_BLOCK_COUNT", 0, 0},
    {171, "BP_STAT_REFERENCE_JOURNAL_FULL_BLOCK_COUNT", 0, 0},
    {172, "BP_STAT_REFERENCE_JOURNAL_USE_COUNT", 0, 0},
    {173, "BP_STAT_REFERENCE_JOURNAL_FORCED_MERGE_COUNT", 0, 0},
    {174, "BP_STAT_REFERENCE_JOURNAL_FORCED_THRESHOLD_WRITE_COUNT", 0, 0},
    {175, "BP_STAT_REFERENCE_JOURNAL_ROLLOVER_COUNT", 0, 0},
    {176, "BP_STAT_REFERENCE_JOURNAL_PENDING_REMOVAL_COUNT", 0, 0},
    {177, "BP_STAT_REFERENCE_JOURNAL_FULL_CLUSTER_COUNT", 0, 0},
    {178, "BP_STAT_FRAGMENTATION", 22, 10},
    {398, "BP_STAT_FRAGMENTATION_SUMMARY", 10, 0},
    {408, "BP_STAT_FRAGMENTATION_SUM_CLUSTER_COUNT", 0, 0},
    {409, "BP_STAT_BLOB_SIZE", 22, 0},
    {431, "BP_STAT_COMPRESS_INPUT_BYTES", 0, 0},
    {432, "BP_STAT_COMPRESS_OUTPUT_BYTES", 0, 0},
    {433, "BP_STAT_COMPRESS_BLOCKLETS", 0, 0},
    {434, "BP_STAT_SERIALISED_PRE_DATA_BYTES", 0, 0},
    {435, "BP_STAT_SERIALISED_POST_DATA_BYTES", 0, 0},
    {436, "BP_STAT_BLOB_NON_LINEAR_SEGMENT_BYTES", 0, 0},
    {437, "BP_STAT_BLOB_NON_LINEAR_SEGMENT_COUNT", 0, 0},
    {438, "BP_STAT_CLUSTER_TABLE_DISK_READ_COUNT", 0, 0},
    {439, "BP_STAT_CLUSTER_TABLE_DISK_WRITE_COUNT", 0, 0},
    {440, "BP_STAT_CLUSTER_TABLE_DISK_FLUSH_COUNT", 0, 0},
    {441, "BP_STAT_RESURRECTED_BLOCKLETS", 0, 0},
    {442, "BP_STAT_CLUSTER_COMPACT_COUNT", 0, 0},
    {443, "BP_STAT_NEGATIVE_COUNT", 0, 0},
    {444, "BP_STAT_CLUSTER_QUEUE_FULL_COUNT", 0, 0},
    {445, "BP_STAT_CLUSTER_QUEUE_CONFLICT_COUNT", 0, 0},
    {446, "BP_STAT_DELETED_CLUSTERS", 0, 0},
    {447, "BP_STAT_QUARANTINE_DISK", 0, 0},
    {448, "BP_STAT_CLUSTER_COMPACTED_REUSE_COUNT", 0, 0},
    {449, "BP_STAT_VERIFY_SCRUB_CLUSTERS_FAST_COUNT", 0, 0},
    {450, "BP_STAT_WORK_ENTRY_EXECUTION_BLOCK_COUNT", 0, 0},
    {451, "BP_STAT_WORK_ENTRY_STATUS_SET_CONTINUE_COUNT", 0, 0},
    {452, "BP_STAT_VERIFY_SCRUB_BLOBS_FAST_COUNT", 0, 0},
    {453, "BP_STAT_CLUSTER_BODY_CACHE_GET_BLOCKLET_REQUESTS", 0, 0},
    {454, "BP_STAT_CLUSTER_BODY_CACHE_GET_BLOCKLET_HITS", 0, 0},
    {455, "BP_STAT_BLOB_STITCH_COUNT", 8, 0},
    {463, "BP_STAT_BLOB_STITCH_TIME", 16, 0},
    {479, "BP_STAT_BLOB_STITCH_COUNT", 0, 0},
    {480, "BP_STAT_BLOB_STITCH_DEFERRED_COUNT", 0, 0},
    {481, "BP_STAT_BLOB_STITCH_SOURCE_OPEN_COUNT", 0, 0},
    {482, "BP_STAT_CLUSTER_QUEUE_NON_BLOCKING_HEADER_QUEUED", 0, 0},
    {483, "BP_STAT_CLUSTER_QUEUE_NON_BLOCKING_HEADER_NOT_QUEUED", 0, 0},
    {484, "BP_STAT_CLUSTER_QUEUE_NON_BLOCKING_BODY_QUEUED", 0, 0},
    {485, "BP_STAT_CLUSTER_QUEUE_NON_BLOCKING_BODY_NOT_QUEUED", 0, 0},
    {486, "BP_STAT_CLUSTER_Q_WRITE_HEADER_TOTAL", 0, 0},
    {487, "BP_STAT_CLUSTER_Q_WRITE_HEADER_PIGGYBACK", 0, 0},
    {488, "BP_STAT_CLUSTER_Q_DELETE_TEMPORARY_BODY_TOTAL", 0, 0},
    {489, "BP_STAT_CLUSTER_Q_SHRINK_ALLOCATE_BODY_TOTAL", 0, 0},
    {490, "BP_STAT_CLUSTER_Q_SHRINK_ALLOCATE_WRITE_TOTAL", 0, 0},
    {491, "BP_STAT_BLOB_STITCH_SOURCE_CACHE_HIT_COUNT", 0, 0},
    {492, "BP_STAT_CLUSTER_BODY_S3_PUT", 0, 0},
    {493, "BP_STAT_CLUSTER_BODY_S3_GET", 0, 0},
    {494, "BP_STAT_CLUSTER_BODY_S3_DELETE", 0, 0},
    {495, "BP_STAT_CLUSTER_BODY_S3_STUB_REBUILD", 0, 0},
    {496, "BP_STAT_CLUSTER_HEADER_LOG_CRITICAL_LIMIT_COUNT", 0, 0},
    {497, "BP_STAT_CLUSTER_REUSE_REFERENCED", 16, 0},
    {513, "BP_STAT_CLUSTER_REUSE_TRUNCATE", 16, 0},
    {529, "BP_STAT_CLUSTER_REUSE_ALLOC_COUNT", 0, 0},
    {530, "BP_STAT_CLUSTER_USAGE_REFERENCED", 16, 0},
    {546, "BP_STAT_CLUSTER_USAGE_REFERENCED_UPDATE_COUNT", 0, 0},
    {547, "BP_STAT_CLUSTER_USAGE_TRUNCATED", 16, 0},
    {563, "BP_STAT_CLUSTER_USAGE_TRUNCATED_UPDATE_COUNT", 0, 0},
    {564, "BP_STAT_CLUSTER_USAGE_SERIALSED", 16, 0},
    {580, "BP_STAT_CLUSTER_USAGE_SERIALISED_UPDATE_COUNT", 0, 0},
    {581, "BP_STAT_LIBERATE_BLOBS_PROCESSED", 0, 0},
    {582, "BP_STAT_LIBERATE_CLUSTERS_PROCESSED", 0, 0},
    {583, "BP_STAT_LIBERATE_CLUSTERS_MODIFIED", 0, 0},
    {584, "BP_STAT_LIBERATE_BYTES_LIBERATED", 0, 0},
    {585, "BP_STAT_BLOB_TREE_DISK_HEAP_READS", 0, 0},
    {586, "BP_STAT_BLOB_TREE_DISK_HEAP_WRITES", 0, 0},
    {587, "BP_STAT_CLUSTER_QUEUE_ACTIVE_THREADS", 0, 0},
    {588, "BP_STAT_CLUSTER_QUEUE_WAITERS", 0, 0},
    {589, "BP_STAT_CLUSTER_QUEUE_BYTES", 0, 0},
    {590, "BP_STAT_HIGHEST_CLUSTER_NUMBER", 0, 0},
    {591, "BP_STAT_LIBERATE_BLOB_BUFFER_HIT_COUNT", 0, 0},
    {592, "BP_STAT_LIBERATE_BLOB_BUFFER_BYTES_COPIED", 0, 0},
    {593, "BP_STAT_LIBERATE_BLOB_BUFFER_BYTES_BUFFERED", 0, 0},
    {594, nullptr, 0, 0},
};
// Leaves out the closing row with the null name, so loops up to this count never format a null
// pointer.
const size_t bp_statistics_row_count = sizeof(bp_statistics_rows) / sizeof(bp_statistics_rows[0]) - 1;

namespace {

// The counters whose movement decides whether a save is due: input bytes, data bytes, disk and
// deleted bytes. Their order matches the slots of the saved array, so both must change together.
constexpr uint32_t kWatched[4] = {0, 3, 57, 84};

// Number of counters a row covers. A plain row has 1, a row with one dimension has dim1, and the
// fragmentation row has 22 * 10 = 220.
uint32_t row_span(const bp_statistics_row &r) {
    return r.dim1 == 0 ? 1 : uint32_t(r.dim1) * uint32_t(r.dim2 == 0 ? 1 : r.dim2);
}

// Bounds each caller's index by the built-in count, even when a loaded file has made the arrays
// longer. The extra counters can thus be carried from file to file but not read or changed by
// number. Callers stop on false, so an array is not indexed out of range if the failure macro
// returns.
bool valid_id(uint32_t n) {
    if (n < BP_STAT_COUNT) return true;
    ML_FAIL("Invalid statistic %d", int(n));
    return false;
}

// For log messages, which need some text even for a number that has no row. The buffer must hold
// BP_STATISTICS_NAME_SIZE characters.
void name_or_unknown(uint32_t n, char *buffer) {
    if (!bp_statistics_get_name(n, buffer)) snprintf(buffer, BP_STATISTICS_NAME_SIZE, "(unknown stat %lu)", (unsigned long)n);
}

// Overwrites the pointers without freeing what they held, so it is meant for an object that has no
// arrays yet. The explicit stores are needed because a plain new leaves such atomics without a set
// value before C++20.
void make_arrays(bp_statistics_t *s, uint32_t count) {
    s->counters = new bp_statistics_counter[count];
    for (uint32_t i = 0; i < count; i++) s->counters[i].value.store(0, std::memory_order_relaxed);
    // One bit per counter, rounded up to whole words: 594 counters need (594 + 63) / 64 = 10
    // words.
    size_t words = (count + 63) / 64;
    s->negative_reported = new std::atomic<uint64_t>[words];
    for (size_t i = 0; i < words; i++) s->negative_reported[i].store(0, std::memory_order_relaxed);
    s->count = count;
}

void free_arrays(bp_statistics_t *s) {
    delete[] s->counters;
    delete[] s->negative_reported;
    s->counters = nullptr;
    s->negative_reported = nullptr;
}

// Makes the current values the baseline from which the next due save is measured.
void refresh_saved(bp_statistics_t *s) {
    for (int i = 0; i < 4; i++) s->saved[i].store(s->counters[kWatched[i]].value.load(std::memory_order_relaxed));
}

// The core of every update. count_transition: a move from non-negative to
// negative adds 1 to NEGATIVE_COUNT.
void add_one(bp_statistics_t *s, ml_log *log, uint32_t n, int64_t amount, bool count_transition) {
    // The fetch_add returns the value before this thread's own addition, so the result is worked
    // out from it rather than read again; a second load could include other threads' additions and
    // miss or invent a crossing. The unsigned sum wraps on overflow, as the atomic addition does,
    // where a signed sum would be undefined.
    int64_t before = int64_t(uint64_t(s->counters[n].value.fetch_add(amount, std::memory_order_relaxed)));
    int64_t after = int64_t(uint64_t(before) + uint64_t(amount));
    if (after >= 0) return;
    if (log) {
        // The bit remembers that this counter has been reported, so one that stays negative does
        // not fill the log with a line per update. It is set just when there is a log, so a call
        // without one leaves the report to a later call.
        uint64_t bit = uint64_t(1) << (n % 64);
        std::atomic<uint64_t> &word = s->negative_reported[n / 64];
        if (!(word.load(std::memory_order_relaxed) & bit)) {
            word.fetch_or(bit, std::memory_order_relaxed);
            char name[BP_STATISTICS_NAME_SIZE];
            name_or_unknown(n, name);
            ML_LOG(log, ml_log_level::Information,
                   "Statistic field %s has become negative when adding %li; the result was %li.", name, (long)amount,
                   (long)after);
        }
    }
    // Counts the crossing, not each update below zero: going 2, -1, -4 adds 1. The counter of
    // crossings is left out, so that it does not count itself.
    if (count_transition && before >= 0 && n != BP_STAT_NEGATIVE_COUNT)
        s->counters[BP_STAT_NEGATIVE_COUNT].value.fetch_add(1, std::memory_order_relaxed);
}

// The flag is written only when it changes, so threads updating counters
// share its cache line without writing it.
void touched(bp_statistics_t *s) {
    if (!s->changed.load(std::memory_order_relaxed)) s->changed.store(1, std::memory_order_relaxed);
}

}  // namespace

// Compares the marks at both ends of the object, which catches a wrong pointer or an overwritten
// object before its arrays are used.
void bp_statistics_check(const bp_statistics_t *s) {
    if (!s) {
        ML_FAIL("Pointer is NULL.");
        return;
    }
    ML_ASSERT(s->magic1 == BP_STATISTICS_MAGIC1, "Mag1.");
    ML_ASSERT(s->magic2 == BP_STATISTICS_MAGIC2, "Mag2.");
}

// The baselines start at 0 like the counters, so a new object is neither changed nor due for
// saving.
bp_statistics_t *bp_statistics_create() {
    bp_statistics_t *s = new bp_statistics_t();
    s->magic1 = BP_STATISTICS_MAGIC1;
    s->magic2 = BP_STATISTICS_MAGIC2;
    make_arrays(s, BP_STAT_COUNT);
    s->changed.store(0);
    for (auto &v : s->saved) v.store(0);
    return s;
}

// Accepts null. The check comes before the arrays are freed, so a pointer to something else is
// reported before its fields are passed to delete.
void bp_statistics_destroy(bp_statistics_t *s) {
    if (!s) return;
    bp_statistics_check(s);
    free_arrays(s);
    s->magic1 = BP_STATISTICS_DEAD1;
    s->magic2 = BP_STATISTICS_DEAD2;
    delete s;
}

// Returns a separate object that the caller must destroy. The counters are loaded one after
// another while other threads may go on updating, so related counters can differ by updates in
// flight. Counters beyond the built-in count are not taken over.
bp_statistics_t *bp_statistics_snapshot(const bp_statistics_t *s) {
    bp_statistics_check(s);
    bp_statistics_t *copy = bp_statistics_create();
    for (uint32_t i = 0; i < BP_STAT_COUNT; i++) {
        int64_t v = s->counters[i].value.load(std::memory_order_relaxed);
        // A negative value is shown as 0 in the copy; the source keeps its own value, so later
        // additions there still balance.
        copy->counters[i].value.store(v < 0 ? 0 : v, std::memory_order_relaxed);
    }
    // Marks the copy as changed, since its values have not been written to a file.
    copy->changed.store(1);
    return copy;
}

// Can exceed the built-in count after loading a file with more counters; the file size follows
// from this number.
uint32_t bp_statistics_count(const bp_statistics_t *s) {
    bp_statistics_check(s);
    return s->count;
}

int64_t bp_statistics_get(const bp_statistics_t *s, uint32_t n) {
    if (!valid_id(n)) return 0;
    return s->counters[n].value.load(std::memory_order_relaxed);
}

int64_t bp_statistics_get_max(const bp_statistics_t *s, uint32_t n, int64_t value) {
    int64_t v = bp_statistics_get(s, n);
    return v > value ? v : value;
}

// Finds the row that covers n and derives the subscripts from the distance to its first counter.
// For 210 the row starts at 178 and is 10 wide, so the distance 32 gives
// BP_STAT_FRAGMENTATION[3][2]. A number outside the table leaves an empty string and returns
// false.
bool bp_statistics_get_name(uint32_t n, char *buffer) {
    buffer[0] = '\0';
    for (size_t i = 0; i < bp_statistics_row_count; i++) {
        const bp_statistics_row &r = bp_statistics_rows[i];
        uint32_t first = uint32_t(r.first);
        if (n < first || n >= first + row_span(r)) continue;
        int written;
        if (r.dim1 == 0)
            written = snprintf(buffer, BP_STATISTICS_NAME_SIZE, "%s", r.name);
        else if (r.dim2 == 0)
            written = snprintf(buffer, BP_STATISTICS_NAME_SIZE, "%s[%i]", r.name, int(n - first));
        else
            written = snprintf(buffer, BP_STATISTICS_NAME_SIZE, "%s[%i][%d]", r.name, int((n - first) / uint32_t(r.dim2)),
                               int((n - first) % uint32_t(r.dim2)));
        // Since snprintf returns the length the whole text would have had, a value at or above the
        // buffer size means the name was cut. Returning false keeps a cut name from matching
        // another in a lookup.
        if (written < 0 || size_t(written) >= BP_STATISTICS_NAME_SIZE) {
            ML_FAIL("Statistic name too long: %s", r.name);
            return false;
        }
        return true;
    }
    return false;
}

// Builds every counter's name in turn and compares without regard to case, so subscripts belong to
// the name. BP_STAT_BLOB_STITCH_COUNT is counter 479, while BP_STAT_BLOB_STITCH_COUNT[0] is 455.
// The built-in count, which is not a valid number, stands for not found, including a null name.
uint32_t bp_statistics_find_by_name(const char *name) {
    if (!name) return BP_STAT_COUNT;
    char buffer[BP_STATISTICS_NAME_SIZE];
    for (uint32_t n = 0; n < BP_STAT_COUNT; n++)
        if (bp_statistics_get_name(n, buffer) && strcasecmp(buffer, name) == 0) return n;
    return BP_STAT_COUNT;
}

// Measures the names as they are printed, subscripts included, so it is not the longest entry of
// the table.
size_t bp_statistics_longest_name() {
    size_t longest = 0;
    char buffer[BP_STATISTICS_NAME_SIZE];
    for (uint32_t n = 0; n < BP_STAT_COUNT; n++)
        if (bp_statistics_get_name(n, buffer) && strlen(buffer) > longest) longest = strlen(buffer);
    return longest;
}

// ----- file -----

size_t bp_statistics_serialised_size(const bp_statistics_t *s) {
    // The size is 4 bytes of count, 8 per counter and 16 of digest; 594 counters make 4772 bytes.
    bp_statistics_check(s);
    return 8 * size_t(s->count) + 20;
}

// Writes the count and the counters with the lowest byte first by shifting, so the image is the
// same on any host. The returned rope belongs to the caller, who must destroy it.
rope *bp_statistics_serialise(const bp_statistics_t *s) {
    size_t size = bp_statistics_serialised_size(s);
    std::vector<uint8_t> image(size);
    uint32_t count = s->count;
    for (int i = 0; i < 4; i++) image[i] = uint8_t(count >> (8 * i));
    for (uint32_t n = 0; n < count; n++) {
        uint64_t v = uint64_t(s->counters[n].value.load(std::memory_order_relaxed));
        for (int i = 0; i < 8; i++) image[4 + 8 * n + i] = uint8_t(v >> (8 * i));
    }
    // The digest is taken last, over all bytes before the final 16, because it has to cover the
    // finished count and values.
    signature_t *md5 = sg_create(9);
    sg_digest(md5, image.data(), size - 16, image.data() + size - 16);
    sg_destroy(md5);
    return rope_create_bytes(image.data(), size);
}

// Attaches the same image a save would write. The rope is destroyed whether or not the attachment
// fails, and the error, if any, goes to the caller.
ml_error_stack *bp_statistics_quarantine(const bp_statistics_t *s, ml_quarantine_event *event, ml_log *log) {
    rope *image = bp_statistics_serialise(s);
    ml_error_stack *e = ml_quarantine_event_attach(event, log, nullptr, "serialized statistics", rope_data(image),
                                                   rope_length(image));
    rope_destroy(image);
    return e;
}

// Writes regardless of the changed flag; callers who want fewer writes use the variant that looks
// at the watched counters first.
ml_error_stack *bp_statistics_save(bp_statistics_t *s, ml_log *log, const char *path) {
    bp_statistics_check(s);
    // The save counts its own open, write and bytes before the image is made, so the file already
    // includes them. Counted afterwards, they would be lost from the file until the next save.
    add_one(s, log, BP_STAT_OPEN_COUNT, 1, true);
    add_one(s, log, BP_STAT_WRITE_COUNT, 1, true);
    add_one(s, log, BP_STAT_WRITE_BYTES, 8 * int64_t(s->count), true);
    // Replaced whole (temporary name, sync, rename): a crash mid-save keeps
    // the previous counters instead of a torn file that resets them all.
    // The image is taken under the same lock as its write, so that saves
    // reach the file in the order of their images and an older one never
    // replaces a newer one.
    static std::mutex saving;
    ml_error_stack *e = nullptr;
    {
        std::lock_guard<std::mutex> hold(saving);
        rope *image = bp_statistics_serialise(s);
        e = bp_admin_file_save(nullptr, log, path, rope_data(image), rope_length(image));
        rope_destroy(image);
    }
    // Returns before the flag is cleared and the baselines are moved, since the counters have not
    // reached the file.
    if (e) {
        ml_error_stack_push(e, "Error writing statistics file.");
        ml_error_stack_set_code(e, BP_ERROR_IO);
        return e;
    }
    s->changed.store(0);
    refresh_saved(s);
    return nullptr;
}

// Saves when a watched counter has moved by more than 0x3FFFFFFF, 1073741823, in either direction
// since the baseline. A move of 1073741823 is not enough; one of 1073741824, 1 GiB, is. Smaller
// moves return success without writing, so this may be called often.
ml_error_stack *bp_statistics_save_if_changed(bp_statistics_t *s, ml_log *log, const char *path) {
    bp_statistics_check(s);
    bool due = false;
    for (int i = 0; i < 4; i++) {
        // The difference of two 64-bit values may not fit in 64 bits, for example when one is
        // large and the other negative, so it is taken in 128 bits.
        __int128 d = __int128(s->counters[kWatched[i]].value.load()) - s->saved[i].load();
        if (d > 0x3FFFFFFF || d < -0x3FFFFFFF) due = true;
    }
    if (!due) return nullptr;
    // Moving the baselines before the write lets another thread that checks during the save see
    // small differences, so it does not start a second one.
    refresh_saved(s);
    return bp_statistics_save(s, log, path);
}

// Clears the counters a file added beyond the built-in ones too, but keeps the array length. The
// baselines stay, so a large watched counter falling to 0 can make the next conditional save due.
// Counters already reported as negative stay marked as reported.
void bp_statistics_reset(bp_statistics_t *s) {
    bp_statistics_check(s);
    for (uint32_t n = 0; n < s->count; n++) s->counters[n].value.store(0, std::memory_order_relaxed);
    s->changed.store(0);
}

bool bp_statistics_is_changed(const bp_statistics_t *s) {
    bp_statistics_check(s);
    return s->changed.load() != 0;
}

// Checks the size, then the digest, and takes over values after both have passed. The order
// matters: the digest position and the loop over the values rely on the size check. No other
// thread may use the object meanwhile, because its arrays can be replaced.
void bp_statistics_load_image(bp_statistics_t *s, ml_log *log, const uint8_t *data, size_t size) {
    bp_statistics_check(s);
    uint32_t n = size >= 4 ? uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24 : 0;
    // The count is widened before the multiplication, as a damaged count such as 0xFFFFFFFF would
    // wrap in 32 bits and pass. A size below 4 gives a count of 0 and is caught by the first half
    // of the test. Bytes beyond the needed size are accepted, with the digest still taken from the
    // end.
    if (size < 20 || uint64_t(n) * 8 + 20 > size) {
        if (log) ML_LOG(log, ml_log_level::Warning, "The statistics file is too small. Resetting statistics...");
        return;
    }
    // Passing false here and in the loop below leaves the count of crossings as the file holds it:
    // a counter saved as negative is not a new crossing.
    add_one(s, log, BP_STAT_OPEN_COUNT, 1, false);
    add_one(s, log, BP_STAT_READ_COUNT, 1, false);
    add_one(s, log, BP_STAT_READ_BYTES, int64_t(size), false);
    uint8_t digest[16];
    signature_t *md5 = sg_create(9);
    sg_digest(md5, data, size - 16, digest);
    sg_destroy(md5);
    if (memcmp(digest, data + size - 16, 16) != 0) {
        if (log) ML_LOG(log, ml_log_level::Warning, "Statistics file checksum mismatch. Resetting statistics...");
        // Also removes the open and read just counted, so a damaged file leaves the counters at
        // zero.
        bp_statistics_reset(s);
        return;
    }
    if (n > s->count) {
        // Counters of a newer program survive a load and a later save.
        bp_statistics_t grown;
        // The larger arrays are filled before the old ones are freed, because the loop still reads
        // them. The new slots start at 0 and get their values below. The reported bits start
        // afresh, as they are not carried over.
        make_arrays(&grown, n);
        for (uint32_t i = 0; i < s->count; i++) grown.counters[i].value.store(s->counters[i].value.load());
        free_arrays(s);
        s->counters = grown.counters;
        s->negative_reported = grown.negative_reported;
        s->count = n;
    }
    // Adds rather than stores, so counts made before the load are kept: 2 opens in memory and 7 in
    // the file give 9. Loading the same file twice would therefore count it twice.
    for (uint32_t i = 0; i < n; i++) {
        uint64_t v = 0;
        for (int b = 0; b < 8; b++) v |= uint64_t(data[4 + 8 * size_t(i) + b]) << (8 * b);
        add_one(s, log, i, int64_t(v), false);
    }
    // When the file holds fewer counters than the object, the next save makes it longer, and the
    // disk counter takes the growth now. A file of 590 counters has 4740 bytes, one of 594 has
    // 4772, so 32 are added.
    size_t saved_size = 8 * size_t(s->count) + 20;
    if (size < saved_size) add_one(s, log, BP_STAT_DISK, int64_t(saved_size - size), false);
    // The loaded state becomes the baseline. This comes after the additions above, which would
    // otherwise look like activity since the last save.
    s->changed.store(0);
    refresh_saved(s);
}

// The file is read into a buffer of BP_STATISTICS_FILE_MAX bytes, which bounds what is loaded.
ml_error_stack *bp_statistics_load(bp_statistics_t *s, ml_log *log, const char *path) {
    bp_statistics_check(s);
    std::vector<uint8_t> buffer(BP_STATISTICS_FILE_MAX);
    int64_t count = 0;
    ml_error_stack *e = file_load(path, buffer.size(), 0, buffer.data(), &count);
    if (e) {
        // A missing file is normal for a pool without saved statistics, so its error is destroyed
        // and success returned. Other errors pass to the caller, who then owns them.
        if (ml_error_stack_code(e) == ML_ERROR_NOT_FOUND) {
            ml_error_stack_destroy(e);
            if (log) ML_LOG(log, ml_log_level::Warning, "The statistics file is missing. Resetting statistics...");
            return nullptr;
        }
        return e;
    }
    bp_statistics_load_image(s, log, buffer.data(), count > 0 ? size_t(count) : 0);
    return nullptr;
}

// ----- updates -----

void bp_statistics_set(bp_statistics_t *s, ml_log *log, uint32_t n, int64_t value) {
    if (!valid_id(n)) return;
    // A direct set cannot leave a counter negative, unlike an addition, which may do so for a
    // while when updates arrive out of order. The backtrace is logged with the message because the
    // counter's name alone does not tell which caller passed the value.
    if (value < 0) {
        if (log) {
            char name[BP_STATISTICS_NAME_SIZE];
            name_or_unknown(n, name);
            ml_log_backtrace(log, ml_log_level::Information);
            ML_LOG(log, ml_log_level::Information,
                   "Statistic field %s has been clipped to 0 when attempting to set it to negative value %li.", name,
                   (long)value);
        }
        value = 0;
    }
    s->counters[n].value.store(value, std::memory_order_relaxed);
    touched(s);
}

// The three groups of 16 counters that follow cluster usage; other groups would be overrun or
// mixed up by the functions that rely on this test.
static bool usage_group(uint32_t group) {
    return group == BP_STAT_CLUSTER_USAGE_REFERENCED || group == BP_STAT_CLUSTER_USAGE_TRUNCATED ||
           group == BP_STAT_CLUSTER_USAGE_SERIALSED;
}

// Gives all 16 buckets the same value. The group must be checked first: any other number would
// make the loop write into 16 neighbouring counters that have nothing to do with usage.
void bp_statistics_set_cluster_usage_group(bp_statistics_t *s, ml_log *log, uint32_t group, int64_t value) {
    if (!usage_group(group)) {
        ML_FAIL("Illegal cluster usage statistics group %u.", group);
        return;
    }
    for (uint32_t i = 0; i < 16; i++) bp_statistics_set(s, log, group + i, value);
}

void bp_statistics_add(bp_statistics_t *s, ml_log *log, uint32_t n, int64_t amount) {
    if (!valid_id(n)) return;
    add_one(s, log, n, amount, true);
    touched(s);
}

void bp_statistics_subtract(bp_statistics_t *s, ml_log *log, uint32_t n, int64_t amount) {
    // Negates in unsigned arithmetic, since negating the smallest 64-bit value is undefined when
    // signed. Subtraction thus shares the negative check and the changed flag with addition.
    bp_statistics_add(s, log, n, int64_t(0 - uint64_t(amount)));
}

// Checks all numbers before the first addition, so one bad pair leaves every counter as it was.
// The additions themselves are separate atomic steps, and a reader may see some of them without
// the rest. A number given twice is added twice.
void bp_statistics_add_pairs(bp_statistics_t *s, ml_log *log, const bp_statistics_pair *pairs, size_t count) {
    for (size_t i = 0; i < count; i++)
        if (!valid_id(pairs[i].id)) return;
    for (size_t i = 0; i < count; i++) add_one(s, log, pairs[i].id, pairs[i].amount, true);
    touched(s);
}

// This and the longer forms below pack their arguments into pairs, so they too apply either all
// the updates or none when a number is invalid.
void bp_statistics_add2(bp_statistics_t *s, ml_log *log, uint32_t n1, int64_t a1, uint32_t n2, int64_t a2) {
    const bp_statistics_pair p[] = {{n1, a1}, {n2, a2}};
    bp_statistics_add_pairs(s, log, p, 2);
}
void bp_statistics_add3(bp_statistics_t *s, ml_log *log, uint32_t n1, int64_t a1, uint32_t n2, int64_t a2, uint32_t n3,
                        int64_t a3) {
    const bp_statistics_pair p[] = {{n1, a1}, {n2, a2}, {n3, a3}};
    bp_statistics_add_pairs(s, log, p, 3);
}
void bp_statistics_add4(bp_statistics_t *s, ml_log *log, uint32_t n1, int64_t a1, uint32_t n2, int64_t a2, uint32_t n3,
                        int64_t a3, uint32_t n4, int64_t a4) {
    const bp_statistics_pair p[] = {{n1, a1}, {n2, a2}, {n3, a3}, {n4, a4}};
    bp_statistics_add_pairs(s, log, p, 4);
}
void bp_statistics_add5(bp_statistics_t *s, ml_log *log, uint32_t n1, int64_t a1, uint32_t n2, int64_t a2, uint32_t n3,
                        int64_t a3, uint32_t n4, int64_t a4, uint32_t n5, int64_t a5) {
    const bp_statistics_pair p[] = {{n1, a1}, {n2, a2}, {n3, a3}, {n4, a4}, {n5, a5}};
    bp_statistics_add_pairs(s, log, p, 5);
}
void bp_statistics_add6(bp_statistics_t *s, ml_log *log, uint32_t n1, int64_t a1, uint32_t n2, int64_t a2, uint32_t n3,
                        int64_t a3, uint32_t n4, int64_t a4, uint32_t n5, int64_t a5, uint32_t n6, int64_t a6) {
    const bp_statistics_pair p[] = {{n1, a1}, {n2, a2}, {n3, a3}, {n4, a4}, {n5, a5}, {n6, a6}};
    bp_statistics_add_pairs(s, log, p, 6);
}

// Serves both signs. The first loop finds the length and checks the numbers, so a bad one drops
// the whole list before anything is added.
static void add_list(bp_statistics_t *s, ml_log *log, const bp_statistics_pair *list, bool negate) {
    size_t count = 0;
    // The list must end with a pair whose number is the built-in count and whose amount is 0;
    // without that entry the loop would read past the array.
    while (list[count].id != BP_STAT_COUNT) {
        if (!valid_id(list[count].id)) return;
        count++;
    }
    ML_ASSERT(list[count].amount == 0, "Terminating value should be 0.");
    for (size_t i = 0; i < count; i++)
        add_one(s, log, list[i].id, negate ? int64_t(0 - uint64_t(list[i].amount)) : list[i].amount, true);
    touched(s);
}

void bp_statistics_add_list(bp_statistics_t *s, ml_log *log, const bp_statistics_pair *list) { add_list(s, log, list, false); }
void bp_statistics_subtract_list(bp_statistics_t *s, ml_log *log, const bp_statistics_pair *list) {
    add_list(s, log, list, true);
}

// Picks one of 16 counters by whole MiB, with 15 MiB and more sharing the last. For a group
// starting at 530, 3.5 MiB falls into 533 and 40 MiB into 545. An illegal group is returned
// unchanged.
uint32_t bp_statistics_bucketed_counter(uint32_t group, uint64_t bytes) {
    if (group != BP_STAT_CLUSTER_REUSE_REFERENCED && group != BP_STAT_CLUSTER_REUSE_TRUNCATE && !usage_group(group)) {
        ML_FAIL("Illegal cluster reuse and usage statistics group %u.", group);
        return group;
    }
    uint64_t element = bytes / 1048576;
    return group + uint32_t(element > 15 ? 15 : element);
}

void bp_statistics_add_bucketed(bp_statistics_t *s, ml_log *log, uint32_t group, uint64_t bytes, int64_t amount) {
    bp_statistics_add(s, log, bp_statistics_bucketed_counter(group, bytes), amount);
}

// Moves one cluster between the usage buckets when its size changes. The group and the update
// counter are checked separately, so the caller has to pass the two that belong together.
void bp_statistics_move_cluster_usage(bp_statistics_t *s, ml_log *log, uint32_t group, uint32_t count_counter,
                                      uint64_t old_bytes, uint64_t new_bytes) {
    if (!usage_group(group)) {
        ML_FAIL("Illegal cluster usage statistics group %u.", group);
        return;
    }
    if (count_counter != BP_STAT_CLUSTER_USAGE_REFERENCED_UPDATE_COUNT &&
        count_counter != BP_STAT_CLUSTER_USAGE_TRUNCATED_UPDATE_COUNT &&
        count_counter != BP_STAT_CLUSTER_USAGE_SERIALISED_UPDATE_COUNT) {
        ML_FAIL("Illegal cluster usage statistics count stat %u.", count_counter);
        return;
    }
    if (old_bytes == new_bytes) return;
    uint32_t from = bp_statistics_bucketed_counter(group, old_bytes), to = bp_statistics_bucketed_counter(group, new_bytes);
    // A change within one bucket leaves the histogram as it is and is not counted as an update. In
    // group 530, going from 3.2 to 3.9 MiB does nothing, while going from 3.5 to 5 MiB takes 1
    // from 533 and adds 1 to 535.
    if (from == to) return;
    bp_statistics_add3(s, log, from, -1, to, 1, count_counter, 1);
}

// Columns are powers of two: 0 has its own, 1 is column 1, 2 and 3 are column 2, and 128 to 255
// are column 8. From 256 on everything shares column 9, which also bounds the shift in the loop.
uint32_t bp_statistics_fragmentation_column(uint64_t c) {
    if (c == 0) return 0;
    if (c >= 256) return 9;
    uint32_t j = 1;
    while ((uint64_t(1) << j) <= c) j++;
    return j;  // 2^(j-1) <= c <= 2^j - 1
}

// The limits are exclusive and double from 1 MiB: just under 1 MiB is row 0, exactly 1 MiB is row
// 1, and 1 TiB or more is row 21, the last of the 22.
uint32_t bp_statistics_fragmentation_row(uint64_t length) {
    for (uint32_t i = 0; i <= 20; i++)
        if (length < (uint64_t(1) << i) * 1048576) return i;
    return 21;
}

// Updates three views together: blobs by length and fragmentation, MiB by fragmentation, and the
// total of clusters. With 5 MiB in 15 clusters, m is 5, c is 3, the row is 3 and the column 2, so
// cell 178 + 30 + 2 = 210 gets 1, counter 400 gets 5 and counter 408 gets 15.
static void fragmentation(bp_statistics_t *s, ml_log *log, uint64_t length, uint64_t clusters, int64_t sign) {
    // The length in MiB, rounded up, so a blob of one byte counts as 1. It is 0 for an empty blob,
    // which the next line keeps from being a divisor.
    uint64_t m = (length + 1048575) / 1048576;
    uint64_t c = m == 0 ? 0 : clusters / m;
    uint32_t column = bp_statistics_fragmentation_column(c);
    uint32_t cell = BP_STAT_FRAGMENTATION + 10 * bp_statistics_fragmentation_row(length) + column;
    bp_statistics_add3(s, log, cell, sign, BP_STAT_FRAGMENTATION_SUMMARY + column, sign * int64_t(m),
                       BP_STAT_FRAGMENTATION_SUM_CLUSTER_COUNT, sign * int64_t(clusters));
}

void bp_statistics_add_fragmentation(bp_statistics_t *s, ml_log *log, uint64_t length, uint64_t clusters) {
    fragmentation(s, log, length, clusters, 1);
}
// Cancels an earlier addition exactly if it gets the same length and cluster count; with other
// values it would lower a different cell and leave the first one too high.
void bp_statistics_remove_fragmentation(bp_statistics_t *s, ml_log *log, uint64_t length, uint64_t clusters) {
    fragmentation(s, log, length, clusters, -1);
}

// Adds the totals held in the I/O record each time, so handing in the same record twice without
// clearing it counts the same I/O twice.
void bp_statistics_add_io_metrics(bp_statistics_t *s, ml_log *log, const io_stat *io) {
    const bp_statistics_pair p[] = {
        {BP_STAT_OPEN_COUNT, int64_t(iostat_opens(io))},
        {BP_STAT_READ_COUNT, int64_t(iostat_reads(io))},
        {BP_STAT_READ_BYTES, int64_t(iostat_read_bytes(io))},
        {BP_STAT_SEEK_COUNT, int64_t(iostat_seeks(io))},
        {BP_STAT_WRITE_COUNT, int64_t(iostat_writes(io))},
        {BP_STAT_WRITE_BYTES, int64_t(iostat_write_bytes(io))},
        {BP_STAT_ALLOC_NEW_COUNT, int64_t(iostat_preallocations(io))},
        {BP_STAT_ALLOC_EXISTING_COUNT, int64_t(iostat_expansions(io))},
        {BP_STAT_ALLOC_BYTES, int64_t(iostat_allocated_bytes(io))},
        {BP_STAT_UNALLOC_COUNT, int64_t(iostat_contractions(io))},
        {BP_STAT_UNALLOC_BYTES, int64_t(iostat_contracted_bytes(io))},
        {BP_STAT_UNUSED_ALLOC_BYTES, int64_t(iostat_adjust_bytes(io))},
    };
    bp_statistics_add_pairs(s, log, p, sizeof p / sizeof p[0]);
}

// These are two separate updates: the I/O is still added when n is rejected.
void bp_statistics_add_with_io_metrics(bp_statistics_t *s, ml_log *log, uint32_t n, int64_t amount, const io_stat *io) {
    bp_statistics_add(s, log, n, amount);
    bp_statistics_add_io_metrics(s, log, io);
}

// ----- buckets -----

uint32_t bp_statistics_blob_size_bucket(uint64_t length) {
    // The same limits as the fragmentation rows, so a blob lands at the same index in both. A
    // length of 3 MiB passes the limits 1 and 2 and stops at 4, giving k = 2.
    for (uint32_t k = 0; k <= 20; k++)
        if (length < (uint64_t(1) << k) * 1048576) return BP_STAT_BLOB_SIZE + k;
    return BP_STAT_BLOB_SIZE + 21;
}

uint32_t bp_statistics_stitch_count_bucket(uint64_t count) {
    // Zero has no bucket, because the first one starts at 1; the first bucket is returned if the
    // failure macro comes back.
    if (count == 0) {
        ML_FAIL("Invalid count.");
        return BP_STAT_BLOB_STITCH_COUNT_BUCKETS;
    }
    if (count == 1) return BP_STAT_BLOB_STITCH_COUNT_BUCKETS;
    // Bucket i takes 2^i to 2^(i+1) - 1: 5 is not below 4 but is below 8, so i is 2. From 128 on,
    // the last bucket is used.
    for (uint32_t i = 1; i <= 6; i++)
        if (count < (uint64_t(1) << (i + 1))) return BP_STAT_BLOB_STITCH_COUNT_BUCKETS + i;
    return BP_STAT_BLOB_STITCH_COUNT_BUCKETS + 7;
}

uint32_t bp_statistics_stitch_time_bucket(uint64_t t) {
    // Bucket 0 ends below 125000 and each later limit is twice the one before. A value of 600000
    // passes 250000 and 500000 and stops at 1000000, giving bucket 3. The last limit is 250000 *
    // 8192 = 2048000000; from there on bucket 15 is used.
    if (t < 125000) return BP_STAT_BLOB_STITCH_TIME;
    for (uint32_t i = 1; i <= 14; i++)
        if (t < 250000 * (uint64_t(1) << (i - 1))) return BP_STAT_BLOB_STITCH_TIME + i;
    return BP_STAT_BLOB_STITCH_TIME + 15;
}

// Inverse of the choice above, for a bucket index within the group rather than a counter number.
// Bucket 3 starts at 8. These limits must be changed together with the bucket choice.
uint64_t bp_statistics_stitch_count_lower(uint32_t b) {
    if (b > 7) {
        ML_FAIL("Invalid bucket number.");
        return 0;
    }
    return uint64_t(1) << b;
}

// Inclusive, so it is one less than the next bucket's start: bucket 3 ends at 15. The last bucket
// is open and gives the largest 64-bit value.
uint64_t bp_statistics_stitch_count_upper(uint32_t b) {
    if (b > 7) {
        ML_FAIL("Invalid bucket number.");
        return 0;
    }
    return b == 7 ? UINT64_MAX : (uint64_t(1) << (b + 1)) - 1;
}

// Bucket 0 is separate because b - 1 would wrap and make the shift invalid. Bucket 3 starts at
// 125000 * 4 = 500000, where bucket 2 stops.
uint64_t bp_statistics_stitch_time_lower(uint32_t b) {
    if (b > 15) {
        ML_FAIL("Invalid bucket number.");
        return 0;
    }
    return b == 0 ? 0 : 125000 * (uint64_t(1) << (b - 1));
}

uint64_t bp_statistics_stitch_time_upper(uint32_t b) {
    if (b > 15) {
        ML_FAIL("Invalid bucket number.");
        return 0;
    }
    if (b == 15) return UINT64_MAX;
    // Bucket 3 ends at 250000 * 4 - 1 = 999999, one below the start of bucket 4. Bucket 0 again
    // needs its own value because of the shift.
    return b == 0 ? 124999 : 250000 * (uint64_t(1) << (b - 1)) - 1;
}

// ----- operation statistics -----

void bp_statistics_operation_init(bp_statistics_operation_t *o) {
    // Has to run before the other operation functions use the record, since their check compares
    // these marks. The record starts as not valid, which differs from a valid one whose figures
    // are all 0.
    o->magic1 = BP_STATISTICS_OPERATION_MAGIC1;
    o->valid = 0;
    o->input_bytes = o->unique_before = o->unique_after = 0;
    o->magic2 = BP_STATISTICS_OPERATION_MAGIC2;
}

void bp_statistics_operation_check(const bp_statistics_operation_t *o) {
    if (!o) {
        ML_FAIL("Pointer is NULL.");
        return;
    }
    ML_ASSERT(o->magic1 == BP_STATISTICS_OPERATION_MAGIC1, "Mag1.");
    ML_ASSERT(o->magic2 == BP_STATISTICS_OPERATION_MAGIC2, "Mag2.");
}

// Replaces the three figures, and sets the valid mark after they are in place.
void bp_statistics_operation_set(bp_statistics_operation_t *o, uint64_t input, uint64_t before, uint64_t after) {
    bp_statistics_operation_check(o);
    o->input_bytes = input;
    o->unique_before = before;
    o->unique_after = after;
    o->valid = 1;
}

// Accumulates on top of the current figures and makes the record valid, even if all three amounts
// are 0.
void bp_statistics_operation_add(bp_statistics_operation_t *o, uint64_t input, uint64_t before, uint64_t after) {
    bp_statistics_operation_check(o);
    o->input_bytes += input;
    o->unique_before += before;
    o->unique_after += after;
    o->valid = 1;
}

void bp_statistics_operation_copy(bp_statistics_operation_t *to, const bp_statistics_operation_t *from) {
    // Checks the source but not the target, which may be uninitialised, as the assignment
    // overwrites its marks too. A source that is not valid is copied as such.
    bp_statistics_operation_check(from);
    *to = *from;
}

void bp_statistics_operation_merge(bp_statistics_operation_t *to, const bp_statistics_operation_t *from) {
    bp_statistics_operation_check(to);
    bp_statistics_operation_check(from);
    // A source without figures changes nothing, so merging it into an empty record does not make
    // that one valid with zeros.
    if (!from->valid) return;
    bp_statistics_operation_add(to, from->input_bytes, from->unique_before, from->unique_after);
}

// Accepts decimal digits and nothing else: signs, spaces and an empty or null text fail, unlike
// with strtoull, which would take a leading minus. The result is stored on success alone.
static bool parse_u64(const char *text, uint64_t *out) {
    if (!text || !*text) return false;
    uint64_t v = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9') return false;
        uint64_t d = uint64_t(*p - '0');
        // Tests before multiplying, since a wrapped product could look valid. After
        // 1844674407370955161 a final 5 is accepted and gives the largest 64-bit value, while a 6
        // is refused.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

void bp_statistics_operation_report(bp_statistics_operation_t *o, const char *valid, const char *input,
                                    const char *before, const char *after) {
    bp_statistics_operation_check(o);
    // The record is marked invalid first, so each early return below leaves it so. It becomes
    // valid again when the text says yes, in any case, and all three numbers parse.
    o->valid = 0;
    if (!valid || strcasecmp(valid, "Yes") != 0) return;
    uint64_t i, b, a;
    // All three are parsed into local variables before the record is touched, so a bad last number
    // cannot leave new figures mixed with old ones.
    if (!parse_u64(input, &i) || !parse_u64(before, &b) || !parse_u64(after, &a)) return;
    bp_statistics_operation_set(o, i, b, a);
}
