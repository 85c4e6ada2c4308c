// Exception contexts: a small setjmp/longjmp unwinding mechanism for plain
// C-style code, and the per-thread exception state it lives in.
//
// A try block puts an ex_context on its own frame and links it onto the
// calling thread's stack of contexts; _exrai stores a description (the
// address of a constant text identifies the exception) and longjmps to the
// innermost context; the handler compares the description with the ones it
// handles and raises anything else again, so it travels outwards.
//
// Rules for callers (C++):
//  - A raise jumps over every frame between _exrai and the try block without
//    running destructors. Those frames, and the part of the try block's own
//    frame that the body uses, must hold no object with a non-trivial
//    destructor (no std::string, containers, smart pointers, locks or
//    ml::ErrorStack); release resources by hand in the handler. C++
//    exceptions and these exceptions must never cross each other.
//  - Locals of the try block's function that the body changes and the
//    handler reads must be volatile.
//  - Every way out of the body pops the context first (EX_POP); a block left
//    by return, break or goto without it is caught by the next raise as
//    "no longer legitimate".
//  - setjmp is called in the function that owns the context:
//
//        ex_state *st = _exstate();
//        ex_context ctx;
//        ex_context_push(&ctx, st);
//        if (setjmp(ctx.jump) == 0) {
//            ... body ...
//            EX_POP(&ctx, st);
//        } else {
//            EX_POP(&ctx, st);
//            if (st->description != my_error) _exrai(st->description);
//            ... handle ...
//        }
//
// The thread that started the thread package, and any thread that never
// called ml_thread_state_create, use one static state record; only the main
// thread may use try blocks without its own record.
#pragma once

#include <pthread.h>
#include <setjmp.h>
#include <stdint.h>

constexpr uint32_t EX_CONTEXT_MAGIC1 = 0xFB8A5D30;
constexpr uint32_t EX_CONTEXT_MAGIC2 = 0xD9F2E7A2;
constexpr uint32_t EX_CONTEXT_POPPED1 = 0x0475A2CF;
constexpr uint32_t EX_CONTEXT_POPPED2 = 0x260D185D;
constexpr uint32_t EX_STATE_MAGIC1 = 0xBCE321AC;
constexpr uint32_t EX_STATE_MAGIC2 = 0xDA583F0A;
constexpr uint32_t EX_STATE_DEAD1 = 0x431CDE53;
constexpr uint32_t EX_STATE_DEAD2 = 0x25A7C0F5;
constexpr uint32_t ML_THREAD_KEY_MAGIC1 = 0xD4BFAD78;
constexpr uint32_t ML_THREAD_KEY_MAGIC2 = 0xE4FEDC11;
constexpr uint32_t ML_THREAD_KEY_DEAD1 = 0x2B405287;
constexpr uint32_t ML_THREAD_KEY_DEAD2 = 0x1B0123EE;

struct ex_context {
    uint32_t magic1;
    jmp_buf jump;
    ex_context *previous;
    uint32_t magic2;
};

struct ex_state {
    uint32_t magic1;
    ex_context *innermost;    // NULL outside every try block
    const char *description;  // the current exception
    uint64_t information;     // read only by the abort report
    uint32_t magic2;
};

struct ml_thread_key {
    uint32_t magic1;
    pthread_key_t key;
    uint32_t magic2;
};

// Fills the context's magic words and makes it the innermost one.
inline void ex_context_push(ex_context *context, ex_state *state) {
    context->magic1 = EX_CONTEXT_MAGIC1;
    context->magic2 = EX_CONTEXT_MAGIC2;
    context->previous = state->innermost;
    state->innermost = context;
}

[[noreturn]] void _exrai(const char *description);
// Checks and marks a context as popped; the caller restores the innermost
// pointer (EX_POP does both).
void _expop(ex_context *context, ex_context *innermost);
ex_state *_exstate();
// Fatal report of an exception error.
void _exabort(const char *message);

#define EX_POP(context, state) \
    (_expop((context), (state)->innermost), (void)((state)->innermost = (context)->previous))

// Per-thread state.
void ml_thread_state_create();
// Frees the calling thread's own record and clears the key; a second call
// does nothing.
void ml_thread_state_free();
ex_state *ml_thread_state_get();
bool ml_thread_is_main();

// Thread keys. Destructors are not supported.
ml_thread_key *ml_thread_key_create(void (*destructor)(void *));
void ml_thread_key_set(ml_thread_key *key, void *value);
void *ml_thread_key_get(const ml_thread_key *key);
void ml_thread_key_delete(ml_thread_key *key);
bool ml_thread_key_check(const ml_thread_key *key);

// Used by the thread package: the key that holds each thread's state and the
// main thread's identity.
void ml_exception_set_key(ml_thread_key *key);
ml_thread_key *ml_exception_key();
void ml_exception_set_main(bool recorded, pthread_t thread);
