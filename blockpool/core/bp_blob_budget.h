// BLOB budget: the I/O allowance of one store. For every window of BLOB
// bytes processed a store earns a number of reads and of writes; the
// operations selected in the mask run only while the allowance lasts, and
// the budget collects the clusters whose header the store wrote (the BLOB's
// unique cluster count). Also the operation names, the mask check and the
// text form of the BLOBBudgetOperations setting. Bit n of a mask stands for
// operation n; valid masks are 0 to 7.
//
// It lives in the engine core because both store folders below the BLOB
// store (the blocklet index and the cluster store) charge it.
//
// Invariants: windows credited only grows and starts at 1; allowances stay
// within the signed 64-bit range (clipped, never wrapped); the written set
// holds at most BP_BLOB_BUDGET_WRITTEN_LIMIT clusters, each charged once.
// A NULL budget is unlimited. Not locked: a budget belongs to one store.
#pragma once

#include <stdint.h>

struct bp_settings_t;
struct hash_table;
struct ml_error_stack;
struct rope;

enum : uint32_t {
    BP_BLOB_BUDGET_CLUSTER_HEADER_READS = 0,
    BP_BLOB_BUDGET_CLUSTER_HEADER_WRITES = 1,
    BP_BLOB_BUDGET_INDEX_BUCKET_READS = 2,
    BP_BLOB_BUDGET_OPERATION_COUNT = 3,
};

constexpr uint32_t BP_BLOB_BUDGET_MAGIC1 = 0x868B1DC5;
constexpr uint32_t BP_BLOB_BUDGET_MAGIC2 = 0xD8240786;
constexpr uint32_t BP_BLOB_BUDGET_DEAD1 = 0x7974E23A;
constexpr uint32_t BP_BLOB_BUDGET_DEAD2 = 0x27DBF879;
constexpr uint64_t BP_BLOB_BUDGET_WRITTEN_LIMIT = 0x40000;

struct bp_blob_budget_t {
    uint32_t magic1;
    uint64_t window;           // BLOB bytes per window
    int64_t read_count;        // reads earned per window; -1 no limit
    int64_t write_count;       // writes earned per window; -1 no limit
    uint64_t processed_bytes;
    uint64_t windows_credited;
    int64_t read_allowance;
    int64_t write_allowance;
    hash_table *written;       // u32 cluster numbers, no value
    uint64_t mask;
    uint32_t magic2;
};

const char *bp_blob_budget_operation_name(uint32_t operation);
ml_error_stack *bp_blob_budget_check_mask(uint64_t mask);
rope *bp_blob_budget_mask_to_text(uint64_t mask);
ml_error_stack *bp_blob_budget_parse_mask(const char *text, uint64_t *mask);

// A NULL budget or wrong magic words are assertion failures.
void bp_blob_budget_check(const bp_blob_budget_t *budget);
// From BLOBBudgetOperations, BLOBBudgetWindow, BLOBBudgetReadCount and
// BLOBBudgetWriteCount.
bp_blob_budget_t *bp_blob_budget_create(const bp_settings_t *settings);
// A window of 0 is an assertion failure (the settings check keeps it at
// 16384 or more).
bp_blob_budget_t *bp_blob_budget_create_with(uint64_t window, int64_t read_count, int64_t write_count,
                                             uint64_t mask);
bp_blob_budget_t *bp_blob_budget_create_unlimited();
void bp_blob_budget_destroy(bp_blob_budget_t *budget);

// Each of these treats a NULL budget as unlimited.
void bp_blob_budget_add_bytes(bp_blob_budget_t *budget, uint64_t bytes);
// Not for ClusterHeaderWrites; both are assertions for that or an operation
// above 2.
bool bp_blob_budget_allows(const bp_blob_budget_t *budget, uint32_t operation);
void bp_blob_budget_consume(bp_blob_budget_t *budget, uint32_t operation);
bool bp_blob_budget_allows_header_write(const bp_blob_budget_t *budget, uint32_t cluster);
void bp_blob_budget_note_header_write(bp_blob_budget_t *budget, uint32_t cluster);
uint64_t bp_blob_budget_get_written_cluster_count(const bp_blob_budget_t *budget);
