// Fuzz harness: the server configuration reader over arbitrary text (to its
// first NUL). Every argument macro is preset so nothing is asked for on the
// terminal. A configuration that loads must have at least one virtual
// server, and each must pass the required-field check.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "blockpool/protocol/bp_config.h"
#include "common/runtime/linemac.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/usebanks.h"
#include "fuzz/fuzz_banks.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!fuzz_banks::start()) return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str();
    linemac *m = lm_create();
    for (char name = '1'; name <= '9'; ++name) lm_set(m, name, "fuzz");
    bp_config_t *config = nullptr;
    ml_error_stack *e = bp_config_load_text("fuzz.conf", text.c_str(), 0600, m, &config);
    if (e != nullptr) {
        if (config != nullptr) abort();
        ml_error_stack_destroy(e);
    } else {
        if (config == nullptr || config->vservers == nullptr) abort();
        for (bp_config_vserver_t *v = config->vservers; v != nullptr; v = v->next) {
            if (!v->id.set || !v->security.set || v->security_entries.empty()) abort();
        }
        bp_config_destroy(config);
    }
    lm_destroy(m);
    return 0;
}
