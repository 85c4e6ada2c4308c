// The store over local Blockpools on disk (see the header): the bp::
// objects themselves, each owning its store object: the pool handle its
// shared Blockpool, the session its local session (and its cluster view
// over the session's transaction), the store and retrieve streams, parsed
// store and file store and retrieve of the local session (store/local),
// the tag calculator, stitch master, BLOB budget and parsed retrieve of the
// BLOB store, and the read-back of a BLOB being stored through a retrieve
// stream over its rows. Each interface method does its work itself or
// calls the store-layer function that does it.
//
// Invariants: a cluster checked out of a session's view is a LocalCluster of
// that view and is put back only there (any other cluster is refused, never
// cast); a session knows its live tag calculator and parsed store (each
// unregisters itself when destroyed), which never outlive it; a session
// (or settings update) is counted in its shared pool from its start to its
// end, and a shared pool's Blockpool object is replaced (the reopen of a
// fenced or read-only pool) only while none is counted; two objects of one
// directory never both act (a fenced one, kept in memory while the new one
// opens, does nothing, its fence domains out of force, and is closed under
// its fence while the new one waits, its own out of force); a fenced
// object is let go only once a new one opened (while the disk takes no
// probe, or the new open fails, it is kept and serves reads); the shared
// pool's current pool object is always open (a read-only one's reopen whose
// open failed leaves none), and a session keeps the object it started on
// until it is destroyed. Waits are bounded: an entry waits for
// sessions in use to end at most the hold (10 s), for a reopen that runs
// at most 10 s; the shared pool (and its handles' logs) outlive the
// reopen's thread (the last close waits for it).
// Lock order: g_open_mutex, then a shared pool's mutex; neither is held
// across a reopen's probe, close and open (on the reopen's thread).
#include "blockpool/store/local/bp_local_store_face.h"

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "blockpool/core/bp_blob_budget.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_settings_array.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/store/base/bp_store.h"
#include "blockpool/store/blob/bp_blob.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/blob/bp_blob_tree.h"
#include "blockpool/store/blob/bp_delete_blob.h"
#include "blockpool/store/blob/bp_retrieve_parsed.h"
#include "blockpool/store/blob/bp_retrieve_queue.h"
#include "blockpool/store/blob/bp_retrieve_queue_component.h"
#include "blockpool/store/blob/bp_retrieve_stream.h"
#include "blockpool/store/blob/bp_source_blob.h"
#include "blockpool/store/blob/bp_stitch_master.h"
#include "blockpool/store/blob/bp_store_parsed.h"
#include "blockpool/store/blob/bp_tag_calculator.h"
#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_blocklets.h"
#include "blockpool/store/cluster/bp_cluster_view.h"
#include "blockpool/store/index/bp_blocklet_matcher.h"
#include "blockpool/store/index/bp_index_component.h"
#include "blockpool/store/local/bp_file_transfer.h"
#include "blockpool/store/local/bp_local_blob.h"
#include "blockpool/store/local/bp_local_components.h"
#include "blockpool/store/local/bp_local_file.h"
#include "blockpool/store/local/bp_local_session.h"
#include "blockpool/store/local/bp_query_local.h"
#include "blockpool/store/local/bp_transaction.h"
#include "blockpool/store/maint/bp_verify_component.h"
#include "common/containers/array.h"
#include "common/disk/ml_fence.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"
#include "common/runtime/ml_failure_point.h"
#include "common/runtime/datetime.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/rope.h"
#include "common/transforms/signature.h"

namespace {

// A Blockpool open through the local store: the open Blockpool and the
// directory it was opened by, as the server access compares it, and the
// pool handles that use it. Sessions (and settings updates) enter it while
// they use the pool. A fenced (or read-only) pool is opened again from the
// disk once it is due (at once after a fence; after a reopen that failed,
// was put off, was fenced again or opened read-only, and after a first
// open read-only: once the pause since has passed) and no session uses it.
// The reopen runs on a thread of its own. It first probes the disk
// (probe_disk): while the disk takes no write and sync, the fenced object
// is kept and serves reads (the reopen is put off, noted as failed, and
// paced). Else the directory is opened anew beside the fenced object
// (open_beside): once the new one opened the fenced one is closed under
// its fence (nothing of it reaches the disk); an open that fails keeps the
// fenced object serving reads, paced as a put-off. A read-only object is
// closed before the new open; when that fails no pool object is left, and
// every entry (and check of the handles) answers that failure at once
// without touching the disk until the pause has passed.
// While a reopen is due and sessions use the pool, new entries are held
// back for them to end, at most the hold; past it they enter the fenced
// pool as it is (no entry is held again within the pause after). Entries
// that find a reopen running wait for it at most the wait (10 s), then are
// answered that it runs. A pool object is freed once nothing refers to it:
// the shared pool while it is the current one, and the sessions started on
// it.
using PoolRef = std::shared_ptr<bp_blockpool_t>;

struct SharedPool {
    std::string directory;
    uint32_t recovery_mode = BP_RECOVERY_BACKGROUND;
    uint64_t users = 1;  // pool handles (g_open_mutex)
    // The logs the handles were opened with (g_open_mutex and mutex): the
    // pool tells its fence to the first that is not NULL.
    std::vector<ml_log *> logs;
    // The settings of the last open (or settings update), which the handles
    // hand out: owned, valid for the shared pool's life, also while no pool
    // is open. Written under mutex, only by a successful open or update.
    bp_settings_t *settings = nullptr;
    std::mutex mutex;  // after g_open_mutex; never held across a reopen's I/O
    std::condition_variable changed;
    // The open pool; NULL during a reopen and after a read-only pool's
    // reopen whose open failed (mutex).
    PoolRef pool;
    uint64_t entered = 0;     // sessions and settings updates using pool (mutex)
    bool reopening = false;   // a reopen's thread runs (mutex)
    uint64_t reopen_started_ms = 0;  // monotonic (mutex)
    // When the last hold for users to end timed out (monotonic; 0: none):
    // no entry is held again within the pause after it (mutex).
    uint64_t held_ms = 0;
    // The last reopen that failed, was put off, was fenced again by its own
    // open or opened read-only (or a first open read-only): no reopen
    // before the pause has passed since tried_ms (monotonic) (mutex).
    bool paced = false;
    uint64_t tried_ms = 0;
    // The failed open's error (NULL: it opened; mutex).
    ml::ErrorStackPtr failure;
};

constexpr uint64_t kReopenPauseMs = 30000;
std::atomic<uint64_t> g_reopen_pause_ms{kReopenPauseMs};
constexpr uint64_t kReopenHoldMs = 10000;
// How long an entry waits for a reopen that runs.
constexpr uint64_t kReopenWaitMs = 10000;
std::atomic<uint64_t> g_reopen_wait_ms{kReopenWaitMs};
// The file a reopen's probe of the disk writes in the pool's directory.
constexpr const char *kProbeName = "reopen_probe.tmp";
std::atomic<uint64_t> g_reopen_hold_ms{kReopenHoldMs};

// The Blockpools open through any local store of this process, by directory: a
// second open of a directory shares the first one's pool (one process
// never opens a Blockpool twice), and only the last close closes it.
std::mutex g_open_mutex;
std::map<std::string, SharedPool *> g_open;

const bp_local_retrieve_ops_t &kRetrieve = bp_local_retrieve_ops;
const bp_local_store_ops_t &kStore = bp_local_store_ops;
ml_error_stack *internal_error(const char *text) {
    ML_FAIL("%s", text);
    return ml_error_stack_create(BP_ERROR_INTERNAL, "%s", text);
}
ml_error_stack *tag_width_error(uint64_t width) {
    return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "A BLOB tag of %lu bytes does not fit this Blockpool.",
                                 (unsigned long)width);
}

// The log a shared pool tells its fence and reopen to: that of its oldest
// handle opened with one (x->mutex held).
ml_log *pool_log_of(const SharedPool *x) {
    for (ml_log *log : x->logs)
        if (log != nullptr) return log;
    return nullptr;
}

// Whether the open pool is to be opened again from the disk once no one
// uses it: fenced, or open read-only for want of room to recover it.
bool to_reopen(const bp_blockpool_t *pool) { return bp_blockpool_is_fenced(pool) || bp_blockpool_is_read_only(pool); }

// Closes a pool still open (its states and statistics saved) and frees it.
void release(bp_blockpool_t *pool, ml_log *log) {
    if (bp_blockpool_is_open(pool)) ml_error_stack_drop(bp_blockpool_close(pool, true, log));
    bp_blockpool_destroy(pool);
}

// Takes the settings of pool (just opened or updated) into the handles'
// copy, when they differ (x->mutex held): a reopen that read the same
// settings writes nothing a handle's reader may be reading.
void refresh_settings(SharedPool *x, const bp_blockpool_t *pool) {
    const bp_settings_t *now = bp_blockpool_get_settings(pool);
    if (!bp_settings_compare(now, x->settings, BP_SETTINGS_COMPARE_ALL, nullptr)) bp_settings_copy(now, x->settings);
}

// An open pool object, freed once nothing refers to it.
PoolRef own(bp_blockpool_t *pool) {
    return PoolRef(pool, [](bp_blockpool_t *p) { release(p, nullptr); });
}

