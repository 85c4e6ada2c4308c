// The index disk cache file index_cache.dat: the pending changes of Hybrid
// cycles (their write caches) kept in one side file, one fixed-size slot of
// R = M x 12 + 44 bytes per cycle after a header slot, so that a save need
// not rewrite each changed cycle in index_data. A cycle's record is fetched
// when the cycle is next loaded and consumed once the load has succeeded;
// the file is closed and deleted when no record is pending.
//
// Header (slot 0, little-endian): u32 format (2 written, 1 and 2 read),
// u32 1, u32 R, u32 entries per record E, 128 zero bytes, MD5 of bytes
// 0-143; zeros to R. Record of cycle c at (c + 1) x R: u32 c, u32 new count
// n, u32 deleted count d, 16 zero bytes, MD5 of bytes 0-27, n new then d
// deleted entries {u64 key, u32 cluster}, zeros to R.
//
// A damaged header (short, digest, field 4 not 1, R not between
// max(160, 44 + 12E) and 44 + 12 x 65535) deletes the file with a Warning
// and the open succeeds; a damaged record (digest, cycle number, n + d above
// E, an entry of cluster 0) is dropped with a Warning. Nothing is allocated
// from a stored count before it is checked. An existing record is rewritten
// so that a kill leaves the old record, no record (dropped) or the new one:
// its first 44 bytes are zeroed first and written last.
//
// Invariants: slots = the records the file holds; pending_count = the set
// bits of pending; no file open means no record pending. A mutex serialises
// every file access and the pending bits; the run buffer belongs to one
// thread.
//
// A failed write, sync or deletion of the file leaves what reached the disk
// unknown: the cache keeps the first such failure and answers every later
// record write, sync and deletion with it (a failed sync's pages may never
// reach the disk, so a later sync proves nothing) until it is opened again;
// records still read. A write refused for want of space is not kept.
#pragma once

#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

#include "blockpool/store/index/bp_disk_cache_cycle.h"

struct bp_index_write_cache;
struct bp_settings_t;
struct bp_statistics_t;
struct ml_error_stack;
struct ml_log;

constexpr uint32_t BP_INDEX_DISK_CACHE_MAGIC1 = 0xE0B1B806;
constexpr uint32_t BP_INDEX_DISK_CACHE_MAGIC2 = 0xDFE20584;
constexpr uint32_t BP_INDEX_DISK_CACHE_DEAD1 = 0x1F4E47F9;
constexpr uint32_t BP_INDEX_DISK_CACHE_DEAD2 = 0x201DFA7B;
constexpr uint32_t BP_INDEX_DISK_CACHE_BUFFER_MAGIC1 = 0xD61F0057;
constexpr uint32_t BP_INDEX_DISK_CACHE_BUFFER_MAGIC2 = 0xE29DA83F;
constexpr uint32_t BP_INDEX_DISK_CACHE_BUFFER_DEAD1 = 0x29E0FFA8;
constexpr uint32_t BP_INDEX_DISK_CACHE_BUFFER_DEAD2 = 0x1D6257C0;
constexpr uint32_t BP_INDEX_DISK_CACHE_HEADER = 160;
constexpr uint32_t BP_INDEX_DISK_CACHE_RECORD_HEADER = 44;

struct bp_index_disk_cache {
    uint32_t magic1;
    const bp_settings_t *settings;
    bp_statistics_t *statistics;
    std::mutex mutex;  // "index disk cache mutex"
    std::string path;
    uint64_t file_size;
    int fd;  // -1: no file open
    bool directory_unsynced;
    uint32_t format;
    uint32_t record_size;
    uint32_t entries_per_record;
    uint32_t slots;
    std::vector<bool> pending;
    uint32_t pending_count;
    std::string failure;   // the first failed write, sync or deletion ("" none)
    int32_t failure_code;  // its error code
    uint32_t magic2;
};

struct bp_index_disk_cache_buffer {
    uint32_t magic1;
    uint32_t entries_per_record;
    uint32_t record_size;
    uint32_t format;
    uint32_t capacity;
    int32_t first;
    std::vector<bool> valid;
    uint8_t *data;
    uint32_t magic2;
};

ml_error_stack *bp_index_disk_cache_open(const bp_settings_t *settings, bp_statistics_t *st, ml_log *log,
                                         const std::string &path, bp_index_disk_cache **out);
ml_error_stack *bp_index_disk_cache_destroy(bp_index_disk_cache *dc, ml_log *log);
void bp_index_disk_cache_check(const bp_index_disk_cache *dc);
ml_error_stack *bp_index_disk_cache_write_cycle(bp_index_disk_cache *dc, ml_log *log, uint32_t cycle,
                                                const bp_index_write_cache *wc);
// Fetches a cycle's pending record (an empty record when none is pending).
// Without keep the record is consumed as well.
ml_error_stack *bp_index_disk_cache_fetch(bp_index_disk_cache *dc, ml_log *log, uint32_t cycle, bool keep,
                                          bp_disk_cache_cycle **out);
// Clears a cycle's pending bit; after the last one the file is closed and
// deleted.
ml_error_stack *bp_index_disk_cache_consume(bp_index_disk_cache *dc, ml_log *log, uint32_t cycle);
// Makes every record written so far durable (the file and, after its
// creation, its directory entry).
ml_error_stack *bp_index_disk_cache_sync(bp_index_disk_cache *dc, ml_log *log);
bool bp_index_disk_cache_is_empty(bp_index_disk_cache *dc);
// Whether the cycle's record is pending. A pending record is rewritten only
// at the risk of losing it (a kill in the rewrite drops it), so the index
// folds such a cycle into index_data instead.
bool bp_index_disk_cache_is_pending(bp_index_disk_cache *dc, uint32_t cycle);
bool bp_index_disk_cache_has_room(bp_index_disk_cache *dc, uint64_t n);
uint64_t bp_index_disk_cache_get_disk_usage(bp_index_disk_cache *dc);

bp_index_disk_cache_buffer *bp_index_disk_cache_buffer_create(const bp_settings_t *settings, uint32_t capacity);
void bp_index_disk_cache_buffer_destroy(bp_index_disk_cache_buffer *buffer);
void bp_index_disk_cache_buffer_check(const bp_index_disk_cache_buffer *buffer);
ml_error_stack *bp_index_disk_cache_read_run(bp_index_disk_cache *dc, ml_log *log, uint32_t first, uint32_t count,
                                             bp_index_disk_cache_buffer *buffer);
bp_disk_cache_cycle *bp_index_disk_cache_buffer_get(bp_index_disk_cache_buffer *buffer, ml_log *log, uint32_t index);
