// Cluster header log: the space accounting between tail and head, the
// writing of a batch at the tail behind the flush guard, roll-over with its
// optional dump file, and the append that mixes rewrites of live entries
// from the head with new headers by the low-space grade.
//
// A batch is written in one vectored write with the mutex released; the
// append-in-progress mark and the locked-cluster set keep the positions
// consistent meanwhile. The tail, the time stamps and the states move only
// for the records the index accepted after a successful write.
#include "blockpool/store/cluster/bp_cluster_header_log.h"

#include <errno.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <chrono>

#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_blocklets.h"
#include "blockpool/store/cluster/bp_cluster_header_log_internal.h"
#include "blockpool/store/cluster/bp_cluster_internal.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/core/bp_wrapper.h"
#include "blockpool/store/base/bp_disk_array_wrap.h"
#include "common/containers/file.h"
#include "common/disk/ml_array_file.h"
#include "common/disk/ml_disk_array.h"
#include "common/disk/ml_fence.h"
#include "common/runtime/condition.h"
#include "common/runtime/filetype.h"
#include "common/runtime/misc.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_failure_point.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_mutex.h"

using bp_cluster_internal::LOG_DEBUG;
using bp_cluster_internal::LOG_NOTICE;
using bp_cluster_internal::LOG_WARNING;

namespace bp_chl {

namespace {
// Read from the steady clock, so a change of the wall clock neither hides a long wait nor fakes
// one.
uint64_t now_ms() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}
}  // namespace

// The time starts at construction, so one Waiter has to serve all rounds of the same wait; a new
// one per round would never reach the warning.
Waiter::Waiter(ml_log *log, const char *what) : log_(log), what_(what), start_(now_ms()) {}

// One bounded wait on the condition. The caller holds the mutex and tests its own condition again
// after every round, since a timeout and a broadcast look the same here. The bound also lets the
// warning appear when nobody signals at all; it is logged once per Waiter.
void Waiter::round(condition *c) {
    condition_timed_wait(c, WAIT_ROUND_MS);
    if (!warned_ && now_ms() - start_ >= WAIT_WARN_MS) {
        warned_ = true;
        BP_CLUSTER_LOG(log_, LOG_WARNING, "The cluster header log has waited over a minute for %s.", what_);
    }
}

// Statistics are optional: a log opened without them counts nothing.
void add_stat(bp_cluster_header_log_t *chl, ml_log *log, uint32_t n, int64_t amount) {
    if (chl->statistics != nullptr) bp_statistics_add(chl->statistics, log, n, amount);
}

// An injected failure of the log's write or sync (call): told to the fences
// as the file layer tells a real one, so that it fences what holds the log.
ml_error_stack *failure(const bp_cluster_header_log_t *chl, const char *point, const char *call) {
    uint64_t value = 0;
    // An unset failure point costs only this test and leaves the real call to go ahead.
    if (!ml_failure_point_is_set(&value, point)) return nullptr;
    ml_fence_failed((chl->directory + "cluster_headers").c_str(), call, EIO);
    return ml_error_stack_create(BP_ERROR_IO, "Injected failure at %s.", point);
}

// Free slots from the tail up to the head, the oldest live entry. With capacity 100, tail 80 and
// head 30 give 100 + 30 - 80 = 50; tail 30 and head 80 give 50 as well. Head equal to tail means
// full, not empty: a log without live entries has no head, and then the whole capacity is free.
uint64_t available(const bp_cluster_header_log_t *chl) {
    uint64_t a;
    if (chl->head == BP_CLUSTER_HEADER_LOG_NONE) {
        a = chl->capacity;
    } else if (chl->head >= chl->tail) {
        a = chl->head - chl->tail;
    } else {
        a = chl->capacity + chl->head - chl->tail;
    }
    if (a > 0xFFFFFFFFull) ML_FAIL("Available space is too big.");
    return a;
}

// The part of the free space one write can use without wrapping. With capacity 100, tail 90 and
// head 30, 40 slots are free but only 10 lie before the end. The callers run roll_over first,
// because a tail still standing at the capacity fails the check here.
uint64_t contiguous_space(const bp_cluster_header_log_t *chl) {
    uint64_t a = available(chl);
    if (a == 0) ML_FAIL("No space to append log entries.");
    if (chl->tail >= chl->capacity) ML_FAIL("Tail past the end.");
    return std::min(a, chl->capacity - chl->tail);
}

// Without a head the answer is yes for every n, even one above the capacity.
bool has_space(const bp_cluster_header_log_t *chl, uint64_t n) {
    return chl->head == BP_CLUSTER_HEADER_LOG_NONE || available(chl) >= n;
}
bool in_low_space(const bp_cluster_header_log_t *chl) { return !has_space(chl, chl->low_threshold); }
// Critical means that at most critical_threshold slots are free. The one is added in 64 bits so
// that the largest threshold does not wrap to zero.
bool in_critical_space(const bp_cluster_header_log_t *chl) {
    return !has_space(chl, uint64_t(chl->critical_threshold) + 1);
}

