// Ping, QueryBLOB, QueryBLOBLength and StoreParsedTag: the small
// transactions that check a connection and ask about or add references to
// a stored BLOB by its tag, both halves.
//
// A tag travels as its raw bytes, exactly the tag width of the session's
// Blockpool (at most 32 bytes). The server halves reach the Blockpool
// through the connection's store session; they check
// every channel's length before reading it. Client halves answer an error
// stack (transport failures as 10021 with "Network connection lost.").
#pragma once

#include <stdint.h>

struct bp_server_features_t;
struct bp_statistics_operation_t;
namespace bp {
class StoreSession;
}  // namespace bp
struct ml_error_stack;
struct ml_log;
struct transact_t;

constexpr uint64_t BP_TAG_WIDTH_MAX = 32;

ml_error_stack *bp_trans_ping_client(transact_t *t);
int bp_trans_ping_server(transact_t *t, ml_log *log);

// All outputs start as 0 (the last as 0xFFFFFFFFFFFFFFFF) and are written
// only on success. A BLOB that is not stored is success with a reference
// count and length of 0; the client reads an older server's error 5 for it
// the same way (outputs left cleared), and the server half answers so when
// its store reports error 5.
ml_error_stack *bp_trans_query_blob_client(transact_t *t, const uint8_t *tag, uint64_t tag_length,
                                           uint32_t *references, uint64_t *length,
                                           uint32_t values[4], uint64_t *last);
int bp_trans_query_blob_server(transact_t *t, ml_log *log, bp::StoreSession *session);

ml_error_stack *bp_trans_query_blob_length_client(transact_t *t, const uint8_t *tag,
                                                  uint64_t tag_length, bool *exists,
                                                  uint64_t *length);
int bp_trans_query_blob_length_server(transact_t *t, ml_log *log, bp::StoreSession *session);

// features: the server's feature set from Hello (NULL: none).
ml_error_stack *bp_trans_store_parsed_tag_client(transact_t *t, const bp_server_features_t *features,
                                                 const uint8_t *tag, uint64_t tag_length,
                                                 uint32_t references, bool option,
                                                 bp_statistics_operation_t *statistics);
// adding_refused (taken; NULL: allowed): the error a request that adds
// references is answered with, the connection then ending (returns 2);
// a request with a count of 0 adds nothing and is served.
int bp_trans_store_parsed_tag_server(transact_t *t, ml_log *log, bp::StoreSession *session,
                                     ml_error_stack *adding_refused = nullptr);
