// Disk heap: variable-length items kept in one file of fixed-size blocks,
// each item a data list of block spans chained by addresses and sealed by an
// MD5 of the whole item, with the free space kept in the same file as a
// chain of free_list records.
//
// File: a 124-byte header (big-endian fields, MD5 of bytes 0-107), then
// blocks; block k starts at 124 + k x block size. A disk address is a byte
// offset; a valid block address is >= 124, <= the file size and block
// aligned. Span and frame magics are stored little-endian; every other
// integer of the header, the span and data-list headers and the free-list
// payload is big-endian.
//
// Invariants kept by the handle: entries of a free_list record are sorted,
// never overlap and keep one slot free; the blocks of every free_list record
// are allocated, not free; the header counters follow every store, delete
// and growth and are written after each. Crash order, with a sync between
// each step so that a power cut keeping any part of the unsynced writes
// keeps the order: a free_list record is written whole before the header
// names it, the header names a new current record before that record lists
// the old one's blocks, and an entry moved from the next record leaves it
// before the current one lists it; a growth writes the header right after
// the extended file is synced, and an open cuts a file longer than its
// header records back to the recorded size; the record after the current
// one (the only other one rewritten in place) is checked at open, and
// either of the two found torn by a cut write (its digest failing where a
// sector boundary lies within the digested bytes, its frame, block count
// and link sound) is dropped: rewritten without entries and synced, its
// space leaked until a repair gives it back. A data
// list appended to a chain is synced before the link naming it is written;
// the owner syncs a list before anything durable names it and frees a list
// only once nothing durable names it. Every walk over stored links is
// bounded by a count the heap holds (a data list's span count, the
// free-list count), so damaged files end in an error, never a loop.
//
// A failed write, sync, truncation or extension of the file (other than a
// growth refused for space, which changes nothing the header records and
// takes no room: the file is cut back at once to the length it had, which
// frees what the refusal got; a cut that fails fences) leaves what reached
// the disk unknown: it is reported to the fences of
// stores (common/disk/ml_fence.h) and kept by the handle, and from then on
// every change, flush and sync of the heap is refused with an error naming
// that first failure, and its close writes nothing, until the heap is
// opened again from the disk; so is every one while the fence of a store
// holding the file is up. Reads go on.
//
// The owner serialises every call that changes the heap; only the read
// buffers have locks of their own.
#pragma once

#include <stdint.h>

#include <atomic>
#include <shared_mutex>
#include <string>
#include <vector>

struct io_stat;
struct ml_error_stack;
struct ml_log;
struct ml_quarantine_event;
struct o_stream;

constexpr uint32_t ML_DISK_HEAP_MAGIC1 = 0xA6C7526F;
constexpr uint32_t ML_DISK_HEAP_MAGIC2 = 0x30EFF921;
constexpr uint32_t ML_DISK_HEAP_DEAD1 = 0x5938AD90;
constexpr uint32_t ML_DISK_HEAP_DEAD2 = 0xCF1006DE;
constexpr uint32_t ML_DISK_HEAP_STATS_MAGIC1 = 0x4F226DAC;
constexpr uint32_t ML_DISK_HEAP_STATS_MAGIC2 = 0xF0430384;

constexpr uint32_t ML_DISK_HEAP_VERSION = 2;
constexpr uint64_t ML_DISK_HEAP_HEADER_SIZE = 124;
constexpr uint32_t ML_DISK_HEAP_MIN_BLOCK_SIZE = 84;
constexpr uint32_t ML_DISK_HEAP_FREE_LIST_SEQUENCE = 0xFFFFFFFF;
constexpr uint32_t ML_DISK_HEAP_DEFAULT_FREE_LIST_BLOCKS = 100;

// States.
constexpr uint32_t ML_DISK_HEAP_UNAVAILABLE = 0x58762341;
constexpr uint32_t ML_DISK_HEAP_READABLE = 0x2837CACE;
constexpr uint32_t ML_DISK_HEAP_WRITABLE = 0x1010324E;

