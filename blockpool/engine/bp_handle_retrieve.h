// Retrieve dispatch: every read of a stored BLOB goes through a retrieve
// stream handle bound at create to one retrieve stream (bp_handle_streams.h)
// over the local retrieve stream or a StreamBLOB read stream, by the
// session type; its operations are that stream's, the shared-memory read
// (StreamBLOB only) stays here. On top, the retrieve of a whole BLOB or of
// a byte range into a file.
//
// Invariants: the stream is set and exactly one of the two branch
// pointers, which the stream owns; a remote stream that was not read
// to its end is finished before it is destroyed. The local branches drive
// the BLOB store's local retrieve stream (bp_handle_local.h); the build
// without local Blockpools answers engine error 7 there.
#pragma once

#include <stdint.h>

#include <memory>

#include "blockpool/engine/bp_handle_streams.h"

struct bp_file_spec_t;
struct bp_retrieve_stream_request_t;
struct bp_retrieve_stream_t;
struct bp_session_handle_t;
struct bp_statistics_t;
struct bp_stream_buffer_t;
struct bp_transaction_stream_t;
struct ml_error_stack;
struct ml_log;
struct ml_observe;
struct rope;

constexpr uint32_t BP_RETRIEVE_STREAM_HANDLE_MAGIC1 = 0xD2644D1D;
constexpr uint32_t BP_RETRIEVE_STREAM_HANDLE_MAGIC2 = 0xCE26F521;
constexpr uint32_t BP_RETRIEVE_STREAM_HANDLE_DEAD1 = 0x2D9BB2E2;
constexpr uint32_t BP_RETRIEVE_STREAM_HANDLE_DEAD2 = 0x31D90ADE;

struct bp_retrieve_stream_handle_t {
    uint32_t magic1;
    bp_session_handle_t *session;          // borrowed
    std::unique_ptr<bp::HandleRetrieveStream> stream;  // the bound stream
    // The branch the stream wraps, owned by it.
    bp_retrieve_stream_t *local;           // local session
    bp_transaction_stream_t *stream_blob;  // remote session
    uint8_t colocated;
    uint32_t magic2;
};

ml_error_stack *bp_handle_retrieve_stream_create(bp_session_handle_t *session, ml_log *log,
                                                 const void *tag, uint64_t tag_length,
                                                 uint32_t buffer_mode, bool colocated,
                                                 ml_observe *observe,
                                                 bp_retrieve_stream_handle_t **out);
void bp_handle_retrieve_stream_check(const bp_retrieve_stream_handle_t *handle);
uint64_t bp_handle_retrieve_stream_get_length(const bp_retrieve_stream_handle_t *handle);
ml_error_stack *bp_handle_retrieve_stream_seek(bp_retrieve_stream_handle_t *handle, ml_log *log,
                                               uint64_t offset);
uint64_t bp_handle_retrieve_stream_tell(const bp_retrieve_stream_handle_t *handle);
bool bp_handle_retrieve_stream_is_at_end(const bp_retrieve_stream_handle_t *handle);
bool bp_handle_retrieve_stream_test_flag(const bp_retrieve_stream_handle_t *handle,
                                         uint32_t flag);
ml_error_stack *bp_handle_retrieve_stream_read(bp_retrieve_stream_handle_t *handle, ml_log *log,
                                               void *buffer, uint64_t length, uint64_t *read);
ml_error_stack *bp_handle_retrieve_stream_read_shared_memory(bp_retrieve_stream_handle_t *handle,
                                                             const rope *segment_name,
                                                             uint32_t segment_kind,
                                                             uint64_t offset, uint64_t length,
                                                             uint64_t *read);
// Stream buffers within the local stream's budget (remote: refused) and
// the asynchronous requests.
ml_error_stack *bp_handle_retrieve_stream_buffer_create(bp_retrieve_stream_handle_t *handle,
                                                        void *server_access, uint32_t buffer_type,
                                                        uint64_t length, uint64_t offset,
                                                        uint32_t segment_kind,
                                                        const rope *segment_name,
                                                        bp_stream_buffer_t **out);
void bp_handle_retrieve_stream_buffer_release(bp_retrieve_stream_handle_t *handle,
                                              bp_stream_buffer_t *buffer);
ml_error_stack *bp_handle_retrieve_stream_request_issue_list(bp_retrieve_stream_handle_t *handle,
                                                             bp_retrieve_stream_request_t **requests,
                                                             uint64_t count);
ml_error_stack *bp_handle_retrieve_stream_request_next(bp_retrieve_stream_handle_t *handle,
                                                       uint32_t timeout_ms, ml_log *log,
                                                       bp_retrieve_stream_request_t **request);
ml_error_stack *bp_handle_retrieve_stream_request_cancel(bp_retrieve_stream_handle_t *handle,
                                                         uint64_t token);
// Compares the digest of the read data with the expected tag.
ml_error_stack *bp_handle_retrieve_stream_check_final_hash(bp_retrieve_stream_handle_t *handle,
                                                           ml_log *log, const uint8_t *digest,
                                                           const uint8_t *tag,
                                                           uint64_t tag_length);
ml_error_stack *bp_handle_retrieve_stream_destroy(bp_retrieve_stream_handle_t *handle,
                                                  ml_log *log);

// Whole BLOB into a file; check asks for the final hash check (made only
// when the setting BLOBTag is 0). statistics and observe may be NULL.
ml_error_stack *bp_handle_retrieve_file(bp_session_handle_t *session, ml_log *log,
                                        bp_statistics_t *statistics, const void *tag,
                                        uint64_t tag_length, const bp_file_spec_t *file,
                                        bool check, ml_observe *observe);
// Bytes [start, start + length) of the BLOB, cut to its end.
ml_error_stack *bp_handle_retrieve_file_random_access(bp_session_handle_t *session, ml_log *log,
                                                      bp_statistics_t *statistics,
                                                      const void *tag, uint64_t tag_length,
                                                      const bp_file_spec_t *file, uint64_t start,
                                                      uint64_t length, ml_observe *observe);
// Retrieves into a file of the server's own host (a remote session whose
// client shares the server's host): the server opens and writes the file
// itself (RetrieveLocalBLOB) and no data travels. random: bytes [start,
// start + length) of the BLOB, else the whole BLOB with the final hash
// check when check. The file's description is made as for
// bp_handle_store_file_on_server (bp_handle_store.h). A local session is
// an internal-consistency failure.
ml_error_stack *bp_handle_retrieve_file_on_server(bp_session_handle_t *session, ml_log *log, const void *tag,
                                                  uint64_t tag_length, const bp_file_spec_t *file, bool random,
                                                  uint64_t start, uint64_t length, bool check);
