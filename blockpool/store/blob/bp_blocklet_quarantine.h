// Blocklet quarantine: forensic material about blocklets found with reference
// counts too low (or partial hashes that disagree) while one operation works
// on one BLOB, gathered into a single quarantine event of the Blockpool. The
// first event creates it with the pool's settings, states and statistics, a
// dump of the BLOB and the BLOB itself; each cluster involved adds its header
// log entry once; finishing writes a summary of every low blocklet and closes
// the event.
//
// Invariants: one mutex serialises events from the threads of the operation;
// nothing is written until the first event, so a quarantine that never got
// one leaves no directory; once collecting fails, later events are ignored
// and the operation goes on (forensics never fail the operation). The
// quarantine writes evidence files only; nothing reads them back.
#pragma once

#include <stdint.h>

struct bp_blob_t;
struct bp_blockpool_t;
struct bp_cluster_view_t;
struct bp_cluster_t;
struct ml_log;
struct bp_blocklet_quarantine_t;

constexpr uint32_t BP_BLOCKLET_QUARANTINE_MAGIC1 = 0x97B32EEE;
constexpr uint32_t BP_BLOCKLET_QUARANTINE_MAGIC2 = 0x89C22EFF;

// The texts callers give as the description of an event.
constexpr const char *BP_BLOCKLET_QUARANTINE_LOW_COUNTS = "Blocklet reference counts were found to be low";
constexpr const char *BP_BLOCKLET_QUARANTINE_PARTIAL_HASH = "Blocklet partial hash inconsistency was found";

// pool gives the quarantine, settings, states and statistics; blob is the
// BLOB being processed (borrowed for the quarantine's life).
bp_blocklet_quarantine_t *bp_blocklet_quarantine_create(bp_blockpool_t *pool, bp_blob_t *blob, ml_log *log);
void bp_blocklet_quarantine_check(const bp_blocklet_quarantine_t *quarantine);
// Records that slot `blocklet` of a checked-out cluster is low; low_text
// says what is low. view gives the cluster's header log entry.
void bp_blocklet_quarantine_add_event(bp_blocklet_quarantine_t *quarantine, bp_cluster_view_t *view,
                                      bp_cluster_t *cluster, uint32_t blocklet, const char *description,
                                      const char *low_text);
// An event exists, or collecting failed.
bool bp_blocklet_quarantine_has_events(bp_blocklet_quarantine_t *quarantine);
// Low blocklets recorded (tests).
uint64_t bp_blocklet_quarantine_get_entry_count(bp_blocklet_quarantine_t *quarantine);
// Writes the summary, closes the event (its bytes counted in the pool's
// statistics) and frees the quarantine.
void bp_blocklet_quarantine_finish(bp_blocklet_quarantine_t *quarantine);
