// BNP4 messages shared by the client store stream and the store server: the
// channels, the command numbers, the 8-byte message header, the field forms
// (tag field, error record, blocklet entry, short blocklet entry), the small
// control messages (open 402, configuration 401, cancel 301/302) and the
// helpers every BNP4 module reports through.
//
// Wire rules kept here: every integer is big-endian; a message's size counts
// its payload bytes except that an error record counts as its length value
// (4 less than it occupies) and commands 101, 201 and 202 count 2 bytes more
// per entry than are sent. Readers skip what the size says is left after
// the fields they know. Peer values are checked before anything is built or
// sized from them: hash widths must be the session's and no width may
// exceed 32, counts must fit the message and the limit in force, and sizes
// smaller than their fields are refused (10031), never asserted.
#pragma once

#include <stdint.h>

#include <string>

#include "blockpool/parse/bp_parsed_blocklet.h"

struct cs_t;
struct ml_error_stack;
struct ml_observe;
struct transact_t;

enum : uint16_t {
    BP_BNP4_CHANNEL_STRING = 0,
    BP_BNP4_CHANNEL_TAG = 3,
    BP_BNP4_CHANNEL_MENU = 4,
    BP_BNP4_CHANNEL_BLOCKLET = 5,
    BP_BNP4_CHANNEL_CONTROL = 6,
};

// bp_bnp4_command_t
enum : uint32_t {
    BP_BNP4_TAG_REQUEST = 1,
    BP_BNP4_TAG_REPLY = 2,
    BP_BNP4_MENU_REQUEST_V2 = 101,
    BP_BNP4_MENU_REPLY = 103,
    BP_BNP4_MENU_REQUEST = 104,
    BP_BNP4_BLOCKLET_REQUEST_V2 = 201,
    BP_BNP4_BLOCKLET_REPLY_V2 = 202,
    BP_BNP4_BLOCKLET_REQUEST = 203,
    BP_BNP4_BLOCKLET_REPLY = 204,
    BP_BNP4_CANCEL = 301,
    BP_BNP4_CANCEL_REPLY = 302,
    BP_BNP4_CONFIG = 401,
    BP_BNP4_OPEN = 402,
    BP_BNP4_STITCH_REQUEST = 501,
    BP_BNP4_STITCH_REPLY = 502,
    BP_BNP4_PULL_REQUEST = 601,
    BP_BNP4_PULL_REPLY = 602,
    BP_BNP4_ERROR = 701,
};

// Menu flags.
enum : uint16_t {
    BP_BNP4_MENU_OPEN = 0x01,
    BP_BNP4_MENU_FINISH = 0x02,
    BP_BNP4_MENU_SKIP_COMPRESSION = 0x04,
    BP_BNP4_MENU_COMPRESSED = 0x08,
    BP_BNP4_MENU_STORE = 0x10,
    BP_BNP4_MENU_SKIPPED_FILTER = 0x20,
    BP_BNP4_MENU_TAG = 0x40,
};

// Open (402) flags.
enum : uint32_t {
    BP_BNP4_OPEN_SKIP_COMPACTION = 0x01,
    BP_BNP4_OPEN_SKIP_COMPRESSION = 0x02,
    BP_BNP4_OPEN_SKIPPED_FILTER = 0x04,
};

// Menu results carried as error texts of a menu reply.
enum : uint32_t {
    BP_BNP4_MENU_RESULT_SUCCESS = 1,
    BP_BNP4_MENU_RESULT_MATCH = 2,
    BP_BNP4_MENU_RESULT_STORE_DATA = 3,
    BP_BNP4_MENU_RESULT_STORE_HASH = 4,
    BP_BNP4_MENU_RESULT_RETRIEVE = 5,
    BP_BNP4_MENU_RESULT_PROTOCOL = 6,
    BP_BNP4_MENU_RESULT_LENGTH = 7,
    BP_BNP4_MENU_RESULT_TAG = 8,
    BP_BNP4_MENU_RESULT_FINALISE = 9,
};

constexpr uint16_t BP_BNP4_VERSION_HIGHEST = 5;
constexpr uint32_t BP_BNP4_DEFAULT_PENDING_MENUS = 6;
constexpr uint32_t BP_BNP4_DEFAULT_MENU_SIZE = 1024;
constexpr uint32_t BP_BNP4_DEFAULT_HEADER_FORMAT = 2;
// The largest error record a message may carry (its length value).
constexpr uint32_t BP_BNP4_ERROR_RECORD_LIMIT = 1u << 20;
// The longest answer accepted on channel 0.
constexpr uint64_t BP_BNP4_ANSWER_LIMIT = 128;
// The largest menu size a configuration may set.
constexpr uint32_t BP_BNP4_MENU_SIZE_LIMIT = 1u << 20;
constexpr int64_t BP_BNP4_CANCEL_WAIT_US = 90000000;

