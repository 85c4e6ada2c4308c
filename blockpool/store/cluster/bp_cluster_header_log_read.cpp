// Cluster header log reading: one cluster's newest entry read, checked and
// loaded into a cluster object, or the header rebuilt from the body when
// the entry is missing or damaged; every damage documented once as a
// quarantine event (corruption forensics); and the log iterator, which
// gives the clusters in log order from the oldest live entry and then the
// remaining numbers in ascending order.
//
// Invariants: a reader holds its cluster in the log's locked set from
// before the index lookup until the end, so it never sees an entry being
// moved; the set entry is always released; a cluster object is either
// handed out or back in the pool; a body belongs to one owner (attached to
// the cluster, else freed here once). Forensics never fail their caller.
#include <string.h>

#include <algorithm>
#include <vector>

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
#include "blockpool/core/bp_settings_file.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/store/base/bp_disk_array_wrap.h"
#include "common/containers/ml_quarantine.h"
#include "common/disk/ml_disk_array.h"
#include "common/runtime/condition.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_mutex.h"

using bp_cluster_internal::LOG_WARNING;

namespace bp_chl {

// Reads count consecutive blocks, starting at slot first, into buffer, which must have room for
// all of them. Nothing is checked here, so callers get the bytes as stored and must validate them.
ml_error_stack *read_entries(bp_cluster_header_log_t *chl, ml_log *log, uint64_t first, uint64_t count,
                             uint8_t *buffer) {
    // A single read touches only the plain read count. A run of 5 entries adds 5 to the read
    // count, 1 to the run count and 5 to the run length, so average run length can be worked out.
    if (count < 2) {
        add_stat(chl, log, STAT_CLUSTER_HEADER_READ_COUNT, 1);
    } else {
        add_stat(chl, log, STAT_CLUSTER_HEADER_READ_COUNT, int64_t(count));
        add_stat(chl, log, STAT_CLUSTER_HEADER_RUN_READ_COUNT, 1);
        add_stat(chl, log, STAT_CLUSTER_HEADER_RUN_READ_LENGTH, int64_t(count));
    }
    bool short_read = true;
    // Shared mode lets several readers use the array at once, while a holder of the exclusive lock
    // keeps them all out.
    std::shared_lock<std::shared_mutex> shared(chl->io);
    ml_error_stack *e = bp_buffered_disk_array_read_blocks(chl->statistics, log, chl->buffered, 0, first,
                                                           uint32_t(count), &short_read, buffer);
    if (e != nullptr) ml_error_stack_push(e, "Error reading cluster header log.");
    return e;
}

}  // namespace bp_chl

using namespace bp_chl;

namespace {

// Blocks until c can be added to the locked set. The set is not recursive: a thread that already
// holds c would wait here for itself, so code running under the lock must not read the same
// cluster again.
void lock_one(bp_cluster_header_log_t *chl, ml_log *log, uint32_t c) {
    Lock l(chl->mutex);
    Waiter waiter(log, "a cluster's log entry in use by another thread");
    while (!chl->locked.insert(c).second) waiter.round(chl->changed);
}

// Waiters for different clusters share one condition, so all are woken and each retries its own
// insert in lock_one.
void unlock_one(bp_cluster_header_log_t *chl, uint32_t c) {
    Lock l(chl->mutex);
    if (chl->locked.erase(c) == 0) ML_FAIL("Cluster was not locked.");
    condition_broadcast(chl->changed);
}

}  // namespace

