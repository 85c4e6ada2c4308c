// The usebanks package: the root bank "Base" that the library allocates from,
// a reserve block that is given back when memory runs out, the emergency
// handler that asks the application to reclaim memory and runs the operator's
// BP_OOM_HOOK command on hard shortages, and the final out-of-memory report.
// Settings change only during start-up; the shortage counter is atomic.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Answers true when it freed memory (the request is then retried).
typedef bool (*usebanks_reclaim_callback)();
typedef void (*usebanks_fatal_callback)();

// Starts the package with a reserve block of reserve_size bytes (0: a
// header-only block) and a byte limit (all ones: none); false when the root
// bank cannot be initialised.
bool usebanks_initialise(size_t reserve_size, uint64_t limit);
void usebanks_finalise();
bool usebanks_is_initialised();

void usebanks_set_limit(uint64_t bytes);
uint64_t usebanks_get_limit();
// Replaces the reserve block; answers whether one of the size is held.
bool usebanks_set_reserve(size_t size);
// NULL removes the callback.
void usebanks_set_reclaim_callback(usebanks_reclaim_callback callback);
// NULL removes the callback (the out-of-memory assertion is then raised
// directly); the built-in report is installed at start.
void usebanks_set_fatal_callback(usebanks_fatal_callback callback);
// The built-in fatal callback: releases the reserve and raises the
// out-of-memory report.
void usebanks_out_of_memory_report();

uint64_t usebanks_bytes_allocated();
uint32_t usebanks_last_reason();
uint64_t usebanks_failed_request_size();
// Text for the last reason, NULL for an unknown one.
const char *usebanks_reason_text();
