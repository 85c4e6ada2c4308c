// The local Blockpool object: a pool directory with its admin records
// (settings, states with their backup, statistics, lock file, quarantine,
// master journal, integrity, access control) and the store components that
// register themselves (cluster store, blocklet index, BLOB store, work
// queue, ...). Create makes a new pool on disk, open brings an existing one
// up (after a crash too), flush writes chosen parts by a mask, close takes
// the pool apart in a fixed order.
//
// Invariants: a pool is open exactly while its lock file is held, it is in
// the registry of open Blockpools, and its open time is not 0; a failed
// open leaves nothing open (what it made is closed in the close order); a
// pool found unclean whose open fails, or whose states cannot be saved at
// close, keeps its lock file so the next open knows it is unclean; a
// created pool appears on disk whole or not at all (it is built beside the
// target and renamed into place); components are opened in the reverse of
// their close order and only a component that opened is flushed or closed;
// a failed open returns its own error (a damaged settings file is named),
// and a clean pool on a full disk opens without refreshing the backup of
// its states, so what it holds can be read. A pool found unclean whose
// recovery finds no room on the disk opens read-only: the recovery steps
// that need room are left for a later open, every operation that writes is
// refused with code 10014 (restores, queries and listings go on), and the
// lock file stays at close, so the next open recovers as usual.
//
// Fences: from the start of its open to the end of its close a pool holds a
// fence domain over its directory (common/disk/ml_fence.h). A failed write,
// sync or truncation of any file under it fences the pool: its access
// refuses every change with an error naming the file, the call and the OS
// error (code 10014 when that error is a full disk, else 10007), the
// pool's log gets an Error line, and its close writes nothing (no states,
// no statistics) and keeps the lock file, so the next open recovers as
// after a kill; reads go on. Only an open of the directory anew clears the
// fence. This process's record of each directory's last fence and of the
// reopen after it survives the pool object (bp_blockpool_fence_record).
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>

struct bp_access_t;
struct bp_blocklet_filter_t;
struct bp_integrity_t;
struct bp_master_journal_t;
struct bp_settings_array_t;
struct bp_settings_t;
struct bp_states_t;
struct bp_statistics_t;
struct ml_error_stack;
struct ml_fence;
struct ml_file_handle;
struct ml_log;
struct ml_quarantine;

constexpr uint32_t BP_BLOCKPOOL_MAGIC1 = 0xB537D0A7;
constexpr uint32_t BP_BLOCKPOOL_MAGIC2 = 0x88F01B43;
constexpr uint32_t BP_BLOCKPOOL_DEAD1 = 0x4AC82F58;
constexpr uint32_t BP_BLOCKPOOL_DEAD2 = 0x770FE4BC;
constexpr uint64_t BP_BLOCKPOOL_RESERVE = 1048576;

// Recovery modes of an open.
constexpr uint32_t BP_RECOVERY_FOREGROUND = 0x53A48CEA;
constexpr uint32_t BP_RECOVERY_BACKGROUND = 0x3A972922;

// Store components, in close order (Part of the close sequence each takes).
enum bp_blockpool_component_slot : uint32_t {
    BP_COMPONENT_VERIFY_SCRUB = 0,
    BP_COMPONENT_WORK_QUEUE,
    BP_COMPONENT_RETRIEVE_QUEUE,
    BP_COMPONENT_BLOB_TREE,
    BP_COMPONENT_BLOCKLET_PARSER,
    BP_COMPONENT_CLUSTER_CACHE,
    BP_COMPONENT_BLOCKLET_EXTRACTOR,
    BP_COMPONENT_INDEX,
    BP_COMPONENT_COUNT,
};

struct bp_blockpool_t;

// The steps a store component adds to a pool's life. Every hook may be
// NULL. create_files runs when a new pool is made (pool names the
// directory being built); open returns the component's state, which the
// pool keeps and hands to flush and close. flush gets one flush bit (and
// the empty flag) of the parts the component owns; close tears the state
// down (also after a failed open of a later step).
struct bp_blockpool_component {
    const char *name;
    ml_error_stack *(*create_files)(bp_blockpool_t *pool, ml_log *log);
    ml_error_stack *(*open)(bp_blockpool_t *pool, ml_log *log, void **state);
    ml_error_stack *(*flush)(bp_blockpool_t *pool, void *state, uint32_t type, bool empty, ml_log *log);
    ml_error_stack *(*close)(bp_blockpool_t *pool, void *state, ml_log *log);
};

