// Keyed cache: index, frame pool and aging list.
#include "common/containers/ml_cache.h"

#include <string.h>
#include <strings.h>

#include "common/containers/hash_table.h"
#include "common/runtime/mem_cache.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"

namespace {

// Header of one pool frame, followed by data_size bytes. The index finds an entry by key and the
// aging list orders the same entries, so an entry has to be in both or in neither.
struct entry {
    struct link node;  // first: the entry's address is its node's
    uint64_t uses;
    // followed by the data
};
constexpr uint64_t kHeader = sizeof(entry);

uint8_t *data_of(entry *e) { return reinterpret_cast<uint8_t *>(e) + kHeader; }
// Valid only for nodes of entries; the list head is a bare link inside the cache and must never be
// passed here.
entry *entry_of(struct link *node) { return reinterpret_cast<entry *>(node); }

entry *lookup(const ml_cache *c, const void *key) {
    const void *slot = hash_table_find(c->index, key);
    if (slot == nullptr) return nullptr;
    entry *e;
    // The slot can lie at an address that is not aligned for a pointer, so it is copied as bytes
    // and not read through a cast.
    memcpy(&e, slot, sizeof(e));  // values follow keys of any length
    return e;
}

// Asks for room for capacity frames each time, so capacity is the growth step of ml_cache_put and
// not an upper limit. The block belongs to the pool until ml_cache_destroy takes it back.
void add_slab(ml_cache *c) {
    uint64_t bytes = mem_cache_slab_size(c->pool, c->capacity);
    mem_cache_add_slab(c->pool, mb_allocate(bytes), bytes);
}

// Moves a linked entry to its place after a use. LRU keeps the latest use in front, LFU the
// highest count, and with no aging the entries stay in order of insertion, oldest in front.
void age(ml_cache *c, entry *e) {
    struct link *head = &c->aging_list;
    switch (c->aging) {
        case ML_CACHE_NONE:
            return;
        case ML_CACHE_LRU:
            link_remove(&e->node);
            link_insert_after(head, &e->node);
            return;
        case ML_CACHE_LFU: {
            uint64_t count = ++e->uses;
            struct link *before = link_prev(head, &e->node);
            // The order is already right when the entry in front has at least this count. Entries
            // with equal counts are not passed, so the one that reached the count first stays
            // ahead.
            if (before == nullptr || entry_of(before)->uses >= count) return;
            // Looks for the nearest entry ahead with a count that is not lower. With counts 5, 3,
            // 3, 3 and the last one rising to 4, the walk passes both 3s and stops at 5, giving 5,
            // 4, 3, 3. The cost grows with the number of entries passed.
            struct link *at = link_prev(head, before);
            while (at != nullptr && entry_of(at)->uses < count) at = link_prev(head, at);
            link_remove(&e->node);
            if (at != nullptr) {
                link_insert_after(at, &e->node);
            } else {
                // No entry ahead has as high a count, so this one goes to the front. The list
                // cannot be empty here, since the entry passed first is still linked.
                if (link_is_empty(head)) ML_FAIL("Unable to find previous link in LFU.");
                link_insert_after(head, &e->node);
            }
            return;
        }
        default:
            ML_FAIL("Unknown cache age algorithm!");
    }
}

// Adds a new key; false when no frame is free and grow is clear.
bool insert(ml_cache *c, const void *key, const void *data, bool grow) {
    void *frame = mem_cache_get_frame(c->pool);
    if (frame == nullptr) {
        // This is where ml_cache_try_add gives up on a full pool; ml_cache_put passes grow and
        // gets another slab.
        if (!grow) return false;
        add_slab(c);
        frame = mem_cache_get_frame(c->pool);
        if (frame == nullptr) return false;
    }
    auto *e = static_cast<entry *>(frame);
    // A frame can come back from a removed entry with its old count, which would give the new key
    // a false rank under LFU.
    e->uses = 0;
    // The address of e is passed because the value stored in the index is the pointer itself.
    // Adding to the index comes before linking, so a failure only has to return the frame.
    if (!hash_table_add(c->index, key, &e)) {
        ML_FAIL("Failed to add entry.");
        mem_cache_put_frame(c->pool, frame);
        return false;
    }
    link_init(&e->node);
    // The entry must be linked before age() runs, as that moves it from its current place. It
    // starts at the tail: LRU then brings it to the front, while LFU counts 1 and leaves it there,
    // behind entries that all have at least 1.
    link_insert_before(&c->aging_list, &e->node);
    memcpy(data_of(e), data, c->data_size);
    age(c, e);
    return true;
}

}  // namespace

bool ml_cache_check(const ml_cache *cache) {
    if (cache == nullptr) {
        ML_FAIL("Cache is NULL.");
        return false;
    }
    if (cache->magic1 != ML_CACHE_MAGIC1) {
        ML_FAIL("Cache MAG1.");
        return false;
    }
    if (cache->magic2 != ML_CACHE_MAGIC2) {
        ML_FAIL("Cache MAG2.");
        return false;
    }
    return true;
}

