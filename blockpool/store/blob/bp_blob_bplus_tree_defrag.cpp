// BLOB sub-tree defragmentation (see the header file): the run's state, the
// workers, the hooks that carry live changes into the copy, and the swap.
#include "blockpool/store/blob/bp_blob_bplus_tree_defrag.h"

#include <ctype.h>
#include <string.h>

#include <chrono>
#include <string>
#include <thread>
#include <unordered_map>

#include "blockpool/store/blob/bp_blob_bplus_tree.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/blob/bp_blob_space.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_misc.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/store/base/bp_disk_array_wrap.h"
#include "common/disk/bplustree.h"
#include "common/disk/ml_strand_iterator.h"
#include "common/disk/ml_strand_operations.h"
#include "common/disk/ml_strand_system.h"
#include "common/runtime/iostat.h"
#include "common/runtime/misc.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_progress.h"

namespace {

// Marks a slot without an address or a copy, an order position whose instance is gone, and, as the
// address passed to the begin hook, an instance that is still to be created.
constexpr uint64_t NONE = UINT64_MAX;
using phase = bp_blob_bplus_tree_phase;

// One instance of the live sub-tree during a run. Slots below the order
// iterator's count are its positions; instances created during the run
// are appended.
struct Slot {
    // Follows the live instance: move_slot refreshes it after a change, so a replace that gives
    // the instance another key updates it here too.
    std::vector<uint8_t> key;
    uint64_t address = NONE;  // first data address in the live sub-tree
    uint64_t copy = NONE;     // first data address of the copy
    uint64_t generation = 0;  // moves with every change of the instance
    bool busy = false;        // a change of the live instance is under way
    // The slot stays in the vector after a delete, because order positions, by_address and open
    // tickets refer to slots by index.
    bool deleted = false;
};

}  // namespace

// State of one run, reached through the tree's defrag pointer. Start publishes it once it is
// complete, and finish unpublishes it before destroying it. The slots, by_address, the copy
// pointer and the error are shared by the workers and hooks, which use them under the defrag
// mutex.
struct bp_blob_defrag_t {
    uint64_t run;                  // tells runs apart for hooks that outlive one
    ml_strand_system *copy;        // the new copy; NULL once closed
    ml_strand_order_iterator *order;
    ml_progress *progress;
    ml_log *log;
    ml_error_stack *error;         // the first error of the workers and hooks
    // The begin hook appends to this vector, which can move its elements, so a reference to a slot
    // is only good while the defrag mutex stays held.
    std::vector<Slot> slots;
    std::unordered_map<uint64_t, uint64_t> by_address;  // live address -> slot
    io_stat *io;
};