// Installs (or with NULL removes) the component of a slot for the pools
// created and opened from now on. Called at start-up, before any pool opens.
void bp_blockpool_set_component(uint32_t slot, const bp_blockpool_component *component);
const bp_blockpool_component *bp_blockpool_get_component(uint32_t slot);

struct bp_blockpool_t {
    uint32_t magic1;
    uint32_t verbose;
    std::string directory;  // ends in "/"
    std::string blobs_directory;
    std::string clusters_directory;
    std::string index_directory;
    std::string settings_file;
    std::string statistics_file;
    std::string states_file;
    std::string lock_file;
    bp_settings_t *settings;
    bp_settings_t *pending_settings;
    bp_states_t *states;
    uint64_t hash_width;
    bp_access_t *access;
    ml_file_handle *lock;
    // The lock file's handle lent by a fenced object of the same directory
    // for this object's open (bp_blockpool_lend_lock; NULL: none): the open
    // takes it instead of locking the file anew, and a close before the
    // loan is settled leaves it locked, for the lender.
    ml_file_handle *lent_lock;
    bool keep_lock_file;  // found unclean: a failed open leaves the lock file
    bool read_only;       // found unclean without room (or a disk) to recover: nothing written
    // Read-only because the disk failed the recovery (not for want of
    // room): its refusals answer 10007 and say so.
    bool read_only_failed;
    bp_statistics_t *statistics;
    uint32_t flags;
    uint32_t signature_id;
    uint32_t recovery_mode;
    ml_quarantine *quarantine;
    bp_master_journal_t *master_journal;
    bp_integrity_t *integrity;
    const bp_blockpool_component *components[BP_COMPONENT_COUNT];
    void *component_state[BP_COMPONENT_COUNT];
    // The disk reserve (bp_disk_reserve.h): its size (set by the open from
    // the settings); under reserve_mutex (a leaf) the maintenance runs that
    // hold it, whether its release was told; short while the file may hold
    // less than its size.
    uint64_t reserve;
    std::mutex reserve_mutex;
    uint32_t reserve_holders;
    bool reserve_told;
    bool reserve_open_hold;  // the open holds it (only while the open runs)
    std::atomic<bool> reserve_short;
    uint32_t open_time;  // packed date-time of the open; 0 when closed
    // Bytes stored since the stores last looked at termination, disk usage
    // and statistics (shared by the pool's stores; it only paces the checks).
    std::atomic<uint64_t> store_progress;
    // The blocklet filter of a running liberate pass (not owned); stores
    // that start while it is installed register with it.
    std::atomic<bp_blocklet_filter_t *> blocklet_filter;
    // Bytes allocated in the default and static banks when the object was
    // made: the base of the pool's memory estimate.
    uint64_t memory_baseline;
    // The fence domain over the directory, from the open's start to the
    // close's end (NULL otherwise); fenced is set (after fence_cause and
    // fence_code) once a failed write, sync or truncation fenced it, and
    // cleared by the next open.
    ml_fence *fence;
    std::atomic<bool> fenced;
    // Guards fence_cause, fence_code, log and the access's fence (a leaf:
    // no lock is taken under it but the access's own fence lock).
    mutable std::mutex fence_mutex;
    std::string fence_cause;
    int32_t fence_code;
    ml_log *log;  // the pool's log: where its fence is told (the open's log; see bp_blockpool_set_log)
    uint32_t magic2;
};

// The object for a directory (a trailing "/" is added); nothing is read.
bp_blockpool_t *bp_blockpool_create(const char *directory);
void bp_blockpool_destroy(bp_blockpool_t *pool);
void bp_blockpool_check(const bp_blockpool_t *pool);
ml_error_stack *bp_blockpool_validate_directory(const char *path);

