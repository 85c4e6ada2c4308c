// Strands: create, open, read, write, user-data updates, first-segment
// replacement and delete. See ml_strand_operations.h for the segment map and
// the invariants; every change of stored data is copy-on-write, and a list
// that a failed index change or relink may have named is never freed (the
// fence refuses the free).
#include "common/disk/ml_strand_operations.h"

#include <string.h>

#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/mutex_shared.h"

namespace {

ml_error_stack *stale_error(const char *tag) {
    return ml_error_stack_create(ML_STRAND_ERROR_STALE, "Strand is stale. %s", tag);
}

// A chain holds no more data lists than the heap file has blocks.
uint64_t chain_bound(const ml_strand_system *sys) {
    const ml_disk_heap *h = sys->heap;
    return h->block_size == 0 ? 1 : h->file_size / h->block_size + 1;
}

ml_error_stack *read_segment(ml_strand *s, ml_log *log, uint64_t address, int32_t dflt,
                             std::vector<uint8_t> *data, uint64_t *linked,
                             ml_quarantine_event *event) {
    uint8_t *bytes = nullptr;
    uint64_t length = 0;
    *linked = 0;
    ml_error_stack *e = ml_disk_heap_get_linked(s->system->heap, log, address, &bytes, &length,
                                                linked, event);
    if (e != nullptr) {
        delete[] bytes;
        return ml_strand_system_recode(e, dflt);
    }
    data->assign(bytes, bytes + length);
    delete[] bytes;
    return nullptr;
}

ml_error_stack *too_long() {
    return ml_error_stack_create(ML_STRAND_ERROR_DATA_CORRUPT,
                                 "Strand has more data lists than its heap holds.");
}

// Finds the map entry of the segment holding offset o (or the end marker
// at o when the data is not wanted), learning segments as needed.
ml_error_stack *seek(ml_strand *s, ml_log *log, uint64_t o, bool want, size_t *entry,
                     std::vector<uint8_t> *data, ml_quarantine_event *event) {
    auto &map = s->map;
    if (map.empty())
        return ml_error_stack_create(ML_STRAND_ERROR_EMPTY, "Attempt to read empty strand.");
    if (o > map.back().offset || (o == map.back().offset && want)) {
        const int32_t dflt = map.size() == 1 ? ML_STRAND_ERROR_INDEX_CORRUPT : ML_STRAND_ERROR_HEAP;
        const uint64_t bound = chain_bound(s->system);
        std::vector<uint8_t> buffer;
        while (map.back().address != 0) {
            if (map.size() > bound) return too_long();
            const ml_strand_map_entry last = map.back();
            uint64_t linked = 0;
            ml_error_stack *e = read_segment(s, log, last.address, dflt, &buffer, &linked, event);
            if (e != nullptr) return e;
            const uint64_t end = last.offset + buffer.size();
            map.push_back({end, linked});
            if (end > o) {
                *entry = map.size() - 2;
                if (want && data != nullptr) data->swap(buffer);
                return nullptr;
            }
            if (!want && o == end) {
                *entry = map.size() - 1;
                return nullptr;
            }
        }
        return ml_error_stack_create(dflt, "Attempt to read past end of strand.");
    }
    ML_ASSERT(map[0].offset == 0, "First segment not at offset 0.");
    size_t lo = 0;
    size_t hi = map.size();
    while (hi - lo > 1) {
        size_t mid = (lo + hi) / 2;
        if (map[mid].offset <= o)
            lo = mid;
        else
            hi = mid;
    }
    ML_ASSERT(map[lo].offset <= o, "Offset not found.");
    *entry = lo;
    if (want && data != nullptr) {
        uint64_t linked = 0;
        return read_segment(s, log, map[lo].address,
                            map[lo].offset == 0 ? ML_STRAND_ERROR_INDEX_CORRUPT : ML_STRAND_ERROR_HEAP,
                            data, &linked, event);
    }
    return nullptr;
}

// Learns the first segment's length (map of at least two entries).
ml_error_stack *learn_first(ml_strand *s, ml_log *log) {
    if (s->map.empty() || s->map[0].address == 0)
        return ml_error_stack_create(ML_STRAND_ERROR_EMPTY, "Existing data is not long enough.");
    if (s->map.size() == 1) {
        size_t entry = 0;
        ml_error_stack *e = seek(s, log, 1, false, &entry, nullptr, nullptr);
        if (e != nullptr && s->map.size() < 2) return e;
        if (e != nullptr) ml_error_stack_destroy(e);
    }
    if (s->map.size() < 2)
        return ml_error_stack_create(ML_STRAND_ERROR_EMPTY, "Existing data is not long enough.");
    return nullptr;
}

// Frees a data list that no index entry or link reaches any more (the old
// member of a chain after a copy-on-write, or a new one whose switch
// failed). The change it belongs to stands either way: a failure only
// leaves the space to a later repair, and is logged.
void drop_list(ml_strand_system *sys, ml_log *log, uint64_t address) {
    ml_error_stack *e = ml_disk_heap_delete(sys->heap, log, address);
    if (e == nullptr) return;
    ml_log_printf_error(log, ml_log_level::Warning, e, __FILE__, __func__, __LINE__,
                        "%s: unable to free the data list at %lu, its space stays in use until "
                        "a repair.",
                        sys->description.c_str(), static_cast<unsigned long>(address));
    ml_error_stack_destroy(e);
}

// Frees the list a durable switch no longer reaches. When the heap had no
// unsynced write before (it was synced ahead of the switch), what the free
// writes (the list's first block zeroed, the counters, the free list) needs
// no sync of its own: a cut that loses it leaves the list allocated and
// unreached, as a cut just before the free would, and the next sync of the
// heap takes it along.
void free_after_switch(ml_strand_system *sys, ml_log *log, uint64_t address) {
    const bool synced = !sys->heap->unsynced;
    drop_list(sys, log, address);
    if (synced) sys->heap->unsynced = false;
}

// Index errors that say the entry is not the strand's: its handle is out of
// step with the index.
ml_error_stack *index_error(ml_error_stack *e) {
    if (e != nullptr && ml_error_stack_code(e) == BPLUSTREE_ERROR_NOT_FOUND) {
        ml_error_stack_push(e, "Inconsistent strand.");
        ml_error_stack_set_code(e, ML_STRAND_ERROR_MISUSE);
    }
    return e;
}

// Replaces the first segment (and the user data, unless NULL) copy-on-write:
// the new first data list is stored linked to the second segment, the index
// entry is switched to it in one change, then the old list is freed. A
// crash leaves the entry on the old list or on the new one.
ml_error_stack *switch_first(ml_strand *s, ml_log *log, const uint8_t *user_data,
                             const uint8_t *data, uint64_t length, bool defer) {
    ml_strand_system *sys = s->system;
    if (s->serial == 0)
        return ml_error_stack_create(ML_STRAND_ERROR_MISUSE, "Inconsistent strand.");
    const uint64_t old_first = s->map[0].address;
    uint64_t address = 0;
    ml_error_stack *e = ml_disk_heap_store_list(sys->heap, log, data, length, true,
                                                s->map[1].address, &address);
    // The new list is on the disk before the index names it: a power cut
    // that kept the index change and lost the heap's unsynced writes would
    // leave the entry on blocks that were never written (and still free).
    if (e == nullptr) e = ml_disk_heap_flush(sys->heap, log, false);
    if (e != nullptr) {
        if (address != 0) drop_list(sys, log, address);
        return ml_strand_system_recode(e, ML_STRAND_ERROR_HEAP);
    }
    // The old segment's blocks are freed below and may be reused at once, so
    // the index change naming the new segment is committed (its journal
    // synced) first even when the caller asked to defer it: a deferred
    // change would leave the committed index naming blocks another write
    // may overwrite.
    (void)defer;
    e = bplustree_update_value(s->index, s->key.data(), static_cast<uint32_t>(s->key.size()),
                               s->serial, user_data, static_cast<uint32_t>(s->user_data.size()),
                               old_first, address, false, log);
    if (e != nullptr) {
        // A failure that may have written (the index's journal) fenced the
        // system, and the heap refuses the free: the reopen decides which
        // list the entry names. Any other failure changed nothing.
        drop_list(sys, log, address);
        return index_error(e);
    }
    if (user_data != nullptr) s->user_data.assign(user_data, user_data + s->user_data.size());
    s->map[0].address = address;
    free_after_switch(sys, log, old_first);
    return nullptr;
}

ml_error_stack *create(ml_strand_system *sys, const uint8_t *key, const uint8_t *user_data,
                       const ml_disk_heap_data *blocks, uint64_t count, ml_log *log,
                       ml_strand **out, bool synced) {
    ML_ASSERT(out != nullptr, "Handle pp_strand is NULL.");
    ml_strand_system_check(sys);
    *out = nullptr;
    ml_strand_guard g(sys, ML_LOCK_EXCLUSIVE);
    ml_error_stack *e =
        ml_strand_system_open_check(sys, true, true, true, "Internal reference #1150DC53.");
    if (e != nullptr) return e;
    std::vector<uint64_t> addresses(count);
    e = ml_disk_heap_store_array(sys->heap, log, blocks, count, addresses.data(), count);
    if (e == nullptr && synced) e = ml_disk_heap_flush(sys->heap, log, false);
    if (e != nullptr) return ml_strand_system_recode(e, ML_STRAND_ERROR_HEAP_WRITE);
    uint32_t serial = 0;
    e = bplustree_insert(sys->index, key, bplustree_get_key_width(sys->index), user_data,
                         bplustree_get_user_data_length(sys->index), addresses[0], log, &serial);
    if (e != nullptr) {
        // Nothing reaches the stored chain: give its space back now rather
        // than leave a chain a repair would take for a strand. After a
        // failure that may have written (the insert's journal) the system is
        // fenced and the heap refuses the free: the reopen decides.
        bool deleted = false;
        ml_error_stack *d = ml_disk_heap_delete_incremental(sys->heap, log, addresses[0], &deleted);
        if (d != nullptr) ml_error_stack_destroy(d);
        return e;
    }
    ml_strand *s = ml_strand_make(sys, sys->index, sys->generation.load(), key, serial, user_data,
                                  addresses[0]);
    uint64_t offset = blocks[0].length;
    for (uint64_t i = 1; i < count; i++) {
        s->map.push_back({offset, addresses[i]});
        offset += blocks[i].length;
    }
    s->map.push_back({offset, 0});
    *out = s;
    return nullptr;
}

}  // namespace