// Whether the disk under directory takes a write and a sync now: a small
// file is written, synced and removed there by the system calls themselves
// (no file layer of the pool's, so no fence refuses it). NULL, or the
// failure (10014 for a full disk, else 10007). For tests the failure
// points REOPEN_PROBE_WRITE and REOPEN_PROBE_SYNC fail it.
ml_error_stack *probe_disk(const std::string &directory) {
    const std::string path =
        directory + (directory.empty() || directory.back() != '/' ? "/" : "") + kProbeName;
    int number = 0;
    const char *call = "open";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        number = errno;
    } else {
        std::vector<char> block(4096, '\0');
        uint64_t value = 0;
        call = "write";
        if (ml_failure_point_is_set(&value, "REOPEN_PROBE_WRITE")) {
            number = value > 0 && value < 4096 ? int(value) : EIO;
        } else {
            size_t done = 0;
            while (done < block.size()) {
                const ssize_t n = write(fd, block.data() + done, block.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    number = n < 0 ? errno : ENOSPC;
                    break;
                }
                done += size_t(n);
            }
        }
        if (number == 0) {
            call = "fdatasync";
            if (ml_failure_point_is_set(&value, "REOPEN_PROBE_SYNC"))
                number = value > 0 && value < 4096 ? int(value) : EIO;
            else if (fdatasync(fd) != 0)
                number = errno;
        }
        close(fd);
        unlink(path.c_str());
    }
    if (number == 0) return nullptr;
    ml_error_stack *e = ml_error_stack_create(number == ENOSPC || number == EDQUOT ? BP_ERROR_DISK_FULL : BP_ERROR_IO,
                                              "%s of the probe file \"%s\" failed: %s.", call, path.c_str(),
                                              strerror(number));
    ml_error_stack_push(e, "The disk does not take a write and a sync now; the fenced Blockpool is kept serving reads.");
    return e;
}

// Opens the directory's Blockpool, or shares the one already open (or
// whose reopen failed: LocalStore::open checks it). A pool that opens
// read-only is paced from this open: the first session start uses it as
// it is, the first after the pause opens it again.
ml_error_stack *open_shared(const char *directory, uint32_t recovery_mode, ml_log *log, SharedPool **out) {
    *out = nullptr;
    std::lock_guard<std::mutex> hold(g_open_mutex);
    if (directory == nullptr || directory[0] == '\0')
        return ml_error_stack_create(BP_ERROR_BAD_DIRECTORY, "No Blockpool directory was given.");
    if (auto it = g_open.find(directory); it != g_open.end()) {
        SharedPool *x = it->second;
        x->users++;
        std::lock_guard<std::mutex> guard(x->mutex);
        x->logs.push_back(log);
        if (x->pool != nullptr) bp_blockpool_set_log(x->pool.get(), pool_log_of(x));
        *out = x;
        return nullptr;
    }
    bp_blockpool_t *pool = bp_blockpool_create(directory);
    if (ml_error_stack *e = bp_blockpool_open(pool, recovery_mode, log)) {
        release(pool, log);
        return e;
    }
    auto *x = new SharedPool{};
    x->pool = own(pool);
    x->settings = bp_settings_create();
    bp_settings_copy(bp_blockpool_get_settings(pool), x->settings);
    x->directory = directory;
    x->recovery_mode = recovery_mode;
    x->logs.push_back(log);
    x->paced = bp_blockpool_is_read_only(pool);
    x->tried_ms = dt_monotonic_ms();
    g_open[directory] = x;
    *out = x;
    return nullptr;
}

// Lets go of a shared pool (opened with log); the last user closes it. A
// reopen that runs is waited for first (it tells its outcome to the
// handles' logs).
ml_error_stack *close_shared(SharedPool *x, ml_log *opened_with, ml_log *log) {
    {
        std::unique_lock<std::mutex> guard(x->mutex);
        x->changed.wait(guard, [x] { return !x->reopening; });
        auto it = std::find(x->logs.begin(), x->logs.end(), opened_with);
        if (it != x->logs.end()) x->logs.erase(it);
        // The pool tells its fence to a log whose handle is still open.
        if (x->pool != nullptr) bp_blockpool_set_log(x->pool.get(), x->logs.empty() ? log : pool_log_of(x));
    }
    std::lock_guard<std::mutex> hold(g_open_mutex);
    if (--x->users > 0) return nullptr;
    g_open.erase(x->directory);
    PoolRef pool;
    {
        // No handle is left to start another reopen.
        std::unique_lock<std::mutex> guard(x->mutex);
        x->changed.wait(guard, [x] { return !x->reopening; });
        pool = std::move(x->pool);  // none after a reopen that failed
    }
    const bool open = pool != nullptr && bp_blockpool_is_open(pool.get());
    const bool fenced = open && bp_blockpool_is_fenced(pool.get());
    ml_error_stack *e = open ? bp_blockpool_close(pool.get(), true, log) : nullptr;
    // A fenced pool's close answers its fence: the pool's log tells it, but
    // the last handle's closer, whose own work was answered, hears success
    // (the next open recovers the pool).
    if (fenced && e != nullptr) {
        ml::ErrorStackPtr told_error(e);
        e = nullptr;
        ml_log *told = log != nullptr ? log : opened_with;
        if (told != nullptr)
            ml_log_printf_error(told, ml_log_level::Warning, told_error.get(), __FILE__, __func__, __LINE__,
                                "Closed the fenced Blockpool \"%s\"; its next open recovers it.",
                                x->directory.c_str());
    }
    pool.reset();
    bp_settings_destroy(x->settings);
    delete x;
    return e;
}

// Opens the directory of x anew while its fenced pool old (open; no one
// uses it, and entries wait for the reopen) stays in memory, so that a
// failed open leaves old serving reads. Two objects of one directory never
// both act: old does nothing while its fence domains are out of force for
// the new open (ml_fence_suspend) and its lock file's handle is lent to it;
// a new object that opened does nothing, its own domains out of force,
// while old is closed under its fence (nothing of old reaches the disk),
// then it is handed out (*out). When the open fails, or the new object is
// fenced again by its own open or opened read-only because the disk failed
// its recovery, old gets its domains and lock back and is handed out
// instead; the failure is returned and noted as the reopen's.
ml_error_stack *open_beside(SharedPool *x, PoolRef old, ml_log *pool_log, PoolRef *out) {
    const std::string &directory = x->directory;
    ml_fence_suspension *kept = ml_fence_suspend(directory.c_str());
    bp_blockpool_t *fresh = bp_blockpool_create(directory.c_str());
    bp_blockpool_lend_lock(old.get(), fresh);
    ml_error_stack *e = bp_blockpool_open(fresh, x->recovery_mode, pool_log);
    // Fenced again by its own open, or open read-only because the disk
    // failed its recovery: unrecovered, it serves no more than the kept one
    // does, and is let go. (One read-only for want of room is published:
    // the disk took what it could.)
    bool let_go = false;
    if (e == nullptr && bp_blockpool_is_read_only(fresh)) {
        ml::ErrorStackPtr refusal(bp_blockpool_refuse_read_only(fresh));
        if (bp_blockpool_is_fenced(fresh) || ml_error_stack_code(refusal.get()) != BP_ERROR_DISK_FULL) {
            e = refusal.release();
            ml_error_stack_push(e, "The Blockpool \"%s\" opened again from the disk only read-only.",
                                directory.c_str());
            let_go = true;
        }
    } else if (e == nullptr && bp_blockpool_is_fenced(fresh)) {
        e = bp_blockpool_refuse_fenced(fresh);
        ml_error_stack_push(e, "The Blockpool \"%s\" was fenced again while it was opened from the disk.",
                            directory.c_str());
        let_go = true;
    }
    if (e != nullptr) {
        // Old's fenced domains back in force first: nothing of the let-go
        // object's close reaches the disk (its writes are refused, which
        // fences nothing), and the close leaves the lent lock alone.
        ml_fence_resume(kept);
        if (let_go) {
            const ml::ErrorStackPtr closed(bp_blockpool_close(fresh, true, pool_log));
        }
        bp_blockpool_settle_lock(fresh, old.get(), false);
        bp_blockpool_note_reopen(directory.c_str(), e);
        release(fresh, pool_log);
        if (pool_log != nullptr)
            ML_LOG(pool_log, ml_log_level::Error,
                   "The fenced Blockpool \"%s\" is kept: it serves reads, refuses every change and is opened again "
                   "after a pause.",
                   directory.c_str());
        *out = std::move(old);
        return e;
    }
    bp_blockpool_settle_lock(fresh, old.get(), true);
    ml_fence_suspension *opened = ml_fence_suspend(directory.c_str());
    ml_fence_resume(kept);
    {
        ml::ErrorStackPtr c(bp_blockpool_close(old.get(), true, pool_log));
        if (c != nullptr && pool_log != nullptr)
            ml_log_printf_error(pool_log, ml_log_level::Warning, c.get(), __FILE__, __func__, __LINE__,
                                "Closed the fenced Blockpool \"%s\", opened again from the disk.",
                                directory.c_str());
    }
    old.reset();
    ml_fence_resume(opened);
    *out = own(fresh);
    return nullptr;
}