// Rewrites wanted per 100 new records; the figure doubles with each grade the free space has sunk
// between the two thresholds. With low 100, critical 20, 4 grades and a ratio of 50, 60 free slots
// give grade (100 - 60) * 4 / 80 = 2 and so 50 << 2 = 200, two rewrites for each new record. The
// span must not be zero, so the low threshold has to lie above the critical one.
uint32_t rewrite_percent(const bp_cluster_header_log_t *chl) {
    if (!in_low_space(chl)) ML_FAIL("The cluster header log shall be in low space.");
    uint64_t a = available(chl);
    uint64_t span = chl->low_threshold - chl->critical_threshold;
    uint64_t grade = (uint64_t(chl->low_threshold) - std::min<uint64_t>(a, chl->low_threshold)) * chl->grades / span;
    // A shift by 64 or more is undefined, hence the remainder.
    return uint32_t(uint64_t(chl->rewrite_ratio) << (grade % 64));
}

// Slots new records may take while the critical reserve stays whole. The reserve is kept for
// rewrites, which need room at the tail before they can free any at the head. The caller must have
// left critical space first.
uint64_t space_above_critical(const bp_cluster_header_log_t *chl) {
    uint64_t a = available(chl);
    if (a <= chl->critical_threshold) ML_FAIL("No space left in cluster header log.");
    return a - chl->critical_threshold;
}

// Finds the live entry the head should stand on, searching from start itself. Without a head the
// search begins at the tail, where the oldest entries of a wrapped log lie. A start past the last
// slot ever written goes round to slot 0.
uint64_t next_valid_offset(bp_cluster_header_log_t *chl, uint64_t start) {
    if (start == BP_CLUSTER_HEADER_LOG_NONE) start = chl->tail;
    if (start >= chl->log_count) start = 0;
    uint32_t s = bp_cluster_header_index_next_valid(chl->index, start);
    return s;
}

// The head stays put while its entry is still the newest of its cluster; otherwise it passes over
// the stale slots, and that is what frees space. It has to run after the index has taken the new
// positions.
void advance_head(bp_cluster_header_log_t *chl) {
    uint64_t h = next_valid_offset(chl, chl->head);
    if (h > 0xFFFFFFFFull) ML_FAIL("Next valid cluster offset is too big.");
    chl->head = h;
}

// Raises the capacity to hold the live clusters at the configured percentage plus the low-space
// reserve. A ratio of 150 with 200 clusters asks for 300 entries, or the configured minimum if
// that is larger, plus low_threshold. The capacity never shrinks here, so the tail and the slots
// already written stay inside it.
void update_capacity(bp_cluster_header_log_t *chl, uint32_t new_clusters) {
    int64_t r = bp_settings_get_integer(chl->settings, BP_SETTINGS_CLUSTER_HEADER_RATIO);
    if (r < 100) ML_FAIL("Cluster header log ratio is too small to fit all cluster headers.");
    // The new clusters are not in the index yet, so the caller passes their number.
    uint32_t live = bp_cluster_header_index_get_cluster_count(chl->index) + new_clusters;
    uint64_t need = uint64_t(r) * live / 100;
    uint64_t minimum =
        uint64_t(bp_settings_get_integer(chl->settings, BP_SETTINGS_CLUSTER_HEADER_MINIMUM_CAPACITY)) / chl->entry_length;
    uint64_t target = std::max(need, minimum) + chl->low_threshold;
    if (target > 0xFFFFFFFFull) ML_FAIL("Cluster header log is too large for 4 byte offsets.");
    uint64_t c = std::max({chl->capacity, chl->log_count, target});
    if (c < chl->log_count) ML_FAIL("Calculated max_entry_count is too small.");
    chl->capacity = c;
}

// The time stamp stored is the last one used, not the next. A tail that has just reached the
// capacity is stored as it is; roll_over turns it to 0 only before the next write.
void set_states(bp_cluster_header_log_t *chl) {
    bp_states_set(chl->states, BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, int64_t(chl->tail));
    bp_states_set(chl->states, BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP, int64_t(chl->next_time_stamp - 1));
}

