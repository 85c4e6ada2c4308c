// Cluster header log open, recovery and read-ahead: the tail scan that
// finds the newest entry by its time stamp, the index brought level with
// the log (partial or complete rebuild; its flush waits for room on a full
// disk), the open-time move out of critical
// low space, the reconciliation with the body tree, the "CHL_read" thread
// that reads live entries from the head into a ring while the log is in low
// space, the take rule that turns ring entries into rewrite records
// (repairing misplaced or damaged entries and documenting them once), and
// the close. A reconciliation write that finds no room on the disk is left
// undone (the cluster's header stays as the log holds it, the body as it
// is) and reported to the caller, whose pool then opens without writing;
// the next open finds the same headers ahead of their bodies and does it.
//
// Invariants: the ring's extents are in log order and their total is the
// read-ahead count; the read thread writes only the free part of the ring;
// ring entries are consumed only after the batch that took them was
// written; every wait is bounded in rounds and a wait on a stopped read
// thread ends with an error. Stored data never reaches an assertion: an
// entry that does not fit is skipped or rebuilt, an inconsistent index
// rebuild fails the open with an error.
#include <string.h>

#include <algorithm>

#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_body.h"
#include "blockpool/store/cluster/bp_cluster_body_tree.h"
#include "blockpool/store/cluster/bp_cluster_header_log.h"
#include "blockpool/store/cluster/bp_cluster_header_log_internal.h"
#include "blockpool/store/cluster/bp_cluster_internal.h"
#include "blockpool/store/cluster/bp_cluster_pool.h"
#include "blockpool/store/cluster/bp_cluster_reconstruct.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/core/bp_wrapper.h"
#include "blockpool/store/base/bp_disk_array_wrap.h"
#include "common/disk/ml_fence.h"
#include "common/runtime/condition.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_mutex.h"
#include "common/runtime/ml_thread.h"

using bp_cluster_internal::LOG_NOTICE;
using bp_cluster_internal::LOG_WARNING;

