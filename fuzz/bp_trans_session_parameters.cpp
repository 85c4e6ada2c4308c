// Fuzz harness: the session-parameter text of Hello (first byte: client or
// server side; the rest to its first NUL is the text). The channel count
// stays between 1 and 32 whatever the text says.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "blockpool/protocol/bp_trans.h"
#include "fuzz/fuzz_transact.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_transact::initialise(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    text = text.c_str();
    cs_t *a = nullptr, *b = nullptr;
    cs_create_pair(&a, &b);
    transact_t *t = tr_create(a);
    ml_error_stack *e = bp_trans_parse_session_parameters(nullptr, text.c_str(), 3u << 16 | 5u << 8,
                                                          t, (data[0] & 1) != 0);
    if (e != nullptr) ml_error_stack_destroy(e);
    uint32_t channels = tr_get_channel_count(t);
    if (channels < 1 || channels > 32) abort();
    tr_destroy(t);
    cs_destroy(a);
    cs_destroy(b);
    return 0;
}
