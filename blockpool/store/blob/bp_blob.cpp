// BLOB object (see the header file): the row window and its flushes and
// loads, the header store (new instance, in-place update, replacement under
// a new tag), offset lookups and the map of a non-linear BLOB, reference
// counts with tenure, and the lock protocol that reloads after another
// object's write. Callers' misuse is an assertion; anything read from a
// stored row that does not add up is error 6.
#include "blockpool/store/blob/bp_blob.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/store/blob/bp_blob_blocklet.h"
#include "blockpool/store/blob/bp_blob_bplus_tree.h"
#include "blockpool/store/blob/bp_blob_bplus_tree_iterator.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/blob/bp_blob_map.h"
#include "blockpool/store/blob/bp_blob_store.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"

namespace {

// Not ranked: a BLOB whose rows are read through a source BLOB holds both
// mutexes (the reading BLOB's first), and two BLOB objects have no rank
// between them.
constexpr uint32_t MUTEX_LEVEL = ML_MUTEX_NO_ORDER;
constexpr uint32_t STAT_DATA_BLOBS = 5;
constexpr uint32_t STAT_TENURE_BLOBS = 8;
constexpr uint32_t STAT_DATA_BLOBS_FULL_HASHES = 137;

ml_error_stack *corrupt(const char *text) { return ml_error_stack_create(BP_ERROR_CORRUPT, "%s", text); }

ml_error_stack *misuse(const char *text) {
    ML_FAIL("%s", text);
    return ml_error_stack_create(BP_ERROR_LOGIC, "%s", text);
}

bool refuse_deleted(const bp_blob_t *b) {
    if (!b->deleted) return false;
    ML_FAIL("BLOB is deleted.");
    return true;
}

void stat_add(bp_blob_t *b, ml_log *log, uint32_t counter, int64_t amount) {
    if (b->statistics != nullptr) bp_statistics_add(b->statistics, log, counter, amount);
}

bool non_linear(const bp_blob_t *b) { return bp_blob_header_test_flag(b->header, BP_BLOB_FLAG_NON_LINEAR); }
bool supports_non_linear(const bp_blob_t *b) {
    return bp_blob_header_test_flag(b->header, BP_BLOB_FLAG_SUPPORT_NON_LINEAR);
}
uint64_t window_count(const bp_blob_t *b) { return bp_blob_blocklet_list_get_count(b->window); }
uint64_t hash_width(const bp_blob_t *b) { return bp_blob_blocklet_list_get_hash_width(b->window); }

void initialise(bp_blob_t *b, const bp_settings_t *settings, bp_statistics_t *statistics,
                bp_blob_header_t *header) {
    b->magic1 = BP_BLOB_MAGIC1;
    b->magic2 = BP_BLOB_MAGIC2;
    b->settings = settings;
    b->statistics = statistics;
    b->header = header;
    uint64_t w = bp_blob_header_get_hash_width(header, settings);
    uint64_t buffer = uint64_t(bp_settings_get_integer(settings, BP_SETTINGS_BLOCKLET_BUFFER_SIZE));
    b->window_capacity = bp_blob_blocklet_window_capacity(w, UINT64_MAX, buffer);
    bool extended = bp_blob_header_test_flag(header, BP_BLOB_FLAG_SUPPORT_NON_LINEAR);
    b->window = bp_blob_blocklet_list_create(w, extended);
    bp_blob_blocklet_list_reserve(b->window, b->window_capacity);
    b->tag_length = bp_blob_header_get_tag_length(header);
    b->tag_copy = new uint8_t[b->tag_length > 0 ? b->tag_length : 1]();
    memcpy(b->tag_copy, bp_blob_header_get_tag(header), b->tag_length);
    b->map = bp_blob_map_create();
    ml_mutex_initialise(&b->mutex, "BLOB struct mutex", MUTEX_LEVEL);
    b->link_next = b->link_prev = b;
}

void remember_generation(bp_blob_t *b) {
    if (b->record != nullptr) b->generation = bp_blob_space_record_get_generation(b->record);
}
void bump_generation(bp_blob_t *b) {
    if (b->record != nullptr) b->generation = bp_blob_space_record_bump_generation(b->record);
}

void window_flushed(bp_blob_t *b) {
    b->window_first += window_count(b);
    bp_blob_blocklet_list_set_count(b->window, 0);
    b->blocklets_modified = 0;
}

// Mutex held. Stores the header: a new instance, an in-place update or a
// replacement under a changed tag.
ml_error_stack *store_header(bp_blob_t *b, bool no_commit, bool force, ml_log *log) {
    if (b->written && !b->header_modified && !force) return nullptr;
    uint32_t serial = bp_blob_header_get_serial_number(b->header);
    const uint8_t *tag = bp_blob_header_get_tag(b->header);
    bp_blob_space_record_t *fresh = nullptr;
    if (b->written && memcmp(tag, b->tag_copy, b->tag_length) == 0) {
        if (b->store == nullptr) return misuse("Attempt to update header for BLOB without a store.");
        ml_error_stack *e = bp_blob_store_update_header(b->store, b->header, no_commit, log);
        if (e != nullptr) return e;
        b->unsaved_change = no_commit ? 1 : 0;
    } else if (b->written) {
        if (b->store == nullptr) return misuse("Attempt to update header for BLOB without a store.");
        b->unsaved_change = 0;
        if (b->space != nullptr) fresh = bp_blob_space_take_reference(b->space, tag);
        ml_error_stack *e = bp_blob_store_replace_header(b->store, b->header, log);
        if (e != nullptr) {
            if (fresh != nullptr) bp_blob_space_drop_reference(b->space, fresh, tag);
            return e;
        }
        if (b->record != nullptr) bp_blob_space_drop_reference(b->space, b->record, b->tag_copy);
        b->record = nullptr;
    } else {
        if (b->store != nullptr) return misuse("Attempt to recreate BLOB store.");
        if (b->record != nullptr) return misuse("BLOB tag has a record, but not written to disk yet.");
        b->unsaved_change = 0;
        if (b->space != nullptr) fresh = bp_blob_space_take_reference(b->space, tag);
        bp_blob_store_t *store = nullptr;
        ml_error_stack *e = bp_blob_bplus_tree_create_blob(b->tree, b->header, b->window, log, &store);
        if (e != nullptr) {
            if (fresh != nullptr) bp_blob_space_drop_reference(b->space, fresh, tag);
            return e;
        }
        b->store = store;
        // The object names its instance by the serial the sub-tree gave it.
        serial = store->header->serial_number;
        window_flushed(b);
        stat_add(b, log, STAT_DATA_BLOBS, 1);
        if (bp_blob_header_test_flag(b->header, BP_BLOB_FLAG_FULL_HASH))
            stat_add(b, log, STAT_DATA_BLOBS_FULL_HASHES, 1);
    }
    if (fresh != nullptr) {
        memcpy(b->tag_copy, tag, b->tag_length);
        b->record = fresh;
    }
    b->written = 1;
    b->header_modified = 0;
    bp_blob_header_clear_modified(b->header);
    b->header->serial_number = serial;
    return nullptr;
}

// Mutex held.
ml_error_stack *flush_blocklets(bp_blob_t *b, ml_log *log) {
    if (!b->blocklets_modified) return nullptr;
    if (!b->written) {
        std::vector<uint8_t> tag(bp_blob_header_get_tag(b->header), bp_blob_header_get_tag(b->header) + b->tag_length);
        bool partial = bp_blob_header_test_flag(b->header, BP_BLOB_FLAG_PARTIAL);
        if (partial) {
            std::vector<uint8_t> zero(b->tag_length, 0);
            bp_blob_header_set_tag(b->header, zero.data());
        }
        ml_error_stack *e = store_header(b, false, false, log);
        if (partial) {
            bp_blob_header_set_tag(b->header, tag.data());
            if (e == nullptr && memcmp(tag.data(), b->tag_copy, b->tag_length) != 0) b->header_modified = 1;
        }
        if (e != nullptr) return e;
    }
    if (b->blocklets_modified) {
        if (b->store == nullptr) return misuse("Attempt to write blocklets of a BLOB without a store.");
        ml_error_stack *e = bp_blob_store_write_blocklets(b->store, b->window_first, b->window, log);
        if (e != nullptr) return e;
        window_flushed(b);
    }
    return nullptr;
}

// Mutex held: loads the window that holds stored row n.
ml_error_stack *read_blocklets(bp_blob_t *b, uint64_t n, ml_log *log) {
    if (n >= b->window_first && n < b->window_first + window_count(b)) return nullptr;
    if (b->blocklets_modified) {
        ml_error_stack *e = flush_blocklets(b, log);
        if (e != nullptr) return e;
        if (b->written) bump_generation(b);
        if (b->blocklets_modified) return misuse("Modified blocklets should be flushed first.");
        if (n >= b->window_first && n < b->window_first + window_count(b)) return nullptr;
    }
    uint64_t first = 0;
    bp_blob_blocklet_list_set_count(b->window, 0);
    ml_error_stack *e = nullptr;
    if (b->store != nullptr) {
        e = bp_blob_store_read_blocklets(b->store, n, &first, log, b->window);
    } else if (b->row_source != nullptr) {
        e = b->row_source(b->row_source_context, n, &first, log, b->window);
    } else {
        return ml_error_stack_create(BP_ERROR_LOGIC, "Attempt to read blocklets from non-open BLOB.");
    }
    if (e != nullptr) {
        bp_blob_blocklet_list_set_count(b->window, 0);
        return e;
    }
    b->window_first = first;
    if (window_count(b) == 0 || n < first || n >= first + window_count(b)) {
        bp_blob_blocklet_list_set_count(b->window, 0);
        return corrupt("Attempt to read past the end of available BLOB blocklets.");
    }
    return nullptr;
}

// Mutex held: the row's offset and stored lengths of stored row n.
ml_error_stack *row_fields(bp_blob_t *b, uint64_t n, ml_log *log, uint64_t *offset, uint32_t *unfiltered) {
    ml_error_stack *e = read_blocklets(b, n, log);
    if (e != nullptr) return e;
    uint64_t i = n - b->window_first;
    *offset = bp_blob_blocklet_list_get_offset(b->window, i);
    if (unfiltered != nullptr) *unfiltered = bp_blob_blocklet_list_get_unfiltered_length(b->window, i);
    return nullptr;
}

ml_error_stack *build_map_locked(bp_blob_t *b, ml_log *log);

// Mutex held: the stored row of logical row n; *run (when given) is how many
// logical rows from n on are stored consecutively from there.
ml_error_stack *map_number_locked(bp_blob_t *b, uint64_t n, ml_log *log, uint64_t *stored, uint64_t *run = nullptr) {
    const uint64_t rows = bp_blob_header_get_blocklet_count(b->header);
    if (n >= rows) return misuse("Blocklet number out of bounds.");
    if (!non_linear(b)) {
        *stored = n;
        if (run != nullptr) *run = rows - n;
        return nullptr;
    }
    if (!bp_blob_map_is_complete(b->map)) {
        ml_error_stack *e = build_map_locked(b, log);
        if (e != nullptr) return e;
    }
    uint64_t consecutive = 0;
    *stored = bp_blob_map_number_run(b->map, n, &consecutive);
    if (run != nullptr) *run = consecutive != 0 ? consecutive : 1;
    return nullptr;
}

// Mutex held: bytes covered by stored row n.
ml_error_stack *stored_length(bp_blob_t *b, uint64_t n, ml_log *log, uint64_t *length) {
    uint64_t offset = 0;
    uint32_t unfiltered = 0;
    ml_error_stack *e = row_fields(b, n, log, &offset, &unfiltered);
    if (e != nullptr) return e;
    if (supports_non_linear(b)) {
        *length = unfiltered;
        return nullptr;
    }
    uint64_t end = bp_blob_header_get_length(b->header);
    if (n + 1 < bp_blob_header_get_blocklet_count(b->header)) {
        e = row_fields(b, n + 1, log, &end, nullptr);
        if (e != nullptr) return e;
    }
    if (end < offset) return corrupt("Bad offset fields.");
    if (end - offset > 0xFFFFFFFFull) return corrupt("Blocklet length too long.");
    *length = end - offset;
    return nullptr;
}

// Mutex held: covered length and offset of logical row n.
ml_error_stack *logical_row(bp_blob_t *b, uint64_t n, ml_log *log, uint64_t *offset, uint64_t *length) {
    uint64_t stored = 0;
    ml_error_stack *e = map_number_locked(b, n, log, &stored);
    if (e == nullptr) e = stored_length(b, stored, log, length);
    if (e == nullptr) e = row_fields(b, stored, log, offset, nullptr);
    return e;
}

ml_error_stack *build_map_locked(bp_blob_t *b, ml_log *log) {
    if (bp_blob_map_is_complete(b->map)) return misuse("Blob map has already been mapped.");
    bp_blob_map_clear(b->map);
    b->range_cached = 0;
    uint64_t count = bp_blob_header_get_blocklet_count(b->header);
    if (count == 0) {
        bp_blob_map_add_range(b->map, 0, 0, 0, 0);
        bp_blob_map_complete(b->map);
        return nullptr;
    }
    // Ranges of consecutive touching rows, checked for overlaps in offset
    // order and added in that order, so that stored rows can never reach
    // the map's own overlap assertion.
    std::vector<bp_blob_map_range_t> ranges;
    uint64_t first = 0, start = 0, end = 0;
    ml_error_stack *e = nullptr;
    for (uint64_t n = 0; n < count; n++) {
        uint64_t offset = 0, length = 0;
        e = row_fields(b, n, log, &offset, nullptr);
        if (e == nullptr) e = stored_length(b, n, log, &length);
        if (e != nullptr) break;
        if (offset + length < offset) {
            e = corrupt("Blocklet length too long.");
            break;
        }
        if (n == 0) {
            start = offset;
            end = offset + length;
        } else if (offset == end) {
            end += length;
        } else {
            ranges.push_back({first, n - 1, 0, start, end - start});
            first = n;
            start = offset;
            end = offset + length;
        }
    }
    if (e != nullptr) return e;
    ranges.push_back({first, count - 1, 0, start, end - start});
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const bp_blob_map_range_t &x, const bp_blob_map_range_t &y) { return x.offset < y.offset; });
    uint64_t covered = 0;
    for (const bp_blob_map_range_t &r : ranges) {
        if (r.length == 0) continue;
        if (r.offset < covered) return corrupt("Overlaps are not supported.");
        covered = r.offset + r.length;
    }
    for (const bp_blob_map_range_t &r : ranges) bp_blob_map_add_range(b->map, r.first, r.last, r.offset, r.length);
    bp_blob_map_complete(b->map);
    return nullptr;
}

