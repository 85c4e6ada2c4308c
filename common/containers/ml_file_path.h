// Path buffers that live in place inside their owner: a 1024-byte inline
// area for paths of up to 1023 characters and a heap area from the default
// bank (a multiple of 512 bytes) once a path outgrows it; a path never moves
// back inline. The text is always NUL-terminated in the area in use.
#pragma once
#include <stdarg.h>
#include <stdint.h>

constexpr uint32_t ML_FILE_PATH_MAGIC1 = 0x575E9E52;
constexpr uint32_t ML_FILE_PATH_MAGIC2 = 0x9CC1CDE9;
constexpr uint32_t ML_FILE_PATH_DEAD1 = 0xA8A161AD;
constexpr uint32_t ML_FILE_PATH_DEAD2 = 0x633E3216;
constexpr uint32_t ML_FILE_PATH_INLINE = 1024;
constexpr uint32_t ML_FILE_PATH_GROWTH = 512;

struct ml_file_path {
    uint32_t magic1;
    uint32_t length;
    char inline_area[ML_FILE_PATH_INLINE];
    char *heap;
    uint32_t capacity;
    uint32_t magic2;
};

void ml_file_path_initialise(ml_file_path *p, const char *text);
void ml_file_path_finalise(ml_file_path *p);
void ml_file_path_reset(ml_file_path *p, const char *text);
ml_file_path *ml_file_path_create(const char *text);
void ml_file_path_destroy(ml_file_path *p);
void ml_file_path_check(const ml_file_path *p, uint32_t strength);
void ml_file_path_reserve(ml_file_path *p, uint32_t n);
const char *ml_file_path_get_string(const ml_file_path *p);
uint32_t ml_file_path_get_length(const ml_file_path *p);
void ml_file_path_clear(ml_file_path *p);
void ml_file_path_append_string(ml_file_path *p, const char *text);
void ml_file_path_add_slash(ml_file_path *p);
void ml_file_path_append_component(ml_file_path *p, const char *text);
void ml_file_path_append_directory(ml_file_path *p, const char *text);
int ml_file_path_append_printf(ml_file_path *p, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
int ml_file_path_append_vprintf(ml_file_path *p, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));
bool ml_file_path_ends_with_slash(const ml_file_path *p);
bool ml_file_path_is_absolute(const ml_file_path *p);
uint32_t ml_file_path_count_components(const ml_file_path *p);
void ml_file_path_normalise_slashes(ml_file_path *p);
void ml_file_path_canonicalise(ml_file_path *p);
void ml_file_path_set_cwd(ml_file_path *p);
void ml_file_path_make_absolute(ml_file_path *p);
void ml_file_path_remove_last(ml_file_path *p, ml_file_path *last);
void ml_file_path_compose(ml_file_path *p, const char *directory, const char *name,
                          const char *extension);
void ml_file_path_get_extension(const ml_file_path *p, ml_file_path *extension);
bool ml_file_path_is_equal(const ml_file_path *a, const ml_file_path *b);
bool ml_file_path_is_safe_name(const char *name);
bool ml_file_path_is_safe(const ml_file_path *p);
