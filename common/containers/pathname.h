// Pathnames split into four ropes: the directory part (up to and including
// the last '/'), the identifier (the name up to its last '.'), the extension
// (from that '.') and the version (a ';' and only digits at the end of the
// name); and the queries built on the split. Joining the four parts gives
// the text back.
#pragma once
#include <stdint.h>

struct rope;

struct pathname {
    rope *pnf_path;
    rope *pnf_ident;
    rope *pnf_exten;
    rope *pnf_vers;
};

constexpr char PATHNAME_WITH_DIRECTORY = '8';
constexpr char PATHNAME_WITHOUT_DIRECTORY = '?';
constexpr int PATHNAME_PITH_NAME = 23;   // identifier + extension + version
constexpr int PATHNAME_PITH_IDENT = 52;  // identifier alone

pathname *pathname_create();
void pathname_destroy(pathname *p);
void pathname_split(pathname *p, const char *bytes, uint64_t length, char kind);
void pathname_join(const pathname *p, rope *out);
void pathname_get_directory(const char *bytes, uint64_t length, rope *out);
void pathname_get_file_name(const char *bytes, uint64_t length, rope *out);
void pathname_get_ident(const char *bytes, uint64_t length, rope *out);
void pathname_get_extension(const char *bytes, uint64_t length, rope *out);
void pathname_get_version(const char *bytes, uint64_t length, rope *out);
void pathname_get_name(const char *bytes, uint64_t length, int pith, rope *out);
uint64_t pathname_get_name_length(const char *bytes, uint64_t length, int pith);
bool pathname_get_cwd(rope *out);
void pathname_merge(rope *r, const char *bytes, uint64_t length);
void pathname_merge_cstr(rope *r, const char *text);
bool pathname_make_absolute_rope(rope *r);
rope *pathname_absolute(const char *text);
bool pathname_has_slash(const char *text);
bool pathname_is_relative(const char *text);
bool pathname_has_name(const char *text);
bool pathname_in_directory(const char *first, const char *second);
// "tmpfNNNN.tmp" names in the current directory until one cannot be opened;
// buffer of at least 13 bytes.
char *pathname_temporary_name(char *buffer);
