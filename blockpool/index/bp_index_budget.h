// Stand-in for the BLOB store's I/O budget of one BLOB, until the BLOB store
// lands: just the two calls the index makes. A budget allows an operation
// while its count is below the limit; a NULL budget always allows and is
// charged nothing. Operation numbers are those of bp_blob_budget.h
// (0 cluster header reads, 1 cluster header writes, 2 index bucket reads);
// operation 1 is not for these calls. Not locked: a budget belongs to the
// one store that charges it.
#pragma once

#include <stdint.h>

struct bp_blob_budget {
    uint64_t limit[3];
    uint64_t used[3];
};

bool bp_blob_budget_allows(const bp_blob_budget *budget, uint32_t operation);
void bp_blob_budget_consume(bp_blob_budget *budget, uint32_t operation);
