// Blocklet filter: the cluster table, the 128 shard bitmaps and their
// mutexes, the ring of BLOBs being stored, and the build, add, test and
// apply operations over them. Bits are set under the shard's mutex with the
// filter held shared; only a build (held exclusively) clears them.
#include "blockpool/store/blob/bp_blocklet_filter.h"

#include <stdio.h>
#include <string.h>

#include "blockpool/store/blob/bp_blob.h"
#include "blockpool/store/blob/bp_blob_blocklet.h"
#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_blocklets.h"
#include "blockpool/core/bp_error.h"
#include "common/containers/cityhash.h"
#include "common/containers/hash_table.h"
#include "common/containers/ml_bitmap.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_byte_order.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_mutex.h"
#include "common/runtime/mutex_shared.h"

namespace {

// Rows read from a BLOB at a time while adding it.
constexpr uint64_t ROW_BATCH = 4096;
// Each probe reads eight bytes of the hash starting at its offset, so the four windows are bytes
// 0-7, 2-9, 5-12 and 8-15. The last one ends at byte 15, which is why a hash needs at least 16
// bytes, and bytes from 16 on have no influence on membership.
constexpr uint64_t PROBE_OFFSETS[] = {0, 2, 5, 8};

// The mutex lives as long as the filter, while the bitmap is replaced by each build and is NULL
// for a shard the last build dealt no cluster to.
struct Shard {
    ml_mutex *mutex;
    ml_bitmap *bits;
};

// Picks the one bit that says a cluster is referenced at all. The number is laid out little-endian
// before hashing, so the bit does not depend on the byte order of the machine. bits must not be 0,
// since it is the divisor.
uint64_t cluster_bit(uint32_t cluster, uint64_t bits) {
    uint8_t le[4] = {static_cast<uint8_t>(cluster), static_cast<uint8_t>(cluster >> 8),
                     static_cast<uint8_t>(cluster >> 16), static_cast<uint8_t>(cluster >> 24)};
    return cityhash64(le, sizeof le) % bits;
}

}  // namespace

struct bp_blocklet_filter_t {
    uint32_t magic1;
    mutex_shared *lock;       // "Blocklet Filter"
    hash_table *clusters;     // u32 cluster number (little-endian) -> u32 shard
    Shard shards[BP_BLOCKLET_FILTER_SHARDS];
    uint64_t shard_bits;      // bits of every shard bitmap of the last build
    // Raised to the length of the longest list built so far. It sizes a newly created cluster
    // table and is the number of clusters covered by a build without a list.
    uint64_t capacity;
    uint64_t sizing_factor;
    bp_blob_t *partial;       // ring of BLOBs being stored, through their links
    ml_mutex partial_mutex;   // "Blocklet filter partial BLOB list"
    uint32_t magic2;
};

namespace {

void key_of(uint32_t cluster, uint8_t out[4]) {
    out[0] = static_cast<uint8_t>(cluster);
    out[1] = static_cast<uint8_t>(cluster >> 8);
    out[2] = static_cast<uint8_t>(cluster >> 16);
    out[3] = static_cast<uint8_t>(cluster >> 24);
}

// The shard of a covered cluster or NULL (filter held).
Shard *shard_of(bp_blocklet_filter_t *f, uint32_t cluster) {
    // Before the first build and after a refused one there is no bitmap and shard_bits is 0.
    // Returning NULL here also keeps the callers from taking a remainder by 0.
    if (f->clusters == nullptr || f->shard_bits == 0) return nullptr;
    uint8_t key[4];
    key_of(cluster, key);
    auto *shard = static_cast<const uint32_t *>(hash_table_find(f->clusters, key));
    // The stored index is below the number of shards that the build gave a bitmap, so a shard
    // returned here has its bits.
    return shard == nullptr ? nullptr : &f->shards[*shard];
}

// Sets the row's bits (shard mutex held).
void set_row(bp_blocklet_filter_t *f, Shard *s, uint32_t cluster, const uint8_t *hash) {
    // This bit belongs to the cluster rather than the row. Applying the filter reads it first and
    // can empty a cluster without probing any slot.
    ml_bitmap_set_bit(s->bits, cluster_bit(cluster, f->shard_bits));
    for (uint64_t o : PROBE_OFFSETS) ml_bitmap_set_bit(s->bits, ml_load_le64(hash + o) % f->shard_bits);
}

// Needs the shard mutex and a hash of at least 16 bytes. False proves the hash was not added to
// this shard since the build; true may be a collision. The cluster number takes no part in these
// probes, so clusters sharing a shard share members: with 200 clusters, a hash added for the first
// also matches when tested for the 129th.
bool is_member(const bp_blocklet_filter_t *f, const Shard *s, const uint8_t *hash) {
    for (uint64_t o : PROBE_OFFSETS)
        if (!ml_bitmap_test_bit(s->bits, ml_load_le64(hash + o) % f->shard_bits)) return false;
    return true;
}

ml_error_stack *too_narrow(uint64_t width) {
    return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Hash width is too small (%llu bytes).",
                                 static_cast<unsigned long long>(width));
}