namespace bp_chl {

// Rebuilds the header of *cluster from the stored body. On failure the cluster has already gone
// back to the pool and *cluster is null, so callers must return the error without putting it back
// again. On success the caller keeps the cluster, without its body.
ml_error_stack *reconstruct(bp_cluster_header_log_t *chl, ml_log *log, uint32_t c, uint32_t slot, const uint8_t *entry,
                            bp_cluster_t **cluster) {
    char description[80];
    snprintf(description, sizeof description, "reconstructing cluster header %u", c);
    // Runs before the rebuild so that the damaged entry is captured first. It returns nothing, so
    // a problem there cannot stop the repair.
    bp_cluster_header_log_collect_forensics(chl, description, c, slot, entry, log);
    bp_cluster_body_t *body = bp_cluster_body_create();
    ml_error_stack *e = bp_cluster_body_tree_read(chl->body_tree, log, c, body);
    if (e == nullptr) e = bp_cluster_reconstruct_header(log, c, body, *cluster, chl->statistics);
    if (e != nullptr) {
        // A body still attached goes back to the pool with its cluster,
        // which frees it; one the cluster let go of is ours to free.
        const bool attached = bp_cluster_is_complete(*cluster) && bp_cluster_get_body(*cluster) == body;
        if (!attached) bp_cluster_body_destroy(body);
        bp_cluster_pool_put(chl->pool, *cluster);
        *cluster = nullptr;
        return e;
    }
    // The length is recorded before the body is detached below, since the header has to keep it
    // after the body is gone.
    bp_cluster_set_stored_body_length(*cluster, bp_cluster_get_body_length(*cluster));
    // Callers asked for a header only, so the body that was needed for the rebuild is detached and
    // freed here.
    if (bp_cluster_is_complete(*cluster)) {
        bp_cluster_body_t *b = bp_cluster_detach_body(*cluster);
        if (b != nullptr) bp_cluster_body_destroy(b);
    }
    return nullptr;
}

}  // namespace bp_chl

