// Strand system repair: the state machine of heap scan, report and finish.
// See ml_strand_repair.h for the invariants.
#include "common/disk/ml_strand_repair.h"

#include <string.h>

#include <algorithm>

#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_progress.h"
#include "common/runtime/mutex_shared.h"

namespace {

// Latching keeps the first error of the run. It stays with the repair object until
// ml_strand_repair_finish takes it, so a step returns just true or false and never the error
// itself.
void latch(ml_strand_repair_t *r, ml_error_stack *e) {
    r->latched = ml_error_stack_keep_first(r->latched, e);
}

// Two uppercase digits per byte, high half first: the bytes 0x0A 0xF3 give "0AF3" (0xF3 >> 4 is
// 15, 'F'; 0xF3 & 15 is 3, '3').
std::string hex(const uint8_t *key, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; i++) {
        s.push_back(digits[key[i] >> 4]);
        s.push_back(digits[key[i] & 15]);
    }
    return s;
}

// Whether the old index (held during the repair) has an entry of the key
// whose value is the address; false when there is no old index to ask.
bool old_index_names(ml_strand_system *sys, const uint8_t *key, uint32_t kw, uint64_t address,
                     ml_log *log) {
    // Between a successful start and the finish, held_index is the index the system used before
    // the repair, while sys->index is the new tree being filled.
    bplustree_t *t = sys->held_index;
    if (t == nullptr || !bplustree_is_open(t)) return false;
    bplustree_iterator_t *it = nullptr;
    ml_error_stack *e = bplustree_iterator_create(t, BPLUSTREE_STYLE_ONE_KEY, BPLUSTREE_FORWARD,
                                                  key, kw, log, &it);
    bool found = false;
    // A key may have several entries, one per strand, so the walk goes on until an entry with this
    // address turns up or the key's entries run out.
    while (e == nullptr && it != nullptr && !bplustree_iterator_is_at_end(it) && !found) {
        found = bplustree_iterator_get_value(it) == address;
        if (!found) e = bplustree_iterator_next(it, log);
    }
    // An error here is not passed on: a walk that fails before the address is found answers false,
    // the same as "not named".
    ml_error_stack_drop(e);
    if (it != nullptr) bplustree_iterator_destroy(it);
    return found;
}

// The entries of a key in the new index: (first data address, serial).
std::vector<std::pair<uint64_t, uint32_t>> entries_of(ml_strand_system *sys, const uint8_t *key,
                                                      uint32_t kw, ml_log *log) {
    // The entries are copied out and the iterator destroyed before returning, so the caller can
    // delete from and insert into the tree while it goes through the list.
    std::vector<std::pair<uint64_t, uint32_t>> out;
    bplustree_iterator_t *it = nullptr;
    ml_error_stack *e = bplustree_iterator_create(sys->index, BPLUSTREE_STYLE_ONE_KEY,
                                                  BPLUSTREE_FORWARD, key, kw, log, &it);
    while (e == nullptr && it != nullptr && !bplustree_iterator_is_at_end(it)) {
        out.push_back({bplustree_iterator_get_value(it), bplustree_iterator_get_serial(it)});
        e = bplustree_iterator_next(it, log);
    }
    ml_error_stack_drop(e);
    if (it != nullptr) bplustree_iterator_destroy(it);
    return out;
}

