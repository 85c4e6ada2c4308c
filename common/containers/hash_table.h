// Hash tables: open addressing from fixed-size keys to fixed-size values,
// both copied in by value; keys compared byte for byte and hashed with
// CityHash64. A table holds up to its maximum entries and has
// ceil(maximum / 0.75) buckets (the first prime at or above that for the
// double-hashing kind), so a full table still has a free bucket. Put, add
// and put_index grow the table by doubling the maximum once an insertion
// finds it full; try_put never grows. The linear kind removes by backward
// shift and keeps no tombstones; the double-hashing kind marks removed
// buckets in a tombstone bitmap until the next rebuild or clear. A value
// whose size is a multiple of eight starts on an eight-byte boundary of its
// record, so pointers kept as values stay aligned (and visible to leak
// checkers). Key and value addresses stay valid until the next insertion,
// removal or resize. Bucket storage is not zero-filled: only buckets marked
// used are ever read. A table made by hash_table_create has its storage from
// the start, so an insertion that needs no growth allocates nothing (an
// allocator's own bookkeeping relies on it); one made by
// hash_table_create_lazy makes it at the first insertion, so a large table
// that may never be filled costs no memory, nor memory work, until then.
// No locking: the owner serialises every access, iterations included.
#pragma once

#include <stdint.h>

#include "common/containers/array.h"
#include "common/containers/ml_bitmap.h"

constexpr uint32_t HASH_TABLE_LINEAR = 0x0D713196;
constexpr uint32_t HASH_TABLE_DOUBLE = 0x0B315DF2;

constexpr uint32_t HASH_TABLE_MAGIC1 = 0x904571A3;
constexpr uint32_t HASH_TABLE_MAGIC2 = 0xDC14A4C7;
constexpr uint32_t HASH_TABLE_DEAD1 = 0x6FBA8E5C;
constexpr uint32_t HASH_TABLE_DEAD2 = 0x23EB5B38;

struct hash_table {
    uint32_t magic1;
    uint32_t kind;
    uint64_t bucket_count;
    uint64_t entry_count;
    uint64_t maximum;
    uint64_t record_size;
    uint64_t key_size;
    uint64_t value_size;
    uint64_t value_offset;    // key_size, rounded up to 8 for values of whole words
    array *records;           // bucket_count records: key bytes, then value bytes; NULL until needed when lazy
    ml_bitmap *used;          // bucket holds an entry
    ml_bitmap *tombstones;    // double-hashing kind only, else NULL
    bool lazy;                // records made at the first insertion
    uint32_t magic2;
};

hash_table *hash_table_create(uint32_t kind, uint64_t maximum, uint64_t key_size,
                              uint64_t value_size);
hash_table *hash_table_create_lazy(uint32_t kind, uint64_t maximum, uint64_t key_size,
                                   uint64_t value_size);
hash_table *hash_table_duplicate(const hash_table *t);
void hash_table_assign(hash_table *destination, const hash_table *source);
void hash_table_destroy(hash_table *t);
bool hash_table_check(const hash_table *t);

// Insert or overwrite (value NULL stores zero bytes); true when the key was
// present.
bool hash_table_put(hash_table *t, const void *key, const void *value);
// As put, with the key's bucket after any growth.
bool hash_table_put_index(hash_table *t, const void *key, const void *value, uint64_t *bucket);
// Insert only when absent; true when inserted.
bool hash_table_add(hash_table *t, const void *key, const void *value);
// Never grows: true when stored; *existed tells whether the key was there.
bool hash_table_try_put(hash_table *t, const void *key, const void *value, bool *existed);
// Address of the stored value, NULL when absent.
void *hash_table_find(const hash_table *t, const void *key);
bool hash_table_remove(hash_table *t, const void *key);
// As remove, keeping an iteration index valid.
bool hash_table_remove_iterating(hash_table *t, const void *key, uint64_t *index);
void hash_table_clear(hash_table *t);
// New maximum = max(count, maximum); rebuilds when it changes.
void hash_table_set_maximum(hash_table *t, uint64_t maximum);

uint64_t hash_table_get_count(const hash_table *t);
uint64_t hash_table_get_bucket_count(const hash_table *t);
uint64_t hash_table_get_key_size(const hash_table *t);
uint64_t hash_table_get_value_size(const hash_table *t);
uint64_t hash_table_get_memory_size(const hash_table *t);
// New array of key_size elements, every key in bucket order.
array *hash_table_keys_to_array(const hash_table *t);

// index = first used bucket (bucket count when empty). next: NULL at the
// end; else the key of bucket *index, *value its value (when values exist)
// and *index moves to the next used bucket.
void hash_table_iterate_first(const hash_table *t, uint64_t *index);
const void *hash_table_iterate_next(const hash_table *t, uint64_t *index, void **value);

struct o_stream;
// Test support: new bucket storage is filled with value (0..255), as reused
// memory may hold anything, or left as it comes (-1, the default).
void hash_table_set_poison(int value);

// Statistics are not tracked in this build: says so on the stream.
void hash_table_print_statistics(const hash_table *table, const char *name, o_stream *out);
