// Fuzz harness: the link-secret file's text. A value handed back is always
// one of the two shapes and fits the buffer with its terminator.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "plugin/common/pgnbfst_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    for (const char *key : {PGN_LINK_PASSWORD, PGN_LINK_CREDENTIAL}) {
        char buf[PGN_LINK_BUF];
        const std::string problem = pgnbfst_link_parse(text, size, key, buf, "fuzz");
        const size_t n = strnlen(buf, sizeof buf);
        if (n == sizeof buf) abort();
        if (problem.empty() && n != (strcmp(key, PGN_LINK_PASSWORD) == 0 ? 8u : 32u)) abort();
        if (!problem.empty() && n != 0) abort();
    }
    return 0;
}
