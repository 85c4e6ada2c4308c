// BLOB budget operation masks and their text form.
#include "blockpool/core/bp_blob_budget.h"

#include <strings.h>

#include <string>

#include "blockpool/core/bp_error.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/rope.h"

static const char *const g_names[BP_BLOB_BUDGET_OPERATION_COUNT] = {"ClusterHeaderReads", "ClusterHeaderWrites",
                                                                    "IndexBucketReads"};

const char *bp_blob_budget_operation_name(uint32_t operation) {
    if (operation >= BP_BLOB_BUDGET_OPERATION_COUNT) {
        ML_FAIL("Invalid BLOB budget operation %u.", operation);
        return "";
    }
    return g_names[operation];
}

ml_error_stack *bp_blob_budget_check_mask(uint64_t mask) {
    if (mask >= 8) return ml_error_stack_create(BP_ERROR_BAD_SETTINGS, "The BLOB budget mask has invalid bits set.");
    return nullptr;
}

rope *bp_blob_budget_mask_to_text(uint64_t mask) {
    if (mask > 7) {
        ML_FAIL("Invalid BLOB budget mask.");
        mask &= 7;
    }
    if (mask == 0) return rope_create_cstr("Disabled");
    std::string text;
    for (uint32_t i = 0; i < BP_BLOB_BUDGET_OPERATION_COUNT; i++) {
        if (!(mask & (uint64_t(1) << i))) continue;
        if (!text.empty()) text += ",";
        text += g_names[i];
    }
    return rope_create_cstr(text.c_str());
}

ml_error_stack *bp_blob_budget_parse_mask(const char *text, uint64_t *mask) {
    std::string all = text ? text : "";
    if (strcasecmp(all.c_str(), "Disabled") == 0) {
        *mask = 0;
        return nullptr;
    }
    uint64_t result = 0;
    size_t start = 0;
    while (start <= all.size()) {
        size_t comma = all.find(',', start);
        std::string item = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t a = item.find_first_not_of(" \t");
        item = a == std::string::npos ? "" : item.substr(a, item.find_last_not_of(" \t") - a + 1);
        if (!item.empty()) {
            uint32_t i = 0;
            while (i < BP_BLOB_BUDGET_OPERATION_COUNT && strcasecmp(item.c_str(), g_names[i]) != 0) i++;
            if (i == BP_BLOB_BUDGET_OPERATION_COUNT)
                return ml_error_stack_create(BP_ERROR_BAD_SETTINGS,
                                             "\"%s\" is not the name of an operation which can be budgeted.",
                                             item.c_str());
            result |= uint64_t(1) << i;
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    *mask = result;
    return nullptr;
}
