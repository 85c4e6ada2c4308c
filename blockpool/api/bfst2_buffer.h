// BFST buffers: where the bytes of a store come from or where the bytes of a
// retrieve go (caller memory, a named shared-memory segment, a file, or a
// stored BLOB named by its tag). A buffer holds no data of its own; it is
// detached or attached to exactly one thing, and is used by one thread at a
// time.
#pragma once

#include "blockpool/api/bfst2.h"

#define BFST2_BUFFER_TYPE_DETACHED 0xE19D2D8u
#define BFST2_BUFFER_TYPE_MEMORY 0x7C2AC78u
#define BFST2_BUFFER_TYPE_FILE 0xC2C0805u
#define BFST2_BUFFER_TYPE_SHARED_MEMORY 0xC1FDAAAu
#define BFST2_BUFFER_TYPE_TAG 0xCD5A1FEu

#define BFST2_BUFFER_MODE_READ 0x31FD954u
#define BFST2_BUFFER_MODE_WRITE 0xBD4FAC9u

#define BFST2_SHARED_MEMORY_TYPE_POSIX 0x93A0AD8u
#define BFST2_SHARED_MEMORY_TYPE_SYSV 0xC1642FCu

extern "C" {

bfst2_error_t bfst2_buffer_create(uint64_t flags, _bfst2_buffer_t **p_bfst_buffer,
                                  char **error_string);
bfst2_error_t bfst2_buffer_attach_memory(_bfst2_buffer_t *buffer, void *blk_addr, uint64_t length,
                                         uint64_t flags, char **error_string);
bfst2_error_t bfst2_buffer_attach_shared_memory_type(_bfst2_buffer_t *buffer, const char *key,
                                                     uint32_t type, uint64_t length,
                                                     uint64_t flags, char **error_string);
bfst2_error_t bfst2_buffer_attach_shared_memory(_bfst2_buffer_t *buffer, const char *key,
                                                uint64_t length, uint64_t flags,
                                                char **error_string);
// mode: BFST2_BUFFER_MODE_*; flags: 0x4 fail when the file exists (the file
// is then created exclusively), 0x8 direct I/O, 0x2000 record the name
// without opening, 0x4000 the file may be a Unix socket.
bfst2_error_t bfst2_buffer_attach_file(_bfst2_buffer_t *buffer, const char *file_name,
                                       uint32_t mode, uint32_t block_size, uint64_t flags,
                                       char **error_string);
// A store from the buffer fails with BFST2_ERROR_FILE_CHANGED_WHILE_BEING_READ
// when the file's modification time (nanoseconds) is no longer file_mtime.
bfst2_error_t bfst2_buffer_attach_file_mtime(_bfst2_buffer_t *buffer, const char *file_name,
                                             uint64_t file_mtime, uint32_t mode,
                                             uint32_t block_size, uint64_t flags,
                                             char **error_string);
// The tag is borrowed: keep it alive while the buffer holds it.
bfst2_error_t bfst2_buffer_attach_tag(_bfst2_buffer_t *buffer, _bfst2_tag_t *p_tag,
                                      uint64_t flags, char **error_string);
bfst2_error_t bfst2_buffer_seek(_bfst2_buffer_t *buffer, uint64_t offset, uint64_t flags,
                                char **error_string);
bfst2_error_t bfst2_buffer_sync(_bfst2_buffer_t *buffer, uint64_t flags, char **error_string);
bfst2_error_t bfst2_buffer_detach(_bfst2_buffer_t *buffer, uint64_t flags, char **error_string);
bfst2_error_t bfst2_buffer_get_memory_buffer(_bfst2_buffer_t *buffer, uint64_t flags,
                                             void **p_buffer, char **error_string);
bfst2_error_t bfst2_buffer_get_type(_bfst2_buffer_t *buffer, uint64_t flags, uint32_t *p_type,
                                    char **error_string);
bfst2_error_t bfst2_buffer_tell(_bfst2_buffer_t *buffer, uint64_t flags, uint64_t *p_offset,
                                char **error_string);
bfst2_error_t bfst2_buffer_get_length(_bfst2_buffer_t *buffer, uint64_t flags,
                                      uint64_t *p_length, char **error_string);
bfst2_error_t bfst2_buffer_destroy(_bfst2_buffer_t *buffer, uint64_t flags, char **error_string);

}  // extern "C"

#ifdef BFST2_INTERNAL
struct ml_file_handle;
struct rope;

constexpr uint32_t BFST2_BUFFER_MAGIC1 = 0x9144E882;
constexpr uint32_t BFST2_BUFFER_MAGIC2 = 0xAD2EAC20;
constexpr uint32_t BFST2_BUFFER_DEAD1 = 0x6EBB177D;
constexpr uint32_t BFST2_BUFFER_DEAD2 = 0x52D153DF;
constexpr int64_t BFST2_MTIME_NONE = INT64_MIN;

struct _bfst2_buffer_t {
    uint32_t magic1;
    uint32_t type;
    _bfst2_tag_t *tag;         // borrowed (tag buffers)
    char *file_name;           // copied (file buffers)
    ml_file_handle *file;      // NULL when recorded by name only
    uint32_t block_size;
    uint8_t direct;
    uint64_t offset;
    void *address;             // borrowed (memory)
    uint64_t length;           // memory and shared memory
    rope *key;                 // copied (shared memory)
    uint32_t segment_type;     // 1 POSIX, 3 System V
    uint32_t error_mode;       // 1: the engine's own file errors
    int64_t expected_mtime;    // BFST2_MTIME_NONE: no test
    uint32_t magic2;
};

bfst2_error_t bfst2_buffer_check(const char *name, const _bfst2_buffer_t *buffer,
                                 char **error_string);
// Refuses a length the buffer cannot give from its offset: the offset past
// the buffer's length, or the length past what remains after the offset.
// length 0 means the rest. Answers the stack of engine error 8 or NULL and
// the bytes to move.
ml_error_stack *bfst2_buffer_span(const _bfst2_buffer_t *buffer, uint64_t length,
                                  uint64_t *span);
#endif  // BFST2_INTERNAL