// Opens the fenced or read-only pool old of x (no one uses it) again from
// the disk, as a start after a kill does: first the disk is probed
// (probe_disk); while it takes no write and sync, old is kept (*out: old)
// and serves reads, and the probe's failure is returned and noted as the
// reopen's. A fenced old is kept in memory while the directory opens anew
// (open_beside): when that open fails, old is kept and serves reads. A
// read-only old (not fenced: its close may write) is closed first, as is
// one of a pool whose open failed before. The open uses the pool's log
// (its parts keep the open's log for their life), which it tells its
// outcome to. *out: the open pool, old, or NULL when the open failed with
// no old to keep (its error returned; the unopened object is freed here,
// never handed out). Runs on the reopen's thread, with x->reopening set and
// x->mutex not held.
ml_error_stack *reopen(SharedPool *x, PoolRef old, ml_log *pool_log, PoolRef *out) {
    const std::string &directory = x->directory;
    const char *was = old != nullptr && !bp_blockpool_is_fenced(old.get()) ? "read-only" : "fenced";
    if (old != nullptr && bp_blockpool_is_open(old.get())) {
        if (ml_error_stack *e = probe_disk(directory)) {
            bp_blockpool_note_reopen(directory.c_str(), e);
            if (pool_log != nullptr)
                ml_log_printf_error(pool_log, ml_log_level::Error, e, __FILE__, __func__, __LINE__,
                                    "The %s Blockpool \"%s\" is not opened again from the disk yet: it serves "
                                    "reads, refuses every change and is tried again after a pause.",
                                    was, directory.c_str());
            *out = std::move(old);
            return e;
        }
        if (bp_blockpool_is_fenced(old.get())) return open_beside(x, std::move(old), pool_log, out);
        // The read-only pool's close keeps its lock file.
        ml::ErrorStackPtr c(bp_blockpool_close(old.get(), true, pool_log));
        if (c != nullptr && pool_log != nullptr)
            ml_log_printf_error(pool_log, ml_log_level::Warning, c.get(), __FILE__, __func__, __LINE__,
                                "Closed the %s Blockpool \"%s\" to open it again from the disk.", was,
                                directory.c_str());
    }
    old.reset();
    bp_blockpool_t *fresh = bp_blockpool_create(directory.c_str());
    if (ml_error_stack *e = bp_blockpool_open(fresh, x->recovery_mode, pool_log)) {
        release(fresh, pool_log);
        return e;
    }
    *out = own(fresh);
    return nullptr;
}

// The answer to every use of a shared pool whose reopen failed, until the
// next one (x->mutex held): the failed reopen's error (with its code), when
// it is tried next, and the pool's fence, as the pool's record tells them.
ml_error_stack *refusal(const SharedPool *x) {
    ml_error_stack *e = ml_error_stack_copy(x->failure.get());
    bp_blockpool_fence_record_t r;
    char when[DT_TEXT_SIZE], next[DT_TEXT_SIZE];
    if (bp_blockpool_fence_record(x->directory.c_str(), &r) && !r.reopened && r.reopen_time != 0) {
        ml_error_stack_push(e, "Opening it again from the disk at %s failed; next try at %s or later.",
                            dt_text(r.reopen_time, when), dt_text(r.next_try_time, next));
        ml_error_stack_push(e, "It was fenced after a failure: %s.", r.cause.c_str());
    } else {
        ml_error_stack_push(e, "Opening it again from the disk failed.");
    }
    ml_error_stack_push(e, "The fenced Blockpool \"%s\" is not open.", x->directory.c_str());
    return e;
}

// The answer to an entry that waited the wait for a reopen that still runs
// (x->mutex held).
ml_error_stack *still_reopening(const SharedPool *x) {
    ml_error_stack *e = ml_error_stack_create(
        BP_ERROR_BUSY, "The Blockpool \"%s\" is being opened again from the disk (for %lu ms); try again.",
        x->directory.c_str(), (unsigned long)(dt_monotonic_ms() - x->reopen_started_ms));
    bp_blockpool_fence_record_t r;
    if (bp_blockpool_fence_record(x->directory.c_str(), &r) && !r.cause.empty())
        ml_error_stack_push(e, "It was fenced after a failure: %s.", r.cause.c_str());
    return e;
}

// Publishes the outcome of a reopen (x->mutex held): the pool it leaves
// (the fresh one, the fenced one kept when the reopen was put off, or
// NULL: none) and its error (NULL: it opened).
void publish(SharedPool *x, PoolRef fresh, ml_error_stack *e) {
    x->reopening = false;
    x->tried_ms = dt_monotonic_ms();
    x->failure.reset(e);
    x->paced = x->failure != nullptr || (fresh != nullptr && to_reopen(fresh.get()));
    if (x->paced) {
        const int64_t seconds = int64_t((g_reopen_pause_ms.load() + 999) / 1000);
        bp_blockpool_note_next_try(x->directory.c_str(), dt_add(dt_now(), 0, 0, 0, seconds));
    }
    x->held_ms = 0;
    x->pool = std::move(fresh);
    if (x->pool != nullptr) {
        bp_blockpool_set_log(x->pool.get(), pool_log_of(x));
        refresh_settings(x, x->pool.get());
    }
    x->changed.notify_all();
}

// Enters the shared pool for a session or a settings update (*out: the
// pool entered). A fenced or read-only pool whose reopen is due is opened
// again once no one uses it: while others use it the entry waits for them
// at most the hold (past it the pool is entered as it is, and no entry
// is held again within the pause); the reopen runs on a thread of its
// own, which the entry (as every entry that finds it running) waits for at
// most the wait (past it: an error that the reopen runs, 10019). A fenced
// or read-only pool not due (within its pause), or kept by a reopen put
// off, is entered as it is (its access refuses every change, naming the
// fence or the want of room, and serves reads). With no pool open (its
// reopen's open failed) the last failure is answered until the pause has
// passed. One entry starts one reopen at most.
ml_error_stack *enter(SharedPool *x, ml_log *log, PoolRef *out) {
    std::unique_lock<std::mutex> hold(x->mutex);
    const uint64_t hold_ms = g_reopen_hold_ms.load();
    const auto entered_at = std::chrono::steady_clock::now();
    const auto deadline = entered_at + std::chrono::milliseconds(hold_ms);
    const auto reopen_deadline = entered_at + std::chrono::milliseconds(g_reopen_wait_ms.load());
    bool started = false;
    for (;;) {
        if (x->reopening) {
            if (!x->changed.wait_until(hold, reopen_deadline, [x] { return !x->reopening; }))
                return still_reopening(x);
            continue;
        }
        const bool due = !started && (!x->paced || dt_monotonic_ms() - x->tried_ms >= g_reopen_pause_ms.load());
        const bool owed = x->pool == nullptr || to_reopen(x->pool.get());
        if (x->pool != nullptr && (!owed || !due)) {
            x->entered++;
            *out = x->pool;
            return nullptr;
        }
        if (x->pool == nullptr && !due) return refusal(x);
        if (x->entered != 0) {
            // Due, and used: new entries are held back for the users to end
            // (not again within the pause after a hold that timed out).
            const auto unheld = [x] {
                return x->held_ms != 0 && dt_monotonic_ms() - x->held_ms < g_reopen_pause_ms.load();
            };
            if (x->pool != nullptr && unheld()) {
                x->entered++;
                *out = x->pool;
                return nullptr;
            }
            const auto settled = [x, &unheld] { return x->entered == 0 || x->reopening || unheld(); };
            if (x->changed.wait_until(hold, deadline, settled)) continue;
            // They did not end within the hold: the pool serves as it is
            // (the entries held with this one enter it too).
            x->held_ms = dt_monotonic_ms();
            x->changed.notify_all();
            if (log != nullptr)
                ML_LOG(log, ml_log_level::Warning,
                       "The Blockpool \"%s\" is due to be opened again from the disk, but sessions used it for the "
                       "whole hold (%lu ms); it serves as it is until they end.",
                       x->directory.c_str(), (unsigned long)hold_ms);
            continue;
        }
        x->reopening = true;
        x->reopen_started_ms = dt_monotonic_ms();
        started = true;
        PoolRef old = std::move(x->pool);
        ml_log *pool_log = pool_log_of(x);
        // The thread ends before the shared pool and its logs go
        // (close_shared waits for it).
        std::thread([x, old = std::move(old), pool_log]() mutable {
            PoolRef fresh;
            ml_error_stack *e = reopen(x, std::move(old), pool_log, &fresh);
            {
                std::lock_guard<std::mutex> done(x->mutex);
                publish(x, std::move(fresh), e);
            }
            // The object let go (the fenced one, or a new one that failed)
            // was built on another thread's heap than the one kept: the
            // pages it freed go back to the system, so that reopens, each on
            // a thread of its own, do not grow the process.
            malloc_trim(0);
        }).detach();
    }
}

void leave(SharedPool *x) {
    std::lock_guard<std::mutex> hold(x->mutex);
    if (--x->entered == 0) x->changed.notify_all();
}

// Whether a handle's shared pool can be used: answers a failed reopen
// (trying again first when its pause has passed); an open pool, fenced or
// not, is left as it is for the next session start.
ml_error_stack *check_open(SharedPool *x, ml_log *log) {
    {
        std::unique_lock<std::mutex> hold(x->mutex);
        if (x->pool != nullptr && !x->reopening) return nullptr;
    }
    PoolRef entered;
    if (ml_error_stack *e = enter(x, log, &entered)) return e;
    leave(x);
    return nullptr;
}

