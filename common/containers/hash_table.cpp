// Open-addressing hash tables with linear or double-hashing probes.
#include "common/containers/hash_table.h"

#include <math.h>
#include <string.h>

#include <atomic>

#include "common/containers/cityhash.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/misc.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/o_stream.h"

namespace {

// Test support: the byte new bucket storage is filled with, or -1.
std::atomic<int> g_poison{-1};

// Outcome of one search along a key's probe path. A found key always comes with has_free false,
// even if a free bucket was passed on the way. With both flags false the path holds neither the
// key nor room for it, and bucket is a meaningless 0.
struct Probe {
    bool found;
    bool has_free;
    uint64_t bucket;  // the key's bucket when found, else the free bucket
};

uint64_t buckets_for(uint32_t kind, uint64_t maximum) {
    // One bucket even for a maximum of 0, so that home() has a non-zero divisor and the first
    // insertion has somewhere to go before the table grows.
    if (maximum == 0) return 1;
    auto c = static_cast<uint64_t>(ceil(static_cast<double>(maximum) / 0.75));
    // With a prime count, any step from 1 to count - 1 visits every bucket before repeating, which
    // the double-hashing probe relies on. A maximum of 100 gives 134 linear buckets, but 137 here.
    if (kind == HASH_TABLE_DOUBLE) {
        while (!misc_is_prime(c)) ++c;
    }
    return c;
}

char *record(const hash_table *t, uint64_t bucket) {
    return static_cast<char *>(array_get_data(t->records)) + bucket * t->record_size;
}

// Bit of a bitmap read straight from its words (they follow the 32-byte
// header): the probe loops test one bit per step and the bucket is always
// in range.
bool bit(const ml_bitmap *b, uint64_t i) {
    // Bit 70, for example, is bit 6 of word 1.
    const auto *words = reinterpret_cast<const uint64_t *>(b + 1);
    return (words[i / 64] >> (i % 64)) & 1;
}

bool is_used(const hash_table *t, uint64_t bucket) { return bit(t->used, bucket); }

// The result depends on bucket_count, so records cannot simply be copied into a table of another
// size; rebuild inserts each one again.
uint64_t home(const hash_table *t, const void *key) {
    return cityhash64(key, t->key_size) % t->bucket_count;
}

// Finds the key or the bucket where it should be inserted. Records are compared only where the
// used bit is set, so this also works on a lazy table that has no records yet.
Probe probe(const hash_table *t, const void *key) {
    uint64_t n = t->bucket_count, b = home(t, key);
    if (t->kind == HASH_TABLE_LINEAR) {
        for (uint64_t i = 0; i < n; ++i) {
            // Removal closes gaps in the linear kind, so an unused bucket proves that the key is
            // not further along.
            if (!is_used(t, b)) return Probe{false, true, b};
            if (memcmp(record(t, b), key, t->key_size) == 0) return Probe{true, false, b};
            b = b + 1 == n ? 0 : b + 1;
        }
        return Probe{false, false, 0};
    }
    // The home bucket doubles as the step, with 0 replaced by 1 because a step of 0 would never
    // move. The step never exceeds the bucket count, so one subtraction is enough to wrap b.
    uint64_t step = b == 0 ? 1 : b;
    Probe result{false, false, 0};
    for (uint64_t i = 0; i < n; ++i) {
        if (is_used(t, b)) {
            if (memcmp(record(t, b), key, t->key_size) == 0) return Probe{true, false, b};
        } else {
            // Keeps the first free bucket, often a tombstone, so that a new key lands as early on
            // its path as possible. The search still goes on, since the key itself may lie beyond
            // a tombstone.
            if (!result.has_free) {
                result.has_free = true;
                result.bucket = b;
            }
            // A free bucket without a tombstone has held nothing since the last rebuild or clear,
            // so no insertion of this key could have gone past it.
            if (!bit(t->tombstones, b)) return result;
        }
        b += step;
        if (b >= n) b -= n;
    }
    return result;
}

void store_value(hash_table *t, uint64_t bucket, const void *value) {
    if (t->value_size == 0) return;
    char *v = record(t, bucket) + t->value_offset;
    if (value != nullptr)
        memmove(v, value, t->value_size);
    else
        memset(v, 0, t->value_size);
}

void make_records(hash_table *t);

// Returns whether the key was present; *bucket gets its bucket.
bool insert(hash_table *t, const void *key, const void *value, bool overwrite, uint64_t *bucket) {
    // Even a table at its maximum has a free bucket here, because there are more buckets than the
    // maximum. Callers that may exceed the maximum must rebuild afterwards, as put_growing does.
    Probe p = probe(t, key);
    if (p.found) {
        if (overwrite) store_value(t, p.bucket, value);
        if (bucket != nullptr) *bucket = p.bucket;
        return true;
    }
    if (!p.has_free) {
        ML_FAIL("No bucket left to add a new entry.");
        return false;
    }
    // Must come before record() is used below, as a lazy table has no storage until now.
    make_records(t);
    ml_bitmap_set_bit(t->used, p.bucket);
    // A bucket is never both used and a tombstone; the removal code keeps the same rule from the
    // other side.
    if (t->tombstones != nullptr) ml_bitmap_clear_bit(t->tombstones, p.bucket);
    ++t->entry_count;
    memmove(record(t, p.bucket), key, t->key_size);
    store_value(t, p.bucket, value);
    if (bucket != nullptr) *bucket = p.bucket;
    return false;
}

// Bucket records are not zeroed: a record is read only where its used bit
// is set, and an insertion writes the key and the value first. A lazy table
// (one made for many entries that may never come, as a cluster header's key
// map) makes them at the first insertion and so costs neither memory nor
// memory work until used; any other table makes them with the table.
void make_storage(hash_table *t, uint64_t maximum) {
    t->maximum = maximum;
    t->bucket_count = buckets_for(t->kind, maximum);
    // make_records does nothing when records is set, so the pointer has to be reset first. During
    // a rebuild this drops the old array, which rebuild has already saved.
    t->records = nullptr;
    t->used = ml_bitmap_create(t->bucket_count);
    t->tombstones = t->kind == HASH_TABLE_DOUBLE ? ml_bitmap_create(t->bucket_count) : nullptr;
    if (!t->lazy) make_records(t);
}

void make_records(hash_table *t) {
    if (t->records != nullptr) return;
    t->records = array_create_with_minimum(t->record_size, t->bucket_count);
    int poison = g_poison.load(std::memory_order_relaxed);
    if (poison >= 0) memset(array_get_data(t->records), poison, t->bucket_count * t->record_size);
}

// Moves all entries into fresh storage sized for the new maximum, which must be at least the entry
// count. Only used buckets are carried over, so tombstones vanish.
void rebuild(hash_table *t, uint64_t maximum) {
    // make_storage overwrites these fields, so the old storage is kept here until its entries have
    // been moved.
    array *old_records = t->records;
    ml_bitmap *old_used = t->used, *old_tombstones = t->tombstones;
    uint64_t old_count = t->entry_count, old_buckets = t->bucket_count;
    uint64_t old_record_size = t->record_size;
    make_storage(t, maximum);
    // insert counts each entry again, which lets the assertion below detect a lost one.
    t->entry_count = 0;
    char *data = old_records != nullptr ? static_cast<char *>(array_get_data(old_records)) : nullptr;
    // Without old records there are no entries, so the loop is skipped and a lazy table stays
    // without storage.
    for (uint64_t b = 0; data != nullptr && b < old_buckets; ++b) {
        if (!ml_bitmap_test_bit(old_used, b)) continue;
        char *r = data + b * old_record_size;
        if (insert(t, r, r + t->value_offset, false, nullptr)) ML_FAIL("Found duplicate mapping!");
    }
    ML_ASSERT(t->entry_count == old_count, "Entry count differ in resized table.");
    if (old_records != nullptr) array_destroy(old_records);
    ml_bitmap_destroy(old_used);
    if (old_tombstones != nullptr) ml_bitmap_destroy(old_tombstones);
}

// Insertion with growth: the entry goes in first; a new key that found the
// table full then doubles the maximum (a maximum of 0, left by
// hash_table_set_maximum on an empty table, grows to 1).
bool put_growing(hash_table *t, const void *key, const void *value, bool overwrite,
                 uint64_t *bucket) {
    // Read before insert raises it. With maximum 3 and 4 buckets, a fourth key sees 3 >= 3, takes
    // the last free bucket, and the table is rebuilt for maximum 6 with 8 buckets. Overwriting a
    // key in a full table does not grow it.
    uint64_t before = t->entry_count;
    bool existed = insert(t, key, value, overwrite, bucket);
    if (!existed && before >= t->maximum) {
        rebuild(t, t->maximum == 0 ? 1 : t->maximum * 2);
        // The rebuild rehashed every key, so the bucket that insert reported no longer applies.
        if (bucket != nullptr) *bucket = probe(t, key).bucket;
    }
    return existed;
}

uint64_t next_used(const hash_table *t, uint64_t from) {
    uint64_t position;
    // Callers pass the bucket after the current one, which may equal bucket_count; that value is
    // also the end mark returned when nothing is left.
    if (from >= t->bucket_count) return t->bucket_count;
    if (ml_bitmap_find_in_range(t->used, true, from, t->bucket_count - from, &position))
        return position;
    return t->bucket_count;
}

bool in_cyclic(uint64_t lo, uint64_t hi, uint64_t x) {
    // x in [lo, hi] going forward from lo with wrap-around.
    return lo <= hi ? (lo <= x && x <= hi) : (x >= lo || x <= hi);
}

// Removes a key and, for the linear kind, moves later records back so that no probe path is
// broken. The key is read only by the probe, before any record moves, so it may point into the
// table itself.
bool remove_key(hash_table *t, const void *key, uint64_t *index) {
    if (!hash_table_check(t)) return false;
    Probe p = probe(t, key);
    if (!p.found) return false;
    uint64_t hole = p.bucket, n = t->bucket_count;
    ml_bitmap_clear_bit(t->used, hole);
    --t->entry_count;
    if (t->kind == HASH_TABLE_DOUBLE) {
        // Nothing moves in this kind. The tombstone tells later probes to continue, as keys
        // inserted past this bucket must stay reachable.
        ml_bitmap_set_bit(t->tombstones, hole);
        return true;
    }
    // The entry the iteration was going to visit next is the one removed, so the index skips to
    // the following used bucket or to the end.
    if (index != nullptr && *index == hole) *index = next_used(t, hole + 1);
    uint64_t q = hole;
    for (uint64_t i = 0; i < n; ++i) {
        q = q + 1 == n ? 0 : q + 1;
        // The cluster ends at the first unused bucket. The hole's own bit is clear, so the walk
        // stops even if it comes all the way round.
        if (!is_used(t, q)) break;
        uint64_t h = home(t, record(t, q));
        uint64_t after_hole = hole + 1 == n ? 0 : hole + 1;
        // A record whose home lies after the hole, up to its own bucket, is still reachable and
        // stays. With 8 buckets, the hole at 6 and q at 0, a home of 7 stays, while a home of 6
        // must move, since its probe would stop at the hole.
        if (in_cyclic(after_hole, q, h)) continue;
        memcpy(record(t, hole), record(t, q), t->record_size);
        ml_bitmap_set_bit(t->used, hole);
        ml_bitmap_clear_bit(t->used, q);
        // The record moved from at or beyond the index to before it and would be missed, so the
        // index steps back to it. If bucket 2 was just returned and removed with the index at 3,
        // moving record 3 into bucket 2 sets the index to 2.
        if (index != nullptr && hole < *index && *index <= q) *index = hole;
        // The vacated bucket is the new gap, and the rest of the cluster is tested against it.
        hole = q;
    }
    return true;
}

}  // namespace

