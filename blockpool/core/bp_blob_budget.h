// BLOB budget operation masks: the names of the budgetable operations, the
// mask check, and the text form of the BLOBBudgetOperations setting. Bit n
// stands for operation n; valid masks are 0 to 7. (The budget object itself
// belongs to the BLOB store.)
#pragma once

#include <stdint.h>

struct ml_error_stack;
struct rope;

enum : uint32_t {
    BP_BLOB_BUDGET_CLUSTER_HEADER_READS = 0,
    BP_BLOB_BUDGET_CLUSTER_HEADER_WRITES = 1,
    BP_BLOB_BUDGET_INDEX_BUCKET_READS = 2,
    BP_BLOB_BUDGET_OPERATION_COUNT = 3,
};

const char *bp_blob_budget_operation_name(uint32_t operation);
ml_error_stack *bp_blob_budget_check_mask(uint64_t mask);
rope *bp_blob_budget_mask_to_text(uint64_t mask);
ml_error_stack *bp_blob_budget_parse_mask(const char *text, uint64_t *mask);