namespace bp_chl {

namespace {

// Time stamps beyond this are not ones a log ever wrote.
constexpr uint64_t MAX_TIME_STAMP = 1ull << 56;

// Rounds up, so a partial entry still counts as one: 1000 bytes at 300 per entry give 4. A zero
// divisor yields 0 instead of a division fault.
uint64_t ceil_div(uint64_t a, uint64_t b) { return b == 0 ? 0 : (a + b - 1) / b; }

// Length of the next contiguous free piece of the ring, starting at the write position, or 0 when
// no read should start. A piece never crosses the ring's end, so one read can fill it without
// splitting. Relies on the oldest extent being at the front of the queue.
uint64_t readable_count(const bp_cluster_header_log_t *chl) {
    const uint64_t B = chl->buffer_capacity, R = chl->read_ahead_count, W = chl->ring_write;
    if (R >= B) return 0;
    if (R == 0) return B - W;
    const uint64_t F = chl->extents.front().ring;
    // With the ring neither empty nor full, equal positions mean the counters and the extents
    // disagree; a read here would overwrite entries not yet consumed.
    if (W == F) ML_FAIL("Read and write shall not overlap.");
    // The free piece lies between the write position and the oldest extent. With the oldest at 6
    // and the write position at 3, three entries are free; a minimum read of 4 turns that into 0,
    // so the thread waits for more to be consumed rather than issue tiny reads.
    if (W < F) return F - W < chl->minimum_read ? 0 : F - W;
    // The rest of the ring up to its end is offered however short it is, since the write position
    // has to reach the end before it can wrap to 0.
    return B - W;
}

// Checks the serialised cluster header that follows the 64-byte record and returns the cluster
// number it carries, or 0 when it is damaged. When the check names no part, the caller still gets
// a printable text, which take_entry passes to a %s.
uint32_t serialised_cluster(bp_cluster_header_log_t *chl, ml_log *log, const uint8_t *entry, const char **part) {
    const char *p = nullptr;
    uint32_t d = bp_cluster_check_serialised_header(chl->settings, chl->states, log, entry + BP_CLUSTER_LOG_HEADER_SIZE,
                                                    &p);
    if (part != nullptr) *part = p == nullptr ? "header summary" : p;
    return d;
}

// One run of the read thread (mutex held on entry and exit).
void read_run(bp_cluster_header_log_t *chl) {
    ml_log *log = chl->read_log;
    const uint64_t k = readable_count(chl);
    if (k == 0) ML_FAIL("Must be able to read at least 1 cluster.");
    if (chl->ring_write + k > chl->buffer_capacity) ML_FAIL("Background thread would write past the buffer limit.");
    if (chl->read_error != nullptr) ML_FAIL("Shouldn't call this on error.");
    // An empty ring restarts at the head, because a read position left from earlier may lie behind
    // entries that were moved since. Otherwise reading goes on from the next live slot after the
    // last run, which keeps the extents in log order.
    uint64_t rp = chl->read_ahead_count == 0 ? chl->head : next_valid_offset(chl, chl->read_position);
    if (rp == BP_CLUSTER_HEADER_LOG_NONE) ML_FAIL("No valid clusters headers in log.");
    if (rp >= chl->log_count) ML_FAIL("Log offset is out of range.");
    uint64_t t = run_length(chl, rp, k, chl->run_clusters.data());
    // Locking the clusters keeps other threads from moving or rewriting them while the mutex is
    // released for the read.
    uint64_t in = try_lock_clusters(chl, chl->run_clusters.data(), t);
    // Some cluster of the run is busy in another thread, so the run is cut to the part before it
    // and then back to its last live slot. With clusters 7, 0, 9 and only the first two slots
    // passed, the run becomes the single slot of cluster 7.
    if (in < t) {
        uint64_t last = 0;
        for (uint64_t i = 0; i < in; i++)
            if (chl->run_clusters[i] != 0) last = i + 1;
        for (uint64_t i = last; i < in; i++)
            if (chl->run_clusters[i] != 0) chl->locked.erase(chl->run_clusters[i]);
        t = last;
    }
    // The very first cluster is busy. One bounded wait gives its owner the mutex and time to
    // finish; the thread's loop then tests its conditions again and retries.
    if (t == 0) {
        condition_timed_wait(chl->changed, WAIT_ROUND_MS);
        return;
    }
    const uint64_t L = chl->entry_length, W = chl->ring_write;
    uint8_t *ring = chl->ring.get() + W * L;
    const bool use_cache = chl->cache_attached && chl->cache.get != nullptr;
    // The cache callbacks and the cluster list are copied so that the unlocked part below works on
    // its own values and touches no field that the mutex protects.
    const bp_cluster_header_log_cache_t cache = chl->cache;
    std::vector<uint32_t> clusters(chl->run_clusters.begin(), chl->run_clusters.begin() + long(t));
    // From here to the relock the thread writes into the ring without the mutex. That works
    // because the piece from the write position on belongs to no extent yet, so no appender looks
    // at it.
    ml_mutex_unlock(chl->mutex);
    ml_error_stack *e = nullptr;
    uint64_t i = 0;
    // Takes entries from the cache in slot order and stops at the first miss or error. What was
    // found before the miss stays in the ring, and a single disk read fetches the remainder.
    if (use_cache) {
        for (; i < t; i++) {
            uint8_t *entry = ring + i * L;
            // A stale slot inside the run has no cluster to ask for, so its place is zeroed. It
            // still occupies a ring entry, because ring position and slot advance together within
            // an extent.
            if (clusters[i] == 0) {
                memset(entry, 0, L);
                continue;
            }
            bool found = false;
            e = cache.get(cache.context, clusters[i], entry + BP_CLUSTER_LOG_HEADER_SIZE, &found);
            if (e != nullptr || !found) break;
            // The cache supplies just the serialised header, so a matching log record is built in
            // front of it. Its time stamp of 0 does no harm: take_entry looks at the cluster, the
            // flags and the rewrite count, and the index decides whether the slot is live.
            bp_cluster_log_header_t h;
            h.slot = rp + i;
            h.time_stamp = 0;
            h.cluster = clusters[i];
            bp_cluster_header_log_header_write(h, entry);
        }
    }
    // Skipped after a cache error, which is then reported through the read error below. The offset
    // i applies to both the slot and the ring, so the disk part joins the cached part without a
    // gap.
    if (e == nullptr && i < t) {
        const uint64_t rest = t - i;
        add_stat(chl, log, STAT_CLUSTER_HEADER_REREAD_COUNT, int64_t(rest));
        if (rest > 1) add_stat(chl, log, STAT_CLUSTER_HEADER_RUN_REREAD_COUNT, 1);
        e = read_entries(chl, log, rp + i, rest, ring + i * L);
    }
    ml_mutex_lock(chl->mutex);
    // Done on failure too; a cluster left in the locked set would block its other users for good.
    unlock_clusters(chl, clusters.data(), t);
    if (e == nullptr) {
        chl->extents.push_back({W, rp, uint32_t(t), 0});
        chl->read_position = rp + t;
        chl->read_ahead_count += t;
        // The run was limited to the space before the ring's end, so the sum can equal the
        // capacity but not pass it. With capacity 10, a run of 4 at position 6 sets the write
        // position to 0.
        chl->ring_write = W + t == chl->buffer_capacity ? 0 : W + t;
    }
    // A stored error stops further runs, as the thread's loop tests it before each read. The
    // object owns the error from here; stop_read_thread destroys one that is still there at close.
    chl->read_error = e;
}

// Sleeps until woken, then reads run after run while the log is low on space and the ring has
// room. The mutex is held throughout except inside the waits and the data transfer of read_run.
// The asleep field is the handshake with other threads: 1 means that no run is in progress.
void read_thread_body(void *argument) {
    auto *chl = static_cast<bp_cluster_header_log_t *>(argument);
    Lock l(chl->mutex);
    chl->read_thread_running = true;
    // The open waits for this flag before it goes on, so the thread is known to be alive before
    // anything depends on it.
    condition_broadcast(chl->changed);
    while (!chl->stop) {
        chl->asleep = 1;
        while (!chl->stop && chl->asleep == 1) condition_timed_wait(chl->read_condition, WAIT_ROUND_MS);
        chl->asleep = 0;
        if (chl->read_error == nullptr && !chl->stop && in_low_space(chl) && readable_count(chl) > 0) {
            // The inner loop ends when the read position catches up with the tail. That can show
            // in two ways: both positions equal, or the position at the log's end while the tail
            // is 0, which is the same place in a circular log.
            do {
                read_run(chl);
            } while (!chl->stop && chl->read_error == nullptr && in_low_space(chl) && readable_count(chl) > 0 &&
                     chl->read_position != chl->tail && !(chl->read_position == chl->log_count && chl->tail == 0));
        }
        // Wakes those waiting for entries or for sleep. The loop sets asleep to 1 before it gives
        // up the mutex again, so they find both the ring and the flag up to date.
        condition_broadcast(chl->changed);
    }
    chl->read_thread_running = false;
    chl->asleep = 1;
    condition_broadcast(chl->changed);
}

}  // namespace

// Length of a run that starts at a live slot and ends at one, bridging short stretches of stale
// slots so that one read covers more. It stops at the tail, or at the log's end when the start is
// at or past the tail. With a maximum gap of 2, live, stale, stale, live, stale, stale, stale
// gives 4. The cluster array, if given, needs room for k entries and receives 0 for stale slots.
uint64_t run_length(bp_cluster_header_log_t *chl, uint64_t s, uint64_t k, uint32_t *clusters) {
    const uint64_t end = s < chl->tail ? chl->tail : chl->log_count;
    k = std::min(k, end > s ? end - s : 0);
    uint64_t last = BP_CLUSTER_HEADER_LOG_NONE;
    for (uint64_t i = 0; i < k; i++) {
        uint32_t c = 0;
        bp_cluster_header_index_test_slot(chl->index, s + i, &c);
        if (clusters != nullptr) clusters[i] = c;
        if (i == 0 && c == 0) ML_FAIL("The first log index must have a valid entry.");
        if (c != 0) {
            last = i;
        } else if (i - last > chl->maximum_gap) {
            break;
        }
    }
    // Reached when the caller asks for no slots or starts at the range's end; adding 1 to the
    // no-slot value would give a meaningless length.
    if (last == BP_CLUSTER_HEADER_LOG_NONE) ML_FAIL("No valid entry is found.");
    return last + 1;
}

// Needs the mutex. The flag is cleared before the signal, and the thread tests the flag rather
// than the signal, so a wake-up is not lost if the thread is not yet waiting.
void wake_read_thread(bp_cluster_header_log_t *chl) {
    if (chl->asleep == 1) {
        chl->asleep = 0;
        condition_signal(chl->read_condition);
    }
}

// Wakes the thread and waits until the ring holds something or the thread has finished its pass. A
// NULL result therefore does not promise entries: the pass may have ended on a read error or found
// nothing to do, and the caller has to look at the read-ahead count itself.
ml_error_stack *wait_read_ahead(bp_cluster_header_log_t *chl, ml_log *log) {
    wake_read_thread(chl);
    bool waited = false;
    Waiter waiter(log, "the read-ahead of live entries");
    ml_error_stack *e = nullptr;
    for (;;) {
        if (chl->read_ahead_count > 0) break;
        // Without a running thread nobody will ever fill the ring, so waiting on would not end.
        if (!chl->read_thread_running || chl->stop) {
            e = ml_error_stack_create(BP_ERROR_INTERNAL, "The cluster header log read thread has stopped.");
            break;
        }
        waiter.round(chl->changed);
        waited = true;
        // The wake above cleared the flag, so finding it set again after a round means the thread
        // completed a pass. A round that merely timed out leaves it at 0 and the wait continues.
        if (chl->asleep == 1) break;
    }
    if (waited) add_stat(chl, log, STAT_CLUSTER_HEADER_LOG_WAIT_COUNT, 1);
    return e;
}

// Turns one entry read from the log into a record for rewriting. The index decides whose slot it
// is; the entry's own record supplies only the flags and the rewrite count. Damage or a wrong
// number is logged and, where needed, documented, but does not make the entry fail: the record
// goes out under the index's cluster number.
bool take_entry(bp_cluster_header_log_t *chl, ml_log *log, uint64_t p, uint8_t *entry,
                bp_cluster_header_log_record_t *record) {
    if (p > 0xFFFFFFFFull) ML_FAIL("Log offset is too big.");
    uint32_t E = 0;
    bp_cluster_header_index_test_slot(chl->index, p, &E);
    // The index no longer assigns the slot to a cluster, so a newer entry has replaced it and
    // there is nothing to move.
    if (E == 0) return false;
    char description[160];
    bp_cluster_log_header_t h;
    uint32_t flags = 0, rewrite = 1;
    if (bp_cluster_header_log_header_read(entry, &h)) {
        flags = h.flags;
        // Counts one more rewrite and stops at 0xFFFFFFFE. The value 0xFFFFFFFF stays out of this
        // range because the index rebuild uses it for entries whose record could not be read.
        rewrite = h.rewrite_count >= 0xFFFFFFFEu ? 0xFFFFFFFEu : h.rewrite_count + 1;
        if (h.cluster != E) {
            BP_CLUSTER_LOG(log, LOG_WARNING,
                           "Cluster log entry at offset %lu contains invalid cluster number %u(valid at offset %lu), "
                           "expected %u. Fixed.",
                           static_cast<unsigned long>(p), h.cluster,
                           static_cast<unsigned long>(h.cluster == 0 ? BP_CLUSTER_HEADER_NO_SLOT
                                                                     : bp_cluster_header_index_find(chl->index, h.cluster)),
                           E);
            // Bit 0 travels with the rewritten record, so an entry documented once is not
            // documented again each time the log moves it.
            if (!(flags & 1)) {
                flags |= 1;
                snprintf(description, sizeof description,
                         "cluster log entry at offset %lu contains invalid cluster number %u",
                         static_cast<unsigned long>(p), E);
                bp_cluster_header_log_collect_forensics(chl, description, E, uint32_t(p), entry, log);
            }
        }
    } else {
        // The log record is unreadable, so its flags and count are lost. The serialised header
        // behind it has its own check and may still tell which cluster this is; if it names the
        // expected one, the entry is taken with a rewrite count of 1 and no forensics.
        uint32_t d = serialised_cluster(chl, log, entry, nullptr);
        if (d != 0) {
            BP_CLUSTER_LOG(log, LOG_WARNING, "Cluster %u log entry header is corrupt at offset %lu. Ignored.", d,
                           static_cast<unsigned long>(p));
            if (d != E) {
                BP_CLUSTER_LOG(log, LOG_WARNING,
                               "Cluster log entry at offset %lu contains invalid cluster number %u(valid at offset "
                               "%lu), expected %u. Fixed.",
                               static_cast<unsigned long>(p), d,
                               static_cast<unsigned long>(bp_cluster_header_index_find(chl->index, d)), E);
                flags = 1;
                snprintf(description, sizeof description,
                         "cluster log entry at offset %lu contains invalid cluster number %u",
                         static_cast<unsigned long>(p), E);
                bp_cluster_header_log_collect_forensics(chl, description, E, uint32_t(p), entry, log);
            }
        } else {
            BP_CLUSTER_LOG(log, LOG_WARNING, "Cluster %u log entry and header are corrupt at offset %lu. Ignored.", E,
                           static_cast<unsigned long>(p));
            // The earlier flags cannot be known, so the entry is documented now and marked. The
            // rewrite gives it a readable record again, and the next pass sees the bit.
            flags = 1;
            snprintf(description, sizeof description, "cluster %u and log entry at %u are corrupt", E, uint32_t(p));
            bp_cluster_header_log_collect_forensics(chl, description, E, uint32_t(p), entry, log);
        }
    }
    // An optional second look at the serialised header even when the log record was good. Its
    // findings are logged and the entry is still taken; forensics are skipped if a branch above
    // has already collected them.
    if (bp_settings_get_integer(chl->settings, BP_SETTINGS_CLUSTER_HEADER_EXTRA_CHECKING) == 1) {
        const char *part = nullptr;
        uint32_t b = serialised_cluster(chl, log, entry, &part);
        if (b != 0 && b != E) {
            BP_CLUSTER_LOG(log, LOG_WARNING, "Log entry for cluster header %u contains cluster header %u. Ignoring.", E,
                           b);
        } else if (b == 0) {
            BP_CLUSTER_LOG(log, LOG_WARNING, "Cluster header in log entry %u is corrupt, failed %s checksum. Ignoring.",
                           E, part);
            if (!(flags & 1)) {
                snprintf(description, sizeof description, "cluster header in log entry %u is corrupt, failed %s checksum",
                         E, part);
                bp_cluster_header_log_collect_forensics(chl, description, E, uint32_t(p), entry, log);
                flags |= 1;
            }
        }
    }
    record->cluster = E;
    record->new_cluster = 0;
    // The record points into the caller's buffer, be it the ring or a local one, so that memory
    // must stay unchanged until the record has been written.
    record->entry = entry;
    record->rewrite_count = rewrite;
    record->flags = flags & 1;
    return true;
}

// Builds records from the oldest ring entries without removing them. It stops at the n-th live
// one, so records plus stale is exactly the number of ring entries passed over: for n = 2 and
// live, stale, live, stale it returns 2 records and 1 stale, and 3 entries can be consumed. Until
// then the records point into the ring.
void take_read_ahead(bp_cluster_header_log_t *chl, ml_log *log, uint64_t n,
                     std::vector<bp_cluster_header_log_record_t> *records, uint64_t *stale) {
    records->clear();
    records->reserve(std::min(n, chl->read_ahead_count));
    *stale = 0;
    const uint64_t L = chl->entry_length;
    for (const bp_cluster_header_log_extent_t &x : chl->extents) {
        for (uint64_t j = 0; j < x.count && records->size() < n; j++) {
            bp_cluster_header_log_record_t r;
            if (take_entry(chl, log, x.slot + j, chl->ring.get() + (x.ring + j) * L, &r)) {
                records->push_back(r);
            } else {
                ++*stale;
            }
        }
        if (records->size() >= n) break;
    }
}

// Drops the n oldest entries and thereby gives their ring space back to the read thread. Whole
// extents are removed from the front and the last one touched is shortened.
void consume_read_ahead(bp_cluster_header_log_t *chl, uint64_t n) {
    if (n > chl->read_ahead_count) ML_FAIL("Not enough data to remove.");
    chl->read_ahead_count -= n;
    while (n > 0) {
        if (chl->extents.empty()) {
            ML_FAIL("Not enough data to remove.");
            return;
        }
        bp_cluster_header_log_extent_t &x = chl->extents.front();
        // Slot and ring position move together so that the rest of the extent still pairs them
        // correctly: slot 100, ring 4, count 8 becomes slot 103, ring 7, count 5 after consuming
        // 3.
        if (x.count > n) {
            x.count -= uint32_t(n);
            x.slot += n;
            x.ring += n;
            x.consumed = 0;
            n = 0;
        } else {
            n -= x.count;
            chl->extents.pop_front();
        }
    }
}

}  // namespace bp_chl

