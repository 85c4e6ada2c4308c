// Failure points: the engine's failure-injection interface. Nothing is ever
// armed in this library, so every query answers that no failure is set.
#pragma once

#include <stdint.h>

void ml_failure_point_init();
void ml_failure_point_fini();
// Always false; the value out is left untouched.
bool ml_failure_point_is_set(uint64_t *value, const char *name);
void ml_failure_point_reset_all();
// Accepts every list of failure points and arms nothing.
struct ml_error_stack;
ml_error_stack *ml_failure_point_set_list(const char *list);
