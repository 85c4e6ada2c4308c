// Operations on standard strings for the class-based code: quoting,
// unquoting, printf-style formatting and appending with a separator.
#pragma once

#include <stdarg.h>

#include <string>

namespace ml::string {

// A double quote, the text with a backslash before every double quote and
// backslash, a double quote.
std::string quote(const std::string &text);
// The inverse of quote; texts that do not start with a double quote (or are
// shorter than 2 bytes) come back unchanged; anything after the closing
// quote is ignored.
std::string unquote(const std::string &text);
std::string vformat(const char *format, va_list args) __attribute__((format(printf, 1, 0)));
std::string format(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Appends the separator when target is not empty, then the text.
void append_with_separator(std::string &target, const std::string &text,
                           const std::string &separator);

}  // namespace ml::string
