// The session journal: between one session's stores and deletes and the
// journal file the master journal lends it. It remembers which BLOBs and
// clusters the session has open, writes an open entry before the first use
// of each, and the matching close entries only once the data they protect
// is on disk.
//
// Invariants: an open call writes its entries before it changes the
// tables, so a failed open leaves nothing half-recorded; a BLOB's close is
// journalled only after every cluster opened before it has been released;
// the open count is the number of opens not yet closed. The cluster layer
// is reached through the hooks given at create (none: no cluster layer,
// every cluster clean).
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

struct bp_journal_t;
struct bp_master_journal_t;
struct bp_settings_t;
struct ml_error_stack;
struct ml_log;

// What the session journal asks of the cluster cache.
struct bp_session_journal_cluster_hooks {
    void *cache;
    bool (*is_open)(void *cache);
    bool (*is_cluster_clean)(void *cache, uint32_t cluster);
    ml_error_stack *(*flush_clusters)(void *cache, ml_log *log, const std::vector<uint32_t> &clusters);
};

constexpr uint32_t BP_SESSION_JOURNAL_MAGIC1 = 0xe2266861;
constexpr uint32_t BP_SESSION_JOURNAL_MAGIC2 = 0xd7acc4b7;
constexpr uint32_t BP_SESSION_JOURNAL_DEAD1 = 0x1dd9979e;
constexpr uint32_t BP_SESSION_JOURNAL_DEAD2 = 0x28533b48;

struct bp_session_journal_slot {
    uint32_t state;  // 0 open, 1 closed
    uint64_t sequence;
};

struct bp_session_journal_t {
    uint32_t magic1;
    uint32_t tag_width;
    bp_session_journal_cluster_hooks hooks;
    bp_master_journal_t *master;
    bp_journal_t *journal;
    uint64_t next_sequence;
    uint64_t open_count;
    std::map<std::string, bp_session_journal_slot> blobs;
    std::map<uint32_t, bp_session_journal_slot> clusters;
    uint32_t magic2;
};

// hooks may be NULL.
ml_error_stack *bp_session_journal_create(const bp_settings_t *settings, ml_log *log,
                                          const bp_session_journal_cluster_hooks *hooks, bp_master_journal_t *master,
                                          bp_session_journal_t **out);
void bp_session_journal_check(const bp_session_journal_t *journal);
ml_error_stack *bp_session_journal_open_blob(bp_session_journal_t *journal, ml_log *log, const uint8_t *tag);
void bp_session_journal_close_blob(bp_session_journal_t *journal, ml_log *log, const uint8_t *tag);
ml_error_stack *bp_session_journal_open_clusters(bp_session_journal_t *journal, ml_log *log,
                                                 const std::vector<uint32_t> &clusters);
void bp_session_journal_close_cluster(bp_session_journal_t *journal, ml_log *log, uint32_t cluster);
void bp_session_journal_close_clusters(bp_session_journal_t *journal, ml_log *log, const std::vector<uint32_t> &clusters);
void bp_session_journal_release_clusters(bp_session_journal_t *journal, const std::vector<uint32_t> &clusters);
ml_error_stack *bp_session_journal_flush(bp_session_journal_t *journal, ml_log *log);
// A session whose journal was lent from memory (no room on the disk for a
// file when it started: it can only read) and that has opened nothing yet
// takes a journal again, as room may have come since (a maintenance's
// disk reserve released for it). NULL (also when it keeps the one it has),
// or the error of the take; the journal it had is kept then.
ml_error_stack *bp_session_journal_take_again(bp_session_journal_t *journal, ml_log *log);
// Gives the journal back to the master journal (open entries kept: a
// session cut short leaves them for the collector) and frees the record.
ml_error_stack *bp_session_journal_destroy(bp_session_journal_t *journal, ml_log *log);
