// Keyed cache: see ml_cache_lib.h for the model and invariants.
#include "common/disk/ml_cache_lib.h"

#include <stdlib.h>
#include <string.h>

#include "common/runtime/ml_assertion.h"

namespace {

// Implements a bounded cache keyed by non-zero 64-bit numbers, whose entries hold either item
// bytes or a caller's pointer. Each entry sits on one of six rings, one per status, and moves
// between them as it is referenced, locked, initialised or dropped; the front of a ring is the
// most recently promoted end. A hash map finds entries by key, while references and iterators are
// separate objects that point at entries and must be destroyed before the cache. Nothing is
// evicted automatically: a full cache refuses new items until a caller drops one. No function here
// takes a lock, so callers must serialise access to a cache.
constexpr uint32_t CACHE_MAGIC1 = 0xFCD550E5, CACHE_MAGIC2 = 0xE1DA4305;
// Each DEAD value is the bitwise complement of its MAGIC. It is stored just before the memory is
// freed, so that the checks can tell a stale pointer from a live object.
constexpr uint32_t CACHE_DEAD1 = 0x032AAF1A, CACHE_DEAD2 = 0x1E25BCFA;
constexpr uint32_t ENTRY_MAGIC1 = 0xF911C0E2, ENTRY_MAGIC2 = 0xD2ACBBC4;
constexpr uint32_t ENTRY_DEAD1 = 0x06EE3F1D, ENTRY_DEAD2 = 0x2D53443B;
constexpr uint32_t REF_MAGIC1 = 0xEDA52566, REF_MAGIC2 = 0xF11BFE8F;
constexpr uint32_t REF_DEAD1 = 0x125ADA99, REF_DEAD2 = 0x0EE40170;
constexpr uint32_t ITER_MAGIC1 = 0x9A73F871, ITER_MAGIC2 = 0xAEFA5A65;

// An empty ring is a head linked to itself, so the other ring functions need no null tests.
void ring_init(ml_cache_lib_link *l) { l->prev = l->next = l; }
bool ring_empty(const ml_cache_lib_link *l) { return l->next == l; }
// Re-initialising the link makes a second unlink harmless. The drop functions depend on this:
// drop_entry has already detached the reference that they unlink again.
void ring_unlink(ml_cache_lib_link *l) {
    l->prev->next = l->next;
    l->next->prev = l->prev;
    ring_init(l);
}
void ring_push_front(ml_cache_lib_link *head, ml_cache_lib_link *l) {
    l->next = head->next;
    l->prev = head;
    head->next->prev = l;
    head->next = l;
}
void ring_push_back(ml_cache_lib_link *head, ml_cache_lib_link *l) {
    l->prev = head->prev;
    l->next = head;
    head->prev->next = l;
    head->prev = l;
}

// The cast works only while the link is at offset 0 of the entry. The same holds for the link in a
// reference.
ml_cache_lib_entry *as_entry(ml_cache_lib_link *l) { return reinterpret_cast<ml_cache_lib_entry *>(l); }
ml_cache_lib_reference *as_ref(ml_cache_lib_link *l) {
    return reinterpret_cast<ml_cache_lib_reference *>(l);
}
// The item bytes lie directly behind the entry header, in the same allocation made by
// expand_cache.
uint8_t *inline_item(ml_cache_lib_entry *e) { return reinterpret_cast<uint8_t *>(e + 1); }

void check_entry(ml_cache_lib_entry *e, uint32_t strength);

// All status changes of a listed entry go through here, which keeps counts in step with the rings.
// Passing the entry's present status just repositions it, to the front as a promotion or to the
// back as a demotion.
void move_entry(ml_cache_lib *c, ml_cache_lib_entry *e, uint32_t status, bool tail = false) {
    ML_ASSERT(c->counts[e->status] != 0, "Link count underflow.");
    c->counts[e->status]--;
    ring_unlink(&e->link);
    e->status = status;
    if (tail)
        ring_push_back(&c->lists[status], &e->link);
    else
        ring_push_front(&c->lists[status], &e->link);
    c->counts[status]++;
}

// Adds one blank entry to the free ring. Entries are recycled and not released until the cache is
// destroyed, so created only grows and maximum limits the memory used.
void expand_cache(ml_cache_lib *c) {
    if (c->created + 1 > c->maximum) {
        ML_FAIL("ml_cache_lib.expand_cache: Cache at max size.");
        return;
    }
    // Zeroed memory supplies the starting state: key 0, no item and no iterators.
    auto *e = static_cast<ml_cache_lib_entry *>(calloc(1, sizeof(ml_cache_lib_entry) + c->item_size));
    if (e == nullptr) abort();
    e->magic1 = ENTRY_MAGIC1;
    e->magic2 = ENTRY_MAGIC2;
    e->status = ML_CACHE_LIB_FREE;
    ring_init(&e->references);
    // Linked by hand because move_entry expects an entry that is already on a ring and counted.
    ring_push_back(&c->lists[ML_CACHE_LIB_FREE], &e->link);
    c->counts[ML_CACHE_LIB_FREE]++;
    c->created++;
}

// Key 0 means "no key" and also marks an empty map slot, so it must not be looked up.
ml_cache_lib_entry *find(ml_cache_lib *c, uint64_t key) {
    if (key == 0) return nullptr;
    ml_cache_lib_entry *e = c->map.find(key);
    if (e != nullptr) check_entry(e, ML_CHECK_NORMAL);
    return e;
}

// Takes the front free entry, growing the cache only when none is free, and returns null when it
// is already at its maximum. The key must not be mapped yet; key 0 skips the map, which is how
// ml_cache_lib_allocate gets an entry that lookups cannot see.
ml_cache_lib_entry *assign_free_entry(ml_cache_lib *c, uint32_t status, uint64_t key, void *item) {
    if (ring_empty(&c->lists[ML_CACHE_LIB_FREE])) expand_cache(c);
    if (ring_empty(&c->lists[ML_CACHE_LIB_FREE])) {
        ML_FAIL("ml_cache_lib.assign_free_entry: Cache full.");
        return nullptr;
    }
    ml_cache_lib_entry *e = as_entry(c->lists[ML_CACHE_LIB_FREE].next);
    ML_ASSERT(e->status == ML_CACHE_LIB_FREE, "ml_cache_lib.assign_free_entry: Cache entry inconsistent.");
    ML_ASSERT(e->iterators == 0,
              "ml_cache_lib.assign_free_entry: Cache entry inconsistent iterator count.");
    if (!c->pointer_mode) {
        // A null item leaves the bytes as they are, and in a recycled entry these may belong to an
        // earlier item.
        if (item != nullptr) memcpy(inline_item(e), item, c->item_size);
        e->item = inline_item(e);
    } else {
        // In pointer mode only the pointer is stored. It must not be null, since check_entry
        // demands an item for each non-zero key.
        e->item = item;
    }
    e->key = key;
    move_entry(c, e, status);
    if (key != 0) {
        bool fresh = c->map.insert(key, e);
        ML_ASSERT(fresh, "ml_cache_lib.assign_free_entry: Already mapped.");
    }
    return e;
}

// Does not touch the entry's status, so the caller has to put the entry in a referenced or
// initialising state itself. The key is copied so that the reference still knows it after the
// entry is dropped.
ml_cache_lib_reference *create_reference(ml_cache_lib *c, ml_cache_lib_entry *e) {
    ML_ASSERT(e != nullptr, "ml_cache_lib.create_reference: Passed NULL entry.");
    auto *r = new ml_cache_lib_reference;
    r->magic1 = REF_MAGIC1;
    r->magic2 = REF_MAGIC2;
    r->cache = c;
    r->key = e->key;
    r->item = e->item;
    r->entry = e;
    ring_push_back(&e->references, &r->link);
    return r;
}

void free_reference(ml_cache_lib_reference *r) {
    r->magic1 = REF_DEAD1;
    r->magic2 = REF_DEAD2;
    delete r;
}

// Returns a mapped entry to the free ring. Its references stay allocated and keep their key but
// lose entry and item, so holders can notice the drop and must still destroy them. In pointer mode
// the item itself is not freed; callers that need it must read it first.
void drop_entry(ml_cache_lib *c, ml_cache_lib_entry *e) {
    // Key 0 is kept away from erase, where it would match an empty slot.
    size_t erased = e->key != 0 ? c->map.erase(e->key) : 0;
    ML_ASSERT(e->iterators == 0, "ml_cache_lib.drop_entry: Attempt to drop entry with active iterator.");
    ML_ASSERT(erased == 1, "ml_cache_lib.drop_entry: Attempt to drop entry not in hash table.");
    while (!ring_empty(&e->references)) {
        ml_cache_lib_reference *r = as_ref(e->references.next);
        ring_unlink(&r->link);
        r->item = nullptr;
        r->entry = nullptr;
    }
    e->key = 0;
    e->item = nullptr;
    move_entry(c, e, ML_CACHE_LIB_FREE);
}

void check_entry(ml_cache_lib_entry *e, uint32_t strength) {
    ML_ASSERT(e != nullptr, "ml_cache_lib.check_entry: Entry is NULL.");
    if (e == nullptr) return;
    ML_ASSERT(e->magic1 == ENTRY_MAGIC1, "ml_cache_lib.check_entry: Cache entry MAG1.");
    ML_ASSERT(e->magic2 == ENTRY_MAGIC2, "ml_cache_lib.check_entry: Cache entry MAG2.");
    if (strength == ML_CHECK_QUICK) return;
    ML_ASSERT(e->key == 0 || e->item != nullptr,
              "ml_cache_lib.check_entry: Data pointer NULL for non-zero key.");
    ML_ASSERT(e->status <= 5, "ml_cache_lib.check_entry: Invalid entry status.");
    // The references are checked at NORMAL strength on purpose: THOROUGH would check the whole
    // cache again, come back to this entry and recurse without end.
    if (strength == ML_CHECK_THOROUGH)
        for (ml_cache_lib_link *l = e->references.next; l != &e->references; l = l->next)
            ml_cache_lib_reference_check(as_ref(l), ML_CHECK_NORMAL);
}

// Call after unlinking a reference. Only the last one changes the status, and a lock survives it:
// with two references to a locked entry, the first release changes nothing and the second moves it
// to LOCKED. An initialising entry fails here, as it has to go through initialise_reference or
// deallocate.
void unreference(ml_cache_lib *c, ml_cache_lib_entry *e) {
    if (!ring_empty(&e->references)) return;
    if (e->status == ML_CACHE_LIB_REFERENCED)
        move_entry(c, e, ML_CACHE_LIB_UNREFERENCED);
    else if (e->status == ML_CACHE_LIB_LOCKED_REFERENCED)
        move_entry(c, e, ML_CACHE_LIB_LOCKED);
    else
        ML_FAIL("Reference to unreferenced cache entry.");
}

// Keeps the lock state and moves the entry to the front, so taking a reference by key also
// promotes it.
void reference_entry(ml_cache_lib *c, ml_cache_lib_entry *e) {
    bool locked = e->status == ML_CACHE_LIB_LOCKED || e->status == ML_CACHE_LIB_LOCKED_REFERENCED;
    move_entry(c, e, locked ? ML_CACHE_LIB_LOCKED_REFERENCED : ML_CACHE_LIB_REFERENCED);
}

// Picks the back of the unreferenced ring, and falls back to the referenced ring only when asked
// and when the first is empty, even if a referenced entry has been idle longer. Locked and
// initialising entries are not considered.
ml_cache_lib_entry *lowest(ml_cache_lib *c, bool include_referenced) {
    if (!ring_empty(&c->lists[1])) return as_entry(c->lists[1].prev);
    if (include_referenced && !ring_empty(&c->lists[2])) return as_entry(c->lists[2].prev);
    return nullptr;
}

// Stops at the front of the first non-empty ring between from and last, or leaves current null to
// mark the end. The raised iterator count pins the entry, because drop_entry asserts that it is
// zero.
void place(ml_cache_lib_iterator *it, uint32_t from) {
    it->current = nullptr;
    for (uint32_t s = from; s <= it->last; s++)
        if (!ring_empty(&it->cache->lists[s])) {
            it->current = as_entry(it->cache->lists[s].next);
            it->current->iterators++;
            return;
        }
}

}  // namespace