// Called by the heap repair for every readable chain.
//
// A change of a strand's first segment stores the new first data list
// before the index entry moves to it and frees the old one after; a crash
// between leaves two first data lists that link to the same second
// segment, or (a strand of one segment) two of the same key. Only one of
// them may come back. With an old index to ask: of two chains of one
// segment of the same key, one it names goes before one it does not name,
// and of two chains that share their segments the one it names stays.
// Without one: of two that share their segments the lower address stays
// (either is a state the interrupted change may leave). The repair keeps,
// per chain with a second segment, only that segment's address and the
// chain's.
ml_error_stack *key_adaptor(void *data, bool *keep, const uint8_t *item, uint64_t length,
                            uint64_t address, uint64_t linked, ml_disk_heap *heap, ml_log *log) {
    auto *r = static_cast<ml_strand_repair_t *>(data);
    *keep = false;
    std::vector<uint8_t> key;
    std::vector<uint8_t> user;
    // This call is made before the system's lock is taken, and step lets several threads scan at
    // once, so the callback must cope with concurrent calls. The callback further down, for a
    // rival chain, runs with the lock held.
    ml_error_stack *e = r->callback(r->callback_data, keep, &key, &user, item, length, address,
                                    linked != 0, log);
    if (e != nullptr || !*keep) return e;
    ML_ASSERT(key.size() == r->key_width, "Callback returned incorrect key size.");
    ML_ASSERT(user.size() == r->user_data_length, "Callback returned incorrect user data size.");
    // The sizes are tested again after the assertions because the insert below reads key_width and
    // user_data_length bytes from these vectors; a wrong size leaves the chain out without an
    // error.
    if (key.size() != r->key_width || user.size() != r->user_data_length) {
        *keep = false;
        return nullptr;
    }
    ml_strand_system *sys = r->system;
    const uint32_t kw = r->key_width;
    // Held to the end, so that looking up rivals, deciding, deleting and inserting are one step
    // for concurrent scanners. The same lock guards kept_by_link.
    ml_strand_guard g(sys, ML_LOCK_EXCLUSIVE);
    const char *d = sys->description.c_str();
    const bool named = old_index_names(sys, key.data(), kw, address, log);
    // Entries to take out of the new index for this chain: (key, address,
    // serial). Their first data lists stay allocated until a later repair.
    struct out_entry {
        std::vector<uint8_t> key;
        uint64_t address;
        uint32_t serial;
    };
    std::vector<out_entry> out;
    // Dropping a chain is a decision, not an error: keep goes back to false and the null result
    // lets the heap scan carry on with the next chain.
    auto dropped = [&](const char *why, uint64_t other) {
        ML_LOG(log, ml_log_level::Warning, "%s repair dropped the chain at %lu of key %s: %s %lu.",
               d, static_cast<unsigned long>(address), hex(key.data(), key.size()).c_str(), why,
               static_cast<unsigned long>(other));
        *keep = false;
        return nullptr;
    };
    // Chains of one segment of the same key (two of them share nothing to
    // tell them by): the ones the old index names go first.
    const auto same = entries_of(sys, key.data(), kw, log);
    // The outcome does not depend on scan order. Say key K has one-segment chains at 4096 and 8192
    // and the old index names 8192. If 4096 came first, it is in the new index and is put on the
    // out list when 8192 arrives; if 8192 came first, 4096 is dropped on arrival. When both are
    // named, or neither, both stay.
    for (const auto &[a, serial] : same) {
        // A chain with a second segment is not compared by key; the link test below deals with it.
        if (linked != 0) break;
        std::vector<uint8_t> first;
        uint64_t next = 0;
        ml_error_stack *re = ml_disk_heap_read_data_list(heap, a, &first, &next, nullptr);
        // A rival that cannot be read, or that has a second segment, is left alone here, and its
        // read error is dropped.
        const bool one_segment = re == nullptr && next == 0;
        ml_error_stack_drop(re);
        if (!one_segment) continue;
        const bool other_named = old_index_names(sys, key.data(), kw, a, log);
        if (other_named && !named)
            return dropped("the old index names the chain of the same key at", a);
        if (named && !other_named) out.push_back({key, a, serial});
    }
    // Chains that share their segments: one of the two.
    auto shared = linked != 0 ? r->kept_by_link.find(linked) : r->kept_by_link.end();
    if (shared != r->kept_by_link.end()) {
        const uint64_t other = shared->second;
        // The other's key: from the same key's entries, else from its first
        // segment, as the callback reads it.
        std::vector<uint8_t> other_key;
        for (const auto &[a, serial] : same)
            if (a == other) other_key = key;
        // The rival is not among this key's entries, so it was indexed under another key: an
        // update may change the key together with the first segment. Its first segment is read
        // again and given to the callback to learn that key.
        if (other_key.empty()) {
            std::vector<uint8_t> first;
            uint64_t next = 0;
            bool other_keep = false;
            std::vector<uint8_t> other_user;
            e = ml_disk_heap_read_data_list(heap, other, &first, &next, nullptr);
            if (e == nullptr)
                e = r->callback(r->callback_data, &other_keep, &other_key, &other_user,
                                first.data(), first.size(), other, next != 0, log);
            if (e != nullptr) return e;
            // A key the callback does not want, or of the wrong width, counts as unknown. The
            // rival then has no entry to compete with and the new chain goes in.
            if (!other_keep || other_key.size() != kw) other_key.clear();
        }
        std::vector<std::pair<uint64_t, uint32_t>> theirs;
        if (!other_key.empty()) theirs = entries_of(sys, other_key.data(), kw, log);
        // Zero stands for "no entry found"; the rival only counts if the new index still has an
        // entry with its address.
        uint32_t other_serial = 0;
        for (const auto &[a, serial] : theirs)
            if (a == other) other_serial = serial;
        if (other_serial != 0) {
            const bool other_named = old_index_names(sys, other_key.data(), kw, other, log);
            // When the old index names exactly one of the two, that one wins whatever its address:
            // a named chain at 8192 beats an unnamed one at 4096. When it names both or neither,
            // the lower address wins, so 4096 beats 8192 in either scan order.
            const bool ours = named != other_named ? named : address < other;
            if (!ours) return dropped("it shares its segments with the chain at", other);
            bool listed = false;
            for (const out_entry &x : out) listed = listed || x.address == other;
            if (!listed) out.push_back({other_key, other, other_serial});
        }
    }
    for (const out_entry &x : out) {
        ML_LOG(log, ml_log_level::Warning,
               "%s repair dropped the chain at %lu of key %s: the chain at %lu takes its place.",
               d, static_cast<unsigned long>(x.address), hex(x.key.data(), kw).c_str(),
               static_cast<unsigned long>(address));
        uint64_t value = 0;
        // The serial picks the one entry to delete, since the key alone may match several strands.
        e = bplustree_delete(sys->index, x.key.data(), kw, x.serial, log, &value);
        if (e != nullptr) return e;
    }
    uint32_t serial = 0;
    e = bplustree_insert(sys->index, key.data(), kw, user.data(), r->user_data_length, address,
                         log, &serial);
    if (e != nullptr) return e;
    // Recorded only after the insert succeeded, so the map does not name a chain that failed to
    // get its entry. If this chain beat a rival, the assignment replaces the rival's address.
    if (linked != 0) r->kept_by_link[linked] = address;
    return nullptr;
}

