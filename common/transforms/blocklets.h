// Blocklets pipeline: cuts one block of contiguous data into an indexed list
// of blocklets with the blocklet parser, clips the cuts at forced boundaries,
// and hashes the blocklets in batches with a signature function. Parsing
// runs in the caller or a "background_parser" thread, hashing in the parsing
// thread or in "blocklets_hasher" threads (modes 0 to 3).
//
// Invariants: blocklet n is available to a consumer once parsed, its hash
// once that blocklet itself is hashed (with several hash threads each thread
// keeps its own done count); the block's data stays valid and unchanged from
// blocklets_parse until the pipeline is idle again; records are appended
// under the array's shared lock only below the reserved capacity, so hash
// threads (which read under the same shared lock) never see storage move.
#pragma once

#include <stdint.h>

struct ml_error_stack;
struct ml_log;
struct blocklet_parser;
struct blocklets;

enum : uint32_t {
    BLOCKLETS_MODE_SYNCHRONOUS = 0,
    BLOCKLETS_MODE_BACKGROUND_PARSE = 1,
    BLOCKLETS_MODE_FPBH = 2,  // foreground parse, background hash
    BLOCKLETS_MODE_BPBH = 3,  // background parse, background hash
};

constexpr uint32_t BLOCKLETS_MAGIC1 = 0xB6F106D0;
constexpr uint32_t BLOCKLETS_MAGIC2 = 0xA115FB92;
constexpr uint32_t BLOCKLETS_DEAD1 = 0x490EF92F;
constexpr uint32_t BLOCKLETS_DEAD2 = 0x5EEA046D;
constexpr uint64_t BLOCKLETS_MAX_HASH_WIDTH = 32;
constexpr uint64_t BLOCKLETS_MAX_BATCH = 256;

// The parser is borrowed and must outlive the pipeline; so is the owner's
// log (may be null), which receives the array's growth notes.
ml_error_stack *blocklets_create(ml_log *log, blocklet_parser *parser, int32_t signature_id,
                                 uint32_t mode, uint64_t hash_block_count,
                                 uint64_t hash_thread_count, blocklets **out);
void blocklets_destroy(blocklets *b);

// Cuts the block (boundaries: count increasing offsets where a blocklet must
// end, may be NULL when count is 0; distance: the minimum distance of a
// boundary from a natural cut). Returns once the block is handed over (to
// the background parser) or parsed.
void blocklets_parse(blocklets *b, const void *data, uint64_t length, const uint64_t *boundaries,
                     uint64_t boundary_count, uint64_t distance);
// True once blocklet n (0-based) is parsed; false when the parser went idle
// without producing it.
bool blocklets_wait_parsed(blocklets *b, uint64_t n);
// Waits for blocklet n (and its hash when hash is not NULL: hash-width
// bytes) and copies its length and hash; false when blocklet n does not
// exist. The offset of blocklet n in the block is given too when asked.
bool blocklets_get(blocklets *b, uint64_t n, uint64_t *length, uint8_t *hash);
bool blocklets_get_offset(blocklets *b, uint64_t n, uint64_t *offset);
void blocklets_wait_idle(blocklets *b);
uint32_t blocklets_parsed_count(blocklets *b);
// The number of blocklets hashed so far, without waiting.
uint64_t blocklets_hashed_count(blocklets *b);
uint64_t blocklets_hash_width(const blocklets *b);
void blocklets_reset(blocklets *b);
void blocklets_check(const blocklets *b, uint32_t strength);
// Reads the file in pieces of up to 1 MiB, keeping at least the parser's
// maximum ahead of the cut, and runs it through the parser in the caller,
// checking every cut. Blocklets are appended as for a block; their data
// addresses are not valid after the call (offsets and hashes are).
ml_error_stack *blocklets_check_file(blocklets *b, const char *path);
