// Resizing the blocklet index (see the header).
#include "blockpool/store/index/bp_index_resize.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <deque>
#include <map>
#include <vector>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/store/index/bp_cycle_sift.h"
#include "blockpool/store/base/bp_disk_array_wrap.h"
#include "blockpool/store/index/bp_index.h"
#include "blockpool/store/index/bp_index_cache.h"
#include "blockpool/store/index/bp_index_disk_cache.h"
#include "blockpool/store/index/bp_index_load.h"
#include "blockpool/store/index/bp_index_tree.h"
#include "blockpool/store/index/bp_index_wrap.h"
#include "common/runtime/misc.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_mutex.h"

namespace {

// One cycle per pass: the rebuild from cycle headers places a folded
// cycle's sibling back only when it is the one gap in the tree, so each
// fold reaches disk (sibling written, index_data cut by one block) before
// the next begins.
constexpr uint32_t kShrinkRun = 1;

int64_t setting(const bp_index *index, uint64_t id) { return bp_settings_get_integer(index->settings, id); }
// A setting of zero or below becomes 1, so the array calls are not given a file count of zero.
uint32_t file_count(const bp_index *index) {
    int64_t n = setting(index, BP_SETTINGS_INDEX_FILE_COUNT);
    return uint32_t(n < 1 ? 1 : n);
}
uint64_t cycles_per_run(const bp_index *index) {
    int64_t n = setting(index, BP_SETTINGS_INDEX_FILE_CYCLES_PER_RUN);
    return uint64_t(n < 1 ? 1 : n);
}
// A null result stands for "no affinity"; the tag is passed on when the setting is non-zero.
const char *affinity(const bp_index *index) {
    return setting(index, BP_SETTINGS_FILE_AFFINITIES) != 0 ? "BPIX" : nullptr;
}
// Plain concatenation: index->directory has to end with its separator, or the file name would run
// into the last path component.
std::string data_path(const bp_index *index) { return index->directory + "index_data"; }
std::string reorder_path(const bp_index *index) { return data_path(index) + "_reorder"; }
std::string tree_path(const bp_index *index) { return index->directory + "index_tree.dat"; }

bp_cycle_cache_io io_of(const bp_index *index, ml_log *log) {
    return bp_cycle_cache_io{log, index->settings, index->statistics, index->disk_cache, index->array, false};
}

// Opens index_data and the reorder array alike with the same settings-derived layout, which is
// what lets the renamed reorder array be opened as index_data afterwards.
ml_error_stack *open_array(bp_index *index, ml_log *log, const std::string &path, ml_disk_array **out) {
    bool changed = false;
    return bp_disk_array_open(index->statistics, log, out, affinity(index), path.c_str(), ".dat", file_count(index), 0,
                              cycles_per_run(index), uint32_t(bp_cycle_size(index->settings)),
                              uint64_t(setting(index, BP_SETTINGS_INDEX_FILE_GROWTH)),
                              setting(index, BP_SETTINGS_DIRECT_IO) == 1, &changed);
}

// Reports a broken internal rule through ML_FAIL and also returns it as an error, so a caller
// still unwinds if ML_FAIL comes back. The text goes through "%s", so a percent sign in it is not
// read as a format.
ml_error_stack *logic(const char *text) {
    ML_FAIL("%s", text);
    return ml_error_stack_create(BP_ERROR_LOGIC, "%s", text);
}

// The flag in the states doubles as the record that the notice was given: once it is set, later
// calls return early. Without states neither the flag nor the notice is produced.
void mark_sifted(bp_index *index, ml_log *log) {
    if (index->states == nullptr || bp_states_get(index->states, BP_STATES_HAS_SIFTED_INDEX) != 0) return;
    bp_states_set(index->states, BP_STATES_HAS_SIFTED_INDEX, 1);
    if (log != nullptr) ML_LOG(log, ml_log_level::Notice, "Maximum index size reached. Index cycles will now be sifted.");
}

// Writes every cycle held in memory back to index_data (index_cache.dat
// records applied on the way) and drops it from memory.
ml_error_stack *drain(bp_index *index, ml_log *log) {
    uint32_t n = bp_index_cache_get_cycle_count(index->cache);
    bp_cycle_cache_io io = io_of(index, log);
    bp_cycle_t *spare = bp_cycle_create(index->settings, 0, 0, 0);
    ml_error_stack *e = nullptr;
    for (uint32_t i = 0; e == nullptr && i < n; i++) {
        bp_cycle_cache_entry *entry = bp_index_cache_lock_cycle(index->cache, i);
        // A cycle with records still waiting in the disk cache is loaded first, because those
        // records need the cycle's contents to be applied to.
        if (index->disk_cache != nullptr && bp_index_disk_cache_is_pending(index->disk_cache, i))
            e = bp_cycle_cache_ensure_loaded(entry, io, nullptr);
        if (e == nullptr) e = bp_cycle_cache_flush_into(entry, io, spare);
        // Released only after a successful flush, so a cycle that could not be written keeps its
        // contents in memory. The unlock below runs either way.
        if (e == nullptr) bp_cycle_cache_release(entry);
        bp_index_cache_unlock_cycle(index->cache, entry);
    }
    bp_cycle_destroy(spare);
    // The cycles are synced before the disk cache is, so the merged records have reached
    // index_data by the time the cache is asked to settle itself.
    if (e == nullptr) e = bp_disk_array_flush(index->array);
    if (e == nullptr && index->disk_cache != nullptr) {
        e = bp_index_disk_cache_sync(index->disk_cache, log);
        // Records name cycles by number: none may outlive a renumbering.
        if (e == nullptr && !bp_index_disk_cache_is_empty(index->disk_cache))
            e = ml_error_stack_create(BP_ERROR_IO, "The index disk cache could not be merged into the index.");
    }
    return e;
}

// The cache entries again from the tree, contents not loaded.
ml_error_stack *reset_cache(bp_index *index) {
    while (bp_index_cache_get_cycle_count(index->cache) > 0) bp_index_cache_remove_last_cycle(index->cache);
    ml_error_stack *e = nullptr;
    uint32_t n = bp_index_tree_get_cycle_count(index->tree);
    // Ascending order matters: an entry is later found by its cycle number, as drain() does when
    // it locks cycle i, so the i-th entry added must describe tree cycle i.
    for (uint32_t i = 0; e == nullptr && i < n; i++)
        e = bp_index_cache_add_cycle(index->cache, bp_index_tree_get_entries(index->tree, i),
                                     bp_index_tree_get_split_threshold(index->tree, i), false, nullptr);
    return e;
}

// Splits cycle c: the new right cycle is written (index_data grows by one
// block) before the left one.
ml_error_stack *divide(bp_index *index, ml_log *log, uint32_t c) {
    bp_cycle_t *p = bp_cycle_create(index->settings, c, 0, 0);
    bp_cycle_t *q = bp_cycle_create(index->settings, 0, 0, 0);
    // Read before the tree is touched; if this fails, the tree still describes index_data and
    // there is nothing to undo.
    ml_error_stack *e = bp_cycle_read(index->array, log, index->statistics, index->settings, p, c);
    if (e == nullptr) {
        // The split is made in the tree first because the tree hands out the new cycle's number m,
        // which q needs before entries can be distributed and before it can be written.
        uint32_t m = bp_index_tree_split_cycle(index->tree, p);
        bp_index_tree_init_cycle(index->tree, q, m);
        uint64_t left = 0, right = 0;
        bp_index_tree_distribute_entries(index->tree, log, p, q, &left, &right);
        bp_index_tree_set_entries(index->tree, log, c, left);
        bp_index_tree_set_entries(index->tree, log, m, right);
        // Until p is rewritten, its block on disk still holds the entries of both halves under the
        // old mask. Writing q first therefore leaves no moment when an entry is missing from
        // index_data; the other order would drop the right half's entries from disk until q
        // arrived.
        e = bp_cycle_write(index->array, log, index->statistics, q);
        if (e != nullptr) {
            // Nothing of the split reached disk: the tree goes back.
            bp_index_tree_merge_cycle(index->tree, p, q);
            bp_index_tree_set_entries(index->tree, log, c, left + right);
        } else {
            // If this write fails the tree keeps the split, unlike above, because the right cycle
            // is already in index_data.
            e = bp_cycle_write(index->array, log, index->statistics, p);
        }
    }
    bp_cycle_destroy(q);
    bp_cycle_destroy(p);
    return e;
}

// Adds k cycles, one split each. Growing from 1 to 4 cycles has k = 3: the queue starts as {0} and
// splitting 0 adds cycle 1; the refilled queue {0, 1} then splits 0 into 0 and 2, and 1 into 1 and
// 3. That leaves four leaves at depth 2 in canonical order, which a later shrink can fold without
// a reorder.
ml_error_stack *grow(bp_index *index, ml_log *log, uint64_t k) {
    ml_progress *progress = bp_index_progress_begin(log, k, "Growing index");
    std::vector<uint32_t> queue;
    size_t next = 0;
    uint64_t done = 0;
    ml_error_stack *e = nullptr;
    while (e == nullptr && done < k) {
        // Every leaf of one generation is split once, shallowest first and
        // left before right, before any new leaf is split again.
        if (next == queue.size()) {
            queue.clear();
            next = 0;
            bp_index_tree_queue_leaves(index->tree, &queue);
        }
        uint32_t c = queue[next++];
        // A leaf that cannot go deeper ends the grow with an error instead of being skipped, since
        // skipping would break the breadth-first order. Splits already made stay in the tree and
        // in index_data.
        if (!bp_index_tree_can_split(index->tree, c, index->frequency_mask)) {
            e = ml_error_stack_create(BP_ERROR_IO, "Index cycle %u cannot be split deeper.", c);
            break;
        }
        e = divide(index, log, c);
        if (e != nullptr) break;
        // Counted before the progress check: a stop requested there falls between two splits, when
        // the one just made has been written in full.
        done++;
        e = bp_index_progress_check(index, progress, done);
    }
    if (e == nullptr) e = bp_disk_array_flush(index->array);
    bp_index_progress_end(progress, e);
    if (log != nullptr) ML_LOG(log, ml_log_level::Debug, "Grew %lu cycles.", static_cast<unsigned long>(done));
    return e;
}

// Copies each cycle from block `current` to block `next` of a second array, then puts that array
// in index_data's place. Until index_data is closed, a failure leaves its cycles and the numbering
// in memory as they were, and the second array is thrown away.
ml_error_stack *reorder(bp_index *index, ml_log *log, const std::vector<bp_index_tree_map_record> &map) {
    // The two arrays exist side by side until index_data is deleted, so the full size of the index
    // must be free on top of what it already takes.
    uint64_t needed = bp_disk_array_get_size(index->array);
    struct statvfs v;
    if (statvfs(index->directory.c_str(), &v) != 0)
        return ml_error_stack_create_errno("Cannot read the free space at %s.", index->directory.c_str());
    // f_bavail counts the blocks open to unprivileged processes, in units of f_frsize; widening it
    // first keeps the product in 64 bits.
    uint64_t available = uint64_t(v.f_bavail) * v.f_frsize;
    if (available < needed)
        return ml_error_stack_create(
            BP_ERROR_IO, "Only %lu bytes are available at %s, but reordering the index requires at least %lu bytes.",
            static_cast<unsigned long>(available), index->directory.c_str(), static_cast<unsigned long>(needed));
    // A sorted copy, so the source is read front to back and gaps show up in the loop below. The
    // caller's map is kept as it came for bp_index_tree_apply_order().
    std::vector<bp_index_tree_map_record> records = map;
    std::sort(records.begin(), records.end(),
              [](const bp_index_tree_map_record &a, const bp_index_tree_map_record &b) { return a.current < b.current; });
    uint32_t n = uint32_t(records.size());
    std::string path = reorder_path(index), data = data_path(index);
    // Removes what an earlier attempt may have left under this path before the array is created
    // with exactly n blocks.
    ml_error_stack *e = bp_disk_array_delete(index->statistics, log, path.c_str(), ".dat", file_count(index));
    if (e == nullptr)
        e = bp_disk_array_create(index->statistics, log, affinity(index), path.c_str(), ".dat", file_count(index),
                                 cycles_per_run(index), uint32_t(bp_cycle_size(index->settings)), n);
    ml_disk_array *out = nullptr;
    if (e == nullptr) e = open_array(index, log, path, &out);
    ml_progress *progress = bp_index_progress_begin(log, n, "Writing ordered index");
    bp_cycle_t *image = bp_cycle_create(index->settings, 0, 0, 0);
    for (uint32_t s = 0; e == nullptr && s < n; s++) {
        // After sorting, record s must name cycle s. With currents 0, 2 the check fails at s = 1
        // because a cycle would not be copied; with 0, 0 it fails there too because one would be
        // copied twice.
        if (records[s].current != s) {
            e = logic("Don't have correct cycle map record.");
            break;
        }
        e = bp_cycle_read(index->array, log, index->statistics, index->settings, image, s);
        if (e != nullptr) break;
        // bp_cycle_write() is given no position, so the number in the image decides where it
        // lands. For a record with current 1 and next 2, block 1 of index_data becomes block 2 of
        // the new array.
        bp_cycle_set_number(image, records[s].next);
        e = bp_cycle_write(out, log, index->statistics, image);
        if (e == nullptr) e = bp_index_progress_check(index, progress, uint64_t{s} + 1);
    }
    bp_cycle_destroy(image);
    bp_index_progress_end(progress, e);
    // The copy has to be on disk in full before index_data is deleted below, as it is then the
    // sole holder of the entries.
    if (e == nullptr) e = bp_disk_array_flush(out);
    // Closed on the error path as well. The first error is the one returned; a close error after
    // it is freed.
    ml_error_stack *c = bp_disk_array_close(index->statistics, log, out);
    if (e == nullptr) e = c;
    else if (c != nullptr) ml_error_stack_destroy(c);
    // From here the open settles what a kill leaves: a reorder array beside
    // index_data is removed, one alone is moved into place.
    if (e == nullptr) e = bp_index_file_delete(index->statistics, log, "INDEX_TREE", tree_path(index).c_str());
    if (e == nullptr) {
        e = bp_disk_array_close(index->statistics, log, index->array);
        // Cleared even when the close failed. The error path below reads a null array as
        // "index_data may be gone" and then leaves the reorder array alone.
        index->array = nullptr;
    }
    if (e == nullptr) e = bp_disk_array_delete(index->statistics, log, data.c_str(), ".dat", file_count(index));
    if (e == nullptr) e = bp_disk_array_rename(path.c_str(), data.c_str(), ".dat", file_count(index));
    // A rename becomes durable only once the directory holding the name is synced.
    if (e == nullptr) e = bp_index_file_sync_directory("INDEX_TREE", data.c_str());
    if (e == nullptr) e = open_array(index, log, data, &index->array);
    if (e == nullptr) {
        // The tree takes the new numbers only after the renamed array is open, so until then it
        // matches the old index_data.
        bp_index_tree_apply_order(index->tree, map);
        e = bp_index_tree_write(index->tree, log, false);
    }
    if (e != nullptr) {
        // Leave the reorder array to the next open only when index_data
        // is gone; otherwise it is just scratch.
        if (index->array != nullptr) {
            // Cleanup of scratch files; its own error is dropped so that the caller sees why the
            // reorder failed.
            ml_error_stack *d = bp_disk_array_delete(index->statistics, log, path.c_str(), ".dat", file_count(index));
            if (d != nullptr) ml_error_stack_destroy(d);
        }
        ml_error_stack_push(e, "Error reordering index cycles.");
    }
    return e;
}

// One pass: folds the last r cycles into their siblings. Nothing reaches
// disk until the pass has merged all r.
ml_error_stack *shrink_pass(bp_index *index, ml_log *log, uint32_t r, bool *aborted) {
    uint32_t w = bp_index_tree_get_cycle_count(index->tree);
    // At least one cycle must remain to take the folded entries.
    if (r >= w) return logic("Invalid run size.");
    // With w = 4 and r = 1, first is 3 and tail[0] holds cycle 3. In a canonical tree its sibling
    // is 1, so the pass merges 3 into 1 and cuts index_data to 3 blocks.
    uint32_t first = w - r;
    std::vector<bp_cycle_t *> tail(r, nullptr);
    std::map<uint32_t, bp_cycle_t *> siblings;
    ml_error_stack *e = nullptr;
    for (uint32_t i = 0; i < r; i++) {
        // Created for each slot even after a read has failed; only the reads are skipped.
        tail[i] = bp_cycle_create(index->settings, first + i, 0, 0);
        if (e == nullptr) e = bp_cycle_read(index->array, log, index->statistics, index->settings, tail[i], first + i);
    }
    bool sifted = false;
    uint32_t merged = 0;
    // Runs from the highest number down, because the tree and index_data can only lose their last
    // cycle.
    for (uint32_t j = 1; e == nullptr && j <= r; j++) {
        uint32_t n = w - j;
        bp_cycle_t *m = tail[n - first];
        e = bp_index_check_shrinkable_cycle(index->tree, log, m);
        if (e != nullptr) break;
        uint32_t o = bp_index_tree_get_sibling(index->tree, n);
        // The surviving sibling must have the lower number, otherwise it would lie in the part
        // about to be cut off.
        if (o >= n) {
            e = logic("Invalid sibling cycle number.");
            break;
        }
        bp_cycle_t *q = nullptr;
        // A sibling that is itself in the tail is merged in memory there and folded in its turn by
        // a later step, so it needs no write of its own.
        if (o >= first) {
            q = tail[o - first];
        } else {
            auto it = siblings.find(o);
            if (it == siblings.end()) {
                q = bp_cycle_create(index->settings, o, 0, 0);
                // Entered in the map before the read, so the cleanup at the end frees it even if
                // the read fails.
                siblings[o] = q;
                e = bp_cycle_read(index->array, log, index->statistics, index->settings, q, o);
                if (e != nullptr) break;
            } else {
                // Reuses the image that already carries earlier merges of this pass; the block on
                // disk does not have them yet.
                q = it->second;
            }
        }
        e = bp_index_check_shrinkable_cycle(index->tree, log, q);
        if (e != nullptr) break;
        uint64_t t = bp_index_tree_get_split_threshold(index->tree, o);
        // A merge refuses a threshold at or above the cycle's capacity and
        // would leave the folded cycle's entries behind.
        if (t > 0xFFFFFFFFull || t >= uint64_t{bp_cycle_buckets_per_cycle(index->settings)} * BP_CYCLE_BUCKET_ENTRIES) {
            e = ml_error_stack_create(BP_ERROR_LOGIC, "Split threshold is too large.");
            break;
        }
        bool lost = false;
        bp_cycle_merge(q, m, log, index->settings, index->random, t, &lost);
        sifted = sifted || lost;
        // The tree names the cycle that survives the merge. It must be o, since q is written under
        // that number.
        if (bp_index_tree_merge_cycle(index->tree, q, m) != o) {
            e = logic("Cycle numbers do not match!");
            break;
        }
        // Counted from the merged cycle instead of adding the two old counts, because a merge can
        // lose entries when it sifts.
        bp_index_tree_set_entries(index->tree, log, o, bp_cycle_count_entries(q));
        merged++;
    }
    if (sifted) mark_sifted(index, log);
    // A check that stops the shrink before this pass merged anything leaves
    // the tree as index_data is; one later would leave them apart.
    if (e != nullptr && ml_error_stack_code(e) == BP_ERROR_UNSUPPORTED && merged == 0) *aborted = true;
    else if (e != nullptr && ml_error_stack_code(e) == BP_ERROR_UNSUPPORTED) ml_error_stack_set_code(e, BP_ERROR_LOGIC);
    // The merged siblings are written and synced before index_data is cut:
    // a kill between leaves each folded cycle beside the sibling that holds
    // its entries.
    for (auto it = siblings.begin(); e == nullptr && it != siblings.end(); ++it)
        e = bp_cycle_write(index->array, log, index->statistics, it->second);
    if (e == nullptr) e = bp_disk_array_flush(index->array);
    uint64_t released = 0;
    // This is the point where the folded cycles leave the disk. The block count given is what
    // remains, so w = 4 with r = 1 keeps blocks 0 to 2.
    if (e == nullptr) e = bp_disk_array_set_block_count(index->statistics, log, index->array, w - r, &released);
    // The bytes given back are taken off the disk statistic even if the call also returned an
    // error, so the figure follows what was really released.
    if (released > 0 && index->statistics != nullptr)
        bp_statistics_add(index->statistics, log, BP_STAT_DISK, -static_cast<int64_t>(released));
    // Makes the cut durable before the next pass writes another sibling, so a kill leaves at most
    // one pass half done.
    if (e == nullptr) e = bp_disk_array_flush(index->array);
    if (e == nullptr)
        for (uint32_t i = 0; i < r; i++) bp_index_cache_remove_last_cycle(index->cache);
    for (bp_cycle_t *c : tail) bp_cycle_destroy(c);
    for (auto &s : siblings) bp_cycle_destroy(s.second);
    return e;
}

// Removes k cycles from the end. Folding needs the last cycle to be at the greatest depth with a
// lower-numbered sibling, which canonical order provides, so an unordered index goes through
// reorder() first. From 4 cycles to 2, k = 2: cycle 3 folds into 1, then 2 into 0.
ml_error_stack *shrink(bp_index *index, ml_log *log, uint64_t k) {
    bool ordered = false;
    std::vector<bp_index_tree_map_record> map = bp_index_tree_get_order(index->tree, &ordered);
    ml_error_stack *e = nullptr;
    if (ordered) {
        if (log != nullptr) ML_LOG(log, ml_log_level::Notice, "The index is already ordered.");
    } else {
        e = reorder(index, log, map);
        if (e != nullptr) return e;
    }
    // Needed on both paths: a reorder has just written index_tree.dat again, and a file describing
    // more cycles than index_data holds must not outlive the first cut.
    if (e == nullptr) e = bp_index_file_delete(index->statistics, log, "INDEX_TREE", tree_path(index).c_str());
    uint32_t run = kShrinkRun;
    uint64_t removed = 0;
    bool aborted = false;
    ml_progress *progress = bp_index_progress_begin(log, k, "Shrinking index");
    while (e == nullptr && !aborted && removed < k) {
        // The last pass is shortened to what is left, so the index never drops below the size
        // asked for.
        uint32_t r = uint32_t(std::min<uint64_t>(run, k - removed));
        e = shrink_pass(index, log, r, &aborted);
        if (e == nullptr && !aborted) {
            removed += r;
            e = bp_index_progress_check(index, progress, removed);
        }
    }
    bp_index_progress_end(progress, aborted ? nullptr : e);
    // An abort always carries an error from shrink_pass(), which is turned into success here: the
    // index stays usable at the size reached so far, larger than requested, and the caller goes on
    // to write the tree.
    if (aborted) {
        ml_error_stack_destroy(e);
        e = nullptr;
        if (log != nullptr) ML_LOG(log, ml_log_level::Warning, "Index is not yet ordered properly. Shrinking aborted.");
    }
    if (log != nullptr) ML_LOG(log, ml_log_level::Debug, "Shrunk %lu cycles.", static_cast<unsigned long>(removed));
    return e;
}

}  // namespace

