// Data-mover client: see dm.h.
#include "transport/dm.h"

void dm_set_log(int level, PgnLogFuncPtr_t func) {
    stdmsg_set_switches(level >= OST_LOG_DEBUG ? 1 : 0, level >= OST_LOG_TRACE ? level - 7 : 0);
    stdmsg_set_plugin_log(func);
    stdmsg_init(nullptr, nullptr, stdmsg_forward);
}