void ml_strand_check(const ml_strand *s) {
    ML_ASSERT(s != nullptr, "NULL strand pointer.");
    if (s == nullptr) return;
    ML_ASSERT(s->magic1 == ML_STRAND_MAGIC1, "Strand Mag1.");
    ML_ASSERT(s->magic2 == ML_STRAND_MAGIC2, "Strand Mag2.");
    ML_ASSERT(s->system != nullptr, "NULL strand system pointer.");
}

ml_strand *ml_strand_make(ml_strand_system *sys, bplustree_t *index, uint32_t generation,
                          const uint8_t *key, uint32_t serial, const uint8_t *user_data,
                          uint64_t address) {
    auto *s = new ml_strand();
    s->magic1 = ML_STRAND_MAGIC1;
    s->magic2 = ML_STRAND_MAGIC2;
    s->system = sys;
    s->index = index;
    s->generation = generation;
    const uint32_t kw = bplustree_get_key_width(index);
    const uint32_t ul = bplustree_get_user_data_length(index);
    s->key.assign(key, key + kw);
    s->serial = serial;
    if (ul > 0 && user_data != nullptr) s->user_data.assign(user_data, user_data + ul);
    else s->user_data.assign(ul, 0);
    s->map.push_back({0, address});
    int64_t n = ++sys->open_strands;
    ML_ASSERT(n >= 1, "Open strand count was negative.");
    return s;
}