// Drops the bitmaps but keeps the mutexes, so the shards can be filled again. Zeroing shard_bits
// makes lookups treat every cluster as uncovered. The filter must be held exclusively, or be on
// its way to destruction.
void free_shards(bp_blocklet_filter_t *f) {
    for (Shard &s : f->shards) {
        if (s.bits != nullptr) ml_bitmap_destroy(s.bits);
        s.bits = nullptr;
    }
    f->shard_bits = 0;
}

// Adds the rows of a BLOB (filter held shared).
ml_error_stack *add_rows(bp_blocklet_filter_t *f, bp_blob_t *blob, ml_log *log) {
    const uint64_t rows = bp_blob_get_blocklet_count(blob);
    if (rows == 0 || f->shard_bits == 0) return nullptr;
    bp_blob_blocklet_list_t *list = bp_blob_new_blocklet_list(blob);
    const uint64_t width = bp_blob_blocklet_list_get_hash_width(list);
    // The upper bound protects the fixed-size hash buffer below, and the lower one the last probe.
    // The width belongs to the whole list, so one check covers all rows.
    if (width < BP_BLOCKLET_FILTER_MIN_HASH_WIDTH || width > BP_BLOCKLET_HASH_MAX_WIDTH) {
        bp_blob_blocklet_list_destroy(list);
        return too_narrow(width);
    }
    bp_blob_blocklet_t *row = bp_blob_blocklet_list_new_blocklet(list);
    uint8_t hash[BP_BLOCKLET_HASH_MAX_WIDTH];
    Shard *held = nullptr;
    uint32_t previous = 0;
    bool first = true;
    ml_error_stack *e = nullptr;
    for (uint64_t at = 0; at < rows && e == nullptr; at += ROW_BATCH) {
        // Empties the list so that it holds just the current batch. A BLOB of 10000 rows is read
        // as 4096, 4096 and 1808 rows.
        bp_blob_blocklet_list_set_count(list, 0);
        const uint64_t n = rows - at < ROW_BATCH ? rows - at : ROW_BATCH;
        e = bp_blob_copy_blocklets(blob, at, n, log, list);
        for (uint64_t i = 0; e == nullptr && i < bp_blob_blocklet_list_get_count(list); i++) {
            bp_blob_blocklet_list_get(list, i, row);
            // Pattern rows and rows of cluster 0 name no stored blocklet. They are skipped before
            // the shard switch, so they do not interrupt a run of rows in one cluster.
            if (bp_blob_blocklet_has_flag(row, BP_BLOB_ROW_PATTERN)) continue;
            const uint32_t cluster = bp_blob_blocklet_get_cluster(row);
            if (cluster == 0) continue;
            // The shard is looked up and locked once per run of rows in the same cluster. Rows in
            // clusters 3, 3, 0, 3, 5 take two locks: one for the three rows of cluster 3, held
            // across the skipped row, and one for cluster 5. A run may also continue into the next
            // batch with the mutex still held.
            if (first || cluster != previous) {
                // The old mutex must be released before the next is taken. Two clusters can share
                // a shard, and threads adding BLOBs in different cluster orders could otherwise
                // block each other.
                if (held != nullptr) ml_mutex_unlock(held->mutex);
                held = shard_of(f, cluster);
                if (held != nullptr) ml_mutex_lock(held->mutex);
                previous = cluster;
                first = false;
            }
            // An uncovered cluster leaves held NULL for its whole run, so its further rows are
            // passed over without another lookup.
            if (held == nullptr) continue;
            bp_blob_blocklet_get_hash(row, hash, width);
            set_row(f, held, cluster, hash);
        }
    }
    // Reached after the last row and after a read error alike, with the last shard possibly still
    // locked. Bits set before an error stay set, which can only keep more blocklets.
    if (held != nullptr) ml_mutex_unlock(held->mutex);
    bp_blob_blocklet_destroy(row);
    bp_blob_blocklet_list_destroy(list);
    return e;
}

}  // namespace