// QUICK tests only the magics and NORMAL adds constant-time checks, which is why most calls can
// afford it. THOROUGH walks all six rings and compares their lengths with counts.
void ml_cache_lib_check(ml_cache_lib *c, uint32_t strength) {
    ML_ASSERT(c != nullptr, "ml_cache_lib_check: Cache is NULL.");
    if (c == nullptr) return;
    ML_ASSERT(c->magic1 == CACHE_MAGIC1, "ml_cache_lib_check: Cache MAG1.");
    ML_ASSERT(c->magic2 == CACHE_MAGIC2, "ml_cache_lib_check: Cache MAG2.");
    if (strength == ML_CHECK_QUICK) return;
    if (strength != ML_CHECK_NORMAL && strength != ML_CHECK_THOROUGH) {
        ML_FAIL("ml_cache_lib_check: Invalid check strength.");
        return;
    }
    // Together these two assertions require exactly one mode: a non-zero item size or stored
    // pointers.
    ML_ASSERT(!(c->item_size == 0 && !c->pointer_mode),
              "ml_cache_lib_check.Item size zero, but not storing pointers.");
    ML_ASSERT(!(c->item_size != 0 && c->pointer_mode),
              "ml_cache_lib_check.Item size not zero, but storing pointers.");
    ML_ASSERT(c->created <= c->maximum, "ml_cache_lib_check: Cache too large.");
    if (strength != ML_CHECK_THOROUGH) return;
    for (uint32_t s = 0; s < 6; s++) {
        uint64_t n = 0;
        for (ml_cache_lib_link *l = c->lists[s].next; l != &c->lists[s]; l = l->next, n++) {
            check_entry(as_entry(l), ML_CHECK_THOROUGH);
            ML_ASSERT(as_entry(l)->status == s, "ml_cache_lib.check_entries: Entry has wrong status.");
        }
        ML_ASSERT(n == c->counts[s], "Actual link count does not match stored value.");
    }
}