// Mutex held: room for one more row, flushing a full window.
ml_error_stack *make_room(bp_blob_t *b, ml_log *log) {
    if (!b->blocklets_modified) {
        b->window_first = bp_blob_header_get_blocklet_count(b->header);
        bp_blob_blocklet_list_set_count(b->window, 0);
    }
    if (window_count(b) < b->window_capacity) return nullptr;
    ml_error_stack *e = flush_blocklets(b, log);
    if (e != nullptr) return e;
    if (b->written) bump_generation(b);
    return nullptr;
}

void appended(bp_blob_t *b) {
    b->header_modified = 1;
    b->blocklets_modified = 1;
    b->unsaved_change = 1;
}

// Mutex held: the space lock of the record, reloading after another
// object's write. Releases the mutex while waiting.
ml_error_stack *reload_locked(bp_blob_t *b, ml_log *log);

const char *lock_name(uint32_t type) { return bp_blob_lock_type_name(type); }

}  // namespace

void bp_blob_check(const bp_blob_t *b) {
    if (b == nullptr) ML_FAIL("BLOB is NULL.");
    else if (b->magic1 != BP_BLOB_MAGIC1) ML_FAIL("BLOB mag1.");
    else if (b->magic2 != BP_BLOB_MAGIC2) ML_FAIL("BLOB mag2.");
}