// The counters go on after logging stops, so the final totals stay complete. With max_report_lines
// 2, reports 1 and 2 are logged, report 3 logs the notice that logging stops, and later ones are
// silent.
void report_key(ml_strand_repair_t *r, const uint8_t *key, uint64_t address, bool added,
                ml_log *log) {
    if (added)
        r->added++;
    else
        r->not_recovered++;
    r->reports++;
    const char *d = r->system->description.c_str();
    if (r->reports <= r->max_report_lines) {
        std::string k = hex(key, r->key_width);
        if (added)
            ML_LOG(log, ml_log_level::Warning,
                   "%s repair added key %s at address %lu which was not previously indexed.", d,
                   k.c_str(), static_cast<unsigned long>(address));
        else
            ML_LOG(log, ml_log_level::Warning,
                   "%s repair failed to recover key %s which was previously indexed at address %lu.",
                   d, k.c_str(), static_cast<unsigned long>(address));
    } else if (r->reports == r->max_report_lines + 1) {
        ML_LOG(log, ml_log_level::Information,
               "Number of indexes reported exceeds allowed maximum. Stop logging individual indexes.");
    }
}

// A null iterator counts as one at its end, so the merge in report also works without an old index
// or after the old walk was given up.
bool at_end(const bplustree_iterator_t *it) {
    return it == nullptr || bplustree_iterator_is_at_end(it);
}

// The pointers are cleared so that start, a step, the finish and the destroy can each call this
// without destroying an iterator twice.
void destroy_iterators(ml_strand_repair_t *r) {
    if (r->recovered_it != nullptr) bplustree_iterator_destroy(r->recovered_it);
    if (r->old_it != nullptr) bplustree_iterator_destroy(r->old_it);
    r->recovered_it = nullptr;
    r->old_it = nullptr;
}