ml_cache *ml_cache_create(uint64_t capacity, uint64_t key_size, uint64_t data_size,
                          uint32_t aging) {
    if (capacity == 0) {
        ML_FAIL("Attempt to create 0 size cache!");
        return nullptr;
    }
    // The bound relies on ML_CACHE_NONE being the highest valid code; a policy numbered above it
    // would be refused here.
    if (aging > ML_CACHE_NONE) {
        ML_FAIL("Unknown cache aging algorithm.");
        return nullptr;
    }
    auto *c = static_cast<ml_cache *>(mb_allocate(sizeof(ml_cache)));
    c->magic1 = ML_CACHE_MAGIC1;
    c->aging = aging;
    c->index = hash_table_create(HASH_TABLE_LINEAR, capacity, key_size, sizeof(entry *));
    c->pool = mem_cache_create(data_size + kHeader);
    c->capacity = capacity;
    c->key_size = key_size;
    c->data_size = data_size;
    link_init(&c->aging_list);
    c->magic2 = ML_CACHE_MAGIC2;
    // Has to come after pool and capacity are set, since both are read. It also gives
    // ml_cache_try_add, which never grows the pool, its first frames.
    add_slab(c);
    return c;
}

void ml_cache_destroy(ml_cache *cache) {
    if (!ml_cache_check(cache)) return;
    // Clearing returns the frames first, so that the slabs are empty when the loop below asks for
    // empty ones to free.
    ml_cache_clear(cache);
    while (void *area = mem_cache_remove_empty_slab(cache->pool)) mb_free(area);
    mem_cache_destroy(cache->pool);
    hash_table_destroy(cache->index);
    cache->magic1 = ML_CACHE_DEAD1;
    cache->magic2 = ML_CACHE_DEAD2;
    mb_free(cache);
}

void ml_cache_put(ml_cache *cache, const void *key, const void *data) {
    if (!ml_cache_check(cache)) return;
    // A known key is overwritten in its frame, so pointers from earlier finds keep their address
    // and see the new data. It also counts as a use.
    if (entry *e = lookup(cache, key)) {
        memcpy(data_of(e), data, cache->data_size);
        age(cache, e);
        return;
    }
    insert(cache, key, data, true);
}

bool ml_cache_try_add(ml_cache *cache, const void *key, const void *data) {
    if (!ml_cache_check(cache)) return false;
    // A key already present needs no frame, so this succeeds even when the pool is full; false
    // then means that a new key found no room.
    if (entry *e = lookup(cache, key)) {
        memcpy(data_of(e), data, cache->data_size);
        age(cache, e);
        return true;
    }
    return insert(cache, key, data, false);
}

// The result points into the entry's frame, so writing through it changes the cached data. It
// holds until the entry is removed or the cache is cleared.
void *ml_cache_find(ml_cache *cache, const void *key) {
    if (!ml_cache_check(cache)) return nullptr;
    entry *e = lookup(cache, key);
    if (e == nullptr) return nullptr;
    age(cache, e);
    return data_of(e);
}

// Leaves the aging order alone, which is why a const cache is enough.
void *ml_cache_peek(const ml_cache *cache, const void *key) {
    if (!ml_cache_check(cache)) return nullptr;
    entry *e = lookup(cache, key);
    return e ? data_of(e) : nullptr;
}

void *ml_cache_get_last(ml_cache *cache, bool aged) {
    if (!ml_cache_check(cache)) return nullptr;
    // Going back from the head itself gives the tail, or null when the list is empty. Under LRU
    // this is the entry unused for longest, under LFU the one with the lowest count.
    struct link *tail = link_prev(&cache->aging_list, &cache->aging_list);
    if (tail == nullptr) return nullptr;
    entry *e = entry_of(tail);
    // Under LRU this brings the entry to the front, so repeated aged calls on A, B, C return C, B
    // and then A.
    if (aged) age(cache, e);
    return data_of(e);
}

void *ml_cache_remove(ml_cache *cache, const void *key) {
    if (!ml_cache_check(cache)) return nullptr;
    entry *e = lookup(cache, key);
    if (e == nullptr) {
        ML_FAIL("Attempt to remove non-existent key.");
        return nullptr;
    }
    // The key leaves the index before the frame goes back to the pool; otherwise a lookup could
    // reach a frame already given to another key.
    if (!hash_table_remove(cache->index, key)) {
        ML_FAIL("Cache item not found in hash table.");
        return nullptr;
    }
    link_remove(&e->node);
    mem_cache_put_frame(cache->pool, e);
    return data_of(e);
}

void ml_cache_clear(ml_cache *cache) {
    if (!ml_cache_check(cache)) return;
    // The list holds each entry once, so emptying it returns all their frames, and the index is
    // then cleared in one go. The slabs stay with the pool for new entries.
    while (struct link *node = link_remove_first(&cache->aging_list)) {
        mem_cache_put_frame(cache->pool, entry_of(node));
    }
    hash_table_clear(cache->index);
}

uint64_t ml_cache_get_count(const ml_cache *cache) {
    return ml_cache_check(cache) ? hash_table_get_count(cache->index) : 0;
}