// Error codes.
constexpr int32_t ML_DISK_HEAP_ERROR_CORRUPT = 121;       // heap structure
constexpr int32_t ML_DISK_HEAP_ERROR_DATA_CORRUPT = 122;  // stored item
constexpr int32_t ML_DISK_HEAP_ERROR_READ = 132;
constexpr int32_t ML_DISK_HEAP_ERROR_BLOCK_SIZE = 133;
constexpr int32_t ML_DISK_HEAP_ERROR_EXISTS = 141;
constexpr int32_t ML_DISK_HEAP_ERROR_WRITE = 142;
constexpr int32_t ML_DISK_HEAP_ERROR_OPEN = 151;
constexpr int32_t ML_DISK_HEAP_ERROR_ADDRESS = 161;
constexpr int32_t ML_DISK_HEAP_ERROR_CANCELLED = 171;
constexpr int32_t ML_DISK_HEAP_ERROR_NO_SPACE = 181;
constexpr int32_t ML_DISK_HEAP_ERROR_NO_MEMORY = 182;

constexpr uint32_t ML_DISK_HEAP_STAT_COUNT = 21;
constexpr uint32_t ML_DISK_HEAP_DISTRIBUTION = 8;
constexpr uint32_t ML_DISK_HEAP_STAT_THRESHOLD = 10;

enum ml_disk_heap_stat : uint32_t {
    ML_DH_HEADER_WRITE_REQUESTS = 0,
    ML_DH_HEADER_WRITES,
    ML_DH_HEADER_READS,
    ML_DH_FLUSHES,
    ML_DH_ARRAY_DISTANCE,
    ML_DH_ARRAY_STORES,
    ML_DH_READS,
    ML_DH_READ_BYTES,
    ML_DH_WRITES,
    ML_DH_WRITE_BYTES,
    ML_DH_FREE_LIST_READS,
    ML_DH_FREE_LIST_WRITES,
    ML_DH_ALLOCATIONS,
    ML_DH_BLOCKS_REQUESTED,
    ML_DH_BLOCKS_GRANTED,
    ML_DH_ALLOCATIONS_IN_FULL,
    ML_DH_LISTS_CONSIDERED,
    ML_DH_LIST_BLOCKS,
    ML_DH_LIST_SPANS,
    ML_DH_MIN_SPANS,
    ML_DH_MAX_SPANS,
};

struct ml_disk_heap_statistics {
    uint32_t magic1;
    std::atomic<uint64_t> counters[ML_DISK_HEAP_STAT_COUNT];
    uint32_t threshold;
    std::atomic<uint32_t> distribution[ML_DISK_HEAP_DISTRIBUTION];
    uint32_t magic2;
};

struct ml_disk_heap_free_entry {
    uint64_t address;
    uint32_t blocks;
};

// One free_list record in memory.
struct ml_disk_heap_free_list {
    uint64_t address;
    uint32_t blocks;
    uint32_t capacity;
    uint64_t next;
    std::vector<ml_disk_heap_free_entry> entries;
    // Once the whole record is on disk, later writes stop at the block
    // that holds the end of its digest, or of the longest digest written
    // since, so that the payload stays zero-filled after the digest.
    bool written_whole = false;
    uint64_t written_used = 0;
};

struct ml_disk_heap_read_buffer {
    uint8_t *memory;
    uint64_t length;
    uint64_t bytes_read;
    uint64_t address;
    std::atomic<uint64_t> hits;
    std::atomic<uint64_t> served;
    std::shared_mutex lock;  // "Disk Heap Buffer"
};

struct ml_disk_heap {
    uint32_t magic1;
    uint32_t version;
    std::string path;
    uint32_t state;
    ml_disk_heap_statistics *statistics;
    std::string description;
    int fd;  // -1 while closed
    uint32_t block_size;
    uint32_t configured_growth_blocks;
    uint32_t growth_blocks;
    uint32_t effective_growth_blocks;
    uint64_t file_size;
    uint64_t first_data_list;
    uint32_t free_list_preferred_blocks;
    uint64_t current_free_list_address;
    ml_disk_heap_free_list *current_free_list;
    uint64_t allocated_blocks;
    uint64_t initial_data_lists;
    uint64_t subsequent_data_lists;
    uint64_t data_bytes;
    uint64_t slack_bytes;
    uint64_t free_list_count;
    io_stat *io;
    // Written since the last sync (or opened: another handle's writes may
    // be pending); a flush of a heap without such writes makes no sync.
    bool unsynced;
    // The first failed write, sync or truncation since the open (see
    // above): its description and OS error number.
    bool failed;
    int failure_number;
    std::string failure;
    std::vector<ml_disk_heap_read_buffer *> buffers;
    std::shared_mutex buffer_lock;  // "Disk Heap Buffer Array"
    uint32_t magic2;
};