// One batch of the report: false when the report is over.
bool report(ml_strand_repair_t *r, uint32_t w, ml_log *log) {
    ml_error_stack *e = ml_progress_update_check(r->progress, r->recovered_keys);
    if (e != nullptr) {
        // An error from the progress check is taken as a cancel: it gets the cancelled code and is
        // latched, and the false result moves the repair on to its report finish state.
        ml_error_stack_set_code(e, ML_STRAND_ERROR_CANCELLED);
        latch(r, e);
        return false;
    }
    ml_strand_guard g(r->system, ML_LOCK_EXCLUSIVE);
    const uint32_t kw = r->key_width;
    // A failure on the recovered side is latched and ends the report, unlike one on the old side,
    // which only shortens the comparison.
    auto step_r = [&]() -> bool {
        ml_error_stack *se = bplustree_iterator_next(r->recovered_it, log);
        if (se != nullptr) {
            latch(r, se);
            return false;
        }
        return true;
    };
    auto step_o = [&]() {
        ml_error_stack *se = bplustree_iterator_next(r->old_it, log);
        if (se != nullptr) {
            // The old walk ends early; the final line says so.
            ml_error_stack_drop(se);
            // With old_it null the rest of the merge sees the old side as ended and only counts
            // what is left of the recovered side.
            bplustree_iterator_destroy(r->old_it);
            r->old_it = nullptr;
            r->old_walk = false;
        }
    };
    uint64_t handled = 0;
    while (handled < w) {
        const bool r_end = at_end(r->recovered_it);
        const bool o_end = at_end(r->old_it);
        if (r_end && o_end) return false;
        if (o_end) {
            r->recovered_keys++;
            // Once the old walk has broken off, or if there was none, a recovered key without a
            // partner says nothing about whether it is new, so it is not counted as added.
            if (r->old_walk) r->added++;
            handled++;
            if (!step_r()) return false;
            continue;
        }
        if (r_end) {
            r->old_keys++;
            report_key(r, bplustree_iterator_get_key(r->old_it),
                       bplustree_iterator_get_value(r->old_it), false, log);
            handled++;
            step_o();
            continue;
        }
        int c = memcmp(bplustree_iterator_get_key(r->recovered_it),
                       bplustree_iterator_get_key(r->old_it), kw);
        // The smaller key has no partner on the other side. With recovered key 05 and old key 03,
        // 03 can no longer turn up among the recovered keys, so it was not recovered; the other
        // way round the recovered key was added.
        if (c > 0) {
            r->old_keys++;
            report_key(r, bplustree_iterator_get_key(r->old_it),
                       bplustree_iterator_get_value(r->old_it), false, log);
            handled++;
            step_o();
        } else if (c < 0) {
            r->recovered_keys++;
            report_key(r, bplustree_iterator_get_key(r->recovered_it),
                       bplustree_iterator_get_value(r->recovered_it), true, log);
            handled++;
            if (!step_r()) return false;
        } else {
            const uint8_t *k0 = bplustree_iterator_get_key(r->recovered_it);
            // The key is copied because both loops below compare against it after the iterator it
            // came from has moved on.
            std::vector<uint8_t> key(k0, k0 + kw);
            r->addresses.clear();
            // Entries of one key are matched by address, not by position. With recovered addresses
            // 100 and 200 and old ones 200 and 300, 200 pairs off, 300 is reported as not
            // recovered and 100, left in the list, as added.
            while (!at_end(r->recovered_it) &&
                   memcmp(bplustree_iterator_get_key(r->recovered_it), key.data(), kw) == 0) {
                r->addresses.push_back(bplustree_iterator_get_value(r->recovered_it));
                r->recovered_keys++;
                handled++;
                if (!step_r()) return false;
            }
            while (!at_end(r->old_it) &&
                   memcmp(bplustree_iterator_get_key(r->old_it), key.data(), kw) == 0) {
                r->old_keys++;
                uint64_t a = bplustree_iterator_get_value(r->old_it);
                auto f = std::find(r->addresses.begin(), r->addresses.end(), a);
                if (f != r->addresses.end()) {
                    // Erasing one occurrence per old entry pairs entries one to one, so an address
                    // listed twice on one side is not matched twice by a single entry on the
                    // other.
                    r->addresses.erase(f);
                } else {
                    report_key(r, key.data(), a, false, log);
                    handled++;
                }
                // This may destroy the old iterator on an error; at_end in the loop condition then
                // ends the loop before the key is read.
                step_o();
            }
            for (uint64_t a : r->addresses) report_key(r, key.data(), a, true, log);
            r->addresses.clear();
        }
    }
    return true;
}

}  // namespace

void ml_strand_repair_check(const ml_strand_repair_t *r) {
    ML_ASSERT(r != nullptr, "NULL repair object.");
    // The return matters where the assertion does not stop the program: the magic numbers must not
    // be read through a null pointer.
    if (r == nullptr) return;
    ML_ASSERT(r->magic1 == ML_STRAND_REPAIR_MAGIC1 && r->magic2 == ML_STRAND_REPAIR_MAGIC2,
              "Strand system repair magic numbers invalid.");
    ML_ASSERT(r->heap_repair != nullptr, "No disk heap repair object.");
    ml_strand_system_check(r->system);
}