// Turns a tail that has reached the capacity back to slot 0. It must come right before the space
// is measured: if update_capacity has raised the capacity since the last write, the tail is no
// longer at the end and the log grows instead of wrapping. The dump is a side product, and its
// failures are logged and dropped so that they cannot fail an append.
void roll_over(bp_cluster_header_log_t *chl, ml_log *log) {
    if (chl->tail > chl->capacity) ML_FAIL("Tail offset has gone too far.");
    if (chl->tail != chl->capacity) return;
    chl->tail = 0;
    BP_CLUSTER_LOG(log, LOG_DEBUG, "Cluster header log has rolled over.");
    add_stat(chl, log, STAT_CLUSTER_HEADER_LOG_ROLLOVER_COUNT, 1);
    if (!chl->dump_on_roll_over) return;
    bool exists = false;
    ml_error_stack *e = bp_wrap_path_exists(chl->statistics, log, chl->dump_directory.c_str(), &exists);
    if (e == nullptr && !exists) {
        e = bp_wrap_create_path(chl->statistics, log, true, chl->dump_directory.c_str(), FT_DIRECTORY);
        if (e == nullptr)
            BP_CLUSTER_LOG(log, LOG_NOTICE,
                           "The directory \"%s.\" is created for dumping the cluster header log every time it "
                           "rolls over.",
                           chl->dump_directory.c_str());
    }
    if (e != nullptr) {
        ml_error_stack_destroy(e);
        BP_CLUSTER_LOG(log, LOG_WARNING, "Failed to check cluster header log roll over dump directory. Ignored.");
        return;
    }
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm t;
    localtime_r(&tv.tv_sec, &t);
    char stamp[64];
    // Local time down to the millisecond in 17 digits, each field at fixed width, so that names
    // sort by time.
    snprintf(stamp, sizeof stamp, "%04u%02u%02u%02u%02u%02u%03u", unsigned(t.tm_year + 1900), unsigned(t.tm_mon + 1),
             unsigned(t.tm_mday), unsigned(t.tm_hour), unsigned(t.tm_min), unsigned(t.tm_sec),
             unsigned(tv.tv_usec / 1000));
    std::string path = chl->dump_directory + "cluster_header_log_dump" + stamp + ".txt";
    ml_file_handle *f = nullptr;
    e = bp_wrap_file_open(chl->statistics, log, true, path.c_str(), FILE_WRONLY | FILE_CREATE | FILE_TRUNC | FILE_TEXT, &f);
    if (e == nullptr) e = bp_wrap_file_close(chl->statistics, log, true, f);
    if (e != nullptr) {
        ml_error_stack_destroy(e);
        BP_CLUSTER_LOG(log, LOG_WARNING, "Failed to dump cluster header log when it rolls over. Ignored.");
    }
}

// Locks the clusters in order and stops at the first one already held. The result is the length of
// the prefix passed, which the caller gives to unlock_clusters to undo a partial lock: for {5, 0,
// 9} with 9 held it is 2. Zeros count as passed but are not locked. A cluster listed twice would
// stop at its own lock, so the list must hold distinct numbers.
uint64_t try_lock_clusters(bp_cluster_header_log_t *chl, const uint32_t *clusters, uint64_t n) {
    uint64_t i = 0;
    for (; i < n; i++) {
        if (clusters[i] == 0) continue;
        if (!chl->locked.insert(clusters[i]).second) break;
    }
    return i;
}

void unlock_clusters(bp_cluster_header_log_t *chl, const uint32_t *clusters, uint64_t n) {
    for (uint64_t i = 0; i < n; i++)
        if (clusters[i] != 0) chl->locked.erase(clusters[i]);
    // All waiters share one condition whatever cluster they want, so waking a single one could
    // pick a thread that still cannot go on.
    condition_broadcast(chl->changed);
}

namespace {

// The refusal of a write or flush once a flush failed; NULL before. The
// mutex is held.
ml_error_stack *refusal(const bp_cluster_header_log_t *chl) {
    if (chl->failure.empty()) return nullptr;
    ml_error_stack *e = ml_fence_refusal(chl->failure.c_str(), 0);
    // Later callers get the code of the first failed flush, so they can still tell what kind of
    // error it was.
    ml_error_stack_set_code(e, chl->failure_code);
    return e;
}

// Keeps the first failed flush; returns e. The mutex is held.
ml_error_stack *keep(bp_cluster_header_log_t *chl, ml_error_stack *e) {
    // A refusal from below is already kept by the file or its fence.
    if (e != nullptr && chl->failure.empty() && !ml_fence_is_refusal(e)) {
        // Once set, this text makes refusal turn down each later flush and each non-empty write of
        // this log.
        chl->failure = ml_error_stack_text(e, 1);
        chl->failure_code = ml_error_stack_code(e);
    }
    return e;
}

}  // namespace

// The guard moves to the head sampled before the flush only when the flush
// succeeded and nothing failed before it (a failed flush's pages may never
// reach the disk: a later flush proves nothing about them).
ml_error_stack *flush_disk(bp_cluster_header_log_t *chl, ml_log *) {
    if (ml_error_stack *e = refusal(chl)) return e;
    // Taken before the mutex is released: the head may move on during the sync because of newer
    // copies that this sync does not cover.
    uint64_t sampled = chl->head;
    ml_mutex_unlock(chl->mutex);
    ml_error_stack *e = failure(chl, "CLUSTER_HEADER_LOG_SYNC", "fdatasync");
    if (e == nullptr) e = bp_buffered_disk_array_flush(chl->buffered);
    ml_mutex_lock(chl->mutex);
    keep(chl, e);
    // Another thread's flush may have failed while the mutex was free, so success of this one
    // alone is not enough to move the guard.
    if (e == nullptr && chl->failure.empty()) chl->guard = sampled;
    // A flush that worked still reports the failure another thread kept meanwhile.
    if (e == nullptr) e = refusal(chl);
    return e;
}

namespace {

// x within the circular range start..end, both ends included.
bool in_range(uint64_t x, uint64_t start, uint64_t end) {
    // A range whose start is above its end wraps: 90..10 holds 95 and 5 but not 50.
    if (start <= end) return x >= start && x <= end;
    return x >= start || x <= end;
}

}  // namespace

