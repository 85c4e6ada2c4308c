// Process utilities of the operating system.
#include "common/runtime/miscsys.h"

#include <unistd.h>

uint64_t ms_available_memory() {
    long pages = sysconf(_SC_AVPHYS_PAGES);
    return pages > 0 ? static_cast<uint64_t>(pages) * 4096 : 0;
}
