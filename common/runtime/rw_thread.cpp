// Background writer and reader threads: the hand-over through the mutex
// variable, the worker loops and the latched first error. Flags are single
// bytes written by one side and read by the other (atomic byte accesses).
#include "common/runtime/rw_thread.h"

#include <string.h>

#include "common/containers/ml_io.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/mutex_variable.h"

namespace {

// Moves file transfers off the owner's thread, one request at a time. A write or load call stores
// the buffer and its size in the record and flips awake to 0; the worker loop does the transfer,
// stores the outcome and flips awake back to 1, and the wait call collects that outcome. Both
// record types share the start and stop templates. The expected order is create, then pairs of
// write or load and wait, then destroy. The file handle is neither opened nor closed here, so it
// must stay open until destroy has returned.
constexpr uint64_t kIdle = 1;
constexpr uint64_t kWorking = 0;

// The acquire load pairs with the release store in set: whoever sees a flag as 1 also sees what
// the other side stored before raising it, such as latched.
uint8_t get(const uint8_t *flag) { return __atomic_load_n(flag, __ATOMIC_ACQUIRE); }
void set(uint8_t *flag) { __atomic_store_n(flag, uint8_t{1}, __ATOMIC_RELEASE); }

void write_body(void *argument) {
    auto *t = static_cast<write_thread *>(argument);
    while (!get(&t->stop) && !get(&t->error)) {
        mutex_variable_wait_equal(t->awake, kWorking);
        // The wake-up may come from stop rather than from a request, and then buffer is null or
        // left from an earlier write. A request not yet picked up is skipped too, so wait before
        // destroying when the data must reach the file.
        if (get(&t->stop)) break;
        if (t->buffer == nullptr) {
            ML_FAIL("write_thread: Buffer is NULL!");
        } else {
            ml_error_stack *e =
                ml_io_file_write(nullptr, t->log, nullptr, t->file, t->buffer, t->length);
            if (e != nullptr) {
                // Stored before the flag goes up, because write_thread_wait reads latched without
                // waiting for idle once it sees the error flag.
                t->latched = e;
                set(&t->error);
            }
        }
        // Needed after a failure as well: an owner that tested the error flag just before it was
        // raised is now waiting for idle and would otherwise block forever.
        mutex_variable_set(t->awake, kIdle);
    }
    ml_thread_exit();
}

void read_body(void *argument) {
    auto *t = static_cast<read_thread *>(argument);
    while (!get(&t->end_of_file) && !get(&t->stop) && !get(&t->error)) {
        mutex_variable_wait_equal(t->awake, kWorking);
        // The loop condition tests stop again, so continue leaves the loop here.
        if (get(&t->stop)) continue;
        if (t->buffer == nullptr) {
            ML_FAIL("Buffer is NULL!");
        } else {
            int64_t count = 0;
            ml_error_stack *e =
                ml_io_file_read(nullptr, t->log, nullptr, t->file, t->buffer, t->size, &count);
            // A negative count becomes 0; cast directly, -1 would turn into a huge unsigned
            // length.
            t->bytes_read = count > 0 ? static_cast<uint64_t>(count) : 0;
            // The error is tested before the count, so a failed read that delivered nothing is not
            // taken for the end of the file. A short but non-empty read is not the end either;
            // only a later load that yields 0 bytes raises end_of_file.
            if (e != nullptr) {
                t->latched = e;
                set(&t->error);
            } else if (t->bytes_read == 0) {
                set(&t->end_of_file);
            }
        }
        mutex_variable_set(t->awake, kIdle);
    }
    ml_thread_exit();
}

// Creates the variable and the thread of a zeroed record; on failure
// everything made is released.
template <typename T>
ml_error_stack *start(T *t, const char *variable, const char *name, ml_thread_body body) {
    // The variable starts idle, so the new worker blocks until the first request instead of
    // running with a null buffer.
    ml_error_stack *e = mutex_variable_create_checked(nullptr, nullptr, kIdle, variable, &t->awake);
    if (e != nullptr) return e;
    e = ml_thread_start(nullptr, nullptr, body, t, name, &t->thread);
    // No worker exists at this point, so nothing else can be using the variable.
    if (e != nullptr) mutex_variable_destroy(t->awake);
    return e;
}

// Ends the worker and frees what start made. The stop flag must go up before the wake-up, or the
// worker could wake, see no stop and treat the old fields as a new request. A transfer in progress
// is finished first, since the join waits for it. The variable goes only after the join because
// the worker touches it until its loop ends. An error that no wait collected is destroyed here.
template <typename T>
void stop(T *t) {
    set(&t->stop);
    mutex_variable_set(t->awake, kWorking);
    ml_thread_join(t->thread);
    mutex_variable_destroy(t->awake);
    if (t->latched != nullptr) ml_error_stack_destroy(t->latched);
}

}  // namespace

// The two magics sit at the first and last fields of the record, so an overrun from either side is
// likely to be noticed. The public calls return early when this fails.
bool write_thread_check(const write_thread *t) {
    if (t == nullptr) {
        ML_FAIL("write_thread_check: Thread is NULL.");
        return false;
    }
    if (t->magic1 != WRITE_THREAD_MAGIC1) {
        ML_FAIL("write_thread_check: Mag1.");
        return false;
    }
    if (t->magic2 != WRITE_THREAD_MAGIC2) {
        ML_FAIL("write_thread_check: Mag2.");
        return false;
    }
    return true;
}

