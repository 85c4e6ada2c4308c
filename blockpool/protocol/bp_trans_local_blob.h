// RetrieveLocalBLOB and StoreLocalBLOB, both halves: a client on the
// server's own host has the server retrieve a BLOB into a file of that
// host, or store a file of that host as a new BLOB, by naming the file
// rather than sending its bytes.
//
// Invariants: the server only touches files beneath the virtual server's
// LocalFileRoot, opened once through the path policy of bp_host_path and
// handed to the store as that open file; without a LocalFileRoot both are
// refused (error 7), and a client not on the server's own address is
// refused as a local-only transaction is (10024, the connection ends). A
// FIFO or socket the store reads (when the request allows them) is waited
// for at most the virtual server's TimeoutMillisecs per read; a longer
// silence fails the store. A malformed request is logged, answered
// without a reply error and ends the connection (result 2); an error of
// the file or the store itself is the reply error and the connection goes
// on.
#pragma once

#include <stdint.h>

struct bp_blob_store_flags_t;
struct bp_blob_store_params_t;
struct bp_server_features_t;
struct bp_server_session_call_t;
struct bp_statistics_operation_t;
struct bp_store_local_file_t;
struct ml_error_stack;
struct transact_t;

// The largest block size a request may ask for; larger ones (and 0) are
// malformed, so that no buffer is sized from a peer's count.
constexpr uint32_t BP_LOCAL_BLOB_BLOCK_SIZE_MAX = 64u << 20;
// The wait for a FIFO or socket source's data when the virtual server sets
// no TimeoutMillisecs.
constexpr uint32_t BP_LOCAL_BLOB_SOURCE_WAIT_MS = 30000;

// Client halves, on the client's transaction. random: bytes [offset,
// offset + count) of the BLOB, else the whole BLOB, with the server's
// final hash check when check.
ml_error_stack *bp_trans_retrieve_local_blob_client(transact_t *t, const bp_store_local_file_t *file,
                                                    const uint8_t *tag, uint64_t tag_length, bool random,
                                                    uint64_t offset, uint64_t count, bool check);
// tag gets at most tag_size bytes of the new BLOB's tag (also after an
// error, when they must not be used); operation, when not NULL, the
// server's store statistics when features announce them.
ml_error_stack *bp_trans_store_local_blob_client(transact_t *t, const bp_server_features_t *features,
                                                 const bp_store_local_file_t *file,
                                                 const bp_blob_store_params_t *params,
                                                 const bp_blob_store_flags_t *flags, uint8_t *tag,
                                                 uint64_t tag_size, bp_statistics_operation_t *operation);

// Server halves (by transaction id, see bp_server_halves_t): 0, or 2 when
// the connection must end.
int bp_trans_retrieve_local_blob_server(const bp_server_session_call_t *call);
int bp_trans_store_local_blob_server(const bp_server_session_call_t *call);