// Accepts NORMAL and THOROUGH but reports QUICK as invalid. The cache behind the reference is read
// as well, so a reference must not be used after its cache is destroyed.
void ml_cache_lib_reference_check(ml_cache_lib_reference *r, uint32_t strength) {
    ML_ASSERT(r != nullptr, "ml_cache_lib_reference_check: Reference is NULL.");
    if (r == nullptr) return;
    ML_ASSERT(r->magic1 == REF_MAGIC1, "ml_cache_lib_reference_check: Cache reference MAG1.");
    ML_ASSERT(r->magic2 == REF_MAGIC2, "ml_cache_lib_reference_check: Cache reference MAG2.");
    if (strength != ML_CHECK_NORMAL && strength != ML_CHECK_THOROUGH) {
        ML_FAIL("ml_cache_lib_refernece_check: Invalid check strength.");
        return;
    }
    ml_cache_lib_check(r->cache, strength);
    ML_ASSERT(!(r->entry != nullptr && r->item == nullptr),
              "ml_cache_lib_reference_check: Entry valid, but item pointer invalid.");
    ML_ASSERT(!(r->item != nullptr && r->entry == nullptr),
              "ml_cache_lib_reference_check: Item valid, but entry pointer invalid.");
    // A reference whose entry was dropped is still valid; it has neither entry nor item, and
    // nothing more can be compared.
    if (r->entry == nullptr) return;
    ML_ASSERT(r->key != 0 || r->entry->status == ML_CACHE_LIB_INITIALISING,
              "ml_cache_lib_reference_check: Key zero, but entry not Initialising.");
    ML_ASSERT(r->key == r->entry->key, "ml_cache_lib_reference_check: Referenced entry key mismatch.");
    // These are the states an entry with a reference can have: referenced, locked and referenced,
    // or initialising.
    uint32_t st = r->entry->status;
    ML_ASSERT(st == 2 || st == 4 || st == 5, "ml_cache_lib_reference_check: Referenced entry status error.");
}

void ml_cache_lib_iterator_check(ml_cache_lib_iterator *it, uint32_t strength) {
    ML_ASSERT(it != nullptr, "ml_cache_lib_iterator_check: Iterator is NULL.");
    if (it == nullptr) return;
    ML_ASSERT(it->magic1 == ITER_MAGIC1, "ml_cache_lib_iterator_check: Cache iterator MAG1.");
    ML_ASSERT(it->magic2 == ITER_MAGIC2, "ml_cache_lib_iterator_check: Cache iterator MAG2.");
    if (strength != ML_CHECK_NORMAL && strength != ML_CHECK_THOROUGH) {
        ML_FAIL("ml_cache_lib_iterator_check: Invalid check strength.");
        return;
    }
    ml_cache_lib_check(it->cache, strength);
    if (it->current != nullptr) {
        check_entry(it->current, strength);
        ML_ASSERT(it->current->iterators != 0, "ml_cache_lib_iterator_check: Entry invalid for iterator.");
    }
    // Iterators cover statuses up to 4, so entries still being initialised are not handed out.
    ML_ASSERT(it->last <= 4, "ml_cache_lib_iterator_check: Last status invalid.");
}

