// BNP4 blocklet reply (204; 202 up to version 2): the client's answer on
// channel 5 to one requested blocklet: echo flags, an error record, the
// blocklet entry and, without error, the blocklet data (the compressed
// block when the entry is flagged compressed).
#pragma once

#include <stdint.h>

#include "blockpool/protocol/bp_bnp4_common.h"

struct bp_statistics_t;

constexpr uint32_t BP_BNP4_BLOCKLET_REPLY_MAGIC1 = 0x9139A600;
constexpr uint32_t BP_BNP4_BLOCKLET_REPLY_MAGIC2 = 0x4D695882;

struct bp_bnp4_blocklet_reply_t {
    uint32_t magic1;
    uint16_t flags;
    ml_error_stack *error;  // owned; NULL when none
    bp_parsed_blocklet blocklet;
    uint32_t magic2;
};

void bp_bnp4_blocklet_reply_initialise(bp_bnp4_blocklet_reply_t *r);
void bp_bnp4_blocklet_reply_finalise(bp_bnp4_blocklet_reply_t *r);

// Writes one reply (not flushed). Without an error the blocklet's data is
// sent; statistics may be NULL.
ml_error_stack *bp_bnp4_blocklet_reply_write(transact_t *t, uint32_t version, uint16_t flags,
                                             const ml_error_stack *error,
                                             const bp_parsed_blocklet *b,
                                             bp_statistics_t *statistics);
ml_error_stack *bp_bnp4_blocklet_reply_read_header(transact_t *t, uint32_t version,
                                                   bp_bnp4_header_t *header);
// Reads the rest of the reply; the data goes into buffer (buffer_size
// bytes, which also bounds what is accepted: "Replication settings
// mismatch") and the reply's blocklet points at it.
ml_error_stack *bp_bnp4_blocklet_reply_read(transact_t *t, const bp_bnp4_header_t *header,
                                            const bp_bnp4_limits_t *limits, uint8_t *buffer,
                                            uint64_t buffer_size, bp_bnp4_blocklet_reply_t *r,
                                            bp_statistics_t *statistics);
