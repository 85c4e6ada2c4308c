// File store and retrieve on a local session: a file stored as one BLOB
// through the local session's store stream, and a BLOB (or a range of it)
// retrieved into a file through its retrieve stream, with the file
// transfer of bp_file_transfer.h. The local store face runs these for the
// server halves that store from or retrieve into a file of the server's own
// host; the engine's dispatch runs the same transfer over any session.
//
// Invariants: the stream made is always ended and freed (a store neither
// finished nor cancelled is cancelled); the tag is written only by a
// finished store; errors carry "Error storing file ..." or "Error
// retrieving BLOB to file ..." as the engine's do.
#pragma once

#include <stdint.h>

struct bp_blob_store_flags_t;
struct bp_blob_store_params_t;
struct bp_file_spec_t;
struct bp_local_session_t;
struct bp_statistics_operation_t;
struct ml_error_stack;
struct ml_log;
struct ml_observe;

// tag: a buffer of the pool's tag width; stored, operation may be NULL.
ml_error_stack *bp_local_store_file(bp_local_session_t *session, ml_log *log, const bp_file_spec_t *file,
                                    const bp_blob_store_params_t *params, const bp_blob_store_flags_t *flags,
                                    uint8_t *tag, uint64_t *stored, bp_statistics_operation_t *operation);
// The whole BLOB of tag (the pool's width) into file; check asks for the
// final hash check.
ml_error_stack *bp_local_retrieve_file(bp_local_session_t *session, ml_log *log, const uint8_t *tag,
                                       uint64_t tag_length, const bp_file_spec_t *file, bool check,
                                       ml_observe *observe);
// Bytes [start, start + length) of the BLOB, cut to its end.
ml_error_stack *bp_local_retrieve_file_range(bp_local_session_t *session, ml_log *log, const uint8_t *tag,
                                             uint64_t tag_length, const bp_file_spec_t *file, uint64_t start,
                                             uint64_t length, ml_observe *observe);