ml_error_stack *ml_strand_create(ml_strand_system *sys, const uint8_t *key,
                                 const uint8_t *user_data, const ml_disk_heap_data *blocks,
                                 uint64_t count, ml_log *log, ml_strand **out) {
    return create(sys, key, user_data, blocks, count, log, out, false);
}

ml_error_stack *ml_strand_create_synced(ml_strand_system *sys, const uint8_t *key,
                                        const uint8_t *user_data,
                                        const ml_disk_heap_data *blocks, uint64_t count,
                                        ml_log *log, ml_strand **out) {
    return create(sys, key, user_data, blocks, count, log, out, true);
}

ml_error_stack *ml_strand_open(ml_strand_system *sys, const uint8_t *key, ml_log *log,
                               ml_strand **out) {
    ml_strand_system_check(sys);
    *out = nullptr;
    ml_strand_guard g(sys, ML_LOCK_EXCLUSIVE);
    ml_error_stack *e =
        ml_strand_system_open_check(sys, true, false, true, "Internal reference #A6AC8B30.");
    if (e != nullptr) return e;
    std::vector<uint8_t> user(bplustree_get_user_data_length(sys->index));
    uint32_t serial = 0;
    uint64_t value = 0;
    bool found = false;
    e = bplustree_lookup(sys->index, key, bplustree_get_key_width(sys->index), log, &serial,
                         &value, user.data(), static_cast<uint32_t>(user.size()), &found);
    if (e != nullptr) return e;
    if (!found)
        return ml_error_stack_create(ML_STRAND_ERROR_NO_KEY, "Strand system does not contain key.");
    *out = ml_strand_make(sys, sys->index, sys->generation.load(), key, serial, user.data(), value);
    return nullptr;
}

