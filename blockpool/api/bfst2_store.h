// BFST store contexts: one BLOB made on the server from data the caller
// hands over (buffers, or a whole file), yielding its tag and statistics.
// A context lives in a started session and moves it to "in operation"
// while it exists; it is used by one thread at a time and is reusable after
// finish.
#pragma once

#include "blockpool/api/bfst2.h"
#include "blockpool/api/bfst2_buffer.h"

// Store context states.
#define BFST_STORE_CREATED 0u
#define BFST_STORE_STARTED 1u
#define BFST_STORE_TAGGED 2u
#define BFST_STORE_FINISHED 3u
#define BFST_STORE_TAGGED_AND_FINISHED 4u
#define BFST_STORE_CANCELLED 5u
#define BFST_STORE_DESTROYED 6u
#define BFST_STORE_ERROR 7u

// The expected modification time that means "no test".
#define BFST2_FILE_MTIME_NONE 0x8000000000000000ull

extern "C" {

bfst2_error_t bfst2_store_create(_bfst2_session_t *session, uint64_t flags,
                                 _bfst2_store_t **p_bfst_store, char **error_string);
bfst2_error_t bfst2_store_start(_bfst2_store_t *store, uint64_t flags, char **error_string);
bfst2_error_t bfst2_store_start_shift(_bfst2_store_t *store, uint32_t shift, uint64_t flags,
                                      char **error_string);
// length 0: the rest of the buffer.
bfst2_error_t bfst2_store_buffer(_bfst2_store_t *store, _bfst2_buffer_t *buffer, uint64_t length,
                                 uint64_t flags, char **error_string);
// range: NULL (the whole file) or {offset, length}.
bfst2_error_t bfst2_store_file(_bfst2_store_t *store, const char *file_path_name,
                               const uint64_t *range, uint32_t block_size, uint64_t flags,
                               char **error_string);
bfst2_error_t bfst2_store_file_shift(_bfst2_store_t *store, const char *file_path_name,
                                     const uint64_t *range, uint32_t block_size, uint32_t shift,
                                     uint64_t flags, char **error_string);
bfst2_error_t bfst2_store_file_mtime(_bfst2_store_t *store, const char *file_path_name,
                                     uint64_t file_mtime, const uint64_t *range,
                                     uint32_t block_size, uint64_t flags, char **error_string);
bfst2_error_t bfst2_store_seek(_bfst2_store_t *store, uint64_t offset, uint64_t flags,
                               char **error_string);
bfst2_error_t bfst2_store_get_length(_bfst2_store_t *store, uint64_t flags,
                                     uint64_t *blob_length, char **error_string);
bfst2_error_t bfst2_store_tell(_bfst2_store_t *store, uint64_t flags, uint64_t *blob_offset,
                               char **error_string);
// p_tag's length must be the handle's tag length.
bfst2_error_t bfst2_store_tag(_bfst2_store_t *store, uint64_t flags, _bfst2_tag_t *p_tag,
                              char **error_string);
bfst2_error_t bfst2_store_increment_reference_count(_bfst2_store_t *store, _bfst2_tag_t *p_tag,
                                                    int count, uint64_t flags,
                                                    char **error_string);
// A started or tagged store (state 1 or 2): the server keeps nothing of it.
bfst2_error_t bfst2_store_cancel(_bfst2_store_t *store, uint64_t flags, char **error_string);
bfst2_error_t bfst2_store_finish(_bfst2_store_t *store, uint64_t flags, char **error_string);
bfst2_error_t bfst2_store_get_link_statistics(_bfst2_store_t *store, uint64_t flags,
                                              _bfst2_link_stat_t *p_link_statistics,
                                              char **error_string);
bfst2_error_t bfst2_store_get_operation_statistics(
    _bfst2_store_t *store, uint64_t flags, _bfst2_operation_statistics_t *p_operation_statistics,
    char **error_string);
bfst2_error_t bfst2_store_destroy(_bfst2_store_t *store, uint64_t flags, char **error_string);
// Not supported: always BFST2_ERROR_FEATURE_UNSUPPORTED.
bfst2_error_t bfst2_store_read_buffer(_bfst2_store_t *store, _bfst2_buffer_t *buffer,
                                      uint64_t length, uint64_t flags, uint64_t *p_bytes_read,
                                      char **error_string);

}  // extern "C"

#ifdef BFST2_INTERNAL
#include "blockpool/protocol/bp_server_access.h"  // store option records
#include "blockpool/engine/bp_handle_store.h"
#include "blockpool/core/bp_statistics.h"

constexpr uint32_t BFST2_STORE_MAGIC1 = 0xB8887A51;
constexpr uint32_t BFST2_STORE_MAGIC2 = 0xDA297CB2;
constexpr uint32_t BFST2_STORE_DEAD1 = 0x477785AE;
constexpr uint32_t BFST2_STORE_DEAD2 = 0x25D6834D;

struct _bfst2_store_t {
    uint32_t magic1;
    uint32_t state;
    ml_mutex *mutex;  // "BFST Store"
    _bfst2_handle_t *handle;
    _bfst2_session_t *session;
    bp_store_stream_handle_t *stream;
    bp_blob_store_flags_t options;
    bp_blob_store_params_t params;
    uint8_t skip_source_compression;
    uint8_t colocated;
    uint8_t bnp;
    // Set by a successful tag, finish or file store; cleared by start and by
    // every failure: a tag is handed out only while it is set.
    uint8_t tag_valid;
    uint8_t *tag;  // width byte, then the width's bytes
    void *scratch;
    uint64_t scratch_size;
    uint64_t store_buffer_size;
    bp_statistics_operation_t operation;
    bp_link_statistics_t link;
    uint32_t magic2;
};
#endif  // BFST2_INTERNAL