namespace {

// Logs inconsistencies between an entry and the place it was read from, and changes nothing: the
// choice to load or rebuild is made by read_cluster_locked alone. b is the cluster number found in
// the serialised header, or 0 when that failed its check.
void report_extra_checks(bp_cluster_header_log_t *chl, ml_log *log, uint32_t c, uint32_t slot, const uint8_t *entry,
                         uint32_t b, const char *part) {
    bp_cluster_log_header_t h;
    if (bp_cluster_header_log_header_read(entry, &h)) {
        // The entry records its own slot, so an entry that was written to, or read from, the wrong
        // place shows up as a mismatch.
        if (h.slot != slot)
            BP_CLUSTER_LOG(log, LOG_WARNING, "Cluster log entry at offset %lu expected to be at offset %lu. Ignoring.",
                           static_cast<unsigned long>(slot), static_cast<unsigned long>(h.slot));
        // Covers the case where the two headers in one entry disagree: for a request of 7, the log
        // header says 9 while the serialised header says 7. When b itself differs from c,
        // read_cluster_locked logs it.
        if (b != 0 && h.cluster != c && b == c)
            BP_CLUSTER_LOG(log, LOG_WARNING,
                           "Log entry for cluster header %u contains cluster header %u. Requested cluster header was "
                           "%u. Ignoring.",
                           h.cluster, c, c);
    } else {
        BP_CLUSTER_LOG(log, LOG_WARNING, "Corrupt cluster header log entry found at offset %lu. Ignoring.",
                       static_cast<unsigned long>(slot));
    }
    if (b == 0)
        BP_CLUSTER_LOG(log, LOG_WARNING,
                       "Cluster log entry at offset %lu contains a corrupt cluster header, failed %s checksum. Ignoring.",
                       static_cast<unsigned long>(slot), part);
}

// Does the work of a read while the caller holds c in the locked set. With out null it stops after
// fetching the raw entry. Otherwise the cluster is loaded from the entry, rebuilt from its body,
// or handed out as the pool gave it. On error no cluster is handed out.
ml_error_stack *read_cluster_locked(bp_cluster_header_log_t *chl, ml_log *log, uint32_t c, uint8_t *entry,
                                    uint32_t *slot_out, bp_cluster_t **out) {
    const uint32_t slot = bp_cluster_header_index_find(chl->index, c);
    *slot_out = slot;
    if (slot == BP_CLUSTER_HEADER_NO_SLOT) {
        if (out == nullptr) return nullptr;
        bp_cluster_t *cluster = bp_cluster_pool_get(chl->pool, c, false);
        // Without a body tree, or in analysis mode, there is no looking for a body, so a cluster
        // with no entry is simply handed out as it came from the pool.
        if (chl->analysis || chl->body_tree == nullptr) {
            *out = cluster;
            return nullptr;
        }
        // A missing entry alone is not damage, as the cluster may hold nothing yet. Only a body
        // without a header shows that the header was lost.
        bool exists = false;
        ml_error_stack *e = bp_cluster_body_tree_body_exists(chl->body_tree, log, c, false, &exists);
        if (e != nullptr) {
            bp_cluster_pool_put(chl->pool, cluster);
            return e;
        }
        if (exists) {
            BP_CLUSTER_LOG(log, LOG_WARNING, "Cluster header %u is missing.", c);
            e = reconstruct(chl, log, c, BP_CLUSTER_HEADER_LOG_NONE, nullptr, &cluster);
            // No pool call here, because reconstruct has already given the cluster back.
            if (e != nullptr) return e;
        }
        *out = cluster;
        return nullptr;
    }
    ml_error_stack *e = read_entries(chl, log, slot, 1, entry);
    // Without out the bytes are returned unchecked, so that a damaged entry can still be
    // quarantined as it is.
    if (e != nullptr || out == nullptr) return e;
    bp_cluster_t *cluster = bp_cluster_pool_get(chl->pool, c, false);
    const char *part = nullptr;
    // Gives the cluster number in the serialised header, or 0 on failure, with part naming the
    // piece that failed. Comparing the number with c also catches an intact header that belongs to
    // another cluster.
    uint32_t b = bp_cluster_check_serialised_header(chl->settings, chl->states, log, entry + BP_CLUSTER_LOG_HEADER_SIZE,
                                                    &part);
    // Keeps the %s in the warnings below from receiving a null pointer.
    if (part == nullptr) part = "header summary";
    if (bp_settings_get_integer(chl->settings, BP_SETTINGS_CLUSTER_HEADER_EXTRA_CHECKING) == 1)
        report_extra_checks(chl, log, c, slot, entry, b, part);
    bool rebuild = false;
    if (b != c) {
        // Analysis mode does not repair: the caller gets success and a cluster with nothing loaded
        // into it, and the warning is the only sign of damage.
        if (chl->analysis) {
            BP_CLUSTER_LOG(log, LOG_WARNING, "Cluster header %u is corrupt. Unable to repair in Vireo.", c);
            *out = cluster;
            return nullptr;
        }
        if (b != 0) {
            BP_CLUSTER_LOG(log, LOG_WARNING, "Cluster header %u is corrupt. Expected %u but found %u.", c, c, b);
        } else {
            BP_CLUSTER_LOG(log, LOG_WARNING, "Cluster header %u is corrupt, failed %s checksum.", c, part);
        }
        rebuild = true;
    } else {
        e = bp_cluster_load_header(cluster, entry + BP_CLUSTER_LOG_HEADER_SIZE);
        if (e != nullptr) {
            // Only corruption can be cured by a rebuild. Any other error is passed up, with the
            // cluster returned to the pool first.
            if (ml_error_stack_code(e) != BP_ERROR_CORRUPT) {
                bp_cluster_pool_put(chl->pool, cluster);
                return e;
            }
            ml_log_printf_error(log, LOG_WARNING, e, __FILE__, __func__, __LINE__, "Cluster header %u is corrupt.", c);
            ml_error_stack_destroy(e);
            e = nullptr;
            // The failed load may have filled in part of the cluster, so it is cleared before the
            // rebuild starts.
            bp_cluster_reset(cluster, c, false);
            rebuild = true;
        }
    }
    if (rebuild) {
        // With no body tree there is nothing to rebuild from. Unlike a missing entry, which yields
        // an empty cluster in this setup, a damaged one is reported as an error.
        if (chl->body_tree == nullptr) {
            bp_cluster_pool_put(chl->pool, cluster);
            return ml_error_stack_create(BP_ERROR_CORRUPT, "Cluster header %u is corrupt.", c);
        }
        // Passing the slot and the damaged bytes lets the quarantine event hold both the entry and
        // its surrounding slice.
        e = reconstruct(chl, log, c, slot, entry, &cluster);
        if (e != nullptr) return e;
    }
    *out = cluster;
    return nullptr;
}

}  // namespace

