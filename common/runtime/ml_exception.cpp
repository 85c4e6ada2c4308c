// Exception contexts and per-thread exception state. Nothing here owns an
// object with a destructor: _exrai longjmps out of it.
#include "common/runtime/ml_exception.h"

#include <stdlib.h>

#include <atomic>

#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"

namespace {

// Keeps the exception state of threads and raises by a long jump to the innermost context recorded
// there. The main thread uses this static state; other threads use a block stored under state_key,
// or the static one while they have none. A raise stores its description, checks the context and
// jumps; a pop checks the context and marks it. The key must be set before a thread creates its
// state.
ex_state main_state = {EX_STATE_MAGIC1, nullptr, nullptr, 0, EX_STATE_MAGIC2};
std::atomic<ml_thread_key *> state_key{nullptr};
std::atomic<bool> main_recorded{false};
pthread_t main_thread;

constexpr const char *kCorrupt =
    "_exrai: Target exception context has been corrupted. This could\n"
    "        be because an exception context wasn't popped, or it\n"
    "        could be just a common garden-variety C corruption :-)\n";

// Answers NULL without a report while no key is set; ml_thread_key_get would treat the missing key
// as a failure.
ex_state *own_state() {
    ml_thread_key *key = state_key.load();
    if (key == nullptr) return nullptr;
    return static_cast<ex_state *>(ml_thread_key_get(key));
}

}  // namespace

// The id is the address of the description text; a NULL description prints as an empty string with
// id 0. _exrai calls abort() afterwards in case ML_FAIL returns.
void _exabort(const char *message) {
    ex_state *st = ml_thread_state_get();
    const char *d = st->description;
    ML_FAIL(
        "%s        Exception desc is : \"%s\".\n"
        "        Exception id   is : %lu (= %lx)\n"
        "        Exception info is : %lu (= %lx)\n"
        "Aborting program after exception error.",
        message, d ? d : "", reinterpret_cast<unsigned long>(d), reinterpret_cast<unsigned long>(d),
        static_cast<unsigned long>(st->information), static_cast<unsigned long>(st->information));
}

void _exrai(const char *description) {
    ex_state *st = ml_thread_state_get();
    st->description = description;
    ex_context *ctx = st->innermost;
    if (ctx == nullptr) {
        _exabort("_exrai: Unhandled exception.\n");
        abort();
    }
    // A live context sits in a frame above this one; one below it belongs to
    // a frame that has returned.
    if (reinterpret_cast<uintptr_t>(&ctx->jump) <
        reinterpret_cast<uintptr_t>(__builtin_frame_address(0))) {
        _exabort(
            "_exrai: Target exception context is no longer legitimate.\n"
            "        Exception context resides beneath the top of stack.\n"
            "        This means that earlier on, control must have left an\n"
            "        exception context without first popping its handler.\n"
            "        Look for jumps out of exception contexts that are not\n"
            "        immediately preceded by calls to EX_POP.\n");
        abort();
    }
    // A jump through an overwritten buffer could go to an arbitrary place, so both words are
    // checked first.
    if (ctx->magic1 != EX_CONTEXT_MAGIC1 || ctx->magic2 != EX_CONTEXT_MAGIC2) {
        _exabort(kCorrupt);
        abort();
    }
    // The 1 makes setjmp return nonzero, apart from the 0 of its first return.
    longjmp(ctx->jump, 1);
}

// Marks context as popped; the state's innermost pointer is not touched here. context must be the
// innermost one, so handlers are popped in the reverse order of entry.
void _expop(ex_context *context, ex_context *innermost) {
    if (context != innermost) {
        if (innermost == nullptr) {
            ML_FAIL("_expop: Context stack is empty.");
        } else {
            ML_FAIL("_expop: Top of context stack is not the current context.");
        }
        return;
    }
    if (innermost->magic1 != EX_CONTEXT_MAGIC1 || innermost->magic2 != EX_CONTEXT_MAGIC2) {
        ML_FAIL("_expop: Target exception context has been corrupted. This could\n"
                "        be because an exception context wasn't popped, or it\n"
                "        could be just a common garden-variety C corruption :-)\n"
                "Aborting program after exception error.");
        return;
    }
    context->magic1 = EX_CONTEXT_POPPED1;
    context->magic2 = EX_CONTEXT_POPPED2;
}

