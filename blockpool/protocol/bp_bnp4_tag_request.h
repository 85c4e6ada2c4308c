// BNP4 tag request (1) and tag reply (2) on channel 3: a replication source
// names a whole BLOB by its tag; the target answers whether it matched it
// (1; 5 or 6 from version 4), does not hold it (2), holds a corrupt copy (3)
// or failed (4, with the error record).
#pragma once

#include <stdint.h>

#include "blockpool/protocol/bp_bnp4_common.h"

enum : uint16_t {
    BP_BNP4_TAG_MATCHED = 1,
    BP_BNP4_TAG_NOT_PRESENT = 2,
    BP_BNP4_TAG_CORRUPT = 3,
    BP_BNP4_TAG_FAILED = 4,
    BP_BNP4_TAG_MATCHED_REFERENCED = 5,
    BP_BNP4_TAG_MATCHED_UNREFERENCED = 6,
};
constexpr uint16_t BP_BNP4_TAG_REQUEST_POSSIBLY_CORRUPT = 0x01;

struct bp_bnp4_tag_request_t {
    uint16_t flags;
    bp_bnp4_tag_t tag;
    uint64_t blob_length;
    uint32_t reference_count;
};

struct bp_bnp4_tag_reply_t {
    bp_bnp4_tag_t tag;
    uint16_t result;
    ml_error_stack *error;  // owned by the reader's caller; NULL when none
};

ml_error_stack *bp_bnp4_tag_request_write(transact_t *t, const bp_bnp4_tag_request_t *r);
ml_error_stack *bp_bnp4_tag_request_read(transact_t *t, const bp_bnp4_header_t *header,
                                         bp_bnp4_tag_request_t *r);
ml_error_stack *bp_bnp4_tag_reply_write(transact_t *t, const bp_bnp4_tag_t *tag, uint16_t result,
                                        const ml_error_stack *error);
ml_error_stack *bp_bnp4_tag_reply_read(transact_t *t, const bp_bnp4_header_t *header,
                                       bp_bnp4_tag_reply_t *r);
