// The filter library: its table of registration functions, the registration
// run over it, and its start and stop as the engine library drives them.
//
// The library starts once per engine start: it checks the known-filter table,
// creates the registrar, runs every registration function in table order
// (each on a fresh record, followed by the registrar's check), then builds
// the magic scanners. Stop releases all of it.
#include <string.h>
#include <strings.h>

#include "blockpool/filter/bp_filter.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"

// Registration functions of the filters, in the library's order: tar,
// commvault, networker, tsm, hpdp, rman2K, rman4K, rman8K, rman16K, rman32K,
// cpio_newc, netappdump, mtf, luminex. Each filter adds its function here
// when it is built.
static const bp_filter_register_fn g_registration_functions[] = {
    nullptr,  // placeholder keeping the array non-empty; skipped by the run
};

static bool g_started = false;

void bp_filter_library_register_all(bp_filter_check_fn check) {
    for (bp_filter_register_fn fn : g_registration_functions) {
        if (!fn) continue;
        bp_filter_registration record;
        memset(&record, 0, sizeof record);
        fn(&record);
        if (check) check(&record);
    }
}

const char *bp_filter_library_version() { return "1.2.0"; }
const char *bp_filter_library_banner() { return "BFST filter DLL V1.2.0"; }
const char *bp_filter_library_engine_version() { return "<non DLL build>"; }

bool bp_filter_library_is_initialised() { return g_started; }

ml_error_stack *bp_filter_library_initialise() {
    if (g_started) {
        ML_FAIL("Filter scanner non-NULL.");
        return nullptr;
    }
    for (size_t i = 0; i < bp_filter_known_count; i++) {
        for (size_t j = 0; j < i; j++) {
            if (strcasecmp(bp_filter_known_table[i].name, bp_filter_known_table[j].name) == 0)
                ML_FAIL("Filter name %s appears more than once in the reference list\n",
                        bp_filter_known_table[i].name);
            if (bp_filter_known_table[i].type == bp_filter_known_table[j].type)
                ML_FAIL("Filter type for filter %s appears more than once in the reference list\n",
                        bp_filter_known_table[i].name);
        }
    }
    bp_filter_initialise();
    bp_filter_library_register_all(bp_filter_register);
    bp_filter_build_scanners();
    g_started = true;
    return nullptr;
}

void bp_filter_library_finalise() {
    bp_filter_finalise();
    g_started = false;
}

ml_error_stack *bp_master_filter_library_initialise() { return bp_filter_library_initialise(); }
void bp_master_filter_library_finalise() { bp_filter_library_finalise(); }
