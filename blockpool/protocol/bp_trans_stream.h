// StreamBLOB client: the transaction that reads one stored BLOB back
// (OpenBLOB, ReadOnly) or creates one without differencing (CreateBLOB,
// WriteOnly), driven by one-byte sub-commands on channel 6 until it is
// finished or aborted. The stream uses the connection's transaction
// exclusively while it is open.
//
// Invariants: the first error closes the stream and every later operation
// but destroy, is-closed and get-operation-statistics is a misuse; a failed
// open yields no stream. Every wait on the server ends at the connection's
// read time-out with error 10021; every value from the server is checked
// before anything is sized from it (a read count above the maximum asked
// is "Server sent too much data."). When the server ends the transaction
// before a reply's count arrived, the server's ending error is returned.
// Refusals for missing server features (code 7) leave the stream open.
#pragma once

#include <stdint.h>

#include <unordered_map>

#include "blockpool/protocol/bp_server_access.h"
#include "blockpool/core/bp_statistics.h"

struct bp_retrieve_stream_request_t;
struct bp_server_features_t;
struct bp_settings_t;
struct ml_error_stack;
struct rope;
struct transact_t;

constexpr uint32_t BP_TRANS_STREAM_MAGIC1 = 0xDFE17E65;
constexpr uint32_t BP_TRANS_STREAM_MAGIC2 = 0xEF44F28C;
constexpr uint32_t BP_TRANS_STREAM_DEAD1 = 0x201E819A;
constexpr uint32_t BP_TRANS_STREAM_DEAD2 = 0x10BB0D73;

enum : uint32_t {
    BP_TRANS_STREAM_MODE_OPEN = 0,
    BP_TRANS_STREAM_MODE_CREATE = 1,
};
enum : uint32_t {
    BP_TRANS_STREAM_ACCESS_READ = 0,
    BP_TRANS_STREAM_ACCESS_WRITE = 1,
};

// The sub-command byte on channel 6.
enum bp_trans_stream_command_t : uint8_t {
    BP_TRANS_STREAM_COMMAND_READ = 1,
    BP_TRANS_STREAM_COMMAND_WRITE = 2,
    BP_TRANS_STREAM_COMMAND_SEEK = 3,
    BP_TRANS_STREAM_COMMAND_ABORT = 4,
    BP_TRANS_STREAM_COMMAND_FINISH = 5,
    BP_TRANS_STREAM_COMMAND_READ_SHARED_MEMORY = 7,
    BP_TRANS_STREAM_COMMAND_WRITE_SHARED_MEMORY = 8,
    BP_TRANS_STREAM_COMMAND_RELEASE_SHARED_MEMORY = 9,
    BP_TRANS_STREAM_COMMAND_WRITE_FROM_TAG = 10,
    BP_TRANS_STREAM_COMMAND_TAG = 11,
    BP_TRANS_STREAM_COMMAND_OPERATION_STATISTICS = 12,
    BP_TRANS_STREAM_COMMAND_REQUEST_ISSUE = 13,
    BP_TRANS_STREAM_COMMAND_REQUEST_NEXT = 14,
    BP_TRANS_STREAM_COMMAND_REQUEST_CANCEL = 15,
};

// What a stream needs of its client connection: the transaction, the
// server's feature set from Hello (NULL: none), the settings filled by Open
// and the negotiated link compression method (0: none).
struct bp_trans_stream_connection_t {
    transact_t *transaction = nullptr;
    const bp_server_features_t *features = nullptr;
    const bp_settings_t *settings = nullptr;
    uint32_t link_compression = 0;
};

struct bp_transaction_stream_t {
    uint32_t magic1;
    transact_t *transaction;
    uint32_t mode;
    uint32_t access;
    uint8_t tag_without_closing;
    uint8_t extended_channels;
    uint8_t asynchronous_retrieve;
    uint8_t non_blocking_stitch;
    const bp_settings_t *settings;
    uint64_t tag_width;
    uint64_t position;
    uint64_t length;
    uint8_t closed;
    uint8_t statistics_supported;
    bp_statistics_operation_t operation_statistics;
    std::unordered_map<uint64_t, bp_retrieve_stream_request_t *> *requests;
    uint32_t magic2;
};

// tag: the BLOB's tag of the settings' tag width (open mode), NULL in
// create mode. buffered_retrieve: 0 or 1.
ml_error_stack *bp_trans_stream_open(const bp_trans_stream_connection_t *connection, uint32_t mode,
                                     uint32_t access, const bp_blob_store_params_t *params,
                                     const bp_blob_store_flags_t *flags, uint32_t buffered_retrieve,
                                     const uint8_t *tag, bp_transaction_stream_t **out);
void bp_trans_stream_check(const bp_transaction_stream_t *stream);
ml_error_stack *bp_trans_stream_read(bp_transaction_stream_t *stream, void *buffer,
                                     uint64_t length, uint64_t *read);
ml_error_stack *bp_trans_stream_read_shared_memory(bp_transaction_stream_t *stream,
                                                   const rope *segment_name, uint32_t segment_kind,
                                                   uint64_t segment_offset, uint64_t length,
                                                   uint64_t *placed);
ml_error_stack *bp_trans_stream_write(bp_transaction_stream_t *stream, const void *bytes,
                                      uint64_t length);
ml_error_stack *bp_trans_stream_write_shared_memory(bp_transaction_stream_t *stream,
                                                    const rope *segment_name,
                                                    uint32_t segment_kind,
                                                    uint64_t segment_offset, uint64_t length);
ml_error_stack *bp_trans_stream_write_from_tag(bp_transaction_stream_t *stream,
                                               const uint8_t *source_tag, uint64_t source_tag_width,
                                               bool store_even_if_corrupt,
                                               uint64_t source_offset, uint64_t length,
                                               uint64_t *stored, bool *source_corrupt);
ml_error_stack *bp_trans_stream_release_shared_memory(bp_transaction_stream_t *stream,
                                                      const rope *segment_name);
ml_error_stack *bp_trans_stream_seek(bp_transaction_stream_t *stream, uint64_t position);
uint64_t bp_trans_stream_get_length(const bp_transaction_stream_t *stream);
uint64_t bp_trans_stream_tell(const bp_transaction_stream_t *stream);
bool bp_trans_stream_is_at_end(const bp_transaction_stream_t *stream);
// tag: tag-width bytes.
ml_error_stack *bp_trans_stream_get_tag(bp_transaction_stream_t *stream, uint8_t *tag);
ml_error_stack *bp_trans_stream_get_operation_statistics(bp_transaction_stream_t *stream,
                                                         bp_statistics_operation_t *statistics);
// tag: tag-width bytes or NULL.
ml_error_stack *bp_trans_stream_finish(bp_transaction_stream_t *stream, uint8_t *tag);
ml_error_stack *bp_trans_stream_abort(bp_transaction_stream_t *stream);
bool bp_trans_stream_is_closed(const bp_transaction_stream_t *stream);
// Frees the stream and every outstanding asynchronous request.
void bp_trans_stream_destroy(bp_transaction_stream_t *stream);

// The ending error of a transaction the server ended (its EOT arrived):
// reads the server's error (or "The transaction was aborted by the
// server." when it sent no code), answers EOT, moves to the next
// transaction and closes the stream.
ml_error_stack *bp_trans_stream_ending_error(bp_transaction_stream_t *stream);
