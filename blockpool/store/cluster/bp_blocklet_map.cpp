// Blocklet map (see the header). The table is a library array of pair
// records; a slot is addressed as (pair i / 2, even or odd half). Every
// operation on a key first locks the key's probe run with one range-lock
// guard and then scans again from the home slot under it, since the part of
// a wrapped run above the home slot is briefly unlocked while the probe
// restarts from slot 0.
//
// The table comes zeroed from the bank without its pages being written, so
// a new map costs nothing until it is used; a map for many entries would
// still fault a fresh page in for nearly every lookup of a new key. A bitmap
// of written regions (256 slots each) answers "empty" for a slot of a
// region never written, without reading the table. A region's bit is set
// before any slot of it is written, by a writer that holds the slot's
// mutex; a reader of a slot holds that mutex too, so it sees the bit of
// every write to that slot made before.
#include "blockpool/store/cluster/bp_blocklet_map.h"

#include <string.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>

#include "blockpool/core/bp_wrapper.h"
#include "common/containers/array.h"
#include "common/containers/ml_array_wrap.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_mutex_array.h"
#include "common/runtime/ml_range_lock.h"

namespace {

constexpr uint32_t kCounterMagic1 = 0x0C012EA2;
constexpr uint32_t kCounterMagic2 = 0xF893D4DB;
constexpr uint32_t kCounterDead1 = 0xF3FED15D;
constexpr uint32_t kCounterDead2 = 0x076C2B24;

struct SlotPair {
    uint64_t key_even;
    uint32_t cluster_even;
    uint32_t cluster_odd;
    uint64_t key_odd;
};
static_assert(sizeof(SlotPair) == 24);

struct alignas(64) Stripe {
    std::atomic<int64_t> count{0};
};
static_assert(sizeof(Stripe) == 64);

struct Counter {
    uint32_t magic1 = kCounterMagic1;
    uint64_t stripe_count;
    std::unique_ptr<Stripe[]> stripes;
    uint32_t magic2 = kCounterMagic2;

    Counter() {
        unsigned hw = std::thread::hardware_concurrency();
        stripe_count = hw == 0 ? 1 : hw;
        stripes.reset(new Stripe[stripe_count]);
    }
    ~Counter() {
        magic1 = kCounterDead1;
        magic2 = kCounterDead2;
    }
    Counter(const Counter &) = delete;
    Counter &operator=(const Counter &) = delete;

    void add(int64_t amount) {
        uint64_t cpu = ms_current_cpu();
        if (cpu >= stripe_count) cpu %= stripe_count;
        stripes[cpu].count.fetch_add(amount, std::memory_order_relaxed);
    }
    uint64_t sum() const {
        int64_t total = 0;
        for (uint64_t i = 0; i < stripe_count; i++) total += stripes[i].count.load(std::memory_order_relaxed);
        return total < 0 ? 0 : uint64_t(total);
    }
};

uint64_t slot_count_for(uint64_t n) {
    uint64_t slots = uint64_t(std::ceil(double(n) / 0.75));
    if (slots <= n) slots = n + 1;
    return slots;
}

uint64_t pair_count_for(uint64_t slots) { return (slots + 1) / 2; }

// Written regions: 256 slots a bit.
constexpr uint64_t kRegionShift = 8;
uint64_t region_words_for(uint64_t slots) { return ((slots >> kRegionShift) + 64) / 64; }

}  // namespace

struct bp_blocklet_map {
    uint32_t magic1 = BP_BLOCKLET_MAP_MAGIC1;
    uint64_t slots;
    ml::MutexArray mutexes{BP_BLOCKLET_MAP_MUTEX_COUNT};
    Counter counter;
    ml::ArrayWrap<SlotPair> table;
    // Bit per region of 256 slots, from the bank; used through atomic_ref.
    std::unique_ptr<uint64_t, void (*)(void *)> written{nullptr, mb_free};
    bool owns_table = true;
    uint32_t magic2 = BP_BLOCKLET_MAP_DEAD2;

    explicit bp_blocklet_map(uint64_t n) : slots(n) {}

    bool region_written(uint64_t i) const {
        uint64_t r = i >> kRegionShift;
        return (std::atomic_ref<uint64_t>(written.get()[r / 64]).load(std::memory_order_relaxed) >> (r % 64)) & 1;
    }
    void mark_written(uint64_t i) {
        uint64_t r = i >> kRegionShift;
        uint64_t bit = uint64_t(1) << (r % 64);
        std::atomic_ref<uint64_t> word(written.get()[r / 64]);
        if ((word.load(std::memory_order_relaxed) & bit) == 0) word.fetch_or(bit, std::memory_order_relaxed);
    }

