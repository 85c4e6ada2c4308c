// BNP4 blocklet request (203; 201 up to version 2): the server's list, on
// channel 5, of the blocklets of a menu whose data it needs, as short
// entries, with the menu's tag and whether compressed data is accepted.
#pragma once

#include <stdint.h>

#include <vector>

#include "blockpool/protocol/bp_bnp4_common.h"

constexpr uint32_t BP_BNP4_BLOCKLET_REQUEST_MAGIC1 = 0xEA2C3574;
constexpr uint32_t BP_BNP4_BLOCKLET_REQUEST_MAGIC2 = 0xBA4B5541;
enum : uint16_t {
    BP_BNP4_REQUEST_ECHO1 = 0x01,
    BP_BNP4_REQUEST_ECHO2 = 0x02,
    BP_BNP4_REQUEST_COMPRESSED = 0x04,
};

struct bp_bnp4_blocklet_request_t {
    uint32_t magic1;
    uint8_t flag_02;
    uint8_t flag_01;
    uint8_t compressed_accepted;
    bp_bnp4_tag_t tag;
    std::vector<bp_parsed_blocklet> blocklets;
    uint32_t magic2;
};

bp_bnp4_blocklet_request_t *bp_bnp4_blocklet_request_create();
void bp_bnp4_blocklet_request_destroy(bp_bnp4_blocklet_request_t *r);
void bp_bnp4_blocklet_request_check(const bp_bnp4_blocklet_request_t *r);

// Writes one request for the blocklets whose present[i] is false (present
// may be NULL: all) and flushes channel 5; *written: the entries named.
ml_error_stack *bp_bnp4_blocklet_request_write(transact_t *t, uint32_t version, uint16_t flags,
                                               const bp_bnp4_tag_t *tag,
                                               const bp_parsed_blocklet *blocklets,
                                               const bool *present, uint64_t count,
                                               uint64_t *written);
// Reads the rest of a request whose header was read. A count of 0 or above
// limits->menu_size is refused.
ml_error_stack *bp_bnp4_blocklet_request_read(transact_t *t, const bp_bnp4_header_t *header,
                                              const bp_bnp4_limits_t *limits,
                                              bp_bnp4_blocklet_request_t *r);