// Only sets the object up; the system keeps its index until ml_strand_repair_start. The system,
// both io_stat objects and the callback data are kept as plain pointers and must outlive the
// repair.
ml_strand_repair_t *ml_strand_repair_create(ml_strand_system *sys, const char *label1,
                                            const char *label2, uint32_t node_size,
                                            uint32_t key_width, uint32_t user_data_length,
                                            uint32_t leaf_cache_size,
                                            uint32_t internal_cache_size,
                                            ml_strand_repair_key_callback callback,
                                            void *callback_data, uint64_t max_report_lines,
                                            io_stat *index_io, io_stat *bitmap_io, ml_log *log) {
    ml_strand_system_check(sys);
    ML_ASSERT(callback != nullptr, "NULL callback.");
    auto *r = new ml_strand_repair_t();
    r->magic1 = ML_STRAND_REPAIR_MAGIC1;
    r->system = sys;
    r->state = ML_STRAND_REPAIR_CREATED;
    r->callers = 0;
    // The flags keep a null label apart from an empty one, since the strings alone cannot tell
    // them apart when start passes the labels to the B+ tree.
    r->has_label1 = label1 != nullptr;
    r->has_label2 = label2 != nullptr;
    if (label1 != nullptr) r->label1 = label1;
    if (label2 != nullptr) r->label2 = label2;
    r->node_size = node_size;
    r->key_width = key_width;
    r->user_data_length = user_data_length;
    r->leaf_cache_size = leaf_cache_size;
    r->internal_cache_size = internal_cache_size;
    r->index_io = index_io;
    // The new index is built beside the real one under its own name and takes the real name only
    // in ml_strand_repair_finish.
    r->index_name = sys->base_dir + sys->name + "_index_rec";
    r->callback = callback;
    r->callback_data = callback_data;
    r->max_report_lines = max_report_lines;
    r->recovered_it = nullptr;
    r->old_it = nullptr;
    r->old_walk = false;
    r->progress = nullptr;
    r->total = r->old_keys = r->recovered_keys = r->not_recovered = r->added = r->reports = 0;
    r->latched = nullptr;
    // The heap repair gets this object as the data for key_adaptor, so it must not outlive it.
    r->heap_repair = ml_disk_heap_repair_create(sys->heap, key_adaptor, r, bitmap_io, log);
    r->magic2 = ML_STRAND_REPAIR_MAGIC2;
    return r;
}

// Can be called again after a finished run, which is why the counters, iterators and link map are
// reset here. On an error the system still has its old index, because the swap is the last step.
ml_error_stack *ml_strand_repair_start(ml_strand_repair_t *r, bool tolerate, ml_log *log) {
    ml_strand_repair_check(r);
    std::lock_guard<std::mutex> lock(r->mutex);
    ML_ASSERT(r->state == ML_STRAND_REPAIR_CREATED || r->state == ML_STRAND_REPAIR_FINISHED,
              "Repair is not create or previous repair not finished.");
    ml_strand_system *sys = r->system;
    destroy_iterators(r);
    r->addresses.clear();
    r->total = r->old_keys = r->recovered_keys = r->not_recovered = r->added = r->reports = 0;
    r->old_walk = false;
    r->kept_by_link.clear();
    r->heap_rebuilt = false;

    uint64_t bytes = 0;
    // Files left under the repair name by an earlier run would get in the way of the create, so
    // they are removed first.
    ml_error_stack *e = bplustree_delete_files(r->index_name.c_str());
    if (e == nullptr) e = bplustree_create(r->has_label1 ? r->label1.c_str() : nullptr,
                                         r->has_label2 ? r->label2.c_str() : nullptr,
                                         r->index_name.c_str(), r->node_size, r->key_width,
                                         r->user_data_length, r->index_io, log, &bytes);
    bplustree_t *t = nullptr;
    if (e == nullptr) {
        std::string display = sys->description + " index";
        e = bplustree_open(&t, r->index_io, r->has_label2 ? r->label2.c_str() : nullptr,
                           r->index_name.c_str(), 0, r->leaf_cache_size, r->internal_cache_size,
                           display.c_str(), log);
    }
    if (e != nullptr) {
        ml_log_printf_error(log, ml_log_level::Error, e, __FILE__, __func__, __LINE__,
                            "Strand system failed to create or open the temporary repair index at \"%s\".",
                            r->index_name.c_str());
        return e;
    }
    // Entries come in one chain at a time during the scan, so flushes are batched; the step that
    // ends the scan switches back to immediate flushing.
    bplustree_set_flush_mode(t, BPLUSTREE_FLUSH_BATCHED);

    // Held from the heap's rebuild until the indexes are swapped, so that nobody under this lock
    // sees a heap being rebuilt together with the old index.
    ml_strand_guard g(sys, ML_LOCK_EXCLUSIVE);
    e = ml_disk_heap_repair_rebuild(r->heap_repair, tolerate, log);
    if (e != nullptr) {
        ml_strand_system_recode(e, ML_STRAND_ERROR_HEAP_OPEN);
        ml_log_printf_error(log, ml_log_level::Error, e, __FILE__, __func__, __LINE__,
                            "Strand system \"%s\" failed to start repairing its data heap.",
                            sys->description.c_str());
        // The new tree is not yet the system's index, so it is closed here; the finish would not
        // find it.
        ml_error_stack_drop(bplustree_close(t, log, &bytes));
        r->state = ML_STRAND_REPAIR_FINISHED;
        return e;
    }
    ML_ASSERT(!sys->repairing, "Another repair is already in progress.");
    sys->repairing = true;
    // The old index stays at hand for three uses: choosing between rival chains, the comparison in
    // the report, and going back if the heap is not rebuilt.
    sys->held_index = sys->index;
    sys->index = t;
    // Strands opened on the old index become stale with this, so their addresses are not used
    // against a heap under repair.
    sys->generation++;
    r->state = ML_STRAND_REPAIR_SCANNING;
    return nullptr;
}