// Compares what the cycle's own header says with the leaf the tree keeps under the same number.
// Returns at the first difference, so a cycle wrong in both mask and depth gives one warning.
bool bp_index_cycle_matches_tree(bp_index_tree *tree, ml_log *log, bp_cycle_t *cycle) {
    uint32_t n = bp_cycle_get_number(cycle);
    // Must come first, as the tree is read by n right after. A number past the tree's end returns
    // false without a warning.
    if (n >= bp_index_tree_get_cycle_count(tree)) return false;
    uint64_t mask = bp_index_tree_get_mask(tree, n);
    uint32_t bits = bp_index_tree_get_mask_bits(tree, n);
    if (bp_cycle_get_mask(cycle) != mask) {
        if (log != nullptr)
            ML_LOG(log, ml_log_level::Warning,
                   "Index tree entry for cycle %u is not consistent. Index tree cycle has hash mask 0x%lx, index has 0x%lx.",
                   n, static_cast<unsigned long>(mask), static_cast<unsigned long>(bp_cycle_get_mask(cycle)));
        return false;
    }
    // The mask value alone does not settle the match: a mask of 0 over 1 bit and a mask of 0 over
    // 2 bits pass the comparison above alike.
    if (bp_cycle_get_mask_bits(cycle) != bits) {
        if (log != nullptr)
            ML_LOG(log, ml_log_level::Warning,
                   "Index tree entry for cycle %u is not consistent. Index tree cycle has hash mask bit %lu, index has %lu.",
                   n, static_cast<unsigned long>(bits), static_cast<unsigned long>(bp_cycle_get_mask_bits(cycle)));
        return false;
    }
    return true;
}

