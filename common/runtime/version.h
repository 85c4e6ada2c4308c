// Packed version numbers and platform names.
//
// A packed version holds three slots (bits 16-23, 8-15, 0-7), each 0-254 or
// 255 for "any" (written "*"), and a release type in bits 24-31 (0 none;
// 15 is what the parser gives an unknown name; bit 31 set is invalid). The
// text form is "V" first "." second, the identity record's separator, third,
// and a blank with the type's name when there is a type.
#pragma once
#include <stdint.h>

constexpr uint32_t VERSION_ANY_SLOT = 255;
constexpr uint32_t VERSION_TYPE_UNKNOWN = 15;
constexpr uint64_t VERSION_TEXT_SIZE = 32;

enum : uint32_t {
    PL_ANY = 0,
    PL_OPENVMS_VAX = 1,
    PL_OPENVMS_ALPHA = 2,
    PL_SOLARIS = 3,
    PL_TRU64 = 4,
    PL_HPUX = 5,
    PL_ULTRIX = 6,
    PL_IRIX = 7,
    PL_WIN32 = 8,
    PL_BSDOS = 9,
    PL_LINUX = 10,
    PL_AIX = 11,
    PL_FREEBSD = 12,
    PL_NETBSD = 13,
    PL_OPENBSD = 14,
    PL_NSK = 15,
    PL_DARWIN = 16,
    PL_UNKNOWN = 17,
};

const char *version_type_name(uint32_t type);
// Writes the text form into a buffer of at least VERSION_TEXT_SIZE bytes.
char *version_format(uint32_t version, char *buffer);
// NULL on success, else a fixed message.
const char *version_parse(const char *text, uint32_t *out);
bool version_at_least(uint32_t a, uint32_t b);
bool version_matches(uint32_t version, uint32_t pattern);
const char *pl_str(uint32_t platform);
uint32_t pl_code(const char *name);
