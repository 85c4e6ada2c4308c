// Fuzz harness: the command-line parser. The first byte picks the OS mode;
// the rest is the line (up to its first NUL). A successful parse must print
// back to a line that parses to the same table.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "common/containers/comline.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/rope.h"
#include "common/runtime/usebanks.h"
#include "fuzz/fuzz_banks.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!fuzz_banks::start()) return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const bool os = (data[0] & 1) != 0;
    std::string line(reinterpret_cast<const char *>(data + 1), size - 1);
    line = line.c_str();
    comline *cl = cl_create();
    rope *report = cl_par(cl, line.c_str(), 0, nullptr, os);
    if (report != nullptr) {
        rope_destroy(report);
    } else {
        // Values holding both a space and a quote cannot be printed.
        bool printable = true;
        for (int i = 0; i < COMLINE_PARAMETERS; ++i) {
            const char *v = cl_get_value(cl, cl_itc(i));
            if (strchr(v, ' ') != nullptr && strchr(v, '"') != nullptr) printable = false;
        }
        if (printable) {
            rope *printed = rope_create_cstr("");
            cl_unp(cl, printed);
            comline *back = cl_create();
            rope *again = cl_par(back, rope_cstr(printed), 0, nullptr, false);
            if (again != nullptr) abort();
            rope *reprinted = rope_create_cstr("");
            cl_unp(back, reprinted);
            if (!rope_equal(printed, reprinted, false)) abort();
            rope_destroy(reprinted);
            rope_destroy(printed);
            cl_destroy(back);
        }
    }
    cl_destroy(cl);
    return 0;
}
