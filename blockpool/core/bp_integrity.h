// Integrity tracking of an open Blockpool: whether the last shutdown was
// unclean and, if so, which clusters must be checked before they are
// trusted (the clusters the journals still held open, or every cluster when
// the journals were lost). Each open that checks gets a new integrity tag,
// stored in the states file before the open returns, so clusters written
// during an open that later crashed never carry the tag of the next one.
//
// Invariants: "all clusters" implies checking and no suspect array; the
// suspect array is sorted and read under the shared lock, replaced under
// the exclusive one; flags and tag change only at create and mark-clean.
#pragma once

#include <stdint.h>

#include <vector>

struct bp_master_journal_t;
struct bp_states_t;
struct bp_statistics_t;
struct ml_error_stack;
struct ml_log;
struct mutex_shared;

constexpr uint32_t BP_INTEGRITY_MAGIC1 = 0xde4fad32;
constexpr uint32_t BP_INTEGRITY_MAGIC2 = 0xe1d8b320;
constexpr uint32_t BP_INTEGRITY_DEAD1 = 0x21b052cd;
constexpr uint32_t BP_INTEGRITY_DEAD2 = 0x1e274cdf;
constexpr uint32_t BP_INTEGRITY_MUTEX_LEVEL = 40;
constexpr uint32_t BP_STAT_UNCLEAN_SHUTDOWN_COUNT = 66;

struct bp_integrity_t {
    uint32_t magic1;
    mutex_shared *mutex;
    bp_states_t *states;
    bp_master_journal_t *master;
    uint8_t checking;
    uint8_t all_clusters;
    uint32_t tag;
    uint8_t unsaved;  // the tag could not be written (no room, or the disk failed): stamp nothing
    int32_t unsaved_code;  // why: 10014 (no room) or 10007 (the disk failed)
    std::vector<uint32_t> *suspects;  // sorted; NULL when none
    uint32_t magic2;
};

// unclean: the opener found the pool shut down uncleanly (its lock file was
// left behind). states_path: where the new tag is written (NULL: not written);
// an open that checks nothing and finds no room to rewrite the states goes
// on without (the file already holds the tag in use); an open that checks
// and finds no room goes on with the tag unsaved, and its pool must then
// stay read-only (no cluster may be stamped with a tag the next open could
// give out again).
ml_error_stack *bp_integrity_create(bp_master_journal_t *master, ml_log *log, bp_statistics_t *statistics,
                                    bp_states_t *states, const char *states_path, bool unclean,
                                    bp_integrity_t **out);
void bp_integrity_check(const bp_integrity_t *integrity);
bool bp_integrity_is_unclean(const bp_integrity_t *integrity);
bool bp_integrity_checks_all(const bp_integrity_t *integrity);
uint32_t bp_integrity_get_tag(const bp_integrity_t *integrity);
bool bp_integrity_tag_is_unsaved(const bp_integrity_t *integrity);
int32_t bp_integrity_unsaved_code(const bp_integrity_t *integrity);
std::vector<uint32_t> bp_integrity_get_suspects(bp_integrity_t *integrity);
// stored_tag: the integrity tag in the cluster's header.
bool bp_integrity_cluster_needs_check(bp_integrity_t *integrity, uint32_t cluster, uint32_t stored_tag);
void bp_integrity_clear_suspects(bp_integrity_t *integrity);
// After a complete verification: clears the master journal (its failure is
// returned and nothing else changes), state 1, the suspects and checking.
ml_error_stack *bp_integrity_mark_clean(bp_integrity_t *integrity, ml_log *log);
void bp_integrity_destroy(bp_integrity_t *integrity);
