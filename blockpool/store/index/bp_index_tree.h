// The index tree: a binary trie over the top bits of hash keys (most
// significant first) whose leaves are the index cycles, each with its entry
// count and split threshold; growing by splitting a leaf, shrinking by
// folding the last cycle into its sibling, canonical renumbering, rebuilding
// from cycle headers, and the file index_tree.dat.
//
// Invariants (checked in full by bp_index_tree_check at
// ML_CHECK_THOROUGH): the cycle numbers are exactly 0 .. cycle count - 1,
// each in one leaf, and cycle map slot n points to the leaf of cycle n;
// every branch has two children; a leaf at depth d has d mask bits and its
// mask is its path (bit 63 - k set when step k went left); no leaf is deeper
// than 31; the node count is 2 x cycle count - 1. The split threshold of a
// cycle depends only on its number and the settings.
//
// File (little-endian): u32 cycle count, u32 node count N, N 9-byte node
// records in pre-order (branch: 00 and 8 zero bytes; leaf: FF, u32 cycle,
// u32 entries), then the MD5 of the bytes before it; 9N + 24 bytes. It is
// replaced as a whole (written beside it, synced, renamed over it). A file
// that does not decode (size, digest, counts, record bytes, depth, cycle
// numbers) is reported with a Warning as not loaded, never asserted.
//
// No lock of its own: callers hold the index object's mutex.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "blockpool/store/index/bp_cycle.h"

struct bp_settings_t;
struct bp_statistics_t;
struct ml_error_stack;
struct ml_log;

constexpr uint32_t BP_INDEX_TREE_MAGIC1 = 0xFC494333;
constexpr uint32_t BP_INDEX_TREE_MAGIC2 = 0xDE558313;
constexpr uint32_t BP_INDEX_TREE_DEAD1 = 0x03B6BCCC;
constexpr uint32_t BP_INDEX_TREE_DEAD2 = 0x21AA7CEC;
constexpr uint32_t BP_INDEX_TREE_NO_CYCLE = 0xFFFFFFFF;
// The deepest leaf a split makes, and the deepest the owner walk reaches.
constexpr uint32_t BP_INDEX_TREE_MAX_DEPTH = 31;

struct bp_index_tree_node {
    bool leaf;
    bp_index_tree_node *left;   // keys whose bit at this level is 1
    bp_index_tree_node *right;  // keys whose bit at this level is 0
    uint32_t cycle;
    uint64_t entries;
    uint64_t split_threshold;
    uint32_t mask_bits;
    uint64_t mask;
};

struct bp_index_tree {
    uint32_t magic1;
    std::string path;
    bp_statistics_t *statistics;
    const bp_settings_t *settings;
    uint64_t file_size;
    uint32_t cycle_count;
    uint64_t node_count;
    bp_index_tree_node *top;
    uint64_t depth;
    std::vector<bp_index_tree_node *> cycles;
    uint32_t magic2;
};

// One record of the canonical order.
struct bp_index_tree_map_record {
    uint64_t mask;
    uint32_t current;
    uint32_t next;
    uint64_t split_threshold;
};

// directory ends with '/'; the file is directory + "index_tree.dat".
bp_index_tree *bp_index_tree_create(bp_statistics_t *st, const bp_settings_t *settings, const std::string &directory);
void bp_index_tree_destroy(bp_index_tree *tree);
void bp_index_tree_check(const bp_index_tree *tree, uint32_t strength);

// The split threshold of cycle n under the settings.
uint64_t bp_index_tree_threshold(const bp_settings_t *settings, uint32_t n);

void bp_index_tree_build(bp_index_tree *tree, uint32_t n);
uint32_t bp_index_tree_get_cycle_count(const bp_index_tree *tree);
uint32_t bp_index_tree_get_owner(const bp_index_tree *tree, uint64_t key);
bool bp_index_tree_cycle_owns(const bp_index_tree *tree, uint32_t cycle, uint64_t key);
bool bp_index_tree_is_owner(uint32_t mask_bits, uint64_t mask, uint64_t key);
uint64_t bp_index_tree_get_entries(const bp_index_tree *tree, uint32_t cycle);
void bp_index_tree_set_entries(bp_index_tree *tree, ml_log *log, uint32_t cycle, uint64_t count);
uint64_t bp_index_tree_get_total_entries(const bp_index_tree *tree);
uint64_t bp_index_tree_get_mask(const bp_index_tree *tree, uint32_t cycle);
uint32_t bp_index_tree_get_mask_bits(const bp_index_tree *tree, uint32_t cycle);
uint64_t bp_index_tree_get_split_threshold(const bp_index_tree *tree, uint32_t cycle);
bool bp_index_tree_needs_split(const bp_index_tree *tree, uint32_t cycle);
// frequency_mask is BlockletIndexFrequency - 1.
bool bp_index_tree_can_split(const bp_index_tree *tree, uint32_t cycle, uint64_t frequency_mask);
bool bp_index_tree_is_deepest(bp_index_tree *tree, uint32_t cycle);
uint32_t bp_index_tree_get_sibling(const bp_index_tree *tree, uint32_t cycle);
uint64_t bp_index_tree_get_file_size(const bp_index_tree *tree);

uint32_t bp_index_tree_split_cycle(bp_index_tree *tree, bp_cycle_t *cycle);
uint32_t bp_index_tree_merge_cycle(bp_index_tree *tree, bp_cycle_t *sibling, bp_cycle_t *last);
void bp_index_tree_init_cycle(const bp_index_tree *tree, bp_cycle_t *image, uint32_t cycle);
void bp_index_tree_distribute_entries(const bp_index_tree *tree, ml_log *log, bp_cycle_t *old_cycle,
                                      bp_cycle_t *new_cycle, uint64_t *left, uint64_t *right);
bool bp_index_tree_verify_cycle(bp_index_tree *tree, ml_log *log, bp_cycle_t *cycle, bool report,
                                uint32_t highest_cluster);

void bp_index_tree_insert_cycle(bp_index_tree *tree, uint32_t cycle, uint32_t mask_bits, uint64_t mask,
                                uint64_t entries);
std::vector<uint32_t> bp_index_tree_rebuild(bp_index_tree *tree, ml_log *log);
std::vector<bp_index_tree_map_record> bp_index_tree_get_order(const bp_index_tree *tree, bool *ordered);
void bp_index_tree_apply_order(bp_index_tree *tree, const std::vector<bp_index_tree_map_record> &records);
void bp_index_tree_queue_leaves(const bp_index_tree *tree, std::vector<uint32_t> *queue);

ml_error_stack *bp_index_tree_write(bp_index_tree *tree, ml_log *log, bool account);
ml_error_stack *bp_index_tree_read(bp_index_tree *tree, ml_log *log, bool *loaded);
// Decodes a file image into the tree (what read does once the file is in
// memory); false, with a Warning, when it is not loaded.
bool bp_index_tree_load_image(bp_index_tree *tree, ml_log *log, const uint8_t *data, uint64_t length);
void bp_index_tree_add_memory_usage(const bp_index_tree *tree, uint64_t *total);