    uint32_t cluster(uint64_t i) const {
        const SlotPair &p = table[i / 2];
        return (i & 1) ? p.cluster_odd : p.cluster_even;
    }
    uint64_t key(uint64_t i) const {
        const SlotPair &p = table[i / 2];
        return (i & 1) ? p.key_odd : p.key_even;
    }
    void set_cluster(uint64_t i, uint32_t c) {
        mark_written(i);
        SlotPair &p = table[i / 2];
        ((i & 1) ? p.cluster_odd : p.cluster_even) = c;
    }
    void set_key(uint64_t i, uint64_t k) {
        mark_written(i);
        SlotPair &p = table[i / 2];
        ((i & 1) ? p.key_odd : p.key_even) = k;
    }
    bool empty(uint64_t i) const { return !region_written(i) || cluster(i) == 0; }
    uint64_t next(uint64_t i) const { return i + 1 == slots ? 0 : i + 1; }
};

namespace {

// True when the map passes the quick check.
bool check_quick(const bp_blocklet_map *map) {
    if (map == nullptr) {
        ML_FAIL("Blocklet map is NULL.");
        return false;
    }
    if (map->magic1 != BP_BLOCKLET_MAP_MAGIC1) {
        ML_FAIL("Blocklet map MAG1.");
        return false;
    }
    if (map->magic2 != BP_BLOCKLET_MAP_MAGIC2) {
        ML_FAIL("Blocklet map MAG2.");
        return false;
    }
    return true;
}

// Locks the probe run of home slot h: h up to the first empty slot, wrapping;
// the whole table when the probe comes all the way round. Mutexes are taken
// in ascending order: a wrapped run takes [0, i] first and prepends [h, N-1].
void lock_run(bp_blocklet_map *map, ml::RangeLock &guard, uint64_t h) {
    const uint64_t n = map->slots;
    guard.lock(h, h);
    uint64_t i = h;
    bool wrapped = false;
    for (;;) {
        if (map->empty(i)) {
            if (wrapped) guard.extend(h, n - 1);
            return;
        }
        i++;
        bool stepped_over_end = false;
        if (i == n) {
            guard.release();
            guard.lock(0, 0);
            wrapped = true;
            stepped_over_end = true;
            i = 0;
        }
        if (i == h) {
            if (h > 0) guard.extend(h, n - 1);
            else if (n > 1) guard.extend(1, n - 1);
            for (uint64_t j = 0; j < n; j++)
                if (map->empty(j)) return;
            ML_FAIL("Blocklet map hash table must always have an empty slot.");
            return;
        }
        if (!stepped_over_end) guard.extend(i, i);
    }
}

}  // namespace

ml_error_stack *bp_blocklet_map_create(uint64_t n, ml_log *, bp_blocklet_map **out) {
    *out = nullptr;
    uint64_t slots = slot_count_for(n);
    auto map = std::make_unique<bp_blocklet_map>(slots);
    array *a = nullptr;
    ml_error_stack *e = bp_wrap_array_create("DB64CA84", sizeof(SlotPair), pair_count_for(slots), &a);
    if (e != nullptr) return e;
    map->table.reset(a, true);
    // A two-thousandth of the table, made once the table is had.
    void *bits = nullptr;
    e = bp_wrap_allocate("DB64CA84", region_words_for(slots) * sizeof(uint64_t), &bits);
    if (e != nullptr) return e;
    memset(bits, 0, region_words_for(slots) * sizeof(uint64_t));
    map->written.reset(static_cast<uint64_t *>(bits));
    map->magic2 = BP_BLOCKLET_MAP_MAGIC2;
    *out = map.release();
    return nullptr;
}

void bp_blocklet_map_destroy(bp_blocklet_map *map) {
    if (!check_quick(map)) return;
    map->magic1 = BP_BLOCKLET_MAP_DEAD1;
    map->magic2 = BP_BLOCKLET_MAP_DEAD2;
    delete map;
}

void bp_blocklet_map_check(const bp_blocklet_map *map, uint32_t strength) {
    if (!check_quick(map)) return;
    if (strength > ML_CHECK_QUICK) array_check(map->table.get(), strength);
}

