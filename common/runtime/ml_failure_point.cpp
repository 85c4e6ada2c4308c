// Failure points that never inject anything.
#include "common/runtime/ml_failure_point.h"

void ml_failure_point_init() {}
void ml_failure_point_fini() {}
bool ml_failure_point_is_set(uint64_t *, const char *) { return false; }
void ml_failure_point_reset_all() {}
ml_error_stack *ml_failure_point_set_list(const char *) { return nullptr; }
