// Parsed retrieve, the parts that stand on the BLOB object alone: a stored
// BLOB read blocklet by blocklet as parsed blocklet records. Collecting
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

struct array;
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
