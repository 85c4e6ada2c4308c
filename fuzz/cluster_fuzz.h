// Shared by the cluster store's harnesses: a Blockpool configuration (hash
// function, compression, maximum blocklet length) held for the process, and
// the memory banks and timing metrics the cluster code needs.
#pragma once

#include <stdint.h>

#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_settings.h"
#include "common/runtime/ml_metrics.h"
#include "fuzz/fuzz_banks.h"

namespace cluster_fuzz {

struct Pool {
    bp_settings_t *settings;
    bp_states_t *states;
};

// Four pools: MD5 or SHA-256, without or with compression.
inline Pool &pool(unsigned which) {
    static Pool pools[4] = {};
    static bool made = false;
    if (!made) {
        made = true;
        fuzz_banks::start(true);
        ml_metrics_initialise();
        for (unsigned i = 0; i < 4; i++) {
            pools[i].settings = bp_settings_create();
            bp_settings_set_integer(pools[i].settings, BP_SETTINGS_HASH_FUNCTION, i / 2 ? 11 : 0);
            bp_settings_set_integer(pools[i].settings, BP_SETTINGS_COMPRESSION_FUNCTION, i % 2 ? 7 : 0);
            pools[i].states = bp_states_create();
        }
    }
    return pools[which % 4];
}

}  // namespace cluster_fuzz
