// Journal files and the master journal of a local Blockpool.
//
// A journal records, for one session at a time, which BLOBs and clusters it
// opened and closed, so that after a crash exactly those still open count as
// suspect. File "journal/NNNN.dat" (little-endian, 512-byte blocks): block
// 0 is the header (magic 0x4B3CEDAB, u16 version 2, MD5 over the trailers
// of blocks 1..n, 0xF1 filler, MD5 of bytes 0..495); blocks 1..n hold a
// count byte, packed entries (u8 kind, u8 type, u64 sequence, the tag's
// bytes or a u32 cluster number), 0xF1 filler and the block's MD5.
//
// Invariants: every write rewrites the whole file crash-safely
// (bp_admin_file), so a crash leaves the previous journal or the new one;
// an open entry is on disk before the open call returns; the reader checks
// every block and entry against its bounds and answers code 6 for anything
// it cannot account for. The master journal lends each journal to one
// session at a time, keeps file numbers for the life of the pool and reuses
// the lowest free number; state BP_STATES_MASTER_JOURNAL_COUNT holds how
// many files the pool should have. A session finding no free journal and
// no room on the disk for a new file gets one held in memory, which records
// nothing (the session can only read) and is dropped when given back; so
// does every session starting while the pool is fenced (its refusals name
// the fence); a master journal set read-only (its pool opened read-only) makes no new
// file at all and writes nothing at close.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

struct bp_settings_t;
struct bp_states_t;
struct bp_statistics_t;
struct ml_error_stack;
struct ml_log;
struct ml_mutex;
struct ml_quarantine;

constexpr uint32_t BP_JOURNAL_MAGIC1 = 0xb950a5d0;
constexpr uint32_t BP_JOURNAL_MAGIC2 = 0x8113db82;
constexpr uint32_t BP_JOURNAL_DEAD1 = 0x46af5a2f;
constexpr uint32_t BP_JOURNAL_DEAD2 = 0x7eec247d;
constexpr uint32_t BP_JOURNAL_FILE_MAGIC = 0x4B3CEDAB;
constexpr uint32_t BP_JOURNAL_BLOCK = 512;
constexpr uint32_t BP_JOURNAL_TAG_MAX = 32;

enum : uint32_t { BP_JOURNAL_OPEN = 0, BP_JOURNAL_CLOSE = 1 };
enum : uint32_t { BP_JOURNAL_BLOB = 0, BP_JOURNAL_CLUSTER = 1 };

struct bp_journal_entry {
    uint32_t kind;
    uint32_t type;
    uint32_t cluster;
    uint8_t tag[BP_JOURNAL_TAG_MAX];
    uint8_t unwritten;
    uint64_t sequence;
};

struct bp_journal_t {
    uint32_t magic1;
    bp_statistics_t *statistics;
    uint32_t tag_width;
    uint64_t next_sequence;
    std::vector<bp_journal_entry> entries;
    uint64_t pending;
    bool needs_compaction;
    std::string path;
    std::string temporary;
    uint64_t size;
    uint64_t limit;
    bool unsaved;  // held in memory only: nothing is written
    uint32_t magic2;
};

// A tag is tag_width bytes (the settings' BLOB tag width).
ml_error_stack *bp_journal_open(const char *path, ml_log *log, const bp_settings_t *settings,
                                bp_statistics_t *statistics, bp_journal_t **out);
// A journal for path held in memory only, for a session that can only
// read (on a read-only pool, or when the disk had no room for a new journal
// file): its file is neither read nor made, every write that would record
// an open is refused with 10014, and it is closed with discard.
bp_journal_t *bp_journal_create_unsaved(const char *path, const bp_settings_t *settings,
                                        bp_statistics_t *statistics);
bool bp_journal_is_unsaved(const bp_journal_t *journal);
ml_error_stack *bp_journal_reset(const char *path, ml_log *log, const bp_settings_t *settings,
                                 bp_statistics_t *statistics);
