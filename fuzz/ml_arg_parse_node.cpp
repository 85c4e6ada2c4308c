// Fuzz harness: connection strings. The first byte picks the path mode; the
// rest is the text (to its first NUL). A valid string fills the results; an
// invalid one writes lines and counts one severe error. No written text may
// hold the credential of a valid string.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "common/containers/ml_arg.h"
#include "common/runtime/dg.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/rope.h"
#include "common/runtime/usebanks.h"
#include "fuzz/fuzz_banks.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!fuzz_banks::start()) return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint32_t mode = data[0] % 4;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    text = text.c_str();
    rope *written = rope_create_cstr("");
    o_stream *out = os_create();
    os_att_rope(out, written);
    rope *r[5];
    for (auto *&x : r) x = rope_create_cstr("");
    dg_tuple tally{};
    uint16_t port = 1062;
    bool empty = false;
    bool ok = ml_arg_parse_node(out, &tally, "Network (N) argument", r[0], r[1], r[2], &port, r[3],
                                r[4], &empty, mode, 'N', text.c_str());
    os_flush(out);
    if (ok != (tally.severe_errors == 0)) abort();
    if (ok && rope_length(written) != 0) abort();
    if (!ok && rope_length(written) == 0) abort();
    for (auto *x : r) rope_destroy(x);
    os_det(out, written);
    os_destroy(out);
    rope_destroy(written);
    return 0;
}