namespace {

// Starts at 1, so the run number 0 of a default ticket matches no run.
std::atomic<uint64_t> next_run{1};

std::string hex(const uint8_t *bytes, uint64_t n) {
    std::string h(2 * n, '0');
    // The size passed counts the terminating zero, which lands on the string's own terminator. Two
    // bytes 0x0A 0xFF give "0AFF".
    if (n > 0) misc_bintohex_buf(bytes, n, h.data(), h.size() + 1);
    for (char &c : h) c = char(toupper(c));
    return h;
}

// Gives the entry with the highest index, or an empty string without an error, so the result can
// go straight into a log format.
const char *text_of(const ml_error_stack *e) { return e && e->count ? e->entries[e->count - 1] : ""; }

// Takes ownership of e: the first error is stored and later ones are destroyed. Both callers hold
// the defrag mutex, which keeps two failing threads from storing at once.
void keep_error(bp_blob_defrag_t *d, ml_error_stack *e) {
    if (e == nullptr) return;
    if (d->error == nullptr) d->error = e;
    else ml_error_stack_destroy(e);
}

// Opens the instance of key whose first data is at address in system;
// *out NULL when there is none.
ml_error_stack *open_at(ml_strand_system *system, const uint8_t *key, uint64_t address, ml_log *log, ml_strand **out) {
    *out = nullptr;
    ml_strand_iterator_t *walk = nullptr;
    // One key can have several instances, so the walk covers just this key and the data address
    // picks the right one. Reaching the end without a match is no error here; callers must check
    // *out.
    ml_error_stack *e = ml_strand_iterator_create(&walk, system, ML_STRAND_ITERATE_ONE_KEY, BPLUSTREE_FORWARD, key, log);
    while (e == nullptr && walk != nullptr && !ml_strand_iterator_is_at_end(walk)) {
        if (ml_strand_iterator_get_data_address(walk) == address) {
            e = ml_strand_iterator_open_strand(walk, out);
            break;
        }
        e = ml_strand_iterator_next(walk, log);
    }
    if (walk != nullptr) ml_strand_iterator_destroy(walk);
    return e;
}

// Copies an opened live strand into the copy system; *address gets the
// copy's first data address.
ml_error_stack *copy_strand(bp_blob_defrag_t *d, ml_strand *live, ml_log *log, uint64_t *address) {
    std::vector<std::vector<uint8_t>> segments;
    ml_error_stack *e = ml_strand_read_all(live, log, &segments, nullptr);
    if (e != nullptr) return e;
    std::vector<ml_disk_heap_data> blocks;
    // The blocks only point into the segments, so the segments must stay alive and unchanged until
    // the strand is created.
    for (const auto &s : segments) blocks.push_back({s.data(), s.size()});
    ml_strand *copy = nullptr;
    e = ml_strand_create(d->copy, ml_strand_get_key(live).data(), ml_strand_get_user_data(live).data(), blocks.data(),
                         blocks.size(), log, &copy);
    if (e != nullptr) return bp_blob_bplus_tree_map_error(e, true);
    *address = ml_strand_get_data_address(copy);
    ml_strand_close(copy);
    return nullptr;
}

// Defrag mutex held: deletes the slot's copy, if any.
ml_error_stack *drop_copy(bp_blob_defrag_t *d, Slot &s, ml_log *log) {
    if (s.copy == NONE) return nullptr;
    ml_strand *copy = nullptr;
    ml_error_stack *e = open_at(d->copy, s.key.data(), s.copy, log, &copy);
    // The slot claims a copy, so not finding it means slot and copy system disagree. Reporting
    // that as an error fails the run instead of letting a wrong copy be swapped in.
    if (e == nullptr && copy == nullptr)
        e = ml_error_stack_create(BP_ERROR_LOGIC, "Strand %s is missing from the defrag directory.",
                                  hex(s.key.data(), s.key.size()).c_str());
    if (e == nullptr) {
        bool gone = false;
        e = ml_strand_delete(copy, log, &gone);
        // The handle is closed here only if the delete did not remove the strand.
        if (!gone) ml_strand_close(copy);
        if (e == nullptr && !gone) e = ml_error_stack_create(BP_ERROR_LOGIC, "Copy of a BLOB not deleted.");
    }
    // The address is forgotten only after a successful delete. On failure the slot keeps it, and
    // the returned error ends the run.
    if (e == nullptr) s.copy = NONE;
    return bp_blob_bplus_tree_map_error(e, true);
}

void set_position_value(bp_blob_defrag_t *d, uint64_t slot, uint64_t value) {
    // Instances created during the run have slots past the iterator's count and therefore no order
    // position. With a count of 3, slots 0 to 2 are set and slot 3 is skipped.
    if (slot < ml_strand_order_iterator_get_count(d->order)) ml_strand_order_iterator_set_value(d->order, slot, value);
}

// Brings a slot in line with the live strand after a change. The caller holds the defrag mutex.
// When the first data address has moved, by_address is rekeyed too, or the next hook for the new
// address would not find the slot and the copy would miss that change.
void move_slot(bp_blob_defrag_t *d, uint64_t slot, ml_strand *live) {
    Slot &s = d->slots[slot];
    uint64_t address = ml_strand_get_data_address(live);
    if (address != s.address) {
        // A slot made for a new instance has no address yet, so there is no old entry to remove.
        if (s.address != NONE) d->by_address.erase(s.address);
        s.address = address;
        d->by_address[address] = slot;
    }
    s.key = ml_strand_get_key(live);
}

// The sub-tree's gate for a worker; a corrupt sub-tree stops the run.
ml_error_stack *worker_gate(bp_blob_bplus_tree_t *t) {
    bp_blob_bplus_tree_lock(t, true);
    ml_error_stack *e = bp_blob_bplus_tree_check_available(t, "Internal reference #C5283EE6");
    bp_blob_bplus_tree_unlock(t, true);
    return e;
}

// Takes the sub-tree lock exclusively itself, so the caller must have released its shared lock
// first. The notify call at the end also releases the lock.
ml_error_stack *classify(bp_blob_bplus_tree_t *t, ml_log *log, ml_error_stack *e) {
    bp_blob_bplus_tree_lock(t, true);
    e = bp_blob_bplus_tree_classify_error(t, log, phase::iterate, "Internal reference #2AC07718.", e);
    bp_blob_bplus_tree_notify_and_release(t, log);
    return e;
}

// Copies the instance of one slot, again until no change of it overlapped
// the copy. Returns the error to record.
ml_error_stack *copy_slot(bp_blob_bplus_tree_t *t, bp_blob_defrag_t *d, uint64_t slot, ml_log *log) {
    for (;;) {
        ml_mutex_lock(&t->defrag_mutex);
        Slot &s0 = d->slots[slot];
        // A deleted instance needs no copy, and one that already has a copy must not get a second.
        // This test also ends the retry loop when the instance was deleted during an earlier
        // attempt.
        if (s0.deleted || s0.copy != NONE) {
            ml_mutex_unlock(&t->defrag_mutex);
            return nullptr;
        }
        if (s0.busy) {
            ml_mutex_unlock(&t->defrag_mutex);
            // Sleeps without the mutex, since the end hook needs it to clear the busy mark.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        // Values are copied out because the slot vector can grow once the mutex is released. The
        // slot is looked up again by index after the copying.
        uint64_t generation = s0.generation, address = s0.address;
        std::vector<uint8_t> key = s0.key;
        ml_mutex_unlock(&t->defrag_mutex);

        // The reference to the record is taken before its lock and dropped after the unlock. When
        // locking fails, only the reference is given back.
        bp_blob_space_record_t *record = bp_blob_space_take_reference(t->space, key.data());
        ml_error_stack *e = bp_blob_space_lock(t->space, record, key.data(), BP_BLOB_LOCK_READ);
        if (e != nullptr) {
            bp_blob_space_drop_reference(t->space, record, key.data());
            return e;
        }
        ml_strand *live = nullptr;
        // The shared lock spans finding, reading and copying the strand, so the swap, which takes
        // the lock exclusively, cannot close the live strands in between.
        bp_blob_bplus_tree_lock(t, false);
        e = open_at(t->strands, key.data(), address, log, &live);
        uint64_t copied = NONE;
        // Errors of the copy system are kept apart from those of the live one. Only the latter go
        // through classify, so a failed write into the copy is not treated as trouble in the live
        // sub-tree.
        ml_error_stack *created = nullptr;
        if (e == nullptr && live != nullptr) {
            std::vector<std::vector<uint8_t>> segments;
            e = ml_strand_read_all(live, log, &segments, nullptr);
            if (e == nullptr) {
                std::vector<ml_disk_heap_data> blocks;
                for (const auto &g : segments) blocks.push_back({g.data(), g.size()});
                ml_strand *copy = nullptr;
                created = ml_strand_create(d->copy, key.data(), ml_strand_get_user_data(live).data(), blocks.data(),
                                           blocks.size(), log, &copy);
                if (created == nullptr) {
                    copied = ml_strand_get_data_address(copy);
                    ml_strand_close(copy);
                }
            }
        }
        if (live != nullptr) ml_strand_close(live);
        bp_blob_bplus_tree_unlock(t, false);
        // Has to come after the unlock above, because classify takes the same lock exclusively.
        if (e != nullptr) e = classify(t, d->log, e);
        if (e == nullptr && created != nullptr) e = bp_blob_bplus_tree_map_error(created, true);

        bool again = false;
        if (e == nullptr) {
            ml_mutex_lock(&t->defrag_mutex);
            Slot &s = d->slots[slot];
            // The generation was read while the slot was not busy, and begin and end each add one.
            // If it was 4, a change still under way shows 5, and one that began and ended during
            // the copying shows 6 with busy already cleared. Comparing the number catches both.
            if (s.generation != generation || s.busy) {
                // Changed while copied: this copy may miss the change.
                again = true;
                if (copied != NONE) {
                    // A temporary slot carries the address of the outdated copy, so drop_copy
                    // deletes exactly that one and leaves the real slot untouched.
                    Slot stale = s;
                    stale.copy = copied;
                    e = drop_copy(d, stale, log);
                }
            } else if (copied == NONE) {
                // Deleted meanwhile without a change the hooks saw.
                s.deleted = true;
                set_position_value(d, slot, NONE);
            } else {
                // From here on the hooks find a copy in the slot and apply later changes to it.
                // Until then they leave the instance to the worker.
                s.copy = copied;
                set_position_value(d, slot, copied);
            }
            ml_mutex_unlock(&t->defrag_mutex);
        }
        bp_blob_space_unlock(t->space, record, key.data(), BP_BLOB_LOCK_READ);
        bp_blob_space_drop_reference(t->space, record, key.data());
        // Another round is made only after an overlapping change whose outdated copy was dropped
        // without an error.
        if (e != nullptr || !again) return e;
    }
}

// Thread body: claims the next order position, copies its slot and repeats until the iterator is
// used up or an error is recorded. Errors go into the shared state, where the other workers notice
// them before their next claim, so a copy already in progress is still completed.
void worker(void *argument) {
    auto *t = static_cast<bp_blob_bplus_tree_t *>(argument);
    bp_blob_defrag_t *d = t->defrag;
    for (;;) {
        ml_mutex_lock(&t->defrag_mutex);
        bool stop = d->error != nullptr;
        ml_mutex_unlock(&t->defrag_mutex);
        if (stop) return;
        ml_error_stack *e = worker_gate(t);
        uint64_t position = 0;
        bool claimed = false;
        if (e == nullptr) {
            // A null key means that no positions are left. The progress is still updated once more
            // before the worker leaves.
            claimed = ml_strand_order_iterator_next_key(d->order, &position) != nullptr;
            e = bp_progress_update_and_check_cancel(d->progress, ml_strand_order_iterator_done_count(d->order));
        }
        // A position claimed just before a cancel is not copied. That does no harm, as the cancel
        // is an error and the whole copy is discarded.
        if (e == nullptr && claimed) e = copy_slot(t, d, position, d->log);
        if (e != nullptr) {
            ml_mutex_lock(&t->defrag_mutex);
            keep_error(d, e);
            ml_mutex_unlock(&t->defrag_mutex);
            return;
        }
        if (!claimed) return;
    }
}

// Does not close the copy system. Start and finish close it beforehand, while the log and the
// statistics object it was opened with still exist.
void destroy_state(bp_blob_defrag_t *d) {
    if (d->order != nullptr) ml_strand_order_iterator_destroy(d->order);
    if (d->progress != nullptr) bp_progress_destroy(d->progress);
    if (d->error != nullptr) ml_error_stack_destroy(d->error);
    iostat_destroy(d->io);
    delete d;
}

// The copy gets the live sub-tree's number and settings. On failure nothing is cleaned up here;
// start closes whatever was opened and deletes the directory.
ml_error_stack *open_copy_system(bp_blob_bplus_tree_t *t, ml_log *log, bp_blob_defrag_t *d) {
    ml_error_stack *e = bp_blob_bplus_tree_create_files_at(t->defrag_directory, t->number, t->settings, log, nullptr);
    if (e == nullptr) e = bp_blob_bplus_tree_open_strands_at(t, t->defrag_directory, d->io, log, &d->copy);
    // The copy counts only once the run's final flush (with sync) is done,
    // so its index writes are batched.
    if (e == nullptr) bplustree_set_flush_mode(d->copy->index, BPLUSTREE_FLUSH_BATCHED);
    return bp_blob_bplus_tree_map_error(e, true);
}

}  // namespace

bool bp_blob_bplus_tree_defrag_running(bp_blob_bplus_tree_t *t) {
    bp_blob_bplus_tree_check(t);
    ml_mutex_lock(&t->defrag_mutex);
    bool running = t->defrag != nullptr;
    ml_mutex_unlock(&t->defrag_mutex);
    return running;
}

ml_error_stack *bp_blob_bplus_tree_defrag_start(bp_blob_bplus_tree_t *t, ml_log *log, ml_observe *observe) {
    bp_blob_bplus_tree_check(t);
    // The workers take each BLOB's read lock through the space object, so a run cannot do without
    // it.
    if (t->space == nullptr)
        return ml_error_stack_create(BP_ERROR_UNSUPPORTED, "Can not run defragmentation: no BLOB space object.");
    if (bp_blob_bplus_tree_defrag_running(t))
        return ml_error_stack_create(BP_ERROR_BUSY, "BLOB sub-tree 0x%08X is already being defragmented.", t->number);
    // Usable first: only beside an open live sub-tree are the defrag and
    // temporary directories leftovers. Before an open has recovered a cut
    // swap, one of them may be the only complete copy.
    if (!bp_blob_bplus_tree_is_usable(t)) {
        return ml_error_stack_create(BP_ERROR_AGAIN,
                                     t->corruption_code != 0
                                         ? "BLOB sub-tree 0x%08X is temporarily unavailable due to corruption. %s"
                                         : "BLOB sub-tree 0x%08X files not open. %s",
                                     t->number, "Internal reference #11ED223E");
    }
    // Both names must be free: the copy is built in the defrag directory, and the swap moves the
    // live directory to the temporary one.
    for (const std::string *dir : {&t->defrag_directory, &t->temporary_directory}) {
        ml_error_stack *e = bp_blob_bplus_tree_remove_directory(*dir);
        if (e != nullptr) {
            if (log != nullptr) ML_LOG(log, ml_log_level::Warning, "Error removing residual directory. %s", text_of(e));
            return bp_blob_bplus_tree_map_error(e, false);
        }
    }
    auto *d = new bp_blob_defrag_t();
    d->run = next_run++;
    d->io = iostat_create();
    d->log = log;
    ml_error_stack *e = open_copy_system(t, log, d);
    if (e == nullptr) {
        // The snapshot and the publication of the run form one exclusive
        // section: a change either precedes the snapshot or meets the run.
        bp_blob_bplus_tree_lock(t, true);
        // Checked again because the sub-tree may have become unavailable after the first test,
        // which was made before this lock was taken.
        e = bp_blob_bplus_tree_check_available(t, "Internal reference #11ED223E");
        if (e == nullptr) {
            e = ml_strand_order_iterator_create(t->strands, log, &d->order);
            if (e != nullptr) e = bp_blob_bplus_tree_classify_error(t, log, phase::iterate, "Internal reference #F436AFFB.", e);
        }
        if (e == nullptr) {
            uint64_t count = ml_strand_order_iterator_get_count(d->order);
            // Slot i is order position i, which lets a worker use the position it claims directly
            // as a slot index.
            d->slots.resize(count);
            for (uint64_t i = 0; i < count; i++) {
                d->slots[i].key = d->order->positions[i].key;
                d->slots[i].address = d->order->positions[i].address;
                d->by_address[d->slots[i].address] = i;
            }
            uint64_t threads = uint64_t(bp_settings_get_integer(t->settings, BP_SETTINGS_BLOB_TREE_DEFRAG_THREAD_COUNT));
            // Keeps the worker count between 1 and 1000: a setting of 0 gives 1, and 5000 gives
            // 1000. Without a worker nothing would be copied.
            if (threads < 1) threads = 1;
            if (threads > 1000) threads = 1000;
            d->progress = bp_progress_create_formatted(log, count, observe, "Defragging BLOB sub-tree 0x%08X (with %lu threads)",
                                                       t->number, static_cast<unsigned long>(threads));
            bp_progress_start(d->progress);
            ml_mutex_lock(&t->defrag_mutex);
            t->defrag_thread_count = threads;
            // Published last, so a hook that sees the run also finds its slots, address map and
            // copy complete.
            t->defrag = d;
            ml_mutex_unlock(&t->defrag_mutex);
        }
        bp_blob_bplus_tree_notify_and_release(t, log);
    }
    if (e != nullptr) {
        // The copy is closed before its directory is deleted. An error from closing is dropped,
        // because the caller should see the one that made the start fail.
        if (d->copy != nullptr) {
            uint64_t ignored = 0;
            ml_error_stack *c = ml_strand_system_close(d->copy, log, &ignored);
            if (c != nullptr) ml_error_stack_destroy(c);
        }
        bp_blob_bplus_tree_delete_directory(t, log, t->defrag_directory);
        destroy_state(d);
    }
    return e;
}

ml_error_stack *bp_blob_bplus_tree_defrag_run(bp_blob_bplus_tree_t *t, ml_log *log) {
    bp_blob_bplus_tree_check(t);
    bp_blob_defrag_t *d = t->defrag;
    if (d == nullptr) {
        ML_FAIL("NULL strand order iterator object.");
        return ml_error_stack_create(BP_ERROR_LOGIC, "No defragmentation started.");
    }
    d->log = log;
    ml_error_stack *e = bp_start_named_threads(worker, t, "defrag", t->defrag_thread_count);
    ml_mutex_lock(&t->defrag_mutex);
    // Collects what the workers or hooks recorded. The pointer is then cleared because ownership
    // has moved, and destroy_state would otherwise destroy the error a second time.
    e = ml_error_stack_keep_first(e, d->error);
    d->error = nullptr;
    ml_mutex_unlock(&t->defrag_mutex);
    if (e == nullptr) {
        if (ml_strand_order_iterator_done_count(d->order) != ml_strand_order_iterator_get_count(d->order))
            ML_FAIL("Not all the BLOBs are processed.");
        uint64_t size = 0;
        // Hooks can still write to the copy after the workers have ended, and they do so under
        // this mutex, so the flush takes it too.
        ml_mutex_lock(&t->defrag_mutex);
        e = bp_blob_bplus_tree_map_error(ml_strand_system_flush(d->copy, true, log, &size), true);
        ml_mutex_unlock(&t->defrag_mutex);
    }
    return e;
}

// First the copy is closed, then it is either deleted or swapped in, and last the run is
// unpublished and destroyed. Every path past the check for a started run reaches that last step,
// so a failed swap does not leave the tree marked as being defragmented.
ml_error_stack *bp_blob_bplus_tree_defrag_finish(bp_blob_bplus_tree_t *t, ml_error_stack *e, ml_log *log) {
    bp_blob_bplus_tree_check(t);
    ml_mutex_lock(&t->defrag_mutex);
    bp_blob_defrag_t *d = t->defrag;
    if (d == nullptr) {
        // Nothing started (or a failed start, which cleaned up itself).
        ml_mutex_unlock(&t->defrag_mutex);
        if (e != nullptr) return e;
        return ml_error_stack_create(BP_ERROR_LOGIC, "No defragmentation of BLOB sub-tree 0x%08X started.", t->number);
    }
    {
        // A hook's failure after the run ended still fails the swap.
        e = ml_error_stack_keep_first(e, d->error);
        d->error = nullptr;
    }
    if (d->copy != nullptr) {
        uint64_t size = 0;
        // Flushed once more, since hooks may have changed the copy after the flush of the run. A
        // copy that is going to be deleted is closed without this.
        ml_error_stack *f = e == nullptr ? ml_strand_system_flush(d->copy, true, log, &size) : nullptr;
        ml_error_stack *c = ml_strand_system_close(d->copy, log, &size);
        // Cleared under the mutex, so that later begin calls hand out inactive tickets and an end
        // call already waiting leaves the copy alone.
        d->copy = nullptr;
        e = ml_error_stack_keep_first(e, bp_blob_bplus_tree_map_error(ml_error_stack_keep_first(f, c), true));
    }
    ml_mutex_unlock(&t->defrag_mutex);

    if (e != nullptr) {
        bp_blob_bplus_tree_delete_directory(t, log, t->defrag_directory);
    } else {
        bp_blob_bplus_tree_lock(t, true);
        // From this check to the reopening the exclusive lock is kept, so nobody who takes the
        // sub-tree lock sees it closed or half renamed.
        e = bp_blob_bplus_tree_check_available(t, "Internal reference #65039071");
        if (e == nullptr && (t->strands == nullptr || !ml_strand_system_is_open(t->strands)))
            e = ml_error_stack_create(BP_ERROR_AGAIN, "BLOB sub-tree 0x%08X files not open. %s", t->number,
                                      "Internal reference #65039071");
        if (e == nullptr && t->strands->open_strands.load() != 0) {
            // A BLOB store still holds an instance of the live sub-tree:
            // closing it under the store would lose the store's later
            // changes, so the copy is dropped instead.
            e = ml_error_stack_create(BP_ERROR_BUSY,
                                      "BLOB sub-tree 0x%08X has open BLOB stores; defragmentation not swapped.",
                                      t->number);
        }
        bool swapped = false, keep_temporary = false;
        if (e == nullptr) {
            uint64_t old_size = t->size;
            ml_error_stack *c = ml_strand_system_close(t->strands, log, &old_size);
            t->strands = nullptr;
            if (c != nullptr) {
                e = bp_blob_bplus_tree_map_error(c, true);
            } else {
                // The old sub-tree is moved aside, not deleted, so a complete one exists at each
                // step. A stop after this rename leaves temporary and defrag, and a stop after the
                // next one leaves live and temporary.
                ml_error_stack *r = bp_blob_bplus_tree_rename_directory(t, log, t->directory, t->temporary_directory);
                if (r != nullptr) {
                    if (log != nullptr)
                        ML_LOG(log, ml_log_level::Severe, "Unable to move BLOB sub-tree 0x%08X aside. %s", t->number,
                               text_of(r));
                    e = r;
                } else {
                    r = bp_blob_bplus_tree_rename_directory(t, log, t->defrag_directory, t->directory);
                    if (r != nullptr) {
                        if (log != nullptr)
                            ML_LOG(log, ml_log_level::Severe, "Unable to move defragmented BLOB sub-tree 0x%08X in place. %s",
                                   t->number, text_of(r));
                        e = r;
                        // The copy could not take the live name, so the old sub-tree is moved
                        // back. If that fails as well, its files stay in the temporary directory,
                        // which is not deleted on this path.
                        ml_error_stack *back =
                            bp_blob_bplus_tree_rename_directory(t, log, t->temporary_directory, t->directory);
                        if (back != nullptr) {
                            keep_temporary = true;
                            e = ml_error_stack_keep_first(e, back);
                        }
                    } else {
                        swapped = true;
                    }
                }
            }
            // Reopens after success and failure alike, because the live strands were closed above.
            // Whichever directory now has the live name is opened.
            ml_error_stack *o = bp_blob_bplus_tree_open_strands(t, log);
            if (o == nullptr) o = bp_blob_bplus_tree_prepare_index(t, log);
            if (o != nullptr) {
                keep_temporary = true;
                o = bp_blob_bplus_tree_classify_error(t, log, phase::open, "Internal reference #3A08AF78.", o);
                e = ml_error_stack_keep_first(e, o);
            }
            if (swapped) {
                // The old size is taken out of the statistics and the new one added. Going from
                // 900 to 600 books -900 and then +600, a net -300. If the new size cannot be read,
                // the tree's size stays 0.
                bp_blob_bplus_tree_update_statistics(t, log, -int64_t(t->size));
                t->size = 0;
                if (t->strands != nullptr && ml_strand_system_is_open(t->strands)) {
                    uint64_t size = 0;
                    ml_error_stack *s = ml_strand_system_get_size(t->strands, &size);
                    if (s == nullptr) {
                        bp_blob_bplus_tree_update_statistics(t, log, int64_t(size));
                        t->size = size;
                    } else {
                        ml_error_stack_destroy(s);
                    }
                }
                // Both marks were earned by the old files and say nothing about the ones just
                // swapped in.
                t->index_verified = false;
                t->fully_verified = false;
                // The old sub-tree goes only after the new one has been opened and its index
                // prepared. Otherwise it remains in the temporary directory.
                if (!keep_temporary) bp_blob_bplus_tree_delete_directory(t, log, t->temporary_directory);
            }
        }
        bp_blob_bplus_tree_notify_and_release(t, log);
        if (e != nullptr && !swapped) bp_blob_bplus_tree_delete_directory(t, log, t->defrag_directory);
    }

    ml_mutex_lock(&t->defrag_mutex);
    // Unpublished before the state is destroyed. A ticket still held by a store then finds no run,
    // or later one with another number, and its end call does nothing.
    t->defrag = nullptr;
    ml_mutex_unlock(&t->defrag_mutex);
    if (d->progress != nullptr) bp_progress_finish(d->progress, e);
    destroy_state(d);
    return e;
}

ml_error_stack *bp_blob_bplus_tree_find_defrag_copy(bp_blob_bplus_tree_t *t, const uint8_t *key, uint64_t address,
                                                    ml_log *log, ml_strand **out, uint64_t *position) {
    *out = nullptr;
    *position = NONE;
    bp_blob_defrag_t *d = t->defrag;
    if (d == nullptr || d->copy == nullptr) return nullptr;
    if (d->order == nullptr) {
        ML_FAIL("NULL strand order iterator object.");
        return nullptr;
    }
    auto it = d->by_address.find(address);
    if (it == d->by_address.end()) return nullptr;
    // The position is reported even if the instance has no copy yet, so a caller can tell a known
    // instance without a copy from an unknown one.
    const Slot &s = d->slots[it->second];
    *position = it->second;
    if (s.copy == NONE) {
        if (log != nullptr) ML_LOG(log, ml_log_level::Debug, "A copy of strand %s is missing.", hex(key, t->tag_width).c_str());
        return nullptr;
    }
    // Opened with the slot's own key; the key passed in serves only the log messages.
    ml_error_stack *e = open_at(d->copy, s.key.data(), s.copy, log, out);
    if (e == nullptr && *out == nullptr && log != nullptr)
        ML_LOG(log, ml_log_level::Information, "Strand %s is missing from the defrag directory.",
               hex(key, t->tag_width).c_str());
    return bp_blob_bplus_tree_map_error(e, true);
}

bp_blob_defrag_ticket bp_blob_bplus_tree_defrag_begin(bp_blob_bplus_tree_t *t, uint64_t address) {
    bp_blob_defrag_ticket ticket;
    ml_mutex_lock(&t->defrag_mutex);
    bp_blob_defrag_t *d = t->defrag;
    if (d != nullptr && d->copy != nullptr) {
        if (address == NONE) {
            // A new instance has no address or key before it is created, so it gets an empty busy
            // slot, which the end hook fills in from the live strand.
            d->slots.emplace_back();
            d->slots.back().busy = true;
            ticket.active = true;
            ticket.slot = d->slots.size() - 1;
        } else {
            auto it = d->by_address.find(address);
            if (it != d->by_address.end()) {
                // One change of an instance at a time: its holder's BLOB
                // lock orders them, so a busy slot is not met here.
                Slot &s = d->slots[it->second];
                s.busy = true;
                // Raised before the live change starts, so a worker that is copying this instance
                // will discard its result.
                s.generation++;
                ticket.active = true;
                ticket.slot = it->second;
            }
        }
        ticket.run = d->run;
    }
    ml_mutex_unlock(&t->defrag_mutex);
    return ticket;
}

void bp_blob_bplus_tree_defrag_end(bp_blob_bplus_tree_t *t, const bp_blob_defrag_ticket &ticket,
                                   bp_blob_defrag_change kind, ml_strand *live, bool changed, const uint8_t *user_data,
                                   const std::vector<uint8_t> *first, bool deferred, ml_log *log) {
    if (!ticket.active) return;
    ml_mutex_lock(&t->defrag_mutex);
    bp_blob_defrag_t *d = t->defrag;
    // The run that issued the ticket may have ended, and another may have started. Its slot
    // numbers mean something else there, so the ticket is ignored.
    if (d == nullptr || d->run != ticket.run) {
        ml_mutex_unlock(&t->defrag_mutex);
        return;
    }
    Slot &s = d->slots[ticket.slot];
    // Cleared on each path that reaches the slot, whether or not the live change succeeded; a
    // worker waiting for this instance would otherwise wait forever.
    s.busy = false;
    s.generation++;
    if (d->copy == nullptr) {
        // The copy is closed: the swap refuses while the store is open.
        ml_mutex_unlock(&t->defrag_mutex);
        return;
    }
    ml_error_stack *e = nullptr;
    switch (kind) {
        case bp_blob_defrag_change::create:
            if (changed && live != nullptr) {
                move_slot(d, ticket.slot, live);
                uint64_t copied = NONE;
                // No worker will ever claim an appended slot, so the hook makes the copy of a new
                // instance itself.
                e = copy_strand(d, live, log, &copied);
                if (e == nullptr) s.copy = copied;
            } else {
                // The creation failed. The slot cannot be removed, as later slots would shift
                // under the tickets and map entries that refer to them.
                s.deleted = true;
            }
            break;
        case bp_blob_defrag_change::remove:
            // A strand that is still there means the instance was not deleted, so its copy and its
            // slot stay.
            if (live == nullptr) {
                e = drop_copy(d, s, log);
                s.deleted = true;
                d->by_address.erase(s.address);
                set_position_value(d, ticket.slot, NONE);
            }
            break;
        case bp_blob_defrag_change::update:
        case bp_blob_defrag_change::replace:
        case bp_blob_defrag_change::write: {
            // Saved before move_slot overwrites it: the copy is still filed under the old key
            // until the replace below changes it.
            std::vector<uint8_t> old_key = s.key;
            if (live != nullptr) move_slot(d, ticket.slot, live);
            // Not copied yet, so there is nothing to update. The worker that claims the slot
            // copies the instance as it is after this change.
            if (s.copy == NONE) break;
            bool applied = false;
            if (changed && kind != bp_blob_defrag_change::write) {
                ml_strand *copy = nullptr;
                e = open_at(d->copy, old_key.data(), s.copy, log, &copy);
                if (e == nullptr && copy != nullptr) {
                    if (kind == bp_blob_defrag_change::update)
                        e = ml_strand_update_user_data(copy, user_data, first, deferred ? 1 : 0, log);
                    else
                        e = ml_strand_replace_first_data(copy, s.key.data(), user_data, *first, log, true);
                    if (e == nullptr) {
                        // The change may have moved the copy's first data, so the address is read
                        // again; with the old one the copy could no longer be found.
                        s.copy = ml_strand_get_data_address(copy);
                        applied = true;
                    }
                    ml_strand_close(copy);
                }
                e = bp_blob_bplus_tree_map_error(e, true);
            }
            if (e == nullptr && !applied && live != nullptr) {
                // A chunk write, or a change that may have gone half-way:
                // copy the live instance again.
                e = drop_copy(d, s, log);
                // Dropping comes first, which leaves the slot without a copy until the new one is
                // made. If either step fails, the error recorded below keeps the copy from being
                // swapped in.
                uint64_t copied = NONE;
                if (e == nullptr) e = copy_strand(d, live, log, &copied);
                if (e == nullptr) s.copy = copied;
            }
            break;
        }
    }
    // Repeats the slot's final state in the order iterator, including NONE for an instance that is
    // deleted or not copied yet.
    set_position_value(d, ticket.slot, s.deleted ? NONE : s.copy);
    if (e != nullptr) {
        ml_error_stack_push(e, "Unable to carry a change into the defragmentation copy of BLOB sub-tree 0x%08X.",
                            t->number);
        // The store's own change is not undone and its caller gets no error from here. Only the
        // run fails: the workers stop, and finish deletes the copy.
        keep_error(d, e);
    }
    ml_mutex_unlock(&t->defrag_mutex);
}