// Builds minimum entries up front and leaves the rest, up to maximum, to be created on demand.
ml_cache_lib *ml_cache_lib_create(bool pointer_mode, uint64_t item_size, uint64_t minimum,
                                  uint64_t maximum) {
    ML_ASSERT(maximum >= minimum, "ml_cache_lib_create: Minimum entries less than maximum entries.");
    ML_ASSERT(maximum >= 1, "ml_cache_lib_create: Maximum entries less than 1.");
    auto *c = new ml_cache_lib;
    c->magic1 = CACHE_MAGIC1;
    c->magic2 = CACHE_MAGIC2;
    c->pointer_mode = pointer_mode;
    c->created = 0;
    c->maximum = maximum;
    // Pointer mode discards the given size, so entries have no inline space and ml_cache_lib_check
    // finds the modes consistent.
    c->item_size = pointer_mode ? 0 : item_size;
    for (uint32_t s = 0; s < 6; s++) {
        ring_init(&c->lists[s]);
        c->counts[s] = 0;
    }
    // Sized for the maximum at once, so the map does not have to be rebuilt while the cache fills.
    c->map.reserve(maximum);
    for (uint64_t i = 0; i < minimum && i < maximum; i++) expand_cache(c);
    ML_ASSERT(c->created == minimum, "ml_cache_lib_create: Wrong size.");
    return c;
}

// Live entries are dropped first, which detaches their references and puts the entries on the free
// ring; the second loop then releases that ring. In pointer mode the items pointed to are not
// freed, so callers should take them out beforehand.
void ml_cache_lib_destroy(ml_cache_lib *c) {
    if (c == nullptr) return;
    ml_cache_lib_check(c, ML_CHECK_NORMAL);
    for (uint32_t s = 1; s <= 5; s++)
        while (!ring_empty(&c->lists[s])) {
            ml_cache_lib_entry *e = as_entry(c->lists[s].next);
            if (s == ML_CACHE_LIB_INITIALISING || e->iterators != 0) {
                drop_entry(c, e);  // asserts
                if (e->status != ML_CACHE_LIB_FREE) move_entry(c, e, ML_CACHE_LIB_FREE);
            } else {
                drop_entry(c, e);
            }
        }
    while (!ring_empty(&c->lists[0])) {
        ml_cache_lib_entry *e = as_entry(c->lists[0].next);
        ring_unlink(&e->link);
        e->magic1 = ENTRY_DEAD1;
        e->magic2 = ENTRY_DEAD2;
        // Matches the calloc in expand_cache.
        free(e);
    }
    c->magic1 = CACHE_DEAD1;
    c->magic2 = CACHE_DEAD2;
    delete c;
}

bool ml_cache_lib_is_pointer_cache(ml_cache_lib *c) { return c->pointer_mode; }
uint64_t ml_cache_lib_get_size(ml_cache_lib *c) { return c->created; }
uint64_t ml_cache_lib_get_max_size(ml_cache_lib *c) { return c->maximum; }
// Counts entries not created yet as free too: a maximum of 10 with 4 created and 1 of them free
// gives 7.
uint64_t ml_cache_lib_get_free_count(ml_cache_lib *c) {
    return c->counts[0] + c->maximum - c->created;
}
uint64_t ml_cache_lib_get_locked_count(ml_cache_lib *c) { return c->counts[3] + c->counts[4]; }
// Full means that no free entry is left and no more can be created.
bool ml_cache_lib_is_full(ml_cache_lib *c) {
    return c->created >= c->maximum && c->counts[0] == 0;
}
// Free entries do not count, but one still being initialised makes the cache non-empty.
bool ml_cache_lib_is_empty(ml_cache_lib *c) {
    for (uint32_t s = 1; s <= 5; s++)
        if (c->counts[s] != 0) return false;
    return true;
}
bool ml_cache_lib_are_status(ml_cache_lib *c, uint32_t status) {
    if (status > 5) {
        ML_FAIL("ml_cache_lib_are_status: Invalid status.");
        return false;
    }
    return c->counts[status] != 0;
}
// This and the next three tests group the statuses by one property: 1 and 3 have no reference, 2
// and 4 have one, 1 and 2 are unlocked, 3 and 4 are locked.
bool ml_cache_lib_has_unreferenced(ml_cache_lib *c) { return c->counts[1] + c->counts[3] != 0; }
bool ml_cache_lib_has_referenced(ml_cache_lib *c) { return c->counts[2] + c->counts[4] != 0; }
bool ml_cache_lib_has_unlocked(ml_cache_lib *c) { return c->counts[1] + c->counts[2] != 0; }
bool ml_cache_lib_has_locked(ml_cache_lib *c) { return c->counts[3] + c->counts[4] != 0; }

// The caller gets no reference, so the entry is at once a candidate for ml_cache_lib_get_lowest,
// though it starts at the front.
void ml_cache_lib_add(ml_cache_lib *c, uint64_t key, void *item) {
    ml_cache_lib_check(c, ML_CHECK_NORMAL);
    ML_ASSERT(key != 0, "ml_cache_lib_add: Zero key");
    assign_free_entry(c, ML_CACHE_LIB_UNREFERENCED, key, item);
}

