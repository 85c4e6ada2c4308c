// Test support for the appliance's in-process tests of its Blockpool
// service and store stand-in: the text of an error stack as those tests
// compare it.
#pragma once

#include <string>

#include "common/runtime/ml_error_stack.h"

namespace appliance_test {

// Code and format-1 text of a stack, which is destroyed; "" for success.
inline std::string text_of(ml_error_stack *e) {
    if (e == nullptr) return "";
    std::string t = std::to_string(ml_error_stack_code(e)) + ": " + ml_error_stack_text(e, 1);
    ml_error_stack_destroy(e);
    return t;
}

}  // namespace appliance_test
