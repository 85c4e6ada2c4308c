// Client threads of the generic server.
#include "common/network/server_thread.h"

#include <limits>

#include "common/network/clientsv.h"
#include "common/network/ml_network_log.h"
#include "common/network/server.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/rope.h"

// Runs each accepted client on a thread of its own and leaves the clearing up to one cleaner
// thread. server_thread_start puts an argument record in the active list and starts body, which
// calls the connection function, moves the record to the terminated list and wakes the cleaner.
// The cleaner destroys the connection, joins the thread and frees the record.
// server_thread_cleaner must be called first and server_threads_stop last, since the latter frees
// the shared record.
struct server_thread_arg_t {
    uint32_t magic1;
    server_thread_t *threads;
    ml_thread *thread;
    server_thread_fn function;
    cs_t *connection;
    uint64_t number;
    uint32_t magic2;
};

namespace {

// The marks sit at both ends of the record, so a wrong pointer or an overwritten end shows up
// here.
void arg_check(const server_thread_arg_t *a) {
    ML_ASSERT(a != nullptr, "NULL server thread arg!");
    ML_ASSERT(a->magic1 == SERVER_THREAD_ARG_MAGIC1, "Server thread arg MAG1");
    ML_ASSERT(a->magic2 == SERVER_THREAD_ARG_MAGIC2, "Server thread arg MAG2");
}

void arg_free(server_thread_arg_t *a) {
    // Changed before the delete so that the record no longer passes arg_check.
    a->magic1 = SERVER_THREAD_ARG_DEAD1;
    a->magic2 = SERVER_THREAD_ARG_DEAD2;
    delete a;
}

void body(void *argument) {
    auto *a = static_cast<server_thread_arg_t *>(argument);
    arg_check(a);
    server_thread_t *r = a->threads;
    ml_log *child = nullptr;
    {
        // Held so that two client threads do not create children of the same log at once.
        std::lock_guard<std::mutex> hold(r->mutex);
        child = r->log != nullptr ? ml_log_create_child(r->log, "[%lu]", (unsigned long)a->number) : nullptr;
    }
    rope *peer = cs_peer_text(a->connection);
    ml_network_log_write(child, ml_log_level::Information, "(%s) connected.", rope_cstr(peer));
    rope_destroy(peer);
    a->function(r->master, a->connection, child);
    if (child != nullptr) ml_log_destroy_child(child);
    // The record changes lists in one locked step. A thread cannot join itself, so the rest is
    // left to the cleaner.
    std::lock_guard<std::mutex> hold(r->mutex);
    bool found = false;
    for (size_t i = 0; i < r->active.size(); ++i) {
        if (r->active[i] == a) {
            r->active.erase(r->active.begin() + i);
            found = true;
            break;
        }
    }
    ML_ASSERT(found, "Terminating thread not found!");
    // Last use of the record by this thread: once the lock is released, the cleaner may free it.
    r->terminated.push_back(a);
    r->condition.notify_all();
}

void clean(server_thread_arg_t *a, ml_log *log) {
    // The connection function has returned by the time a record gets here, so the connection can
    // go before the join.
    cs_destroy(a->connection);
    ml_thread_join(a->thread);
    arg_free(a);
    (void)log;
}

void cleaner(void *argument) {
    auto *r = static_cast<server_thread_t *>(argument);
    std::unique_lock<std::mutex> hold(r->mutex);
    for (;;) {
        while (r->terminated.empty() && (!r->stopping || r->active_count != 0)) r->condition.wait(hold);
        // Taking the whole list by swap lets other threads add themselves while this batch is
        // cleaned.
        std::vector<server_thread_arg_t *> done;
        done.swap(r->terminated);
        for (server_thread_arg_t *a : done) {
            // Destroying and joining happen without the mutex, so accepting, counting and
            // finishing clients are not held up.
            hold.unlock();
            clean(a, r->log);
            hold.lock();
            if (r->active_count == 0) {
                ML_LOG(r->log, ml_log_level::Severe, "Active thread count is 0.");
            } else {
                // Lowered only after the connection is gone, so a finished client counts against
                // the limit until it is cleaned.
                --r->active_count;
            }
        }
        r->condition.notify_all();
        if (r->stopping && r->active_count == 0 && r->terminated.empty()) break;
    }
    ML_ASSERT(r->terminated.empty(), "Terminated thread array not empty!");
    ML_ASSERT(r->active.empty(), "Active threads.");
}

}  // namespace

