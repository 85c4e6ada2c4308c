// Store dispatch: every store of the API and of the engine's tools goes
// through a store stream handle that is bound once, at create, to one
// store stream (bp_handle_streams.h) over the local store stream, the
// StreamBLOB client (remote, no differencing) or the BNP4 client (remote,
// BNP4); its operations are that stream's, what only one branch has
// (unbuffered local writes, shared memory, the BNP4 refusal of tell, the
// remote link counters and tag confirmation) stays here. Also the store of
// a whole file, the store-parsed handle and the reference increment of a
// stored BLOB.
//
// Invariants: the stream is set and exactly one of the three branch
// pointers, which the stream owns and which name its branch; the link counters
// are the client's traffic since create and move only after a remote
// operation succeeded; a finish hands out a tag the client did not compute
// itself only once QueryBLOBLength showed the server holding a BLOB of
// that tag and the length stored. The local branches drive the BLOB
// store's local store stream (bp_handle_local.h); the build without local
// Blockpools answers engine error 7 there. A local unbuffered write may
// shift the new bytes of the caller's buffer in place (the stream's data
// shift).
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include "blockpool/engine/bp_handle_streams.h"
#include "blockpool/protocol/bp_server_access.h"  // store option records
#include "blockpool/store/local/bp_file_transfer.h"  // bp_file_spec_t

struct bp_bnp4_client_t;
struct bp_session_handle_t;
struct bp_statistics_operation_t;
struct bp_statistics_t;
struct bp_store_parsed_t;
struct bp_store_stream_t;
struct bp_transaction_stream_t;
struct ml_error_stack;
struct ml_log;
struct rope;

constexpr uint32_t BP_STORE_STREAM_HANDLE_MAGIC1 = 0xE8849DD3;
constexpr uint32_t BP_STORE_STREAM_HANDLE_MAGIC2 = 0xD39827AA;
constexpr uint32_t BP_STORE_STREAM_HANDLE_DEAD1 = 0x177B622C;
constexpr uint32_t BP_STORE_STREAM_HANDLE_DEAD2 = 0x2C67D855;
constexpr uint32_t BP_STORE_PARSED_HANDLE_MAGIC1 = 0xD57478D0;
constexpr uint32_t BP_STORE_PARSED_HANDLE_MAGIC2 = 0xC3019CC1;
constexpr uint32_t BP_STORE_PARSED_HANDLE_DEAD1 = 0x2A8B872F;
constexpr uint32_t BP_STORE_PARSED_HANDLE_DEAD2 = 0x3CFE633E;

struct bp_store_stream_handle_t {
    uint32_t magic1;
    bp_session_handle_t *session;          // borrowed
    std::unique_ptr<bp::HandleStoreStream> stream;  // the bound stream
    // The branch the stream wraps, owned by it.
    bp_store_stream_t *local;              // local session
    bp_transaction_stream_t *stream_blob;  // remote, no differencing
    bp_bnp4_client_t *bnp4;                // remote, BNP4
    uint8_t colocated;
    uint32_t difference_protocol;          // 0 or 4
    uint64_t bytes_written;
    uint64_t bytes_other;                  // only ever set to 0 here
    uint64_t bytes_sent;
    uint64_t bytes_received;
    uint64_t bytes_sent_at_create;
    uint64_t bytes_received_at_create;
    uint32_t magic2;
};

// Link statistics of a remote store.
struct bp_link_statistics_t {
    uint64_t bytes_written;   // handed over by the caller
    uint64_t bytes_other;
    uint64_t bytes_sent;      // on the connection since create
    uint64_t bytes_received;
};

struct bp_store_parsed_handle_t {
    uint32_t magic1;
    bp_session_handle_t *session;
    bp_store_parsed_t *parsed;
    uint32_t magic2;
};

ml_error_stack *bp_handle_store_stream_create(bp_session_handle_t *session, ml_log *log,
                                              const bp_blob_store_params_t *params,
                                              const bp_blob_store_flags_t *flags,
                                              bool skip_source_compression, bool colocated,
                                              bool bnp, void *local_argument,
                                              bp_store_stream_handle_t **out);
void bp_handle_store_stream_check(const bp_store_stream_handle_t *handle);
ml_error_stack *bp_handle_store_stream_write(bp_store_stream_handle_t *handle, ml_log *log,
                                             const void *data, uint64_t length, bool final);
ml_error_stack *bp_handle_store_stream_write_unbuffered(bp_store_stream_handle_t *handle,
                                                        ml_log *log, const void *data,
                                                        uint64_t carried, uint64_t length,
                                                        bool final, uint64_t *consumed);
ml_error_stack *bp_handle_store_stream_write_shared_memory(bp_store_stream_handle_t *handle,
                                                           const rope *segment_name,
                                                           uint32_t segment_kind,
                                                           uint64_t offset, uint64_t length);
ml_error_stack *bp_handle_store_stream_attach_shared_memory(bp_store_stream_handle_t *handle,
                                                            void *segment);
ml_error_stack *bp_handle_store_stream_write_from_blob(bp_store_stream_handle_t *handle,
                                                       ml_log *log, const void *tag,
                                                       bool allow_corrupt, uint64_t offset,
                                                       uint64_t length, uint64_t *written,
                                                       bool *corrupt);
