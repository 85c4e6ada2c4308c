// BLOB stores: the handle of one stored BLOB instance, one strand of a BLOB
// sub-tree (key = tag, user data = the 104-byte header, first segment = the
// header record, each further segment = one blocklet-list chunk in blocklet
// order). Through it an instance is created, its chunks read and written
// whole, its header updated (reference counts alone may touch only the
// index) or replaced, and it is deleted.
//
// Invariants: chunk counts hold the row count of every chunk met so far, in
// order, and sum to the blocklets covered; the next chunk position is the
// header record size + 20 per chunk + the row size per covered blocklet.
// A store is used by one thread at a time (the holder of the BLOB's lock).
// Every change runs in the sub-tree's exclusive section and ends with its
// section end; a create whose flush fails deletes the new strand again.
#pragma once

#include <stdint.h>

#include <vector>

struct bp_blob_bplus_tree_t;
struct bp_blob_blocklet_list_t;
struct bp_blob_header_t;
struct ml_error_stack;
struct ml_log;
struct ml_quarantine_event;
struct ml_strand;

constexpr uint32_t BP_BLOB_STORE_MAGIC1 = 0xF9F06F7E;
constexpr uint32_t BP_BLOB_STORE_MAGIC2 = 0xE819115B;
constexpr uint32_t BP_BLOB_STORE_DEAD1 = 0x060F9081;
constexpr uint32_t BP_BLOB_STORE_DEAD2 = 0x17E6EEA4;

struct bp_blob_store_t {
    uint32_t magic1;
    ml_strand *strand;
    uint64_t next_chunk_position;
    uint64_t covered;
    bp_blob_header_t *header;
    uint64_t hash_width;
    bool extra_word;
    bp_blob_bplus_tree_t *tree;
    std::vector<uint64_t> chunk_counts;
    uint64_t record_size;  // size of the stored header record
    uint32_t magic2;
};

void bp_blob_store_check(const bp_blob_store_t *store);
// Stores a new instance (header record, then the list's chunk when given).
ml_error_stack *bp_blob_bplus_tree_create_blob(bp_blob_bplus_tree_t *tree, bp_blob_header_t *header,
                                               const bp_blob_blocklet_list_t *list, ml_log *log,
                                               bp_blob_store_t **out);
// A store over an opened strand of the sub-tree (taken over in every case),
// its header read from the index entry (user data, key, serial); a header
// block that does not read is error 6.
ml_error_stack *bp_blob_store_open(bp_blob_bplus_tree_t *tree, ml_strand *strand, ml_log *log,
                                   bp_blob_store_t **out);
bp_blob_header_t *bp_blob_store_copy_header(const bp_blob_store_t *store);
uint64_t bp_blob_store_get_hash_width(const bp_blob_store_t *store);
uint64_t bp_blob_store_get_disk_address(const bp_blob_store_t *store);
ml_error_stack *bp_blob_store_update_header(bp_blob_store_t *store, bp_blob_header_t *header, bool deferred,
                                            ml_log *log);
ml_error_stack *bp_blob_store_replace_header(bp_blob_store_t *store, bp_blob_header_t *header, ml_log *log);
// Chunks are written whole at chunk boundaries (10007 otherwise): a rewrite
// of a met chunk or an append after the last.
ml_error_stack *bp_blob_store_write_blocklets(bp_blob_store_t *store, uint64_t first,
                                              const bp_blob_blocklet_list_t *list, ml_log *log);
// The chunk holding blocklet n (reading forward as needed); *first is its
// first blocklet number. An empty list: no chunk there. The failure point
// "BLOB_STORE_READ" (value: an errno) fails the read as the disk would.
ml_error_stack *bp_blob_store_read_blocklets(bp_blob_store_t *store, uint64_t n, uint64_t *first, ml_log *log,
                                             bp_blob_blocklet_list_t *list);
// Consumes the store in every case.
ml_error_stack *bp_blob_store_delete(bp_blob_store_t *store, ml_log *log, bool *deleted);
// Diagnostics: attaches the index node of the instance, every heap block
// of its data and both header copies (index and data) to the event.
ml_error_stack *bp_blob_store_attach(ml_quarantine_event *event, bp_blob_store_t *store, ml_log *log);
void bp_blob_store_destroy(bp_blob_store_t *store);