bool ml_strand_is_stale(const ml_strand *s) {
    ml_strand_check(s);
    return s->generation != s->system->generation.load();
}

const std::vector<uint8_t> &ml_strand_get_key(const ml_strand *s) { return s->key; }
uint32_t ml_strand_get_serial(const ml_strand *s) { return s->serial; }
const std::vector<uint8_t> &ml_strand_get_user_data(const ml_strand *s) { return s->user_data; }

void ml_strand_get_mapped_length(const ml_strand *s, uint64_t *length, bool *complete) {
    ML_ASSERT(length != nullptr, "Pointer p_num_bytes is NULL.");
    ML_ASSERT(complete != nullptr, "Pointer p_is_all is NULL.");
    if (s->map.empty()) {
        *length = 0;
        *complete = false;
        return;
    }
    *length = s->map.back().offset;
    *complete = s->map.back().address == 0;
}

uint64_t ml_strand_get_data_address(const ml_strand *s) {
    for (const auto &m : s->map)
        if (m.offset == 0) return m.address;
    return UINT64_MAX;
}

ml_error_stack *ml_strand_read_all(ml_strand *s, ml_log *log, std::vector<std::vector<uint8_t>> *out,
                                   ml_quarantine_event *event) {
    ml_strand_check(s);
    ML_ASSERT(out != nullptr, "NULL data array object.");
    ML_ASSERT(out->empty(), "None empty data array.");
    ml_strand_guard g(s->system, ML_LOCK_SHARED);
    if (ml_strand_is_stale(s)) return stale_error("Internal reference #7792D723.");
    ml_error_stack *e =
        ml_strand_system_open_check(s->system, true, false, false, "Internal reference #7792D723.");
    if (e != nullptr) return e;
    if (s->map.empty())
        return ml_error_stack_create(ML_STRAND_ERROR_EMPTY, "Attempt to read empty strand.");
    s->map.erase(s->map.begin() + 1, s->map.end());
    const uint64_t bound = chain_bound(s->system);
    uint64_t address = s->map[0].address;
    uint64_t offset = 0;
    while (address != 0) {
        if (s->map.size() > bound) {
            e = too_long();
            break;
        }
        std::vector<uint8_t> data;
        uint64_t linked = 0;
        e = read_segment(s, log, address, ML_STRAND_ERROR_HEAP, &data, &linked, event);
        if (e != nullptr) break;
        offset += data.size();
        s->map.push_back({offset, linked});
        out->push_back(std::move(data));
        address = linked;
    }
    if (e != nullptr) {
        out->clear();
        s->map.erase(s->map.begin() + 1, s->map.end());
    }
    return e;
}

ml_error_stack *ml_strand_read_at(ml_strand *s, ml_log *log, uint64_t *offset,
                                  std::vector<uint8_t> *data, ml_quarantine_event *event) {
    ml_strand_check(s);
    ML_ASSERT(offset != nullptr, "Pointer p_offset is NULL.");
    if (data != nullptr) data->clear();
    ml_strand_guard g(s->system, ML_LOCK_SHARED);
    if (ml_strand_is_stale(s)) return stale_error("Internal reference #75F0A57B.");
    ml_error_stack *e =
        ml_strand_system_open_check(s->system, true, false, false, "Internal reference #75F0A57B.");
    if (e != nullptr) return e;
    size_t entry = 0;
    e = seek(s, log, *offset, data != nullptr, &entry, data, event);
    if (e != nullptr) return e;
    *offset = s->map[entry].offset;
    return nullptr;
}