void bp_blocklet_filter_check(const bp_blocklet_filter_t *f) {
    ML_ASSERT(f != nullptr, "Blocklet filter is NULL.");
    ML_ASSERT(f->magic1 == BP_BLOCKLET_FILTER_MAGIC1, "Blocklet filter MAG1.");
    ML_ASSERT(f->magic2 == BP_BLOCKLET_FILTER_MAGIC2, "Blocklet filter MAG2.");
}

ml_error_stack *bp_blocklet_filter_create(uint64_t capacity, uint64_t sizing_factor, bp_blocklet_filter_t **out) {
    *out = nullptr;
    if (sizing_factor == 0)
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Blocklet filter sizing factor must not be 0.");
    // The parentheses zero all fields, so the new filter has no cluster table, no registered BLOB
    // and shard_bits 0. It covers nothing until the first build.
    auto *f = new bp_blocklet_filter_t();
    f->magic1 = BP_BLOCKLET_FILTER_MAGIC1;
    f->lock = mutex_shared_create("Blocklet Filter", ML_MUTEX_NO_ORDER);
    if (f->lock == nullptr) {
        delete f;
        return ml_error_stack_create(BP_ERROR_NO_SYSTEM_RESOURCES, "Error creating mutex \"Blocklet Filter\".");
    }
    for (uint32_t i = 0; i < BP_BLOCKLET_FILTER_SHARDS; i++) {
        f->shards[i].mutex = ml_mutex_create_printf(ML_MUTEX_NO_ORDER, "blocklet filter map entry %u", i);
        f->shards[i].bits = nullptr;
    }
    ml_mutex_initialise(&f->partial_mutex, "Blocklet filter partial BLOB list", ML_MUTEX_NO_ORDER);
    f->capacity = capacity;
    f->sizing_factor = sizing_factor;
    f->magic2 = BP_BLOCKLET_FILTER_MAGIC2;
    *out = f;
    return nullptr;
}

void bp_blocklet_filter_destroy(bp_blocklet_filter_t *f) {
    if (f == nullptr) return;
    bp_blocklet_filter_check(f);
    // The ring runs through links inside the BLOBs themselves, so each one must be unregistered
    // before the filter goes away.
    ML_ASSERT(f->partial == nullptr, "BLOBs are still registered with the blocklet filter.");
    free_shards(f);
    for (Shard &s : f->shards) ml_mutex_destroy(s.mutex);
    if (f->clusters != nullptr) hash_table_destroy(f->clusters);
    ml_mutex_finalise(&f->partial_mutex);
    mutex_shared_destroy(f->lock);
    f->magic1 = BP_BLOCKLET_FILTER_DEAD1;
    f->magic2 = BP_BLOCKLET_FILTER_DEAD2;
    delete f;
}

void bp_blocklet_filter_register_blob(bp_blocklet_filter_t *f, bp_blob_t *blob) {
    bp_blocklet_filter_check(f);
    bp_blob_check(blob);
    ml_mutex_lock(&f->partial_mutex);
    // A BLOB on no list links to itself; the insertion below relies on that for the ring of one.
    ML_ASSERT(blob->link_next == blob, "BLOB is already on a list.");
    if (f->partial != nullptr) {
        // Inserts before the head, which in a ring is the tail position. With A and B registered,
        // adding C gives A, B, C and back to A, and the head stays A.
        blob->link_next = f->partial;
        blob->link_prev = f->partial->link_prev;
        f->partial->link_prev->link_next = blob;
        f->partial->link_prev = blob;
    } else {
        f->partial = blob;
    }
    ml_mutex_unlock(&f->partial_mutex);
}

void bp_blocklet_filter_unregister_blob(bp_blocklet_filter_t *f, bp_blob_t *blob) {
    bp_blocklet_filter_check(f);
    bp_blob_check(blob);
    ml_mutex_lock(&f->partial_mutex);
    // A self-linked BLOB is either the sole one in the ring or not registered. The first case
    // empties the ring and the second changes nothing.
    if (blob->link_next == blob) {
        if (f->partial == blob) f->partial = nullptr;
    } else {
        // The head has to move on before the BLOB is unlinked, or partial would point at a BLOB
        // outside the ring.
        if (f->partial == blob) f->partial = blob->link_next;
        blob->link_prev->link_next = blob->link_next;
        blob->link_next->link_prev = blob->link_prev;
        // Back to self-linked, the state that registering asserts.
        blob->link_next = blob->link_prev = blob;
    }
    ml_mutex_unlock(&f->partial_mutex);
}

