// Hash tables against std::unordered_map under random operations, removal
// while iterating, the no-grow insertion, sizing, and CityHash64 against
// values of an independent implementation.
#include "common/containers/hash_table.h"

#include <string.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/containers/cityhash.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"

namespace {

using test_capture::messages;

class HashTables : public test_capture::BankTest {};

// CityHash64 of byte strings whose byte k is (k * 131 + n * 7 + 3) & 0xff
// (n the length), as computed by the CityHash64 of Debian's abseil runtime
// (libabsl20220623, absl::hash_internal::CityHash64 in libabsl_city.so), an
// implementation independent of this one, in a throw-away program that
// called it through its exported symbol.
struct CityCase {
    size_t length;
    uint64_t hash;
};
const CityCase kCity[] = {
    {0, 0x9ae16a3b2f90404full},   {1, 0x82d3d8071b342b95ull},   {2, 0xe4b375192f565c30ull},
    {3, 0x24ef283b19ade644ull},   {4, 0xc279b4363d1c1c8aull},   {5, 0x5781299cd3893651ull},
    {7, 0x936be4dcf3b65adfull},   {8, 0x5e66541e670cbf26ull},   {9, 0x81136cc6655dab68ull},
    {15, 0x6ae6f47ecce73652ull},  {16, 0xb1411c7fe03056dbull},  {17, 0xf9490924b67c4571ull},
    {24, 0xce525232978712b8ull},  {31, 0x1af93976bf804c0eull},  {32, 0x6d38b9b653ef6f5bull},
    {33, 0xb31e790c11e56b2full},  {40, 0x717d18b7a1acdc00ull},  {63, 0xda95522b4c39daadull},
    {64, 0x9fdd9bfb0ce0a766ull},  {65, 0x6bb5dbc43a7f5bf3ull},  {96, 0x6aff6e5844d33c94ull},
    {127, 0x824c0d8befa39944ull}, {128, 0x05c80f6ee376d0beull}, {129, 0xc5388da289e03338ull},
    {200, 0x79a2eb3102984b27ull}, {255, 0x643618d683a23b08ull}, {256, 0x0942ea5c0a79100dull},
    {1000, 0xc3ef56e4a51aef82ull},
};

TEST(CityHash, MatchesIndependentImplementation) {
    for (const CityCase &c : kCity) {
        std::vector<unsigned char> data(c.length + 1);
        // Unaligned on purpose: start one byte into the buffer.
        for (size_t k = 0; k < c.length; ++k) data[k + 1] = static_cast<unsigned char>(k * 131 + c.length * 7 + 3);
        EXPECT_EQ(cityhash64(data.data() + 1, c.length), c.hash) << c.length;
    }
}

struct Value {
    uint64_t a, b;
};

// Random puts, adds, try_puts, finds and removes against the model, for
// both kinds, with small maxima so the tables grow many times.
TEST_F(HashTables, RandomOperationsAgainstUnorderedMap) {
    for (uint32_t kind : {HASH_TABLE_LINEAR, HASH_TABLE_DOUBLE}) {
        SCOPED_TRACE(kind);
        std::mt19937_64 rng(kind);
        hash_table *t = hash_table_create(kind, 2, sizeof(uint32_t), sizeof(Value));
        std::unordered_map<uint32_t, Value> model;
        for (int step = 0; step < 8000; ++step) {
            // A small key space gives clusters, hits and removals of present keys.
            uint32_t key = static_cast<uint32_t>(rng() % (step < 4000 ? 300 : 60));
            Value v{rng(), static_cast<uint64_t>(step)};
            uint64_t buckets = t->bucket_count;
            switch (rng() % 7) {
                case 0: case 1:
                    ASSERT_EQ(hash_table_put(t, &key, &v), model.count(key) == 1);
                    model[key] = v;
                    break;
                case 2: {
                    bool inserted = hash_table_add(t, &key, &v);
                    ASSERT_EQ(inserted, model.count(key) == 0);
                    model.emplace(key, v);
                    break;
                }
                case 3: {
                    bool existed = false, full = t->entry_count >= t->maximum;
                    bool stored = hash_table_try_put(t, &key, &v, &existed);
                    ASSERT_EQ(existed, model.count(key) == 1);
                    ASSERT_EQ(stored, existed || !full);
                    ASSERT_EQ(t->bucket_count, buckets);
                    if (stored) model[key] = v;
                    break;
                }
                default:
                    ASSERT_EQ(hash_table_remove(t, &key), model.erase(key) == 1);
                    break;
            }
            ASSERT_EQ(hash_table_get_count(t), model.size());
            ASSERT_LE(t->entry_count, t->maximum);
            ASSERT_LT(t->maximum, t->bucket_count);
            ASSERT_EQ(ml_bitmap_count_set(t->used), model.size());
            if (step % 97 == 0) {
                for (uint32_t k = 0; k < 300; ++k) {
                    // Values sit right after 4-byte keys: copy them out.
                    void *found = hash_table_find(t, &k);
                    auto it = model.find(k);
                    ASSERT_EQ(found != nullptr, it != model.end()) << k;
                    if (found != nullptr) {
                        Value got;
                        memcpy(&got, found, sizeof(got));
                        ASSERT_EQ(got.a, it->second.a);
                        ASSERT_EQ(got.b, it->second.b);
                    }
                }
            }
        }
        // Iteration visits each entry once, in bucket order.
        std::set<uint32_t> seen;
        uint64_t index = 0, last = 0;
        hash_table_iterate_first(t, &index);
        void *value = nullptr;
        while (const void *k = hash_table_iterate_next(t, &index, &value)) {
            uint32_t key = *static_cast<const uint32_t *>(k);
            ASSERT_TRUE(seen.insert(key).second);
            Value got;
            memcpy(&got, value, sizeof(got));
            ASSERT_EQ(got.b, model.at(key).b);
            ASSERT_GE(index, last);
            last = index;
        }
        EXPECT_EQ(seen.size(), model.size());
        array *keys = hash_table_keys_to_array(t);
        EXPECT_EQ(array_get_length(keys), model.size());
        array_destroy(keys);
        hash_table_destroy(t);
    }
    EXPECT_TRUE(messages().empty());
}

// Removing while iterating: when every returned key is removed, each entry
// is visited exactly once. When only some are removed (here by a rule of the
// key, so a second visit decides alike), each entry is visited at least once
// and exactly the others are left. A kept entry of a cluster that wraps past
// the last bucket can be shifted back across the end by a later removal and
// then be met a second time: the backward shift cannot tell it was visited.
TEST_F(HashTables, RemovalWhileIterating) {
    std::mt19937 rng(31);
    uint64_t second_visits = 0;
    for (int round = 0; round < 60; ++round) {
        bool remove_all = round % 2 == 0;
        hash_table *t = hash_table_create(HASH_TABLE_LINEAR, 64, sizeof(uint32_t), 0);
        std::set<uint32_t> model;
        // A full table with a small bucket count: long clusters, some wrapping.
        while (model.size() < 64) {
            uint32_t k = rng() % 1000;
            model.insert(k);
            hash_table_put(t, &k, nullptr);
        }
        ASSERT_EQ(t->bucket_count, 86u);
        std::multiset<uint32_t> visited;
        uint64_t index;
        hash_table_iterate_first(t, &index);
        while (const void *k = hash_table_iterate_next(t, &index, nullptr)) {
            uint32_t key = *static_cast<const uint32_t *>(k);
            visited.insert(key);
            if (remove_all || key % 3 != 0) {
                ASSERT_TRUE(hash_table_remove_iterating(t, &key, &index));
            }
        }
        for (uint32_t k : model) ASSERT_GE(visited.count(k), 1u) << k;
        std::set<uint32_t> kept;
        for (uint32_t k : model) {
            if (!remove_all && k % 3 == 0) kept.insert(k);
        }
        if (remove_all) {
            EXPECT_EQ(visited.size(), model.size());
        }
        second_visits += visited.size() - model.size();
        EXPECT_EQ(hash_table_get_count(t), kept.size());
        for (uint32_t k : model) EXPECT_EQ(hash_table_find(t, &k) != nullptr, kept.count(k) == 1);
        hash_table_destroy(t);
    }
    // Second visits are rare and only ever of kept entries.
    EXPECT_LT(second_visits, 60u);
    EXPECT_TRUE(messages().empty());
}

TEST_F(HashTables, SizingGrowthAndNoGrowInsert) {
    struct Case {
        uint64_t maximum, linear, dbl;
    } cases[] = {{3, 4, 5}, {1, 2, 2}, {100, 134, 137}, {0, 2, 2}, {6, 8, 11}};
    for (const Case &c : cases) {
        hash_table *l = hash_table_create(HASH_TABLE_LINEAR, c.maximum, 8, 8);
        hash_table *d = hash_table_create(HASH_TABLE_DOUBLE, c.maximum, 8, 8);
        EXPECT_EQ(hash_table_get_bucket_count(l), c.linear) << c.maximum;
        EXPECT_EQ(hash_table_get_bucket_count(d), c.dbl) << c.maximum;
        hash_table_destroy(l);
        hash_table_destroy(d);
    }
    hash_table *t = hash_table_create(HASH_TABLE_LINEAR, 3, 8, 8);
    for (uint64_t k = 1; k <= 3; ++k) hash_table_put(t, &k, &k);
    EXPECT_EQ(t->bucket_count, 4u);
    // Full: try_put overwrites, refuses a new key and never grows.
    uint64_t k4 = 4, v = 40;
    bool existed = true;
    EXPECT_FALSE(hash_table_try_put(t, &k4, &v, &existed));
    EXPECT_FALSE(existed);
    uint64_t k2 = 2;
    EXPECT_TRUE(hash_table_try_put(t, &k2, &v, &existed));
    EXPECT_TRUE(existed);
    EXPECT_EQ(*static_cast<uint64_t *>(hash_table_find(t, &k2)), 40u);
    EXPECT_EQ(t->bucket_count, 4u);
    // add keeps, put overwrites.
    uint64_t other = 99;
    EXPECT_FALSE(hash_table_add(t, &k2, &other));
    EXPECT_EQ(*static_cast<uint64_t *>(hash_table_find(t, &k2)), 40u);
    EXPECT_TRUE(hash_table_put(t, &k2, &other));
    EXPECT_EQ(*static_cast<uint64_t *>(hash_table_find(t, &k2)), 99u);
    // A fourth key goes in, then the table is rebuilt for maximum 6.
    uint64_t bucket = 0;
    EXPECT_FALSE(hash_table_put_index(t, &k4, &v, &bucket));
    EXPECT_EQ(t->maximum, 6u);
    EXPECT_EQ(t->bucket_count, 8u);
    EXPECT_EQ(static_cast<char *>(hash_table_find(t, &k4)),
              static_cast<char *>(array_get_data(t->records)) + bucket * 16 + 8);
    for (uint64_t k = 1; k <= 4; ++k) EXPECT_NE(hash_table_find(t, &k), nullptr);
    // set_maximum: below the count rebuilds for the count; the same does nothing.
    hash_table_set_maximum(t, 1);
    EXPECT_EQ(t->maximum, 4u);
    EXPECT_EQ(t->bucket_count, 6u);
    array *records = t->records;
    hash_table_set_maximum(t, 4);
    EXPECT_EQ(t->records, records);
    EXPECT_EQ(hash_table_get_memory_size(t),
              array_get_memory_size(t->records) + ml_bitmap_get_memory_size(t->used) + sizeof(hash_table));
    // Copies are deep.
    hash_table *dup = hash_table_duplicate(t);
    hash_table_clear(t);
    EXPECT_EQ(hash_table_find(t, &k4), nullptr);
    EXPECT_NE(hash_table_find(dup, &k4), nullptr);
    hash_table *other_table = hash_table_create(HASH_TABLE_DOUBLE, 50, 8, 8);
    hash_table_assign(other_table, dup);
    EXPECT_EQ(other_table->kind, HASH_TABLE_LINEAR);
    EXPECT_EQ(hash_table_get_count(other_table), 4u);
    EXPECT_NE(hash_table_find(other_table, &k2), nullptr);
    array *keys = hash_table_keys_to_array(t);
    EXPECT_EQ(array_get_length(keys), 0u);
    array_destroy(keys);
    EXPECT_TRUE(messages().empty());

    hash_table_assign(t, t);
    EXPECT_EQ(hash_table_create(HASH_TABLE_LINEAR, 1, 0, 1), nullptr);
    EXPECT_EQ(hash_table_create(12345, 1, 1, 1), nullptr);
    EXPECT_EQ(messages(), (std::vector<std::string>{"Source and destination must be different.",
                                                    "Key size must by >0.",
                                                    "Invalid hash table type."}));
    for (hash_table *p : {t, dup, other_table}) hash_table_destroy(p);
}

// An empty table whose maximum was set to 0 has one bucket; inserting still
// grows it, for both kinds.
TEST_F(HashTables, MaximumZeroStillGrows) {
    for (uint32_t kind : {HASH_TABLE_LINEAR, HASH_TABLE_DOUBLE}) {
        hash_table *t = hash_table_create(kind, 4, 8, 8);
        hash_table_set_maximum(t, 0);
        EXPECT_EQ(t->maximum, 0u);
        EXPECT_EQ(t->bucket_count, 1u);
        for (uint64_t k = 1; k <= 10; ++k) hash_table_put(t, &k, &k);
        EXPECT_EQ(hash_table_get_count(t), 10u);
        for (uint64_t k = 1; k <= 10; ++k) {
            auto *v = static_cast<uint64_t *>(hash_table_find(t, &k));
            ASSERT_NE(v, nullptr) << kind << " " << k;
            EXPECT_EQ(*v, k);
        }
        hash_table_destroy(t);
    }
    EXPECT_EQ(messages(), std::vector<std::string>{});
}

TEST_F(HashTables, DoubleHashingReusesTombstones) {
    hash_table *t = hash_table_create(HASH_TABLE_DOUBLE, 10, 4, 0);
    for (uint32_t k = 0; k < 10; ++k) hash_table_put(t, &k, nullptr);
    for (uint32_t k = 0; k < 10; k += 2) EXPECT_TRUE(hash_table_remove(t, &k));
    EXPECT_EQ(ml_bitmap_count_set(t->tombstones), 5u);
    for (uint32_t k = 1; k < 10; k += 2) EXPECT_NE(hash_table_find(t, &k), nullptr);
    for (uint32_t k = 0; k < 10; k += 2) EXPECT_EQ(hash_table_find(t, &k), nullptr);
    // Re-adding reuses buckets (clearing their tombstones); clear drops the rest.
    for (uint32_t k = 0; k < 10; k += 2) hash_table_put(t, &k, nullptr);
    EXPECT_EQ(hash_table_get_count(t), 10u);
    EXPECT_EQ(t->bucket_count, 17u);
    hash_table_clear(t);
    EXPECT_EQ(ml_bitmap_count_set(t->tombstones), 0u);
    hash_table_destroy(t);
}

TEST_F(HashTables, StatisticsAreNotTracked) {
    o_stream *out = os_create();
    rope *text = rope_create_cstr(nullptr);
    os_att_rope(out, text);
    hash_table_print_statistics(nullptr, "blocks", out);
    EXPECT_STREQ(rope_cstr(text), "\nblocks: hash table statistics is not tracked in current build.\n");
    os_destroy(out);
    rope_destroy(text);
}

// Pointers kept as values after keys of odd lengths stay word-aligned through
// growth, removal and iteration (a leak checker scans only aligned words), and
// smaller values still pack right after the key.
TEST_F(HashTables, WordValuesStayAlignedAfterOddKeys) {
    for (uint64_t key_size : {1u, 3u, 4u, 5u, 12u}) {
        hash_table *t = hash_table_create(HASH_TABLE_LINEAR, 2, key_size, sizeof(void *));
        std::vector<std::vector<uint8_t>> keys;
        for (uint32_t i = 0; i < 40; i++) {
            std::vector<uint8_t> key(key_size, 0);
            for (uint64_t b = 0; b < key_size && b < 4; b++) key[b] = uint8_t(i >> (8 * b));
            void *value = reinterpret_cast<void *>(uintptr_t(0x10000 + 8 * i));
            ASSERT_FALSE(hash_table_put(t, key.data(), &value));  // new key
            keys.push_back(key);
        }
        ASSERT_TRUE(hash_table_remove(t, keys[3].data()));
        for (uint32_t i = 0; i < 40; i++) {
            void *slot = hash_table_find(t, keys[i].data());
            if (i == 3) {
                EXPECT_EQ(slot, nullptr);
                continue;
            }
            ASSERT_NE(slot, nullptr) << key_size << " " << i;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(slot) % 8, 0u) << key_size;
            void *value;
            memcpy(&value, slot, sizeof(value));
            EXPECT_EQ(value, reinterpret_cast<void *>(uintptr_t(0x10000 + 8 * i)));
        }
        uint64_t index;
        hash_table_iterate_first(t, &index);
        void *value = nullptr;
        uint64_t seen = 0;
        while (hash_table_iterate_next(t, &index, &value) != nullptr) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(value) % 8, 0u);
            seen++;
        }
        EXPECT_EQ(seen, 39u);
        hash_table_destroy(t);
    }
    hash_table *packed = hash_table_create(HASH_TABLE_LINEAR, 4, 3, 2);
    const uint8_t key[3] = {1, 2, 3};
    const uint16_t v = 0xBEEF;
    ASSERT_FALSE(hash_table_put(packed, key, &v));
    uint16_t got;
    memcpy(&got, hash_table_find(packed, key), sizeof(got));
    EXPECT_EQ(got, 0xBEEF);
    hash_table_destroy(packed);
}

}  // namespace

