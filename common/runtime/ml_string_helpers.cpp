// Standard-string helpers.
#include "common/runtime/ml_string_helpers.h"

#include <stdio.h>

#include "common/containers/cityhash.h"
#include "common/runtime/ml_assertion.h"

namespace ml::string {

// Escapes text between double quotes and reads it back, formats printf-style, joins text with a
// separator and hashes names. format only gathers its variadic arguments for vformat, which finds
// the needed length. unquote undoes quote and also accepts text whose closing quote is missing.
// Nothing is kept between calls.
std::string quote(const std::string &text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string unquote(const std::string &text) {
    if (text.size() < 2 || text[0] != '"') return text;
    std::string out;
    for (size_t i = 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') break;
        if (c == '\\') {
            // The byte after a backslash is taken as it is, so an escaped quote does not end the
            // text; a lone backslash at the end is dropped.
            if (++i == text.size()) break;
            c = text[i];
        }
        out += c;
    }
    return out;
}

std::string vformat(const char *format, va_list args) {
    char buffer[1024];
    va_list copy;
    // vsnprintf uses up its va_list, so each pass gets a fresh copy of args.
    va_copy(copy, args);
    int n = vsnprintf(buffer, sizeof(buffer), format, copy);
    va_end(copy);
    if (n < 0) {
        ML_FAIL("Failed to get string length (got %d).", n);
        return std::string();
    }
    // n leaves out the terminator: 1023 characters fit the buffer, 1024 need the second pass.
    if (static_cast<size_t>(n) < sizeof(buffer)) return std::string(buffer, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n), '\0');
    va_copy(copy, args);
    int again = vsnprintf(out.data(), out.size() + 1, format, copy);
    va_end(copy);
    if (again != n) {
        ML_FAIL("Length changed on second invocation of vsnprintf().");
        if (again >= 0 && again < n) out.resize(static_cast<size_t>(again));
    }
    return out;
}

std::string format(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = vformat(format, args);
    va_end(args);
    return out;
}

void append_with_separator(std::string &target, const std::string &text,
                           const std::string &separator) {
    if (!target.empty()) target += separator;
    target += text;
}

size_t Hash::operator()(std::string_view text) const {
    return static_cast<size_t>(cityhash64(text.data(), text.size()));
}

}  // namespace ml::string