// Writes the rewrites and then the new records to consecutive slots from the tail. The mutex is
// held on entry and on return but released during the disk work, so only one append may be under
// way. The caller must have rolled the tail over and kept the batch within the contiguous space.
// Rewrites go first so that a new record of the same cluster gets the higher slot and time stamp
// and stays the newest.
ml_error_stack *write_entries(bp_cluster_header_log_t *chl, ml_log *log, bool lock_clusters,
                              bp_cluster_header_log_record_t *rw, uint64_t nr, bp_cluster_header_log_record_t *fresh,
                              uint64_t nn) {
    // Measured before anything moves; it is compared with the records written once the tail has
    // advanced.
    const uint64_t a = available(chl);
    const uint64_t total = nr + nn;
    if (total == 0) return nullptr;
    if (ml_error_stack *e = refusal(chl)) {
        ml_error_stack_push(e, "Error writing cluster header log.");
        return e;
    }
    if (chl->tail + total > chl->capacity) ML_FAIL("CHL shall not write past the end of the log.");
    // Counted before the write, so a batch that fails is in the figures too.
    add_stat(chl, log, STAT_CLUSTER_HEADER_WRITE_COUNT, int64_t(total));
    add_stat(chl, log, STAT_CLUSTER_HEADER_REWRITE_COUNT, int64_t(nr));
    if (total > 1) {
        add_stat(chl, log, STAT_CLUSTER_HEADER_RUN_WRITE_COUNT, 1);
        add_stat(chl, log, STAT_CLUSTER_HEADER_RUN_WRITE_LENGTH, int64_t(total));
    }
    // Slots from the guard on may hold entries whose newer copies are not yet known to be on the
    // disk, so the tail may reach the guard but not pass it. With tail 3 and guard 5, two records
    // fit; four would end at 7, outside 3..5, and force a flush that moves the guard up to the
    // present head.
    if (chl->guard != BP_CLUSTER_HEADER_LOG_NONE && !in_range(chl->tail + total, chl->tail, chl->guard)) {
        add_stat(chl, log, STAT_CLUSTER_HEADER_LOG_GUARD_COUNT, 1);
        ml_error_stack *e = flush_disk(chl, log);
        if (e != nullptr) {
            ml_error_stack_push(e, "Error writing cluster header log.");
            return e;
        }
        if (chl->guard != BP_CLUSTER_HEADER_LOG_NONE && !in_range(chl->tail + total, chl->tail, chl->guard))
            ML_FAIL("Cluster header guard still active after flush.");
    }
    std::vector<uint32_t> clusters;
    if (lock_clusters) {
        clusters.reserve(total);
        // A rewrite and a new record may name the same cluster. Each number is kept once, because
        // try_lock_clusters would stop at the second copy in every round and the loop would never
        // end.
        std::unordered_set<uint32_t> seen;
        for (uint64_t i = 0; i < total; i++) {
            uint32_t c = i < nr ? rw[i].cluster : fresh[i - nr].cluster;
            if (seen.insert(c).second) clusters.push_back(c);
        }
        Waiter waiter(log, "log entries of clusters another thread reads");
        for (;;) {
            uint64_t in = try_lock_clusters(chl, clusters.data(), clusters.size());
            if (in == clusters.size()) break;
            // What was locked is given back before waiting, so no thread holds some clusters while
            // it waits for others and two of them cannot block each other.
            unlock_clusters(chl, clusters.data(), in);
            waiter.round(chl->changed);
        }
    }
    // Copies for use without the mutex. The append mark keeps other appends from moving the real
    // ones meanwhile.
    const uint64_t tail = chl->tail, stamp = chl->next_time_stamp;
    // True when the batch goes beyond the highest slot written so far, as on the first pass
    // through the log or after the capacity was raised.
    const bool grows = tail + total > chl->log_count;
    ml_mutex_unlock(chl->mutex);
    std::vector<ml_array_file_vector> v(total);
    for (uint64_t i = 0; i < total; i++) {
        bp_cluster_header_log_record_t &r = i < nr ? rw[i] : fresh[i - nr];
        if (r.cluster == 0) ML_FAIL("Invalid cluster number.");
        bp_cluster_log_header_t h;
        // Slots and time stamps run in step: with tail 40 and next stamp 500, the third record
        // gets slot 42 and stamp 502. They are known only now, which is why the header goes into
        // the entry here and not when the entry was made.
        h.slot = tail + i;
        h.time_stamp = stamp + i;
        h.cluster = r.cluster;
        h.rewrite_count = r.rewrite_count;
        h.flags = r.flags;
        bp_cluster_header_log_header_write(h, r.entry);
        v[i].buffer = r.entry;
        v[i].blocks = 1;
    }
    ml_error_stack *e = failure(chl, "CLUSTER_HEADER_LOG_WRITE", "pwrite");
    uint64_t grown = 0;
    if (e == nullptr) {
        std::unique_lock<std::shared_mutex> alone(chl->io, std::defer_lock);
        std::shared_lock<std::shared_mutex> shared(chl->io, std::defer_lock);
        // Writes that go past the log's known end hold the io lock alone, while overwrites of
        // existing slots share it.
        if (grows) {
            alone.lock();
        } else {
            shared.lock();
        }
        e = bp_buffered_disk_array_write_block_vector(chl->statistics, log, chl->buffered, 0, tail, v.data(),
                                                      uint32_t(total), &grown);
    }
    // Counted before the error is looked at, since a failed write may still have made the files
    // longer.
    if (grown != 0) add_stat(chl, log, STAT_DISK, int64_t(grown));
    ml_mutex_lock(chl->mutex);
    // Comes before the error check so that a failed write does not leave its clusters locked.
    if (lock_clusters) unlock_clusters(chl, clusters.data(), clusters.size());
    // Nothing has moved yet: the next attempt uses the same slots and time stamps again.
    if (e != nullptr) {
        ml_error_stack_push(e, "Error writing cluster header log.");
        return e;
    }
    uint64_t new_tail = tail;
    std::vector<bp_cluster_header_index_add_t> el(total);
    for (uint64_t i = 0; i < total; i++) {
        const bp_cluster_header_log_record_t &r = i < nr ? rw[i] : fresh[i - nr];
        el[i].cluster = r.cluster;
        el[i].type = BP_CLUSTER_HEADER_RECORD_NORMAL;
        el[i].rewrite_count = r.rewrite_count;
        el[i].flags = r.flags;
    }
    // The rewrites and the new records are indexed separately, so that an error in the second part
    // keeps the first. With tail 10, 3 rewrites and 2 refused new records, the tail goes to 13 and
    // the error is still returned; slots 13 and 14 are simply written again later.
    if (nr > 0) {
        e = bp_cluster_header_index_add(chl->index, log, el.data(), uint32_t(nr), tail);
        if (e == nullptr) new_tail += nr;
    }
    if (e == nullptr && nn > 0) {
        e = bp_cluster_header_index_add(chl->index, log, el.data() + nr, uint32_t(nn), tail + nr);
        if (e == nullptr) new_tail += nn;
    }
    if (new_tail != tail) {
        chl->next_time_stamp += new_tail - tail;
        chl->tail = new_tail;
        chl->log_count = std::max(chl->log_count, chl->tail);
        // A batch longer than the free space has run over the head, so the search for the oldest
        // entry starts again at the new tail.
        if (a < new_tail - tail) chl->head = chl->tail;
        // The index now points to the new copies, so the old ones at the head count as stale and
        // can be passed.
        advance_head(chl);
        set_states(chl);
    }
    if (e != nullptr) ml_error_stack_push(e, "Error writing cluster header log.");
    return e;
}

}  // namespace bp_chl