// One stored data block of a store array.
struct ml_disk_heap_data {
    const void *data;
    uint64_t length;
};

void ml_disk_heap_check(const ml_disk_heap *h, uint32_t strength);

// Whether the heap keeps a failure or its store's fence is up; a refusal
// naming the first failure, or NULL.
ml_error_stack *ml_disk_heap_refusal(const ml_disk_heap *h);

// Handle and lifecycle.
ml_error_stack *ml_disk_heap_create(const char *path, io_stat *s, uint32_t block_size,
                                    uint32_t growth_blocks, uint32_t free_list_blocks,
                                    ml_log *log, uint64_t *size);
ml_disk_heap *ml_disk_heap_new(const char *description, uint32_t block_size,
                               uint32_t growth_blocks, uint32_t free_list_blocks, io_stat *s,
                               const char *path);
ml_error_stack *ml_disk_heap_change_state(ml_disk_heap *h, ml_log *log);
bool ml_disk_heap_is_open(const ml_disk_heap *h);
bool ml_disk_heap_is_writable(const ml_disk_heap *h);
ml_error_stack *ml_disk_heap_close(ml_disk_heap *h, ml_log *log);
void ml_disk_heap_destroy(ml_disk_heap *h, ml_log *log);
ml_error_stack *ml_disk_heap_close_and_delete(ml_disk_heap *h, ml_log *log);
ml_error_stack *ml_disk_heap_flush(ml_disk_heap *h, ml_log *log, bool write_free_list);
uint64_t ml_disk_heap_get_file_size(const ml_disk_heap *h);
uint64_t ml_disk_heap_get_initial_data_list_count(const ml_disk_heap *h);
ml_error_stack *ml_disk_heap_get_size_of_file(const char *path, uint64_t *size, io_stat *s,
                                              ml_log *log);
bool ml_disk_heap_file_absent(const char *path);
ml_error_stack *ml_disk_heap_add_buffer(ml_disk_heap *h, ml_log *log, uint64_t address,
                                        uint64_t length, void *memory);
ml_error_stack *ml_disk_heap_remove_buffer(ml_disk_heap *h, void *memory, uint64_t *hits,
                                           uint64_t *served);
ml_error_stack *ml_disk_heap_verify(ml_disk_heap *h, bool read_errors_are_corruption,
                                    ml_log *log);
ml_error_stack *ml_disk_heap_verify_data_list_start(ml_disk_heap *h, ml_log *log,
                                                    uint64_t address);
ml_error_stack *ml_disk_heap_dump(ml_disk_heap *h, ml_log *log, o_stream *out);
ml_error_stack *ml_disk_heap_dump_free_lists(ml_disk_heap *h, ml_log *log, o_stream *out);
void ml_disk_heap_print_statistics(ml_disk_heap *h, ml_log *log, o_stream *out);

// Data lists.
ml_error_stack *ml_disk_heap_store(ml_disk_heap *h, ml_log *log, const void *data,
                                   uint64_t length, uint64_t linked, uint64_t *address);
ml_error_stack *ml_disk_heap_store_array(ml_disk_heap *h, ml_log *log,
                                         const ml_disk_heap_data *blocks, uint64_t count,
                                         uint64_t *addresses, uint64_t address_count);
// Appends a data list to the chain whose last list is at *address (set to
// the new list's address on success). The new list is synced before the
// link naming it is written; when the link's write fails, its outcome is
// unknown: *link_unknown (when given) is set, the new list is kept, and
// the heap (fenced by the failure) refuses every change until a reopen
// decides.
ml_error_stack *ml_disk_heap_store_incremental(ml_disk_heap *h, ml_log *log, uint64_t *address,
                                               const void *data, uint64_t length,
                                               bool *link_unknown = nullptr);
// Stores the item as a data list of either kind whose header links to
// `linked` (0: none); for copy-on-write replacements of a chain's member.
// Every store reports the list's address once its first span is written
// (even when a later step fails: the list is then the caller's to free);
// a store that fails before gives back the blocks it took and reports 0.
ml_error_stack *ml_disk_heap_store_list(ml_disk_heap *h, ml_log *log, const void *data,
                                        uint64_t length, bool initial, uint64_t linked,
                                        uint64_t *address);