bp_blob_t *bp_blob_create_new(const bp_settings_t *settings, bp_statistics_t *statistics, ml_log *log,
                              bp_blob_space_t *space, bp_blob_bplus_tree_t *tree, uint64_t hash_width,
                              bool support_non_linear) {
    bp_blob_header_t *h = bp_blob_header_create(settings);
    bool full = hash_width > 8 ||
                (hash_width == 0 && bp_settings_get_integer(settings, BP_SETTINGS_BLOB_STORES_FULL_HASH) == 1);
    if (full) bp_blob_header_set_flag(log, h, BP_BLOB_FLAG_FULL_HASH, true);
    if (support_non_linear) bp_blob_header_set_flag(log, h, BP_BLOB_FLAG_SUPPORT_NON_LINEAR, true);
    bp_blob_header_set_flag(log, h, BP_BLOB_FLAG_PARTIAL, true);
    auto *b = new bp_blob_t();
    initialise(b, settings, statistics, h);
    b->space = space;
    b->tree = tree;
    return b;
}

bp_blob_t *bp_blob_open(const bp_settings_t *settings, bp_statistics_t *statistics, bp_blob_space_t *space,
                        bp_blob_space_record_t *record, bp_blob_lock_type lock_type, bp_blob_bplus_tree_t *tree,
                        bp_blob_header_t *header, bp_blob_store_t *store) {
    const char *missing = tree == nullptr     ? "NULL BLOB B+ tree object."
                          : space == nullptr  ? "NULL BLOB space object."
                          : record == nullptr ? "NULL BLOB record."
                          : header == nullptr ? "NULL BLOB BLOB header."
                          : store == nullptr  ? "NULL BLOB store object."
                                              : nullptr;
    if (missing != nullptr) {
        ML_FAIL("%s", missing);
        return nullptr;
    }
    auto *b = new bp_blob_t();
    initialise(b, settings, statistics, header);
    b->space = space;
    b->tree = tree;
    b->record = record;
    b->lock_type = lock_type;
    b->store = store;
    b->written = 1;
    b->generation = bp_blob_space_record_get_generation(record);
    return b;
}

bp_blob_t *bp_blob_open_rows(const bp_settings_t *settings, bp_blob_header_t *header, bp_blob_row_source_fn source,
                             void *context) {
    auto *b = new bp_blob_t();
    initialise(b, settings, nullptr, header);
    b->written = 1;
    b->row_source = source;
    b->row_source_context = context;
    return b;
}

void bp_blob_destroy(bp_blob_t *b, ml_log *) {
    if (b == nullptr) return;
    bp_blob_check(b);
    bp_blob_map_destroy(b->map);
    if (b->record != nullptr) {
        if (b->lock_type != BP_BLOB_LOCK_UNLOCKED)
            bp_blob_space_unlock(b->space, b->record, b->tag_copy, bp_blob_lock_type(b->lock_type));
        bp_blob_space_drop_reference(b->space, b->record, b->tag_copy);
    }
    delete[] b->tag_copy;
    bp_blob_header_destroy(b->header);
    if (b->store != nullptr) bp_blob_store_destroy(b->store);
    bp_blob_blocklet_list_destroy(b->window);
    ml_mutex_finalise(&b->mutex);
    b->magic1 = BP_BLOB_DEAD1;
    b->magic2 = BP_BLOB_DEAD2;
    delete b;
}

ml_error_stack *bp_blob_append_blocklet(bp_blob_t *b, ml_log *log, uint64_t offset, uint32_t cluster,
                                        uint32_t pattern, const void *hash, uint64_t hash_length, uint32_t length,
                                        uint32_t unfiltered_length, uint32_t flags) {
    bp_blob_check(b);
    ml_mutex_hold hold(&b->mutex);
    if (refuse_deleted(b)) return ml_error_stack_create(BP_ERROR_LOGIC, "BLOB is deleted.");
    if (hash_length < hash_width(b)) return misuse("Blocklet hash width is incompatible.");
    ml_error_stack *e = make_room(b, log);
    if (e != nullptr) return e;
    uint64_t number = bp_blob_header_get_blocklet_count(b->header);
    bp_blob_blocklet_list_append(b->window, offset, hash, hash_width(b), cluster, pattern, length, unfiltered_length,
                                 flags);
    b->range_cached = 0;
    bp_blob_map_add_blocklet(b->map, number, offset, unfiltered_length);
    bp_blob_header_append_blocklet(b->header, offset, flags, length, unfiltered_length);
    appended(b);
    return nullptr;
}

ml_error_stack *bp_blob_append_blocklet_list(bp_blob_t *b, const bp_blob_blocklet_list_t *list, ml_log *log) {
    bp_blob_check(b);
    ml_mutex_hold hold(&b->mutex);
    if (refuse_deleted(b)) return ml_error_stack_create(BP_ERROR_LOGIC, "BLOB is deleted.");
    uint64_t total = bp_blob_blocklet_list_get_count(list);
    bool extended = bp_blob_blocklet_list_is_extended(list);
    for (uint64_t done = 0; done < total;) {
        ml_error_stack *e = make_room(b, log);
        if (e != nullptr) return e;
        uint64_t batch = b->window_capacity - window_count(b);
        if (batch > total - done) batch = total - done;
        bp_blob_blocklet_list_append_range(b->window, list, done, batch);
        for (uint64_t i = done; i < done + batch; i++) {
            uint32_t unfiltered = extended ? bp_blob_blocklet_list_get_unfiltered_length(list, i) : 0;
            bp_blob_blocklet_t *r = bp_blob_blocklet_list_new_blocklet(list);
            bp_blob_blocklet_list_get(list, i, r);
            bp_blob_header_append_blocklet(b->header, bp_blob_blocklet_get_offset(r), bp_blob_blocklet_get_flags(r),
                                           bp_blob_blocklet_get_length(r), unfiltered);
            bp_blob_blocklet_destroy(r);
        }
        done += batch;
        appended(b);
    }
    return nullptr;
}

