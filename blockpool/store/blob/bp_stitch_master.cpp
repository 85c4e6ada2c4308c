// Stitch master (see the header file): deferral, protection of sources
// through BLOB-space references, the source cache and the runs of deferred
// stitches per source.
#include "blockpool/store/blob/bp_stitch_master.h"

#include <chrono>
#include <vector>

#include "blockpool/store/blob/bp_blob_tree.h"
#include "blockpool/store/blob/bp_defer_blob_stitches.h"
#include "blockpool/store/blob/bp_delete_blob.h"
#include "blockpool/store/blob/bp_store_parsed.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_statistics.h"
#include "common/runtime/misc.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"

namespace {

constexpr uint32_t STAT_DEFERRED_COUNT = 480;
constexpr uint32_t STAT_SOURCE_CACHE_HIT_COUNT = 491;

// Reports a misuse of the master twice: as an assertion through ML_FAIL and, where that returns,
// as a BP_ERROR_LOGIC error for the caller. The text goes through "%s", so a percent sign in it is
// not taken as a format.
ml_error_stack *logic(const char *text) {
    ML_FAIL("%s", text);
    return ml_error_stack_create(BP_ERROR_LOGIC, "%s", text);
}

// Gives null for a session without a blockpool, which count takes as "keep no statistics".
bp_statistics_t *statistics(const bp_stitch_master_t *m) {
    return m->context->blockpool != nullptr ? bp_blockpool_get_statistics(m->context->blockpool) : nullptr;
}

void count(const bp_stitch_master_t *m, ml_log *log, uint32_t counter, int64_t amount) {
    if (bp_statistics_t *s = statistics(m)) bp_statistics_add(s, log, counter, amount);
}

// The map key is the raw tag, tag_width bytes long. The explicit length keeps zero bytes inside a
// tag from cutting the key short.
std::string key(const bp_stitch_master_t *m, const uint8_t *tag) {
    return std::string(reinterpret_cast<const char *>(tag), m->tag_width);
}

// Two digits per tag byte, for error texts: a 16-byte tag gives 32 characters. The size passed on
// also counts the terminator that a std::string keeps behind its characters.
std::string hex(const bp_stitch_master_t *m, const uint8_t *tag) {
    std::string s(2 * m->tag_width, '0');
    if (m->tag_width > 0) misc_bintohex_buf(tag, m->tag_width, s.data(), s.size() + 1);
    return s;
}

// Without a BLOB tree there is nothing to reference and the record is null. Such a null record is
// still entered in protected_sources, so the test for an already protected source works the same
// way.
bp_blob_space_record_t *protect(bp_stitch_master_t *m, const uint8_t *tag) {
    return m->context->tree != nullptr ? bp_blob_tree_reference_tag(m->context->tree, tag) : nullptr;
}

// Counterpart of protect. It takes the map key, whose bytes are the tag itself, and ignores the
// null record that protect gives without a tree.
void unprotect(bp_stitch_master_t *m, bp_blob_space_record_t *record, const std::string &tag) {
    if (m->context->tree != nullptr && record != nullptr)
        bp_blob_tree_release_tag(m->context->tree, record, reinterpret_cast<const uint8_t *>(tag.data()));
}

// The source's counters have to be added to the master's totals before the destroy, as they go
// away with the source.
void free_source(bp_stitch_master_t *m, bp_source_blob_t *source, ml_log *log) {
    bp_source_blob_add_counters(source, &m->read_back, &m->written);
    bp_source_blob_destroy(source, log);
}

// The open source of tag, from the cache when there is one.
ml_error_stack *get_source(bp_stitch_master_t *m, ml_log *log, const uint8_t *tag, bp_source_blob_t **out) {
    *out = nullptr;
    // A hit moves the source to the front, which keeps the list in order of use. The pointer is
    // copied to *out before the erase, and the loop is left at once because the erase invalidates
    // its iterator.
    if (m->cache_capacity > 0) {
        for (auto it = m->cache.begin(); it != m->cache.end(); ++it) {
            if (bp_source_blob_has_tag(*it, tag)) {
                *out = *it;
                m->cache.erase(it);
                m->cache.push_front(*out);
                count(m, log, STAT_SOURCE_CACHE_HIT_COUNT, 1);
                return nullptr;
            }
        }
    }
    // The open comes before the eviction, so a failed open leaves the cache as it was. With
    // capacity 0 the source is handed out uncached, and the caller has to give it to put_source.
    ml_error_stack *e = m->open_source(m->open_context, log, tag, out);
    if (e != nullptr || m->cache_capacity == 0) return e;
    // The back of the list is the least recently used source. With capacity 2 and a cache of B, A,
    // opening C frees A and leaves C, B.
    if (m->cached == m->cache_capacity) {
        free_source(m, m->cache.back(), log);
        m->cache.pop_back();
        m->cached--;
    }
    if (m->cached >= m->cache_capacity) return logic("The source BLOB cache should not be full.");
    m->cache.push_front(*out);
    m->cached++;
    return nullptr;
}

// Frees a source that no cache keeps.
void put_source(bp_stitch_master_t *m, bp_source_blob_t *source, ml_log *log) {
    if (m->cache_capacity == 0) free_source(m, source, log);
}

// Frees the sources through free_source, so their counters still reach the totals. cached is kept
// beside the list and has to come down to zero with it.
void empty_cache(bp_stitch_master_t *m, ml_log *log) {
    for (bp_source_blob_t *s : m->cache) {
        free_source(m, s, log);
        m->cached--;
    }
    m->cache.clear();
    if (m->cached != 0) ML_FAIL("Cached count must be zero.");
}

// Writes at the target's current offset and adds the elapsed microseconds to stitch_time, for a
// failed segment too. The steady clock keeps changes of the system time out of the sum.
ml_error_stack *timed_segment(bp_stitch_master_t *m, bp_source_blob_t *source, const bp_stitch_target_t *target,
                              bp_tag_calculator_t *calculator, ml_log *log, uint64_t offset, uint64_t length,
                              bool allow_corrupt, uint64_t *written, bool *corrupt) {
    auto start = std::chrono::steady_clock::now();
    ml_error_stack *e = bp_source_blob_write_segment(source, log, target, calculator, offset, length, allow_corrupt,
                                                     written, corrupt);
    m->stitch_time += uint64_t(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
    return e;
}

// Runs the deferred stitches of one source, oldest first; the source's
// protection goes with its last stitch.
ml_error_stack *run_deferred(bp_stitch_master_t *m, bp_source_blob_t *source, const bp_stitch_target_t *target,
                             bp_tag_calculator_t *calculator, ml_log *log, bool *corrupt) {
    const uint8_t *tag = bp_source_blob_get_tag(source);
    uint64_t source_offset, target_offset, length;
    bool allow_corrupt, any = false;
    ml_error_stack *e = nullptr;
    while (bp_defer_blob_stitches_take(m->deferred, tag, &source_offset, &target_offset, &length, &allow_corrupt)) {
        any = true;
        // A deferred stitch belongs at the offset the target had when it was requested, not where
        // the target stands now. The offset is not restored here; callers save it before and set
        // it again afterwards.
        target->set_offset(target->context, target_offset);
        uint64_t written = 0;
        bool bad = false;
        e = timed_segment(m, source, target, calculator, log, source_offset, length, allow_corrupt, &written, &bad);
        if (bad) *corrupt = true;
        // A failed stitch has already been taken off the list and is not counted. The source's
        // later stitches stay deferred, and the check below then keeps its protection until the
        // master is cancelled.
        if (e != nullptr) break;
        m->stitches++;
        count(m, log, STAT_DEFERRED_COUNT, 1);
    }
    // Nothing is released when no stitch was taken, since a source written directly may never have
    // been protected, nor while stitches of this source remain.
    if (!any || bp_defer_blob_stitches_has_source(m->deferred, tag)) return e;
    auto it = m->protected_sources.find(key(m, tag));
    if (it == m->protected_sources.end()) {
        ML_FAIL("Source BLOB not protected.");
        return e;
    }
    // The release reads the tag from the map key, so it has to come before the erase.
    unprotect(m, it->second, it->first);
    m->protected_sources.erase(it);
    return e;
}

ml_error_stack *release(const bp_stitch_target_t *target, ml_log *log) {
    return target->release_clusters(target->context, log);
}

// Runs the deferred stitches source by source, so that each source is fetched once for all its
// stitches. A pass without error takes every stitch of its source, which is what makes next_source
// move on and the loop end. The first error stops it, and the target's offset is put back in both
// cases.
ml_error_stack *flush_all(bp_stitch_master_t *m, const bp_stitch_target_t *target, bp_tag_calculator_t *calculator,
                          ml_log *log) {
    std::vector<uint8_t> tag(m->tag_width);
    uint64_t offset = target->get_offset(target->context);
    ml_error_stack *e = nullptr;
    while (e == nullptr && bp_defer_blob_stitches_next_source(m->deferred, tag.data())) {
        bp_source_blob_t *source = nullptr;
        bool corrupt = false;
        e = release(target, log);
        if (e == nullptr) e = get_source(m, log, tag.data(), &source);
        if (e == nullptr) {
            e = run_deferred(m, source, target, calculator, log, &corrupt);
            // The clusters are released after a failure too. Only one error can be returned, so
            // the first is kept and a second one from the release is destroyed.
            ml_error_stack *r = release(target, log);
            if (e == nullptr) e = r;
            else if (r != nullptr) ml_error_stack_destroy(r);
            put_source(m, source, log);
        }
        if (e != nullptr) ml_error_stack_push(e, "Error writing BLOB %s data to new BLOB.", hex(m, tag.data()).c_str());
    }
    target->set_offset(target->context, offset);
    return e;
}

// This and the following functions adapt the parsed store to the callbacks of bp_stitch_target_t.
// The context they get must be the bp_store_parsed_t that bp_stitch_master_store_target was given,
// as the cast is unchecked.
ml_error_stack *store_at_cluster(void *store, ml_log *log, const bp_parsed_blocklet *b, uint32_t cluster,
                                 bool allow_corrupt, bool *corrupt) {
    return bp_store_parsed_at_cluster(static_cast<bp_store_parsed_t *>(store), log, b, cluster, allow_corrupt,
                                      corrupt);
}
ml_error_stack *store_data(void *store, ml_log *log, const bp_parsed_blocklet *b) {
    return bp_store_parsed_data(static_cast<bp_store_parsed_t *>(store), log, b);
}
ml_error_stack *store_release(void *store, ml_log *log) {
    return bp_store_parsed_flush_clusters(static_cast<bp_store_parsed_t *>(store), log);
}
uint64_t store_get_offset(void *store) { return bp_store_parsed_get_offset(static_cast<bp_store_parsed_t *>(store)); }
void store_set_offset(void *store, uint64_t offset) {
    bp_store_parsed_set_offset(static_cast<bp_store_parsed_t *>(store), offset);
}
void store_set_flag(void *store, ml_log *log, uint32_t flag, bool value) {
    bp_store_parsed_set_blob_flag(static_cast<bp_store_parsed_t *>(store), log, flag, value);
}

}  // namespace

// The initializers are positional and must follow the field order of bp_stitch_target_t. The
// target only points to the store, so the store has to outlive it.
bp_stitch_target_t bp_stitch_master_store_target(bp_store_parsed_t *store) {
    return bp_stitch_target_t{store, store_at_cluster, store_data, store_release, store_get_offset, store_set_offset,
                              store_set_flag};
}

void bp_stitch_master_check(const bp_stitch_master_t *m) {
    if (m == nullptr) {
        ML_FAIL("Stitch master is NULL.");
        return;
    }
    if (m->magic1 != BP_STITCH_MASTER_MAGIC1) ML_FAIL("Stitch master MAG1.");
    if (m->magic2 != BP_STITCH_MASTER_MAGIC2) ML_FAIL("Stitch master MAG2.");
}

ml_error_stack *bp_stitch_master_create(const bp_delete_context_t *context, bp_stitch_open_source_fn open_source,
                                        void *open_context, uint64_t stitch_count, uint64_t source_count,
                                        bp_stitch_master_t **out) {
    const bp_settings_t *settings = bp_blockpool_get_settings(context->blockpool);
    int64_t algorithm = bp_settings_get_integer(settings, BP_SETTINGS_BLOB_TAG);
    if (algorithm == 0) return logic("Writing another BLOB's data is not supported with the current BLOB tag type.");
    // The parentheses zero the counters, flags and magic numbers before the fields are set. magic2
    // is written last, when everything else is in place.
    auto *m = new bp_stitch_master_t();
    m->magic1 = BP_STITCH_MASTER_MAGIC1;
    m->context = context;
    m->open_source = open_source;
    m->open_context = open_context;
    m->tag_width = bp_settings_get_tag_width(settings);
    m->deferred = bp_defer_blob_stitches_create(source_count, stitch_count, m->tag_width);
    m->protected_limit = source_count;
    m->algorithm = uint32_t(algorithm);
    m->cache_capacity = uint64_t(bp_settings_get_integer(settings, BP_SETTINGS_CACHED_BLOB_STITCH_SOURCES));
    m->magic2 = BP_STITCH_MASTER_MAGIC2;
    *out = m;
    return nullptr;
}

void bp_stitch_master_destroy(bp_stitch_master_t *m, ml_log *log) {
    if (m == nullptr) return;
    bp_stitch_master_check(m);
    // These conditions hold after a successful flush or after a cancel. A failed flush can leave
    // sources protected, so it still needs the cancel.
    if (!m->protected_sources.empty()) ML_FAIL("All stitches must be cancelled or flushed.");
    if (m->cached != 0) ML_FAIL("All cached source BLOBs must be removed.");
    if (m->errored && !m->cancelled) ML_FAIL("Stitches must be cancelled on error.");
    // The session enters the statistics once, by its number of stitches and its total stitch time,
    // and only if it ran at least one and was not cancelled.
    if (!m->cancelled && m->stitches > 0) {
        count(m, log, bp_statistics_stitch_count_bucket(m->stitches), 1);
        count(m, log, bp_statistics_stitch_time_bucket(m->stitch_time), 1);
    }
    bp_defer_blob_stitches_destroy(m->deferred);
    // The inverted magic numbers are there so that a late use of the master can be noticed by
    // bp_stitch_master_check.
    m->magic1 = ~BP_STITCH_MASTER_MAGIC1;
    m->magic2 = ~BP_STITCH_MASTER_MAGIC2;
    delete m;
}

ml_error_stack *bp_stitch_master_write_from_blob(bp_stitch_master_t *m, const bp_stitch_target_t *target,
                                                 bp_tag_calculator_t *calculator, ml_log *log, const uint8_t *tag,
                                                 bool allow_corrupt, uint64_t source_offset, uint64_t length,
                                                 uint64_t *written, bool *corrupt) {
    bp_stitch_master_check(m);
    *written = 0;
    *corrupt = false;
    if (m->errored) return logic("Cannot continue after error.");
    if (m->cancelled) return logic("Cannot continue after cancel.");
    // Read before anything is written, as this is the place a deferred stitch has to return to
    // later.
    uint64_t target_offset = target->get_offset(target->context);
    bool refused = false;
    if (length != 0) {
        std::string k = key(m, tag);
        // The reference is taken before the stitch is added, so a deferred stitch never waits on
        // an unprotected source. A source that already has an entry gets no second reference.
        bool fresh = m->protected_sources.count(k) == 0;
        bp_blob_space_record_t *record = fresh ? protect(m, tag) : nullptr;
        if (bp_defer_blob_stitches_add(m->deferred, tag, source_offset, target_offset, length, allow_corrupt)) {
            if (fresh) {
                if (m->protected_sources.size() >= m->protected_limit) {
                    unprotect(m, record, k);
                    m->errored = 1;
                    return logic("Too many BLOBs are protected.");
                }
                m->protected_sources.emplace(k, record);
            }
            *written = length;
            // The furthest end of the deferred stitches, which the target's offset does not show.
            // 500 bytes deferred at offset 1000 make it 1500, and a later stitch ending at 1200
            // leaves it there.
            if (target_offset + length > m->stitched_length) m->stitched_length = target_offset + length;
            return nullptr;
        }
        // Only the reference taken in this call is dropped. An older one belongs to stitches that
        // are still deferred.
        if (fresh) unprotect(m, record, k);
        refused = true;
    }
    // The direct path, for length 0 and for refused stitches. With a stitch count of 2 and one
    // stitch deferred for each of sources A and B, a third from A is refused: it runs now, then
    // A's deferred one while A is open, and flush_all then does B's.
    bp_source_blob_t *source = nullptr;
    ml_error_stack *e = release(target, log);
    if (e == nullptr) e = get_source(m, log, tag, &source);
    if (e == nullptr) {
        e = timed_segment(m, source, target, calculator, log, source_offset, length, allow_corrupt, written, corrupt);
        if (e == nullptr) {
            m->stitches++;
            // run_deferred moves the offset to older places in the target, so the end of the
            // caller's own stitch is saved first and restored afterwards.
            uint64_t end = target->get_offset(target->context);
            bool bad = false;
            e = run_deferred(m, source, target, calculator, log, &bad);
            if (bad) *corrupt = true;
            target->set_offset(target->context, end);
        }
        ml_error_stack *r = release(target, log);
        if (e == nullptr) e = r;
        else if (r != nullptr) ml_error_stack_destroy(r);
        put_source(m, source, log);
    }
    // Emptying the list makes room for deferring again. A stitch of length 0 was not refused and
    // so leaves the stitches of other sources waiting.
    if (e == nullptr && refused) e = flush_all(m, target, calculator, log);
    // The error sticks: later writes and flushes are turned away. If flush_all failed, its text
    // names the deferred source and this one, pushed on top, the source of the request.
    if (e != nullptr) {
        ml_error_stack_push(e, "Error writing BLOB %s data to new BLOB.", hex(m, tag).c_str());
        m->errored = 1;
    }
    return e;
}

ml_error_stack *bp_stitch_master_flush(bp_stitch_master_t *m, const bp_stitch_target_t *target,
                                       bp_tag_calculator_t *calculator, ml_log *log) {
    bp_stitch_master_check(m);
    if (m->errored) return logic("Cannot continue after error.");
    if (m->cancelled) return logic("Cannot continue after cancel.");
    ml_error_stack *e = flush_all(m, target, calculator, log);
    if (e != nullptr) m->errored = 1;
    // The cache is emptied after a failure as well, since destroy requires that no source is
    // cached.
    empty_cache(m, log);
    return e;
}

// Allowed in any state, also after an error. The references are released while the map still holds
// the keys they need, and stitches that have already run stay in the target.
void bp_stitch_master_cancel(bp_stitch_master_t *m, ml_log *log) {
    bp_stitch_master_check(m);
    for (auto &p : m->protected_sources) unprotect(m, p.second, p.first);
    m->protected_sources.clear();
    bp_defer_blob_stitches_clear(m->deferred);
    m->cancelled = 1;
    empty_cache(m, log);
}

uint64_t bp_stitch_master_get_length(const bp_stitch_master_t *m) {
    bp_stitch_master_check(m);
    return m->stitched_length;
}

// Sums over the sources freed so far. Those still in the cache are missing until a flush or cancel
// empties it.
void bp_stitch_master_get_counters(const bp_stitch_master_t *m, uint64_t *read_back, uint64_t *written) {
    bp_stitch_master_check(m);
    *read_back = m->read_back;
    *written = m->written;
}

// Counts stitches that ran without error, direct and deferred alike; those still waiting are given
// by bp_stitch_master_get_deferred_count.
uint64_t bp_stitch_master_get_stitch_count(const bp_stitch_master_t *m) {
    bp_stitch_master_check(m);
    return m->stitches;
}

uint64_t bp_stitch_master_get_deferred_count(const bp_stitch_master_t *m) {
    bp_stitch_master_check(m);
    return bp_defer_blob_stitches_count(m->deferred);
}
