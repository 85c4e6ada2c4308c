// Parsed retrieve: a stored BLOB of a local Blockpool read blocklet by
// blocklet as parsed blocklet records. The object (`bp_retrieve_parsed_t`)
// finds the BLOB by tag, hands out parsed blocklets from its collect
// position (with full hashes from the rows, with partial hashes from the
// clusters through the transaction's cluster view) and reads the stored
// bytes of chosen blocklets through the retrieve queue from its read
// position, waiting or as jobs the caller finishes. An error with code 6
// flags the BLOB Possibly Corrupt on disk and latches the object: only
// destroy remains. The transaction comes in as the delete context (the
// BLOB tree, the cluster view, the access operation), the retrieve queue
// and the session beside it. Collecting
// turns rows of a BLOB with full hashes into parsed blocklets (no data, the
// cluster in the extra value); the read side lays chosen parsed blocklets out
// in caller memory as retrieve-blocklet records for the retrieve queue and
// points each blocklet's data at its place; the stored facts of a cluster
// slot complete a parsed blocklet once its slot is known.
//
// Invariants: stored rows are untrusted: a row that cannot make a valid
// parsed blocklet is error 6, never an assertion; a collect leaves the output
// array holding exactly the blocklets collected; records never overrun the
// caller's room. Both collect paths (full hashes here, partial hashes through
// the cluster view) flag a row the same way: metadata 0x2, hole fill 0x40,
// both 0x42, pattern 0x20 when patterns are asked for.
#pragma once

#include <stdint.h>

#include <vector>

#include "blockpool/store/blob/bp_delete_blob.h"

struct array;
struct bp_blob_blocklet_t;
struct bp_retrieve_queue_t;
struct bp_session_handle_t;
struct bp_blob_t;
struct bp_blocklet_quarantine_t;
struct bp_parsed_blocklet;
struct bp_retrieve_blocklet_t;
struct ml_error_stack;
struct ml_log;

// Parsed-blocklet flags of a collected row (row flags of the BLOB).
uint32_t bp_retrieve_parsed_collect_flags(uint32_t row_flags, bool patterns);

// Empties out (an array of parsed blocklet records), then collects up to
// count blocklets of a BLOB with full hashes from index first on (count is
// cut to the blocklets left); *collected gets the number collected, also on
// error (the blocklets before the failing row stay in out).
ml_error_stack *bp_retrieve_parsed_collect_full_hashes(bp_blob_t *blob, uint64_t first, uint64_t count,
                                                       bool patterns, ml_log *log, array *out, uint64_t *collected);

// Lays blocklets out in memory[0 .. room) in order, each taking its
// compressed length when flagged compressed, else its length, and stops
// before the first that would overrun the room. Each gets a record in
// records (room for count) whose destination is its place, and its data
// points there. Answers the number laid out; *used gets the bytes taken.
uint64_t bp_retrieve_parsed_make_records(uint8_t *memory, uint64_t room, bp_parsed_blocklet *blocklets, uint64_t count,
                                         bp_blocklet_quarantine_t *quarantine, bp_retrieve_blocklet_t *records,
                                         uint64_t *used);

// Applies the facts of the stored slot (its cluster slot flags and stored
// length) to a parsed blocklet: collided when the slot collided,
// incompressible when the compression function (CompressionFunction) is
// neither 0 nor 6 and the slot is neither compressed nor skipped
// compression; no compressed length and the stored length as input length.
// A result that is not a valid parsed blocklet is error 6.
ml_error_stack *bp_retrieve_parsed_apply_stored(bp_parsed_blocklet *blocklet, uint32_t slot_flags,
                                                uint64_t stored_length, uint64_t compression_function);

// Sets or clears a BLOB header flag on disk (nothing when unchanged): lock
// for write, set, write the header, unlock. A BLOB read from a row source
// has nothing to write and only changes in memory.
ml_error_stack *bp_retrieve_parsed_store_flag(bp_blob_t *blob, ml_log *log, uint32_t flag, bool on);

// Finds the BLOB a retrieve reads: the tag must have the tree's tag width;
// unless `nested` (a retrieve inside another one) the context's operation
// is started and the retrieve counted. *out is the BLOB, unlocked (the
// caller destroys it and finishes the operation); on an error nothing is
// left started.
ml_error_stack *bp_retrieve_parsed_find_blob(const bp_delete_context_t *context, const uint8_t *tag,
                                             uint64_t tag_length, bool nested, ml_log *log, bp_blob_t **out);

constexpr uint32_t BP_RETRIEVE_PARSED_MAGIC1 = 0xD5C8FCCB;
constexpr uint32_t BP_RETRIEVE_PARSED_MAGIC2 = 0xB4EBA61E;
constexpr uint32_t BP_RETRIEVE_PARSED_DEAD1 = 0x2A370334;
constexpr uint32_t BP_RETRIEVE_PARSED_DEAD2 = 0x4B1459E1;

