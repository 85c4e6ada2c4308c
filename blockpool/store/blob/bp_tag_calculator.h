// BLOB tag calculator: the tag under which a newly stored BLOB is known,
// by the pool's BLOBTag algorithm. Hash (0): the digest of the BLOB's bytes
// in order, taken on a hash thread while the caller goes on. HashOfHashes
// (1): the digest of the blocklet hashes (full width) in offset order.
// Sequence (2): the next sequence tag of the BLOB's sub-tree.
//
// Invariants: position is the offset up to which the BLOB was tagged in
// order; only a piece that starts at the position is fed (Hash refuses any
// other with an assertion), so the digest always covers [0, position) in
// order. linear stays set until the first blocklet that arrives elsewhere;
// a HashOfHashes store that was not linear has its chain completed at
// finish from the stored rows, from the position on, each row once.
#pragma once

#include <stdint.h>

struct bp_blob_t;
struct bp_settings_t;
struct bp_store_parsed_t;
struct hash_thread_t;
struct ml_error_stack;
struct ml_log;
struct signature_t;

constexpr uint32_t BP_TAG_CALCULATOR_MAGIC1 = 0x0265AC43;
constexpr uint32_t BP_TAG_CALCULATOR_MAGIC2 = 0x0AFA8449;
constexpr uint32_t BP_TAG_CALCULATOR_DEAD1 = 0xFD9A53BC;
constexpr uint32_t BP_TAG_CALCULATOR_DEAD2 = 0xF5057BB6;

// BLOBTag values.
enum : uint32_t {
    BP_TAG_ALGORITHM_HASH = 0,
    BP_TAG_ALGORITHM_HASH_OF_HASHES = 1,
    BP_TAG_ALGORITHM_SEQUENCE = 2,
};

struct bp_tag_calculator_t {
    uint32_t magic1;
    uint64_t position;
    uint32_t algorithm;
    uint8_t linear;
    hash_thread_t *hash_thread;  // Hash
    signature_t *signature;      // HashOfHashes
    uint64_t blocklets_hashed;
    uint64_t bytes_seen;
    uint32_t hash_width;
    uint32_t magic2;
};

void bp_tag_calculator_check(const bp_tag_calculator_t *calculator);

// *out must be NULL on entry. Hash starts the hash thread (its failure is
// returned); HashOfHashes creates the signature object.
ml_error_stack *bp_tag_calculator_create(const bp_settings_t *settings, ml_log *log, bp_tag_calculator_t **out);
void bp_tag_calculator_destroy(bp_tag_calculator_t *calculator);

// Hash only (the others ignore it): offset must be the position. The bytes
// stay in use by the hash thread until bp_tag_calculator_wait.
void bp_tag_calculator_add_data(bp_tag_calculator_t *calculator, const void *data, uint64_t length, uint64_t offset);
// HashOfHashes only: hash is the blocklet's full hash (the pool's hash
// width); unfiltered_length its room in the BLOB, offset where it lies.
void bp_tag_calculator_add_blocklet_hash(bp_tag_calculator_t *calculator, const void *hash,
                                         uint64_t unfiltered_length, uint64_t offset);
// Hash only: returns once the hash thread is idle.
void bp_tag_calculator_wait(bp_tag_calculator_t *calculator);

// The tag of the BLOB that store has built: width bp_tag_calculator_get_width
// bytes into tag.
ml_error_stack *bp_tag_calculator_finish(bp_tag_calculator_t *calculator, bp_store_parsed_t *store, ml_log *log,
                                         uint8_t *tag);
// The same over the BLOB object being written and the store's length (the
// highest offset reached); the rows are read from the object.
ml_error_stack *bp_tag_calculator_finish_blob(bp_tag_calculator_t *calculator, bp_blob_t *blob, uint64_t length,
                                              ml_log *log, uint8_t *tag);

uint32_t bp_tag_calculator_get_algorithm(const bp_tag_calculator_t *calculator);
uint64_t bp_tag_calculator_get_width(const bp_tag_calculator_t *calculator);
uint64_t bp_tag_calculator_get_position(const bp_tag_calculator_t *calculator);
bool bp_tag_calculator_is_linear(const bp_tag_calculator_t *calculator);
