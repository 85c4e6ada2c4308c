// ml::ErrorStackPtr: one owned error stack or NULL (success), dropped with
// its owner unless release() hands it on, as the result of a call or to a
// callee that takes it. The drop passes over NULL, so an owner may hold a
// success as well as a failure.
//
// ml::Error: the result of a call that can fail, as an owner of the same
// kind whose type is [[nodiscard]], so that a result cannot be left unread
// without a word ((void) says it is let go). A result let go or going out
// of scope is released by its owner, which passes over a success: releasing
// a result never meets the NULL that ml_error_stack_destroy reports, and a
// corrupt stack is still reported when it is released. A raw result adopts
// into it implicitly (the raw call handed its stack on); release() hands
// the stack to a caller that still takes a raw pointer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <utility>

#include "common/runtime/ml_error_stack.h"

namespace ml {

struct ErrorStackDrop {
    void operator()(ml_error_stack *stack) const noexcept { ml_error_stack_drop(stack); }
};

using ErrorStackPtr = std::unique_ptr<ml_error_stack, ErrorStackDrop>;

class [[nodiscard]] Error {
public:
    Error() noexcept = default;
    Error(std::nullptr_t) noexcept {}
    Error(ml_error_stack *stack) noexcept : stack_(stack) {}
    Error(ErrorStackPtr stack) noexcept : stack_(std::move(stack)) {}
    Error(Error &&) noexcept = default;
    Error &operator=(Error &&) noexcept = default;
    Error(const Error &) = delete;
    Error &operator=(const Error &) = delete;

    // True for a failure.
    explicit operator bool() const noexcept { return stack_ != nullptr; }
    ml_error_stack *get() const noexcept { return stack_.get(); }
    // The failure's code, 0 for success.
    int32_t code() const noexcept { return stack_ == nullptr ? 0 : ml_error_stack_code(stack_.get()); }
    // Hands the stack on (NULL for success); the owner is left empty.
    [[nodiscard]] ml_error_stack *release() noexcept { return stack_.release(); }

private:
    ErrorStackPtr stack_;
};

}  // namespace ml
