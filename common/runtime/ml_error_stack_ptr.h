// ml::ErrorStackPtr: one owned error stack or NULL (success), dropped with
// its owner unless release() hands it on, as the result of a call or to a
// callee that takes it. The drop passes over NULL, so an owner may hold a
// success as well as a failure.
#pragma once

#include <memory>

#include "common/runtime/ml_error_stack.h"

namespace ml {

struct ErrorStackDrop {
    void operator()(ml_error_stack *stack) const noexcept { ml_error_stack_drop(stack); }
};

using ErrorStackPtr = std::unique_ptr<ml_error_stack, ErrorStackDrop>;

}  // namespace ml
