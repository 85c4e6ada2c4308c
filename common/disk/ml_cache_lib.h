// Keyed cache: a bounded set of entries mapping non-zero 64-bit keys to
// items, each entry on one of six status lists (free, unreferenced,
// referenced, locked, locked and referenced, initialising). It never evicts
// on its own; it tells its user the least recently used entry that may go.
// Callers hold entries through references, which outlive the entry
// (detached) and can find it again by key. Item mode keeps an inline item
// area per entry; pointer mode stores the caller's pointer.
//
// Invariants: pointer mode exactly when the item size is 0; entries created
// never exceed the maximum; each entry sits on the list of its status and
// each list's count equals its length; an entry with references has status
// 2, 4 or 5. Misuse is an assertion; nothing returns an error. No lock: the
// user serialises all calls.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

enum : uint32_t {
    ML_CACHE_LIB_FREE = 0,
    ML_CACHE_LIB_UNREFERENCED = 1,
    ML_CACHE_LIB_REFERENCED = 2,
    ML_CACHE_LIB_LOCKED = 3,
    ML_CACHE_LIB_LOCKED_REFERENCED = 4,
    ML_CACHE_LIB_INITIALISING = 5,
};

struct ml_cache_lib_link {
    ml_cache_lib_link *prev;
    ml_cache_lib_link *next;
};

struct ml_cache_lib_entry {
    ml_cache_lib_link link;  // in its status list (first member)
    uint32_t magic1;
    uint32_t status;
    uint64_t key;
    void *item;
    ml_cache_lib_link references;
    uint64_t iterators;
    uint32_t magic2;
};

struct ml_cache_lib;

struct ml_cache_lib_reference {
    ml_cache_lib_link link;  // in its entry's reference ring (first member)
    uint32_t magic1;
    ml_cache_lib *cache;
    uint64_t key;
    void *item;
    ml_cache_lib_entry *entry;
    uint32_t magic2;
};

struct ml_cache_lib_iterator {
    uint32_t magic1;
    uint32_t first;
    uint32_t last;
    ml_cache_lib *cache;
    ml_cache_lib_entry *current;
    uint32_t magic2;
};

