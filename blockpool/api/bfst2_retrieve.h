// BFST retrieve contexts: one stored BLOB read back by its tag, into
// buffers or into a file. A context lives in a started session and moves
// it to "in operation" while it exists; after finish it can be started
// again with another tag.
#pragma once

#include "blockpool/api/bfst2.h"
#include "blockpool/api/bfst2_buffer.h"

// Retrieve context states.
#define BFST_RETRIEVE_IDLE 0u
#define BFST_RETRIEVE_STARTED 1u
#define BFST_RETRIEVE_DESTROYED 2u
#define BFST_RETRIEVE_ERROR 3u
#define BFST_RETRIEVE_FINISHING 4u

extern "C" {

bfst2_error_t bfst2_retrieve_create(_bfst2_session_t *session, uint64_t flags,
                                    _bfst2_retrieve_t **p_bfst_retrieve, char **error_string);
bfst2_error_t bfst2_retrieve_start(_bfst2_retrieve_t *retrieve, const _bfst2_tag_t *p_tag,
                                   uint64_t flags, char **error_string);
// length 0: as much as the buffer takes.
bfst2_error_t bfst2_retrieve_buffer(_bfst2_retrieve_t *retrieve, _bfst2_buffer_t *buffer,
                                    uint64_t length, uint64_t flags, uint64_t *bytes_retrieved,
                                    uint64_t *bytes_remaining, char **error_string);
bfst2_error_t bfst2_retrieve_seek(_bfst2_retrieve_t *retrieve, uint64_t offset, uint64_t flags,
                                  uint64_t *bytes_remaining, char **error_string);
bfst2_error_t bfst2_retrieve_get_length(_bfst2_retrieve_t *retrieve, uint64_t flags,
                                        uint64_t *blob_length, char **error_string);
bfst2_error_t bfst2_retrieve_tell(_bfst2_retrieve_t *retrieve, uint64_t flags,
                                  uint64_t *blob_offset, char **error_string);
bfst2_error_t bfst2_retrieve_finish(_bfst2_retrieve_t *retrieve, uint64_t flags,
                                    char **error_string);
bfst2_error_t bfst2_retrieve_destroy(_bfst2_retrieve_t *retrieve, uint64_t flags,
                                     char **error_string);
// blob_range: NULL (the whole BLOB) or {offset, length}; file_range: NULL
// (the file is truncated) or {file offset in, byte count out}.
bfst2_error_t bfst2_retrieve_file(_bfst2_retrieve_t *retrieve, const _bfst2_tag_t *p_tag,
                                  const uint64_t *blob_range, const char *file_path_name,
                                  uint64_t *file_range, uint32_t block_size, uint64_t flags,
                                  char **error_string);
// Asynchronous requests are not supported: always
// BFST2_ERROR_FEATURE_UNSUPPORTED.
bfst2_error_t bfst2_retrieve_request_issue_list(_bfst2_retrieve_t *retrieve, void *requests,
                                                uint32_t count, uint64_t flags,
                                                char **error_string);
bfst2_error_t bfst2_retrieve_request_next(_bfst2_retrieve_t *retrieve, uint32_t timeout_ms,
                                          uint64_t flags, void **p_request, char **error_string);
bfst2_error_t bfst2_retrieve_request_cancel(_bfst2_retrieve_t *retrieve, uint64_t token,
                                            uint64_t flags, char **error_string);

}  // extern "C"

#ifdef BFST2_INTERNAL
struct bp_retrieve_stream_handle_t;
struct mutex_variable;

constexpr uint32_t BFST2_RETRIEVE_MAGIC1 = 0xBF218ADF;
constexpr uint32_t BFST2_RETRIEVE_MAGIC2 = 0xCA5A7887;
constexpr uint32_t BFST2_RETRIEVE_DEAD1 = 0x40DE7520;
constexpr uint32_t BFST2_RETRIEVE_DEAD2 = 0x35A58778;

struct _bfst2_retrieve_t {
    uint32_t magic1;
    uint32_t state;
    ml_mutex *mutex;  // "BFST Retrieve"
    _bfst2_handle_t *handle;
    _bfst2_session_t *session;
    bp_retrieve_stream_handle_t *stream;
    uint8_t colocated;
    uint8_t buffering;
    uint64_t retrieve_buffer_size;
    void *scratch;
    uint64_t scratch_size;
    uint64_t length;
    mutex_variable *hold;  // "Retrieve API hold count"
    uint32_t magic2;
};
#endif  // BFST2_INTERNAL