// Does one piece of work and returns true when no steps remain, which also covers failure: the
// error comes from ml_strand_repair_finish. back_off asks the caller to wait before trying again.
// The scan may run in several threads; the other states do their work with the mutex held.
bool ml_strand_repair_step(ml_strand_repair_t *r, uint32_t w, ml_log *log, bool *back_off) {
    ml_strand_repair_check(r);
    bool off = false;
    bool result = true;
    std::unique_lock<std::mutex> lock(r->mutex);
    r->callers++;
    ml_strand_system *sys = r->system;
    switch (r->state) {
    case ML_STRAND_REPAIR_SCANNING: {
        // The mutex is released so that other threads can scan too. The state may therefore have
        // changed by the time it is taken again, and is tested anew below.
        lock.unlock();
        bool too_many = false;
        bool complete = ml_disk_heap_repair_scan(r->heap_repair, w, log, &too_many);
        lock.lock();
        if (r->state == ML_STRAND_REPAIR_SCANNING) {
            if (too_many) off = true;
            // The first thread to see the scan complete moves the state on while others may still
            // be inside the scan; callers keeps count of them.
            if (complete) r->state = ML_STRAND_REPAIR_SCANNED;
            result = false;
        } else {
            off = true;
            result = r->state == ML_STRAND_REPAIR_FINISHED;
        }
        break;
    }
    case ML_STRAND_REPAIR_SCANNED: {
        // Another caller may still be in the scan and adding entries, so the heap must not be
        // finished yet. The last one to come back finds itself alone and does it.
        if (r->callers > 1) {
            off = true;
            result = false;
            break;
        }
        ml_error_stack *e = nullptr;
        {
            // The finish rewrites the heap's free space and header: readers
            // of strands wait for it.
            ml_strand_guard g(sys, ML_LOCK_EXCLUSIVE);
            e = ml_disk_heap_repair_finish(r->heap_repair, log);
        }
        if (e != nullptr) {
            // Errors with these codes go out unchanged; all others are recoded to the strand
            // system's heap error.
            static const int32_t keep[] = {201, 202, 203, 211, 212, 213, 214, 221,
                                           222, 223, 224, 231, 232, 241, 251};
            int32_t c = ml_error_stack_code(e);
            if (std::find(std::begin(keep), std::end(keep), c) == std::end(keep))
                ml_strand_system_recode(e, ML_STRAND_ERROR_HEAP);
            latch(r, e);
            r->state = ML_STRAND_REPAIR_FINISHED;
            result = true;
            break;
        }
        // From here the heap matches the new index and no longer the old one.
        // ml_strand_repair_finish reads this flag to decide which index stays, so it must be set
        // before the flush below can fail.
        r->heap_rebuilt = true;
        {
            ml_strand_guard g(sys, ML_LOCK_EXCLUSIVE);
            bplustree_set_flush_mode(sys->index, BPLUSTREE_FLUSH_IMMEDIATE);
            uint64_t bytes = 0;
            // Writes out what the batched mode held back, before the report starts to read the
            // tree.
            e = bplustree_flush(sys->index, log, &bytes);
        }
        if (e != nullptr) {
            latch(r, e);
            r->state = ML_STRAND_REPAIR_FINISHED;
            result = true;
            break;
        }
        r->state = ML_STRAND_REPAIR_REPORT_START;
        result = false;
        break;
    }
    case ML_STRAND_REPAIR_REPORT_START: {
        ML_ASSERT(r->callers == 1, "Too many callers.");
        ML_ASSERT(sys->index != nullptr, "Recovered index object is NULL.");
        ML_ASSERT(ml_disk_heap_is_writable(sys->heap), "Disk heap is not repaired.");
        r->total = ml_disk_heap_get_initial_data_list_count(sys->heap);
        ml_error_stack *e = nullptr;
        {
            ml_strand_guard g(sys, ML_LOCK_EXCLUSIVE);
            e = bplustree_iterator_create(sys->index, BPLUSTREE_STYLE_ALL, BPLUSTREE_FORWARD,
                                          nullptr, 0, log, &r->recovered_it);
            if (e == nullptr && sys->held_index != nullptr && bplustree_is_open(sys->held_index)) {
                // The old index may be damaged, which can be the very reason for the repair, so
                // failing to walk it is not an error: old_walk stays false and the report is
                // logged as incomplete.
                ml_error_stack_drop(bplustree_iterator_create(sys->held_index, BPLUSTREE_STYLE_ALL,
                                               BPLUSTREE_FORWARD, nullptr, 0, log, &r->old_it));
                r->old_walk = r->old_it != nullptr;
            }
        }
        if (e != nullptr) {
            destroy_iterators(r);
            latch(r, e);
            r->state = ML_STRAND_REPAIR_FINISHED;
            result = true;
            break;
        }
        r->addresses.clear();
        r->addresses.reserve(128);
        r->progress = ml_progress_create_printf(log, r->total, nullptr, "Reporting %s repair",
                                                sys->description.c_str());
        ml_progress_start(r->progress);
        r->state = ML_STRAND_REPAIR_REPORTING;
        result = false;
        break;
    }
    case ML_STRAND_REPAIR_REPORTING: {
        ML_ASSERT(r->callers == 1, "Too many callers.");
        // A false result means the end of both walks, a cancel or a read error alike; the next
        // state tells them apart by the latched error.
        if (!report(r, w, log)) r->state = ML_STRAND_REPAIR_REPORT_FINISH;
        result = false;
        break;
    }
    case ML_STRAND_REPAIR_REPORT_FINISH: {
        ML_ASSERT(r->callers == 1, "Too many callers.");
        ml_progress_finish(r->progress, r->latched);
        if (r->latched == nullptr) {
            const char *d = sys->description.c_str();
            if (r->old_walk)
                ML_LOG(log, ml_log_level::Information,
                       "%s repair report complete. Original keys %lu, Recovered keys %lu.", d,
                       static_cast<unsigned long>(r->old_keys),
                       static_cast<unsigned long>(r->recovered_keys));
            else
                ML_LOG(log, ml_log_level::Information,
                       "%s repair report incomplete. Original keys (partial) %lu, Recovered keys %lu.",
                       d, static_cast<unsigned long>(r->old_keys),
                       static_cast<unsigned long>(r->recovered_keys));
            ML_LOG(log, ml_log_level::Information,
                   "%s repair report: %lu key(s) were not recovered, %lu key(s) were added.", d,
                   static_cast<unsigned long>(r->not_recovered),
                   static_cast<unsigned long>(r->added));
        }
        ml_progress_destroy(r->progress);
        r->progress = nullptr;
        r->addresses.clear();
        {
            // The iterators belong to the system's trees, so they are destroyed under its lock,
            // before the finish closes a tree.
            ml_strand_guard g(sys, ML_LOCK_EXCLUSIVE);
            destroy_iterators(r);
        }
        r->state = ML_STRAND_REPAIR_FINISHED;
        result = true;
        break;
    }
    // Covers a repair not yet started and one already finished: there is nothing to do, and a
    // caller's loop ends.
    default:
        result = true;
        break;
    }
    r->callers--;
    if (back_off != nullptr) *back_off = off;
    return result;
}