// Sets the linked address of the data list at `address`: one block write,
// so a crash leaves the old link or the new one.
ml_error_stack *ml_disk_heap_relink(ml_disk_heap *h, ml_log *log, uint64_t address,
                                    uint64_t linked);
ml_error_stack *ml_disk_heap_overwrite(ml_disk_heap *h, ml_log *log, uint64_t address,
                                       const void *data, uint64_t length, bool keep_link);
ml_error_stack *ml_disk_heap_overwrite_first(ml_disk_heap *h, ml_log *log, const void *data,
                                             uint64_t length);
// The data is allocated with new[]; the caller frees it with delete[].
ml_error_stack *ml_disk_heap_get(ml_disk_heap *h, ml_log *log, uint64_t address, uint8_t **data,
                                 uint64_t *length);
ml_error_stack *ml_disk_heap_get_linked(ml_disk_heap *h, ml_log *log, uint64_t address,
                                        uint8_t **data, uint64_t *length, uint64_t *linked,
                                        ml_quarantine_event *event);
ml_error_stack *ml_disk_heap_get_first(ml_disk_heap *h, ml_log *log, uint8_t **data,
                                       uint64_t *length);
ml_error_stack *ml_disk_heap_delete(ml_disk_heap *h, ml_log *log, uint64_t address);
ml_error_stack *ml_disk_heap_delete_incremental(ml_disk_heap *h, ml_log *log, uint64_t address,
                                                bool *deleted);

// Space management, shared with the repair.
enum ml_disk_heap_policy : uint32_t { ML_DH_EXACT_OR_FIRST = 0, ML_DH_EXACT_OR_LARGEST = 1 };
ml_error_stack *ml_disk_heap_allocate(ml_disk_heap *h, ml_log *log, uint32_t blocks,
                                      ml_disk_heap_policy policy, bool write,
                                      uint64_t *address, uint32_t *granted);
ml_error_stack *ml_disk_heap_free_span(ml_disk_heap *h, ml_log *log, uint64_t address,
                                       uint32_t blocks);
ml_error_stack *ml_disk_heap_write_free_list(ml_disk_heap *h, ml_log *log);
ml_error_stack *ml_disk_heap_write_header(ml_disk_heap *h, ml_log *log);
ml_error_stack *ml_disk_heap_grow_new_free_list(ml_disk_heap *h, ml_log *log);
uint32_t ml_disk_heap_free_list_capacity(uint32_t block_size, uint32_t blocks);

// For the repair: raw reads, whole data lists with their spans, and a
// fresh in-memory header.
struct ml_disk_heap_span_record {
    uint64_t address;
    uint32_t blocks;
    uint32_t data_bytes;
    bool has_header;
    bool initial;
};
ml_error_stack *ml_disk_heap_read_raw(ml_disk_heap *h, uint64_t offset, void *buffer, uint64_t n,
                                      uint64_t *got);
ml_error_stack *ml_disk_heap_read_data_list(ml_disk_heap *h, uint64_t address,
                                            std::vector<uint8_t> *data, uint64_t *linked,
                                            std::vector<ml_disk_heap_span_record> *spans);
void ml_disk_heap_reset_header(ml_disk_heap *h);
ml_error_stack *ml_disk_heap_clear_header(ml_disk_heap *h);
ml_error_stack *ml_disk_heap_truncate(ml_disk_heap *h, uint64_t length);

// Test hook: when set, called before every write, sync and truncation of a
// heap file (kind 'w', 's', 't'). The kill hook of the file layer
// (ml_disk_set_kill_hook) is consulted at the same calls; heap writes tear
// between blocks, never inside the header. The failure points
// "DISK_HEAP_WRITE" (an errno value, or ML_FAILURE_POINT_SHORT_WRITE: half
// the bytes written, then EIO) and "DISK_HEAP_SYNC" fail the served heap's
// writes and syncs; a write that fails leaves the heap unsynced, whatever
// part of it reached the file. "DISK_HEAP_GROW" (an errno value) fails the
// extension of the file by a growth before it changes the file.
extern void (*ml_disk_heap_io_hook)(char kind);