// The marks sit at the start and near the end of the struct, so damage at either place is noticed.
// A failure is reported, and public functions then return a neutral result such as false, 0 or
// NULL.
bool hash_table_check(const hash_table *t) {
    if (t == nullptr) {
        ML_FAIL("Hash table is NULL.");
        return false;
    }
    if (t->magic1 != HASH_TABLE_MAGIC1) {
        ML_FAIL("Hash table MAG1.");
        return false;
    }
    if (t->magic2 != HASH_TABLE_MAGIC2) {
        ML_FAIL("Hash table MAG2.");
        return false;
    }
    return true;
}

namespace {

hash_table *create(uint32_t kind, uint64_t maximum, uint64_t key_size, uint64_t value_size, bool lazy) {
    if (key_size == 0) {
        ML_FAIL("Key size must by >0.");
        return nullptr;
    }
    if (kind != HASH_TABLE_LINEAR && kind != HASH_TABLE_DOUBLE) {
        ML_FAIL("Invalid hash table type.");
        return nullptr;
    }
    auto *t = static_cast<hash_table *>(mb_allocate(sizeof(hash_table)));
    t->magic1 = HASH_TABLE_MAGIC1;
    t->kind = kind;
    t->entry_count = 0;
    // Size 0 is excluded because it also divides by 8 and would pad the key for nothing. A 5-byte
    // key with an 8-byte value gives offset 8 and record size 16; with a 4-byte value, offset 5
    // and size 9.
    const bool words = value_size != 0 && value_size % 8 == 0;
    t->value_offset = words ? (key_size + 7) / 8 * 8 : key_size;
    t->record_size = t->value_offset + value_size;
    t->key_size = key_size;
    t->value_size = value_size;
    t->magic2 = HASH_TABLE_MAGIC2;
    t->lazy = lazy;
    make_storage(t, maximum == 0 ? 1 : maximum);
    return t;
}

}  // namespace