class LocalSession;
class LocalClusterView;

// A cluster checked out of a session's view: the view's cluster, put back
// through that view only.
class LocalCluster final : public bp::Cluster {
public:
    LocalCluster(LocalClusterView *view, bp_cluster_t *cluster) : view_(view), cluster_(cluster) {}
    uint32_t number() override { return bp_cluster_get_number(cluster_); }
    uint32_t slot_flags(uint32_t slot) override {
        return bp_cluster_blocklets_get_flags(bp_cluster_get_blocklets(cluster_), slot);
    }
    LocalClusterView *view() const { return view_; }
    bp_cluster_t *raw() const { return cluster_; }

private:
    LocalClusterView *view_;
    bp_cluster_t *cluster_;
};

// The session's cluster view: the blocklet matcher and the cluster reads of
// the session's transaction, looked up at each call.
class LocalClusterView final : public bp::ClusterView {
public:
    explicit LocalClusterView(LocalSession *session) : session_(session) {}
    ml::Error match(ml_log *log, bp::BlobBudget *budget, const uint8_t *hash, uint64_t hash_width, uint64_t length,
                    uint32_t options, uint32_t copy_mode, uint32_t *last_cluster, bp::Cluster **cluster, uint32_t *slot,
                    bool *found, bool *unusable, bool *budget_limited) override;
    ml::Error check_out(ml_log *log, uint32_t number, uint32_t flags, bp::Cluster **cluster) override;
    ml::Error put_back(bp::Cluster *cluster, uint32_t flags) override;

private:
    bp_cluster_view_t *view();
    LocalSession *session_;
};

class LocalTagCalculator;
class LocalParsed;

// A store session: the local session (its transaction commits when the
// session ends) and the shared pool it uses. A BNP4 receiving session makes
// one tag calculator and, per BLOB, one parsed store on its session: the
// session knows the live ones, so that a stitch feeds the calculator the
// hashes of the blocklets it writes and the tag of a store that was not
// linear (stitches, sequence tags) is taken from the BLOB being built.
class LocalSession final : public bp::StoreSession {
public:
    // The session has entered pool, whose open pool object is object; it
    // leaves once its local session is finished, and keeps object (which
    // stays open until then) for its life.
    LocalSession(bp_local_session_t *session, SharedPool *pool, PoolRef object)
        : session_(session), pool_(pool), object_(std::move(object)), view_(this) {}
    ~LocalSession() override {
        if (session_ != nullptr) ml_error_stack_drop(bp_local_session_finish(session_, nullptr));
        if (std::exchange(entered_, false)) leave(pool_);
    }
    ml::Error end(ml_log *log) override;
    uint32_t type() override { return BP_SESSION_HANDLE_TYPE_LOCAL; }
    // The settings of the pool object the session started on (open while
    // the session is entered: no reopen replaces it meanwhile).
    const bp_settings_t *settings() override { return bp_blockpool_get_settings(object_.get()); }
    uint64_t tag_length() override { return tag_width(); }
    void add_statistics(ml_log *log, uint32_t counter, int64_t amount) override {
        bp_local_session_add_statistics(session_, log, counter, amount);
    }
    void observe(ml_observe *observe) override { observe_ = observe; }
    ml::Error start_operation(ml_log *log) override {
        return bp_transaction_start_operation(transaction(), log, BP_ACCESS_SHARED_WRITE, 0, 0);
    }
    void finish_operation(ml_log *) override { bp_transaction_finish_operation(transaction()); }
    bool logs_blob_operations() override { return false; }
    ml::Error query_blob(ml_log *log, const uint8_t *tag, uint64_t tag_width, bp_blob_query_t *result) override;
    ml::Error query_blob_length(ml_log *log, const uint8_t *tag, uint64_t tag_width, bool *exists,
                                uint64_t *length) override;
    ml::Error add_references(ml_log *log, const uint8_t *tag, uint64_t tag_width, uint32_t increment,
                             bool accept_corrupt, bool log_increment, bool defer_blob_tree_flush,
                             bp_statistics_operation_t *statistics) override;
    ml::Error flush(ml_log *log, uint32_t mask, bool empty_caches) override {
        return bp_flush_transaction(transaction(), mask, empty_caches, log);
    }
    ml::Error open_retrieve(ml_log *log, const uint8_t *tag, uint64_t tag_width, bool buffered, bool colocated,
                            ml_observe *observe, std::unique_ptr<bp::RetrieveStream> *out) override;
    ml::Error create_store_stream(ml_log *log, const bp_blob_store_params_t *params, const bp_blob_store_flags_t *flags,
                                  bool skip_source_compression, bool colocated, uint32_t bnp, ml_observe *observe,
                                  std::unique_ptr<bp::StoreStream> *out) override;
    ml::Error create_parsed_store(ml_log *log, const bp_store_parsed_options_t *options,
                                  std::unique_ptr<bp::ParsedStore> *out) override;
    ml::Error create_stitch_master(ml_log *log, std::unique_ptr<bp::StitchMaster> *out) override;
    ml::Error create_tag_calculator(uint32_t algorithm, std::unique_ptr<bp::TagCalculator> *out) override;
    ml::Error create_blob_budget(std::unique_ptr<bp::BlobBudget> *out) override;
    bp::ClusterView *cluster_view() override { return &view_; }
    ml::Error retrieve_to_file(ml_log *log, const uint8_t *tag, uint64_t tag_width, const bp_store_local_file_t *file,
                               bool random, uint64_t offset, uint64_t count, bool check, ml_observe *observe) override;
    ml::Error store_from_file(ml_log *log, const bp_store_local_file_t *file, const bp_blob_store_params_t *params,
                              const bp_blob_store_flags_t *flags, uint8_t *tag, uint64_t tag_width,
                              bp_statistics_operation_t *operation, ml_observe *observe) override;
    ml::Error open_parsed_retrieve(ml_log *log, const uint8_t *tag, uint64_t tag_width, bool patterns,
                                   std::unique_ptr<bp::ParsedRetrieve> *retrieve, bool *partial) override;

    // The local session the streams, parsed stores and parsed retrieves run
    // on (NULL once ended), and its transaction: the BLOB operations and
    // queries run on it directly.
    bp_local_session_t *local() const { return session_; }
    bp_transaction_t *transaction() const { return bp_local_session_transaction(session_); }
    bp_blockpool_t *pool() const { return object_.get(); }
    uint64_t tag_width() const { return bp_settings_get_tag_width(bp_blockpool_get_settings(object_.get())); }
    // The live tag calculator and parsed store (NULL: none).
    LocalTagCalculator *calculator = nullptr;
    LocalParsed *parsed = nullptr;

private:
    ml_error_stack *tag_width_check(uint64_t width) { return width == tag_width() ? nullptr : tag_width_error(width); }
    bp_local_session_t *session_;
    SharedPool *pool_;
    PoolRef object_;
    bool entered_ = true;  // pool_ not yet left
    ml_observe *observe_ = nullptr;
    LocalClusterView view_;
};

// A store pool handle: one user of a shared pool.
class LocalPoolHandle final : public bp::PoolHandle {
public:
    LocalPoolHandle(SharedPool *pool, ml_log *log) : pool_(pool), log_(log) {}
    ~LocalPoolHandle() override {
        if (pool_ != nullptr) ml_error_stack_drop(close_shared(pool_, log_, nullptr));
    }
    ml::Error close(ml_log *log) override {
        SharedPool *p = pool_;
        pool_ = nullptr;
        return p != nullptr ? close_shared(p, log_, log) : nullptr;
    }
    // The shared pool's copy of the last open's settings: valid while the
    // handle is, whatever reopens meanwhile.
    const bp_settings_t *settings() override { return pool_->settings; }
    const char *directory() override { return pool_->directory.c_str(); }
    ml::Error check_open(ml_log *log) override { return ::check_open(pool_, log); }
    ml::Error apply_settings(ml_log *log, const bp_settings_array_t *settings, bool remote) override;
    ml::Error start_session(ml_log *log, std::unique_ptr<bp::StoreSession> *out) override {
        out->reset();
        PoolRef object;
        if (ml_error_stack *e = enter(pool_, log, &object)) return e;
        bp_local_session_t *s = nullptr;
        if (ml_error_stack *e = bp_local_session_create(object.get(), log, &s)) {
            leave(pool_);
            return e;
        }
        *out = std::make_unique<LocalSession>(s, pool_, std::move(object));
        return nullptr;
    }

private:
    SharedPool *pool_;
    ml_log *log_;  // the open's
};

ml::Error LocalPoolHandle::apply_settings(ml_log *log, const bp_settings_array_t *array, bool remote) {
    if (remote) {
        if (ml_error_stack *e = bp_settings_array_check_remote(array)) return e;
    }
    PoolRef object;
    if (ml_error_stack *e = enter(pool_, log, &object)) return e;
    struct Left {
        SharedPool *x;
        ~Left() { leave(x); }
    } left{pool_};
    bp_blockpool_t *pool = object.get();
    // The pool's own update: checked, written to its settings file before
    // it takes effect (so a change that was answered survives a restart),
    // then the components that follow settings are told.
    ml_error_stack *e =
        remote ? bp_blockpool_set_settings_remote(pool, array, log) : bp_blockpool_update_settings(pool, array, log);
    if (e == nullptr && remote) bp_verify_component_apply_settings(pool, log);
    if (e == nullptr) {
        std::lock_guard<std::mutex> hold(pool_->mutex);
        refresh_settings(pool_, pool);
    }
    return e;
}