using namespace bp_chl;

// One log slot is one serialised cluster header, so the length follows from the settings and
// states the log was made with.
uint64_t bp_cluster_header_log_get_entry_length(const bp_settings_t *settings, bp_states_t *states) {
    return bp_cluster_blocklets_serialised_size(settings, states);
}

// Any version but 2 ends in ML_FAIL, not in an error the caller could handle.
int64_t bp_cluster_header_log_check_version(const bp_settings_t *settings) {
    int64_t v = bp_settings_get_integer(settings, BP_SETTINGS_CLUSTER_HEADER_VERSION);
    if (v != 2) ML_FAIL("The detected cluster header version (%ld) is not supported.", static_cast<long>(v));
    return v;
}

// Compares the byte settings as whole entries and returns an error that names the smallest value
// that works. It writes nothing.
ml_error_stack *bp_cluster_header_log_check_settings(const bp_settings_t *settings, bp_states_t *states) {
    const uint64_t L = bp_cluster_header_log_get_entry_length(settings, states);
    const uint64_t low = uint64_t(bp_settings_get_integer(settings, BP_SETTINGS_CLUSTER_HEADER_LOW_SPACE_THRESHOLD));
    const uint64_t critical =
        uint64_t(bp_settings_get_integer(settings, BP_SETTINGS_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD));
    const uint64_t buffer = uint64_t(bp_settings_get_integer(settings, BP_SETTINGS_CLUSTER_HEADER_BUFFER_SIZE));
    char text[64];
    // Both thresholds are rounded up to entries, and the low one must be larger by at least one,
    // or rewrite_percent would divide by zero. With entries of 1000 bytes, critical 2500 and low
    // 2900 both become 3 and are refused; the proposed 3500 becomes 4.
    if ((critical + L - 1) / L >= (low + L - 1) / L)
        return ml_error_stack_create(BP_ERROR_BAD_SETTINGS,
                                     "The ClusterHeaderLowSpaceThreshold setting is too small. The minimum safe value "
                                     "consistent with your other settings is %s.",
                                     misc_size_exact_text(L + critical, text));
    // The buffer has to hold at least one whole entry.
    if (buffer < L)
        return ml_error_stack_create(BP_ERROR_BAD_SETTINGS,
                                     "The ClusterHeaderBufferSize settings is too small. The minimum safe value "
                                     "consistent with your other settings is %s.",
                                     misc_size_exact_text(L, text));
    return nullptr;
}