struct bp_retrieve_parsed_t {
    uint32_t magic1;
    bp_delete_context_t context;
    bp_session_handle_t *session;  // passed through to the retrieve queue's reader
    bool nested;
    uint64_t queue_value;
    bool patterns;
    uint64_t hash_width;
    uint64_t compression_function;
    bp_retrieve_queue_t *queue;
    bp_blocklet_quarantine_t *quarantine;
    std::vector<uint8_t> tag;
    bp_blob_t *blob;
    bp_blob_blocklet_t *row;
    uint64_t read_position;
    uint64_t collect_position;
    bool latched;
    ml_log *log;
    uint32_t magic2;
};

// A job started by bp_retrieve_parsed_start_job (job 0: nothing fitted).
struct bp_retrieve_parsed_job_t {
    uint64_t job = 0;
    bp_retrieve_blocklet_t *records = nullptr;
    uint64_t count = 0;
};

// Finds the BLOB of tag (the tree's tag width) and starts the context's
// access operation; the nested form is for a caller that already holds one.
ml_error_stack *bp_retrieve_parsed_create(const bp_delete_context_t *context, bp_retrieve_queue_t *queue,
                                          bp_session_handle_t *session, const uint8_t *tag, uint64_t tag_length,
                                          uint64_t queue_value, bool patterns, bp_retrieve_parsed_t **out,
                                          ml_log *log);
ml_error_stack *bp_retrieve_parsed_create_nested(const bp_delete_context_t *context, bp_retrieve_queue_t *queue,
                                                 bp_session_handle_t *session, const uint8_t *tag,
                                                 uint64_t tag_length, uint64_t queue_value, bool patterns,
                                                 bp_retrieve_parsed_t **out, ml_log *log);
void bp_retrieve_parsed_check(const bp_retrieve_parsed_t *p);
void bp_retrieve_parsed_destroy(bp_retrieve_parsed_t *p);

uint64_t bp_retrieve_parsed_get_blocklet_count(bp_retrieve_parsed_t *p);
uint32_t bp_retrieve_parsed_get_blob_flags(bp_retrieve_parsed_t *p);
uint64_t bp_retrieve_parsed_get_length(bp_retrieve_parsed_t *p);
const uint8_t *bp_retrieve_parsed_get_tag(bp_retrieve_parsed_t *p);
uint64_t bp_retrieve_parsed_get_read_position(bp_retrieve_parsed_t *p);
uint64_t bp_retrieve_parsed_get_collect_position(bp_retrieve_parsed_t *p);
bool bp_retrieve_parsed_test_blob_flag(bp_retrieve_parsed_t *p, uint32_t mask);
bool bp_retrieve_parsed_has_more(bp_retrieve_parsed_t *p);
void bp_retrieve_parsed_set_read_position(bp_retrieve_parsed_t *p, uint64_t position);
void bp_retrieve_parsed_set_collect_position(bp_retrieve_parsed_t *p, uint64_t position);
ml_error_stack *bp_retrieve_parsed_set_blob_flag(bp_retrieve_parsed_t *p, ml_log *log, uint32_t mask, bool value);
// The nearest run of metadata blocklets at or before blocklet index.
ml_error_stack *bp_retrieve_parsed_metadata_blocklets(bp_retrieve_parsed_t *p, uint64_t index, ml_log *log,
                                                      uint64_t *first, uint64_t *count);

// The stored bytes of up to count parsed blocklets (from the read position)
// laid out in memory[0 .. room); *read gets how many fitted and were read
// (0 when the first does not fit); the read position advances by it.
ml_error_stack *bp_retrieve_parsed_read_next(bp_retrieve_parsed_t *p, uint8_t *memory, uint64_t room,
                                             bp_parsed_blocklet *blocklets, uint64_t count, uint64_t *read,
                                             ml_log *log);
// The same as a job (the read position stays); finish waits for it.
ml_error_stack *bp_retrieve_parsed_start_job(bp_retrieve_parsed_t *p, uint8_t *memory, uint64_t room,
                                             bp_parsed_blocklet *blocklets, uint64_t count, uint64_t queue_value,
                                             bp_retrieve_parsed_job_t *job);
ml_error_stack *bp_retrieve_parsed_finish_job(bp_retrieve_parsed_t *p, bp_retrieve_parsed_job_t *job, ml_log *log,
                                              uint64_t *count);
// count parsed blocklets from the read position, those whose bit is set in
// bitmap (count bits, bit i of byte i / 8; NULL: all); with full hashes the
// stored facts of each slot are applied first. The read position advances
// by count.
ml_error_stack *bp_retrieve_parsed_read_selected(bp_retrieve_parsed_t *p, uint8_t *memory, uint64_t room,
                                                 bp_parsed_blocklet *blocklets, uint64_t count,
                                                 const uint8_t *bitmap, uint64_t bitmap_bits, ml_log *log);
// Up to count parsed blocklets from the collect position into out (an
// array of parsed blocklet records, emptied first).
ml_error_stack *bp_retrieve_parsed_collect_blocklets(bp_retrieve_parsed_t *p, uint64_t count, array *out,
                                                     ml_log *log);
