// Network log: the gate through which the network modules write their
// diagnostic lines. One process-wide level (Silence, 11, until set) below
// which nothing is written; lines of the three most detailed levels begin
// with the time of day and milliseconds ("HH:MM:SS.mmm- "). The lines go to
// the log object the caller passes.
#pragma once

#include <stdint.h>

struct ml_log;

// A level above 11 is reported through the assertion handler and ignored.
void ml_network_log_set_level(uint32_t level);
uint32_t ml_network_log_get_level();
void ml_network_log_write(ml_log *log, uint32_t level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