// Makes only the files of the entries; the index file has its own create call. The settings are
// checked first, so bad ones leave nothing on the disk.
ml_error_stack *bp_cluster_header_log_create(bp_statistics_t *statistics, const bp_settings_t *settings,
                                             bp_states_t *states, ml_log *log, const char *directory) {
    ml_error_stack *e = bp_cluster_header_log_check_settings(settings, states);
    if (e != nullptr) return e;
    const uint64_t L = bp_cluster_header_log_get_entry_length(settings, states);
    std::string path = std::string(directory) + "cluster_headers";
    const bool affinity = bp_settings_get_integer(settings, BP_SETTINGS_FILE_AFFINITIES) != 0;
    e = bp_disk_array_create(statistics, log, affinity ? "BPCH" : nullptr, path.c_str(), ".dat",
                             uint32_t(bp_settings_get_integer(settings, BP_SETTINGS_CLUSTER_HEADER_FILE_COUNT)),
                             uint64_t(bp_settings_get_integer(settings, BP_SETTINGS_CLUSTER_HEADER_FILE_BLOCKS_PER_RUN)),
                             uint32_t(L), 0);
    if (e != nullptr) ml_error_stack_push(e, "Error creating cluster header log on disk.");
    return e;
}

// The caller owns the entry and releases it with bp_cluster_header_log_free_entry. The leading
// header stays zero until write_entries fills it in, and the zeroed buffer leaves no stray memory
// in bytes the serialiser does not set.
uint8_t *bp_cluster_header_log_make_entry(bp_cluster_header_log_t *chl, bp_cluster_t *cluster) {
    bp_cluster_header_log_check(chl, ML_CHECK_QUICK);
    auto *entry = new uint8_t[chl->entry_length]();
    bp_cluster_serialise_header(cluster, entry + BP_CLUSTER_LOG_HEADER_SIZE);
    return entry;
}

// Pairs with the array new in bp_cluster_header_log_make_entry; NULL is allowed.
void bp_cluster_header_log_free_entry(uint8_t *entry) { delete[] entry; }

// Only raises an atomic flag, so it needs no mutex; the next append reads the new values.
void bp_cluster_header_log_set_settings_changed(bp_cluster_header_log_t *chl) { chl->settings_changed.store(1); }

