// Library threads: named (at most 15 characters of A-Z, a-z, 0-9 and "_"),
// running body(argument) on a 512 KiB stack unless told otherwise, with
// their own exception state (ml_exception.h) from start to end. A thread
// ends when its body returns or calls ml_thread_exit; either way the
// secure-socket per-thread clean-up runs and the exception state is freed.
// The thread package start records the main thread and creates the key
// that holds each thread's exception state.
#pragma once

#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>

struct ml_error_stack;

constexpr uint32_t ML_THREAD_MAGIC1 = 0x45DFE1B3;
constexpr uint32_t ML_THREAD_MAGIC2 = 0x56DF31A5;
constexpr uint32_t ML_THREAD_JOINED1 = 0xBA201E4C;
constexpr uint32_t ML_THREAD_JOINED2 = 0xA920CE5A;
constexpr uint64_t ML_THREAD_DEFAULT_STACK = 524288;
constexpr uint64_t ML_THREAD_NAME_SIZE = 16;

enum : uint32_t {
    ML_THREAD_PRIORITY_MINIMUM = 0,
    ML_THREAD_PRIORITY_MIDDLE = 1,
    ML_THREAD_PRIORITY_MAXIMUM = 2,
};

typedef void (*ml_thread_body)(void *argument);

struct ml_thread {
    uint32_t magic1;
    pthread_t id;
    char name[ML_THREAD_NAME_SIZE];
    ml_thread_body body;
    void *argument;
    uint32_t magic2;
};

// NULL when the system refused the thread. A NULL name format gives an
// empty name.
ml_thread *ml_thread_create(ml_thread_body body, void *argument, const char *name_format, ...)
    __attribute__((format(printf, 3, 4)));
ml_thread *ml_thread_create_with_stack(uint64_t stack_size, ml_thread_body body, void *argument,
                                       const char *name_format, ...)
    __attribute__((format(printf, 4, 5)));
// Waits for the end and frees the record.
void ml_thread_join(ml_thread *thread);
[[noreturn]] void ml_thread_exit();
bool ml_thread_check(const ml_thread *thread);

void ml_thread_set_priority(ml_thread *thread, uint32_t priority);
const char *ml_thread_name(const ml_thread *thread);
pthread_t ml_thread_id(const ml_thread *thread);
pthread_t ml_thread_self();
bool ml_thread_equal(pthread_t a, pthread_t b);
void ml_thread_once(pthread_once_t *once, void (*function)());
// Blocks every signal but SIGPROF in the calling thread.
void ml_thread_block_signals();

void ml_thread_package_init();
void ml_thread_package_fini();
// Whether the package is started (threads made with ml_thread_create have
// their exception state).
bool ml_thread_package_ready();

// ml_thread_create with a plain name; the first two arguments are not used.
// Code 50010 on failure.
ml_error_stack *ml_thread_start(void *unused1, void *unused2, ml_thread_body body, void *argument,
                                const char *name, ml_thread **out);