hash_table *hash_table_create(uint32_t kind, uint64_t maximum, uint64_t key_size, uint64_t value_size) {
    return create(kind, maximum, key_size, value_size, false);
}

hash_table *hash_table_create_lazy(uint32_t kind, uint64_t maximum, uint64_t key_size, uint64_t value_size) {
    return create(kind, maximum, key_size, value_size, true);
}

hash_table *hash_table_duplicate(const hash_table *t) {
    if (!hash_table_check(t)) return nullptr;
    auto *copy = static_cast<hash_table *>(mb_allocate(sizeof(hash_table)));
    *copy = *t;
    // The struct copy shares the source's pointers, so each owned one is replaced by its own
    // duplicate. Missing records stay missing and are made at the copy's first insertion.
    copy->records = t->records != nullptr ? array_duplicate(t->records) : nullptr;
    copy->used = ml_bitmap_duplicate(t->used);
    copy->tombstones = t->tombstones != nullptr ? ml_bitmap_duplicate(t->tombstones) : nullptr;
    return copy;
}

void hash_table_assign(hash_table *destination, const hash_table *source) {
    if (!hash_table_check(destination) || !hash_table_check(source)) return;
    if (destination == source) {
        ML_FAIL("Source and destination must be different.");
        return;
    }
    // Held in a local because the struct copy below overwrites the field with the source's
    // pointer. The destination takes over everything from the source, including kind, sizes and
    // laziness.
    array *records = destination->records;
    if (source->records == nullptr) {
        if (records != nullptr) array_destroy(records);
        records = nullptr;
    } else if (records == nullptr) {
        records = array_duplicate(source->records);
    } else {
        array_assign(records, source->records);
    }
    ml_bitmap_destroy(destination->used);
    if (destination->tombstones != nullptr) ml_bitmap_destroy(destination->tombstones);
    *destination = *source;
    destination->records = records;
    destination->used = ml_bitmap_duplicate(source->used);
    destination->tombstones =
        source->tombstones != nullptr ? ml_bitmap_duplicate(source->tombstones) : nullptr;
}