ml_error_stack *bp_blocklet_filter_build(bp_blocklet_filter_t *f, const uint32_t *clusters, uint64_t count,
                                         ml_log *log) {
    bp_blocklet_filter_check(f);
    // Exclusive, because the table and bitmaps that other callers reach through shard_of are torn
    // down and replaced here.
    mutex_shared_lock(f->lock, ML_LOCK_EXCLUSIVE);
    uint64_t n = count;
    if (clusters != nullptr) {
        if (n > f->capacity) f->capacity = n;
    } else {
        // Without a list, count is ignored and the numbers 0 to capacity - 1 are covered.
        n = f->capacity;
    }
    // A table with enough room is reused. Otherwise the new one is sized by capacity, which is at
    // least n at this point, and by 1 when the capacity is 0.
    if (f->clusters != nullptr && f->clusters->maximum >= n) {
        hash_table_clear(f->clusters);
    } else {
        if (f->clusters != nullptr) hash_table_destroy(f->clusters);
        f->clusters = hash_table_create(HASH_TABLE_LINEAR, f->capacity == 0 ? 1 : f->capacity, 4, 4);
    }
    free_shards(f);
    ml_error_stack *e = nullptr;
    if (n > 0) {
        const uint64_t shards = n < BP_BLOCKLET_FILTER_SHARDS ? n : BP_BLOCKLET_FILTER_SHARDS;
        const uint64_t wanted = n * f->sizing_factor;
        // The clusters' share per shard is rounded up and multiplied by 7. With 300 clusters and a
        // factor of 10, 3000 over 128 shards rounds up to 24, giving 168 bits per shard.
        f->shard_bits = 7 * ((wanted + shards - 1) / shards);
        for (uint64_t s = 0; s < shards; s++) f->shards[s].bits = ml_bitmap_create(f->shard_bits);
        uint32_t d = 0;
        for (uint64_t j = 0; j < n; j++) {
            const uint32_t cluster = clusters != nullptr ? clusters[j] : static_cast<uint32_t>(j);
            uint8_t key[4];
            key_of(cluster, key);
            if (!hash_table_add(f->clusters, key, &d)) {
                e = ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Duplicate cluster number %u.", cluster);
                break;
            }
            // Deals the next cluster to the next shard in use. With 300 clusters, the one at index
            // 130 lands in shard 2.
            d = static_cast<uint32_t>((d + 1) % shards);
        }
        if (e != nullptr) {
            // Clusters entered before the duplicate are removed too, so a refused build leaves
            // nothing covered, and no slot count is changed through it.
            hash_table_clear(f->clusters);
            free_shards(f);
        }
    }
    mutex_shared_unlock(f->lock, ML_LOCK_EXCLUSIVE);
    if (e != nullptr) return e;

    // Held for the whole walk, so no BLOB can join or leave the ring while its links are followed.
    // The order is this mutex, then the filter lock, then a shard mutex.
    ml_mutex_lock(&f->partial_mutex);
    bp_blob_t *b = f->partial;
    // The walk starts and ends at the head, so the test comes after the first step. A lone BLOB
    // links to itself and is added once. The first error ends the walk.
    do {
        if (b == nullptr) break;
        mutex_shared_lock(f->lock, ML_LOCK_SHARED);
        e = add_rows(f, b, log);
        mutex_shared_unlock(f->lock, ML_LOCK_SHARED);
        b = b->link_next;
    } while (e == nullptr && b != f->partial);
    ml_mutex_unlock(&f->partial_mutex);
    return e;
}

// Takes the filter shared, so several threads can add BLOBs at once and wait for each other only
// on a shared shard.
ml_error_stack *bp_blocklet_filter_add_blob(bp_blocklet_filter_t *f, bp_blob_t *blob, ml_log *log) {
    bp_blocklet_filter_check(f);
    mutex_shared_lock(f->lock, ML_LOCK_SHARED);
    ml_error_stack *e = add_rows(f, blob, log);
    mutex_shared_unlock(f->lock, ML_LOCK_SHARED);
    return e;
}

ml_error_stack *bp_blocklet_filter_note_blocklet(bp_blocklet_filter_t *f, const uint8_t *hash, uint64_t width,
                                                 uint32_t cluster) {
    bp_blocklet_filter_check(f);
    // Cluster 0 is accepted before the width is looked at. For other numbers a narrow hash is
    // refused even if the cluster is not covered.
    if (cluster == 0) return nullptr;
    if (width < BP_BLOCKLET_FILTER_MIN_HASH_WIDTH) return too_narrow(width);
    mutex_shared_lock(f->lock, ML_LOCK_SHARED);
    Shard *s = shard_of(f, cluster);
    if (s != nullptr) {
        ml_mutex_lock(s->mutex);
        set_row(f, s, cluster, hash);
        ml_mutex_unlock(s->mutex);
    }
    mutex_shared_unlock(f->lock, ML_LOCK_SHARED);
    return nullptr;
}