ml_error_stack *bp_blob_append_from_blob(bp_blob_t *d, bp_blob_t *s, uint64_t first, uint64_t count,
                                         ml_log *log) {
    bp_blob_check(d);
    bp_blob_check(s);
    while (count > 0) {
        bp_blob_blocklet_list_t *temporary = nullptr;
        {
            ml_mutex_hold hold(&s->mutex);
            if (s->deleted) return misuse("Source BLOB is deleted.");
            uint64_t stored = 0, run = 0;
            ml_error_stack *e = map_number_locked(s, first, log, &stored, &run);
            if (e == nullptr) e = read_blocklets(s, stored, log);
            if (e != nullptr) return e;
            uint64_t in_window = s->window_first + window_count(s) - stored;
            uint64_t batch = std::min({count, in_window, run});
            temporary = bp_blob_blocklet_list_create(hash_width(d), supports_non_linear(d));
            bp_blob_blocklet_t *r = bp_blob_blocklet_list_new_blocklet(s->window);
            bool extended = bp_blob_blocklet_list_is_extended(s->window);
            for (uint64_t i = 0; i < batch; i++) {
                uint64_t k = stored - s->window_first + i;
                bp_blob_blocklet_list_get(s->window, k, r);
                uint8_t hash[64] = {};
                uint64_t w = bp_blob_blocklet_get_hash_width(r);
                bp_blob_blocklet_get_hash(r, hash, w < sizeof(hash) ? w : sizeof(hash));
                bp_blob_blocklet_list_append(temporary, bp_blob_blocklet_get_offset(r), hash, hash_width(d),
                                             bp_blob_blocklet_get_cluster(r), bp_blob_blocklet_get_pattern(r),
                                             bp_blob_blocklet_get_length(r),
                                             extended ? bp_blob_blocklet_get_unfiltered_length(r) : 0,
                                             bp_blob_blocklet_get_flags(r));
            }
            bp_blob_blocklet_destroy(r);
        }
        uint64_t batch = bp_blob_blocklet_list_get_count(temporary);
        ml_error_stack *e = nullptr;
        {
            ml_mutex_hold hold(&d->mutex);
            if (d->deleted) {
                bp_blob_blocklet_list_destroy(temporary);
                return misuse("Destination BLOB is deleted.");
            }
            bp_blob_blocklet_t *r = bp_blob_blocklet_list_new_blocklet(temporary);
            bool extended = bp_blob_blocklet_list_is_extended(temporary);
            for (uint64_t i = 0; i < batch && e == nullptr; i++) {
                e = make_room(d, log);
                if (e != nullptr) break;
                bp_blob_blocklet_list_append_range(d->window, temporary, i, 1);
                bp_blob_blocklet_list_get(temporary, i, r);
                bp_blob_header_append_blocklet(d->header, bp_blob_blocklet_get_offset(r), bp_blob_blocklet_get_flags(r),
                                               bp_blob_blocklet_get_length(r),
                                               extended ? bp_blob_blocklet_get_unfiltered_length(r) : 0);
                appended(d);
            }
            bp_blob_blocklet_destroy(r);
        }
        bp_blob_blocklet_list_destroy(temporary);
        if (e != nullptr) return e;
        first += batch;
        count -= batch;
    }
    return nullptr;
}

ml_error_stack *bp_blob_get_blocklet(bp_blob_t *b, uint64_t n, ml_log *log, bp_blob_blocklet_t *record) {
    bp_blob_check(b);
    if (record == nullptr) return misuse("Blocklet pointer is NULL.");
    ml_mutex_hold hold(&b->mutex);
    if (refuse_deleted(b)) return ml_error_stack_create(BP_ERROR_LOGIC, "BLOB is deleted.");
    uint64_t stored = 0;
    ml_error_stack *e = map_number_locked(b, n, log, &stored);
    if (e == nullptr) e = read_blocklets(b, stored, log);
    if (e != nullptr) {
        bp_blob_blocklet_set_empty(record);
        return e;
    }
    bp_blob_blocklet_list_get(b->window, stored - b->window_first, record);
    return nullptr;
}

ml_error_stack *bp_blob_copy_blocklets(bp_blob_t *b, uint64_t first, uint64_t count, ml_log *log,
                                       bp_blob_blocklet_list_t *list) {
    bp_blob_check(b);
    ml_mutex_hold hold(&b->mutex);
    if (refuse_deleted(b)) return ml_error_stack_create(BP_ERROR_LOGIC, "BLOB is deleted.");
    while (count > 0) {
        uint64_t stored = 0, run = 0;
        ml_error_stack *e = map_number_locked(b, first, log, &stored, &run);
        if (e == nullptr) e = read_blocklets(b, stored, log);
        if (e != nullptr) return e;
        // A batch ends with the window and with the run of consecutively
        // stored rows (a non-linear BLOB's rows are stored out of order).
        uint64_t in_window = b->window_first + window_count(b) - stored;
        uint64_t batch = std::min({count, in_window, run});
        bp_blob_blocklet_list_append_range(list, b->window, stored - b->window_first, batch);
        first += batch;
        count -= batch;
    }
    return nullptr;
}

ml_error_stack *bp_blob_get_blocklet_list(bp_blob_t *b, ml_log *log, bp_blob_blocklet_list_t **out) {
    bp_blob_check(b);
    if (out == nullptr) return misuse("Output container required.");
    if (*out != nullptr) return misuse("NULL output container required.");
    bp_blob_blocklet_list_t *list = bp_blob_new_blocklet_list(b);
    ml_error_stack *e = bp_blob_copy_blocklets(b, 0, bp_blob_get_blocklet_count(b), log, list);
    if (e != nullptr) {
        bp_blob_blocklet_list_destroy(list);
        return e;
    }
    *out = list;
    return nullptr;
}

bp_blob_blocklet_t *bp_blob_new_blocklet(bp_blob_t *b) {
    bp_blob_check(b);
    ml_mutex_hold hold(&b->mutex);
    return bp_blob_blocklet_list_new_blocklet(b->window);
}

bp_blob_blocklet_list_t *bp_blob_new_blocklet_list(bp_blob_t *b) {
    bp_blob_check(b);
    ml_mutex_hold hold(&b->mutex);
    return bp_blob_blocklet_list_create(hash_width(b), bp_blob_blocklet_list_is_extended(b->window));
}

ml_error_stack *bp_blob_get_blocklet_length(bp_blob_t *b, uint64_t n, ml_log *log, uint64_t *length) {
    bp_blob_check(b);
    ml_mutex_hold hold(&b->mutex);
    if (refuse_deleted(b)) return ml_error_stack_create(BP_ERROR_LOGIC, "BLOB is deleted.");
    uint64_t offset = 0;
    return logical_row(b, n, log, &offset, length);
}

ml_error_stack *bp_blob_map_number(bp_blob_t *b, uint64_t n, ml_log *log, uint64_t *stored) {
    bp_blob_check(b);
    ml_mutex_hold hold(&b->mutex);
    return map_number_locked(b, n, log, stored);
}

ml_error_stack *bp_blob_offset_to_blocklet(bp_blob_t *b, uint64_t offset, ml_log *log, uint64_t *number,
                                           uint64_t *within) {
    bp_blob_check(b);
    ml_mutex_hold hold(&b->mutex);
    if (refuse_deleted(b)) return ml_error_stack_create(BP_ERROR_LOGIC, "BLOB is deleted.");
    if (offset > bp_blob_header_get_length(b->header)) return misuse("Offset not in BLOB.");
    uint64_t count = bp_blob_header_get_blocklet_count(b->header);
    uint64_t n = b->lookup_row;
    if (offset < b->lookup_offset || n > count) n = 0;
    for (; n < count; n++) {
        uint64_t o = 0, l = 0;
        ml_error_stack *e = logical_row(b, n, log, &o, &l);
        if (e != nullptr) return e;
        if (offset < o) return corrupt("Requested offset is in a hole.");
        if ((l > 0 && offset - o < l) || (l == 0 && o == offset)) {
            *number = n;
            *within = offset - o;
            b->lookup_row = n;
            b->lookup_offset = o;
            return nullptr;
        }
    }
    if (offset != bp_blob_header_get_length(b->header)) return corrupt("Offset not in BLOB [2].");
    *number = count;
    *within = 0;
    b->lookup_row = 0;
    b->lookup_offset = 0;
    return nullptr;
}

