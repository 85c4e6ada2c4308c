// Process statistics of the own process, read from its /proc statistics line.
#pragma once

#include <stdint.h>

// Virtual size in bytes (the 23rd field of the statistics line), 0 when it
// cannot be read.
uint64_t ml_proc_vsize();
// The library-wide entry point to the virtual size.
uint64_t ml_process_virtual_size();
