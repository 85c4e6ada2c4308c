// Stand-in for the BLOB store's I/O budget (see the header).
#include "blockpool/index/bp_index_budget.h"

#include "blockpool/core/bp_blob_budget.h"
#include "common/runtime/ml_assertion.h"

// Keeps an I/O budget as a used count and a limit per operation: one function asks whether another
// operation fits, the other counts it without testing the limit, so callers ask first.
bool bp_blob_budget_allows(const bp_blob_budget *budget, uint32_t operation) {
    if (operation == BP_BLOB_BUDGET_CLUSTER_HEADER_WRITES || operation >= BP_BLOB_BUDGET_OPERATION_COUNT) {
        ML_FAIL("This function is not for cluster header writes.");
        return false;
    }
    // No budget means no limit. With a limit of 2, used counts 0 and 1 pass.
    if (budget == nullptr) return true;
    return budget->used[operation] < budget->limit[operation];
}

void bp_blob_budget_consume(bp_blob_budget *budget, uint32_t operation) {
    if (operation == BP_BLOB_BUDGET_CLUSTER_HEADER_WRITES || operation >= BP_BLOB_BUDGET_OPERATION_COUNT) {
        ML_FAIL("This function is not for cluster header writes.");
        return;
    }
    if (budget == nullptr) return;
    budget->used[operation]++;
}