// Reads by slot, not by cluster, and takes no entry in the locked set. The caller must therefore
// allow for entries being moved, and must check what it gets.
ml_error_stack *bp_cluster_header_log_read_entries(bp_cluster_header_log_t *chl, ml_log *log, uint64_t first,
                                                   uint32_t count, uint8_t *buffer) {
    bp_cluster_header_log_check(chl, ML_CHECK_QUICK);
    return read_entries(chl, log, first, count, buffer);
}

// Reads the newest entry of c, with each output optional. A non-null entry_out receives a buffer
// the caller frees with delete[], even when the read itself fails. The two early argument errors
// leave entry_out and slot_out untouched, so callers should initialise them.
ml_error_stack *bp_cluster_header_log_read_cluster(bp_cluster_header_log_t *chl, ml_log *log, uint32_t c,
                                                   uint8_t **entry_out, uint32_t *slot_out, bp_cluster_t **out) {
    bp_cluster_header_log_check(chl, ML_CHECK_QUICK);
    // Zero is not a cluster number: the header check uses it for failure and the iterator for the
    // end.
    if (c == 0) {
        ML_FAIL("Cluster is zero.");
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Cluster is zero.");
    }
    if (out != nullptr) *out = nullptr;
    if (out != nullptr && chl->pool == nullptr)
        return ml_error_stack_create(BP_ERROR_INTERNAL, "The cluster header log has no cluster pool.");
    // Zero-filled, so a caller asking for the entry of a cluster that has none gets zeros and not
    // stray memory.
    auto *entry = new uint8_t[chl->entry_length]();
    lock_one(chl, log, c);
    uint32_t slot = BP_CLUSTER_HEADER_LOG_NONE;
    ml_error_stack *e = read_cluster_locked(chl, log, c, entry, &slot, out);
    // read_cluster_locked has many returns, so locking and unlocking around this one call covers
    // them all.
    unlock_one(chl, c);
    if (entry_out != nullptr) {
        *entry_out = entry;
    } else {
        delete[] entry;
    }
    if (slot_out != nullptr) *slot_out = slot;
    return e;
}

// The recorded time includes any wait for another thread holding the cluster, and failed reads are
// recorded too.
ml_error_stack *bp_cluster_header_log_read_header(bp_cluster_header_log_t *chl, ml_log *log, uint32_t c,
                                                  bp_cluster_t **out) {
    const uint64_t start = ml_metrics_now();
    ml_error_stack *e = bp_cluster_header_log_read_cluster(chl, log, c, nullptr, nullptr, out);
    ml_metrics_record("cluster header read", start);
    return e;
}

// Converts an entry already in memory, with no lock, checksum comparison or rebuild. The caller
// must pass an entry known to be good, because a load failure counts as a broken assertion here,
// not as damage to repair.
bp_cluster_t *bp_cluster_header_log_entry_to_cluster(bp_cluster_header_log_t *chl, uint32_t c, const uint8_t *entry) {
    bp_cluster_t *cluster = bp_cluster_pool_get(chl->pool, c, false);
    ml_error_stack *e = bp_cluster_load_header(cluster, entry + BP_CLUSTER_LOG_HEADER_SIZE);
    if (e != nullptr) {
        char text[4096];
        size_t length = 0;
        ml_error_stack_format(e, text, sizeof text, &length, 3);
        ml_error_stack_destroy(e);
        ML_FAIL("Invalid cluster header data block. Error: %s", text);
        bp_cluster_pool_put(chl->pool, cluster);
        return nullptr;
    }
    if (bp_cluster_get_number(cluster) != c) ML_FAIL("Bad cluster number.");
    return cluster;
}

