// Library threads and the thread package.
#include "common/runtime/ml_thread.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "common/runtime/low_log.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_exception.h"
#include "common/network/ml_secure_socket.h"
#include "common/runtime/param.h"

namespace {

// Starts, names, joins and ends pthreads and counts starts of the thread package. Both creators go
// through one routine that fills a heap record and hands it to the new thread, which sets up its
// exception state, names itself, runs the body and cleans up. The record stays with the caller
// until ml_thread_join frees it, so a successful creation needs one join. Magic numbers at both
// ends of the record are tested before other calls use it. The package must be started before
// threads that rely on exception state, because the first start creates the key.
std::atomic<uint32_t> package_count{0};

bool legal(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Shared by the normal return in wrapper and by ml_thread_exit. The socket clean-up goes first,
// while the thread still has its exception state.
void thread_cleanup() {
    ml_secure_socket_thread_finalise();
    ml_thread_state_free();
}

void *wrapper(void *record) {
    auto *t = static_cast<ml_thread *>(record);
    ml_thread_state_create();
    // Asks for pthread_self() because this thread may run before pthread_create has stored t->id.
    // A refused name is only logged and the body still runs.
    int rc = pthread_setname_np(pthread_self(), t->name);
    if (rc != 0) {
        low_log_printf(LOW_LOG_WARNING, param_low_log_id(),
                       "Could not set thread 0x%lx name to '%s' - %s",
                       static_cast<unsigned long>(pthread_self()), t->name, strerror(rc));
    }
    t->body(t->argument);
    thread_cleanup();
    return nullptr;
}

ml_thread *create(uint64_t stack_size, ml_thread_body body, void *argument, const char *format,
                  va_list args) {
    auto *t = static_cast<ml_thread *>(mb_allocate(sizeof(ml_thread)));
    memset(t, 0, sizeof(*t));
    if (format != nullptr) {
        // Keeps 15 characters and the terminator: "abcdefghijklmnopqrst" becomes
        // "abcdefghijklmno". The check below sees only the part that was kept.
        vsnprintf(t->name, sizeof(t->name), format, args);
        for (const char *c = t->name; *c; ++c) {
            if (!legal(*c)) {
                ML_FAIL("Illegal characters in thread name: '%s'.", t->name);
                break;
            }
        }
    }
    // The record must be complete before pthread_create, since the new thread may read it at once.
    t->magic1 = ML_THREAD_MAGIC1;
    t->body = body;
    t->argument = argument;
    t->magic2 = ML_THREAD_MAGIC2;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        mb_free(t);
        return nullptr;
    }
    if (pthread_attr_setstacksize(&attr, stack_size) != 0) {
        if (pthread_attr_destroy(&attr) != 0) ML_FAIL("Failed to destroy thread attributes.");
        mb_free(t);
        return nullptr;
    }
    int rc = pthread_create(&t->id, &attr, wrapper, t);
    if (pthread_attr_destroy(&attr) != 0) ML_FAIL("Failed to destroy thread attributes.");
    if (rc != 0) {
        // No thread was started, so nothing else holds the record.
        mb_free(t);
        return nullptr;
    }
    return t;
}

}  // namespace

bool ml_thread_check(const ml_thread *thread) {
    if (thread == nullptr) {
        ML_FAIL("Thread is NULL!");
        return false;
    }
    if (thread->magic1 != ML_THREAD_MAGIC1) {
        ML_FAIL("Mag1 failed.");
        return false;
    }
    if (thread->magic2 != ML_THREAD_MAGIC2) {
        ML_FAIL("Mag2 failed.");
        return false;
    }
    return true;
}

ml_thread *ml_thread_create(ml_thread_body body, void *argument, const char *name_format, ...) {
    va_list args;
    va_start(args, name_format);
    ml_thread *t = create(ML_THREAD_DEFAULT_STACK, body, argument, name_format, args);
    va_end(args);
    return t;
}

ml_thread *ml_thread_create_with_stack(uint64_t stack_size, ml_thread_body body, void *argument,
                                       const char *name_format, ...) {
    va_list args;
    va_start(args, name_format);
    ml_thread *t = create(stack_size, body, argument, name_format, args);
    va_end(args);
    return t;
}

