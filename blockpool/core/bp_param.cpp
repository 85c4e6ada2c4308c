// Program parameters of the engine.
#include "blockpool/core/bp_param.h"

#include "common/runtime/datetime.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/param.h"
#include "common/runtime/version.h"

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
    p->build_date = BP_PARAM_RELEASE_DATE;
    p->revision = BP_PARAM_REVISION;
    p->edition = "Developer";
    p->version_separator = '.';
    p->buffered_files = 0;
}

void bp_param_check() {
    if (param_version() & 0x80000000u) ML_FAIL("Bad version number.");
    if (!dt_is_valid(param_build_date())) ML_FAIL("Bad date of release.");
}
