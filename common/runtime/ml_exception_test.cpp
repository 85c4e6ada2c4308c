// Exception contexts: nested raise and re-raise, popping out of order, a
// context left without popping, and per-thread state records. The frames
// that raise are plain C-style code: nothing with a destructor is jumped
// over.
#include "common/runtime/ml_exception.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "common/runtime/ml_thread.h"
#include "common/runtime/test_capture.h"

namespace {

using test_capture::messages;

const char kInner[] = "inner error";
const char kOuter[] = "outer error";

// An assertion report ends the raise: the handler records it and throws, so
// the test goes on after a report that would otherwise abort.
struct Stop {};
void throwing_handler(const char *report) {
    test_capture::reports().push_back(report);
    ml_assertion_clear_active();  // it leaves without returning
    throw Stop{};
}

class Exceptions : public test_capture::BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        ml_thread_package_init();
    }
    void TearDown() override {
        ml_thread_package_fini();
        BankTest::TearDown();
    }
};

void raise_outer() { _exrai(kOuter); }

// Handles kInner only; anything else travels on.
int inner_block(volatile int *inner_handled) {
    ex_state *st = _exstate();
    ex_context ctx;
    ex_context_push(&ctx, st);
    if (setjmp(ctx.jump) == 0) {
        raise_outer();
        EX_POP(&ctx, st);
    } else {
        EX_POP(&ctx, st);
        if (st->description != kInner) _exrai(st->description);
        *inner_handled = 1;
    }
    return 0;
}

TEST_F(Exceptions, ReRaisedExceptionReachesTheOuterHandler) {
    volatile int inner_handled = 0, outer_handled = 0;
    ex_state *st = _exstate();
    ex_context ctx;
    ex_context_push(&ctx, st);
    if (setjmp(ctx.jump) == 0) {
        inner_block(&inner_handled);
        EX_POP(&ctx, st);
    } else {
        EX_POP(&ctx, st);
        if (st->description == kOuter) outer_handled = 1;
    }
    EXPECT_EQ(inner_handled, 0);
    EXPECT_EQ(outer_handled, 1);
    EXPECT_STREQ(st->description, "outer error");
    EXPECT_EQ(st->innermost, nullptr) << "both contexts popped";
    EXPECT_TRUE(messages().empty());
}

TEST_F(Exceptions, InnerBlockHandlesItsOwnDescription) {
    volatile int handled = 0;
    ex_state *st = _exstate();
    ex_context ctx;
    ex_context_push(&ctx, st);
    if (setjmp(ctx.jump) == 0) {
        _exrai(kInner);
    } else {
        EX_POP(&ctx, st);
        handled = st->description == kInner;
    }
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(ctx.magic1, EX_CONTEXT_POPPED1);
    EXPECT_EQ(ctx.magic2, EX_CONTEXT_POPPED2);
    EXPECT_EQ(st->innermost, nullptr);
}

// Returns from inside its try block without popping.
__attribute__((noinline)) void leave_without_pop() {
    ex_state *st = _exstate();
    ex_context ctx;
    ex_context_push(&ctx, st);
    if (setjmp(ctx.jump) == 0) return;
    EX_POP(&ctx, st);
}

__attribute__((noinline)) void call_and_leave() { leave_without_pop(); }

TEST_F(Exceptions, ReturnWithoutPopIsCaughtByTheNextRaise) {
    ex_state *st = _exstate();
    call_and_leave();
    ASSERT_NE(st->innermost, nullptr);
    ml_assertion_set_handler(throwing_handler);
    EXPECT_THROW(_exrai(kInner), Stop);
    ml_assertion_set_handler(test_capture::handler);
    ASSERT_EQ(test_capture::reports().size(), 1u);
    const std::string &report = test_capture::reports()[0];
    EXPECT_EQ(report.rfind("_exrai: Target exception context is no longer legitimate.", 0), 0u)
        << report;
    EXPECT_NE(report.find("Exception desc is : \"inner error\"."), std::string::npos);
    st->innermost = nullptr;  // forget the dead context
}

TEST_F(Exceptions, UnhandledRaiseAndOutOfOrderPop) {
    ex_state *st = _exstate();
    ml_assertion_set_handler(throwing_handler);
    EXPECT_THROW(_exrai(kOuter), Stop);
    ml_assertion_set_handler(test_capture::handler);

    ex_context a, b;
    ex_context_push(&a, st);
    ex_context_push(&b, st);
    _expop(&a, st->innermost);  // b is on top
    EX_POP(&b, st);
    EX_POP(&a, st);
    _expop(&a, st->innermost);  // nothing left
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "_exrai: Unhandled exception.",
                              "_expop: Top of context stack is not the current context.",
                              "_expop: Context stack is empty."}));
}

void use_state(void *argument) {
    ml_thread_state_create();
    ex_state *first = ml_thread_state_get();
    ml_thread_state_create();  // already has one
    *static_cast<bool *>(argument) = first == ml_thread_state_get() && first->innermost == nullptr;
    ml_thread_state_free();
    ml_thread_state_free();  // nothing the second time
}

TEST_F(Exceptions, ThreadsKeepTheirOwnState) {
    bool ok = false;
    ml_thread *t = ml_thread_create(use_state, &ok, "state");
    ml_thread_join(t);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(messages().empty());
}

}  // namespace
