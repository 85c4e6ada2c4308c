// Verify scrub type masks and their text form.
#include "blockpool/core/bp_verify_scrub.h"

#include <strings.h>

#include <string>

#include "blockpool/core/bp_error.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/rope.h"

// Checks, prints and parses a mask of verify scrub types in which bit i stands for g_names[i]. The
// text form is a comma-separated list in bit order, with "None" for mask 0, and the parser takes
// back what the printer writes, ignoring case and blanks around names. The order of this table
// fixes the mask values, so it must agree with the enum in the header.
static const char *const g_names[2] = {"ClustersFast", "BLOBsFast"};

ml_error_stack *bp_verify_scrub_types_check(uint64_t mask) {
    if (mask >= 4) return ml_error_stack_create(BP_ERROR_BAD_SETTINGS, "The verify scrub type is invalid.");
    return nullptr;
}

rope *bp_verify_scrub_types_to_text(uint64_t mask) {
    // If execution goes on after the failure, unknown bits are dropped: 5 is printed as
    // "ClustersFast".
    if (mask > 3) {
        ML_FAIL("Invalid verify scrub type mask.");
        mask &= 3;
    }
    if (mask == 0) return rope_create_cstr("None");
    std::string text;
    for (int i = 0; i < 2; i++) {
        if (!(mask & (uint64_t(1) << i))) continue;
        if (!text.empty()) text += ",";
        text += g_names[i];
    }
    return rope_create_cstr(text.c_str());
}

static std::string trim(const std::string &s) {
    size_t a = s.find_first_not_of(" \t\r\n");
    return a == std::string::npos ? "" : s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

ml_error_stack *bp_verify_scrub_types_parse(const char *text, uint64_t *mask) {
    std::string all = text ? text : "";
    std::string whole = trim(all);
    if (whole.empty()) return ml_error_stack_create(BP_ERROR_BAD_SETTINGS, "Empty verify scrub type.");
    // "None" counts only as the whole text; inside a list it is refused as an unknown name.
    if (strcasecmp(whole.c_str(), "None") == 0) {
        *mask = 0;
        return nullptr;
    }
    uint64_t result = 0;
    size_t start = 0;
    for (;;) {
        size_t comma = all.find(',', start);
        std::string item = trim(all.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (item.empty()) {
            // start is above 0 only after a comma, so "ClustersFast," ends here and ",BLOBsFast"
            // gets the general message.
            if (comma == std::string::npos && start > 0)
                return ml_error_stack_create(BP_ERROR_BAD_SETTINGS, "Missing verify scrub type after ',' in \"%s\".",
                                             all.c_str());
            return ml_error_stack_create(BP_ERROR_BAD_SETTINGS, "Missing verify scrub type in \"%s\".", all.c_str());
        }
        int i = 0;
        while (i < 2 && strcasecmp(item.c_str(), g_names[i]) != 0) i++;
        if (i == 2)
            return ml_error_stack_create(BP_ERROR_BAD_SETTINGS, "\"%s\" is not the name of a verify scrub type.",
                                         item.c_str());
        // A repeated name sets the same bit again. "blobsfast, ClustersFast" gives 2 | 1 = 3,
        // stored in *mask only once the whole list is valid.
        result |= uint64_t(1) << i;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    *mask = result;
    return nullptr;
}