ml_error_stack *bp_blob_blocklet_at_offset(bp_blob_t *b, uint64_t offset, uint64_t occurrence, ml_log *log,
                                           bool *more, bp_blob_blocklet_t *record) {
    bp_blob_check(b);
    ml_mutex_hold hold(&b->mutex);
    *more = false;
    if (!supports_non_linear(b)) return misuse("Only non linear blobs are supported by this function.");
    if (occurrence == 0) return misuse("Blocklet at offset must be greater than 0.");
    if (occurrence > 1 && offset != b->lookup_offset)
        return misuse("Out of order blocklet at offset request not supported [1].");
    if (occurrence > 1 && occurrence != b->matches_at_offset + 1)
        return misuse("Out of order blocklet at offset request not supported [2].");
    if (!bp_blob_map_is_complete(b->map)) {
        ml_error_stack *e = build_map_locked(b, log);
        if (e != nullptr) {
            bp_blob_blocklet_set_empty(record);
            return e;
        }
    }
    bool cached = b->range_cached && ((offset >= b->range_start && offset < b->range_end) ||
                                      (b->range_start == b->range_end && offset == b->range_start));
    if (!cached) {
        uint64_t cursor = b->map_cursor < bp_blob_map_get_count(b->map) ? b->map_cursor : 0;
        if (!bp_blob_map_find_range(b->map, offset, &b->range_start, &b->range_end, &b->range_first, &b->range_last,
                                    &cursor)) {
            b->range_cached = 0;
            bp_blob_blocklet_set_empty(record);
            ML_FAIL("Offset not found. Offset %lu.", (unsigned long)offset);
            return ml_error_stack_create(BP_ERROR_LOGIC, "Offset not found. Offset %lu.", (unsigned long)offset);
        }
        b->map_cursor = cursor;
        b->range_cached = 1;
        b->lookup_row = b->range_first;
    }
    // Continue after the row returned last for a further occurrence, else
    // from the range's first row (or the last answer when it lies before).
    uint64_t n = b->range_first;
    if (occurrence > 1) {
        n = b->lookup_row + 1;
    } else if (cached && b->lookup_row >= b->range_first && b->lookup_row <= b->range_last) {
        uint64_t o = 0;
        ml_error_stack *e = row_fields(b, b->lookup_row, log, &o, nullptr);
        if (e != nullptr) return e;
        if (o <= offset) n = b->lookup_row;
    }
    for (; n <= b->range_last; n++) {
        uint64_t o = 0, l = 0;
        ml_error_stack *e = row_fields(b, n, log, &o, nullptr);
        if (e == nullptr) e = stored_length(b, n, log, &l);
        if (e != nullptr) {
            bp_blob_blocklet_set_empty(record);
            return e;
        }
        if (o > offset) break;
        if ((l > 0 && offset - o < l) || (l == 0 && o == offset)) {
            bp_blob_blocklet_list_get(b->window, n - b->window_first, record);
            b->lookup_row = n;
            b->lookup_offset = offset;
            b->matches_at_offset = occurrence;
            *more = l == 0 && b->range_last > b->range_first;
            return nullptr;
        }
    }
    bp_blob_blocklet_set_empty(record);
    b->lookup_offset = offset;
    b->matches_at_offset = occurrence;
    return nullptr;
}

ml_error_stack *bp_blob_find_metadata_run(bp_blob_t *b, uint64_t n, ml_log *log, uint64_t *first,
                                          uint64_t *count) {
    bp_blob_check(b);
    ml_mutex_hold hold(&b->mutex);
    *first = 0;
    *count = 0;
    if (!bp_blob_header_test_flag(b->header, BP_BLOB_FLAG_FILTERED)) return nullptr;
    uint64_t total = bp_blob_header_get_blocklet_count(b->header);
    if (total == 0) return nullptr;
    if (n >= total) n = total - 1;
    bool in_run = false;
    uint64_t end = 0;
    for (uint64_t k = n + 1; k-- > 0;) {
        uint64_t stored = 0;
        ml_error_stack *e = map_number_locked(b, k, log, &stored);
        if (e == nullptr) e = read_blocklets(b, stored, log);
        if (e != nullptr) return e;
        uint32_t flags = 0;
        {
            bp_blob_blocklet_t *r = bp_blob_blocklet_list_new_blocklet(b->window);
            bp_blob_blocklet_list_get(b->window, stored - b->window_first, r);
            flags = bp_blob_blocklet_get_flags(r);
            bp_blob_blocklet_destroy(r);
        }
        bool metadata = (flags & BP_BLOB_ROW_METADATA) != 0;
        if (metadata && !in_run) {
            in_run = true;
            end = k;
        } else if (!metadata && in_run) {
            *first = k + 1;
            *count = end - k;
            return nullptr;
        }
        if (k == 0 && in_run) {
            *first = 0;
            *count = end + 1;
        }
    }
    return nullptr;
}

bool bp_blob_can_write_at(bp_blob_t *b, uint64_t offset, uint64_t length) {
    bp_blob_check(b);
    ml_mutex_hold hold(&b->mutex);
    return !bp_blob_map_overlaps(b->map, offset, length);
}

bool bp_blob_find_hole(bp_blob_t *b, uint64_t offset, uint64_t *start, uint64_t *length) {
    bp_blob_check(b);
    ml_mutex_hold hold(&b->mutex);
    return bp_blob_map_find_hole(b->map, offset, start, length);
}

bool bp_blob_contains_offset(bp_blob_t *b, uint64_t offset) {
    bp_blob_check(b);
    ml_mutex_hold hold(&b->mutex);
    return bp_blob_map_contains(b->map, offset);
}

ml_error_stack *bp_blob_build_map(bp_blob_t *b, ml_log *log) {
    bp_blob_check(b);
    ml_mutex_hold hold(&b->mutex);
    return build_map_locked(b, log);
}

#define BLOB_GETTER(type, name, expression) \
    type name(bp_blob_t *b) {               \
        bp_blob_check(b);                   \
        ml_mutex_hold hold(&b->mutex);                       \
        return expression;                  \
    }
BLOB_GETTER(uint64_t, bp_blob_get_blocklet_count, bp_blob_header_get_blocklet_count(b->header))
BLOB_GETTER(uint64_t, bp_blob_get_metadata_blocklet_count, bp_blob_header_get_metadata_blocklet_count(b->header))
BLOB_GETTER(uint64_t, bp_blob_get_length, bp_blob_header_get_length(b->header))
BLOB_GETTER(uint64_t, bp_blob_get_metadata_length, bp_blob_header_get_metadata_length(b->header))
BLOB_GETTER(uint32_t, bp_blob_get_flags, bp_blob_header_get_flags(b->header))
BLOB_GETTER(uint32_t, bp_blob_get_serial_number, bp_blob_header_get_serial_number(b->header))
BLOB_GETTER(uint64_t, bp_blob_get_sequence_number, bp_blob_header_get_sequence_number(b->header))
BLOB_GETTER(uint64_t, bp_blob_get_non_linear_segment_count, bp_blob_header_get_non_linear_segments(b->header))
BLOB_GETTER(uint32_t, bp_blob_get_unique_cluster_count, bp_blob_header_get_unique_clusters(b->header))
BLOB_GETTER(uint32_t, bp_blob_get_lowest_cluster, bp_blob_header_get_lowest_cluster(b->header))
BLOB_GETTER(uint32_t, bp_blob_get_highest_cluster, bp_blob_header_get_highest_cluster(b->header))
BLOB_GETTER(uint64_t, bp_blob_get_tag_length, bp_blob_header_get_tag_length(b->header))
BLOB_GETTER(uint64_t, bp_blob_get_hash_width, hash_width(b))
BLOB_GETTER(uint32_t, bp_blob_get_blob_reference_count, bp_blob_header_get_blob_references(b->header))
BLOB_GETTER(uint32_t, bp_blob_get_blocklet_reference_count, bp_blob_header_get_blocklet_references(b->header))
BLOB_GETTER(uint32_t, bp_blob_get_lock_type, b->lock_type)
BLOB_GETTER(uint64_t, bp_blob_get_disk_address,
            b->store != nullptr ? bp_blob_store_get_disk_address(b->store) : UINT64_MAX)