// Keys (never 0) to entries: open addressing with linear probing, at most
// half full, so a look-up touches one or two neighbouring slots.
class ml_cache_lib_map {
public:
    ml_cache_lib_entry *find(uint64_t key) const {
        if (slots_.empty()) return nullptr;
        for (size_t i = home(key);; i = (i + 1) & mask_) {
            if (slots_[i].key == key) return slots_[i].entry;
            if (slots_[i].key == 0) return nullptr;
        }
    }
    size_t count(uint64_t key) const { return find(key) != nullptr ? 1 : 0; }
    void reserve(size_t n);
    bool insert(uint64_t key, ml_cache_lib_entry *entry);
    size_t erase(uint64_t key);
    size_t size() const { return size_; }

private:
    struct slot {
        uint64_t key;
        ml_cache_lib_entry *entry;
    };
    size_t home(uint64_t key) const {
        return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    std::vector<slot> slots_;
    size_t mask_ = 0;
    uint32_t shift_ = 64;
    size_t size_ = 0;
};

struct ml_cache_lib {
    uint32_t magic1;
    bool pointer_mode;
    uint64_t created;
    uint64_t maximum;
    uint64_t item_size;
    ml_cache_lib_link lists[6];
    uint64_t counts[6];
    ml_cache_lib_map map;
    uint32_t magic2;
};

ml_cache_lib *ml_cache_lib_create(bool pointer_mode, uint64_t item_size, uint64_t minimum,
                                  uint64_t maximum);
void ml_cache_lib_destroy(ml_cache_lib *c);
bool ml_cache_lib_is_pointer_cache(ml_cache_lib *c);
uint64_t ml_cache_lib_get_size(ml_cache_lib *c);
uint64_t ml_cache_lib_get_max_size(ml_cache_lib *c);
uint64_t ml_cache_lib_get_free_count(ml_cache_lib *c);
uint64_t ml_cache_lib_get_locked_count(ml_cache_lib *c);
bool ml_cache_lib_is_full(ml_cache_lib *c);
bool ml_cache_lib_is_empty(ml_cache_lib *c);
bool ml_cache_lib_are_status(ml_cache_lib *c, uint32_t status);
bool ml_cache_lib_has_unreferenced(ml_cache_lib *c);
bool ml_cache_lib_has_referenced(ml_cache_lib *c);
bool ml_cache_lib_has_unlocked(ml_cache_lib *c);
bool ml_cache_lib_has_locked(ml_cache_lib *c);

void ml_cache_lib_add(ml_cache_lib *c, uint64_t key, void *item);
void ml_cache_lib_insert(ml_cache_lib *c, uint64_t key, void *item, ml_cache_lib_reference **ref);
void ml_cache_lib_allocate(ml_cache_lib *c, ml_cache_lib_reference **ref);
void ml_cache_lib_initialise_reference(ml_cache_lib *c, ml_cache_lib_reference *ref,
                                       uint64_t key);
void ml_cache_lib_deallocate(ml_cache_lib_reference *ref);

bool ml_cache_lib_contains_key(ml_cache_lib *c, uint64_t key);
void *ml_cache_lib_get_item_by_key(ml_cache_lib *c, uint64_t key);
// The item (NULL when absent), its entry moved to the front of its list.
void *ml_cache_lib_get_item_promote(ml_cache_lib *c, uint64_t key);
void ml_cache_lib_get_reference(ml_cache_lib *c, uint64_t key, ml_cache_lib_reference **ref);
void ml_cache_lib_get_lowest(ml_cache_lib *c, bool include_referenced,
                             ml_cache_lib_reference **ref);
uint64_t ml_cache_lib_get_lowest_key(ml_cache_lib *c, bool include_referenced);

ml_cache_lib_reference *ml_cache_lib_reference_create_copy(ml_cache_lib_reference *ref);
void ml_cache_lib_reference_destroy(ml_cache_lib_reference *ref);
bool ml_cache_lib_reference_is_valid(ml_cache_lib_reference *ref);
uint64_t ml_cache_lib_get_referenced_key(ml_cache_lib_reference *ref);
void *ml_cache_lib_get_item(ml_cache_lib_reference *ref);
void ml_cache_lib_get_referenced_item(ml_cache_lib_reference *ref, void **item);

void ml_cache_lib_lock(ml_cache_lib_reference *ref);
ml_cache_lib_entry *ml_cache_lib_lock_key(ml_cache_lib *c, uint64_t key);
void ml_cache_lib_unlock(ml_cache_lib_reference *ref);
void ml_cache_lib_unlock_key(ml_cache_lib *c, uint64_t key);
void ml_cache_lib_unlock_all(ml_cache_lib *c);
bool ml_cache_lib_is_locked(ml_cache_lib_reference *ref);
bool ml_cache_lib_is_locked_key(ml_cache_lib *c, uint64_t key);

void ml_cache_lib_promote(ml_cache_lib_reference *ref);
void ml_cache_lib_promote_key(ml_cache_lib *c, uint64_t key);
void ml_cache_lib_demote(ml_cache_lib_reference *ref);
void ml_cache_lib_demote_key(ml_cache_lib *c, uint64_t key);

void ml_cache_lib_drop(ml_cache_lib_reference *ref);
void ml_cache_lib_drop_release(ml_cache_lib_reference *ref, void **pointer);
void ml_cache_lib_drop_key(ml_cache_lib *c, uint64_t key);
void ml_cache_lib_drop_release_key(ml_cache_lib *c, uint64_t key, void **pointer);

ml_cache_lib_iterator *ml_cache_lib_get_first_reference(ml_cache_lib *c, uint32_t first,
                                                        uint32_t last);
void *ml_cache_lib_iterator_get_item(ml_cache_lib_iterator *it);
void ml_cache_lib_iterator_next(ml_cache_lib_iterator *it);
void ml_cache_lib_iterator_restart(ml_cache_lib_iterator *it);
void ml_cache_lib_iterator_drop(ml_cache_lib_iterator *it, void **pointer);
void ml_cache_lib_iterator_destroy(ml_cache_lib_iterator *it);

void ml_cache_lib_check(ml_cache_lib *c, uint32_t strength);
void ml_cache_lib_reference_check(ml_cache_lib_reference *ref, uint32_t strength);
void ml_cache_lib_iterator_check(ml_cache_lib_iterator *it, uint32_t strength);