bool bp_blocklet_filter_test(bp_blocklet_filter_t *f, const uint8_t *hash, uint64_t width, uint32_t cluster) {
    bp_blocklet_filter_check(f);
    // True means keep, and it stands whenever the filter cannot judge: the cluster is not covered,
    // or the hash is too narrow to probe.
    bool answer = true;
    mutex_shared_lock(f->lock, ML_LOCK_SHARED);
    Shard *s = shard_of(f, cluster);
    if (s != nullptr && width >= BP_BLOCKLET_FILTER_MIN_HASH_WIDTH) {
        ml_mutex_lock(s->mutex);
        answer = ml_bitmap_test_bit(s->bits, cluster_bit(cluster, f->shard_bits)) && is_member(f, s, hash);
        ml_mutex_unlock(s->mutex);
    }
    mutex_shared_unlock(f->lock, ML_LOCK_SHARED);
    return answer;
}

bool bp_blocklet_filter_apply_to_cluster(bp_blocklet_filter_t *f, bp_cluster_t *cluster,
                                         bp_statistics_t *statistics, ml_log *log) {
    bp_blocklet_filter_check(f);
    const uint32_t number = bp_cluster_get_number(cluster);
    bool changed = false;
    mutex_shared_lock(f->lock, ML_LOCK_SHARED);
    Shard *s = shard_of(f, number);
    if (s != nullptr) {
        // Held across all slots, so rows noted for this shard meanwhile wait until the whole
        // cluster has been judged.
        ml_mutex_lock(s->mutex);
        const bool referenced = ml_bitmap_test_bit(s->bits, cluster_bit(number, f->shard_bits));
        bp_cluster_blocklet_t r;
        for (uint32_t i = 0; i < bp_cluster_get_blocklet_count(cluster); i++) {
            bp_cluster_get_blocklet(cluster, i, &r);
            bool member = false;
            // When no row named the cluster, the probes are skipped and each slot counts as a
            // non-member, whatever its hash width. In a referenced cluster, a hash too narrow to
            // probe counts as a member.
            if (referenced)
                member = r.hash.width < BP_BLOCKLET_FILTER_MIN_HASH_WIDTH || is_member(f, s, r.hash.hash);
            // Compares only zero against non-zero. A member with count 0 is set to 1, a non-member
            // with count 2 is set to 0, and a member with count 2 keeps its 2. A second run with
            // the same bits therefore finds nothing to change.
            if (member == (r.reference_count != 0)) continue;
            bp_cluster_set_reference_count(cluster, log, statistics, i, member ? 1 : 0, nullptr);
            changed = true;
        }
        ml_mutex_unlock(s->mutex);
    }
    mutex_shared_unlock(f->lock, ML_LOCK_SHARED);
    return changed;
}

namespace {
// Adapts the typed call to the callback form, in which the filter travels as an untyped pointer.
bool apply_for_liberation(void *filter, bp_cluster_t *cluster, bp_statistics_t *statistics, ml_log *log) {
    return bp_blocklet_filter_apply_to_cluster(static_cast<bp_blocklet_filter_t *>(filter), cluster, statistics, log);
}
}  // namespace

bp_cluster_liberation_filter_t bp_blocklet_filter_for_liberation(bp_blocklet_filter_t *f) {
    bp_blocklet_filter_check(f);
    // The result carries the bare filter pointer, so the filter must outlive its use.
    return bp_cluster_liberation_filter_t{apply_for_liberation, f};
}

uint64_t bp_blocklet_filter_get_cluster_count(bp_blocklet_filter_t *f) {
    bp_blocklet_filter_check(f);
    mutex_shared_lock(f->lock, ML_LOCK_SHARED);
    // The table does not exist before the first build, which counts as no clusters.
    uint64_t n = f->clusters == nullptr ? 0 : hash_table_get_count(f->clusters);
    mutex_shared_unlock(f->lock, ML_LOCK_SHARED);
    return n;
}

int32_t bp_blocklet_filter_get_shard(bp_blocklet_filter_t *f, uint32_t cluster) {
    bp_blocklet_filter_check(f);
    mutex_shared_lock(f->lock, ML_LOCK_SHARED);
    Shard *s = shard_of(f, cluster);
    // The shard's index is its distance from the start of the array.
    int32_t shard = s == nullptr ? -1 : static_cast<int32_t>(s - f->shards);
    mutex_shared_unlock(f->lock, ML_LOCK_SHARED);
    return shard;
}

uint64_t bp_blocklet_filter_get_shard_bits(bp_blocklet_filter_t *f) {
    bp_blocklet_filter_check(f);
    return f->shard_bits;
}