namespace {

void reread_settings(bp_cluster_header_log_t *chl, ml_log *log) {
    uint32_t one = 1;
    // The flag is cleared before the settings are read. A change that arrives during the reading
    // raises it again and brings another turn, so none is lost.
    while (chl->settings_changed.compare_exchange_strong(one, 0)) {
        uint32_t ratio = uint32_t(bp_settings_get_integer(chl->settings, BP_SETTINGS_CLUSTER_HEADER_BASE_REWRITE_RATIO));
        uint32_t grades = uint32_t(bp_settings_get_integer(chl->settings, BP_SETTINGS_CLUSTER_HEADER_LOW_SPACE_GRADES));
        if (ratio != chl->rewrite_ratio) {
            BP_CLUSTER_LOG(log, LOG_DEBUG, "The cluster header logs rewrite ratio has changed from %u to %u.",
                           chl->rewrite_ratio, ratio);
            chl->rewrite_ratio = ratio;
        }
        if (grades != chl->grades) {
            BP_CLUSTER_LOG(log, LOG_DEBUG, "The cluster header logs low space grades ratio has changed from %u to %u.",
                           chl->grades, grades);
            chl->grades = grades;
        }
        one = 1;
    }
}

// Takes the read thread's parked error, if any.
ml_error_stack *take_read_error(bp_cluster_header_log_t *chl) {
    // The error passes to the caller, who must return or destroy it, and is reported only once.
    ml_error_stack *e = chl->read_error;
    chl->read_error = nullptr;
    return e;
}

// The critical low-space handler: rewrites from the head until the log has
// the low threshold free again. A full circuit of the log that frees
// nothing ends it with an error instead of looping.
ml_error_stack *critical_handler(bp_cluster_header_log_t *chl, ml_log *log) {
    BP_CLUSTER_LOG(log, LOG_DEBUG, "Invoking cluster header log critical low space handler.");
    // best is the most free space seen so far, and passed counts the entries gone by since it last
    // grew.
    uint64_t best = available(chl), passed = 0;
    // It goes on up to the low threshold and not just out of critical space, so that the next few
    // records do not bring the append straight back here.
    while (!has_space(chl, chl->low_threshold)) {
        roll_over(chl, log);
        uint64_t c = contiguous_space(chl);
        ml_error_stack *e = wait_read_ahead(chl, log);
        if (e == nullptr) e = take_read_error(chl);
        if (e != nullptr) return e;
        std::vector<bp_cluster_header_log_record_t> records;
        uint64_t stale = 0;
        take_read_ahead(chl, log, c, &records, &stale);
        add_stat(chl, log, STAT_CLUSTER_HEADER_LOG_CRITICAL_COUNT, 1);
        // A round may find only stale entries; it then writes nothing and just lets them go.
        if (!records.empty()) {
            e = write_entries(chl, log, true, records.data(), records.size(), nullptr, 0);
            if (e != nullptr) return e;
        }
        const uint64_t got = records.size() + stale;
        // Comes after the write, so that entries whose rewrite failed are not dropped from the
        // read-ahead.
        consume_read_ahead(chl, got);
        const uint64_t a = available(chl);
        // Moving a live entry takes one slot at the tail for the one it frees at the head, so only
        // stale entries raise the free space. Rounds without a gain add up until they have covered
        // the whole capacity.
        if (a > best) {
            best = a;
            passed = 0;
        } else {
            passed += got;
        }
        if (got == 0 || passed > chl->capacity) {
            e = ml_error_stack_create(BP_ERROR_FULL, "No stale cluster header log entry found in a full circuit.");
            ml_error_stack_push(e, "Error moving cluster header entries.");
            return e;
        }
    }
    return nullptr;
}

// Works through the records in passes, each writing one batch of rewrites and new records, until
// none remain. The mutex is held but released inside the waits and writes, so every pass measures
// the space afresh. After an error, the batches of earlier passes stay in the log.
ml_error_stack *append_locked(bp_cluster_header_log_t *chl, ml_log *log, bp_cluster_header_log_record_t *records,
                              uint32_t n) {
    reread_settings(chl, log);
    std::unordered_set<uint32_t> seen;
    uint32_t k = 0;
    // All records are looked at before the first write, so a zero cluster number fails the call
    // with nothing written.
    for (uint32_t i = 0; i < n; i++) {
        uint32_t c = records[i].cluster;
        if (c == 0) return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Invalid cluster number.");
        // A cluster is new if the index lacks it and it has not come up earlier in this call. For
        // {7, 7, 8} with 8 already indexed, only the first 7 is marked and k is 1.
        bool fresh = bp_cluster_header_index_find(chl->index, c) == BP_CLUSTER_HEADER_NO_SLOT && seen.insert(c).second;
        records[i].new_cluster = fresh ? 1 : 0;
        k += fresh;
    }
    // Done before the first pass, so that the low-space tests already see the larger capacity.
    if (k > 0) update_capacity(chl, k);
    uint64_t target = 0, rewritten = 0, remaining = n, position = 0;
    while (remaining > 0) {
        bool limited = false;
        uint32_t percent = 100;
        ml_error_stack *e = nullptr;
        if (in_critical_space(chl)) {
            e = critical_handler(chl, log);
            if (e != nullptr) return e;
            // The handler has just freed space up to the low threshold, so the old rewrite goal no
            // longer applies and is set anew if space gets low again.
            target = rewritten = 0;
        } else if (in_low_space(chl)) {
            percent = rewrite_percent(chl);
            // The goal is set once and kept across passes. Ten records at 200 percent ask for 20
            // rewrites, and three at 50 percent for 2, rounded up. A quarter of the log is the
            // limit, so a large append does not rewrite most of it.
            if (target == 0)
                target = std::min((remaining * percent + 99) / 100, chl->log_count / 4);
            // Once the goal is met, later passes no longer wait for the read-ahead.
            if (rewritten < target) {
                e = wait_read_ahead(chl, log);
                if (e != nullptr) return e;
                limited = true;
            }
        }
        // The order matters: the tail has to be turned back before contiguous_space measures from
        // it.
        roll_over(chl, log);
        const uint64_t c = contiguous_space(chl);
        e = take_read_error(chl);
        if (e != nullptr) return e;
        std::vector<bp_cluster_header_log_record_t> rw;
        uint64_t stale = 0;
        // Entries already read ahead are used even when space is not low.
        if (chl->read_ahead_count > 0) take_read_ahead(chl, log, c, &rw, &stale);
        const uint64_t v = rw.size();
        rewritten += v;
        // Without anything read ahead a limited pass could make no progress:
        // it lets its new records through as an unlimited pass would.
        if (limited && v == 0 && stale == 0) limited = false;
        const uint64_t m = space_above_critical(chl);
        // New records must stay out of the critical reserve and before the end of the log;
        // rewrites are bound only by the contiguous space.
        const uint64_t w = std::min(m, chl->capacity - chl->tail);
        uint64_t b = remaining;
        // New records are let in only in proportion to the rewrites of this pass. Five rewrites at
        // 200 percent allow 2, and a single one allows none, so that pass only rewrites.
        if (limited) b = std::min(remaining, v * 100 / percent);
        // With w = 12, c = 20, v = 5 and b = 2, two new records go in. The rewrites are taken off
        // c because they share the same contiguous run.
        const uint64_t fresh = std::min({w, c - v, b});
        if (m < remaining) add_stat(chl, log, STAT_CLUSTER_HEADER_LOG_CRITICAL_LIMIT_COUNT, 1);
        if (v + fresh > 0) {
            e = write_entries(chl, log, true, rw.data(), v, records + position, fresh);
            if (e != nullptr) return e;
        }
        // Stale entries are consumed along with the rewritten ones, and only after the write
        // succeeded.
        consume_read_ahead(chl, v + stale);
        position += fresh;
        remaining -= fresh;
        // The read thread is woken while space is low if this append is done, has no goal or is
        // still short of it, so that the next pass or the next append finds entries read ahead.
        if (in_low_space(chl) && chl->asleep == 1 && (remaining == 0 || target == 0 || rewritten < target)) {
            BP_CLUSTER_LOG(log, LOG_DEBUG, "Signalling cluster header log background thread due to low space.");
            wake_read_thread(chl);
        }
    }
    return nullptr;
}

}  // namespace