using namespace bp_chl;

namespace {

// Step 4 of the open: the tail from the newest time stamp, states fixed.
ml_error_stack *tail_scan(bp_cluster_header_log_t *chl, ml_log *log) {
    const uint64_t K = chl->log_count, L = chl->entry_length;
    const int64_t S_raw = bp_states_get(chl->states, BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET);
    const int64_t G_raw = bp_states_get(chl->states, BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP);
    // Negative stored values, which no tail or time stamp can have, count as 0 and thus as no
    // hint.
    const uint64_t S = S_raw < 0 ? 0 : uint64_t(S_raw), G = G_raw < 0 ? 0 : uint64_t(G_raw);
    chl->tail = 0;
    chl->next_time_stamp = 1;
    if (K > 0) {
        // The tail is one past the newest slot, so the scan starts on the newest slot itself.
        // Without a usable hint it starts at the last slot, whose successor is slot 0. In both
        // cases the entry before the first possible drop is seen first.
        uint64_t pos = (S > 0 && S <= K) ? S - 1 : K - 1, seen = 0;
        bool found = false, done = false;
        std::vector<uint8_t> buffer;
        // A right hint ends the scan within two slots: batches start small
        // and double up to the scan batch.
        uint64_t batch = 2;
        while (seen < K && !done) {
            // Three limits apply: the batch size, the end of the log so that a read does not wrap,
            // and the slots not yet seen so that the scan ends after one full circle.
            const uint64_t n = std::min({batch, K - pos, K - seen});
            batch = std::min<uint64_t>(batch * 2, chl->scan_batch);
            buffer.resize(n * L);
            ml_error_stack *e = read_entries(chl, log, pos, n, buffer.data());
            if (e != nullptr) return e;
            for (uint64_t i = 0; i < n && !done; i++) {
                const uint64_t u = pos + i;
                bp_cluster_log_header_t h;
                // Damaged and never written slots are stepped over and do not end the scan, since
                // the newest entry may lie beyond them.
                if (!bp_cluster_header_log_header_read(buffer.data() + i * L, &h) || h.time_stamp == 0 ||
                    h.time_stamp >= MAX_TIME_STAMP) {
                    BP_CLUSTER_LOG(log, LOG_WARNING, "Corrupt cluster header log entry found at offset %lu. Ignoring.",
                                   static_cast<unsigned long>(u));
                } else if (h.slot != u) {
                    BP_CLUSTER_LOG(log, LOG_WARNING,
                                   "Cluster log entry at offset %lu expected to be at offset %lu. Ignoring.",
                                   static_cast<unsigned long>(u), static_cast<unsigned long>(h.slot));
                } else if (h.time_stamp >= chl->next_time_stamp) {
                    chl->tail = u + 1;
                    chl->next_time_stamp = h.time_stamp + 1;
                    found = true;
                } else if (found) {
                    done = true;
                }
            }
            seen += n;
            pos = (pos + n) % K;
        }
    }
    if (chl->tail > K) ML_FAIL("Log offset is larger than log count.");
    if (chl->tail != S) {
        BP_CLUSTER_LOG(log, LOG_WARNING, "The cluster header log tail offset state %lu is invalid. Found %lu. Fixed.",
                       static_cast<unsigned long>(S), static_cast<unsigned long>(chl->tail));
        bp_states_set(chl->states, BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, int64_t(chl->tail));
    }
    // The state holds the last stamp used, while the log keeps the next one, hence the offset of 1
    // here and when it is stored.
    if (chl->next_time_stamp != G + 1) {
        BP_CLUSTER_LOG(log, LOG_WARNING, "The cluster header log time stamp state %lu is invalid. Found %lu. Fixed.",
                       static_cast<unsigned long>(G + 1), static_cast<unsigned long>(chl->next_time_stamp));
        bp_states_set(chl->states, BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP, int64_t(chl->next_time_stamp - 1));
    }
    return nullptr;
}

// Adds the context line to the error and hands the same error back, so callers can return it
// directly.
ml_error_stack *rebuild_error(ml_error_stack *e) {
    ml_error_stack_push(e, "Error rebuilding cluster header log index.");
    return e;
}

// Whether the store holding the log is fenced: a write or sync of its
// files failed, and every later one is refused until it is opened again.
bool fenced(const bp_cluster_header_log_t *chl) {
    ml::ErrorStackPtr refused(ml_fence_check(chl->directory.c_str()));
    return refused != nullptr;
}

// Step 6: the index brought level with the log (mutex held).
ml_error_stack *reconcile_index(bp_cluster_header_log_t *chl, ml_log *log) {
    const uint64_t I = bp_cluster_header_index_get_next_time_stamp(chl->index), N = chl->next_time_stamp,
                   T = chl->tail, K = chl->log_count, L = chl->entry_length;
    if (I >= N) {
        if (I != N)
            return rebuild_error(ml_error_stack_create(BP_ERROR_CORRUPT, "Log/Index next time stamp didn't match."));
        return nullptr;
    }
    if (K == 0) return rebuild_error(ml_error_stack_create(BP_ERROR_CORRUPT, "Can't rebuild index from an empty log."));
    // Without room on the disk the rebuilt records wait in the index's
    // queue, also those of a rebuild large enough to write while it adds.
    struct Hold {
        bp_cluster_header_index_t *index;
        explicit Hold(bp_cluster_header_index_t *x) : index(x) { bp_cluster_header_index_hold_when_full(x, true); }
        void release() {
            if (index != nullptr) bp_cluster_header_index_hold_when_full(index, false);
            index = nullptr;
        }
        ~Hold() { release(); }
    } hold(chl->index);
    const char *status;
    uint64_t n, D = 0, start;
    if (I == 1) {
        status = "Complete";
        n = K;
        // The rebuild adds K records, and those that are not dummies advance the index's stamp by
        // one. With K = 10 and N = 26 it starts at 16 to end at 26. With N = 8 just 7 stamps were
        // given out, so D = 3 slots have to become dummies for the index to end at 8.
        if (K < N - 1) {
            bp_cluster_header_index_set_next_time_stamp(chl->index, N - K);
        } else {
            D = K + 1 - N;
        }
        // The oldest entry follows the tail, so the replay starts there and wraps. The index has
        // to be filled from slot 0 upwards first, so the slots before the tail get dummies that
        // the second half of the replay replaces.
        if (T != 0 && T != K) {
            ml_error_stack *e = bp_cluster_header_index_add_dummies(chl->index, log, T, 0);
            if (e != nullptr) return rebuild_error(e);
            chl->head = BP_CLUSTER_HEADER_LOG_NONE;
            advance_head(chl);
        }
        start = T == K ? 0 : T;
    } else {
        status = "Partial";
        n = N - I;
        // More missing entries than slots means that some of them have already been overwritten in
        // the log and cannot be replayed.
        if (n > K) return rebuild_error(ml_error_stack_create(BP_ERROR_CORRUPT, "Index lags by more than the log."));
        BP_CLUSTER_LOG(log, LOG_WARNING,
                       "The entries are missing from the tail of the cluster header log index. Log count %lu, tail "
                       "offset %lu, missing log count %lu. Disk sizes: Index %lu, Log %lu.",
                       static_cast<unsigned long>(K), static_cast<unsigned long>(T), static_cast<unsigned long>(n),
                       static_cast<unsigned long>(bp_cluster_header_index_get_disk_size(chl->index)),
                       static_cast<unsigned long>(bp_disk_array_get_size(chl->array)));
        // Goes back n slots from the tail, around the end if needed. With K = 10, T = 2 and n = 3
        // the replay covers slots 9, 0 and 1. Adding K first keeps the unsigned subtraction from
        // going below zero.
        start = (T + K - n % K) % K;
    }
    if (start >= K) ML_FAIL("Log offset is out of boundary.");
    ml_progress *progress = bp_progress_create(log, "Rebuilding cluster header log index", n, nullptr);
    bp_progress_start(progress);
    std::vector<uint8_t> buffer;
    std::vector<bp_cluster_header_index_add_t> records;
    uint64_t pos = start, done = 0;
    ml_error_stack *e = nullptr;
    while (done < n && e == nullptr) {
        // A batch ends at the end of the log, because both the read and the index add take one
        // contiguous range of slots.
        const uint64_t count = std::min({uint64_t(chl->scan_batch), n - done, K - pos});
        buffer.resize(count * L);
        e = read_entries(chl, log, pos, count, buffer.data());
        if (e != nullptr) break;
        records.assign(count, bp_cluster_header_index_add_t());
        for (uint64_t i = 0; i < count; i++) {
            const uint8_t *entry = buffer.data() + i * L;
            const uint64_t slot = pos + i;
            bp_cluster_header_index_add_t &r = records[i];
            bp_cluster_log_header_t h;
            const bool parsed = bp_cluster_header_log_header_read(entry, &h);
            // A stamp below slot + 1 cannot be genuine: stamps start at 1 and slots are filled in
            // order from 0, so slot 5 is first written with stamp 6 at the earliest.
            if (parsed && h.slot == slot && h.time_stamp >= slot + 1 && h.time_stamp < MAX_TIME_STAMP) {
                r.cluster = h.cluster;
                r.rewrite_count = h.rewrite_count;
                r.flags = h.flags;
                continue;
            }
            // A readable but misplaced record keeps its cluster number, while its rewrite count
            // and flags stay at their defaults because they do not describe this slot.
            if (parsed) {
                r.cluster = h.cluster;
            } else {
                uint32_t d = serialised_cluster(chl, log, entry, nullptr);
                if (d != 0) {
                    r.cluster = d;
                    // Marks the rewrite count as unknown; the serialised header names the cluster
                    // but the log record with the count is lost.
                    r.rewrite_count = 0xFFFFFFFFu;
                    BP_CLUSTER_LOG(log, LOG_WARNING, "Cluster %u log entry header is corrupt at offset %lu. Ignored.",
                                   d, static_cast<unsigned long>(slot));
                } else {
                    BP_CLUSTER_LOG(log, LOG_WARNING, "Corrupt cluster header log entry found at offset %lu. Ignoring.",
                                   static_cast<unsigned long>(slot));
                }
            }
            // Slots that failed the test above use up the expected dummies first. Once D is 0,
            // further bad slots are added as ordinary records, since by the stamp count they were
            // written once and have to take a stamp.
            if (D > 0) {
                r.type = BP_CLUSTER_HEADER_RECORD_DUMMY;
                D--;
            }
        }
        e = bp_cluster_header_index_add(chl->index, log, records.data(), uint32_t(count), pos);
        if (e != nullptr) break;
        // The records just added may replace the entry at the head, so the head is moved on to a
        // slot that is still live after each batch.
        advance_head(chl);
        pos = (pos + count) % K;
        done += count;
        e = bp_progress_update_and_check_cancel(progress, done);
    }
    bp_progress_finish(progress, e);
    bp_progress_destroy(progress);
    // The replay must stop at the tail. Position 0 is accepted as well, because a tail equal to
    // the log count wraps to it.
    if (e == nullptr && pos != 0 && pos != T) e = ml_error_stack_create(BP_ERROR_CORRUPT, "Unexpected log offset.");
    // Dummies left over mean more valid entries than stamps were given out, so log and stamp
    // contradict each other.
    if (e == nullptr && D != 0) e = ml_error_stack_create(BP_ERROR_CORRUPT, "Invalid entries isn't 0 after rebuild.");
    hold.release();
    // Without room on the disk the flush waits: the index stands whole in
    // memory and its queue keeps what was not written, for a later flush;
    // until then the file lags the log, as after a kill here, and the next
    // open rebuilds the rest again. So it stands when the flush failed and
    // fenced the store (nothing of it is written until the store is opened
    // again, which rebuilds it). A rebuild that stopped before it was whole
    // (an add that could not write where the log wraps) fails with its own
    // error, disk-full included.
    if (e == nullptr) {
        e = bp_cluster_header_index_flush(chl->index, log);
        if (e != nullptr && (ml_error_stack_code(e) == BP_ERROR_DISK_FULL || fenced(chl))) {
            ml_log_printf_error(log, LOG_WARNING, e, __FILE__, __func__, __LINE__,
                                "The rebuilt cluster header log index could not be written (no room on the disk, or "
                                "the store is fenced); it is written later.");
            ml_error_stack_destroy(e);
            e = nullptr;
        }
    }
    if (e == nullptr) {
        BP_CLUSTER_LOG(log, LOG_WARNING, "%s cluster header log index rebuild finished. %lu index entries rebuilt.",
                       status, static_cast<unsigned long>(n));
        // Tested even when the flush was postponed: the index in memory has to agree with the log
        // before anything uses it.
        if (bp_cluster_header_index_get_next_time_stamp(chl->index) != N)
            e = ml_error_stack_create(BP_ERROR_CORRUPT, "Log/Index next time stamp didn't match.");
    }
    return e == nullptr ? nullptr : rebuild_error(e);
}

ml_error_stack *move_error(ml_error_stack *e) {
    ml_error_stack_push(e, "Error moving cluster header entries.");
    return e;
}

// Step 10: entries moved from the head until the log has critical + 1 free
// slots (mutex held; no other thread writes yet).
ml_error_stack *open_move(bp_cluster_header_log_t *chl, ml_log *log) {
    BP_CLUSTER_LOG(log, LOG_NOTICE, "The cluster header log is in critical low space during open.");
    BP_CLUSTER_LOG(log, LOG_NOTICE, "Moving cluster header log entries to create more space after tail offset.");
    // One slot more than the threshold, so that the log is out of critical space and not just at
    // its limit when the loop ends.
    const uint64_t want = uint64_t(chl->critical_threshold) + 1;
    const uint64_t start_available = available(chl);
    ml_progress *progress = bp_progress_create(log, "Moving cluster header log entries", want - start_available, nullptr);
    bp_progress_start(progress);
    const uint64_t L = chl->entry_length;
    std::vector<uint8_t> buffer;
    std::vector<bp_cluster_header_log_record_t> records;
    uint64_t best = start_available, passed = 0;
    ml_error_stack *e = nullptr;
    while (e == nullptr && !has_space(chl, want)) {
        roll_over(chl, log);
        // A move needs a free slot before it can release one, so with none left no progress is
        // possible.
        if (available(chl) == 0) {
            e = ml_error_stack_create(BP_ERROR_FULL, "The cluster header log has no free slot to move entries to.");
            break;
        }
        const uint64_t head = chl->head;
        const uint64_t t = run_length(chl, head, chl->scan_batch, nullptr);
        buffer.resize(t * L);
        add_stat(chl, log, STAT_CLUSTER_HEADER_REREAD_COUNT, int64_t(t));
        if (t > 1) add_stat(chl, log, STAT_CLUSTER_HEADER_RUN_REREAD_COUNT, 1);
        e = read_entries(chl, log, head, t, buffer.data());
        if (e != nullptr) break;
        records.clear();
        for (uint64_t i = 0; i < t; i++) {
            bp_cluster_header_log_record_t r;
            // The records point into the buffer, which is not resized again before the loop below
            // has written them.
            if (take_entry(chl, log, head + i, buffer.data() + i * L, &r)) records.push_back(r);
        }
        uint64_t written = 0;
        while (e == nullptr && written < records.size()) {
            roll_over(chl, log);
            // Written in pieces because a batch has to fit the slots up to the end of the log or
            // the head; the roll-over before each piece moves the tail on when the end is reached.
            const uint64_t piece = std::min<uint64_t>(records.size() - written, contiguous_space(chl));
            e = write_entries(chl, log, false, records.data() + written, piece, nullptr, 0);
            written += piece;
        }
        if (e != nullptr) break;
        // No live entry in the run means nothing was written that could move the head, so it is
        // advanced here; otherwise the loop would read the same run again.
        if (records.empty()) advance_head(chl);
        const uint64_t a = available(chl);
        // Free space may stay level while live entries are moved, but it must not shrink.
        if (a < best) {
            e = ml_error_stack_create(BP_ERROR_INTERNAL, "Less available space.");
            break;
        }
        if (a > best) {
            best = a;
            passed = 0;
            bp_progress_update(progress, std::min(a, want) - std::min(start_available, want));
        } else {
            passed += t;
            // Ends the loop when a whole circuit of the log has brought no gain. The log then
            // consists of live entries, and further moving would copy them round without end.
            if (passed > chl->capacity)
                e = ml_error_stack_create(BP_ERROR_FULL, "No stale cluster header log entry found in a full circuit.");
        }
    }
    bp_progress_finish(progress, e);
    bp_progress_destroy(progress);
    return e == nullptr ? nullptr : move_error(e);
}

// A write of the reconciliation that found no room on the disk, or that
// failed (or was refused) once the store was fenced: kept as the deferred
// cause (the first one), and the open goes on without it.
ml_error_stack *defer_if_full(bp_cluster_header_log_t *chl, ml_log *log, uint32_t c, ml_error_stack *e) {
    if (e == nullptr || (ml_error_stack_code(e) != BP_ERROR_DISK_FULL && !fenced(chl))) return e;
    if (chl->deferred == nullptr) {
        ml_log_printf_error(log, LOG_WARNING, e, __FILE__, __func__, __LINE__,
                            "The rebuilt header of cluster %u could not be written (no room on the disk, or the "
                            "store is fenced); the next open rebuilds it.",
                            c);
        chl->deferred = e;
    } else {
        ml_error_stack_destroy(e);
    }
    return nullptr;
}

// A header above the body count whose body is missing or does not fit it:
// the queue appends a cluster's header before its body is written, so a
// process killed between the two leaves the header of a flush that never
// returned ahead of the body. The cluster goes back to what its body holds
// (rebuilt from it, documented), or to empty without one, and that header
// is appended; the open goes on. Other errors (I/O) stand.
ml_error_stack *header_ahead_of_body(bp_cluster_header_log_t *chl, ml_log *log, uint32_t c, ml_error_stack *e,
                                     bp_cluster_t **cluster) {
    const int32_t code = ml_error_stack_code(e);
    if (code != BP_ERROR_CORRUPT && code != BP_ERROR_NOT_FOUND) return e;
    ml_log_printf_error(log, LOG_WARNING, e, __FILE__, __func__, __LINE__,
                        "Cluster %u header is ahead of its body after an interrupted write; rebuilding it.", c);
    ml_error_stack_destroy(e);
    bool has_body = false;
    e = bp_cluster_body_tree_body_exists(chl->body_tree, log, c, false, &has_body);
    if (e != nullptr) return e;
    // Clears what was loaded from the header first, so that no count or length from it survives.
    // Without a body this empty state is what gets appended.
    bp_cluster_reset(*cluster, c, false);
    if (has_body) {
        e = reconstruct(chl, log, c, BP_CLUSTER_HEADER_LOG_NONE, nullptr, cluster);
        if (e == nullptr) {
            // What the body held, with reference counts untrusted.
        } else if (ml_error_stack_code(e) == BP_ERROR_CORRUPT) {
            // The body itself is unusable. The failed rebuild has given the cluster back to the
            // pool, so a new one is fetched and goes on as empty.
            ml_error_stack_destroy(e);
            e = nullptr;
            *cluster = bp_cluster_pool_get(chl->pool, c, false);
        } else {
            return e;
        }
    }
    bp_cluster_header_log_record_t r;
    r.cluster = c;
    r.entry = bp_cluster_header_log_make_entry(chl, *cluster);
    e = bp_cluster_header_log_append(chl, log, &r, 1);
    bp_cluster_header_log_free_entry(r.entry);
    // The new header has been handed to the log, so the caller must find no modified bits; it
    // would otherwise write the body or append the header a second time.
    bp_cluster_clear_modified(*cluster);
    if (e == nullptr) chl->rebuilt_headers++;
    return e;
}

// Step 12: body tree and index agree on the highest cluster.
ml_error_stack *reconcile_bodies(bp_cluster_header_log_t *chl, ml_log *log) {
    if (chl->body_tree == nullptr) return nullptr;
    const uint32_t B = bp_cluster_body_tree_get_body_count(chl->body_tree);
    const uint32_t H = bp_cluster_header_index_get_highest_cluster(chl->index);
    if (H < B) {
        bp_cluster_header_index_set_highest_cluster(chl->index, B);
        BP_CLUSTER_LOG(log, LOG_WARNING,
                       "The cluster header log is too small. Index had %u log entries, changed it to match the number "
                       "of cluster bodies of %u.",
                       H, B);
        return nullptr;
    }
    if (B == H) return nullptr;
    ml_error_stack *e = nullptr;
    // In analysis, in playback or without a pool the clusters are not examined and nothing is
    // written; the body count in memory is still adjusted below.
    if (!chl->analysis && !bp_settings_uses_playback_parser(chl->settings) && chl->pool != nullptr) {
        for (uint32_t c = B + 1; c <= H && e == nullptr; c++) {
            bp_cluster_t *cluster = nullptr;
            e = bp_cluster_header_log_read_header(chl, log, c, &cluster);
            if (e != nullptr) break;
            bool exists = true;
            // An empty cluster may rightly have no body, so that is looked up first. With
            // blocklets in the header the body has to be there, and reading a missing one produces
            // the error handled below.
            if (bp_cluster_get_blocklet_count(cluster) == 0)
                e = bp_cluster_body_tree_body_exists(chl->body_tree, log, c, false, &exists);
            bp_cluster_body_t *body = nullptr;
            if (e == nullptr && exists) {
                body = bp_cluster_body_create();
                e = bp_cluster_body_tree_read(chl->body_tree, log, c, body);
                if (e == nullptr) e = bp_cluster_attach_body(cluster, log, body, false);
                // Attached, the body goes with its cluster; else it is ours.
                if (!(bp_cluster_is_complete(cluster) && bp_cluster_get_body(cluster) == body))
                    bp_cluster_body_destroy(body);
            }
            if (e != nullptr) e = defer_if_full(chl, log, c, header_ahead_of_body(chl, log, c, e, &cluster));
            // The rebuild has already returned the cluster to the pool, so there is nothing left
            // to put back.
            if (cluster == nullptr) break;
            if (e == nullptr) {
                // Attaching the body may have changed the cluster to fit it; these bits tell what
                // then has to be stored.
                const uint8_t m = bp_cluster_get_modified_state(cluster);
                if ((m & BP_CLUSTER_MODIFIED_BODY_SHRANK) && bp_cluster_is_complete(cluster)) {
                    bp_cluster_round_body(cluster);
                    bp_cluster_body_t *b = bp_cluster_detach_body(cluster);
                    // Set before the header entry is made, so that the entry carries the length of
                    // the body written here. The body goes first and the header after it, and a
                    // body that fails with an error that is not deferred keeps its header from
                    // being appended.
                    bp_cluster_set_stored_body_length(cluster, bp_cluster_get_used_length(cluster));
                    int64_t pending = 0;
                    e = defer_if_full(chl, log, c,
                                      bp_cluster_body_tree_write(chl->body_tree, log, c, b, false, &pending));
                    bp_cluster_body_destroy(b);
                }
                if (e == nullptr && (m & BP_CLUSTER_MODIFIED_HEADER)) {
                    bp_cluster_header_log_record_t r;
                    r.cluster = c;
                    r.entry = bp_cluster_header_log_make_entry(chl, cluster);
                    e = defer_if_full(chl, log, c, bp_cluster_header_log_append(chl, log, &r, 1));
                    bp_cluster_header_log_free_entry(r.entry);
                }
                // Cleared even if a write was deferred: the cluster goes back to the pool as
                // unmodified, and the deferred error tells the open's caller.
                bp_cluster_clear_modified(cluster);
            }
            bp_cluster_pool_put(chl->pool, cluster);
        }
    }
    bp_cluster_body_tree_set_body_count(chl->body_tree, H);
    BP_CLUSTER_LOG(log, LOG_WARNING, "Changed the cluster body count from %u to match the cluster header log count of %u.",
                   B, H);
    return e;
}

// Ends the thread and frees what it used. The mutex is released before the join, because the
// thread needs it to leave its wait and finish. After the join nobody else uses the ring, so the
// rest is freed without it. Also correct when the thread was never started.
void stop_read_thread(bp_cluster_header_log_t *chl) {
    if (chl->read_thread != nullptr) {
        {
            Lock l(chl->mutex);
            chl->stop = true;
            condition_signal(chl->read_condition);
        }
        ml_thread_join(chl->read_thread);
        chl->read_thread = nullptr;
    }
    chl->read_ahead_count = 0;
    chl->extents.clear();
    chl->ring.reset();
    chl->run_clusters.clear();
    if (chl->read_error != nullptr) ml_error_stack_destroy(chl->read_error);
    chl->read_error = nullptr;
}

// Closes a complete or partly opened log and frees it, also when an error is returned. The thread
// goes first as it uses the index, the files and the mutex; the buffered array goes before the
// array it was built on. The first error is returned and a second one destroyed.
ml_error_stack *teardown(bp_cluster_header_log_t *chl, ml_log *log) {
    stop_read_thread(chl);
    if (chl->deferred != nullptr) ml_error_stack_destroy(chl->deferred);
    chl->deferred = nullptr;
    ml_error_stack *e = nullptr;
    if (chl->index != nullptr) e = bp_cluster_header_index_close(chl->index, log);
    chl->index = nullptr;
    if (chl->buffered != nullptr) bp_buffered_disk_array_destroy(chl->buffered);
    chl->buffered = nullptr;
    ml_error_stack *d = bp_disk_array_close(chl->statistics, log, chl->array);
    chl->array = nullptr;
    if (e == nullptr) {
        e = d;
    } else if (d != nullptr) {
        ml_error_stack_destroy(d);
    }
    if (chl->read_condition != nullptr) condition_destroy(chl->read_condition);
    if (chl->changed != nullptr) condition_destroy(chl->changed);
    if (chl->mutex != nullptr) ml_mutex_destroy(chl->mutex);
    chl->magic1 = BP_CLUSTER_HEADER_LOG_DEAD1;
    chl->magic2 = BP_CLUSTER_HEADER_LOG_DEAD2;
    delete chl;
    return e;
}

// The steps of the open that can fail, in the order they depend on each other: files, tail, index,
// read thread, head and space, bodies. On an error it returns at once and leaves the cleaning up
// to teardown.
ml_error_stack *open_body(bp_cluster_header_log_t *chl, ml_log *log) {
    const bp_settings_t *s = chl->settings;
    const uint64_t L = chl->entry_length;
    ml_error_stack *e = bp_wrap_mutex_create(&chl->mutex, LOG_MUTEX_LEVEL, "cluster header log mutex");
    if (e == nullptr) e = bp_wrap_condition_create(chl->mutex, &chl->changed);
    if (e == nullptr) e = bp_wrap_condition_create(chl->mutex, &chl->read_condition);
    if (e != nullptr) return e;
    std::string path = chl->directory + "cluster_headers";
    const bool affinity = bp_settings_get_integer(s, BP_SETTINGS_FILE_AFFINITIES) != 0;
    bool changed = false;
    e = bp_disk_array_open(chl->statistics, log, &chl->array, affinity ? "BPCH" : nullptr, path.c_str(), ".dat",
                           uint32_t(bp_settings_get_integer(s, BP_SETTINGS_CLUSTER_HEADER_FILE_COUNT)), 0,
                           uint64_t(bp_settings_get_integer(s, BP_SETTINGS_CLUSTER_HEADER_FILE_BLOCKS_PER_RUN)),
                           uint32_t(L), uint64_t(bp_settings_get_integer(s, BP_SETTINGS_CLUSTER_HEADER_FILE_GROWTH)),
                           false, &changed);
    if (e != nullptr) return e;
    if (changed) BP_CLUSTER_LOG(log, LOG_WARNING, "The cluster header log is missing or damaged. Recreating...");
    chl->buffered = bp_buffered_disk_array_create(
        chl->array, 0, uint32_t(bp_settings_get_integer(s, BP_SETTINGS_OPTIMUM_BLOCK_TRANSFER_SIZE)));
    if (chl->buffered == nullptr) return ml_error_stack_create(BP_ERROR_NO_SYSTEM_RESOURCES, "Out of memory.");
    chl->log_count = bp_disk_array_get_block_count(chl->array);
    // Slots are kept as 4-byte numbers and the no-slot value must stay distinguishable from a real
    // one.
    if (chl->log_count >= BP_CLUSTER_HEADER_LOG_NONE)
        return ml_error_stack_create(BP_ERROR_CORRUPT, "The cluster header log is too large for 4 byte offsets.");
    chl->capacity = 0;
    const uint64_t buffer_size = uint64_t(bp_settings_get_integer(s, BP_SETTINGS_CLUSTER_HEADER_BUFFER_SIZE));
    chl->low_threshold =
        uint32_t(ceil_div(uint64_t(bp_settings_get_integer(s, BP_SETTINGS_CLUSTER_HEADER_LOW_SPACE_THRESHOLD)), L));
    chl->critical_threshold =
        uint32_t(ceil_div(uint64_t(bp_settings_get_integer(s, BP_SETTINGS_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD)), L));
    if (chl->critical_threshold >= chl->low_threshold)
        return bp_cluster_header_log_check_settings(s, chl->states);
    // At least 1, so that a run can bridge a single stale slot even with a gap size of 0.
    chl->maximum_gap = uint32_t(std::max<uint64_t>(
        1, ceil_div(uint64_t(bp_settings_get_integer(s, BP_SETTINGS_RETRIEVE_MAX_GAP_SIZE)), L)));
    chl->rewrite_ratio = uint32_t(bp_settings_get_integer(s, BP_SETTINGS_CLUSTER_HEADER_BASE_REWRITE_RATIO));
    chl->grades = uint32_t(bp_settings_get_integer(s, BP_SETTINGS_CLUSTER_HEADER_LOW_SPACE_GRADES));
    {
        Lock l(chl->mutex);
        e = tail_scan(chl, log);
    }
    if (e != nullptr) return e;
    // Loaded after the tail scan, which has corrected the tail and time stamp states that the
    // index is given here.
    e = bp_cluster_header_index_load(s, log, chl->statistics, chl->states, chl->directory.c_str(), chl->log_count,
                                     &chl->index);
    if (e != nullptr) return e;
    {
        Lock l(chl->mutex);
        e = reconcile_index(chl, log);
    }
    if (e != nullptr) return e;
    chl->read_log = log;
    chl->buffer_capacity = std::max<uint64_t>(1, ceil_div(buffer_size, L));
    chl->buffer_entry_length = L;
    chl->ring.reset(new uint8_t[chl->buffer_capacity * L]);
    // Sized like the ring, because a run is limited to the ring's free piece and run_length fills
    // one element per slot.
    chl->run_clusters.assign(chl->buffer_capacity, 0);
    chl->minimum_read =
        std::max<uint64_t>(1, ceil_div(uint64_t(bp_settings_get_integer(s, BP_SETTINGS_CLUSTER_HEADER_MIN_READ_SIZE)), L));
    {
        Lock l(chl->mutex);
        // The new thread blocks on the mutex held here until the wait below releases it, so it
        // cannot see the fields half set.
        e = bp_wrap_thread_start(read_thread_body, chl, "CHL_read", &chl->read_thread);
        if (e != nullptr) return e;
        Waiter waiter(log, "the start of the read thread");
        while (!chl->read_thread_running) waiter.round(chl->changed);
        // The head is found afresh from the finished index. Capacity comes next, and the test for
        // critical space after both.
        chl->head = BP_CLUSTER_HEADER_LOG_NONE;
        advance_head(chl);
        update_capacity(chl, 0);
        if (in_critical_space(chl)) e = open_move(chl, log);
        // Set after the moves, which may have advanced the head.
        chl->guard = chl->head;
    }
    if (e != nullptr) return e;
    // Runs last since it reads and appends through the log's ordinary calls, which need the head,
    // capacity and guard to be in place.
    e = reconcile_bodies(chl, log);
    if (e != nullptr) return e;
    chl->settings_changed.store(0);
    return nullptr;
}

}  // namespace