void server_thread_check(const server_thread_t *r) {
    ML_ASSERT(r != nullptr, "NULL server thread!");
    ML_ASSERT(r->magic1 == SERVER_THREAD_MAGIC1, "Server thread MAG1");
    ML_ASSERT(r->magic2 == SERVER_THREAD_MAGIC2, "Server thread MAG2");
}

server_thread_t *server_thread_cleaner(ml_log *log, uint64_t hard_timeout, server_t *master) {
    auto *r = new server_thread_t;
    r->magic1 = SERVER_THREAD_MAGIC1;
    r->counter = 0;
    r->log = log;
    r->active_count = 0;
    r->hard_timeout = hard_timeout;
    r->master = master;
    r->stopping = 0;
    r->magic2 = SERVER_THREAD_MAGIC2;
    // Started when the other fields are set, because the cleaner reads them at once.
    r->cleaner = ml_thread_create(cleaner, r, "server_cleaner");
    ML_ASSERT(r->cleaner != nullptr, "Null cleaner thread.");
    return r;
}

void server_thread_start(server_thread_t *r, cs_t *connection, server_thread_fn function) {
    server_thread_check(r);
    auto *a = new server_thread_arg_t{SERVER_THREAD_ARG_MAGIC1, r, nullptr, function, connection, 0,
                                      SERVER_THREAD_ARG_MAGIC2};
    // Held until a->thread is stored. body needs this mutex to enter the terminated list, so the
    // cleaner cannot meet a record whose thread is not set yet.
    std::lock_guard<std::mutex> hold(r->mutex);
    // Counted before the thread runs, so that the master's limit check
    // never admits more clients than the limit.
    ++r->active_count;
    // Numbered in the order the clients were accepted.
    r->counter = r->counter == std::numeric_limits<uint64_t>::max() ? 1 : r->counter + 1;
    a->number = r->counter;
    cs_set_user_data(connection, reinterpret_cast<void *>(uintptr_t(a->number)));
    r->active.push_back(a);
    a->thread = ml_thread_create_with_stack(SERVER_THREAD_STACK, body, a, "server_thread");
    if (a->thread == nullptr) {
        ML_LOG(r->log, ml_log_level::Severe, "Could not start a client thread.");
        // The lock has been held since push_back, so the last entry is this record. The number is
        // not given back, which leaves a gap.
        r->active.pop_back();
        --r->active_count;
        cs_destroy(connection);
        arg_free(a);
    }
}

uint32_t server_thread_count(server_thread_t *r) {
    server_thread_check(r);
    std::lock_guard<std::mutex> hold(r->mutex);
    return r->active_count;
}

void server_threads_stop(server_thread_t *r) {
    server_thread_check(r);
    {
        std::lock_guard<std::mutex> hold(r->mutex);
        r->stopping = 1;
        // Without a termination or a stop request, clients are left to finish by themselves and
        // the join below waits for them.
        if (ms_termination_requested() || (r->master != nullptr && r->master->stop.load())) {
            for (server_thread_arg_t *a : r->active) {
                ML_LOG(r->log, ml_log_level::Warning, "Terminating client.");
                cs_set_deadline(a->connection, r->hard_timeout);
            }
        }
        r->condition.notify_all();
    }
    ML_ASSERT(r->cleaner != nullptr, "No thread cleaner!");
    // The mutex must be free here, since the cleaner needs it to finish.
    ml_thread_join(r->cleaner);
    r->magic1 = SERVER_THREAD_DEAD1;
    r->magic2 = SERVER_THREAD_DEAD2;
    delete r;
}