struct bp_bnp4_header_t {
    uint32_t command;
    uint32_t size;
};

// A tag field's value: width 0 is no tag.
struct bp_bnp4_tag_t {
    uint8_t width;
    uint8_t bytes[32];
};
void bp_bnp4_tag_set(bp_bnp4_tag_t *tag, const uint8_t *bytes, uint64_t width);
bool bp_bnp4_tag_equal(const bp_bnp4_tag_t *a, const bp_bnp4_tag_t *b);
// Upper-case hexadecimal text of the tag's bytes.
std::string bp_bnp4_tag_hex(const bp_bnp4_tag_t *tag);

// The limits a reader checks peer values against.
struct bp_bnp4_limits_t {
    uint64_t hash_width;     // the session's blocklet hash width
    uint32_t menu_size;      // entries per menu in force
    uint64_t data_limit;     // largest blocklet data a reply may carry
};

// A message being read: the channel and the bytes its size still counts.
// Reads past the end of the channel (the peer ended it early) are 10031
// with the reader's text; transport failures come back as they are.
struct bp_bnp4_in_t {
    transact_t *t;
    uint16_t channel;
    int64_t remaining;
};
ml_error_stack *bp_bnp4_in_read(bp_bnp4_in_t *in, void *buffer, uint64_t n, int64_t counted,
                                const char *short_text);
// Skips what the size says is left ("Incorrect bytes read BNP4 message."
// when that is negative).
ml_error_stack *bp_bnp4_in_finish(bp_bnp4_in_t *in);
ml_error_stack *bp_bnp4_read_bytes(transact_t *t, uint16_t channel, void *buffer, uint64_t n,
                                   const char *short_text);
ml_error_stack *bp_bnp4_skip(transact_t *t, uint16_t channel, uint64_t n);

// Big-endian appenders for writers that build a message in memory.
void bp_bnp4_put_u16(std::string *out, uint16_t v);
void bp_bnp4_put_u32(std::string *out, uint32_t v);
void bp_bnp4_put_u64(std::string *out, uint64_t v);
uint16_t bp_bnp4_get_u16(const uint8_t *p);
uint32_t bp_bnp4_get_u32(const uint8_t *p);
uint64_t bp_bnp4_get_u64(const uint8_t *p);

// Header.
void bp_bnp4_put_header(std::string *out, uint32_t command, uint32_t size);
ml_error_stack *bp_bnp4_write_header(transact_t *t, uint16_t channel, uint32_t command,
                                     uint32_t size);
ml_error_stack *bp_bnp4_read_header(transact_t *t, uint16_t channel, bp_bnp4_header_t *header);
// 10031 "Unexpected command received." unless the header has the command.
ml_error_stack *bp_bnp4_expect_command(const bp_bnp4_header_t *header, uint32_t command);

// Tag field: u8 width, bytes; its size is width + 1.
void bp_bnp4_put_tag(std::string *out, const bp_bnp4_tag_t *tag);
ml_error_stack *bp_bnp4_write_tag(transact_t *t, uint16_t channel, const bp_bnp4_tag_t *tag);
ml_error_stack *bp_bnp4_read_tag(bp_bnp4_in_t *in, bp_bnp4_tag_t *tag);

// Error record inside a message: counted as its length value.
uint32_t bp_bnp4_error_size(const ml_error_stack *error);
void bp_bnp4_put_error(std::string *out, const ml_error_stack *error);
// *received: the peer's error, NULL for code 0.
ml_error_stack *bp_bnp4_read_error(bp_bnp4_in_t *in, ml_error_stack **received);

// Blocklet entry (menu entries, blocklet replies) and short entry
// (blocklet requests). Entries read back carry no data.
uint32_t bp_bnp4_entry_size(const bp_parsed_blocklet *b);
void bp_bnp4_put_blocklet_entry(std::string *out, const bp_parsed_blocklet *b);
ml_error_stack *bp_bnp4_write_blocklet_entry(transact_t *t, uint16_t channel,
                                             const bp_parsed_blocklet *b);