// Makes a new pool at directory (absent or empty; its parent must exist)
// with settings, which are verified first.
ml_error_stack *bp_blockpool_create_new(const char *directory, const bp_settings_t *settings, ml_log *log);
// Opens the pool from what the disk holds: before anything is read, the
// cached pages of every file under its directory are dropped
// (common/disk/ml_page_drop.h), so that no page a failed sync left in the
// cache is read as the pool's; an open that cannot drop them fails (10007).
ml_error_stack *bp_blockpool_open(bp_blockpool_t *pool, uint32_t recovery_mode, ml_log *log);
bool bp_blockpool_is_open(const bp_blockpool_t *pool);
// A fenced pool kept in memory (from: open, doing nothing) while a second
// object of its directory (to: not open) opens: from lends its lock file's
// handle to to, whose open takes it instead of locking the file anew (the
// lock is this process's: a second descriptor of the file would let go of
// it when either closed). After to's open the loan is settled: the handle
// stays with to when it opened, else it goes back to from.
void bp_blockpool_lend_lock(bp_blockpool_t *from, bp_blockpool_t *to);
void bp_blockpool_settle_lock(bp_blockpool_t *to, bp_blockpool_t *from, bool opened);
// A recovery step of the open that finds no room on the disk for its work
// (cause: its error, code 10014, taken over), or that a failure of the
// disk cut short after it fenced the pool, leaves it to a later open: the
// pool opens read-only (and fenced, in the second case), serving what the
// disk holds; its lock file stays. Only while the open runs.
void bp_blockpool_recover_later(bp_blockpool_t *pool, ml_log *log, ml_error_stack *cause);
bool bp_blockpool_is_read_only(const bp_blockpool_t *pool);
// NULL, or on a pool open read-only the error an operation that writes is
// refused with (10014 for want of room, 10007 when the disk failed the
// recovery); on a fenced pool the fence's refusal.
ml_error_stack *bp_blockpool_refuse_read_only(const bp_blockpool_t *pool);
// Whether a failed write, sync or truncation of one of the open pool's
// files fenced it; its cause (the file, the call, the OS error; "" when
// not fenced); NULL or the error (naming the cause) every change of a
// fenced pool is refused with.
bool bp_blockpool_is_fenced(const bp_blockpool_t *pool);
std::string bp_blockpool_fence_cause(const bp_blockpool_t *pool);
ml_error_stack *bp_blockpool_refuse_fenced(const bp_blockpool_t *pool);
// The log the pool tells its fence to from now on (NULL: none). The owner
// of a shared pool sets it to a log that outlives the pool's use.
void bp_blockpool_set_log(bp_blockpool_t *pool, ml_log *log);

// This process's record of a pool directory's fences (by the directory as
// the pool names it, ending in "/"): how many times its pools were fenced,
// the last fence's cause and time (packed date-time), and what became of
// the reopen after it (reopen_time 0: none yet).
struct bp_blockpool_fence_record_t {
    uint64_t fences = 0;
    std::string cause;
    uint32_t fence_time = 0;
    uint32_t reopen_time = 0;
    bool reopened = false;      // the reopen succeeded
    std::string reopen_failure;  // its error when it failed
    // When the store tries a failed (or fenced again) reopen next; 0: not said.
    uint32_t next_try_time = 0;
};
// false when no pool of that directory was fenced in this process.
bool bp_blockpool_fence_record(const char *directory, bp_blockpool_fence_record_t *out);
// Notes the outcome of a reopen of a fenced pool (failure NULL: it opened;
// the error is not taken over). Every open of a directory whose record has
// no successful reopen yet notes its outcome itself and tells it to its log
// (a Warning that it opened again and takes changes, or an Error): an open
// fenced again by itself, or open read-only for want of room to recover,
// is noted as failed with its refusal's text.
void bp_blockpool_note_reopen(const char *directory, const ml_error_stack *failure);
// Notes when the reopen after a failed one is tried next (not before when).
void bp_blockpool_note_next_try(const char *directory, uint32_t when);
// The record as the report and the logs word it ("" when there is none).
std::string bp_blockpool_fence_record_text(const char *directory);