void ml_thread_join(ml_thread *thread) {
    if (!ml_thread_check(thread)) return;
    if (pthread_join(thread->id, nullptr) != 0) {
        ML_FAIL("pthread_join() failed.");
        return;
    }
    // Reached only after a successful join; a failed one leaves the record allocated and its magic
    // unchanged.
    thread->magic1 = ML_THREAD_JOINED1;
    thread->magic2 = ML_THREAD_JOINED2;
    mb_free(thread);
}

void ml_thread_exit() {
    // pthread_exit does not return to wrapper, so the clean-up there would be missed without this
    // call.
    thread_cleanup();
    pthread_exit(nullptr);
}

void ml_thread_set_priority(ml_thread *thread, uint32_t priority) {
    if (!ml_thread_check(thread)) return;
    if (priority > ML_THREAD_PRIORITY_MAXIMUM) {
        ML_FAIL("Unknown thread priority.");
        return;
    }
    int policy = 0;
    sched_param param{};
    if (pthread_getschedparam(thread->id, &policy, &param) != 0) return;
    int lo = sched_get_priority_min(policy), hi = sched_get_priority_max(policy);
    // Levels map onto the range of the thread's current policy. On Linux, SCHED_FIFO runs from 1
    // to 99, giving 1, 50 and 99, while SCHED_OTHER has only 0.
    param.sched_priority = priority == ML_THREAD_PRIORITY_MINIMUM ? lo
                           : priority == ML_THREAD_PRIORITY_MIDDLE ? (lo + hi) / 2
                                                                    : hi;
    pthread_setschedparam(thread->id, policy, &param);
}

const char *ml_thread_name(const ml_thread *thread) {
    return ml_thread_check(thread) ? thread->name : nullptr;
}
pthread_t ml_thread_id(const ml_thread *thread) {
    return ml_thread_check(thread) ? thread->id : pthread_t{};
}
pthread_t ml_thread_self() { return pthread_self(); }
bool ml_thread_equal(pthread_t a, pthread_t b) { return pthread_equal(a, b) != 0; }

void ml_thread_once(pthread_once_t *once, void (*function)()) {
    if (once == nullptr) {
        ML_FAIL("NULL");
        return;
    }
    if (pthread_once(once, function) != 0) ML_FAIL("Once only initialisation failed");
}

void ml_thread_block_signals() {
    sigset_t set;
    sigfillset(&set);
    // SIGPROF stays deliverable, so a profiling timer can still interrupt the thread. Threads
    // created afterwards inherit this mask.
    sigdelset(&set, SIGPROF);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void ml_thread_package_init() {
    uint32_t n = package_count.load();
    // One more start would wrap the count to 0 and make the package look stopped.
    if (n == ~uint32_t{0}) {
        ML_FAIL("Thread pkg init count overflow.");
        return;
    }
    // Only the step from 0 to 1 does the work, and its caller is recorded as the main thread.
    // Nested starts just raise the count.
    if (n == 0) {
        ml_exception_set_main(true, pthread_self());
        ml_exception_set_key(ml_thread_key_create(nullptr));
    }
    package_count.store(n + 1);
}

bool ml_thread_package_ready() { return package_count.load() != 0; }

void ml_thread_package_fini() {
    uint32_t n = package_count.load();
    if (n == 0) {
        ML_FAIL("Thread pkg init unmatched with finalise.");
        return;
    }
    package_count.store(n - 1);
    if (n == 1) {
        ml_thread_key *key = ml_exception_key();
        // The key is withdrawn before it is deleted, so ml_exception_key() no longer hands it out
        // by then.
        ml_exception_set_key(nullptr);
        ml_thread_key_delete(key);
        ml_exception_set_main(false, pthread_t{});
    }
}

// The name is passed through "%s", so a percent sign in it is not read as a format. A null return
// means success; on failure *out is null and the stack runs from the cause to the outcome.
ml_error_stack *ml_thread_start(void *, void *, ml_thread_body body, void *argument,
                                const char *name, ml_thread **out) {
    *out = ml_thread_create(body, argument, "%s", name);
    if (*out != nullptr) return nullptr;
    ml_error_stack *e = ml_error_stack_create(ML_ERROR_NO_MEMORY, "Internal reference #A417BACD.");
    ml_error_stack_push(e, "Out of memory or other system resources.");
    ml_error_stack_push(e, "Error launching thread.");
    return e;
}