// Hands back a reference that the caller must destroy or drop, or null when the cache is full.
void ml_cache_lib_insert(ml_cache_lib *c, uint64_t key, void *item, ml_cache_lib_reference **ref) {
    ml_cache_lib_check(c, ML_CHECK_NORMAL);
    ML_ASSERT(ref != nullptr, "ml_cache_lib_insert: NULL reference handle.");
    ML_ASSERT(key != 0, "ml_cache_lib_insert: Zero key");
    ml_cache_lib_entry *e = assign_free_entry(c, ML_CACHE_LIB_REFERENCED, key, item);
    *ref = e != nullptr ? create_reference(c, e) : nullptr;
}

// First half of filling an item in place. The entry has key 0 and is not in the map, so only this
// reference reaches it; the caller writes the bytes, then calls initialise_reference to publish
// them or deallocate to give up.
void ml_cache_lib_allocate(ml_cache_lib *c, ml_cache_lib_reference **ref) {
    ml_cache_lib_check(c, ML_CHECK_NORMAL);
    ML_ASSERT(ref != nullptr, "ml_cache_lib_allocate: NULL reference handle.");
    ML_ASSERT(!c->pointer_mode, "ml_cache_lib_allocate: Attempt to call when using pointers.");
    ml_cache_lib_entry *e = assign_free_entry(c, ML_CACHE_LIB_INITIALISING, 0, nullptr);
    *ref = e != nullptr ? create_reference(c, e) : nullptr;
}

void ml_cache_lib_initialise_reference(ml_cache_lib *c, ml_cache_lib_reference *r, uint64_t key) {
    ml_cache_lib_reference_check(r, ML_CHECK_NORMAL);
    ml_cache_lib_entry *e = r->entry;
    if (e == nullptr || e->status != ML_CACHE_LIB_INITIALISING) {
        ML_FAIL("ml_cache_lib_initialise_reference: Attempt initialise cache item not being initialised.");
        return;
    }
    // Tested before anything changes, so after a duplicate key the entry is still initialising and
    // can be deallocated.
    if (c->map.count(key) != 0) {
        ML_FAIL("ml_cache_lib_initialise_reference: Already mapped.");
        return;
    }
    // Both copies of the key are set, because the reference check requires them to agree.
    e->key = key;
    r->key = key;
    move_entry(c, e, ML_CACHE_LIB_REFERENCED);
    c->map.insert(key, e);
}

// Gives up an entry that was allocated but not initialised, and frees the reference. drop_entry
// would not do here, since it asserts that the key was in the map.
void ml_cache_lib_deallocate(ml_cache_lib_reference *r) {
    ml_cache_lib_reference_check(r, ML_CHECK_NORMAL);
    ml_cache_lib_entry *e = r->entry;
    ml_cache_lib *c = r->cache;
    bool linked = false;
    // Confirms that the reference is really on its entry's ring before anything is unlinked or
    // freed.
    if (e != nullptr)
        for (ml_cache_lib_link *l = e->references.next; l != &e->references; l = l->next)
            if (l == &r->link) linked = true;
    if (!linked) {
        ML_FAIL("ml_cache_lib_deallocate: Reference inconsistent.");
        return;
    }
    if (e->status != ML_CACHE_LIB_INITIALISING) {
        ML_FAIL("ml_cache_lib_deallocate: Attempt to deallocate cache item not being initialised.");
        return;
    }
    ring_unlink(&r->link);
    free_reference(r);
    ML_ASSERT(ring_empty(&e->references), "ml_cache_lib_deallocate: Entry had more than one reference.");
    e->key = 0;
    e->item = nullptr;
    move_entry(c, e, ML_CACHE_LIB_FREE);
}

bool ml_cache_lib_contains_key(ml_cache_lib *c, uint64_t key) {
    ml_cache_lib_check(c, ML_CHECK_NORMAL);
    return key != 0 && c->map.count(key) != 0;
}

void *ml_cache_lib_get_item_by_key(ml_cache_lib *c, uint64_t key) {
    ml_cache_lib_check(c, ML_CHECK_NORMAL);
    ml_cache_lib_entry *e = find(c, key);
    return e != nullptr ? e->item : nullptr;
}

// Unlike get_item_by_key, this moves the entry to the front of its ring. It uses the QUICK cache
// check, though find still checks the entry itself.
void *ml_cache_lib_get_item_promote(ml_cache_lib *c, uint64_t key) {
    ml_cache_lib_check(c, ML_CHECK_QUICK);
    ml_cache_lib_entry *e = find(c, key);
    if (e == nullptr) return nullptr;
    move_entry(c, e, e->status);
    return e->item;
}

// A miss gives a null reference and is not an error.
void ml_cache_lib_get_reference(ml_cache_lib *c, uint64_t key, ml_cache_lib_reference **ref) {
    ml_cache_lib_check(c, ML_CHECK_NORMAL);
    ML_ASSERT(ref != nullptr, "ml_cache_lib_get_reference: Passed NULL handle for reference.");
    ml_cache_lib_entry *e = find(c, key);
    if (e == nullptr) {
        *ref = nullptr;
        return;
    }
    reference_entry(c, e);
    *ref = create_reference(c, e);
}

// Gives a reference to the next candidate for removal, or null if there is none. Only unlocked
// entries are picked, so setting REFERENCED loses no lock.
void ml_cache_lib_get_lowest(ml_cache_lib *c, bool include_referenced, ml_cache_lib_reference **ref) {
    ml_cache_lib_check(c, ML_CHECK_NORMAL);
    ML_ASSERT(ref != nullptr, "ml_cache_lib_get_lowest: Passed NULL handle.");
    ml_cache_lib_entry *e = lowest(c, include_referenced);
    if (e == nullptr) {
        *ref = nullptr;
        return;
    }
    // Placed at the back so that merely asking for the lowest entry does not promote it.
    move_entry(c, e, ML_CACHE_LIB_REFERENCED, true);
    *ref = create_reference(c, e);
}