// --- Session ---------------------------------------------------------------

// The end of the session commits its transaction: the transaction's view,
// journal, clusters, index and BLOB records are written and synced before
// this returns (bp_transaction_commit), so TransactionFinish answers only
// for durable work; a session that changed a pool fenced by its end
// answers the fence.
ml::Error LocalSession::end(ml_log *log) {
    bp_local_session_t *s = session_;
    session_ = nullptr;
    bp_transaction_t *t = s != nullptr ? bp_local_session_transaction(s) : nullptr;
    const bool changed = t != nullptr && t->read_only == 0;
    ml_error_stack *e = s != nullptr ? bp_local_session_finish(s, log) : nullptr;
    // A session that changed the pool is not answered durable once the pool
    // is fenced: what the failed call made durable is unknown, and no later
    // sync proves it.
    if (e == nullptr && changed) {
        if ((e = bp_blockpool_refuse_fenced(pool())) != nullptr)
            ml_error_stack_push(e, "The session's changes may not be on the disk.");
    }
    // Its pool is no longer used by it: a fenced one may be opened again.
    if (std::exchange(entered_, false)) leave(pool_);
    return e;
}

// --- BLOB queries and references -------------------------------------------

ml::Error LocalSession::query_blob(ml_log *log, const uint8_t *tag, uint64_t width, bp_blob_query_t *q) {
    if (ml_error_stack *e = tag_width_check(width)) return e;
    bp_query_blob_result_t r;
    if (ml_error_stack *e = bp_query_blob(transaction(), log, tag, width, &r)) return e;
    // A BLOB that is not stored has a reference count and length of 0.
    q->references = r.references;
    q->length = r.length;
    for (int i = 0; i < 4; i++) q->values[i] = r.values[i];
    q->last = r.last;
    return nullptr;
}

ml::Error LocalSession::query_blob_length(ml_log *log, const uint8_t *tag, uint64_t width, bool *exists,
                                          uint64_t *length) {
    *exists = false;
    *length = 0;
    if (ml_error_stack *e = tag_width_check(width)) return e;
    ml_error_stack *e = bp_query_blob_length(transaction(), log, tag, exists, length);
    if (!*exists) *length = 0;
    return e;
}

ml::Error LocalSession::add_references(ml_log *log, const uint8_t *tag, uint64_t width, uint32_t increment,
                                       bool accept_corrupt, bool log_increment, bool defer_flush,
                                       bp_statistics_operation_t *statistics) {
    if (ml_error_stack *e = tag_width_check(width)) return e;
    return bp_local_increment_references(transaction(), log, tag, increment, accept_corrupt, log_increment, defer_flush,
                                         statistics);
}

// --- Retrieve streams ----------------------------------------------------------

// A store retrieve stream: the BLOB store's local retrieve stream, whether
// it was opened for a colocated peer (whose data goes through buffers, never
// through reads), and the count of asynchronous requests issued and not yet
// handed back, so that a peer asking for a request when none is outstanding
// gets an error rather than a wait.
class LocalRetrieve final : public bp::RetrieveStream {
public:
    LocalRetrieve(bp_retrieve_stream_t *stream, bool colocated) : stream_(stream), colocated_(colocated) {}
    ~LocalRetrieve() override { kRetrieve.destroy(stream_); }
    ml::Error read(ml_log *log, void *buffer, uint64_t length, uint64_t *read) override {
        *read = 0;
        if (colocated_) return internal_error("Calling non-colocated retrieve for colocated retrieve.");
        return kRetrieve.read(stream_, log, buffer, length, read);
    }
    ml::Error seek(ml_log *log, uint64_t position) override { return kRetrieve.seek(stream_, log, position); }
    uint64_t length() override { return kRetrieve.get_length(stream_); }
    bool at_end() override { return kRetrieve.is_at_end(stream_); }
    ml::Error make_buffer(uint64_t end, uint64_t offset, uint32_t type, uint32_t shm_kind, const rope *key,
                          bp_stream_buffer_t **buffer) override {
        *buffer = nullptr;
        return kRetrieve.buffer_create(stream_, type, end, offset, shm_kind, key, buffer);
    }
    void release_buffer(bp_stream_buffer_t *buffer) override { kRetrieve.buffer_release(stream_, buffer); }
    ml::Error issue(bp_retrieve_stream_request_t **requests, uint64_t count) override {
        if (ml_error_stack *e = kRetrieve.submit(stream_, requests, count)) return e;
        outstanding_ += count;
        return nullptr;
    }
    // Requests are handed back in issue order; the next one is waited for
    // (cancelled ones come back with their error).
    ml::Error next(uint32_t, bp_retrieve_stream_request_t **request) override {
        *request = nullptr;
        if (outstanding_ == 0) {
            return ml_error_stack_create(BP_ERROR_NOT_FOUND, "No asynchronous retrieve request is outstanding.");
        }
        if (ml_error_stack *e = kRetrieve.wait(stream_, int64_t(UINT32_MAX), request)) return e;
        outstanding_--;
        return nullptr;
    }
    ml::Error cancel(uint64_t token) override { return kRetrieve.cancel(stream_, token); }

private:
    bp_retrieve_stream_t *stream_;
    bool colocated_;
    uint64_t outstanding_ = 0;
};

ml::Error LocalSession::open_retrieve(ml_log *log, const uint8_t *tag, uint64_t width, bool buffered, bool colocated,
                                      ml_observe *observe, std::unique_ptr<bp::RetrieveStream> *out) {
    out->reset();
    if (ml_error_stack *e = tag_width_check(width)) return e;
    if (tag == nullptr) {
        return ml_error_stack_create(BP_ERROR_TAG_LENGTH,
                                     "The BLOB tag is %lu bytes long; this Blockpool's tags are %lu bytes.", 0ul,
                                     (unsigned long)width);
    }
    bp_retrieve_stream_t *r = nullptr;
    if (ml_error_stack *e = kRetrieve.create(session_, log, tag, width, buffered ? 1 : 0, observe, &r)) return e;
    *out = std::make_unique<LocalRetrieve>(r, colocated);
    return nullptr;
}

// --- Store streams -------------------------------------------------------------

// A store of the BLOB store's local store stream; one neither finished nor
// cancelled is cancelled when destroyed.
class LocalStoreStream final : public bp::StoreStream {
public:
    explicit LocalStoreStream(bp_store_stream_t *stream) : stream_(stream) {}
    ~LocalStoreStream() override { kStore.destroy(stream_, nullptr); }
    ml::Error write(ml_log *log, const void *data, uint64_t length, bool last) override {
        return kStore.write(stream_, log, data, length, last);
    }
    ml::Error write_from_blob(ml_log *log, const uint8_t *tag, uint64_t, uint64_t offset, uint64_t length,
                              bool store_even_if_corrupt, uint64_t *stored, bool *source_corrupt) override {
        *stored = 0;
        *source_corrupt = false;
        return kStore.write_from_blob(stream_, log, tag, store_even_if_corrupt, offset, length, stored, source_corrupt);
    }
    ml::Error seek(ml_log *, uint64_t position) override {
        kStore.seek(stream_, position);
        return nullptr;
    }
    ml::Error tag(ml_log *log, uint8_t *tag, uint64_t) override { return kStore.tag(stream_, log, tag); }
    ml::Error finish(ml_log *log, uint8_t *tag, uint64_t) override { return kStore.finish(stream_, log, tag); }
    ml::Error statistics(bp_statistics_operation_t *statistics) override {
        kStore.merge_statistics(stream_, statistics);
        return nullptr;
    }
    ml::Error flush(ml_log *log) override { return kStore.flush(stream_, log); }
    uint64_t position() override { return kStore.tell(stream_); }
    uint64_t length() override { return kStore.get_length(stream_); }
    bool done() override { return kStore.is_done(stream_); }
    ml::Error cancel(ml_log *log) override { return kStore.cancel(stream_, log); }

private:
    bp_store_stream_t *stream_;
};

// A BNP4 store on the local store (a receiving server's) takes the same
// option records as one sent to a server.
ml_error_stack *bnp_refusal(const bp_blob_store_flags_t *flags) {
    if (flags->check_data != 0)
        return bp_error_create_unsupported("0C7B5E21", "Cannot specify both BNP and check data.");
    if (flags->bnp != 1) return bp_error_create_unsupported("4F1D9A06", "BNP currently does not support this feature.");
    if (flags->skip_deduplication != 0)
        return bp_error_create_unsupported("7A30C4E8", "Cannot specify both BNP and skip de-dupe.");
    return nullptr;
}

