// BNP4 menu request (104; 101 up to version 2): the client's offer of
// blocklet entries by hash on channel 4, with the menu flags, the index of
// its first entry within the BLOB, the BLOB length known so far and the tag
// computed so far. A menu with no entries carries the finish or tag flag.
#pragma once

#include <stdint.h>

#include <vector>

#include "blockpool/protocol/bp_bnp4_common.h"

constexpr uint32_t BP_BNP4_MENU_REQUEST_MAGIC1 = 0x69BBFA24;
constexpr uint32_t BP_BNP4_MENU_REQUEST_MAGIC2 = 0x33D5120C;

struct bp_bnp4_menu_request_t {
    uint32_t magic1;
    uint16_t flags;
    uint32_t first_index;
    std::vector<bp_parsed_blocklet> entries;
    bp_bnp4_tag_t tag;
    uint64_t blob_length;
    uint32_t magic2;
};

bp_bnp4_menu_request_t *bp_bnp4_menu_request_create();
void bp_bnp4_menu_request_destroy(bp_bnp4_menu_request_t *r);
void bp_bnp4_menu_request_check(const bp_bnp4_menu_request_t *r);

// Writes the menu (104 above version 2, else 101) and flushes channel 4.
// entries: count blocklets.
ml_error_stack *bp_bnp4_menu_request_write(transact_t *t, uint32_t version, uint16_t flags,
                                           uint32_t first_index, const bp_parsed_blocklet *entries,
                                           uint64_t count, uint64_t blob_length,
                                           const bp_bnp4_tag_t *tag);
// Reads the rest of a menu whose header was read.
ml_error_stack *bp_bnp4_menu_request_read(transact_t *t, const bp_bnp4_header_t *header,
                                          const bp_bnp4_limits_t *limits,
                                          bp_bnp4_menu_request_t **out);
