// BLOB locks and the BLOB space: the in-memory registry of the BLOB tags
// some BLOB object refers to. Each referenced tag has one record with a
// volatile reference count, a tag lock taken Read (shared), Write
// (exclusive) or Delete (exclusive, granted only once every holder of a
// reference has asked to delete), and a write generation.
//
// Invariants: a record is in the tag table exactly while its reference count
// is above 0; a free record has count 0, no locks and no delete requests. The
// space mutex guards the table, the pool, every reference count and the
// totals, and is the mutex of every record's condition; the tag lock is never
// waited for while the space mutex is held (the Delete path only tries it).
// When every record is in use a reference adds a record to the pool; all of
// them are freed with the space.
#pragma once

#include <stdint.h>

#include <atomic>
#include <vector>

#include "common/runtime/condition.h"
#include "common/runtime/ml_mutex.h"
#include "common/runtime/mutex_shared.h"

struct hash_table;
struct ml_error_stack;
struct o_stream;
struct object_pool;

enum bp_blob_lock_type : uint32_t {
    BP_BLOB_LOCK_UNLOCKED = 0,
    BP_BLOB_LOCK_READ = 1,
    BP_BLOB_LOCK_WRITE = 2,
    BP_BLOB_LOCK_DELETE = 3,
};

constexpr uint32_t BP_BLOB_SPACE_MAGIC1 = 0xFCC0D7AE;
constexpr uint32_t BP_BLOB_SPACE_MAGIC2 = 0xA922DC40;
constexpr uint32_t BP_BLOB_SPACE_DEAD1 = 0x033F2851;
constexpr uint32_t BP_BLOB_SPACE_DEAD2 = 0x56DD23BF;
constexpr uint32_t BP_BLOB_SPACE_RECORD_MAGIC1 = 0xCE33B766;
constexpr uint32_t BP_BLOB_SPACE_RECORD_MAGIC2 = 0x80F03EEA;
constexpr uint32_t BP_BLOB_SPACE_RECORD_DEAD1 = 0x31CC4899;
constexpr uint32_t BP_BLOB_SPACE_RECORD_DEAD2 = 0x7F0FC115;

struct bp_blob_space_record_t {
    uint32_t magic1;
    uint32_t references;  // volatile reference count, under the space mutex
    condition wake;
    std::atomic<int32_t> delete_requests;
    std::atomic<int32_t> lock_count;
    std::atomic<int32_t> generation;
    mutex_shared tag_lock;
    uint32_t magic2;
};

struct bp_blob_space_t {
    uint32_t magic1;
    ml_mutex mutex;
    uint64_t tag_width;
    hash_table *tags;    // tag bytes -> record address
    object_pool *pool;   // free records
    uint64_t take_requests;
    uint64_t drop_requests;
    std::vector<bp_blob_space_record_t *> *records;  // every record made
    uint32_t magic2;
};

void bp_blob_lock_type_check(uint32_t type);
const char *bp_blob_lock_type_name(uint32_t type);
bool bp_blob_lock_type_is_locked(bp_blob_lock_type type);

void bp_blob_space_check(const bp_blob_space_t *space);
void bp_blob_space_record_check(const bp_blob_space_record_t *record);
// NULL when a tag lock could not be set up.
bp_blob_space_t *bp_blob_space_create(uint64_t record_count, uint64_t tag_width);
void bp_blob_space_destroy(bp_blob_space_t *space);

bp_blob_space_record_t *bp_blob_space_take_reference(bp_blob_space_t *space, const uint8_t *tag);
void bp_blob_space_drop_reference(bp_blob_space_t *space, bp_blob_space_record_t *record, const uint8_t *tag);
bp_blob_space_record_t *bp_blob_space_find_reference(bp_blob_space_t *space, const uint8_t *tag);

// Read and Write wait as long as the holders keep their locks; a Delete
// wait for the other holders runs in steps and answers 10017 once
// termination is requested (nothing then held or counted).
ml_error_stack *bp_blob_space_lock(bp_blob_space_t *space, bp_blob_space_record_t *record, const uint8_t *tag,
                                   bp_blob_lock_type type);
bool bp_blob_space_try_lock(bp_blob_space_t *space, bp_blob_space_record_t *record, const uint8_t *tag,
                            bp_blob_lock_type type);
void bp_blob_space_unlock(bp_blob_space_t *space, bp_blob_space_record_t *record, const uint8_t *tag,
                          bp_blob_lock_type type);
ml_error_stack *bp_blob_space_relabel(bp_blob_space_t *space, bp_blob_space_record_t *old_record,
                                      const uint8_t *old_tag, bp_blob_space_record_t *new_record,
                                      const uint8_t *new_tag, bp_blob_lock_type type);
int32_t bp_blob_space_record_bump_generation(bp_blob_space_record_t *record);
int32_t bp_blob_space_record_get_generation(const bp_blob_space_record_t *record);
void bp_blob_space_trace_lock(bp_blob_space_t *space, const uint8_t *tag, bp_blob_lock_type type);
void bp_blob_space_dump(bp_blob_space_t *space, o_stream *stream);
// Free records in the pool (for tests and the dump).
uint64_t bp_blob_space_get_free_count(bp_blob_space_t *space);