ml_error_stack *ml_strand_write(ml_strand *s, ml_log *log, uint64_t o, const void *data,
                                uint64_t length) {
    ml_strand_check(s);
    ML_ASSERT(!s->map.empty(), "No strand mapping data.");
    ml_strand_system *sys = s->system;
    ml_strand_guard g(sys, ML_LOCK_EXCLUSIVE);
    if (ml_strand_is_stale(s)) return stale_error("Internal reference #568622BB.");
    ml_error_stack *e =
        ml_strand_system_open_check(sys, true, true, false, "Internal reference #568622BB.");
    if (e != nullptr) return e;
    size_t entry = 0;
    e = seek(s, log, o, false, &entry, nullptr, nullptr);
    if (e != nullptr) return e;
    if (s->map[entry].offset != o)
        return ml_error_stack_create(ML_STRAND_ERROR_MISUSE, "Attempt to write strand data unaligned.");
    // The target is the first segment with data that starts at o, else the
    // end marker: empty segments at o are learned and passed.
    while (entry > 0 && s->map[entry - 1].offset == o) entry--;
    const uint64_t bound = chain_bound(sys);
    while (s->map[entry].address != 0) {
        if (entry + 1 == s->map.size()) {
            if (s->map.size() > bound) return too_long();
            std::vector<uint8_t> segment;
            uint64_t linked = 0;
            e = read_segment(s, log, s->map[entry].address, ML_STRAND_ERROR_HEAP, &segment,
                             &linked, nullptr);
            if (e != nullptr) return e;
            s->map.push_back({o + segment.size(), linked});
        }
        if (s->map[entry + 1].offset != o) break;
        entry++;
    }
    if (s->map[entry].offset != o)
        return ml_error_stack_create(ML_STRAND_ERROR_MISUSE,
                                     "Attempt to write strand data oddly unaligned.");
    ml_strand_map_entry &E = s->map[entry];
    if (E.address != 0) {
        ML_ASSERT(entry + 1 < s->map.size(), "Operation should have failed map update.");
        if (entry + 1 >= s->map.size())
            return ml_error_stack_create(ML_STRAND_ERROR_MISUSE, "Inconsistent strand.");
        if (length != s->map[entry + 1].offset - E.offset)
            return ml_error_stack_create(ML_STRAND_ERROR_MISUSE,
                                         "Attempt to write strand data with different alignment.");
        // Copy-on-write, never in place: the new segment is stored linked to
        // the next one, then whatever reached the old one (the index entry,
        // or the previous segment's link) is switched to it in one write,
        // then the old one is freed.
        if (entry == 0)
            return switch_first(s, log, nullptr, static_cast<const uint8_t *>(data), length, false);
        // The new segment is synced before the link naming it is written,
        // and the link is synced before the old segment's blocks are freed
        // (and its header zeroed): whatever a power cut keeps of the
        // unsynced writes, the chain runs through the old segment or the
        // new one.
        const uint64_t old = E.address;
        const uint64_t previous = s->map[entry - 1].address;
        uint64_t address = 0;
        e = ml_disk_heap_store_list(sys->heap, log, data, length, false,
                                    s->map[entry + 1].address, &address);
        if (e == nullptr) e = ml_disk_heap_flush(sys->heap, log, false);
        if (e != nullptr) {
            // Nothing names the new segment yet.
            if (address != 0) drop_list(sys, log, address);
            return ml_strand_system_recode(e, ML_STRAND_ERROR_HEAP);
        }
        e = ml_disk_heap_relink(sys->heap, log, previous, address);
        if (e == nullptr) {
            // Once linked the new segment is the chain's, synced or not: the
            // heap's next sync takes the link along, and the old segment is
            // kept.
            s->map[entry].address = address;
            e = ml_disk_heap_flush(sys->heap, log, false);
            if (e != nullptr) return ml_strand_system_recode(e, ML_STRAND_ERROR_HEAP);
            free_after_switch(sys, log, old);
            return nullptr;
        }
        // The relink failed. A failed write of the link (whole or in part)
        // fenced the system: the heap refuses the free and every change,
        // and the reopen decides which segment the chain runs through. A
        // failure before any write (reading the previous segment) left the
        // link on the old one, and the new one is no one's.
        drop_list(sys, log, address);
        return ml_strand_system_recode(e, ML_STRAND_ERROR_HEAP);
    }
    ML_ASSERT(entry + 1 == s->map.size(), "Failed to determine end address.");
    // A strand without a segment, or whose entry went with a failed first
    // data replacement, has nothing that would reach an appended segment.
    if (entry == 0 || s->serial == 0)
        return ml_error_stack_create(ML_STRAND_ERROR_MISUSE, "Inconsistent strand.");
    uint64_t address = s->map[entry - 1].address;
    // A failed link fenced the system: the reopen decides where the chain ends.
    e = ml_disk_heap_store_incremental(sys->heap, log, &address, data, length);
    if (e != nullptr) return ml_strand_system_recode(e, ML_STRAND_ERROR_HEAP);
    s->map[entry].address = address;
    s->map.push_back({o + length, 0});
    return nullptr;
}