// Returns 0 when there is no candidate, which cannot be mistaken for a key.
uint64_t ml_cache_lib_get_lowest_key(ml_cache_lib *c, bool include_referenced) {
    ml_cache_lib_check(c, ML_CHECK_NORMAL);
    ml_cache_lib_entry *e = lowest(c, include_referenced);
    return e != nullptr ? e->key : 0;
}

ml_cache_lib_reference *ml_cache_lib_reference_create_copy(ml_cache_lib_reference *r) {
    ml_cache_lib_reference_check(r, ML_CHECK_NORMAL);
    if (r->entry == nullptr) {
        ML_FAIL("ml_cache_lib_reference_create_copy: Invalid reference passed in.");
        return nullptr;
    }
    // The entry already has a reference, so its status needs no change.
    return create_reference(r->cache, r->entry);
}

void ml_cache_lib_reference_destroy(ml_cache_lib_reference *r) {
    if (r == nullptr) return;
    ml_cache_lib_reference_check(r, ML_CHECK_NORMAL);
    ml_cache_lib_entry *e = r->entry;
    // Unlinked before unreference runs, as that tests whether the ring is empty. For a detached
    // reference the link points to itself and this does nothing.
    ring_unlink(&r->link);
    ml_cache_lib *c = r->cache;
    free_reference(r);
    if (e != nullptr) unreference(c, e);
}

bool ml_cache_lib_reference_is_valid(ml_cache_lib_reference *r) { return r->entry != nullptr; }
uint64_t ml_cache_lib_get_referenced_key(ml_cache_lib_reference *r) { return r->key; }
// Returns null once the entry has been dropped; unlike get_referenced_item it makes no attempt to
// find the key again.
void *ml_cache_lib_get_item(ml_cache_lib_reference *r) { return r->item; }

// A detached reference looks its key up again and attaches to whatever entry holds it now. If key
// 7 was dropped and later added again, an old reference to 7 yields the new item.
void ml_cache_lib_get_referenced_item(ml_cache_lib_reference *r, void **item) {
    ML_ASSERT(item != nullptr, "ml_cache_lib_get_referenced_item: Null handle.");
    ml_cache_lib_reference_check(r, ML_CHECK_NORMAL);
    if (r->entry != nullptr) {
        *item = r->item;
        return;
    }
    ml_cache_lib_entry *e = find(r->cache, r->key);
    if (e == nullptr) {
        *item = nullptr;
        return;
    }
    r->entry = e;
    r->item = e->item;
    ring_push_back(&e->references, &r->link);
    reference_entry(r->cache, e);
    *item = e->item;
}

// Locks are not counted: locking twice still takes one unlock. A detached reference is ignored,
// whereas unlock treats it as a failure.
void ml_cache_lib_lock(ml_cache_lib_reference *r) {
    ml_cache_lib_reference_check(r, ML_CHECK_NORMAL);
    if (r->entry != nullptr) move_entry(r->cache, r->entry, ML_CACHE_LIB_LOCKED_REFERENCED);
}

// Works without a reference, so an unreferenced entry becomes LOCKED and stays out of get_lowest's
// reach. Returns null for an unknown key.
ml_cache_lib_entry *ml_cache_lib_lock_key(ml_cache_lib *c, uint64_t key) {
    ml_cache_lib_check(c, ML_CHECK_NORMAL);
    ml_cache_lib_entry *e = find(c, key);
    if (e == nullptr) return nullptr;
    bool referenced = e->status == ML_CACHE_LIB_REFERENCED || e->status == ML_CACHE_LIB_LOCKED_REFERENCED;
    move_entry(c, e, referenced ? ML_CACHE_LIB_LOCKED_REFERENCED : ML_CACHE_LIB_LOCKED);
    return e;
}

void ml_cache_lib_unlock(ml_cache_lib_reference *r) {
    ml_cache_lib_reference_check(r, ML_CHECK_NORMAL);
    if (r->entry == nullptr) {
        ML_FAIL("ml_cache_lib_unlock: Attempt to unlock non-present entry.");
        return;
    }
    if (r->entry->status != ML_CACHE_LIB_LOCKED_REFERENCED) {
        ML_FAIL("ml_cache_lib_unlock: Attempt to unlock unlocked entry.");
        return;
    }
    move_entry(r->cache, r->entry, ML_CACHE_LIB_REFERENCED);
}

// The entry returns to REFERENCED or UNREFERENCED according to which locked state it was in.
void ml_cache_lib_unlock_key(ml_cache_lib *c, uint64_t key) {
    ml_cache_lib_check(c, ML_CHECK_NORMAL);
    ml_cache_lib_entry *e = find(c, key);
    if (e == nullptr) {
        ML_FAIL("ml_cache_lib_unlock_key: Attempt to unlock non-present entry.");
        return;
    }
    if (e->status == ML_CACHE_LIB_LOCKED_REFERENCED)
        move_entry(c, e, ML_CACHE_LIB_REFERENCED);
    else if (e->status == ML_CACHE_LIB_LOCKED)
        move_entry(c, e, ML_CACHE_LIB_UNREFERENCED);
    else
        ML_FAIL("ml_cache_lib_unlock_key: Attempt to unlock unlocked entry.");
}