// Bucket storage is not zero-filled, so a new table's buckets hold whatever
// the memory held before (0xA5 here, as reused memory may; 0x00 as fresh
// memory does). Keys made of those very bytes, and every other observable,
// must come out as from a model: nothing is read from a bucket that was not
// written, through growth (new storage again), removal, clear, a value
// stored as NULL, duplicate and assign.
TEST_F(HashTables, UnwrittenBucketsAreNeverRead) {
    struct Shape {
        uint64_t key_size, value_size;
    };
    const Shape shapes[] = {{8, 4}, {5, 8}, {3, 0}};
    for (int poison : {0xA5, 0x00}) {
        hash_table_set_poison(poison);
        for (uint32_t kind : {HASH_TABLE_LINEAR, HASH_TABLE_DOUBLE}) {
            for (const Shape &shape : shapes) {
                SCOPED_TRACE(::testing::Message() << "poison " << poison << " kind " << kind << " key "
                                                  << shape.key_size << " value " << shape.value_size);
                using Bytes = std::vector<uint8_t>;
                std::map<Bytes, Bytes> model;
                auto key_of = [&](uint32_t i) {
                    Bytes k(shape.key_size, uint8_t(poison));
                    for (uint64_t b = 0; b < shape.key_size && b < 3; b++) k[b] ^= uint8_t((i * 0x9E3779B1u) >> (8 * b));
                    return k;
                };
                auto value_of = [&](uint32_t i) {
                    Bytes v(shape.value_size);
                    for (uint64_t b = 0; b < shape.value_size; b++) v[b] = uint8_t(i * 7 + b + 1);
                    return v;
                };
                // The key of the poison bytes, and one of the other fill (0 or 0xFF).
                const Bytes poison_key(shape.key_size, uint8_t(poison)),
                    zero_key(shape.key_size, poison == 0 ? 0xFF : 0);
                auto expect_model = [&](const hash_table *t, const char *when) {
                    SCOPED_TRACE(when);
                    ASSERT_EQ(hash_table_get_count(t), model.size());
                    for (const Bytes &probe : {poison_key, zero_key, key_of(100000)}) {
                        void *found = hash_table_find(t, probe.data());
                        auto it = model.find(probe);
                        ASSERT_EQ(found != nullptr, it != model.end());
                    }
                    std::map<Bytes, Bytes> seen;
                    uint64_t index = 0;
                    hash_table_iterate_first(t, &index);
                    void *value = nullptr;
                    while (const void *k = hash_table_iterate_next(t, &index, &value)) {
                        const auto *kb = static_cast<const uint8_t *>(k);
                        Bytes v;
                        if (shape.value_size != 0) {
                            const auto *vb = static_cast<const uint8_t *>(value);
                            v.assign(vb, vb + shape.value_size);
                        }
                        ASSERT_TRUE(seen.emplace(Bytes(kb, kb + shape.key_size), v).second);
                    }
                    ASSERT_EQ(seen, model);
                    for (const auto &[k, v] : model) {
                        auto *found = static_cast<const uint8_t *>(hash_table_find(t, k.data()));
                        ASSERT_NE(found, nullptr);
                        if (shape.value_size != 0) ASSERT_EQ(Bytes(found, found + shape.value_size), v);
                    }
                    array *keys = hash_table_keys_to_array(t);
                    ASSERT_EQ(array_get_length(keys), model.size());
                    array_destroy(keys);
                };
                // Room for 4: the adds below grow it several times.
                hash_table *t = hash_table_create(kind, 4, shape.key_size, shape.value_size);
                expect_model(t, "new");
                ASSERT_FALSE(hash_table_remove(t, poison_key.data()));
                // A key of the poison bytes, stored with a NULL value: zero bytes.
                ASSERT_TRUE(hash_table_add(t, poison_key.data(), nullptr));
                model[poison_key] = Bytes(shape.value_size, 0);
                ASSERT_TRUE(hash_table_add(t, zero_key.data(), value_of(1).data()));
                model[zero_key] = value_of(1);
                expect_model(t, "two");
                for (uint32_t i = 1; i <= 60; i++) {
                    ASSERT_TRUE(hash_table_add(t, key_of(i).data(), value_of(i).data()));
                    model[key_of(i)] = value_of(i);
                }
                expect_model(t, "grown");
                for (uint32_t i = 1; i <= 60; i += 3) {
                    ASSERT_TRUE(hash_table_remove(t, key_of(i).data()));
                    model.erase(key_of(i));
                }
                ASSERT_TRUE(hash_table_remove(t, poison_key.data()));
                model.erase(poison_key);
                expect_model(t, "removed");
                hash_table *copy = hash_table_duplicate(t);
                hash_table *assigned = hash_table_create(kind, 1, shape.key_size, shape.value_size);
                hash_table_assign(assigned, t);
                expect_model(copy, "duplicate");
                expect_model(assigned, "assigned");
                hash_table_clear(t);
                model.clear();
                expect_model(t, "cleared");
                // A table that may not grow: full, a missing key is refused.
                hash_table *fixed = hash_table_create(kind, 2, shape.key_size, shape.value_size);
                bool existed = true;
                ASSERT_TRUE(hash_table_try_put(fixed, key_of(1).data(), value_of(1).data(), &existed));
                ASSERT_FALSE(existed);
                ASSERT_TRUE(hash_table_try_put(fixed, key_of(2).data(), value_of(2).data(), &existed));
                ASSERT_FALSE(hash_table_try_put(fixed, poison_key.data(), value_of(3).data(), &existed));
                ASSERT_FALSE(existed);
                model = {{key_of(1), value_of(1)}, {key_of(2), value_of(2)}};
                expect_model(fixed, "fixed");
                for (hash_table *x : {t, copy, assigned, fixed}) hash_table_destroy(x);
            }
        }
    }
    hash_table_set_poison(-1);
    EXPECT_TRUE(messages().empty());
}

