// Program parameters: the identity the engine hands to the common runtime
// before the runtime starts (names, version, release date, revision,
// edition, version separator, default file buffering).
#pragma once

struct ml_param;

constexpr unsigned BP_PARAM_VERSION = 0x000A0200;  // V10.2.0
#define BP_PARAM_REVISION "58088"

// Fills the record with the runtime's defaults, then the engine's values;
// its build date is the date the build recorded (bp_param_build_date).
void bp_param_init(ml_param *p);
// The date the build recorded when it was configured (its day, at 00:00).
unsigned bp_param_build_date();
// Checks the applied version number and release date.
void bp_param_check();