void bp_journal_check(const bp_journal_t *journal);
ml_error_stack *bp_journal_open_blob(bp_journal_t *journal, ml_log *log, const uint8_t *tag);
ml_error_stack *bp_journal_open_clusters(bp_journal_t *journal, ml_log *log, const std::vector<uint32_t> &clusters);
void bp_journal_close_blob(bp_journal_t *journal, const uint8_t *tag);
void bp_journal_close_cluster(bp_journal_t *journal, uint32_t cluster);
void bp_journal_close_clusters(bp_journal_t *journal, const std::vector<uint32_t> &clusters);
ml_error_stack *bp_journal_clear(bp_journal_t *journal, ml_log *log);
ml_error_stack *bp_journal_flush(bp_journal_t *journal, ml_log *log);
ml_error_stack *bp_journal_close(bp_journal_t *journal, ml_log *log, bool discard);
bool bp_journal_is_blob_open(const bp_journal_t *journal, const uint8_t *tag);
bool bp_journal_is_cluster_open(const bp_journal_t *journal, uint32_t cluster);
std::vector<std::string> bp_journal_open_blobs(const bp_journal_t *journal);  // tag bytes, sorted, distinct
std::vector<uint32_t> bp_journal_open_cluster_list(const bp_journal_t *journal);
bool bp_journal_is_empty(const bp_journal_t *journal);
uint64_t bp_journal_size(const bp_journal_t *journal);
bool bp_journal_is_full(const bp_journal_t *journal);
// Entries as they stand after compaction (for tests and reports).
std::vector<bp_journal_entry> bp_journal_compacted(const bp_journal_t *journal);
// Checks a file image and appends its entries; what bp_journal_open reads.
ml_error_stack *bp_journal_parse(const uint8_t *data, size_t size, uint32_t tag_width, ml_log *log,
                                 std::vector<bp_journal_entry> *entries);

// The master journal.
constexpr uint32_t BP_MASTER_JOURNAL_MAGIC1 = 0xd2718779;
constexpr uint32_t BP_MASTER_JOURNAL_MAGIC2 = 0xecb1c9d5;
constexpr uint32_t BP_MASTER_JOURNAL_DEAD1 = 0x2d8e7886;
constexpr uint32_t BP_MASTER_JOURNAL_DEAD2 = 0x134e362a;
constexpr uint64_t BP_MASTER_JOURNAL_MAX_FILE = 9999;

enum : uint32_t {
    BP_JOURNAL_FILE_FREE = 0,
    BP_JOURNAL_FILE_LENT = 1,
    BP_JOURNAL_FILE_CORRUPT = 2,
    BP_JOURNAL_FILE_FOUND_OPEN = 3,
    BP_JOURNAL_FILE_COLLECTOR = 4,
};

struct bp_master_journal_record {
    uint32_t state;
    uint64_t number;
    bp_journal_t *journal;
};

struct bp_master_journal_t {
    uint32_t magic1;
    ml_mutex *mutex;
    std::string directory;
    bp_settings_t *settings;
    bp_statistics_t *statistics;
    bp_states_t *states;
    std::string states_path;
    ml_quarantine *quarantine;
    bool damaged;
    bool read_only;  // no file is written (the pool is open read-only)
    std::vector<bp_master_journal_record> records;
    uint32_t magic2;
};

// pool_directory ends in "/"; quarantine may be NULL (corrupt journals are
// then only marked).
ml_error_stack *bp_master_journal_open(ml_log *log, const char *pool_directory, bp_settings_t *settings,
                                       bp_statistics_t *statistics, bp_states_t *states, const char *states_path,
                                       ml_quarantine *quarantine, bp_master_journal_t **out);
void bp_master_journal_check(const bp_master_journal_t *master);
ml_error_stack *bp_master_journal_take(bp_master_journal_t *master, ml_log *log, bp_journal_t **out);
ml_error_stack *bp_master_journal_give_back(bp_master_journal_t *master, ml_log *log, bp_journal_t *journal,
                                            bool keep_open);
std::vector<std::string> bp_master_journal_open_blobs(bp_master_journal_t *master);
std::vector<uint32_t> bp_master_journal_open_clusters(bp_master_journal_t *master);
uint64_t bp_master_journal_count(bp_master_journal_t *master);
void bp_master_journal_set_read_only(bp_master_journal_t *master);
bool bp_master_journal_is_damaged(bp_master_journal_t *master);
bool bp_master_journal_is_clean(bp_master_journal_t *master);
uint64_t bp_master_journal_size(bp_master_journal_t *master);
ml_error_stack *bp_master_journal_clear(bp_master_journal_t *master, ml_log *log);
ml_error_stack *bp_master_journal_close(bp_master_journal_t *master, ml_log *log);
// "%s%04lu.dat" in the journal directory; 10009 above 9999.
ml_error_stack *bp_master_journal_file_name(const bp_master_journal_t *master, uint64_t number, std::string *out);
ml_error_stack *bp_master_journal_set_count(bp_master_journal_t *master, ml_log *log, uint64_t count);