// Creates the object and hands it out only after the whole open has succeeded; until then the
// output stays NULL. The directory is joined to file names without a separator, so it has to end
// with one.
ml_error_stack *bp_cluster_header_log_open(bp_cluster_body_tree_t *body_tree, bp_cluster_pool_t *pool,
                                           ml_quarantine *quarantine, ml_log *log, const bp_settings_t *settings,
                                           bp_states_t *states, bp_statistics_t *statistics, const char *directory,
                                           bp_cluster_header_log_t **out) {
    *out = nullptr;
    if (bp_settings_get_integer(settings, BP_SETTINGS_CLUSTER_HEADER_VERSION) != 2) {
        ML_FAIL("Unsupported cluster header format.");
        return ml_error_stack_create(BP_ERROR_UNSUPPORTED, "Unsupported cluster header format.");
    }
    auto *chl = new bp_cluster_header_log_t();
    chl->body_tree = body_tree;
    chl->pool = pool;
    chl->quarantine = quarantine;
    chl->settings = settings;
    chl->states = states;
    chl->statistics = statistics;
    chl->analysis = bp_settings_get_integer(settings, BP_SETTINGS_POOL_TYPE) == 1;
    chl->directory = directory;
    chl->dump_on_roll_over = bp_settings_get_integer(settings, BP_SETTINGS_CLUSTER_HEADER_LOG_ROLL_OVER_DUMP) == 1;
    chl->dump_directory = chl->directory + "cluster_headers_dump/";
    // Needed before the scan batch below and before the body of the open, which size their buffers
    // by it.
    chl->entry_length = bp_cluster_header_log_get_entry_length(settings, states);
    chl->scan_batch = uint32_t(std::max<uint64_t>(
        1, ceil_div(uint64_t(bp_settings_get_integer(settings, BP_SETTINGS_CLUSTER_HEADER_BUFFER_SIZE)),
                    chl->entry_length)));
    ml_error_stack *e = open_body(chl, log);
    if (e != nullptr) {
        // The error that stopped the open is the one worth reporting, so a further one from the
        // cleaning up is dropped.
        ml_error_stack *d = teardown(chl, log);
        if (d != nullptr) ml_error_stack_destroy(d);
        return e;
    }
    bp_cluster_header_log_check(chl, ML_CHECK_NORMAL);
    *out = chl;
    return nullptr;
}