// Each step runs only if those before it succeeded, yet an event that was opened is always closed.
// Errors end in the log and are destroyed here. A null entry means the index had no slot for the
// cluster, and the event then carries an explanatory text with no data.
void bp_cluster_header_log_collect_forensics(bp_cluster_header_log_t *chl, const char *description, uint32_t c,
                                             uint32_t slot, const uint8_t *entry, ml_log *log) {
    if (chl->quarantine == nullptr) return;
    ml_quarantine_event *event = nullptr;
    ml_error_stack *e = ml_quarantine_event_create(chl->quarantine, log, nullptr, description, &event);
    if (e == nullptr) e = bp_settings_quarantine(chl->settings, event, log);
    if (e == nullptr) e = bp_states_quarantine(chl->states, event, log);
    if (e == nullptr && chl->statistics != nullptr) e = bp_statistics_quarantine(chl->statistics, event, log);
    if (e == nullptr) {
        char name[160];
        snprintf(name, sizeof name, "original cluster header log entry for cluster %u at offset %lu", c,
                 static_cast<unsigned long>(slot));
        std::string text = name;
        if (entry == nullptr)
            text += "\nUnable to find cluster " + std::to_string(c) + " in the cluster header log index.";
        e = ml_quarantine_event_attach(event, log, nullptr, text.c_str(), entry, entry == nullptr ? 0 : chl->entry_length);
    }
    // Adds the surrounding part of the array, which only makes sense when a slot is known. A
    // missing header arrives here with BP_CLUSTER_HEADER_LOG_NONE.
    if (e == nullptr && slot != BP_CLUSTER_HEADER_LOG_NONE)
        e = ml_disk_array_report_block(chl->array, event, slot, "Slice from CHL.", log);
    if (event != nullptr) {
        int64_t used = 0;
        ml_error_stack *d = ml_quarantine_event_close(event, log, &used);
        // The first error is the one reported. A close error is kept only if nothing failed
        // earlier, and is otherwise destroyed so that it does not leak.
        if (e == nullptr) {
            e = d;
        } else if (d != nullptr) {
            ml_error_stack_destroy(d);
        }
        // The quarantine files take real disk space, so their size counts towards both the
        // quarantine figure and the total.
        if (used > 0 && chl->statistics != nullptr) {
            add_stat(chl, log, STAT_QUARANTINE_DISK, used);
            add_stat(chl, log, STAT_DISK, used);
        }
    }
    if (e != nullptr) {
        ml_error_stack_push(e, "Error collecting corruption forensics for cluster %u.", c);
        ml_log_error_stack(log, LOG_WARNING, __FILE__, __func__, __LINE__, e);
        ml_error_stack_destroy(e);
    }
}

// Adds the entry to an event the caller has already opened and still has to close. Unlike the
// forensics above, it returns its errors.
ml_error_stack *bp_cluster_header_log_quarantine_entry(bp_cluster_header_log_t *chl, ml_quarantine_event *event,
                                                       uint32_t c, bool with_slice, ml_log *log) {
    uint8_t *entry = nullptr;
    uint32_t slot = BP_CLUSTER_HEADER_LOG_NONE;
    // The null out asks for raw bytes only, so a damaged entry neither triggers a rebuild nor
    // opens a second event from inside this one.
    ml_error_stack *e = bp_cluster_header_log_read_cluster(chl, log, c, &entry, &slot, nullptr);
    if (e == nullptr) {
        std::string text = "original cluster header log entry for cluster " + std::to_string(c);
        const bool known = slot != BP_CLUSTER_HEADER_LOG_NONE;
        if (!known) text += "\nUnable to find cluster " + std::to_string(c) + " in the cluster header log index.";
        e = ml_quarantine_event_attach(event, log, nullptr, text.c_str(), entry, known ? chl->entry_length : 0);
        if (e == nullptr && with_slice && known)
            e = ml_disk_array_report_block(chl->array, event, slot, "Slice from CHL.", log);
    }
    // Covers failure too: the pointer is either the buffer handed over by the read or still null,
    // which delete[] accepts.
    delete[] entry;
    if (e != nullptr)
        ml_error_stack_push(e, "Error attaching cluster header log entry for cluster %u to quarantine event.", c);
    return e;
}