uint64_t bp_blocklet_map_insert(bp_blocklet_map *map, uint64_t key, uint32_t cluster) {
    if (!check_quick(map)) return 0;
    if (cluster == 0) {
        ML_FAIL("Invalid cluster number.");
        return 0;
    }
    const uint64_t n = map->slots;
    const uint64_t h = key % n;
    ml::RangeLock guard(map->mutexes, n);
    lock_run(map, guard, h);
    uint64_t same = 0;
    uint64_t i = h;
    for (uint64_t step = 0; step < n; step++, i = map->next(i)) {
        if (map->empty(i)) {
            map->counter.add(1);
            map->set_key(i, key);
            map->set_cluster(i, cluster);
            return same;
        }
        if (map->key(i) == key) {
            same++;
            if (map->cluster(i) == cluster) return same;
        }
    }
    ML_FAIL("Blocklet map hash table is full.");
    return 0;
}

uint64_t bp_blocklet_map_remove(bp_blocklet_map *map, uint64_t key, uint32_t cluster) {
    if (!check_quick(map)) return 0;
    if (cluster == 0) {
        ML_FAIL("Cannot remove the \"empty slot\" value.");
        return 0;
    }
    const uint64_t n = map->slots;
    const uint64_t h = key % n;
    ml::RangeLock guard(map->mutexes, n);
    lock_run(map, guard, h);
    uint64_t i = h;
    bool found = false;
    for (uint64_t step = 0; step < n; step++, i = map->next(i)) {
        if (map->empty(i)) return 0;
        if (map->key(i) == key && map->cluster(i) == cluster) {
            found = true;
            break;
        }
    }
    if (!found) return 0;
    map->set_cluster(i, 0);
    uint64_t hole = i;
    uint64_t j = map->next(hole);
    for (uint64_t step = 0; step < n && !map->empty(j); step++, j = map->next(j)) {
        uint64_t hj = map->key(j) % n;
        uint64_t low = map->next(hole);
        bool stays = low <= j ? (hj >= low && hj <= j) : (hj >= low || hj <= j);
        if (stays) continue;
        map->set_key(hole, map->key(j));
        map->set_cluster(hole, map->cluster(j));
        map->set_cluster(j, 0);
        hole = j;
    }
    map->counter.add(-1);
    return 1;
}

uint32_t bp_blocklet_map_lookup(bp_blocklet_map *map, uint64_t key, array *result) {
    if (!check_quick(map)) return 0;
    ml::ArrayWrap<uint32_t> out(result, false);
    if (out.get() == nullptr) return 0;
    const uint64_t n = map->slots;
    const uint64_t h = key % n;
    ml::RangeLock guard(map->mutexes, n);
    lock_run(map, guard, h);
    uint32_t count = 0;
    uint64_t i = h;
    for (uint64_t step = 0; step < n; step++, i = map->next(i)) {
        if (map->empty(i)) return count;
        if (map->key(i) == key) {
            uint32_t c = map->cluster(i);
            array_append(result, &c);
            count++;
        }
    }
    ML_FAIL("Blocklet map hash table is full.");
    return 0;
}

void bp_blocklet_map_iterate(bp_blocklet_map *map, void *context, bp_blocklet_map_begin_fn begin,
                             bp_blocklet_map_entry_fn entry) {
    if (!check_quick(map)) return;
    const uint64_t n = map->slots;
    ml::RangeLock guard(map->mutexes, n);
    guard.lock(0, n - 1);
    if (begin != nullptr) begin(context, map->counter.sum());
    for (uint64_t i = 0; i < n; i++) {
        if (map->empty(i)) continue;
        if (!entry(context, map->key(i), map->cluster(i))) break;
    }
}

uint64_t bp_blocklet_map_get_count(const bp_blocklet_map *map) {
    if (!check_quick(map)) return 0;
    return map->counter.sum();
}

uint64_t bp_blocklet_map_get_memory_size(const bp_blocklet_map *map) {
    if (!check_quick(map)) return 0;
    return array_get_memory_size(map->table.get()) + sizeof(bp_blocklet_map) +
           region_words_for(map->slots) * sizeof(uint64_t);
}

uint64_t bp_blocklet_map_estimate_memory_size(uint64_t n) {
    // The same figure as array_get_memory_size of the zero-filled table,
    // without allocating a table that may be large only to measure it.
    uint64_t slots = slot_count_for(n);
    return sizeof(SlotPair) * pair_count_for(slots) + sizeof(array) + sizeof(bp_blocklet_map) +
           region_words_for(slots) * sizeof(uint64_t);
}

uint64_t bp_blocklet_map_get_slot_count(const bp_blocklet_map *map) {
    if (!check_quick(map)) return 0;
    return map->slots;
}