ml_error_stack *ml_strand_update_user_data(ml_strand *s, const uint8_t *user_data,
                                           const std::vector<uint8_t> *first, uint32_t option,
                                           ml_log *log) {
    ml_strand_check(s);
    ml_strand_system *sys = s->system;
    ml_strand_guard g(sys, ML_LOCK_EXCLUSIVE);
    if (ml_strand_is_stale(s)) return stale_error("Internal reference #53CECB02.");
    ml_error_stack *e = ml_strand_system_open_check(sys, first != nullptr, true,
                                                    user_data != nullptr || first != nullptr,
                                                    "Internal reference #53CECB02.");
    if (e != nullptr) return e;
    if (first != nullptr) {
        // The user data and the new first segment change together: one
        // index change switches both (see switch_first).
        e = learn_first(s, log);
        if (e != nullptr) return e;
        if (first->size() != s->map[1].offset)
            return ml_error_stack_create(ML_STRAND_ERROR_MISUSE,
                                         "Attempt to update user data with incorrect size.");
        if (user_data != nullptr && s->user_data.empty()) user_data = nullptr;
        return switch_first(s, log, user_data, first->data(), first->size(), option != 0);
    }
    if (user_data != nullptr) {
        // Serial 0 would name another strand's entry of the same key.
        if (s->serial == 0)
            return ml_error_stack_create(ML_STRAND_ERROR_MISUSE, "Inconsistent strand.");
        e = bplustree_update_user_data(s->index, s->key.data(), static_cast<uint32_t>(s->key.size()),
                                       s->serial, user_data,
                                       static_cast<uint32_t>(s->user_data.size()), option != 0,
                                       log);
        if (e != nullptr) return e;
        s->user_data.assign(user_data, user_data + s->user_data.size());
    }
    return e;
}

ml_error_stack *ml_strand_replace_first_data(ml_strand *s, const uint8_t *key,
                                             const uint8_t *user_data,
                                             const std::vector<uint8_t> &first, ml_log *log,
                                             bool size_change_allowed) {
    ml_strand_check(s);
    ml_strand_system *sys = s->system;
    ml_strand_guard g(sys, ML_LOCK_EXCLUSIVE);
    if (ml_strand_is_stale(s)) return stale_error("Internal reference #75078468.");
    ml_error_stack *e =
        ml_strand_system_open_check(sys, true, true, true, "Internal reference #75078468.");
    if (e != nullptr) return e;
    e = learn_first(s, log);
    if (e != nullptr) return e;
    const uint64_t old_first = s->map[0].address;
    const uint64_t second = s->map[1].address;
    const uint64_t d = first.size() - s->map[1].offset;  // modular
    if (!size_change_allowed && d != 0)
        return ml_error_stack_create(ML_STRAND_ERROR_SIZE, "Old first data is a different size.");
    if (s->serial == 0)
        return ml_error_stack_create(ML_STRAND_ERROR_MISUSE, "Inconsistent strand.");
    // The new first data list first, then the entry switched to it in one
    // index change (old key and serial out, new key in), then the old list
    // freed: a crash leaves the old strand or the new one.
    ML_ASSERT(!first.empty(), "Attempt to store NULL data in heap.");
    uint64_t address = 0;
    e = ml_strand_system_recode(
        ml_disk_heap_store(sys->heap, log, first.data(), first.size(), second, &address),
        ML_STRAND_ERROR_HEAP);
    if (e == nullptr)
        e = ml_strand_system_recode(ml_disk_heap_flush(sys->heap, log, false),
                                    ML_STRAND_ERROR_HEAP_WRITE);
    if (e != nullptr) {
        if (address != 0) drop_list(sys, log, address);
        return e;
    }
    const uint8_t *user = user_data != nullptr ? user_data : s->user_data.data();
    uint32_t serial = 0;
    e = bplustree_replace(s->index, s->key.data(), static_cast<uint32_t>(s->key.size()), s->serial,
                          old_first, key, user, static_cast<uint32_t>(s->user_data.size()),
                          address, log, &serial);
    if (e != nullptr) {
        // A failure that may have written (the index's journal) fenced the
        // system, and the heap refuses the free: the reopen decides which
        // list the entry names. Any other failure changed nothing.
        drop_list(sys, log, address);
        return index_error(e);
    }
    s->serial = serial;
    s->key.assign(key, key + s->key.size());
    if (user_data != nullptr) s->user_data.assign(user_data, user_data + s->user_data.size());
    s->map[0].address = address;
    for (size_t i = 1; i < s->map.size(); i++) s->map[i].offset += d;
    free_after_switch(sys, log, old_first);
    return nullptr;
}

