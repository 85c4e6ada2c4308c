// Access control of an open local Blockpool: each operation declares how it
// uses the pool (shared read, shared write, exclusive write, exclusive read
// and write; verify and compact as special operations); the access object
// grants or refuses each request against what runs, optionally waits until
// it can be granted, and lets a caller wait until everything that was
// running at a moment has finished.
//
// Invariants: counts and flags change only under the access mutex, and
// only by a grant or the release of that grant; every granted lock is
// released exactly once. Lock order: the access mutex, then a waiter's
// mutex. Every wait wakes at least each second to see process termination
// (10017), so no acquisition or wait blocks without bound; a caller that
// must not wait on others without end gives a limit. An access object set
// read-only (a pool opened without room for its recovery) grants shared
// reads only: every write mode and every verify or compact operation is
// refused at once with 10014, whatever the caller's wait. An access object
// set fenced (a pool whose file write, sync or truncation failed) refuses
// the same at once with the fence's error; its fence lock is a leaf, taken
// without the access mutex by whoever fences (any thread, any locks held).
#pragma once

#include <stdint.h>

#include <atomic>
#include <list>
#include <mutex>
#include <string>

struct condition;
struct ml_error_stack;
struct ml_log;
struct ml_mutex;

enum : uint32_t {
    BP_ACCESS_MODE_SHARED_READ = 0,
    BP_ACCESS_MODE_SHARED_WRITE = 1,
    BP_ACCESS_MODE_EXCLUSIVE_WRITE = 2,
    BP_ACCESS_MODE_EXCLUSIVE = 3,
};
enum : uint32_t { BP_ACCESS_OPERATION_NONE = 0, BP_ACCESS_OPERATION_COMPACT = 1, BP_ACCESS_OPERATION_VERIFY = 2 };

constexpr uint32_t BP_ACCESS_MAGIC1 = 0xd45bc68b;
constexpr uint32_t BP_ACCESS_MAGIC2 = 0xef5de000;
constexpr uint32_t BP_ACCESS_LOCK_MAGIC1 = 0xd97d840d;
constexpr uint32_t BP_ACCESS_LOCK_MAGIC2 = 0xe48347f8;
constexpr uint32_t BP_ACCESS_WAITER_MAGIC1 = 0xb283fdbd;
constexpr uint32_t BP_ACCESS_WAITER_MAGIC2 = 0xaca8ed6f;

struct bp_access_waiter_t {
    uint32_t magic1;
    uint64_t serial_limit;
    uint64_t pending;
    ml_mutex *mutex;
    condition *wake;
    uint32_t magic2;
};

struct bp_access_lock_t {
    uint32_t magic1;
    uint32_t mode;
    uint32_t operation;
    uint64_t serial;
    uint32_t magic2;
};

struct bp_access_t {
    uint32_t magic1;
    ml_log *log;
    ml_mutex *mutex;
    condition *released;
    uint64_t shared_count;
    uint64_t shared_write_count;
    uint8_t exclusive_read;
    uint8_t exclusive_write;
    uint8_t verify_running;
    uint8_t compact_running;
    uint64_t last_serial;
    uint64_t active_count;
    uint64_t blocked_count;  // acquisitions waiting for a release
    std::list<bp_access_waiter_t *> waiters;
    std::string read_only;  // why only shared reads are granted; empty: all are
    int32_t read_only_code = 0;  // the code the rest is refused with
    std::atomic<bool> fenced{false};
    std::mutex fence_mutex;  // guards fence_text and fence_code (a leaf lock)
    std::string fence_text;
    int32_t fence_code = 0;
    uint32_t magic2;
};

ml_error_stack *bp_access_create(bp_access_t **out, ml_log *log);
void bp_access_destroy(bp_access_t *access);
void bp_access_check(const bp_access_t *access);
// From now on only shared reads without a verify or compact operation are
// granted; the others are refused with code (10014 for want of room, 10007
// for a disk that failed) and the reason's text.
void bp_access_set_read_only(bp_access_t *access, const char *reason, int32_t code);
// From now on only shared reads without a verify or compact operation are
// granted; the others are refused with code and text. Takes only the
// fence lock: callable from any thread, whatever it holds.
void bp_access_set_fenced(bp_access_t *access, const char *text, int32_t code);
// no_wait: check once (10019 with the conflict); otherwise wait until
// granted (10017 when the process is terminating).
ml_error_stack *bp_access_acquire(bp_access_t *access, uint32_t mode, uint32_t operation, bool no_wait,
                                  bp_access_lock_t **out);
// As a waiting bp_access_acquire, but for at most limit_ms: when the access
// cannot be granted by then, the conflict's error (10019) and no lock.
ml_error_stack *bp_access_acquire_within(bp_access_t *access, uint32_t mode, uint32_t operation,
                                         uint64_t limit_ms, bp_access_lock_t **out);
void bp_access_release(bp_access_t *access, bp_access_lock_t *lock);
// Returns once every access granted before the call has been released.
ml_error_stack *bp_access_wait(bp_access_t *access, ml_log *log);
uint32_t bp_access_lock_get_mode(const bp_access_lock_t *lock);
uint32_t bp_access_lock_get_operation(const bp_access_lock_t *lock);
uint64_t bp_access_lock_get_owner(const bp_access_lock_t *lock);
bool bp_access_mode_is_shared_read(uint32_t mode);
