// Data-mover client: session, messages and options.
//
// So far: the transport's log set-up, called once from sbtinit.
#pragma once

#include "transport/util.h"

// Installs the plug-in's log function and the transport's forwarding log
// callback. A level of 7 or more turns the debug output on; 8 or more also
// the trace output (verbosity up to level - 7).
void dm_set_log(int level, PgnLogFuncPtr_t func);