ml::Error LocalSession::create_store_stream(ml_log *log, const bp_blob_store_params_t *params,
                                            const bp_blob_store_flags_t *flags, bool, bool, uint32_t bnp, ml_observe *,
                                            std::unique_ptr<bp::StoreStream> *out) {
    out->reset();
    if (bnp != 0) {
        if (ml_error_stack *e = bnp_refusal(flags)) return e;
    }
    bp_store_stream_t *w = nullptr;
    if (ml_error_stack *e = kStore.create(session_, log, params, flags, &w)) return e;
    *out = std::make_unique<LocalStoreStream>(w);
    return nullptr;
}

// --- Parsed stores ---------------------------------------------------------------

// A store parsed store: the BLOB store's parsed store on the session's
// transaction. The digest of its bytes is taken as they are read back:
// digested bytes [0, digested) went into the running signature (none
// before the first read-back).
class LocalParsed final : public bp::ParsedStore {
public:
    LocalParsed(bp_store_parsed_t *store, LocalSession *session) : store_(store), session_(session) {
        session_->parsed = this;
    }
    ~LocalParsed() override {
        if (session_->parsed == this) session_->parsed = nullptr;
        bp_local_parsed_destroy(store_, nullptr);
        if (running_ != nullptr) sg_destroy(running_);
    }
    ml::Error store_at_cluster(ml_log *log, const bp_parsed_blocklet *b, uint32_t cluster, bool *found) override {
        bool corrupt = false;
        ml::ErrorStackPtr e(bp_store_parsed_at_cluster(store_, log, b, cluster, false, &corrupt));
        // A copy missing from the cluster leaves the store usable: the data
        // must come again.
        if (e != nullptr && ml_error_stack_code(e.get()) == BP_ERROR_CORRUPT) {
            *found = false;
            return nullptr;
        }
        *found = e == nullptr;
        return e.release();
    }
    ml::Error store_blocklet_hash(ml_log *log, const bp_parsed_blocklet *b, uint32_t flags) override {
        bool matched = false;
        if (ml_error_stack *e = bp_store_parsed_hash(store_, log, b, flags, &matched)) return e;
        if (!matched) return ml_error_stack_create(BP_ERROR_CORRUPT, "Blocklet is not in the blockpool.");
        return nullptr;
    }
    ml::Error store_blocklet(ml_log *log, const bp_parsed_blocklet *b) override {
        return bp_store_parsed_data(store_, log, b);
    }
    ml::Error store_new_blocklet(ml_log *log, const bp_parsed_blocklet *b, bool cycle_lock) override {
        return bp_store_parsed_data_locked(store_, log, b, cycle_lock);
    }
    ml::Error flush_clusters(ml_log *log) override { return bp_store_parsed_flush_clusters(store_, log); }
    ml::Error finish(ml_log *log, const uint8_t *tag, uint64_t) override {
        return bp_store_parsed_finish(store_, log, tag);
    }
    ml::Error cancel(ml_log *log) override { return bp_store_parsed_cancel(store_, log); }
    uint64_t offset() override { return bp_store_parsed_get_offset(store_); }
    uint64_t length() override { return bp_store_parsed_get_length(store_); }
    bool done() override { return bp_store_parsed_is_done(store_); }
    void statistics(bp_statistics_operation_t *statistics) override {
        bp_store_parsed_merge_statistics(store_, statistics);
    }
    void counts(bp_store_blob_counts_t *counts) override;
    ml::Error digest(ml_log *log, uint8_t *digest, uint64_t width) override;
    bp_store_parsed_t *raw() const { return store_; }

private:
    bp_store_parsed_t *store_;
    LocalSession *session_;
    signature_t *running_ = nullptr;
    uint64_t digested_ = 0;
};

ml::Error LocalSession::create_parsed_store(ml_log *log, const bp_store_parsed_options_t *options,
                                            std::unique_ptr<bp::ParsedStore> *out) {
    out->reset();
    // The twelve option bytes are the parsed store's own.
    static_assert(sizeof(bp_store_options_t) == sizeof(bp_store_parsed_options_t));
    bp_store_options_t o;
    if (options != nullptr) memcpy(static_cast<void *>(&o), options, sizeof o);
    bp_store_parsed_t *store = nullptr;
    if (ml_error_stack *e = bp_local_parsed_create(transaction(), &o, log, &store)) return e;
    *out = std::make_unique<LocalParsed>(store, this);
    return nullptr;
}

void LocalParsed::counts(bp_store_blob_counts_t *counts) {
    bp_store_parsed_counts_t c;
    bp_store_parsed_get_counts(store_, &c);
    *counts = bp_store_blob_counts_t{};
    counts->blocklets = c.blocklets;
    counts->new_blocklets = c.new_rows;
    counts->patterns = c.pattern_rows + c.hole_rows;
    counts->metadata = c.metadata;
    counts->matched = c.blocklets - std::min(c.blocklets, c.new_rows + c.pattern_rows + c.hole_rows + c.metadata);
}

// Rows of the BLOB being stored, served a window at a time to a copy of it
// that a retrieve stream reads.
struct StoredRows {
    bp_blob_t *blob;  // the parsed store's BLOB
    uint64_t count;   // its rows when the copy was made
    uint64_t chunk;   // rows per window of the copy
};
ml_error_stack *stored_rows(void *context, uint64_t n, uint64_t *first, ml_log *log, bp_blob_blocklet_list_t *list) {
    const auto *r = static_cast<const StoredRows *>(context);
    *first = n - n % r->chunk;
    if (*first >= r->count) return nullptr;
    return bp_blob_copy_blocklets(r->blob, *first, std::min(r->chunk, r->count - *first), log, list);
}

// The digest of the BLOB being stored as a retrieve reads it: a retrieve
// stream over a copy of its header whose rows come from it, so that stored
// data is decoded, patterns filled in and metadata put back as for any
// retrieve. Only the bytes stored since the last call are read (a linear
// store's earlier bytes never change: the metadata of a blocklet lies in
// rows at or before it). The held cluster goes back to the view first,
// where the retrieve queue's readers check clusters out. The copy has no
// tree: no other stored instance is tried.
ml::Error LocalParsed::digest(ml_log *log, uint8_t *digest, uint64_t width) {
    bp_delete_context_t context;
    bp_transaction_get_delete_context(session_->transaction(), &context);
    auto *queue = static_cast<bp_retrieve_queue_t *>(bp_local_retrieve_queue(context.blockpool));
    if (queue == nullptr || context.view == nullptr)
        return bp_error_create_unsupported("5D0A4C91", "Reading back a BLOB being stored needs the retrieve queue.");
    if (running_ == nullptr) running_ = sg_create(bp_blockpool_get_signature_id(context.blockpool));
    if (width == 0 || width > sg_width(running_)) {
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "A digest of %lu bytes does not fit this Blockpool.",
                                     (unsigned long)width);
    }
    if (digested_ == UINT64_MAX)
        return ml_error_stack_create(BP_ERROR_CORRUPT, "An earlier read-back of the BLOB being stored failed.");
    bp_blob_t *blob = bp_store_parsed_get_blob(store_);
    const uint64_t length = bp_blob_header_get_length(blob->header);
    ml_error_stack *e = nullptr;
    if (length != digested_) {
        if ((e = bp_store_parsed_flush_clusters(store_, log)) != nullptr) return e;
        bp_blob_header_t *header = bp_blob_header_duplicate(blob->header);
        // The store marks a BLOB with metadata filtered only when it files it.
        if (bp_blob_header_get_metadata_blocklet_count(header) != 0)
            bp_blob_header_set_flag(log, header, BP_BLOB_FLAG_FILTERED, true);
        StoredRows rows{blob, bp_blob_header_get_blocklet_count(header), 1};
        bp_blob_t *copy = bp_blob_open_rows(context.blockpool->settings, header, stored_rows, &rows);
        rows.chunk = std::max<uint64_t>(copy->window_capacity, 1);
        context.tree = nullptr;
        bp_retrieve_stream_t *stream = nullptr;
        e = bp_retrieve_stream_open_blob(&context, queue, bp_local_session_token(session_->local()), log, copy, 0,
                                         &stream);
        if (e == nullptr) e = bp_retrieve_stream_seek(stream, log, digested_);
        std::vector<uint8_t> buffer(e == nullptr ? 1 << 20 : 0);
        uint64_t at = digested_;
        while (e == nullptr && at < length) {
            uint64_t got = 0;
            e = bp_retrieve_stream_read(stream, log, buffer.data(), std::min<uint64_t>(buffer.size(), length - at),
                                        &got);
            if (e != nullptr || got == 0) break;
            sg_block(running_, buffer.data(), got);
            at += got;
        }
        if (stream != nullptr) bp_retrieve_stream_destroy(stream);
        if (e == nullptr && at != length)
            e = ml_error_stack_create(BP_ERROR_CORRUPT, "The BLOB being stored read back %lu of its %lu bytes.",
                                      (unsigned long)at, (unsigned long)length);
        // A read-back cut short leaves the running digest behind the bytes
        // it covers: no later answer is given.
        digested_ = e == nullptr ? length : UINT64_MAX;
        if (e != nullptr) return e;
    }
    signature_t *copy = sg_copy(running_);
    uint8_t out[SG_MAX_WIDTH];
    sg_retrieve(copy, out);
    sg_destroy(copy);
    memcpy(digest, out, width);
    return nullptr;
}

// --- Tag calculator (for BNP4 stores) ---------------------------------------------

