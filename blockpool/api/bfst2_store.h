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
// The file's modification time in nanoseconds.
bfst2_error_t bfst2_get_file_mtime(const char *filename, uint64_t *p_mtime, char **error_string);

}  // extern "C"