void hash_table_destroy(hash_table *t) {
    if (!hash_table_check(t)) return;
    if (t->records != nullptr) array_destroy(t->records);
    ml_bitmap_destroy(t->used);
    if (t->tombstones != nullptr) ml_bitmap_destroy(t->tombstones);
    // Marks the block as dead before freeing it, so a check that still finds these values reports
    // the table instead of using it.
    t->magic1 = HASH_TABLE_DEAD1;
    t->magic2 = HASH_TABLE_DEAD2;
    mb_free(t);
}

bool hash_table_put(hash_table *t, const void *key, const void *value) {
    if (!hash_table_check(t)) return false;
    return put_growing(t, key, value, true, nullptr);
}

bool hash_table_put_index(hash_table *t, const void *key, const void *value, uint64_t *bucket) {
    if (!hash_table_check(t)) return false;
    return put_growing(t, key, value, true, bucket);
}

bool hash_table_add(hash_table *t, const void *key, const void *value) {
    if (!hash_table_check(t)) return false;
    // insert reports whether the key was present, hence the negation. False therefore means either
    // an existing key, whose value is kept, or a failed check.
    return !put_growing(t, key, value, false, nullptr);
}

bool hash_table_try_put(hash_table *t, const void *key, const void *value, bool *existed) {
    if (!hash_table_check(t)) return false;
    // Below the maximum, one more entry cannot exceed it, so a plain insert is enough. At the
    // maximum only an existing key can be stored, by overwriting its value.
    if (t->entry_count < t->maximum) {
        bool was = insert(t, key, value, true, nullptr);
        if (existed != nullptr) *existed = was;
        return true;
    }
    Probe p = probe(t, key);
    if (existed != nullptr) *existed = p.found;
    if (!p.found) return false;
    store_value(t, p.bucket, value);
    return true;
}

