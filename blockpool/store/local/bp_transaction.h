// Transaction: the unit of work of a local session on a local
// Blockpool: a session journal lent by the pool's master journal, a
// cluster view (made through the cluster store's hooks; none until that
// store installs them), and the access lock the running operation holds.
//
// Invariants: at most one operation (access lock) at a time; read only
// stays set until an operation takes any mode other than shared read; a
// commit flushes the cluster view before the session journal, so a close
// entry never reaches the journal before the data it covers; finish always
// releases the lock, the view and the journal, whatever fails; a transaction
// that holds the pool's disk reserve (blockpool/core/bp_disk_reserve.h)
// gives it back at its finish, after its journal's last write; a read-only
// transaction needs no room on the disk to commit (states and statistics
// it cannot write for lack of room wait for the next flush).
#pragma once

#include <stdint.h>

struct bp_access_lock_t;
struct bp_blockpool_t;
struct bp_session_journal_cluster_hooks;
struct bp_session_journal_t;
struct ml_error_stack;
struct ml_log;

constexpr uint32_t BP_TRANSACTION_MAGIC1 = 0xB8D0C1F5;
constexpr uint32_t BP_TRANSACTION_MAGIC2 = 0x99A7F5B0;
constexpr uint32_t BP_TRANSACTION_DEAD1 = 0x472F3E0A;
constexpr uint32_t BP_TRANSACTION_DEAD2 = 0x66580A4F;

// Access modes of an operation.
enum : uint32_t {
    BP_ACCESS_SHARED_READ = 0,
    BP_ACCESS_SHARED_WRITE = 1,
    BP_ACCESS_EXCLUSIVE_WRITE = 2,
    BP_ACCESS_EXCLUSIVE = 3,
};

struct bp_transaction_t {
    uint32_t magic1;
    bp_blockpool_t *blockpool;              // borrowed
    bp_session_journal_t *session_journal;  // owned
    void *cluster_view;                     // owned, through the cluster hooks
    void *user_data;
    bp_access_lock_t *access_lock;          // held by the running operation
    uint8_t read_only;
    uint8_t holds_reserve;  // holds the pool's disk reserve (a delete or a compaction ran)
    uint32_t magic2;
};

// What a transaction asks of the cluster store. Every hook may be NULL.
struct bp_transaction_cluster_hooks {
    // Fills the session journal's view of the pool's cluster cache; false: none.
    bool (*journal_hooks)(bp_blockpool_t *blockpool, bp_session_journal_cluster_hooks *out);
    ml_error_stack *(*create_view)(bp_blockpool_t *blockpool, ml_log *log, bp_session_journal_t *journal,
                                   void **view);
    ml_error_stack *(*flush_view)(void *view, ml_log *log);
    ml_error_stack *(*destroy_view)(void *view, ml_log *log);
};
// Installed at start-up by the cluster store; NULL removes them.
void bp_transaction_set_cluster_hooks(const bp_transaction_cluster_hooks *hooks);

// A delete or a compaction about to run in the transaction: it holds the
// pool's disk reserve (released when the disk is short) until its finish.
void bp_transaction_hold_reserve(bp_transaction_t *transaction, ml_log *log);

ml_error_stack *bp_transaction_create(bp_blockpool_t *blockpool, ml_log *log, bp_transaction_t **out);
void bp_transaction_check(const bp_transaction_t *transaction);
// wait: 0 waits until granted, 1 tries once.
ml_error_stack *bp_transaction_start_operation(bp_transaction_t *transaction, ml_log *log, uint32_t mode,
                                               uint32_t operation, uint32_t wait);
void bp_transaction_finish_operation(bp_transaction_t *transaction);
bool bp_transaction_in_operation(const bp_transaction_t *transaction);
// Flushes (or empties) the parts of the pool the mask names inside an
// operation of its own (shared write: stores may run meanwhile); refused
// with "Already in operation." while the transaction runs one.
ml_error_stack *bp_flush_transaction(bp_transaction_t *transaction, uint32_t types, bool empty, ml_log *log);
ml_error_stack *bp_transaction_wait_for_access(bp_transaction_t *transaction, ml_log *log);
ml_error_stack *bp_transaction_commit(bp_transaction_t *transaction, ml_log *log);
// Commits, destroys and frees.
ml_error_stack *bp_transaction_finish(bp_transaction_t *transaction, ml_log *log);
bp_blockpool_t *bp_transaction_get_blockpool(const bp_transaction_t *transaction);
void *bp_transaction_get_cluster_view(const bp_transaction_t *transaction);
void *bp_transaction_get_session_journal(const bp_transaction_t *transaction);
void *bp_transaction_get_user_data(const bp_transaction_t *transaction);
void bp_transaction_set_user_data(bp_transaction_t *transaction, void *data);
