// Client threads of the generic server: one "server_thread" per accepted
// client, running the connection function, and one "server_cleaner" that
// destroys the connection of every finished client and joins its thread.
//
// Invariants: the record's mutex guards both lists, the counters and the
// stopping flag; a client is in exactly one list from its start to its
// cleaning; client numbers go 1, 2, 3, ... (back to 1 after the largest
// u64). Stopping gives every active client's connection the hard deadline
// when a termination was requested, then waits for the cleaner, which
// ends only when no client is active.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <mutex>
#include <vector>

struct cs_t;
struct ml_log;
struct ml_thread;
struct server_t;
struct server_thread_arg_t;

constexpr uint32_t SERVER_THREAD_MAGIC1 = 0x8F485B72;
constexpr uint32_t SERVER_THREAD_MAGIC2 = 0x9AB6647D;
constexpr uint32_t SERVER_THREAD_DEAD1 = 0x70B7A48D;
constexpr uint32_t SERVER_THREAD_DEAD2 = 0x65499B82;
constexpr uint32_t SERVER_THREAD_ARG_MAGIC1 = 0x4D7FD19A;
constexpr uint32_t SERVER_THREAD_ARG_MAGIC2 = 0xBAA23845;
constexpr uint32_t SERVER_THREAD_ARG_DEAD1 = 0xB2802E65;
constexpr uint32_t SERVER_THREAD_ARG_DEAD2 = 0x455DC7BA;
constexpr uint64_t SERVER_THREAD_STACK = 512 * 1024;

typedef void (*server_thread_fn)(server_t *master, cs_t *connection, ml_log *log);

struct server_thread_t {
    uint32_t magic1;
    std::vector<server_thread_arg_t *> active;
    std::vector<server_thread_arg_t *> terminated;
    std::mutex mutex;  // "server thread mutex"
    uint64_t counter;
    std::condition_variable condition;
    ml_log *log;
    uint32_t active_count;
    ml_thread *cleaner;
    uint64_t hard_timeout;
    server_t *master;
    uint8_t stopping;
    uint32_t magic2;
};

server_thread_t *server_thread_cleaner(ml_log *log, uint64_t hard_timeout, server_t *master);
void server_thread_check(const server_thread_t *threads);
// Takes the connection over: it is destroyed by the cleaner, or here when
// no thread can be started.
void server_thread_start(server_thread_t *threads, cs_t *connection, server_thread_fn function);
uint32_t server_thread_count(server_thread_t *threads);
void server_threads_stop(server_thread_t *threads);
