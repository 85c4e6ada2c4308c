// Shared set-up of the index harnesses: banks, the metrics registry the
// cycle code records into, and engine settings with small cycles (B = 7)
// so that inputs reach full buckets and wrap-around quickly, and write
// caches of at most 113 entries (disk-cache records of 1,400 bytes).
#pragma once

#include "blockpool/core/bp_settings.h"
#include "common/runtime/ml_metrics.h"
#include "fuzz/fuzz_banks.h"

namespace bp_index_fuzz {

inline bp_settings_t *settings() {
    static bp_settings_t *s = [] {
        fuzz_banks::start(true);
        ml_metrics_initialise();
        bp_settings_t *made = bp_settings_create();
        bp_settings_set_integer(made, BP_SETTINGS_INDEX_CYCLE_SIZE, 4096);
        bp_settings_set_integer(made, BP_SETTINGS_INDEX_CYCLE_WRITE_CACHE_SIZE, 1024);  // R = 1,400
        return made;
    }();
    return s;
}

}  // namespace bp_index_fuzz