void *hash_table_find(const hash_table *t, const void *key) {
    if (!hash_table_check(t)) return nullptr;
    Probe p = probe(t, key);
    // With a value size of 0 the address holds no value and only shows, by not being NULL, that
    // the key is present.
    return p.found ? record(t, p.bucket) + t->value_offset : nullptr;
}

bool hash_table_remove(hash_table *t, const void *key) { return remove_key(t, key, nullptr); }

bool hash_table_remove_iterating(hash_table *t, const void *key, uint64_t *index) {
    return remove_key(t, key, index);
}

void hash_table_clear(hash_table *t) {
    if (!hash_table_check(t)) return;
    // Bucket count and record storage are kept for reuse. Old record bytes remain but cannot be
    // reached once their used bits are clear.
    ml_bitmap_clear_all(t->used);
    if (t->tombstones != nullptr) ml_bitmap_clear_all(t->tombstones);
    t->entry_count = 0;
}

void hash_table_set_maximum(hash_table *t, uint64_t maximum) {
    if (!hash_table_check(t)) return;
    // The rebuild must have room for every entry: asking for 1 with 4 entries gives maximum 4 and
    // 6 buckets.
    if (maximum < t->entry_count) maximum = t->entry_count;
    if (maximum != t->maximum) rebuild(t, maximum);
}

uint64_t hash_table_get_count(const hash_table *t) {
    return hash_table_check(t) ? t->entry_count : 0;
}
uint64_t hash_table_get_bucket_count(const hash_table *t) {
    return hash_table_check(t) ? t->bucket_count : 0;
}
uint64_t hash_table_get_key_size(const hash_table *t) {
    return hash_table_check(t) ? t->key_size : 0;
}
uint64_t hash_table_get_value_size(const hash_table *t) {
    return hash_table_check(t) ? t->value_size : 0;
}

uint64_t hash_table_get_memory_size(const hash_table *t) {
    if (!hash_table_check(t)) return 0;
    // The records count as made: they are, at the first insertion.
    uint64_t records = t->records != nullptr ? array_get_memory_size(t->records)
                                             : t->bucket_count * t->record_size + sizeof(array);
    uint64_t total = records + ml_bitmap_get_memory_size(t->used) +
                     sizeof(hash_table);
    if (t->tombstones != nullptr) total += ml_bitmap_get_memory_size(t->tombstones);
    return total;
}

array *hash_table_keys_to_array(const hash_table *t) {
    if (!hash_table_check(t)) return nullptr;
    array *keys = array_create(t->key_size);
    uint64_t seen = 0;
    for (uint64_t b = next_used(t, 0); b < t->bucket_count; b = next_used(t, b + 1)) {
        // Guards against a used bitmap that disagrees with the entry count. The keys gathered so
        // far are still returned, and the caller must destroy that array in either case.
        if (++seen > t->entry_count) {
            ML_FAIL("Too many entries in the hash table.");
            return keys;
        }
        array_append(keys, record(t, b));
    }
    if (seen < t->entry_count) ML_FAIL("Too few entries in the hash table.");
    return keys;
}

void hash_table_iterate_first(const hash_table *t, uint64_t *index) {
    if (!hash_table_check(t)) return;
    *index = next_used(t, 0);
}

const void *hash_table_iterate_next(const hash_table *t, uint64_t *index, void **value) {
    // Cleared first so that every early return, and a table without values, leaves NULL here.
    if (value != nullptr) *value = nullptr;
    if (!hash_table_check(t) || *index >= t->bucket_count) return nullptr;
    uint64_t b = *index;
    // The index can point at an emptied bucket if its entry was removed without the index being
    // adjusted, as hash_table_remove does.
    if (!is_used(t, b)) {
        ML_FAIL("Must not dereference an empty bucket.");
        return nullptr;
    }
    if (value != nullptr && t->value_size != 0) *value = record(t, b) + t->value_offset;
    *index = next_used(t, b + 1);
    // The returned key lies inside the table. The index has already moved on, so
    // hash_table_remove_iterating can correct it if this key is removed next.
    return record(t, b);
}

// Affects only storage made after the call; existing tables keep their contents.
void hash_table_set_poison(int value) { g_poison.store(value, std::memory_order_relaxed); }

// The table argument is ignored, so NULL is accepted.
void hash_table_print_statistics(const hash_table *, const char *name, o_stream *out) {
    os_printf(out, "\n%s: hash table statistics is not tracked in current build.\n", name);
}
