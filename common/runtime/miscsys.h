// Process utilities of the operating system.
#pragma once

#include <stdint.h>

// Available physical pages times 4,096 bytes.
uint64_t ms_available_memory();