// Each entry is taken from the front and pushed to the front of its new ring, so the order is
// reversed: locked entries A, B end as B, A, ahead of those already there.
void ml_cache_lib_unlock_all(ml_cache_lib *c) {
    ml_cache_lib_check(c, ML_CHECK_NORMAL);
    while (!ring_empty(&c->lists[4])) move_entry(c, as_entry(c->lists[4].next), ML_CACHE_LIB_REFERENCED);
    while (!ring_empty(&c->lists[3])) move_entry(c, as_entry(c->lists[3].next), ML_CACHE_LIB_UNREFERENCED);
}

bool ml_cache_lib_is_locked(ml_cache_lib_reference *r) {
    ml_cache_lib_reference_check(r, ML_CHECK_NORMAL);
    return r->entry != nullptr && (r->entry->status == 3 || r->entry->status == 4);
}

bool ml_cache_lib_is_locked_key(ml_cache_lib *c, uint64_t key) {
    ml_cache_lib_check(c, ML_CHECK_NORMAL);
    ml_cache_lib_entry *e = find(c, key);
    return e != nullptr && (e->status == 3 || e->status == 4);
}

// Moving to the present status only changes the position, so locks and references are unaffected.
void ml_cache_lib_promote(ml_cache_lib_reference *r) {
    ml_cache_lib_reference_check(r, ML_CHECK_NORMAL);
    if (r->entry == nullptr) {
        ML_FAIL("ml_cache_lib_promote: No entry associated with reference.");
        return;
    }
    move_entry(r->cache, r->entry, r->entry->status);
}

void ml_cache_lib_promote_key(ml_cache_lib *c, uint64_t key) {
    ml_cache_lib_check(c, ML_CHECK_NORMAL);
    ml_cache_lib_entry *e = find(c, key);
    if (e != nullptr) move_entry(c, e, e->status);
}

// Puts the entry at the back of its own ring, where get_lowest looks first if the entry is
// unlocked.
void ml_cache_lib_demote(ml_cache_lib_reference *r) {
    ml_cache_lib_reference_check(r, ML_CHECK_NORMAL);
    if (r->entry == nullptr) {
        ML_FAIL("ml_cache_lib_demote: No entry associated with reference.");
        return;
    }
    move_entry(r->cache, r->entry, r->entry->status, true);
}

void ml_cache_lib_demote_key(ml_cache_lib *c, uint64_t key) {
    ml_cache_lib_check(c, ML_CHECK_NORMAL);
    ml_cache_lib_entry *e = find(c, key);
    if (e != nullptr) move_entry(c, e, e->status, true);
}

// Removes the item and frees this reference; other references to the entry become detached. Only
// for inline items, as a pointer cache has to hand its pointer back through drop_release. On that
// failure the reference is not freed.
void ml_cache_lib_drop(ml_cache_lib_reference *r) {
    ml_cache_lib_reference_check(r, ML_CHECK_NORMAL);
    ml_cache_lib *c = r->cache;
    if (c->pointer_mode) {
        ML_FAIL("ml_cache_lib_drop: Attempt to drop pointer entry.");
        return;
    }
    ml_cache_lib_entry *e = r->entry;
    if (e != nullptr) drop_entry(c, e);
    ring_unlink(&r->link);
    free_reference(r);
}

void ml_cache_lib_drop_release(ml_cache_lib_reference *r, void **pointer) {
    ml_cache_lib_reference_check(r, ML_CHECK_NORMAL);
    ML_ASSERT(pointer != nullptr, "ml_cache_lib_drop_release: NULL data handle.");
    ml_cache_lib *c = r->cache;
    if (!c->pointer_mode) {
        ML_FAIL("ml_cache_lib_drop_release: Attempt to drop non-pointer entry.");
        return;
    }
    ml_cache_lib_entry *e = r->entry;
    // Read before the drop, because drop_entry clears the item. The caller takes charge of the
    // pointer, or gets null if the entry was already gone.
    if (pointer != nullptr) *pointer = e != nullptr ? e->item : nullptr;
    if (e != nullptr) drop_entry(c, e);
    ring_unlink(&r->link);
    free_reference(r);
}

// An unknown key is ignored.
void ml_cache_lib_drop_key(ml_cache_lib *c, uint64_t key) {
    ml_cache_lib_check(c, ML_CHECK_NORMAL);
    if (c->pointer_mode) {
        ML_FAIL("ml_cache_lib_drop_key: Attempt to drop pointer entry.");
        return;
    }
    ml_cache_lib_entry *e = find(c, key);
    if (e != nullptr) drop_entry(c, e);
}

void ml_cache_lib_drop_release_key(ml_cache_lib *c, uint64_t key, void **pointer) {
    ml_cache_lib_check(c, ML_CHECK_NORMAL);
    ML_ASSERT(pointer != nullptr, "ml_cache_lib_drop_release_key: NULL data handle.");
    if (!c->pointer_mode) {
        ML_FAIL("ml_cache_lib_drop_release_key: Attempt to drop non entry.");
        return;
    }
    // Cleared first so that a miss yields null.
    if (pointer != nullptr) *pointer = nullptr;
    ml_cache_lib_entry *e = find(c, key);
    if (e == nullptr) return;
    if (pointer != nullptr) *pointer = e->item;
    drop_entry(c, e);
}

