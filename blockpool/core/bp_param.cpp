// Program parameters of the engine. The build date is the build's own,
// recorded when it was configured: CORVANE_BUILD_DATE (YYYYMMDD), which the
// build system defines for this source alone.
#include "blockpool/core/bp_param.h"

#include "common/runtime/datetime.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/param.h"
#include "common/runtime/version.h"

#ifndef CORVANE_BUILD_DATE
#error "the build defines CORVANE_BUILD_DATE (YYYYMMDD) for this source"
#endif

unsigned bp_param_build_date() {
    constexpr unsigned long date = CORVANE_BUILD_DATE;
    return dt_make(uint32_t(date / 10000), uint32_t(date / 100 % 100) - 1, uint32_t(date % 100), 0, 0, 0);
}

void bp_param_init(ml_param *p) {
    if (!p) {
        ML_FAIL("p_param is NULL.");
        return;
    }
    param_initialise(p);
    p->program_name = "Blockpool";
    p->low_log_id = "Blockpool";
    p->server_noun = "server";
    p->server_noun_capital = "Server";
    p->version = BP_PARAM_VERSION;
    p->build_date = bp_param_build_date();
    p->revision = BP_PARAM_REVISION;
    p->edition = "Developer";
    p->version_separator = '.';
    p->buffered_files = 0;
}

void bp_param_check() {
    if (param_version() & 0x80000000u) ML_FAIL("Bad version number.");
    if (!dt_is_valid(param_build_date())) ML_FAIL("Bad date of release.");
}