BLOB_GETTER(uint32_t, bp_blob_get_sub_tree_id, b->tree != nullptr ? bp_blob_bplus_tree_get_id(b->tree) : 0)
BLOB_GETTER(bool, bp_blob_sub_tree_is_corrupt, b->tree != nullptr && bp_blob_bplus_tree_is_corrupt(b->tree))
#undef BLOB_GETTER

bool bp_blob_test_flag(bp_blob_t *b, uint32_t flag) {
    bp_blob_check(b);
    ml_mutex_hold hold(&b->mutex);
    return (bp_blob_header_get_flags(b->header) & flag) != 0;
}

void bp_blob_get_tag(bp_blob_t *b, uint8_t *tag) {
    bp_blob_check(b);
    ml_mutex_hold hold(&b->mutex);
    memcpy(tag, bp_blob_header_get_tag(b->header), bp_blob_header_get_tag_length(b->header));
}

uint64_t bp_blob_get_tag_prefix(bp_blob_t *b) {
    bp_blob_check(b);
    ml_mutex_hold hold(&b->mutex);
    const uint8_t *t = bp_blob_header_get_tag(b->header);
    uint64_t n = bp_blob_header_get_tag_length(b->header), v = 0;
    for (uint64_t i = 0; i < 8; i++) v = (v << 8) | (i < n ? t[i] : 0);
    return v;
}

void bp_blob_format_flags(bp_blob_t *b, rope *out) {
    bp_blob_check(b);
    ml_mutex_hold hold(&b->mutex);
    bp_blob_header_format_flags(bp_blob_header_get_flags(b->header), out);
}

void bp_blob_set_flag(bp_blob_t *b, ml_log *log, uint32_t flag, bool on) {
    bp_blob_check(b);
    ml_mutex_hold hold(&b->mutex);
    if (((bp_blob_header_get_flags(b->header) & flag) != 0) == on) return;
    bp_blob_header_set_flag(log, b->header, bp_blob_flag(flag), on);
    b->header_modified = 1;
    b->unsaved_change = 1;
}

void bp_blob_take_back_flag(bp_blob_t *b, uint32_t flag, bool on) {
    bp_blob_check(b);
    ml_mutex_hold hold(&b->mutex);
    if (((bp_blob_header_get_flags(b->header) & flag) != 0) != on)
        bp_blob_header_set_flag(nullptr, b->header, bp_blob_flag(flag), on);
    b->unsaved_change = 0;
}

void bp_blob_set_cluster_range(bp_blob_t *b, ml_log *log, uint32_t unique, uint32_t lowest, uint32_t highest) {
    bp_blob_check(b);
    ml_mutex_hold hold(&b->mutex);
    if (bp_blob_header_get_unique_clusters(b->header) != unique ||
        bp_blob_header_get_lowest_cluster(b->header) != lowest ||
        bp_blob_header_get_highest_cluster(b->header) != highest) {
        bp_blob_header_set_cluster_range(b->header, unique, lowest, highest);
        b->header_modified = 1;
        b->unsaved_change = 1;
    }
    if (b->statistics != nullptr)
        bp_statistics_add_fragmentation(b->statistics, log, bp_blob_header_get_length(b->header),
                                        bp_blob_header_get_unique_clusters(b->header));
    if (!bp_blob_header_test_flag(b->header, BP_BLOB_FLAG_NEW_STATS)) {
        bp_blob_header_set_flag(log, b->header, BP_BLOB_FLAG_NEW_STATS, true);
        b->header_modified = 1;
        b->unsaved_change = 1;
    }
}

void bp_blob_set_tag(bp_blob_t *b, const uint8_t *tag) {
    bp_blob_check(b);
    ml_mutex_hold hold(&b->mutex);
    bp_blob_header_set_tag(b->header, tag);
    b->header_modified = 1;
    b->unsaved_change = 1;
}

void bp_blob_assign_sequence_number(bp_blob_t *b, bp_states_t *states) {
    bp_blob_check(b);
    ml_mutex_hold hold(&b->mutex);
    int64_t next = bp_states_get(states, BP_STATES_LAST_BLOB_SEQUENCE_NUMBER) + 1;
    if (next < 1) {
        ML_FAIL("Invalid BLOB sequence number detected.");
        return;
    }
    bp_states_set(states, BP_STATES_LAST_BLOB_SEQUENCE_NUMBER, next);
    bp_blob_header_set_sequence_number(b->header, uint64_t(next));
    b->header_modified = 1;
    b->unsaved_change = 1;
}

void bp_blob_next_sequence_tag(bp_blob_t *b, uint8_t *tag) {
    bp_blob_check(b);
    ml_mutex_hold hold(&b->mutex);
    bp_blob_bplus_tree_next_sequence_tag(b->tree, tag);
}

namespace {

uint32_t tenure(const bp_blob_t *b) {
    int64_t t = bp_settings_get_integer(b->settings, BP_SETTINGS_BLOB_TENURE_THRESHOLD);
    return t < 0 ? 0 : t > 0xFFFFFFFFll ? 0xFFFFFFFFu : uint32_t(t);
}

void store_counts(bp_blob_t *b, uint32_t blob_refs, uint32_t blocklet_refs) {
    bp_blob_header_set_reference_counts(b->header, blob_refs, blocklet_refs);
    b->header_modified = 1;
    b->unsaved_change = 1;
}

}  // namespace

void bp_blob_set_reference_counts(bp_blob_t *b, ml_log *log, uint32_t blob_refs, uint32_t blocklet_refs) {
    bp_blob_check(b);
    ml_mutex_hold hold(&b->mutex);
    if (refuse_deleted(b)) return;
    uint32_t t = tenure(b);
    uint32_t old_blob = bp_blob_header_get_blob_references(b->header);
    uint32_t old_blocklet = bp_blob_header_get_blocklet_references(b->header);
    if (old_blob < t && blob_refs >= t) stat_add(b, log, STAT_TENURE_BLOBS, 1);
    if (old_blob >= t && blob_refs < t) stat_add(b, log, STAT_TENURE_BLOBS, -1);
    if (old_blob != blob_refs || old_blocklet != blocklet_refs) store_counts(b, blob_refs, blocklet_refs);
}

void bp_blob_add_reference_counts(bp_blob_t *b, ml_log *log, uint32_t blob_amount, uint32_t blocklet_amount) {
    bp_blob_check(b);
    ml_mutex_hold hold(&b->mutex);
    if (refuse_deleted(b)) return;
    uint32_t t = tenure(b);
    auto add = [t](uint32_t old, uint32_t amount) {
        if (old >= t) return t;
        uint64_t sum = uint64_t(old) + amount;
        return sum >= t ? t : uint32_t(sum);
    };
    uint32_t old_blob = bp_blob_header_get_blob_references(b->header);
    uint32_t old_blocklet = bp_blob_header_get_blocklet_references(b->header);
    uint32_t new_blob = add(old_blob, blob_amount), new_blocklet = add(old_blocklet, blocklet_amount);
    if (old_blob < t && new_blob >= t) stat_add(b, log, STAT_TENURE_BLOBS, 1);
    if (new_blob != old_blob || new_blocklet != old_blocklet) store_counts(b, new_blob, new_blocklet);
}

void bp_blob_subtract_reference_counts(bp_blob_t *b, uint32_t blob_amount, uint32_t blocklet_amount) {
    bp_blob_check(b);
    ml_mutex_hold hold(&b->mutex);
    if (refuse_deleted(b)) return;
    uint32_t t = tenure(b);
    uint32_t old_blob = bp_blob_header_get_blob_references(b->header);
    uint32_t old_blocklet = bp_blob_header_get_blocklet_references(b->header);
    if (blob_amount > old_blob) {
        ML_FAIL("Attempting to set BLOB reference count to less than zero [1].");
        return;
    }
    if (blocklet_amount > old_blocklet) {
        ML_FAIL("Attempting to set BLOB reference count to less than zero [2].");
        return;
    }
    bool change = false;
    uint32_t new_blob = old_blob, new_blocklet = old_blocklet;
    if (old_blob < t && blob_amount > 0) {
        new_blob -= blob_amount;
        change = true;
    }
    if (old_blocklet < t && blocklet_amount > 0) {
        new_blocklet -= blocklet_amount;
        change = true;
    }
    if (change) store_counts(b, new_blob, new_blocklet);
}