// Covers the heap repair only, not the report, which has its own progress object. The repair's
// mutex is not taken, so asking does not wait for a long step.
void ml_strand_repair_get_progress(ml_strand_repair_t *r, uint64_t *done, uint64_t *remaining) {
    ml_strand_repair_check(r);
    ml_disk_heap_repair_get_progress(r->heap_repair, done, remaining);
}

// Must follow every successful start, also after a failed or cancelled run, because only this ends
// the system's repairing state and settles which index stays. No step may be under way in another
// thread.
ml_error_stack *ml_strand_repair_finish(ml_strand_repair_t *r, ml_log *log) {
    ml_strand_repair_check(r);
    std::lock_guard<std::mutex> lock(r->mutex);
    ML_ASSERT(r->callers == 0, "Finalise strand system repair with %lu outstanding callers.",
              static_cast<unsigned long>(r->callers));
    ml_strand_system *sys = r->system;
    ml_error_stack *e = r->latched;
    r->latched = nullptr;
    const uint32_t state = r->state;
    r->state = ML_STRAND_REPAIR_FINISHED;
    // Finishing before step has returned true counts as a cancel. A latched error is kept instead,
    // as it tells more.
    if (e == nullptr && state != ML_STRAND_REPAIR_FINISHED)
        e = ml_error_stack_create(ML_STRAND_ERROR_CANCELLED, "Calling repair finish with incorrect repair state %d",
                                  static_cast<int>(state));
    ml_strand_guard g(sys, ML_LOCK_EXCLUSIVE);
    // The start failed before the swap or never ran, so there is no index to settle.
    if (!sys->repairing) return e;
    destroy_iterators(r);
    if (r->progress != nullptr) {
        ml_progress_finish(r->progress, e);
        ml_progress_destroy(r->progress);
        r->progress = nullptr;
    }
    if (!r->heap_rebuilt) {
        // The heap was not rebuilt around the new index: the old one stays.
        uint64_t bytes = 0;
        if (sys->index != nullptr) {
            // The files are closed before the tree so that closing it writes nothing more to an
            // index that is being given up.
            bplustree_close_files(sys->index, log);
            ml_error_stack_drop(bplustree_close(sys->index, log, &bytes));
        }
        sys->index = sys->held_index;
        sys->held_index = nullptr;
        sys->repairing = false;
        // Strands opened on the abandoned index must become stale too, so the generation moves on
        // here as well as at the start.
        sys->generation++;
        return e;
    }
    // The heap holds what the new index names (strands made or deleted
    // since the heap's rebuild are in it too): the new index stays whatever
    // the report did; the report only describes, its failure is logged.
    if (e != nullptr) {
        ml_log_printf_error(log, ml_log_level::Warning, e, __FILE__, __func__, __LINE__,
                            "%s repair report did not finish; the repaired index stays.",
                            sys->description.c_str());
        ml_error_stack_destroy(e);
    }
    uint64_t bytes = 0;
    // The order matters: the flush makes the file complete before the rename gives it the real
    // name, and the directory sync makes the rename last. Each step runs only if the one before
    // succeeded.
    ml_error_stack *re = bplustree_flush(sys->index, log, &bytes);
    if (re == nullptr) re = bplustree_rename(sys->index, sys->index_name.c_str(), log);
    if (re == nullptr) re = ml_strand_system_sync_directory(sys->base_dir, sys->name);
    // The old tree goes without writing to its files (replaced by the
    // rename, or left for the next repair).
    if (sys->held_index != nullptr) {
        bplustree_close_files(sys->held_index, log);
        ml_error_stack_drop(bplustree_close(sys->held_index, log, &bytes));
    }
    if (re != nullptr)
        ml_log_printf_error(log, ml_log_level::Error, re, __FILE__, __func__, __LINE__,
                            "%s repaired index could not take the index's place; it serves on under "
                            "its repair name and the next open asks for a new repair.",
                            sys->description.c_str());
    sys->held_index = nullptr;
    sys->repairing = false;
    // Strands opened during the repair become stale once more and have to be opened again, even
    // though the index they came from stays.
    sys->generation++;
    return re;
}

// Accepts null. It does not touch the system's indexes or its repairing state, so a started repair
// has to go through ml_strand_repair_finish first.
void ml_strand_repair_destroy(ml_strand_repair_t *r) {
    if (r == nullptr) return;
    ml_strand_repair_check(r);
    // Goes first, since the heap repair holds a pointer to this object for its callback.
    ml_disk_heap_repair_destroy(r->heap_repair);
    destroy_iterators(r);
    if (r->progress != nullptr) ml_progress_destroy(r->progress);
    // Left over only if steps latched an error and no finish took it.
    ml_error_stack_drop(r->latched);
    r->magic1 = ML_STRAND_REPAIR_DEAD1;
    r->magic2 = ML_STRAND_REPAIR_DEAD2;
    delete r;
}
