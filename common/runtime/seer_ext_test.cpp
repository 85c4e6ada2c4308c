// A stand-in extension library for the Seer tests, built as libbpwExt.so.0.
// Its answers depend on the name asked for: "seer.empty" gives 1 (the empty
// text), "seer.zero" 0, "seer.unknown" -1; any other name answers
// "seer:<name>". SEER_TEST_FAIL_INIT=1 makes the start fail.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern "C" __attribute__((visibility("default"))) int bw_ext_initialize() {
    const char *fail = getenv("SEER_TEST_FAIL_INIT");
    return fail != nullptr && strcmp(fail, "1") == 0 ? 7 : 0;
}

extern "C" __attribute__((visibility("default"))) int bw_ext_get_string(const char *name, int size,
                                                                         char *buffer) {
    if (strcmp(name, "seer.empty") == 0) {
        buffer[0] = '\0';
        return 1;
    }
    if (strcmp(name, "seer.zero") == 0) return 0;
    if (strcmp(name, "seer.unknown") == 0) return -1;
    int n = snprintf(buffer, static_cast<size_t>(size), "seer:%s", name);
    return n + 1;
}