// Visits the statuses from first to last, each ring front to back: 1 to 4 covers unreferenced,
// referenced, locked, then locked and referenced entries. The caller must destroy the iterator,
// which otherwise keeps its current entry pinned.
ml_cache_lib_iterator *ml_cache_lib_get_first_reference(ml_cache_lib *c, uint32_t first,
                                                        uint32_t last) {
    ml_cache_lib_check(c, ML_CHECK_NORMAL);
    ML_ASSERT(first != 0, "ml_cache_lib_get_first_reference: first_status too low.");
    ML_ASSERT(last <= 4, "ml_cache_lib_get_first_reference: last_status too high.");
    ML_ASSERT(first <= last, "ml_cache_lib_get_first_reference: first_status > last_status.");
    auto *it = new ml_cache_lib_iterator{ITER_MAGIC1, first, last > 4 ? 4 : last, c, nullptr, ITER_MAGIC2};
    place(it, first == 0 ? 1 : first);
    return it;
}

void *ml_cache_lib_iterator_get_item(ml_cache_lib_iterator *it) {
    ml_cache_lib_iterator_check(it, ML_CHECK_NORMAL);
    return it->current != nullptr ? it->current->item : nullptr;
}

void ml_cache_lib_iterator_next(ml_cache_lib_iterator *it) {
    ml_cache_lib_iterator_check(it, ML_CHECK_NORMAL);
    ml_cache_lib_entry *e = it->current;
    if (e == nullptr) {
        ML_FAIL("ml_cache_lib_iterator_next: Iterator already at end.");
        return;
    }
    e->iterators--;
    // Uses the entry's present status, so if it was moved since the last step, the walk goes on
    // from its new ring and position.
    ml_cache_lib_link *head = &it->cache->lists[e->status];
    if (e->link.next != head) {
        it->current = as_entry(e->link.next);
        it->current->iterators++;
        return;
    }
    if (e->status >= it->last) {
        it->current = nullptr;
        return;
    }
    place(it, e->status + 1);
}

void ml_cache_lib_iterator_restart(ml_cache_lib_iterator *it) {
    ml_cache_lib_iterator_check(it, ML_CHECK_NORMAL);
    if (it->current != nullptr) it->current->iterators--;
    place(it, it->first);
}

// Removes the current entry and leaves the iterator on the next one, so a loop that drops must not
// call next as well.
void ml_cache_lib_iterator_drop(ml_cache_lib_iterator *it, void **pointer) {
    ml_cache_lib_iterator_check(it, ML_CHECK_NORMAL);
    ml_cache_lib *c = it->cache;
    ML_ASSERT(!(c->pointer_mode && pointer == nullptr),
              "ml_cache_lib_iterator_drop: NULL data handle for pointer cache.");
    ml_cache_lib_entry *e = it->current;
    if (e == nullptr) {
        ML_FAIL("ml_cache_lib_iterator_next: Iterator already at end.");
        return;
    }
    // Advancing first releases the pin that drop_entry would assert on, and follows the link while
    // the entry is still on its ring.
    ml_cache_lib_iterator_next(it);
    if (pointer != nullptr) *pointer = c->pointer_mode ? e->item : nullptr;
    drop_entry(c, e);
}

void ml_cache_lib_iterator_destroy(ml_cache_lib_iterator *it) {
    if (it == nullptr) return;
    ml_cache_lib_iterator_check(it, ML_CHECK_NORMAL);
    // Releases the pin; without this the entry could not be dropped later.
    if (it->current != nullptr) it->current->iterators--;
    it->magic1 = 0;
    it->magic2 = 0;
    delete it;
}

void ml_cache_lib_map::reserve(size_t n) {
    size_t want = 16;
    while (want < 2 * n + 2) want <<= 1;
    if (want <= slots_.size()) return;
    std::vector<slot> old;
    old.swap(slots_);
    slots_.assign(want, slot{0, nullptr});
    mask_ = want - 1;
    shift_ = 64;
    // Ends at 64 minus the base-2 logarithm of the size. For 32 slots that is 59, and a 64-bit
    // value shifted right by 59 lies between 0 and 31.
    for (size_t w = want; w > 1; w >>= 1) shift_--;
    // Reset because the insert calls below count the entries again.
    size_ = 0;
    for (const slot &o : old)
        if (o.key != 0) insert(o.key, o.entry);
}

bool ml_cache_lib_map::insert(uint64_t key, ml_cache_lib_entry *entry) {
    // Keeps the table at most half full, so probing always meets an empty slot and ends. With 16
    // slots the ninth key gives 18 > 16 and the table grows to 32.
    if (2 * (size_ + 1) > slots_.size()) reserve(size_ + 1);
    for (size_t i = home(key);; i = (i + 1) & mask_) {
        if (slots_[i].key == key) return false;
        if (slots_[i].key == 0) {
            slots_[i] = slot{key, entry};
            size_++;
            return true;
        }
    }
}

// Returns the number of keys removed, 0 or 1. The key must not be 0, which would match an empty
// slot.
size_t ml_cache_lib_map::erase(uint64_t key) {
    if (slots_.empty()) return 0;
    size_t i = home(key);
    while (slots_[i].key != key) {
        if (slots_[i].key == 0) return 0;
        i = (i + 1) & mask_;
    }
    // Backward shift: move later members of the probe run into the hole.
    size_t hole = i;
    for (size_t j = (hole + 1) & mask_; slots_[j].key != 0; j = (j + 1) & mask_) {
        size_t h = home(slots_[j].key);
        // A member may move only if its home h is not between the hole and j, going round the end;
        // otherwise a probe from h would miss it. With hole = 3 and j = 5, h = 3 moves and h = 4
        // stays. In a 16-slot table with hole = 14 and j = 1, h = 14 moves and h = 15 stays.
        bool movable = hole <= j ? (h <= hole || h > j) : (h <= hole && h > j);
        if (movable) {
            slots_[hole] = slots_[j];
            // The moved member leaves a new hole, and the scan goes on from there until the run
            // ends.
            hole = j;
        }
    }
    slots_[hole] = slot{0, nullptr};
    size_--;
    return 1;
}
