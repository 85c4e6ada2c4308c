// BNP4 stitch request (501) and reply (502) on channel 4: the client asks
// the server to store a range of a BLOB it already holds as the next bytes
// of the BLOB being stored; the reply gives the bytes stored, whether the
// source was corrupt, and an error record.
#pragma once

#include <stdint.h>

#include "blockpool/protocol/bp_bnp4_common.h"

constexpr uint16_t BP_BNP4_STITCH_STORE_IF_CORRUPT = 0x01;
constexpr uint16_t BP_BNP4_STITCH_SOURCE_CORRUPT = 0x01;

struct bp_bnp4_stitch_request_t {
    uint16_t flags;
    bp_bnp4_tag_t tag;
    uint64_t offset;
    uint64_t length;
};

struct bp_bnp4_stitch_reply_t {
    uint64_t bytes_stored;
    uint16_t flags;
    ml_error_stack *error;  // owned by the reader's caller; NULL when none
};

// Both writers flush channel 4.
ml_error_stack *bp_bnp4_stitch_request_write(transact_t *t, const bp_bnp4_stitch_request_t *r);
ml_error_stack *bp_bnp4_stitch_request_read(transact_t *t, const bp_bnp4_header_t *header,
                                            bp_bnp4_stitch_request_t *r);
ml_error_stack *bp_bnp4_stitch_reply_write(transact_t *t, uint64_t bytes_stored, uint16_t flags,
                                           const ml_error_stack *error);
ml_error_stack *bp_bnp4_stitch_reply_read(transact_t *t, const bp_bnp4_header_t *header,
                                          bp_bnp4_stitch_reply_t *r);