// An empty append succeeds without taking the mutex. The entries stay the caller's buffers, but
// their headers are filled in during the call, so they must not be shared or changed until it
// returns.
ml_error_stack *bp_cluster_header_log_append(bp_cluster_header_log_t *chl, ml_log *log,
                                             bp_cluster_header_log_record_t *records, uint32_t count) {
    bp_cluster_header_log_check(chl, ML_CHECK_QUICK);
    if (count == 0) return nullptr;
    Lock l(chl->mutex);
    // The mutex alone does not keep a second append out, as it is released during waits and disk
    // work. The mark catches the overlap, which would otherwise give two batches the same slots.
    if (chl->appending) {
        ML_FAIL("bp_cluster_header_log_append() is not re-entrant safe.");
        return ml_error_stack_create(BP_ERROR_INTERNAL, "bp_cluster_header_log_append() is not re-entrant safe.");
    }
    chl->appending = true;
    ml_error_stack *e = append_locked(chl, log, records, count);
    chl->appending = false;
    return e;
}

ml_error_stack *bp_cluster_header_log_flush(bp_cluster_header_log_t *chl, ml_log *log, bool also_index) {
    bp_cluster_header_log_check(chl, ML_CHECK_QUICK);
    Lock l(chl->mutex);
    // The entries go first: if their flush fails, the index is not flushed either and the first
    // error is returned.
    ml_error_stack *e = flush_disk(chl, log);
    if (e == nullptr && also_index) e = bp_cluster_header_index_flush(chl->index, log);
    return e;
}

uint64_t bp_cluster_header_log_entry_length(const bp_cluster_header_log_t *chl) { return chl->entry_length; }

uint32_t bp_cluster_header_log_get_cluster_count(bp_cluster_header_log_t *chl) {
    Lock l(chl->mutex);
    return bp_cluster_header_index_get_cluster_count(chl->index);
}

uint32_t bp_cluster_header_log_get_highest_cluster(bp_cluster_header_log_t *chl) {
    Lock l(chl->mutex);
    return bp_cluster_header_index_get_highest_cluster(chl->index);
}

// Sums the entry files and the index file.
uint64_t bp_cluster_header_log_get_disk_size(bp_cluster_header_log_t *chl) {
    Lock l(chl->mutex);
    return bp_disk_array_get_size(chl->array) + bp_cluster_header_index_get_disk_size(chl->index);
}

ml_error_stack *bp_cluster_header_log_get_entry_location(bp_cluster_header_log_t *chl, uint32_t cluster,
                                                         std::string *text) {
    text->clear();
    if (cluster == 0) return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Invalid cluster number.");
    Lock l(chl->mutex);
    uint32_t slot = bp_cluster_header_index_find(chl->index, cluster);
    // A cluster without an entry is no error: the call succeeds and the text stays empty.
    if (slot == BP_CLUSTER_HEADER_NO_SLOT) return nullptr;
    uint64_t offset = 0;
    std::string name = ml_disk_array_get_file_name(chl->array, slot, &offset);
    *text = name + " offset " + std::to_string(offset);
    return nullptr;
}

uint32_t bp_cluster_header_log_find_cluster(bp_cluster_header_log_t *chl, uint32_t cluster) {
    // Takes no log mutex, only the index's own. The slot can be out of date as soon as it is
    // returned if an append is running; BP_CLUSTER_HEADER_NO_SLOT means the cluster has no entry.
    return bp_cluster_header_index_find(chl->index, cluster);
}

void bp_cluster_header_log_get_memory_usage(bp_cluster_header_log_t *chl, bp_cluster_header_log_memory_t *usage) {
    Lock l(chl->mutex);
    // Entries read ahead are counted at full length.
    usage->header_log = chl->read_ahead_count * chl->entry_length;
    usage->index = bp_cluster_header_index_get_memory_usage(chl->index);
}

void bp_cluster_header_log_check(const bp_cluster_header_log_t *chl, uint32_t) {
    if (chl == nullptr) {
        ML_FAIL("Cluster header log is NULL.");
        // Keeps the magic numbers from being read through a NULL pointer where ML_FAIL comes back.
        return;
    }
    if (chl->magic1 != BP_CLUSTER_HEADER_LOG_MAGIC1) ML_FAIL("Cluster header log MAG1.");
    if (chl->magic2 != BP_CLUSTER_HEADER_LOG_MAGIC2) ML_FAIL("Cluster header log MAG2.");
}

void bp_cluster_header_log_get_positions(bp_cluster_header_log_t *chl, bp_cluster_header_log_positions_t *out) {
    // One lock for all fields, so they fit together. During a batch's disk write the tail still
    // shows the position before it.
    Lock l(chl->mutex);
    out->tail = chl->tail;
    out->head = chl->head;
    out->guard = chl->guard;
    out->capacity = chl->capacity;
    out->log_count = chl->log_count;
    out->next_time_stamp = chl->next_time_stamp;
    out->available = available(chl);
    out->low_threshold = chl->low_threshold;
    out->critical_threshold = chl->critical_threshold;
    out->read_ahead_count = chl->read_ahead_count;
}

uint32_t bp_cluster_header_log_rewrite_percent(bp_cluster_header_log_t *chl) {
    Lock l(chl->mutex);
    // rewrite_percent may be called only in low space, so outside it the answer is 0.
    return in_low_space(chl) ? rewrite_percent(chl) : 0;
}
