// Simple files: one raw descriptor with operations that report success as a
// flag, three path helpers and a filler-text writer. The descriptor is -1
// while the context is closed.
#pragma once
#include <stdint.h>

constexpr uint32_t SIMPLE_FILE_MAGIC1 = 0xD7E0F751;
constexpr uint32_t SIMPLE_FILE_MAGIC2 = 0xEC81EFEF;
constexpr uint32_t SIMPLE_FILE_DEAD1 = 0x281F08AE;
constexpr uint32_t SIMPLE_FILE_DEAD2 = 0x137E1010;

struct simple_file {
    uint32_t magic1;
    int32_t fd;
    uint32_t magic2;
};

void simple_file_initialize(simple_file *f);
void simple_file_finalize(simple_file *f);
simple_file *simple_file_create();
void simple_file_destroy(simple_file *f);
void simple_file_check(const simple_file *f);
bool simple_file_is_open(const simple_file *f);
bool simple_file_open(simple_file *f, const char *path, bool truncate, bool append);
bool simple_file_close(simple_file *f);
// origin < 0: from the start; 0: from the current position; > 0: from the end.
bool simple_file_seek(simple_file *f, int64_t offset, int origin);
bool simple_file_write(simple_file *f, const void *data, uint64_t n);
bool simple_file_flush(simple_file *f);
bool simple_file_exists(const char *path);
uint64_t simple_file_get_size(const char *path);
bool simple_file_truncate(const char *path, int64_t length);
bool simple_file_remove(const char *path);
bool simple_file_append_rubbish(const char *path, uint64_t n, bool truncate);