ml_error_stack *bp_handle_store_stream_seek(bp_store_stream_handle_t *handle, ml_log *log,
                                            uint64_t offset);
ml_error_stack *bp_handle_store_stream_tell(bp_store_stream_handle_t *handle, uint64_t *out);
ml_error_stack *bp_handle_store_stream_flush(bp_store_stream_handle_t *handle, ml_log *log);
ml_error_stack *bp_handle_store_stream_get_length(bp_store_stream_handle_t *handle,
                                                  uint64_t *out);
ml_error_stack *bp_handle_store_stream_cancel(bp_store_stream_handle_t *handle, ml_log *log);
bool bp_handle_store_stream_has_feature(const bp_store_stream_handle_t *handle);
// tag: a buffer of the session's tag length.
ml_error_stack *bp_handle_store_stream_tag(bp_store_stream_handle_t *handle, ml_log *log,
                                           uint8_t *tag);
ml_error_stack *bp_handle_store_stream_finish(bp_store_stream_handle_t *handle, ml_log *log,
                                              uint8_t *tag);
ml_error_stack *bp_handle_store_stream_get_operation_statistics(
    bp_store_stream_handle_t *handle, bp_statistics_operation_t *statistics);
bool bp_handle_store_stream_is_done(const bp_store_stream_handle_t *handle);
ml_error_stack *bp_handle_store_stream_get_link_statistics(bp_store_stream_handle_t *handle,
                                                           bp_link_statistics_t *out);
bool bp_handle_store_stream_is_colocated(const bp_store_stream_handle_t *handle);
ml_error_stack *bp_handle_store_stream_destroy(bp_store_stream_handle_t *handle, ml_log *log);

// Stores a file (the caller's opened file, else standard input for "-",
// else the path) as one BLOB, opened with
// direct I/O and from a Unix socket when the `bp_file_spec_t` flags ask for them, read in
// chunks of the store buffer size (StoreBufferSize too small for one read:
// engine error 9), with a termination check between chunks. statistics,
// link and operation may be NULL.
ml_error_stack *bp_handle_store_file(bp_session_handle_t *session, ml_log *log,
                                     bp_statistics_t *statistics, const bp_file_spec_t *file,
                                     const bp_blob_store_params_t *params,
                                     const bp_blob_store_flags_t *flags,
                                     bool skip_source_compression, bool colocated, bool bnp,
                                     void *local_argument, uint8_t *tag, uint64_t *stored,
                                     bp_link_statistics_t *link,
                                     bp_statistics_operation_t *operation);

// The description of file for a server on this host to open itself
// (StoreLocalBLOB, RetrieveLocalBLOB): the path made absolute into *path,
// which out->path then names; sockets_allowed becomes non-regular allowed;
// a block size of 0 is the default 512. A block size the server would
// take for a malformed request (and end the connection) is refused here
// with engine error 8.
ml_error_stack *bp_handle_file_on_server(const bp_file_spec_t *file, std::string *path,
                                         bp_store_local_file_t *out);

// Stores a file of the server's own host (a remote session whose client
// shares the server's host): the server opens and reads the file itself
// (StoreLocalBLOB) and only its description travels. The path is sent
// absolute (made so against the current directory; "-" is sent as it is,
// for the server to refuse); sockets_allowed lets the server take a FIFO
// or socket; the length 0 stores to the end. tag gets the session's tag
// width bytes, handed out only once the server was seen to hold a BLOB of
// that tag (of the length the server reports having read, when it reports
// statistics); after a failure the tag is zeros. link gets the traffic
// of the call, operation the server's store statistics (invalid when the
// server does not report them or the store failed); both may be NULL. A
// local session is an internal-consistency failure.
ml_error_stack *bp_handle_store_file_on_server(bp_session_handle_t *session, ml_log *log,
                                               const bp_file_spec_t *file,
                                               const bp_blob_store_params_t *params,
                                               const bp_blob_store_flags_t *flags, uint8_t *tag,
                                               bp_link_statistics_t *link,
                                               bp_statistics_operation_t *operation);

// Store-parsed handle: local only (a remote session is an
// internal-consistency failure): a parsed store of a new BLOB on the
// session's transaction, options its twelve option bytes (NULL: the
// defaults). Its operations are the parsed store's own, called on
// bp_handle_store_parsed_get_store with their arguments unchanged; destroy
// cancels a store that was neither finished nor cancelled.
ml_error_stack *bp_handle_store_parsed_create(bp_session_handle_t *session, void *options,
                                              ml_log *log, bp_store_parsed_handle_t **out);
void bp_handle_store_parsed_check(const bp_store_parsed_handle_t *handle);
bp_store_parsed_t *bp_handle_store_parsed_get_store(const bp_store_parsed_handle_t *handle);
ml_error_stack *bp_handle_store_parsed_destroy(bp_store_parsed_handle_t *handle, ml_log *log);
bp_session_handle_t *bp_handle_store_parsed_get_session_handle(
    const bp_store_parsed_handle_t *handle);
// Adds count references to a stored BLOB: locally through the parsed
// store, remotely by StoreParsedTag.
ml_error_stack *bp_handle_store_parsed_increment_references(
    bp_session_handle_t *session, ml_log *log, const void *tag, uint64_t tag_length,
    uint32_t count, bool allow_corrupt, bool log_increment, bool defer_flush,
    bp_statistics_operation_t *result);