ml_error_stack *bp_blob_write(bp_blob_t *b, ml_log *log) {
    bp_blob_check(b);
    ml_mutex_hold hold(&b->mutex);
    if (refuse_deleted(b)) return ml_error_stack_create(BP_ERROR_LOGIC, "BLOB is deleted.");
    b->unsaved_change = 0;
    if (b->written && !b->header_modified && !b->blocklets_modified) return nullptr;
    uint64_t start = 0, length = 0;
    if (!bp_blob_header_test_flag(b->header, BP_BLOB_FLAG_PARTIAL) &&
        !bp_blob_header_test_flag(b->header, BP_BLOB_FLAG_CANCELLED) &&
        bp_blob_map_find_hole(b->map, 0, &start, &length))
        return misuse("BLOB has holes.");
    ml_error_stack *e = flush_blocklets(b, log);
    if (e == nullptr) e = store_header(b, false, false, log);
    if (e == nullptr) e = bp_blob_bplus_tree_flush(b->tree, log, false);
    if (b->written) bump_generation(b);
    return e;
}

ml_error_stack *bp_blob_update_header(bp_blob_t *b, bool no_commit, bool force, ml_log *log) {
    bp_blob_check(b);
    ml_mutex_hold hold(&b->mutex);
    if (refuse_deleted(b)) return ml_error_stack_create(BP_ERROR_LOGIC, "BLOB is deleted.");
    if (!b->written) return misuse("Attempt to update header for BLOB which was never written.");
    if (b->blocklets_modified) return misuse("Attempt to update header for BLOB with modified blocklet list.");
    ml_error_stack *e = store_header(b, no_commit, force, log);
    if (e == nullptr && !no_commit) e = bp_blob_bplus_tree_flush(b->tree, log, false);
    bump_generation(b);
    return e;
}

ml_error_stack *bp_blob_delete_record(bp_blob_t *b, ml_log *log) {
    bp_blob_check(b);
    ml_mutex_hold hold(&b->mutex);
    if (refuse_deleted(b)) return ml_error_stack_create(BP_ERROR_LOGIC, "BLOB is deleted.");
    if (bp_blob_header_test_flag(b->header, BP_BLOB_FLAG_NEW_STATS) && b->statistics != nullptr)
        bp_statistics_remove_fragmentation(b->statistics, log, bp_blob_header_get_length(b->header),
                                           bp_blob_header_get_unique_clusters(b->header));
    ml_error_stack *e = nullptr;
    if (b->store != nullptr) {
        bool deleted = false;
        e = bp_blob_store_delete(b->store, log, &deleted);
        b->store = nullptr;
        if (e != nullptr && !b->written) {
            b->deleted = 1;
            return e;
        }
        if (e == nullptr) e = bp_blob_bplus_tree_flush(b->tree, log, false);
        if (b->written) bump_generation(b);
        if (e == nullptr) {
            stat_add(b, log, STAT_DATA_BLOBS, -1);
            if (bp_blob_header_test_flag(b->header, BP_BLOB_FLAG_FULL_HASH))
                stat_add(b, log, STAT_DATA_BLOBS_FULL_HASHES, -1);
        }
    }
    b->deleted = 1;
    return e;
}

namespace {

ml_error_stack *reload_locked(bp_blob_t *b, ml_log *log) {
    if (b->header == nullptr) return misuse("NULL BLOB header object.");
    if (!b->written) return misuse("Attempt to reload a BLOB that doesn't exist on disk.");
    bp_blob_bplus_tree_iterator_t *it = nullptr;
    ml_error_stack *e = bp_blob_bplus_tree_create_iterator(b->tree, BP_BLOB_ITERATE_ONE_KEY, false,
                                                           bp_blob_header_get_tag(b->header), log, &it);
    if (e != nullptr) return e;
    uint32_t serial = bp_blob_header_get_serial_number(b->header);
    bp_blob_store_t *found = nullptr;
    while (e == nullptr && !bp_blob_bplus_tree_iterator_is_at_end(it)) {
        if (bp_blob_bplus_tree_iterator_get_serial(it) == serial) {
            e = bp_blob_bplus_tree_iterator_open_store(it, log, &found);
            break;
        }
        e = bp_blob_bplus_tree_iterator_next(it, log);
    }
    bp_blob_bplus_tree_iterator_destroy(it);
    if (e != nullptr) return e;
    if (found == nullptr) return ml_error_stack_create(BP_ERROR_BLOB_NOT_FOUND, "BLOB has been deleted.");
    if (b->store != nullptr) bp_blob_store_destroy(b->store);
    b->store = found;
    bp_blob_header_t *h = bp_blob_store_copy_header(found);
    bp_blob_header_destroy(b->header);
    b->header = h;
    b->header_modified = 0;
    // The rows may have changed with the header: drop the window and map.
    bp_blob_blocklet_list_set_count(b->window, 0);
    b->window_first = 0;
    b->blocklets_modified = 0;
    bp_blob_map_clear(b->map);
    b->range_cached = 0;
    b->lookup_row = b->lookup_offset = b->matches_at_offset = 0;
    remember_generation(b);
    return nullptr;
}

}  // namespace

ml_error_stack *bp_blob_reload(bp_blob_t *b, ml_log *log) {
    bp_blob_check(b);
    ml_mutex_hold hold(&b->mutex);
    if (refuse_deleted(b)) return ml_error_stack_create(BP_ERROR_LOGIC, "BLOB is deleted.");
    return reload_locked(b, log);
}

namespace {

// Mutex held; answers the misuse text or NULL.
const char *lock_refusal(bp_blob_t *b, bp_blob_lock_type type, std::string *text) {
    if (b->lock_type != BP_BLOB_LOCK_UNLOCKED) {
        *text = std::string("BLOB is already locked for ") + lock_name(b->lock_type) + ".";
        return text->c_str();
    }
    if (type == BP_BLOB_LOCK_UNLOCKED) return "lock_type indicate to unlock the BLOB, use unlock function.";
    if (b->deleted) return "BLOB is deleted.";
    if (!b->written || b->record == nullptr) return "Locking a BLOB that is not written to disk yet.";
    return nullptr;
}

ml_error_stack *reload_if_changed(bp_blob_t *b, ml_log *log) {
    if (bp_blob_space_record_get_generation(b->record) == b->generation) return nullptr;
    return reload_locked(b, log);
}

}  // namespace

ml_error_stack *bp_blob_lock(bp_blob_t *b, ml_log *log, bp_blob_lock_type type) {
    bp_blob_check(b);
    ml_mutex_lock(&b->mutex);
    std::string text;
    if (const char *refusal = lock_refusal(b, type, &text)) {
        ml_mutex_unlock(&b->mutex);
        return misuse(refusal);
    }
    ml_mutex_unlock(&b->mutex);
    ml_error_stack *e = bp_blob_space_lock(b->space, b->record, b->tag_copy, type);
    if (e != nullptr) return e;
    ml_mutex_hold hold(&b->mutex);
    b->lock_type = type;
    e = reload_if_changed(b, log);
    if (e != nullptr) {
        bp_blob_space_unlock(b->space, b->record, b->tag_copy, type);
        b->lock_type = BP_BLOB_LOCK_UNLOCKED;
    }
    return e;
}

