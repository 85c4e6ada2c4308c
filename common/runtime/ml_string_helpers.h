// Operations on standard strings for the class-based code: quoting,
// unquoting, printf-style formatting and appending with a separator.
#pragma once

#include <stdarg.h>

#include <string>
#include <string_view>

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

// Hash of a name's bytes (CityHash64) and byte equality, for hash maps
// keyed by text; both take any string type viewable as std::string_view.
struct Hash {
    size_t operator()(std::string_view text) const;
};
struct IsEqual {
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

}  // namespace ml::string