// A table made for many entries (a cluster header's key map, of which a
// pool makes hundreds at its open) takes its bucket memory only at its first
// insertion; until then every operation answers as on an empty table, its
// copies too, and its memory size already counts the buckets it will take.
TEST_F(HashTables, BucketMemoryIsTakenAtTheFirstInsertion) {
    const uint64_t maximum = 1u << 20, record = 12;  // 8-byte keys, 4-byte values
    uint64_t key = 7;
    uint32_t value = 70;
    // A table made at once has its storage from the start: an insertion
    // allocates nothing (an allocator's bookkeeping table relies on that).
    uint64_t before = mb_bytes_allocated(mb_default_bank());
    hash_table *eager = hash_table_create(HASH_TABLE_LINEAR, maximum, 8, 4);
    EXPECT_GE(mb_bytes_allocated(mb_default_bank()) - before, hash_table_get_bucket_count(eager) * record);
    before = mb_bytes_allocated(mb_default_bank());
    ASSERT_TRUE(hash_table_add(eager, &key, &value));
    EXPECT_EQ(mb_bytes_allocated(mb_default_bank()), before);
    hash_table_destroy(eager);
    // A lazy one takes it at the first insertion.
    before = mb_bytes_allocated(mb_default_bank());
    hash_table *t = hash_table_create_lazy(HASH_TABLE_LINEAR, maximum, 8, 4);
    const uint64_t buckets = hash_table_get_bucket_count(t);
    EXPECT_LT(mb_bytes_allocated(mb_default_bank()) - before, buckets * record / 8);
    EXPECT_GE(hash_table_get_memory_size(t), buckets * record);
    EXPECT_EQ(hash_table_find(t, &key), nullptr);
    EXPECT_FALSE(hash_table_remove(t, &key));
    uint64_t index = 0;
    hash_table_iterate_first(t, &index);
    EXPECT_EQ(hash_table_iterate_next(t, &index, nullptr), nullptr);
    hash_table *copy = hash_table_duplicate(t);
    hash_table *filled = hash_table_create(HASH_TABLE_LINEAR, 4, 8, 4);
    ASSERT_TRUE(hash_table_add(filled, &key, &value));
    hash_table_assign(filled, t);  // an unfilled source leaves an empty table
    EXPECT_EQ(hash_table_find(filled, &key), nullptr);
    hash_table_set_maximum(copy, maximum / 2);  // rebuilds with no records
    EXPECT_EQ(hash_table_get_count(copy), 0u);
    uint64_t empty = mb_bytes_allocated(mb_default_bank());
    ASSERT_TRUE(hash_table_add(t, &key, &value));
    EXPECT_GE(mb_bytes_allocated(mb_default_bank()) - empty, buckets * record);
    EXPECT_EQ(*static_cast<uint32_t *>(hash_table_find(t, &key)), 70u);
    hash_table_assign(filled, t);  // into a table without records
    EXPECT_EQ(*static_cast<uint32_t *>(hash_table_find(filled, &key)), 70u);
    for (hash_table *x : {t, copy, filled}) hash_table_destroy(x);
    EXPECT_TRUE(messages().empty());
}
