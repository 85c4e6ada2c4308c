// Failure points: the engine's failure-injection interface. A query names a
// point; it answers whether a failure is set there and its value. Product
// code never installs a handler, so every query answers that no failure is
// set; test builds install one (common/runtime/test_failure_points.h) that
// arms points by name and count.
#pragma once

#include <stdint.h>

// Values of the file layer's points ("ARRAY_FILE_WRITE", "ARRAY_FILE_SYNC",
// "ARRAY_FILE_TRUNCATE", "ARRAY_FILE_RENAME") besides an errno value to fail
// the call with: a write of half its bytes, or the process killed.
// "ARRAY_FILE_ALLOCATE" (an extension of a file's allocation) takes an
// errno value only.
constexpr uint64_t ML_FAILURE_POINT_SHORT_WRITE = 0x100000000ull;
constexpr uint64_t ML_FAILURE_POINT_KILL = 0x200000000ull;

// Answers for a point: true with *value set when a failure is set there.
typedef bool (*ml_failure_point_handler)(uint64_t *value, const char *name);

void ml_failure_point_init();
void ml_failure_point_fini();
// False without a handler; the value out is then left untouched.
bool ml_failure_point_is_set(uint64_t *value, const char *name);
// Removes the handler: no failure is set anywhere.
void ml_failure_point_reset_all();
void ml_failure_point_set_handler(ml_failure_point_handler handler);
// Accepts every list of failure points and arms nothing (tests arm points
// through a handler).
struct ml_error_stack;
ml_error_stack *ml_failure_point_set_list(const char *list);