// The pool's own BLOBTag: a hash of the blocklet hashes fed as they come,
// or the sequence tag of the BLOB being stored; for Hash the client names
// the BLOB and nothing is computed here (no BLOB store calculator).
class LocalTagCalculator final : public bp::TagCalculator {
public:
    LocalTagCalculator(bp_tag_calculator_t *calculator, LocalSession *session)
        : calculator_(calculator), session_(session) {
        session_->calculator = this;
    }
    ~LocalTagCalculator() override {
        if (session_->calculator == this) session_->calculator = nullptr;
        bp_tag_calculator_destroy(calculator_);
    }
    void add_hash(const uint8_t *hash, uint64_t, uint64_t unfiltered_length, uint64_t offset) override {
        if (calculator_ != nullptr) bp_tag_calculator_add_blocklet_hash(calculator_, hash, unfiltered_length, offset);
    }
    ml::Error tag(uint8_t *tag, uint64_t tag_width) override;
    bp_tag_calculator_t *raw() const { return calculator_; }

private:
    bp_tag_calculator_t *calculator_;
    LocalSession *session_;
};

ml::Error LocalSession::create_tag_calculator(uint32_t algorithm, std::unique_ptr<bp::TagCalculator> *out) {
    out->reset();
    const bp_settings_t *settings = this->settings();
    if (int64_t(algorithm) != bp_settings_get_integer(settings, BP_SETTINGS_BLOB_TAG)) {
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "BLOB tag algorithm %u is not this Blockpool's.",
                                     algorithm);
    }
    bp_tag_calculator_t *c = nullptr;
    if (algorithm != BP_BLOB_TAG_HASH) {
        if (ml_error_stack *e = bp_tag_calculator_create(settings, nullptr, &c)) return e;
    }
    *out = std::make_unique<LocalTagCalculator>(c, this);
    return nullptr;
}

// The tag of the BLOB the session's parsed store is building: the hashes
// added in the order of their offsets, the chain completed from the stored
// rows when they did not come in order, or the next sequence tag of the
// BLOB's sub-tree.
ml::Error LocalTagCalculator::tag(uint8_t *tag, uint64_t width) {
    if (calculator_ == nullptr) {
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "BLOBTag Hash takes the tag from the client.");
    }
    if (width != bp_tag_calculator_get_width(calculator_)) return tag_width_error(width);
    if (session_->parsed == nullptr) {
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "No BLOB is being stored to tag.");
    }
    return bp_tag_calculator_finish(calculator_, session_->parsed->raw(), nullptr, tag);
}

// --- Stitch master -------------------------------------------------------------

// The stitch master of a BNP4 receiving session with the transaction's
// store parts it works through and the opener of its sources (nested
// parsed retrieves of this pool). No stitch is deferred: the peer sends the
// blocklets that follow a stitch as soon as it has the reply, and they are
// stored at the parsed store's offset, which a deferred stitch would leave
// behind. Nor does the menu server flush the master before it tags.
class LocalStitch final : public bp::StitchMaster {
public:
    explicit LocalStitch(LocalSession *session) : session_(session) {}
    ~LocalStitch() override {
        if (master_ != nullptr) bp_stitch_master_destroy(master_, nullptr);
    }
    // Makes the master; an error leaves the object without one, to be
    // destroyed.
    ml_error_stack *start() {
        bp_transaction_get_delete_context(session_->transaction(), &context_);
        opener_ = bp_source_blob_opener_t{&context_, bp_blockpool_get_retrieve_queue(context_.blockpool),
                                          bp_local_session_token(session_->local())};
        if (context_.tree == nullptr || opener_.queue == nullptr)
            return bp_error_create_unsupported("3C7B1E05",
                                               "BLOB stitching needs an open BLOB tree and retrieve queue.");
        const bp_settings_t *settings = bp_blockpool_get_settings(context_.blockpool);
        return bp_stitch_master_create(
            &context_, bp_source_blob_open, &opener_, 0,
            uint64_t(bp_settings_get_integer(settings, BP_SETTINGS_DEFERRED_BLOB_STITCH_SOURCES)), &master_);
    }
    ml::Error stitch(bp::ParsedStore &store, ml_log *log, const uint8_t *source_tag, uint64_t tag_width, uint32_t flags,
                     uint64_t offset, uint64_t length, uint64_t *written, uint32_t *flag) override;
    void cancel(ml_log *log) override { bp_stitch_master_cancel(master_, log); }
    // The pair the summary prints as R and S: blocklets read back, blocklets
    // written.
    void counters(uint64_t *read_back, uint64_t *written) override {
        bp_stitch_master_get_counters(master_, read_back, written);
    }

private:
    bp_delete_context_t context_;
    bp_source_blob_opener_t opener_;
    LocalSession *session_;
    bp_stitch_master_t *master_ = nullptr;
};

ml::Error LocalSession::create_stitch_master(ml_log *, std::unique_ptr<bp::StitchMaster> *out) {
    out->reset();
    auto st = std::make_unique<LocalStitch>(this);
    if (ml_error_stack *e = st->start()) return e;
    *out = std::move(st);
    return nullptr;
}

// Writes the range at the parsed store's offset, feeding the session's tag
// calculator; the open source is let go again (the store has no flush
// before the master's end). A parsed store of another store is refused.
ml::Error LocalStitch::stitch(bp::ParsedStore &store, ml_log *log, const uint8_t *tag, uint64_t width, uint32_t flags,
                              uint64_t offset, uint64_t length, uint64_t *written, uint32_t *flag) {
    *written = 0;
    *flag = 0;
    auto *parsed = dynamic_cast<LocalParsed *>(&store);
    if (parsed == nullptr)
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "The parsed store is not this store's.");
    if (width != master_->tag_width) return tag_width_error(width);
    if (master_->errored || master_->cancelled) {
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "The BLOB stitcher was stopped by an earlier error.");
    }
    const bp_stitch_target_t target = bp_stitch_master_store_target(parsed->raw());
    bp_tag_calculator_t *calculator = session_->calculator != nullptr ? session_->calculator->raw() : nullptr;
    bool corrupt = false;
    ml_error_stack *e = bp_stitch_master_write_from_blob(master_, &target, calculator, log, tag, (flags & 1) != 0,
                                                         offset, length, written, &corrupt);
    if (e == nullptr) e = bp_stitch_master_flush(master_, &target, calculator, log);
    *flag = corrupt ? 1 : 0;
    return e;
}

// --- BLOB budget ------------------------------------------------------------------

class LocalBudget final : public bp::BlobBudget {
public:
    explicit LocalBudget(bp_blob_budget_t *budget) : budget_(budget) {}
    ~LocalBudget() override { bp_blob_budget_destroy(budget_); }
    void count_header_write(uint32_t cluster) override { bp_blob_budget_note_header_write(budget_, cluster); }
    void credit(uint64_t length) override { bp_blob_budget_add_bytes(budget_, length); }
    bp_blob_budget_t *raw() const { return budget_; }

private:
    bp_blob_budget_t *budget_;
};

ml::Error LocalSession::create_blob_budget(std::unique_ptr<bp::BlobBudget> *out) {
    *out = std::make_unique<LocalBudget>(bp_blob_budget_create(settings()));
    return nullptr;
}

// --- Blocklet matcher and cluster views -----------------------------------------------

bp_cluster_view_t *LocalClusterView::view() {
    return static_cast<bp_cluster_view_t *>(bp_transaction_get_cluster_view(session_->transaction()));
}

// Another store's budget counts as none.
ml::Error LocalClusterView::match(ml_log *log, bp::BlobBudget *budget, const uint8_t *hash, uint64_t hash_width,
                                  uint64_t length, uint32_t options, uint32_t, uint32_t *last_cluster,
                                  bp::Cluster **cluster, uint32_t *slot, bool *found, bool *unusable,
                                  bool *budget_limited) {
    *cluster = nullptr;
    *slot = 0;
    *found = *unusable = *budget_limited = false;
    bp_blockpool_t *pool = session_->pool();
    if (hash_width != bp_blockpool_get_hash_width(pool)) {
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT,
                                     "A blocklet hash of %lu bytes does not fit this Blockpool.",
                                     (unsigned long)hash_width);
    }
    auto *own = dynamic_cast<LocalBudget *>(budget);
    bp_blob_budget_t *b = own != nullptr ? own->raw() : nullptr;
    const bp_blocklet_matcher_context_t context{bp_blockpool_get_index(pool), bp_blockpool_get_statistics(pool),
                                                hash_width};
    bp_cluster_view_t *v = view();
    // The candidates: the store options are the matcher's candidate flags.
    uint32_t flags =
        options & (BP_MATCH_LAST_CLUSTER | BP_MATCH_INDEX_MEMORY | BP_MATCH_CACHED_CLUSTERS | BP_MATCH_INDEX_DISK);
    bp_cluster_t *held = nullptr;
    if ((flags & BP_MATCH_LAST_CLUSTER) != 0 && *last_cluster != 0) {
        // The hint is only a hint.
        if (ml::ErrorStackPtr(bp_cluster_view_get_cluster(v, log, *last_cluster, 0, &held)) != nullptr) held = nullptr;
    }
    if (held == nullptr) flags &= ~uint32_t(BP_MATCH_LAST_CLUSTER);
    std::vector<uint32_t> scratch;
    int32_t at = -1;
    bool matched = false, collision = false, no_cluster = false;
    ml_error_stack *e = bp_blocklet_matcher_match_hash(&context, v, log, b, &scratch, hash, length, flags, false, &held,
                                                       &at, &matched, &collision, &no_cluster);
    if (held != nullptr) *last_cluster = bp_cluster_get_number(held);
    if (e == nullptr && matched && at >= 0) {
        *cluster = new LocalCluster(this, held);
        *slot = uint32_t(at);
        *found = true;
        return nullptr;
    }
    if (held != nullptr) e = ml_error_stack_keep_first(e, bp_cluster_view_put_cluster(v, held, 0));
    return e;
}

