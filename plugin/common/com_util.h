// Common utilities of the plug-in: texts of the plug-in's mixed error-code
// space (transport codes, MI status codes, errno values), token and list
// splitting, unquoting, formatting, the fatal assertion report, and the
// loader of the optional failure-injection library.
//
// Code space: negative values are transport codes, MI_STS_BASE up to
// MI_STS_BASE + 0x3FE are MI status codes, any other value is an errno value.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include <string>
#include <vector>

enum : uint32_t {
    MI_STS_BASE = 0x21E00000u,
    MI_STS_LAST = 0x21E003FEu,
    MI_STS_EMALLOC = MI_STS_BASE + 2,
    MI_STS_EINTERNAL = MI_STS_BASE + 22,
    MI_STS_EIMGSTATE = MI_STS_BASE + 39,
};

// Text of any plug-in code.
const char *rpgn_error_string(int code);
// Name of an MI status code; "UNKNOWN server error" for an unknown one.
const char *mi_status_string(int code);

// Token at *pos up to the first separator (overwritten with a terminator);
// *pos moves past it, or becomes null when no separator follows. Leading
// separators are not skipped (empty tokens occur). Null *pos gives null.
char *com_strtok(char **pos, const char *separators);
// Splits at the first "="; without one the whole text is the key.
void com_split_key_value(const std::string &text, std::string *key, std::string *value);
// A text longer than one character that starts with a double quote loses its
// quotes; a backslash inside takes the next character literally.
std::string com_unquote(const std::string &text);
std::string com_format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string com_vformat(const char *fmt, va_list ap);
// Pieces between commas, trimmed; an empty piece after a final comma is dropped.
std::vector<std::string> com_split_list(const std::string &text);

// Logs the failed check to the current log and aborts the process.
[[noreturn]] void com_assert_fail(const char *file, const char *function, int line,
                                  const char *fmt, ...) __attribute__((format(printf, 4, 5)));
#define COM_ASSERT(cond, ...)                                                  \
    do {                                                                       \
        if (!(cond)) com_assert_fail(__FILE__, __func__, __LINE__, __VA_ARGS__); \
    } while (0)

// The failure-injection library's log function.
void failpoint_log_callback(void *second, int level_index, const char *file, int line,
                            const char *message);
// Loads the failure-injection library at path: 0 or an errno value (22 when
// it cannot be loaded, 5 without its entry point, 38 without a table).
int failpoint_load(const char *path);

// Point descriptor handed to the failure-injection library.
struct failpoint_desc {
    const char *name;
    uintptr_t reserved;
};
// Operations table returned by the library's entry point; only the second
// (register a point) and the sixth (hit a point) are used.
struct failpoint_ops {
    void *op0;
    int (*register_point)(const failpoint_desc *desc);
    void *op2;
    void *op3;
    void *op4;
    int (*hit)(const char *point, const char *label);
};
// The loaded table, null unless failpoint_load succeeded.
const failpoint_ops *failpoint_table();
