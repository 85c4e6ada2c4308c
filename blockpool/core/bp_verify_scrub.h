// Verify scrub types: the names of the background scrubs, the mask check and
// the text form of the ScrubTypes setting ("ClustersFast" 0x1, "BLOBsFast"
// 0x2). (The scrub scheduler itself belongs to maintenance.)
#pragma once

#include <stdint.h>

struct ml_error_stack;
struct rope;

enum : uint64_t {
    BP_VERIFY_SCRUB_CLUSTERS_FAST = 0x1,
    BP_VERIFY_SCRUB_BLOBS_FAST = 0x2,
};

ml_error_stack *bp_verify_scrub_types_check(uint64_t mask);
ml_error_stack *bp_verify_scrub_types_parse(const char *text, uint64_t *mask);
rope *bp_verify_scrub_types_to_text(uint64_t mask);