ml_error_stack *ml_strand_delete(ml_strand *s, ml_log *log, bool *closed) {
    ml_strand_check(s);
    *closed = false;
    ml_strand_system *sys = s->system;
    ml_error_stack *e = nullptr;
    {
        ml_strand_guard g(sys, ML_LOCK_EXCLUSIVE);
        if (ml_strand_is_stale(s)) return stale_error("Internal reference #75078469.");
        e = ml_strand_system_open_check(sys, true, true, true, "Internal reference #75078469.");
        if (e != nullptr) return e;
        ML_ASSERT(!s->map.empty(), "Strand does not contain any offset mappings.");
        const uint64_t address = s->map.empty() ? 0 : s->map[0].address;
        uint64_t value = address;
        // Serial 0: the entry is gone already; deleting serial 0 would take
        // the first entry of another strand with this key.
        if (s->serial != 0) {
            e = bplustree_delete(s->index, s->key.data(), static_cast<uint32_t>(s->key.size()),
                                 s->serial, log, &value);
            if (e != nullptr) return e;
        }
        if (value != address) {
            e = ml_error_stack_create(ML_STRAND_ERROR_MISUSE, "Inconsistent strand.");
            *closed = true;
        } else if (address != 0) {
            bool deleted = false;
            e = ml_disk_heap_delete_incremental(sys->heap, log, address, &deleted);
            if (e != nullptr) {
                ml_error_stack_push(e, "Error deleting disk heap data.");
                ml_strand_system_recode(e, ML_STRAND_ERROR_INDEX_CORRUPT);
            }
            *closed = deleted;
        } else {
            *closed = true;
        }
    }
    if (*closed) ml_strand_close(s);
    return e;
}

void ml_strand_close(ml_strand *s) {
    ml_strand_check(s);
    int64_t n = --s->system->open_strands;
    ML_ASSERT(n >= 0, "Open strand count became negative.");
    s->magic1 = ML_STRAND_DEAD1;
    s->magic2 = ML_STRAND_DEAD2;
    delete s;
}

ml_error_stack *ml_strand_attach_index_node(ml_quarantine_event *event, ml_strand *s,
                                            std::vector<uint8_t> **user_data, uint32_t option,
                                            ml_log *log) {
    (void)option;
    ml_strand_check(s);
    ML_ASSERT(user_data != nullptr, "NULL output pointer supplied");
    ML_ASSERT(*user_data == nullptr, "Allocated block object supplied.");
    ml_strand_guard g(s->system, ML_LOCK_EXCLUSIVE);
    if (ml_strand_is_stale(s)) return stale_error("Internal reference ##0C569ADA.");
    std::vector<uint8_t> copy;
    bool found = false;
    ml_error_stack *e = bplustree_attach_node(event, s->index, s->key.data(),
                                              static_cast<uint32_t>(s->key.size()), s->serial,
                                              &copy, &found, log);
    if (e == nullptr && found) *user_data = new std::vector<uint8_t>(std::move(copy));
    return e;
}