uint64_t ml_cache_get_frame_count(const ml_cache *cache) {
    return ml_cache_check(cache) ? mem_cache_frame_count(cache->pool) : 0;
}

uint64_t ml_cache_get_memory_size(const ml_cache *cache) {
    if (!ml_cache_check(cache)) return 0;
    uint64_t size = sizeof(ml_cache);
    uint64_t hash = hash_table_get_memory_size(cache->index);
    // An unsigned sum that wraps comes out smaller than its first operand. The result is then all
    // ones, not a small and plausible size.
    if (size + hash < size) {
        ML_FAIL("UWIDE overflow detected adding hash memory.");
        return ~uint64_t{0};
    }
    size += hash;
    uint64_t data = mem_cache_slab_bytes(cache->pool);
    if (size + data < size) {
        ML_FAIL("UWIDE overflow detected adding data memory.");
        return ~uint64_t{0};
    }
    return size + data;
}

// Upper and lower case are equal, and both null and an unknown name give ML_CACHE_UNKNOWN without
// an assertion, so the caller must check for it.
uint32_t ml_cache_aging_from_name(const char *name) {
    if (name == nullptr) return ML_CACHE_UNKNOWN;
    if (strcasecmp(name, "LRU") == 0) return ML_CACHE_LRU;
    if (strcasecmp(name, "LFU") == 0) return ML_CACHE_LFU;
    if (strcasecmp(name, "None") == 0) return ML_CACHE_NONE;
    return ML_CACHE_UNKNOWN;
}

const char *ml_cache_aging_name(uint32_t aging) {
    switch (aging) {
        case ML_CACHE_LRU:
            return "LRU";
        case ML_CACHE_LFU:
            return "LFU";
        case ML_CACHE_NONE:
            return "None";
        default:
            ML_FAIL("Unknown cache enumeration!");
            return nullptr;
    }
}

bool ml_cache_iterator_check(const ml_cache_iterator *it) {
    if (it == nullptr) {
        ML_FAIL("Cache Iterator is NULL.");
        return false;
    }
    if (it->magic1 != ML_CACHE_ITERATOR_MAGIC1) {
        ML_FAIL("Cache Iterator MAG1.");
        return false;
    }
    if (it->magic2 != ML_CACHE_ITERATOR_MAGIC2) {
        ML_FAIL("Cache Iterator MAG2.");
        return false;
    }
    return true;
}

void ml_cache_iterator_initialise(ml_cache_iterator *it, ml_cache *cache, uint32_t direction) {
    if (!ml_cache_check(cache)) return;
    if (direction > ML_CACHE_FROM_TAIL) {
        ML_FAIL("Unknown iteration type.");
        // An unknown direction is reported, but the iterator is still set up and runs from the
        // front.
        direction = ML_CACHE_FROM_FRONT;
    }
    it->magic1 = ML_CACHE_ITERATOR_MAGIC1;
    it->cache = cache;
    it->direction = direction;
    // The head as starting point gives the first or last entry, and null for an empty cache, which
    // the first call to next reports as the end.
    it->current = direction == ML_CACHE_FROM_FRONT
                      ? link_next(&cache->aging_list, &cache->aging_list)
                      : link_prev(&cache->aging_list, &cache->aging_list);
    it->magic2 = ML_CACHE_ITERATOR_MAGIC2;
}

ml_cache_iterator *ml_cache_iterator_create(ml_cache *cache, uint32_t direction) {
    auto *it = static_cast<ml_cache_iterator *>(mb_allocate(sizeof(ml_cache_iterator)));
    // Initialising returns early when the cache is refused, and the marks are then 0 and not
    // whatever the memory held before.
    memset(it, 0, sizeof(*it));
    ml_cache_iterator_initialise(it, cache, direction);
    return it;
}

void *ml_cache_iterator_next(ml_cache_iterator *it) {
    if (!ml_cache_iterator_check(it)) return nullptr;
    if (it->current == nullptr) return nullptr;
    entry *e = entry_of(it->current);
    struct link *head = &it->cache->aging_list;
    // Stepping on before returning lets the caller remove the entry just returned; removing the
    // one that comes next would break the walk. Using a returned entry under LRU moves it to the
    // front, so a walk from the tail meets it again.
    it->current = it->direction == ML_CACHE_FROM_FRONT ? link_next(head, it->current)
                                                       : link_prev(head, it->current);
    return data_of(e);
}

// Ends an iterator that lives in the caller's own storage. The cache is not touched;
// ml_cache_iterator_destroy does the same and then frees the block, so it is for iterators from
// ml_cache_iterator_create.
void ml_cache_iterator_finalise(ml_cache_iterator *it) {
    if (!ml_cache_iterator_check(it)) return;
    it->magic1 = ML_CACHE_ITERATOR_DEAD1;
    it->magic2 = ML_CACHE_ITERATOR_DEAD2;
}

void ml_cache_iterator_destroy(ml_cache_iterator *it) {
    if (!ml_cache_iterator_check(it)) return;
    ml_cache_iterator_finalise(it);
    mb_free(it);
}