// Flush types (bit mask).
enum : uint32_t {
    BP_FLUSH_BLOB_TREE = 1,
    BP_FLUSH_INDEX = 2,
    BP_FLUSH_STATES = 4,
    BP_FLUSH_STATISTICS = 8,
    BP_FLUSH_CLUSTER_TABLE = 16,
    BP_FLUSH_SECONDARY_CLUSTER_CACHE = 32,
    BP_FLUSH_CLUSTER_HEADER_INDEX = 64,
    BP_FLUSH_REFERENCE_COUNT_JOURNAL = 128,
    BP_FLUSH_CLUSTER_CACHE = 256,
    BP_FLUSH_CLUSTER_QUEUE = 512,
    BP_FLUSH_BLOB_TREE_ALL = 1024,
    BP_FLUSH_ALL = 1886,
    BP_FLUSH_MAX = 2047,
};
ml_error_stack *bp_flush(bp_blockpool_t *pool, uint32_t types, bool empty, ml_log *log, bool verbose);
void bp_flush_check_type(uint32_t types);
const char *bp_flush_type_name(uint32_t bit);
std::string bp_flush_types_text(uint32_t types);
ml_error_stack *bp_blockpool_save_statistics_if_changed(bp_blockpool_t *pool, ml_log *log);
// Takes an open (or partly opened) pool apart; save writes the states and
// statistics files.
ml_error_stack *bp_blockpool_close(bp_blockpool_t *pool, bool save, ml_log *log);

// Accessors.
bp_settings_t *bp_blockpool_get_settings(const bp_blockpool_t *pool);
bp_states_t *bp_blockpool_get_states(const bp_blockpool_t *pool);
bp_statistics_t *bp_blockpool_get_statistics(const bp_blockpool_t *pool);
bp_access_t *bp_blockpool_get_access(const bp_blockpool_t *pool);
bp_integrity_t *bp_blockpool_get_integrity(const bp_blockpool_t *pool);
ml_quarantine *bp_blockpool_get_quarantine(const bp_blockpool_t *pool);
bp_master_journal_t *bp_blockpool_get_master_journal(const bp_blockpool_t *pool);
void *bp_blockpool_get_component_state(const bp_blockpool_t *pool, uint32_t slot);
uint32_t bp_blockpool_get_flags(const bp_blockpool_t *pool);
bool bp_blockpool_is_flagged(const bp_blockpool_t *pool);
uint32_t bp_blockpool_get_signature_id(const bp_blockpool_t *pool);
uint64_t bp_blockpool_get_hash_width(const bp_blockpool_t *pool);
uint64_t bp_blockpool_get_tag_width(const bp_blockpool_t *pool);
uint32_t bp_blockpool_get_open_time(const bp_blockpool_t *pool);
uint32_t bp_blockpool_get_recovery_mode(const bp_blockpool_t *pool);
uint32_t bp_blockpool_get_verbose(const bp_blockpool_t *pool);
const char *bp_blockpool_get_settings_file(const bp_blockpool_t *pool);
const char *bp_blockpool_get_root_directory(const bp_blockpool_t *pool);
int64_t bp_blockpool_get_setting(const bp_blockpool_t *pool, uint64_t id);
// NULL unless a liberate pass installed its filter.
bp_blocklet_filter_t *bp_blockpool_get_blocklet_filter(const bp_blockpool_t *pool);
// A filter is installed only where none is (false: another is installed);
// NULL removes the installed one.
bool bp_blockpool_set_blocklet_filter(bp_blockpool_t *pool, bp_blocklet_filter_t *filter);

// Path formers from a directory text ending in "/".
std::string bp_blockpool_settings_path(const char *directory);
std::string bp_blockpool_statistics_path(const char *directory);
std::string bp_blockpool_states_path(const char *directory);
std::string bp_blockpool_disk_reserve_path(const char *directory);
std::string bp_blockpool_clusters_path(const char *directory);
std::string bp_blockpool_quarantine_path(const char *directory);

ml_error_stack *bp_blockpool_check_disk_usage(bp_blockpool_t *pool);

// Settings updates (bp_blockpool_settings.cpp). check: the change from the
// current settings to next is allowed. update: a local change, written to
// the settings file, effective at the next open. set_settings_remote: a
// SetSettings request; only run-time settings may differ, effective at once.
ml_error_stack *bp_blockpool_check_settings_change(bp_blockpool_t *pool, ml_log *log, const bp_settings_t *next);
ml_error_stack *bp_blockpool_update_settings(bp_blockpool_t *pool, const bp_settings_array_t *array, ml_log *log);
ml_error_stack *bp_blockpool_set_settings_remote(bp_blockpool_t *pool, const bp_settings_array_t *array,
                                                 ml_log *log);
// Loads the key/value parameter file INIFilePath names (relative to the
// pool's directory unless absolute); none named or a missing file succeeds.
ml_error_stack *bp_blockpool_load_extra_parameters(ml_log *log, const char *directory, const bp_settings_t *settings);