ml_error_stack *bp_cluster_header_log_hook(bp_cluster_header_log_t *) { return nullptr; }
ml_error_stack *bp_cluster_header_log_index_hook(bp_cluster_header_log_t *chl) {
    return bp_cluster_header_index_hook(chl->index);
}

// Log iterator.

constexpr uint32_t BP_CLUSTER_HEADER_LOG_ITERATOR_MAGIC1 = 0x442C8D68;
constexpr uint32_t BP_CLUSTER_HEADER_LOG_ITERATOR_MAGIC2 = 0x827E3D07;
// The dead marks are the bitwise complements of the live ones, so a destroyed iterator cannot pass
// for a live one.
constexpr uint32_t BP_CLUSTER_HEADER_LOG_ITERATOR_DEAD1 = 0xBBD37297;
constexpr uint32_t BP_CLUSTER_HEADER_LOG_ITERATOR_DEAD2 = 0x7D81C2F8;

// State of a two-phase iteration: first the log is walked slot by slot, then the numbers not yet
// seen are scanned upwards. The magics sit at both ends so that an overwrite from either side is
// noticed.
struct bp_cluster_header_log_iterator_t {
    uint32_t magic1 = BP_CLUSTER_HEADER_LOG_ITERATOR_MAGIC1;
    bp_cluster_header_log_t *chl = nullptr;
    // Last number examined in the second phase: 0 before it starts, BP_CLUSTER_HEADER_LOG_NONE
    // once it has finished.
    uint32_t scan = 0;
    uint32_t minimum = 0;
    // Slot at which the log walk resumes, one past the last one visited.
    // BP_CLUSTER_HEADER_LOG_NONE means start at the head.
    uint32_t walk = BP_CLUSTER_HEADER_LOG_NONE;
    bool walking = true;
    // Indexed by cluster number. It is shared by both phases, which is what keeps a number from
    // being returned twice.
    std::vector<bool> seen;
    bool include = false;
    uint32_t magic2 = BP_CLUSTER_HEADER_LOG_ITERATOR_MAGIC2;
};

namespace {

// Grows the seen bitmap to cover every cluster the index knows (locked).
void grow(bp_cluster_header_log_iterator_t *it) {
    // The size is the highest number plus one, so that number is itself a valid index: a minimum
    // of 10 and a highest cluster of 25 give 26 bits. The bitmap never shrinks, so earlier marks
    // survive.
    const uint64_t n = std::max<uint64_t>(it->minimum, bp_cluster_header_index_get_highest_cluster(it->chl->index));
    if (n >= it->seen.size()) it->seen.resize(n + 1, false);
}

// Both ends are inclusive, and start above end means the range wraps. From 90 to 10, the values 95
// and 4 are inside and 50 is outside.
bool in_circular_range(uint64_t x, uint64_t start, uint64_t end) {
    if (start <= end) return x >= start && x <= end;
    return x >= start || x <= end;
}

}  // namespace

void bp_cluster_header_log_iterator_check(const bp_cluster_header_log_iterator_t *it) {
    if (it == nullptr) {
        ML_FAIL("NULL iterator.");
        return;
    }
    if (it->chl == nullptr) ML_FAIL("Cluster header log object is NULL.");
    if (it->magic1 != BP_CLUSTER_HEADER_LOG_ITERATOR_MAGIC1) ML_FAIL("Mag1.");
    if (it->magic2 != BP_CLUSTER_HEADER_LOG_ITERATOR_MAGIC2) ML_FAIL("Mag2.");
}