ex_state *_exstate() { return ml_thread_state_get(); }

// Runs on the thread that will own the state; a second call keeps the first block. Keys are
// created without a destructor, so thread exit does not free it and ml_thread_state_free has to
// run on the same thread.
void ml_thread_state_create() {
    ml_thread_key *key = state_key.load();
    if (key == nullptr) {
        ML_FAIL("Key is NULL! Please check thread package initialization.");
        return;
    }
    if (ml_thread_key_get(key) != nullptr) return;
    auto *st = static_cast<ex_state *>(mb_allocate(sizeof(ex_state)));
    st->magic1 = EX_STATE_MAGIC1;
    st->innermost = nullptr;
    st->description = nullptr;
    st->information = 0;
    st->magic2 = EX_STATE_MAGIC2;
    ml_thread_key_set(key, st);
}

void ml_thread_state_free() {
    ml_thread_key *key = state_key.load();
    if (key == nullptr) return;
    auto *st = static_cast<ex_state *>(ml_thread_key_get(key));
    if (st == nullptr) return;
    st->magic1 = EX_STATE_DEAD1;
    st->magic2 = EX_STATE_DEAD2;
    st->innermost = nullptr;
    mb_free(st);
    // Without this the thread would go on finding the freed block, and a later create would keep
    // it.
    ml_thread_key_set(key, nullptr);
}

ex_state *ml_thread_state_get() {
    if (!ml_thread_is_main()) {
        ex_state *st = own_state();
        if (st != nullptr) return st;
    }
    return &main_state;
}

bool ml_thread_is_main() {
    if (!main_recorded.load()) {
        // The first caller is taken for the main thread. The id goes in before the flag, so a
        // thread that reads true finds it set.
        main_thread = pthread_self();
        main_recorded.store(true);
        return true;
    }
    return pthread_equal(main_thread, pthread_self()) != 0;
}

bool ml_thread_key_check(const ml_thread_key *key) {
    if (key == nullptr) {
        ML_FAIL("Key is NULL!");
        return false;
    }
    if (key->magic1 != ML_THREAD_KEY_MAGIC1) {
        ML_FAIL("Mag1 failed.");
        return false;
    }
    if (key->magic2 != ML_THREAD_KEY_MAGIC2) {
        ML_FAIL("Mag2 failed.");
        return false;
    }
    return true;
}

ml_thread_key *ml_thread_key_create(void (*destructor)(void *)) {
    if (destructor != nullptr) ML_FAIL("Destructor function pointer not implemented.");
    auto *k = static_cast<ml_thread_key *>(mb_allocate(sizeof(ml_thread_key)));
    k->magic1 = ML_THREAD_KEY_MAGIC1;
    if (pthread_key_create(&k->key, nullptr) != 0) ML_FAIL("Key creation failed");
    k->magic2 = ML_THREAD_KEY_MAGIC2;
    return k;
}

void ml_thread_key_set(ml_thread_key *key, void *value) {
    if (!ml_thread_key_check(key)) return;
    if (pthread_setspecific(key->key, value) != 0) ML_FAIL("Key set failed");
}

void *ml_thread_key_get(const ml_thread_key *key) {
    if (key == nullptr) {
        ML_FAIL("Key is NULL! Please check thread package initialization.");
        return nullptr;
    }
    if (!ml_thread_key_check(key)) return nullptr;
    return pthread_getspecific(key->key);
}

// Deleting the key does not free the values stored under it, so each thread's state has to be
// released first.
void ml_thread_key_delete(ml_thread_key *key) {
    if (!ml_thread_key_check(key)) return;
    if (pthread_key_delete(key->key) != 0) ML_FAIL("Key deletion failed");
    key->magic1 = ML_THREAD_KEY_DEAD1;
    key->magic2 = ML_THREAD_KEY_DEAD2;
    mb_free(key);
}

void ml_exception_set_key(ml_thread_key *key) { state_key.store(key); }
ml_thread_key *ml_exception_key() { return state_key.load(); }

void ml_exception_set_main(bool recorded, pthread_t thread) {
    main_thread = thread;
    // Storing false makes the next ml_thread_is_main call record its own caller.
    main_recorded.store(recorded);
}
