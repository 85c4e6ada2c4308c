// BNP4 menu reply (103): the server's answer to one menu on channel 4: the
// finished flag, an error record, the echoed first index and count, one
// mark per entry (present: stored without data, and the cluster that
// matched), the BLOB tag when the menu tagged or finished the BLOB and,
// from newer servers, the operation statistics.
#pragma once

#include <stdint.h>

#include <vector>

#include "blockpool/protocol/bp_bnp4_common.h"
#include "blockpool/core/bp_statistics.h"

constexpr uint32_t BP_BNP4_MENU_REPLY_MAGIC1 = 0x0BC0F16D;
constexpr uint32_t BP_BNP4_MENU_REPLY_MAGIC2 = 0x6647632B;
constexpr uint32_t BP_BNP4_MENU_REPLY_DEAD1 = 0xF43F0E92;
constexpr uint32_t BP_BNP4_MENU_REPLY_DEAD2 = 0x99B89CD4;
constexpr uint32_t BP_BNP4_MARK_PRESENT = 0x0522AFDA;
constexpr uint32_t BP_BNP4_MARK_ABSENT = 0x0C2C63FE;
constexpr uint16_t BP_BNP4_REPLY_FINISHED = 0x01;

struct bp_bnp4_mark_t {
    uint32_t mark;     // BP_BNP4_MARK_PRESENT or BP_BNP4_MARK_ABSENT
    uint32_t cluster;  // low 32 bits of the wire value
};

struct bp_bnp4_menu_reply_t {
    uint32_t magic1;
    uint16_t flags;
    uint32_t first_index;
    uint64_t count;
    std::vector<bp_bnp4_mark_t> marks;
    bp_bnp4_tag_t tag;
    ml_error_stack *error;  // owned; NULL when the reply carries none
    bp_statistics_operation_t statistics;
    uint32_t magic2;
};

bp_bnp4_menu_reply_t *bp_bnp4_menu_reply_create();
void bp_bnp4_menu_reply_destroy(bp_bnp4_menu_reply_t *r);
void bp_bnp4_menu_reply_check(const bp_bnp4_menu_reply_t *r);

// statistics: NULL or an invalid record writes none. Flushes channel 4.
ml_error_stack *bp_bnp4_menu_reply_write(transact_t *t, uint16_t flags, const ml_error_stack *error,
                                         uint32_t first_index, const bp_bnp4_mark_t *marks,
                                         uint64_t count, const bp_bnp4_tag_t *tag,
                                         const bp_statistics_operation_t *statistics);
// Reads the rest of a reply whose header was read; the entry count may not
// exceed limits->menu_size.
ml_error_stack *bp_bnp4_menu_reply_read(transact_t *t, const bp_bnp4_header_t *header,
                                        const bp_bnp4_limits_t *limits,
                                        bp_bnp4_menu_reply_t **out);
