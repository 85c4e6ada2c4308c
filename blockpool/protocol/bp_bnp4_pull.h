// BNP4 pull messages on channel 6: the pulling server's request (601) that
// names the BLOB it wants from a replication source with its own limits
// (version, pending menus, menu size, the compression it accepts), the
// source's reply (602: the version in use and whether the BLOB skipped the
// filter) and the source's error (701) in place of the reply.
//
// Invariants: peer values are only decoded here, never trusted: the source
// checks the tag width and caps the counts itself; a short message is
// refused (10031), and anything after the known fields is skipped.
#pragma once

#include <stdint.h>

#include "blockpool/protocol/bp_bnp4_common.h"

constexpr uint32_t BP_BNP4_PULL_SKIP_COMPRESSION = 0x01;
constexpr uint32_t BP_BNP4_PULL_REPLY_SKIPPED_FILTER = 0x01;

struct bp_bnp4_pull_request_t {
    uint32_t flags = 0;
    uint16_t version = 0;
    uint32_t pending = 0;
    uint32_t menu_size = 0;
    uint64_t compression_set = 0;
    bp_bnp4_tag_t tag{};
};

// Writes the 601 and flushes channel 6.
ml_error_stack *bp_bnp4_write_pull_request(transact_t *t, const bp_bnp4_pull_request_t *r);
// Reads the rest of a 601 whose header was read.
ml_error_stack *bp_bnp4_read_pull_request(transact_t *t, const bp_bnp4_header_t *header,
                                          bp_bnp4_pull_request_t *r);
// Writes the 602 and flushes channel 6.
ml_error_stack *bp_bnp4_write_pull_reply(transact_t *t, uint32_t flags, uint16_t version);
// Writes the 701 with the error and flushes channel 6.
ml_error_stack *bp_bnp4_write_error(transact_t *t, const ml_error_stack *error);
// Reads a 602 or a 701 (header included). A 701 gives its error as
// *received (or a protocol error when it carries none); any other command
// is skipped whole and leaves *version 0.
ml_error_stack *bp_bnp4_read_pull_reply(transact_t *t, uint32_t *flags, uint16_t *version,
                                        ml_error_stack **received);
