// The memory banks the harnesses' code allocates from: started once per
// process (libFuzzer calls LLVMFuzzerInitialize once, a harness that also
// calls it from each input or the replay main may call it again) and
// stopped at exit. quiet_log drops the low-level log lines a harness
// provokes on purpose.
#pragma once

#include <stdlib.h>

#include "common/runtime/low_log.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/usebanks.h"

namespace fuzz_banks {

inline bool start(bool quiet_log = false) {
    static bool started = false;
    if (started) return true;
    started = true;
    if (!usebanks_initialise(0, MB_NO_LIMIT)) return false;
    atexit([] { usebanks_finalise(); });
    if (quiet_log) low_log_set_observer([](int, const char *, const char *) {});
    return true;
}

}  // namespace fuzz_banks