ml::Error LocalClusterView::check_out(ml_log *log, uint32_t number, uint32_t flags, bp::Cluster **cluster) {
    *cluster = nullptr;
    bp_cluster_t *c = nullptr;
    ml_error_stack *e = bp_cluster_view_get_cluster(view(), log, number, flags, &c);
    if (c != nullptr) *cluster = new LocalCluster(this, c);
    return e;
}

// Only a cluster this view checked out goes back here; another view's (or
// another store's) is refused and left as it is.
ml::Error LocalClusterView::put_back(bp::Cluster *cluster, uint32_t flags) {
    auto *own = dynamic_cast<LocalCluster *>(cluster);
    if (own == nullptr || own->view() != this)
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "The cluster was not checked out of this view.");
    ml_error_stack *e = bp_cluster_view_put_cluster(view(), own->raw(), flags);
    delete own;
    return e;
}

// --- Server-host files ----------------------------------------------------------------

// The local session's file store and retrieve over the file the server half
// opened (bp::file_spec_of).
ml::Error LocalSession::retrieve_to_file(ml_log *log, const uint8_t *tag, uint64_t tag_width,
                                         const bp_store_local_file_t *file, bool random, uint64_t offset,
                                         uint64_t count, bool check, ml_observe *observe) {
    const bp_file_spec_t spec = bp::file_spec_of(file);
    if (random) return bp_local_retrieve_file_range(session_, log, tag, tag_width, &spec, offset, count, observe);
    return bp_local_retrieve_file(session_, log, tag, tag_width, &spec, check, observe);
}

ml::Error LocalSession::store_from_file(ml_log *log, const bp_store_local_file_t *file,
                                        const bp_blob_store_params_t *params, const bp_blob_store_flags_t *flags,
                                        uint8_t *tag, uint64_t width, bp_statistics_operation_t *operation,
                                        ml_observe *) {
    if (width != tag_width())
        return ml_error_stack_create(BP_ERROR_TAG_LENGTH, "The tag buffer does not fit the session's tags.");
    const bp_file_spec_t spec = bp::file_spec_of(file);
    uint64_t stored = 0;
    return bp_local_store_file(session_, log, &spec, params, flags, tag, &stored, operation);
}

// --- Parsed retrieves ----------------------------------------------------

// A parsed retrieve of the session's pool: the BLOB store's, holding one
// shared-read operation of the session's transaction until destroyed, its
// blocklets read through the pool's retrieve queue.
class LocalParsedRetrieve final : public bp::ParsedRetrieve {
public:
    explicit LocalParsedRetrieve(bp_retrieve_parsed_t *parsed)
        : parsed_(parsed), batch_(array_create(sizeof(bp_parsed_blocklet))) {}
    ~LocalParsedRetrieve() override {
        array_destroy(batch_);
        bp_retrieve_parsed_destroy(parsed_);
    }
    uint64_t blocklet_count() override { return bp_retrieve_parsed_get_blocklet_count(parsed_); }
    uint64_t length() override { return bp_retrieve_parsed_get_length(parsed_); }
    bool has_flag(uint32_t flag) override { return bp_retrieve_parsed_test_blob_flag(parsed_, flag); }
    ml::Error collect(ml_log *log, uint64_t count, std::vector<bp_parsed_blocklet> *out) override {
        out->clear();
        ml_error_stack *e = bp_retrieve_parsed_collect_blocklets(parsed_, count, batch_, log);
        const auto *b = static_cast<const bp_parsed_blocklet *>(array_get_data(batch_));
        if (array_get_length(batch_) != 0) out->assign(b, b + array_get_length(batch_));
        return e;
    }
    ml::Error read(ml_log *log, uint8_t *buffer, uint64_t room, bp_parsed_blocklet *blocklets, uint64_t count,
                   uint64_t *read) override {
        *read = 0;
        bp_retrieve_parsed_job_t job;
        ml_error_stack *e = bp_retrieve_parsed_start_job(parsed_, buffer, room, blocklets, count, ~0ull, &job);
        if (e != nullptr || job.job == 0) return e;
        return bp_retrieve_parsed_finish_job(parsed_, &job, log, read);
    }

private:
    bp_retrieve_parsed_t *parsed_;
    array *batch_;
};

ml::Error LocalSession::open_parsed_retrieve(ml_log *log, const uint8_t *tag, uint64_t tag_width, bool patterns,
                                             std::unique_ptr<bp::ParsedRetrieve> *out, bool *partial) {
    out->reset();
    *partial = false;
    bp_transaction_t *t = transaction();
    if (t == nullptr) return bp_local_blob_no_store();
    bp_delete_context_t context;
    bp_transaction_get_delete_context(t, &context);
    context.start_operation = [](void *x, ml_log *l) {
        return bp_local_blob_start_read(static_cast<bp_transaction_t *>(x), l);
    };
    auto *queue = static_cast<bp_retrieve_queue_t *>(bp_local_retrieve_queue(context.blockpool));
    if (context.tree == nullptr || context.view == nullptr || queue == nullptr) return bp_local_blob_no_store();
    bp_retrieve_parsed_t *parsed = nullptr;
    ml_error_stack *e = bp_retrieve_parsed_create(&context, queue, bp_local_session_token(session_), tag, tag_width,
                                                  ~0ull, patterns, &parsed, log);
    *partial = bp_blob_tree_has_unavailable_sub_trees(context.tree);
    if (parsed != nullptr) *out = std::make_unique<LocalParsedRetrieve>(parsed);
    return e;
}

}  // namespace

namespace bp {

LocalStore::LocalStore() { bp_local_components_install(); }

ml::Error LocalStore::open(const char *directory, uint32_t recovery_mode, ml_log *log,
                           std::unique_ptr<PoolHandle> *handle) {
    handle->reset();
    SharedPool *pool = nullptr;
    if (ml_error_stack *e = open_shared(directory, recovery_mode, log, &pool)) return e;
    // A shared pool whose reopen failed answers that failure here too.
    if (ml_error_stack *e = check_open(pool, log)) {
        ml::ErrorStackPtr closed(close_shared(pool, log, nullptr));
        return e;
    }
    *handle = std::make_unique<LocalPoolHandle>(pool, log);
    return nullptr;
}

void LocalStore::set_reopen_pause(uint64_t milliseconds) { g_reopen_pause_ms.store(milliseconds); }
void LocalStore::set_reopen_hold(uint64_t milliseconds) { g_reopen_hold_ms.store(milliseconds); }
uint64_t LocalStore::reopen_hold() { return g_reopen_hold_ms.load(); }
void LocalStore::set_reopen_wait(uint64_t milliseconds) { g_reopen_wait_ms.store(milliseconds); }
uint64_t LocalStore::reopen_pause() { return g_reopen_pause_ms.load(); }

ml_error_stack *LocalStore::ensure_pool(const char *directory, const bp_settings_t *settings, ml_log *log,
                                        bool *created) {
    *created = false;
    bp_local_components_install();  // the components make their files with the pool
    bp_blockpool_t *probe = bp_blockpool_create(directory);
    struct stat st {};
    const bool present = stat(bp_blockpool_get_settings_file(probe), &st) == 0;
    bp_blockpool_destroy(probe);
    if (present) return nullptr;
    if (ml_error_stack *e = bp_blockpool_create_new(directory, settings, log)) return e;
    *created = true;
    return nullptr;
}

bp_file_spec_t file_spec_of(const bp_store_local_file_t *file) {
    bp_file_spec_t spec{};
    spec.path = file->path;
    spec.opened = file->opened;
    spec.file_offset = file->file_offset;
    spec.length = file->length;
    spec.block_size = file->block_size;
    spec.direct_io = file->direct_io;
    spec.sockets_allowed = file->non_regular_allowed;
    spec.truncate = file->truncate;
    return spec;
}

bool LocalStore::fenced(const char *directory) {
    if (directory == nullptr) return false;
    std::lock_guard<std::mutex> hold(g_open_mutex);
    auto it = g_open.find(directory);
    if (it == g_open.end()) return false;
    SharedPool *x = it->second;
    std::lock_guard<std::mutex> guard(x->mutex);
    // No pool open: its reopen failed, and the next start tries again. One
    // open read-only is opened again too, once no one uses it.
    return !x->reopening && (x->pool == nullptr || to_reopen(x->pool.get()));
}

bp_local_session_t *LocalStore::local_session(StoreSession *session) {
    auto *x = dynamic_cast<LocalSession *>(session != nullptr ? session->underlying() : nullptr);
    return x != nullptr ? x->local() : nullptr;
}

}  // namespace bp