// *consumed: the bytes the entry occupied.
ml_error_stack *bp_bnp4_read_blocklet_entry(bp_bnp4_in_t *in, const bp_bnp4_limits_t *limits,
                                            bp_parsed_blocklet *b, uint64_t *consumed);
uint32_t bp_bnp4_short_entry_size(const bp_parsed_blocklet *b);
void bp_bnp4_put_short_entry(std::string *out, const bp_parsed_blocklet *b);
ml_error_stack *bp_bnp4_read_short_entry(bp_bnp4_in_t *in, const bp_bnp4_limits_t *limits,
                                         bp_parsed_blocklet *b, uint64_t *consumed);

// Open (402), flushed.
ml_error_stack *bp_bnp4_write_open(transact_t *t, uint32_t flags, uint16_t version);
// After the header: a size of 4 or 5 is version 2.
ml_error_stack *bp_bnp4_read_open(transact_t *t, const bp_bnp4_header_t *header, uint32_t *flags,
                                  uint16_t *version);

// Configuration (401), flushed.
ml_error_stack *bp_bnp4_write_config(transact_t *t, uint32_t pending, uint32_t menu_size,
                                     uint32_t header_format);
// After the header: size 8 leaves *header_format as it is; 12 or more reads
// it; the format must be 2 or 3 and the menu size 1 or more.
ml_error_stack *bp_bnp4_read_config(transact_t *t, const bp_bnp4_header_t *header,
                                    uint32_t *pending, uint32_t *menu_size,
                                    uint32_t *header_format);

// Cancel: writes 301 with the error and waits up to 90 s for the 302.
ml_error_stack *bp_bnp4_send_cancel(transact_t *t, const ml_error_stack *error);
ml_error_stack *bp_bnp4_write_cancel_reply(transact_t *t);

// Helpers.
// 10021 "Internal reference #%s." then "Error detected in the BNP protocol.".
ml_error_stack *bp_bnp_protocol_error(const char *reference);
ml_error_stack *bp_bnp4_malformed(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Pushes the menu result's text (nothing for success).
void bp_bnp4_menu_result_error(ml_error_stack *error, uint32_t result);

// Statistics counters the BNP4 modules keep.
enum : uint32_t {
    BP_STAT_OP_STORE_BLOB_COUNT = 24,
    BP_STAT_SOURCE_REPLICATE_COUNT = 76,
    BP_STAT_TARGET_REPLICATE_COUNT = 77,
    BP_STAT_REPLICATION_RESENDS = 78,
    BP_STAT_REPLICATE_BLOB_DATA_SENT_SIZE = 102,
    BP_STAT_REPLICATE_BLOB_DATA_RECEIVED_SIZE = 103,
    BP_STAT_REPLICATE_BLOCKLETS_SENT = 104,
    BP_STAT_REPLICATE_BLOCKLETS_BY_HASH_SENT = 105,
    BP_STAT_REPLICATE_BLOCKLETS_WITH_DATA_SENT = 106,
    BP_STAT_REPLICATE_BLOCKLETS_DATA_SENT_SIZE = 107,
    BP_STAT_REPLICATE_BLOCKLETS_RECEIVED = 108,
    BP_STAT_REPLICATE_BLOCKLETS_BY_HASH_RECEIVED = 109,
    BP_STAT_REPLICATE_BLOCKLETS_WITH_DATA_RECEIVED = 110,
    BP_STAT_REPLICATE_BLOCKLETS_DATA_RECEIVED_SIZE = 111,
};

// The checks of a received blocklet against the menu entry it answers; the
// expected entry then takes the received one's flags, lengths and data.
ml_error_stack *bp_bnp4_check_replicated_blocklet(const bp_parsed_blocklet *received,
                                                  bp_parsed_blocklet *expected);

// Observations of a BNP4 exchange: one byte counter of the connection
// (sent or received) since its baseline, an observation function over it
// (the context is the counter), and a decimal value set at once.
struct bp_bnp4_byte_count_t {
    cs_t *cs;
    bool sent;
    uint64_t baseline;
};
bp_bnp4_byte_count_t bp_bnp4_byte_count_start(cs_t *cs, bool sent);
uint64_t bp_bnp4_byte_count_get(const bp_bnp4_byte_count_t *c);
ml_error_stack *bp_bnp4_observe_byte_count(void *context, char *value);
void bp_bnp4_observe_number(ml_observe *o, const char *description, uint64_t value);