ml_error_stack *bp_blob_try_lock(bp_blob_t *b, ml_log *log, bp_blob_lock_type type, bool *locked) {
    bp_blob_check(b);
    if (locked == nullptr) return misuse("NULL p_is_locked.");
    *locked = false;
    ml_mutex_lock(&b->mutex);
    std::string text;
    if (const char *refusal = lock_refusal(b, type, &text)) {
        ml_mutex_unlock(&b->mutex);
        return misuse(refusal);
    }
    ml_mutex_unlock(&b->mutex);
    if (!bp_blob_space_try_lock(b->space, b->record, b->tag_copy, type)) return nullptr;
    ml_mutex_hold hold(&b->mutex);
    b->lock_type = type;
    ml_error_stack *e = reload_if_changed(b, log);
    if (e != nullptr) {
        bp_blob_space_unlock(b->space, b->record, b->tag_copy, type);
        b->lock_type = BP_BLOB_LOCK_UNLOCKED;
        return e;
    }
    *locked = true;
    return nullptr;
}

ml_error_stack *bp_blob_relock(bp_blob_t *b, ml_log *log, bp_blob_lock_type old_type, bp_blob_lock_type new_type) {
    bp_blob_check(b);
    ml_mutex_lock(&b->mutex);
    const char *refusal = nullptr;
    std::string text;
    if (b->lock_type != old_type) {
        text = std::string("Lock type mismatch, expected \"") + lock_name(old_type) + "\", got \"" +
               lock_name(b->lock_type) + "\".";
        refusal = text.c_str();
    } else if (old_type == BP_BLOB_LOCK_UNLOCKED) {
        refusal = "old_lock_type indicates BLOB is not locked.";
    } else if (new_type == BP_BLOB_LOCK_UNLOCKED) {
        refusal = "new_lock_type indicates to unlock the BLOB.";
    }
    if (refusal != nullptr) {
        ml_mutex_unlock(&b->mutex);
        return misuse(refusal);
    }
    b->lock_type = BP_BLOB_LOCK_UNLOCKED;
    ml_mutex_unlock(&b->mutex);
    bp_blob_space_unlock(b->space, b->record, b->tag_copy, old_type);
    ml_error_stack *e = bp_blob_space_lock(b->space, b->record, b->tag_copy, new_type);
    if (e != nullptr) return e;
    ml_mutex_hold hold(&b->mutex);
    b->lock_type = new_type;
    return reload_if_changed(b, log);
}

void bp_blob_unlock(bp_blob_t *b) {
    bp_blob_check(b);
    ml_mutex_lock(&b->mutex);
    if (b->unsaved_change) {
        ml_mutex_unlock(&b->mutex);
        ML_FAIL("Unlocking a BLOB with modification not being saved.");
        return;
    }
    if (b->lock_type == BP_BLOB_LOCK_UNLOCKED || b->record == nullptr) {
        ml_mutex_unlock(&b->mutex);
        return;
    }
    remember_generation(b);
    bp_blob_lock_type type = bp_blob_lock_type(b->lock_type);
    b->lock_type = BP_BLOB_LOCK_UNLOCKED;
    ml_mutex_unlock(&b->mutex);
    bp_blob_space_unlock(b->space, b->record, b->tag_copy, type);
}

namespace {

// The rows of one BLOB, read under its own mutex only.
ml_error_stack *rows_of(bp_blob_t *b, ml_log *log, bp_blob_blocklet_list_t **out) {
    return bp_blob_get_blocklet_list(b, log, out);
}

}  // namespace

ml_error_stack *bp_blob_compare(bp_blob_t *a, bp_blob_t *b, ml_log *log, bool *equal) {
    bp_blob_check(a);
    bp_blob_check(b);
    *equal = false;
    bp_blob_header_t *ha = nullptr;
    {
        ml_mutex_hold hold(&a->mutex);
        ha = bp_blob_header_duplicate(a->header);
    }
    bool same = false;
    {
        ml_mutex_hold hold(&b->mutex);
        same = bp_blob_header_equal(ha, b->header);
    }
    bp_blob_header_destroy(ha);
    if (!same) return nullptr;
    bp_blob_blocklet_list_t *ra = nullptr, *rb = nullptr;
    ml_error_stack *e = rows_of(a, log, &ra);
    if (e == nullptr) e = rows_of(b, log, &rb);
    if (e == nullptr && bp_blob_blocklet_list_get_count(ra) != bp_blob_blocklet_list_get_count(rb))
        e = corrupt("BLOBs should have same blocklet count here.");
    if (e == nullptr) {
        bp_blob_blocklet_t *x = bp_blob_blocklet_list_new_blocklet(ra);
        bp_blob_blocklet_t *y = bp_blob_blocklet_list_new_blocklet(rb);
        bool all = true;
        for (uint64_t i = 0; all && i < bp_blob_blocklet_list_get_count(ra); i++) {
            bp_blob_blocklet_list_get(ra, i, x);
            bp_blob_blocklet_list_get(rb, i, y);
            all = bp_blob_blocklet_same(x, y);
        }
        bp_blob_blocklet_destroy(x);
        bp_blob_blocklet_destroy(y);
        *equal = all;
    }
    if (ra != nullptr) bp_blob_blocklet_list_destroy(ra);
    if (rb != nullptr) bp_blob_blocklet_list_destroy(rb);
    return e;
}

ml_error_stack *bp_blob_scan_clusters(bp_blob_t *b, ml_log *log, uint32_t *lowest, uint32_t *highest,
                                      std::set<uint32_t> *clusters) {
    bp_blob_check(b);
    clusters->clear();
    *lowest = 0;
    *highest = 0;
    ml_mutex_hold hold(&b->mutex);
    uint64_t count = bp_blob_header_get_blocklet_count(b->header);
    bp_blob_blocklet_t *r = bp_blob_blocklet_list_new_blocklet(b->window);
    ml_error_stack *e = nullptr;
    for (uint64_t n = 0; n < count; n++) {
        e = read_blocklets(b, n, log);
        if (e != nullptr) break;
        bp_blob_blocklet_list_get(b->window, n - b->window_first, r);
        if (bp_blob_blocklet_has_flag(r, BP_BLOB_ROW_PATTERN)) continue;
        uint32_t c = bp_blob_blocklet_get_cluster(r);
        if (c == 0) continue;
        if (*lowest == 0 || c < *lowest) *lowest = c;
        if (c > *highest) *highest = c;
        if (clusters->size() < BP_BLOB_SCAN_CLUSTER_LIMIT) clusters->insert(c);
    }
    bp_blob_blocklet_destroy(r);
    return e;
}

ml_error_stack *bp_blob_count_newly_added(bp_blob_t *b, ml_log *log, uint64_t *count) {
    bp_blob_check(b);
    *count = 0;
    ml_mutex_hold hold(&b->mutex);
    uint64_t total = bp_blob_header_get_blocklet_count(b->header);
    bp_blob_blocklet_t *r = bp_blob_blocklet_list_new_blocklet(b->window);
    ml_error_stack *e = nullptr;
    for (uint64_t n = 0; n < total; n++) {
        e = read_blocklets(b, n, log);
        if (e != nullptr) break;
        bp_blob_blocklet_list_get(b->window, n - b->window_first, r);
        if (bp_blob_blocklet_has_flag(r, BP_BLOB_ROW_NEWLY_ADDED)) (*count)++;
    }
    bp_blob_blocklet_destroy(r);
    return e;
}

void bp_blob_print(bp_blob_t *b, o_stream *stream, uint64_t newly_added, uint32_t lowest, uint32_t highest,
                   uint32_t unique, bool verbose) {
    bp_blob_check(b);
    ml_mutex_hold hold(&b->mutex);
    bp_blob_header_print(b->header, stream, newly_added, lowest, highest, unique,
                         b->tree != nullptr ? bp_blob_bplus_tree_get_id(b->tree) : 0, verbose);
}