// The match is tested first because the depth test looks the cycle up by its number. Both refusals
// use BP_ERROR_UNSUPPORTED, the code shrink_pass() turns into a quiet abort while it has merged
// nothing.
ml_error_stack *bp_index_check_shrinkable_cycle(bp_index_tree *tree, ml_log *log, bp_cycle_t *cycle) {
    if (!bp_index_cycle_matches_tree(tree, log, cycle))
        return ml_error_stack_create(BP_ERROR_UNSUPPORTED, "Index tree cycle is out-of-sync with index cycle.");
    if (!bp_index_tree_is_deepest(tree, bp_cycle_get_number(cycle)))
        return ml_error_stack_create(BP_ERROR_UNSUPPORTED, "The last cycle in the index is not the deepest.");
    return nullptr;
}

ml_error_stack *bp_index_resize(bp_index *index, ml_log *log, uint64_t target) {
    bp_index_check(index);
    if (target == 0) {
        ML_FAIL("Can't resize the index to an unlimited size.");
        return ml_error_stack_create(BP_ERROR_LOGIC, "Can't resize the index to an unlimited size.");
    }
    if (index->array == nullptr || index->cache == nullptr)
        return ml_error_stack_create(BP_ERROR_LOGIC, "The index is not open.");
    uint64_t size = bp_cycle_size(index->settings);
    // Taken before the drain, since the loaded flag is cleared below and decides at the end
    // whether to load again.
    bool was_loaded = bp_index_is_loaded(index);
    uint64_t have = bp_index_tree_get_cycle_count(index->tree);
    // Grow and shrink read cycles straight from index_data, bypassing the cache, so changes held
    // in memory have to be there first.
    ml_error_stack *e = drain(index, log);
    index->loaded = 0;
    if (e == nullptr && have * size < target) {
        // Rounds the missing bytes up to whole cycles. With a cycle size of 4096, one cycle
        // present and a target of 12289, (12289 - 4096 + 4095) / 4096 = 3, giving 4 cycles.
        uint64_t k = (target - have * size + size - 1) / size;
        char from[MISC_TEXT_SIZE], to[MISC_TEXT_SIZE];
        if (log != nullptr)
            ML_LOG(log, ml_log_level::Notice, "Growing index from %s to %s.", misc_size_exact_text(have * size, from),
                   misc_size_exact_text((have + k) * size, to));
        e = bp_index_file_delete(index->statistics, log, "INDEX_TREE", tree_path(index).c_str());
        if (e == nullptr) e = grow(index, log, k);
    } else if (e == nullptr && have * size > target) {
        // Rounds down: a target of 100 with 4096-byte cycles gives 0, raised to 1. If the index
        // already has just that one cycle, keep equals have and nothing is done.
        uint64_t keep = std::max<uint64_t>(1, target / size);
        if (keep < have) {
            char from[MISC_TEXT_SIZE], to[MISC_TEXT_SIZE];
            if (log != nullptr)
                ML_LOG(log, ml_log_level::Notice, "Shrinking index from %s to %s.",
                       misc_size_exact_text(have * size, from), misc_size_exact_text(keep * size, to));
            e = shrink(index, log, have - keep);
        }
    }
    // Done after a failure too, because the tree may have gained or lost cycles before the error
    // and the cache has to follow it.
    ml_error_stack *c = reset_cache(index);
    if (e == nullptr) e = c;
    else if (c != nullptr) ml_error_stack_destroy(c);
    // A cancelled resize stopped between whole steps, so its tree is worth saving; the cancel
    // error is still returned. After other errors no tree is written here.
    if (e == nullptr || ml_error_stack_code(e) == BP_ERROR_CANCELLED) {
        ml_error_stack *w = bp_index_tree_write(index->tree, log, true);
        if (e == nullptr) e = w;
        else if (w != nullptr) ml_error_stack_destroy(w);
    }
    if (e == nullptr && was_loaded) e = bp_index_load_parallel(index, log);
    if (e != nullptr) ml_error_stack_push(e, "Error resizing index.");
    return e;
}