// Keeps a plain pointer to chl, so the log must outlive the iterator. minimum_count extends the
// scan to at least that number, even if the index knows of no cluster so high.
bp_cluster_header_log_iterator_t *bp_cluster_header_log_iterator_create(bp_cluster_header_log_t *chl,
                                                                        uint32_t minimum_count,
                                                                        bool include_without_entry) {
    bp_cluster_header_log_check(chl, ML_CHECK_QUICK);
    auto *it = new bp_cluster_header_log_iterator_t();
    it->chl = chl;
    it->minimum = minimum_count;
    it->include = include_without_entry;
    Lock l(chl->mutex);
    grow(it);
    // Marks zero as seen, so that the scan never returns it and it can stand for the end. grow
    // leaves at least one bit, so the index is valid.
    it->seen[0] = true;
    return it;
}

// Returns the next cluster number, or 0 at the end. The mutex is released between calls, so the
// log may change meanwhile, and each call checks its saved position again.
uint32_t bp_cluster_header_log_iterator_next(bp_cluster_header_log_iterator_t *it) {
    bp_cluster_header_log_iterator_check(it);
    bp_cluster_header_log_t *chl = it->chl;
    if (it->walking) {
        Lock l(chl->mutex);
        uint64_t slot;
        // A saved position outside the range from guard to tail no longer points into the live
        // log, so the walk starts again from the head.
        if (it->walk == BP_CLUSTER_HEADER_LOG_NONE || chl->guard == BP_CLUSTER_HEADER_LOG_NONE ||
            !in_circular_range(it->walk, chl->guard, chl->tail)) {
            slot = chl->head;
        } else {
            slot = next_valid_offset(chl, it->walk);
        }
        if (slot != BP_CLUSTER_HEADER_LOG_NONE) {
            uint32_t c = 0;
            bp_cluster_header_index_test_slot(chl->index, slot, &c);
            if (c == 0) ML_FAIL("Invalid cluster number.");
            it->walk = uint32_t(slot + 1);
            grow(it);
            // Meeting a seen cluster ends the walk. If 5, 3 and 9 were returned and 3 was then
            // written again at the tail, the walk meets 3 a second time and stops. Whatever it
            // left out is still unmarked and is picked up by the scan.
            if (c < it->seen.size() && !it->seen[c]) {
                it->seen[c] = true;
                return c;
            }
        }
        it->walking = false;
    }
    {
        // Clusters may have been added since the last call, so the bitmap is extended before its
        // size bounds the scan.
        Lock l(chl->mutex);
        grow(it);
    }
    // Once finished, the iterator stays finished, even if clusters are added later.
    if (it->scan == BP_CLUSTER_HEADER_LOG_NONE) return 0;
    // Resumes just after the last number examined, so scan 7 continues at 8. The 64-bit counter
    // cannot wrap when a 32-bit number is increased.
    for (uint64_t n = it->scan == 0 ? 0 : uint64_t(it->scan) + 1; n < it->seen.size(); n++) {
        if (it->seen[n]) continue;
        it->seen[n] = true;
        if (n > 0xFFFFFFFEull) ML_FAIL("Cluster number is out of range.");
        it->scan = uint32_t(n);
        // With include set, numbers without a log entry are returned as well. Otherwise they are
        // marked and skipped.
        if (it->include || bp_cluster_header_index_find(chl->index, uint32_t(n)) != BP_CLUSTER_HEADER_NO_SLOT)
            return uint32_t(n);
    }
    it->scan = BP_CLUSTER_HEADER_LOG_NONE;
    return 0;
}

// The highest number covered so far, not the number of clusters left to return. It can rise as
// calls to next extend the bitmap.
uint64_t bp_cluster_header_log_iterator_get_count(bp_cluster_header_log_iterator_t *it) {
    bp_cluster_header_log_iterator_check(it);
    return it->seen.size() - 1;
}

void bp_cluster_header_log_iterator_destroy(bp_cluster_header_log_iterator_t *it) {
    bp_cluster_header_log_iterator_check(it);
    // Overwritten before the memory is released, so that a stale pointer has a chance of being
    // caught by the check.
    it->magic1 = BP_CLUSTER_HEADER_LOG_ITERATOR_DEAD1;
    it->magic2 = BP_CLUSTER_HEADER_LOG_ITERATOR_DEAD2;
    delete it;
}
