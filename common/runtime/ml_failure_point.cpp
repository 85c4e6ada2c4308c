// Failure points: queries go to the handler a test installed, else answer
// that nothing is set.
#include "common/runtime/ml_failure_point.h"

#include <atomic>

namespace {
std::atomic<ml_failure_point_handler> g_handler{nullptr};
}  // namespace

void ml_failure_point_init() {}
void ml_failure_point_fini() {}

bool ml_failure_point_is_set(uint64_t *value, const char *name) {
    ml_failure_point_handler h = g_handler.load(std::memory_order_acquire);
    if (h == nullptr) return false;
    uint64_t v = 0;
    if (!h(&v, name)) return false;
    if (value != nullptr) *value = v;
    return true;
}

void ml_failure_point_reset_all() { g_handler.store(nullptr, std::memory_order_release); }

void ml_failure_point_set_handler(ml_failure_point_handler handler) {
    g_handler.store(handler, std::memory_order_release);
}

ml_error_stack *ml_failure_point_set_list(const char *) { return nullptr; }
