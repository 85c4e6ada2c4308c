// Engine transaction: the unit of work of a local session on a local
// Blockpool (a session journal and a cluster view, plus the access lock the
// running operation holds). In this system no local Blockpool can be
// opened, so creating one answers engine error 7; the operation bracket
// itself is kept so that local callers see the usual errors.
//
// Invariants: at most one operation (access lock) at a time; read only
// stays set until an operation takes any mode other than shared read.
#pragma once

#include <stdint.h>

struct bp_blockpool_t;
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
    bp_blockpool_t *blockpool;  // borrowed
    void *session_journal;      // owned
    void *cluster_view;         // owned
    void *user_data;
    void *access_lock;          // held by the running operation
    uint8_t in_operation;
    uint8_t read_only;
    uint32_t magic2;
};

ml_error_stack *bp_transaction_create(bp_blockpool_t *blockpool, ml_log *log,
                                      bp_transaction_t **out);
void bp_transaction_check(const bp_transaction_t *transaction);
ml_error_stack *bp_transaction_start_operation(bp_transaction_t *transaction, ml_log *log,
                                               uint32_t mode, uint32_t operation, uint32_t wait);
void bp_transaction_finish_operation(bp_transaction_t *transaction);
bool bp_transaction_in_operation(const bp_transaction_t *transaction);
ml_error_stack *bp_transaction_wait_for_access(bp_transaction_t *transaction, ml_log *log);
ml_error_stack *bp_transaction_commit(bp_transaction_t *transaction, ml_log *log);
// Commits, destroys and frees.
ml_error_stack *bp_transaction_finish(bp_transaction_t *transaction, ml_log *log);
bp_blockpool_t *bp_transaction_get_blockpool(const bp_transaction_t *transaction);
void *bp_transaction_get_cluster_view(const bp_transaction_t *transaction);
void *bp_transaction_get_session_journal(const bp_transaction_t *transaction);
void *bp_transaction_get_user_data(const bp_transaction_t *transaction);
void bp_transaction_set_user_data(bp_transaction_t *transaction, void *data);