// Returns the count and resets it, so a second call gives 0.
uint32_t bp_cluster_header_log_take_rebuilt_headers(bp_cluster_header_log_t *chl) {
    bp_cluster_header_log_check(chl, ML_CHECK_QUICK);
    const uint32_t n = chl->rebuilt_headers;
    chl->rebuilt_headers = 0;
    return n;
}

// The caller becomes the owner of the error and has to destroy it. A later call returns NULL; an
// error not fetched is destroyed at close.
ml_error_stack *bp_cluster_header_log_take_deferred(bp_cluster_header_log_t *chl) {
    bp_cluster_header_log_check(chl, ML_CHECK_QUICK);
    ml_error_stack *e = chl->deferred;
    chl->deferred = nullptr;
    return e;
}

// The object is gone after this call even if it returns an error.
ml_error_stack *bp_cluster_header_log_close(bp_cluster_header_log_t *chl, ml_log *log) {
    bp_cluster_header_log_check(chl, ML_CHECK_QUICK);
    return teardown(chl, log);
}

// Changes the cache while the read thread sleeps. A run uses its own copy of the callbacks without
// the mutex, so replacing them earlier would let it call the old cache after this function
// returned. Once it returns, the read thread no longer uses the previous cache.
void bp_cluster_header_log_attach_cache(bp_cluster_header_log_t *chl, const bp_cluster_header_log_cache_t *cache) {
    bp_cluster_header_log_check(chl, ML_CHECK_QUICK);
    Lock l(chl->mutex);
    Waiter waiter(chl->read_log, "the read thread to sleep before a cache attach");
    while (chl->asleep == 0 && chl->read_thread_running) waiter.round(chl->changed);
    chl->cache_attached = cache != nullptr;
    chl->cache = cache != nullptr ? *cache : bp_cluster_header_log_cache_t();
}

void bp_cluster_header_log_detach_cache(bp_cluster_header_log_t *chl) {
    bp_cluster_header_log_attach_cache(chl, nullptr);
}