ml_error_stack *write_thread_create(write_thread **out, ml_log *log, ml_file_handle *file) {
    *out = nullptr;
    auto *t = static_cast<write_thread *>(mb_allocate(sizeof(write_thread)));
    // Zeroing gives clear flags, a null buffer and no latched error, which the worker and stop
    // rely on.
    memset(t, 0, sizeof(*t));
    t->magic1 = WRITE_THREAD_MAGIC1;
    t->magic2 = WRITE_THREAD_MAGIC2;
    t->log = log;
    t->file = file;
    ml_error_stack *e = start(t, "write thread awake variable", "write_thread", write_body);
    if (e != nullptr) {
        t->magic1 = WRITE_THREAD_DEAD1;
        t->magic2 = WRITE_THREAD_DEAD2;
        mb_free(t);
        return e;
    }
    *out = t;
    return nullptr;
}

void write_thread_write(write_thread *t, const void *buffer, uint64_t length) {
    if (!write_thread_check(t)) return;
    // Idle is tested before the error flag because the worker raises error first and goes idle
    // afterwards; once idle is seen, the flag is up to date.
    if (mutex_variable_get(t->awake) != kIdle) {
        ML_FAIL("write_thread_write: Attempt to write when thread is busy.");
        return;
    }
    if (get(&t->error)) {
        ML_FAIL("write_thread_write: Attempt to write when thread is in error.");
        return;
    }
    t->buffer = buffer;
    t->length = length;
    // Comes last: the worker may read buffer and length as soon as the value changes.
    mutex_variable_set(t->awake, kWorking);
}

ml_error_stack *write_thread_wait(write_thread *t) {
    if (!write_thread_check(t)) return nullptr;
    // After an error there is nothing left to wait for, as the worker is leaving its loop.
    if (!get(&t->error)) mutex_variable_wait_equal(t->awake, kIdle);
    ml_error_stack *e = t->latched;
    t->latched = nullptr;
    return e;
}

// Gives the length of the last accepted request, also after its wait; a refused write leaves it
// unchanged.
uint64_t write_thread_length(const write_thread *t) {
    if (!write_thread_check(t)) return 0;
    return t->length;
}

void write_thread_destroy(write_thread *t) {
    if (!write_thread_check(t)) return;
    stop(t);
    // The dead values are the bitwise complements of the live ones, so neither magic can pass the
    // check after this.
    t->magic1 = WRITE_THREAD_DEAD1;
    t->magic2 = WRITE_THREAD_DEAD2;
    mb_free(t);
}

bool read_thread_check(const read_thread *t) {
    if (t == nullptr) {
        ML_FAIL("Thread is NULL.");
        return false;
    }
    if (t->magic1 != READ_THREAD_MAGIC1) {
        ML_FAIL("Mag1.");
        return false;
    }
    if (t->magic2 != READ_THREAD_MAGIC2) {
        ML_FAIL("Mag2.");
        return false;
    }
    return true;
}

ml_error_stack *read_thread_create(read_thread **out, ml_log *log, ml_file_handle *file) {
    *out = nullptr;
    auto *t = static_cast<read_thread *>(mb_allocate(sizeof(read_thread)));
    memset(t, 0, sizeof(*t));
    t->magic1 = READ_THREAD_MAGIC1;
    t->magic2 = READ_THREAD_MAGIC2;
    t->log = log;
    t->file = file;
    ml_error_stack *e = start(t, "read thread awake variable", "read_thread", read_body);
    if (e != nullptr) {
        t->magic1 = READ_THREAD_DEAD1;
        t->magic2 = READ_THREAD_DEAD2;
        mb_free(t);
        return e;
    }
    *out = t;
    return nullptr;
}

void read_thread_load(read_thread *t, void *buffer, uint64_t size) {
    if (!read_thread_check(t)) return;
    if (mutex_variable_get(t->awake) != kIdle) {
        ML_FAIL("Attempt to load when thread is busy.");
        return;
    }
    if (get(&t->error)) {
        ML_FAIL("Attempt to load when thread is in error.");
        return;
    }
    if (get(&t->end_of_file)) {
        ML_FAIL("Attempt to load after reaching EOF.");
        return;
    }
    t->buffer = buffer;
    t->size = size;
    // Publishes the request, so buffer and size must already be set.
    mutex_variable_set(t->awake, kWorking);
}

ml_error_stack *read_thread_wait(read_thread *t, uint64_t *bytes, bool *end_of_file) {
    *bytes = 0;
    *end_of_file = false;
    if (!read_thread_check(t)) return nullptr;
    // With the error flag already up, the outputs keep 0 and false, and only the returned error
    // tells what happened.
    if (!get(&t->error)) {
        mutex_variable_wait_equal(t->awake, kIdle);
        *bytes = t->bytes_read;
        *end_of_file = get(&t->end_of_file) != 0;
    }
    ml_error_stack *e = t->latched;
    t->latched = nullptr;
    return e;
}

void read_thread_destroy(read_thread *t) {
    if (!read_thread_check(t)) return;
    stop(t);
    t->magic1 = READ_THREAD_DEAD1;
    t->magic2 = READ_THREAD_DEAD2;
    mb_free(t);
}
