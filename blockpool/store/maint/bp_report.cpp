// Report generator: fills the report object for one type from the parts of
// an open pool, and prints the BLOBs report and the connections XML. The
// pool's memory estimate is assembled here, where the index and the cluster
// layer are both in reach: each part reports its own figures.
//
// Invariants: each step writes only its own fields, so a type fills exactly
// the union of its steps; records that belong to other modules are copied
// by member position only; every walk (BLOBs, index cycles, clusters) tests
// for termination once per element and gives back what it holds before it
// returns an error.
#include "blockpool/store/maint/bp_report.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "blockpool/store/blob/bp_blob.h"
#include "blockpool/store/blob/bp_blob_space.h"
#include "blockpool/store/blob/bp_blob_tree.h"
#include "blockpool/store/blob/bp_blob_tree_component.h"
#include "blockpool/store/blob/bp_blob_tree_iterator.h"
#include "blockpool/store/cluster/bp_blocklet_extractor.h"
#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_blocklets.h"
#include "blockpool/store/cluster/bp_cluster_cache.h"
#include "blockpool/store/cluster/bp_cluster_component.h"
#include "blockpool/store/cluster/bp_cluster_header_log.h"
#include "blockpool/store/cluster/bp_cluster_view.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_disk_reserve.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_misc.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_settings_array.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/store/index/bp_cycle.h"
#include "blockpool/store/index/bp_cycle_cache.h"
#include "blockpool/store/index/bp_cycle_lock.h"
#include "blockpool/store/index/bp_index.h"
#include "blockpool/store/index/bp_index_component.h"
#include "blockpool/store/maint/bp_cluster_iterator.h"
#include "common/runtime/datetime.h"
#include "common/runtime/mb_hp.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/param.h"
#include "common/runtime/rope.h"

namespace {

// Serves both as the reported bucket size and as the divisor that turns the configured cycle size
// into a bucket count, so the two figures stay consistent.
constexpr uint32_t INDEX_BUCKET_BYTES = 512;
// Slots with this bit set in their flags are left out of the blocklet distribution.
constexpr uint32_t BLOCKLET_COPY_FLAG = 0x10;

const bp_settings_t *settings_of(const bp_report_context_t *c) { return bp_blockpool_get_settings(c->blockpool); }

// A callback in the context replaces the process-wide check altogether: when it answers false,
// bp_check_terminated is not asked. The caller owns the returned error and must first give back
// what it holds, because the walks return it straight away.
ml_error_stack *check_terminated(const bp_report_context_t *c) {
    if (c->terminated != nullptr) {
        if (!c->terminated(c->terminated_user)) return nullptr;
        return ml_error_stack_create(BP_ERROR_CANCELLED, "Operation has been terminated.");
    }
    return bp_check_terminated();
}

// Has to run before cluster_view_fields, which divides by f[14]. It is also the only step that
// fills the root directory text and the settings array, so a Stats report leaves both as
// bp_report_create made them.
void settings_fields(bp_report_t *r, const bp_report_context_t *c) {
    const bp_settings_t *s = settings_of(c);
    bp_states_t *states = bp_blockpool_get_states(c->blockpool);
    rope_set_cstr(r->text, bp_blockpool_get_root_directory(c->blockpool));
    bp_settings_array_from_settings(r->settings, s);
    uint64_t *f = r->fields;
    f[0] = bp_settings_get_version(s);
    f[1] = bp_settings_get_minor_version(s);
    f[2] = bp_settings_get_creator_date(s);
    f[3] = bp_settings_get_creator_version(s);
    f[4] = bp_settings_get_creator_revision(s);
    f[5] = param_version();
    f[6] = param_build_date();
    f[7] = bp_revision_number();
    // One bucket's worth of bytes is taken off before dividing: a cycle of 65536 bytes gives
    // (65536 - 512) / 512 = 127 buckets. The subtraction is unsigned, so it relies on a cycle size
    // of at least 512.
    f[8] = (uint64_t(bp_settings_get_integer(s, BP_SETTINGS_INDEX_CYCLE_SIZE)) - INDEX_BUCKET_BYTES) /
           INDEX_BUCKET_BYTES;
    f[9] = BP_CYCLE_BUCKET_ENTRIES;
    f[11] = bp_cluster_header_log_get_entry_length(s, states);
    f[12] = bp_cluster_blocklets_capacity(s, states);
    f[14] = bp_cluster_cache_header_cache_count(s, states);
    f[15] = bp_cluster_cache_body_cache_count(s);
    f[16] = INDEX_BUCKET_BYTES;
    f[17] = bp_settings_get_tag_width(s);
    f[82] = bp_settings_get_repository_id(s);
    f[88] = bp_settings_get_upgrader_date(s);
    f[89] = bp_settings_get_upgrader_version(s);
    f[90] = bp_settings_get_upgrader_revision(s);
    f[91] = bp_settings_get_upgrade_time(s);
}

// Depends on f[14] from settings_fields. A Full report runs it a second time after its walks, so
// it must stay repeatable: it assigns its fields and never adds to them.
void cluster_view_fields(bp_report_t *r, const bp_report_context_t *c) {
    const bp_settings_t *s = settings_of(c);
    bp_states_t *states = bp_blockpool_get_states(c->blockpool);
    uint64_t *f = r->fields;
    f[21] = bp_cluster_view_get_cluster_count(c->view);
    f[85] = bp_cluster_get_memory_size(s, states);
    f[86] = bp_cluster_header_log_get_entry_length(s, states);
    f[87] = uint64_t(bp_settings_get_integer(s, BP_SETTINGS_CLUSTER_BODY_SIZE));
    // The header cache's share of the cluster layer's memory per entry.
    bp_cluster_cache_memory_t shares{};
    // The record starts zeroed, so a view without a cache reports a share of 0 instead of reading
    // unset memory.
    if (bp_cluster_cache_t *cache = bp_cluster_view_get_cache(c->view))
        bp_cluster_cache_get_memory_shares(cache, &shares);
    // Integer division drops the remainder: 1000 bytes over 300 entries is reported as 3. A
    // capacity of 0, also the value when settings_fields has not run on a new report, gives 0
    // instead of a division by zero.
    f[95] = f[14] == 0 ? 0 : shares.header_cache / f[14];
    f[97] = bp_cluster_view_get_highest_cluster_number(c->view);
    f[100] = 64;
}

// Owner: the BLOB store's information record, by member position.
void blob_tree_fields(bp_report_t *r, const bp_report_context_t *c) {
    // Without a tree the fields keep what they had, which is zero in a new report.
    if (c->tree == nullptr) return;
    bp_blob_tree_info_t info;
    bp_blob_tree_get_info(c->tree, &info);
    uint64_t *f = r->fields;
    // The array counts from 0 but the field names count from 1, so sums[1] is the one described as
    // member 2. Keep this offset in mind when matching an assignment to its entry in FIELD_NAMES.
    const uint64_t *sums = info.counters;  // u64 members 1 .. 10
    f[75] = info.index_depth;
    // The total of the two values that are also reported singly in f[78] and f[80].
    f[76] = sums[1] + sums[9];
    f[77] = sums[0];
    f[78] = sums[1];
    f[79] = sums[8];
    f[80] = sums[9];
    // Six consecutive sums go to six consecutive fields: k = 0 copies sums[2] to f[107], and k = 5
    // copies sums[7] to f[112].
    for (uint32_t k = 0; k < 6; k++) f[107 + k] = sums[2 + k];
    f[113] = info.open;
    f[114] = uint64_t(info.corruption_epoch);
    f[115] = info.slots;
    f[116] = info.reported;
    f[117] = info.with_statistics;
    f[118] = info.complete_reports;
    f[119] = info.complete;
}

// Owners: the default bank's statistics record and the pool's memory
// estimate, by member position.
void memory_fields(bp_report_t *r, const bp_report_context_t *c) {
    uint64_t *f = r->fields;
    mb_statistics bank{};
    mb_get_statistics(mb_default_bank(), &bank);
    // The order of this list decides which value lands in which field. The first three go to f[49]
    // to f[51], the last three to f[104] to f[106], so reordering it would silently swap reported
    // figures.
    const uint64_t b[6] = {bank.bytes_allocated, bank.peak_bytes,   bank.virtual_size,
                           bank.mapped_blocks,   bank.mapped_bytes, bank.peak_mapped_bytes};
    f[49] = b[0];
    f[50] = b[1];
    f[51] = b[2];
    f[104] = b[3];
    f[105] = b[4];
    f[106] = b[5];
    f[73] = ml_error_stack_bytes_in_use();
    // Zeroed before the optional callback, so a context without an estimator reports 0 for the
    // estimate fields. The positions are those that bp_blockpool_estimate_memory fills.
    uint64_t m[BP_REPORT_MEMORY_MEMBERS] = {};
    if (c->estimate_memory != nullptr) c->estimate_memory(c->estimate_memory_user, m);
    f[52] = m[3] + m[1];
    f[54] = 0;
    // Sums the cluster cache shares, which are also reported singly below. Shares of 10, 20, 30,
    // 40, 50, 60 and 70 in m[7] to m[13] give 280. A new share placed after m[13] would need this
    // bound raised.
    for (uint32_t k = 7; k <= 13; k++) f[54] += m[k];
    f[55] = m[4];
    f[56] = 0;
    f[57] = m[5];
    f[58] = m[6];
    f[63] = m[7];
    f[64] = m[8];
    f[65] = m[12];
    f[67] = 0;
    f[68] = 0;
    f[74] = m[9];
    f[81] = m[13];
    f[98] = m[10];
    f[99] = m[11];
    if (c->index != nullptr) {
        f[59] = bp_index_get_cache_cycle_count(c->index);  // the cache mode
        // A negative count is raised to 0 before the cast; otherwise -1 would turn into
        // 18446744073709551615 in the unsigned field.
        auto cycles = [&](uint32_t mode) {
            return uint64_t(std::max(bp_index_get_mode_cycle_count(c->index, mode), 0));
        };
        f[60] = cycles(BP_INDEX_CACHE_MEMORY);
        f[61] = cycles(BP_INDEX_CACHE_HYBRID);
        f[62] = cycles(BP_INDEX_CACHE_DISK);
        f[71] = cycles(BP_INDEX_CACHE_COMPACT);
        f[72] = cycles(BP_INDEX_CACHE_EXTENDED);
    }
    f[69] = mb_hp_bytes_allocated();
    f[70] = mb_hp_bytes_in_use();
    // Runs as part of the memory step, so the report types that include memory figures get the
    // tree's figures as well.
    blob_tree_fields(r, c);
}

// With raw set, values are copied as they are, negative ones included; otherwise a negative value
// is shown as 0. Only the Stats type asks for raw values, so the same counter can read -3 there
// and 0 in a Summary.
void statistics_fields(bp_report_t *r, const bp_report_context_t *c, bool raw) {
    bp_statistics_t *s = bp_blockpool_get_statistics(c->blockpool);
    for (uint32_t n = 0; n < BP_REPORT_STATISTIC_COUNT; n++) {
        const int64_t v = bp_statistics_get(s, n);
        r->statistics[n] = raw ? v : std::max<int64_t>(v, 0);
    }
}

// The part shared by Full, Summary and Quick. settings_fields comes first because
// cluster_view_fields needs f[14]. None of the steps returns an error, so the walks that can fail
// are kept out of here.
void basic_fields(bp_report_t *r, const bp_report_context_t *c) {
    settings_fields(r, c);
    uint64_t pool_objects = 0;
    bool index_full = false;
    // One query supplies three fields: its result and two outputs. Both outputs are preset, so
    // they hold defined values even if the query leaves them alone.
    r->fields[92] = bp_cluster_view_get_cache_counts(c->view, &pool_objects, &index_full);
    r->fields[93] = pool_objects;
    r->fields[101] = index_full ? 1 : 0;
    r->fields[96] = bp_cluster_view_get_cache_index_count(c->view);
    cluster_view_fields(r, c);
    statistics_fields(r, c, false);
    bp_states_t *states = bp_blockpool_get_states(c->blockpool);
    for (uint32_t n = 0; n < BP_REPORT_STATE_COUNT; n++) r->states[n] = bp_states_get(states, n);
    memory_fields(r, c);
    // A part that is not open reports 0 here, whereas index_scan treats a missing index as an
    // error.
    r->fields[53] = c->index != nullptr ? bp_index_get_disk_usage(c->index) : 0;
    r->fields[121] = c->extractor != nullptr ? bp_blocklet_extractor_queue_length_c(c->extractor) : 0;
}

// Goes through the index one cycle at a time, holding just that cycle's lock, so other work can
// get in between cycles. The totals are gathered in locals and stored only after the last cycle,
// so a failed or cancelled scan leaves fields 23 to 26 untouched.
ml_error_stack *index_scan(bp_report_t *r, const bp_report_context_t *c, ml_log *log) {
    if (c->index == nullptr) return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "The index is not open.");
    const uint32_t cycles = bp_index_get_cycle_count(c->index);
    uint64_t full = 0;
    uint64_t used = 0;
    for (uint32_t n = 0; n < cycles; n++) {
        bp_cycle_lock lock;
        bp_index_lock_cycle(c->index, &lock, n);
        bp_cycle_t *cycle = nullptr;
        ml_error_stack *e = bp_index_check_out_cycle(c->index, log, &lock, &cycle);
        // After a failed check-out there is no cycle to check in; only the lock has to be
        // released.
        if (e != nullptr) {
            bp_index_unlock(c->index, log, &lock);
            return e;
        }
        const uint32_t buckets = bp_cycle_get_bucket_count(cycle);
        for (uint32_t k = 0; k < buckets; k++) {
            uint8_t *bucket = bp_cycle_get_bucket(cycle, k);
            // The entries past the bucket's count are not entries.
            const uint32_t entries = bp_cycle_bucket_get_count(bucket);
            uint32_t in_use = 0;
            // An entry counts as used only if its cluster number is not 0. A bucket with a count
            // of 5 of which one entry names cluster 0 adds 4 to the total, and a bucket is full
            // only when all BP_CYCLE_BUCKET_ENTRIES entries are used.
            for (uint32_t i = 0; i < entries; i++)
                if (bp_cycle_bucket_get_cluster(bucket, i) != 0) in_use++;
            if (in_use == BP_CYCLE_BUCKET_ENTRIES) full++;
            used += in_use;
        }
        // The cycle goes back while its lock is still held, and the lock is released even if the
        // check-in fails. Termination is tested only after that, so cancelling leaves neither a
        // cycle checked out nor a lock held.
        e = bp_index_check_in_cycle(c->index, log, &lock, cycle);
        bp_index_unlock(c->index, log, &lock);
        if (e == nullptr) e = check_terminated(c);
        if (e != nullptr) return e;
    }
    r->fields[23] = cycles;
    // Uses the whole configured cycle size, including the part that the bucket count in f[8]
    // leaves out, so this is more than buckets times bucket size.
    r->fields[24] = uint64_t(cycles) * uint64_t(bp_settings_get_integer(settings_of(c), BP_SETTINGS_INDEX_CYCLE_SIZE));
    r->fields[25] = full;
    r->fields[26] = used;
    return nullptr;
}

// Adds the BLOB reference count of each BLOB the iterator returns to the distribution. Buckets are
// filled as the walk goes, so after an error or a cancel they hold a partial count.
ml_error_stack *blob_distribution(bp_report_t *r, const bp_report_context_t *c, ml_log *log) {
    if (c->tree == nullptr) return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "The BLOB tree is not open.");
    bp_blob_tree_iterator_t *it = bp_blob_tree_iterator_create_from_tag(c->tree, nullptr, BP_BLOB_LOCK_UNLOCKED);
    ml_error_stack *e = nullptr;
    for (;;) {
        bp_blob_t *blob = nullptr;
        e = bp_blob_tree_iterator_next(it, log, &blob);
        // A null BLOB without an error marks the end of the tree. Both cases leave through the
        // same exit, so the iterator is destroyed on every path.
        if (e != nullptr || blob == nullptr) break;
        bp_report_add_to_distribution(r, BP_REPORT_BLOB_DISTRIBUTION, bp_blob_get_blob_reference_count(blob));
        // The BLOB is released before the termination test, so leaving the loop there leaks
        // nothing.
        bp_blob_destroy(blob, log);
        e = check_terminated(c);
        if (e != nullptr) break;
    }
    bp_blob_tree_iterator_destroy(it);
    return e;
}

// Visits the clusters through an iterator and counts the reference counts of their blocklets. Like
// the BLOB walk it adds to the buckets directly, so an early end leaves partial figures.
ml_error_stack *blocklet_distribution(bp_report_t *r, const bp_report_context_t *c, ml_log *log) {
    bp_cluster_iterator_t *it = nullptr;
    ml_error_stack *e = bp_cluster_iterator_create(c->view, &it);
    if (e != nullptr) return e;
    for (;;) {
        uint32_t number = 0;
        e = bp_cluster_iterator_next(it, &number);
        // Number 0 is the iterator's end mark, not a cluster.
        if (e != nullptr || number == 0) break;
        // Tested before the cluster is fetched, while the iterator is the only thing held.
        e = check_terminated(c);
        if (e != nullptr) break;
        bp_cluster_t *cluster = nullptr;
        e = bp_cluster_view_get_cluster(c->view, log, number, 0, &cluster);
        if (e != nullptr) break;
        // No cluster was handed out for this number, so there is nothing to put back and the walk
        // moves on.
        if (cluster == nullptr) continue;
        // The table is obtained from the cluster, so all reading from it is finished before the
        // cluster is put back below.
        const bp_cluster_blocklets_t *table = bp_cluster_get_blocklets(cluster);
        const uint32_t slots = bp_cluster_blocklets_get_count(table);
        for (uint32_t slot = 0; slot < slots; slot++) {
            if ((bp_cluster_blocklets_get_flags(table, slot) & BLOCKLET_COPY_FLAG) != 0) continue;
            bp_report_add_to_distribution(r, BP_REPORT_BLOCKLET_DISTRIBUTION,
                                          bp_cluster_blocklets_get_reference_count(table, slot));
        }
        e = bp_cluster_view_put_cluster(c->view, cluster, 0);
        if (e != nullptr) break;
    }
    bp_cluster_iterator_destroy(it);
    return e;
}

// Chooses the steps for a type and stops at the first error, leaving the fields of earlier steps
// in the report. A new type needs a case here as well as a name in bp_report_type_name.
ml_error_stack *generate_type(bp_report_t *r, const bp_report_context_t *c, ml_log *log, uint32_t type) {
    switch (type) {
        case BP_REPORT_FULL: {
            basic_fields(r, c);
            ml_error_stack *e = blob_distribution(r, c, log);
            if (e != nullptr) return e;
            // The memory step already filled these fields; they are read again so that they show
            // the tree as it is after the BLOB walk.
            blob_tree_fields(r, c);
            e = index_scan(r, c, log);
            if (e != nullptr) return e;
            e = blocklet_distribution(r, c, log);
            if (e != nullptr) return e;
            // Refreshes the cluster figures once the walks are over, since clusters and cache
            // shares may have changed meanwhile. f[14] is still set from basic_fields.
            cluster_view_fields(r, c);
            return nullptr;
        }
        case BP_REPORT_SUMMARY:
        case BP_REPORT_QUICK:
            basic_fields(r, c);
            return nullptr;
        case BP_REPORT_INDEX: {
            statistics_fields(r, c, false);
            // The scan comes before settings and memory, so if it fails the report holds the
            // statistics but neither of those two parts.
            ml_error_stack *e = index_scan(r, c, log);
            if (e != nullptr) return e;
            settings_fields(r, c);
            memory_fields(r, c);
            return nullptr;
        }
        case BP_REPORT_SETTINGS:
            settings_fields(r, c);
            return nullptr;
        case BP_REPORT_STATS:
            statistics_fields(r, c, true);
            return nullptr;
        // BP_REPORT_BLOBS ends up here too, although it has a name: its rows are streamed by
        // bp_report_print_blobs and are not kept in the report's fields.
        default:
            return ml_error_stack_create(BP_ERROR_UNSUPPORTED, "Unknown report type.");
    }
}

}  // namespace

// Fills the array that memory_fields maps to report fields by position, so changing an index here
// means changing it there. Everything is zeroed first; a missing index leaves m[1] to m[6] at 0
// and a missing cluster cache leaves m[7] to m[13] at 0.
void bp_blockpool_estimate_memory(const bp_blockpool_t *pool, uint64_t m[BP_REPORT_MEMORY_MEMBERS]) {
    bp_blockpool_check(pool);
    for (uint32_t k = 0; k < BP_REPORT_MEMORY_MEMBERS; k++) m[k] = 0;
    if (bp_index *index = bp_blockpool_get_index(pool)) {
        bp_index_memory_usage usage{};
        m[2] = bp_index_get_memory_usage(index, &usage);
        m[1] = usage.index_structures;
        m[3] = usage.total;
        m[4] = usage.bitmaps;
        m[5] = usage.write_caches;
        m[6] = usage.memory_cycles;
    }
    if (bp_cluster_cache_t *cache = bp_blockpool_get_cluster_cache(pool)) {
        bp_cluster_cache_memory_t shares{};
        bp_cluster_cache_get_memory_shares(cache, &shares);
        m[7] = shares.header_log;
        m[8] = shares.header_index;
        m[9] = shares.header_cache;
        m[10] = shares.cache_index;
        m[11] = shares.body_cache;
        m[12] = shares.queue;
        m[13] = shares.table;
    }
    const bp_settings_t *s = bp_blockpool_get_settings(pool);
    auto setting = [s](uint32_t n) { return uint64_t(bp_settings_get_integer(s, n)); };
    const uint64_t blocklets = setting(BP_SETTINGS_BLOCKLET_BUFFER_SIZE);
    // Takes the largest of the four needs, not their sum. The blocklet buffer is added to three of
    // them but not to the stream buffer: with 64 for blocklets, store 1000, retrieve 2000, stream
    // 2050 and delete 500, the candidates are 1064, 2064, 2050 and 564, so the result is 2064.
    const uint64_t buffers = std::max({setting(BP_SETTINGS_STORE_BUFFER_SIZE) + blocklets,
                                       setting(BP_SETTINGS_RETRIEVE_BUFFER_SIZE) + blocklets,
                                       setting(BP_SETTINGS_RETRIEVE_STREAM_BUFFER_SIZE),
                                       setting(BP_SETTINGS_DELETE_BUFFER_SIZE) + blocklets});
    // The total takes the index's figure from m[3] but the configured sizes of the cluster caches
    // and queue, not the shares in m[7] to m[13]. It therefore need not equal the sum of the other
    // members.
    m[0] = pool->memory_baseline + m[3] + setting(BP_SETTINGS_CLUSTER_HEADER_CACHE_SIZE) +
           setting(BP_SETTINGS_CLUSTER_BODY_CACHE_SIZE) + setting(BP_SETTINGS_CLUSTER_QUEUE_SIZE) + buffers;
}

// Starts from an all-zero context, so the optional hooks stay null: termination falls back to
// bp_check_terminated, and a transaction report runs without start and finish calls. The context
// only borrows pool and view, which must outlive it.
bp_report_context_t bp_report_context_of_pool(bp_blockpool_t *pool, bp_cluster_view_t *view) {
    bp_report_context_t c{};
    c.blockpool = pool;
    c.view = view;
    c.tree = bp_blockpool_get_blob_tree(pool);
    c.index = bp_blockpool_get_index(pool);
    c.extractor = bp_blockpool_get_blocklet_extractor(pool);
    // The lambda captures nothing, so it can serve as a plain function pointer; the pool reaches
    // it through estimate_memory_user.
    c.estimate_memory = [](void *user, uint64_t m[BP_REPORT_MEMORY_MEMBERS]) {
        bp_blockpool_estimate_memory(static_cast<const bp_blockpool_t *>(user), m);
    };
    c.estimate_memory_user = pool;
    return c;
}

// The block is cleared before anything is set, so fields that a report type does not fill read as
// 0. The settings array and the three ropes belong to the report and are released by
// bp_report_destroy.
bp_report_t *bp_report_create() {
    auto *r = static_cast<bp_report_t *>(mb_allocate(sizeof(bp_report_t)));
    memset(static_cast<void *>(r), 0, sizeof *r);
    r->magic1 = BP_REPORT_MAGIC1;
    r->magic2 = BP_REPORT_MAGIC2;
    r->settings = bp_settings_array_create();
    r->text = rope_create_cstr(nullptr);
    r->fences = rope_create_cstr(nullptr);
    r->room = rope_create_cstr(nullptr);
    return r;
}

// Both marks must match, which catches a wrong pointer as well as a report that is being or has
// been torn down. The return after the null failure keeps the marks from being read through a null
// pointer if ML_FAIL comes back.
void bp_report_check(const bp_report_t *report) {
    if (report == nullptr) {
        ML_FAIL("Report is NULL.");
        return;
    }
    ML_ASSERT(report->magic1 == BP_REPORT_MAGIC1, "Report Mag1.");
    ML_ASSERT(report->magic2 == BP_REPORT_MAGIC2, "Report Mag2.");
}

// The marks are overwritten first, so a check made during the teardown already fails. The members
// are released before the block that holds their pointers.
void bp_report_destroy(bp_report_t *report) {
    bp_report_check(report);
    report->magic1 = BP_REPORT_DEAD1;
    report->magic2 = BP_REPORT_DEAD2;
    rope_destroy(report->text);
    rope_destroy(report->fences);
    rope_destroy(report->room);
    bp_settings_array_destroy(report->settings);
    mb_free(report);
}

// The report fields by index, as the field table describes them; the
// distributions name their buckets, the fields never written none.
const char *const FIELD_NAMES[BP_REPORT_FIELD_COUNT] = {
    /*   0 */ "settings format version",
    /*   1 */ "settings minor format number",
    /*   2 */ "build date of the program that created the pool",
    /*   3 */ "version of the program that created the pool",
    /*   4 */ "revision of the program that created the pool",
    /*   5 */ "version of the running program",
    /*   6 */ "build date of the running program",
    /*   7 */ "revision number of the running program",
    /*   8 */ "buckets per index cycle",
    /*   9 */ "entries per index bucket",
    /*  10 */ nullptr,
    /*  11 */ "length of one cluster header log entry",
    /*  12 */ "blocklet capacity of a cluster",
    /*  13 */ nullptr,
    /*  14 */ "number of clusters the header cache holds",
    /*  15 */ "number of cluster bodies the body cache holds",
    /*  16 */ "index bucket size in bytes",
    /*  17 */ "BLOB tag width in bytes",
    /*  18 */ nullptr,
    /*  19 */ nullptr,
    /*  20 */ nullptr,
    /*  21 */ "number of clusters known to the cluster creator",
    /*  22 */ nullptr,
    /*  23 */ "number of index cycles",
    /*  24 */ "index size in bytes",
    /*  25 */ "number of full buckets",
    /*  26 */ "number of used index entries",
    /*  27 */ "blocklets with reference count 0",
    /*  28 */ "blocklets with reference count 1 to 10",
    /*  29 */ "blocklets with reference count 11 to 100",
    /*  30 */ "blocklets with reference count 101 to 1000",
    /*  31 */ "blocklets with reference count 1001 to 10000",
    /*  32 */ "blocklets with reference count 10001 to 100000",
    /*  33 */ "blocklets with reference count 100001 to 1000000",
    /*  34 */ "blocklets with reference count 1000001 to 10000000",
    /*  35 */ "blocklets with reference count 10000001 to 100000000",
    /*  36 */ "blocklets with reference count 100000001 to 1000000000",
    /*  37 */ "blocklets with reference count above 1000000000",
    /*  38 */ nullptr,
    /*  39 */ "BLOBs with BLOB reference count 1 to 10",
    /*  40 */ "BLOBs with BLOB reference count 11 to 100",
    /*  41 */ "BLOBs with BLOB reference count 101 to 1000",
    /*  42 */ "BLOBs with BLOB reference count 1001 to 10000",
    /*  43 */ "BLOBs with BLOB reference count 10001 to 100000",
    /*  44 */ "BLOBs with BLOB reference count 100001 to 1000000",
    /*  45 */ "BLOBs with BLOB reference count 1000001 to 10000000",
    /*  46 */ "BLOBs with BLOB reference count 10000001 to 100000000",
    /*  47 */ "BLOBs with BLOB reference count 100000001 to 1000000000",
    /*  48 */ "BLOBs with BLOB reference count above 1000000000",
    /*  49 */ "bank member 0",
    /*  50 */ "bank member 1",
    /*  51 */ "bank member 2",
    /*  52 */ "memory estimate members 3 + 1",
    /*  53 */ "bytes on disk of the index",
    /*  54 */ "sum of memory estimate members 7 to 13",
    /*  55 */ "memory estimate member 4",
    /*  56 */ nullptr,
    /*  57 */ "memory estimate member 5",
    /*  58 */ "memory estimate member 6",
    /*  59 */ "current index cache mode",
    /*  60 */ "index cycles held in mode Memory",
    /*  61 */ "index cycles held in mode Hybrid",
    /*  62 */ "index cycles held in mode Disk",
    /*  63 */ "memory estimate member 7",
    /*  64 */ "memory estimate member 8",
    /*  65 */ "memory estimate member 12",
    /*  66 */ nullptr,
    /*  67 */ nullptr,
    /*  68 */ nullptr,
    /*  69 */ "huge-page bytes allocated",
    /*  70 */ "huge-page bytes handed out",
    /*  71 */ "index cycles held in mode Compact",
    /*  72 */ "index cycles held in mode Extended",
    /*  73 */ "bytes of the error-stack store in use",
    /*  74 */ "memory estimate member 9",
    /*  75 */ "BLOB tree information: first member",
    /*  76 */ "BLOB tree information: u64 members 2 + 10",
    /*  77 */ "BLOB tree information: u64 member 1",
    /*  78 */ "BLOB tree information: u64 member 2",
    /*  79 */ "BLOB tree information: u64 member 9",
    /*  80 */ "BLOB tree information: u64 member 10",
    /*  81 */ "memory estimate member 13",
    /*  82 */ "repository ID",
    /*  83 */ nullptr,
    /*  84 */ nullptr,
    /*  85 */ "memory of one cached cluster",
    /*  86 */ "length of one cluster header log entry",
    /*  87 */ "setting 23 (ClusterBodySize)",
    /*  88 */ "build date of the program that last upgraded the pool",
    /*  89 */ "version of the program that last upgraded the pool",
    /*  90 */ "revision of the program that last upgraded the pool",
    /*  91 */ "time of the last structure upgrade",
    /*  92 */ "cluster header cache entry count",
    /*  93 */ "first extra output of the header-cache count query",
    /*  94 */ nullptr,
    /*  95 */ "member 9 of the cluster view's 14-member memory record divided by field 14",
    /*  96 */ "entries in the cluster cache index",
    /*  97 */ "highest cluster number allocated so far",
    /*  98 */ "memory estimate member 10",
    /*  99 */ "memory estimate member 11",
    /* 100 */ nullptr,
    /* 101 */ "second extra output of the header-cache count query",
    /* 102 */ nullptr,
    /* 103 */ nullptr,
    /* 104 */ "bank member 3",
    /* 105 */ "bank member 4",
    /* 106 */ "bank member 5",
    /* 107 */ "BLOB tree information: u64 member 3",
    /* 108 */ "BLOB tree information: u64 member 4",
    /* 109 */ "BLOB tree information: u64 member 5",
    /* 110 */ "BLOB tree information: u64 member 6",
    /* 111 */ "BLOB tree information: u64 member 7",
    /* 112 */ "BLOB tree information: u64 member 8",
    /* 113 */ "BLOB tree information: first u64 after the ten sums",
    /* 114 */ "BLOB tree information: second u64 after the ten sums",
    /* 115 */ "sub-trees examined",
    /* 116 */ "sub-trees open",
    /* 117 */ "sub-trees reporting",
    /* 118 */ "sub-trees healthy",
    /* 119 */ "all sub-trees healthy",
    /* 120 */ nullptr,
    /* 121 */ "jobs waiting in the blocklet extractor queue",
};

// Null is returned both for an index out of range and for a field without a name, so a caller that
// lists fields can skip on null alone.
const char *bp_report_field_name(uint32_t index) { return index < BP_REPORT_FIELD_COUNT ? FIELD_NAMES[index] : nullptr; }

const char *bp_report_type_name(uint32_t type) {
    switch (type) {
        case BP_REPORT_FULL: return "Full";
        case BP_REPORT_SUMMARY: return "Summary";
        case BP_REPORT_QUICK: return "Quick";
        case BP_REPORT_BLOBS: return "BLOBs";
        case BP_REPORT_INDEX: return "Index";
        case BP_REPORT_SETTINGS: return "Settings";
        case BP_REPORT_STATS: return "Stats";
        default: return nullptr;
    }
}

// Only the first field of one of the two distributions is accepted as base; another value would
// add counts to unrelated fields. Counts add up across calls, so a correct distribution needs a
// report whose buckets start at zero.
void bp_report_add_to_distribution(bp_report_t *report, uint32_t base, uint32_t r) {
    bp_report_check(report);
    ML_ASSERT(base == BP_REPORT_BLOCKLET_DISTRIBUTION || base == BP_REPORT_BLOB_DISTRIBUTION,
              "Unknown distribution.");
    // This one value goes into no bucket, so the buckets can add up to less than the number of
    // elements walked.
    if (r == 0xFFFFFFFFu) return;
    bp_report_distribution_add(report->fields, base, r);
}

// Fills the times, fences and room for every type, then hands over to generate_type. Fields are
// not cleared at the start, so use a newly created report: a second Full run on the same object
// would add its distributions to the first one's.
ml_error_stack *bp_report_generate(bp_report_t *report, ml_log *log, const bp_report_context_t *context,
                                   uint32_t type) {
    bp_report_check(report);
    ML_ASSERT(context != nullptr && context->blockpool != nullptr && context->view != nullptr,
              "Report context incomplete.");
    const bp_settings_t *s = settings_of(context);
    report->report_time = dt_now();
    report->creation_time = bp_settings_get_creation_time(s);
    report->upgrade_time = bp_settings_get_upgrade_time(s);
    report->open_time = bp_blockpool_get_open_time(context->blockpool);
    // What this process saw of the pool's fences, whatever the type.
    rope_set_cstr(report->fences,
                  bp_blockpool_fence_record_text(bp_blockpool_get_root_directory(context->blockpool)).c_str());
    // Its room, whatever the type.
    bp_disk_reserve_state_t room;
    bp_disk_reserve_state(context->blockpool, &room);
    rope_set_cstr(report->room, bp_disk_reserve_text(room).c_str());
    // Counted before the fields are filled, so statistics read by this report come after its own
    // increment. A report that then fails or has an unknown type is counted as well.
    bp_statistics_add(bp_blockpool_get_statistics(context->blockpool), log, BP_REPORT_COUNT_STATISTIC, 1);
    // Null for an unknown type, hence the fallback to an empty string below: a null pointer must
    // not reach a %s conversion.
    const char *name = bp_report_type_name(type);
    if (bp_blockpool_get_verbose(context->blockpool) != 0)
        ML_LOG(log, ml_log_level::Debug, "Generating %s report.", name != nullptr ? name : "");
    ml_error_stack *e = generate_type(report, context, log, type);
    // Adds the report's name to the error from the failing step; the caller still receives the
    // same error object.
    if (e != nullptr) ml_error_stack_push(e, "Error generating %s report.", name != nullptr ? name : "");
    return e;
}

// Wraps bp_report_generate in the context's operation hooks. Without a start hook the report is
// generated directly.
ml_error_stack *bp_report_generate_for_transaction(bp_report_t *report, ml_log *log,
                                                   const bp_report_context_t *context, uint32_t type) {
    bp_report_check(report);
    if (context->start_operation != nullptr) {
        ml_error_stack *e = context->start_operation(context->operation_user, log);
        // An operation that failed to start is not finished, and no part of the report is
        // generated.
        if (e != nullptr) return e;
    }
    ml_error_stack *e = bp_report_generate(report, log, context, type);
    // Runs after a failed generation too, so a started operation is closed on both outcomes. The
    // finish hook is skipped without a start hook, which keeps the two calls paired.
    if (context->start_operation != nullptr && context->finish_operation != nullptr)
        context->finish_operation(context->operation_user);
    return e;
}

uint64_t bp_report_get_field(const bp_report_t *report, uint32_t index) {
    bp_report_check(report);
    ML_ASSERT(index < BP_REPORT_FIELD_COUNT, "Unknown report field.");
    // The range is tested again after the assertion, so if that lets execution continue, the
    // caller gets 0 and nothing is read past the array. The other indexed getters follow the same
    // pattern.
    return index < BP_REPORT_FIELD_COUNT ? report->fields[index] : 0;
}

int64_t bp_report_get_statistic(const bp_report_t *report, uint32_t n) {
    bp_report_check(report);
    ML_ASSERT(n < BP_REPORT_STATISTIC_COUNT, "Unknown statistic.");
    return n < BP_REPORT_STATISTIC_COUNT ? report->statistics[n] : 0;
}

int64_t bp_report_get_state(const bp_report_t *report, uint32_t n) {
    bp_report_check(report);
    ML_ASSERT(n < BP_REPORT_STATE_COUNT, "Unknown statistic.");
    return n < BP_REPORT_STATE_COUNT ? report->states[n] : 0;
}

// Reads the report's own settings array, which settings_fields fills from the pool. After a Stats
// report it still holds what it was created with.
int64_t bp_report_get_setting_integer(const bp_report_t *report, uint32_t n) {
    bp_report_check(report);
    ML_ASSERT(n < BP_SETTINGS_COUNT, "Unknown setting.");
    return n < BP_SETTINGS_COUNT ? bp_settings_array_get_integer(report->settings, n) : 0;
}

const char *bp_report_get_setting_string(const bp_report_t *report, uint32_t n) {
    bp_report_check(report);
    ML_ASSERT(n < BP_SETTINGS_COUNT, "Unknown setting.");
    return n < BP_SETTINGS_COUNT ? bp_settings_array_get_string(report->settings, n) : nullptr;
}

// The text belongs to the report: copy it if it is needed after bp_report_destroy or after the
// next generation.
const char *bp_report_get_text(const bp_report_t *report) {
    bp_report_check(report);
    return rope_cstr(report->text);
}

const char *bp_report_get_fences(const bp_report_t *report) {
    bp_report_check(report);
    return rope_cstr(report->fences);
}

const char *bp_report_get_room(const bp_report_t *report) {
    bp_report_check(report);
    return rope_cstr(report->room);
}

// Takes one step of the iterator and has three outcomes: an error, the end with end set to true,
// or a filled row. The row is written only in the third case, so test the error first, then end,
// and only then read it.
ml_error_stack *bp_report_next_blob_row(bp_report_blob_row_t *row, bool *end, bp_blob_tree_iterator_t *iterator,
                                        ml_log *log) {
    *end = false;
    bp_blob_t *blob = nullptr;
    ml_error_stack *e = bp_blob_tree_iterator_next(iterator, log, &blob);
    if (e != nullptr) return e;
    if (blob == nullptr) {
        *end = true;
        return nullptr;
    }
    // Clearing the row first leaves zeros behind a tag that is shorter than the row's tag array.
    memset(row, 0, sizeof *row);
    row->position = bp_blob_tree_iterator_get_returned_count(iterator);
    row->sequence = bp_blob_get_sequence_number(blob);
    row->blob_references = bp_blob_get_blob_reference_count(blob);
    row->blocklet_references = bp_blob_get_blocklet_reference_count(blob);
    row->length = bp_blob_get_length(blob);
    row->blocklets = bp_blob_get_blocklet_count(blob);
    // bp_blob_get_tag is given no capacity, so the buffer is sized for the whole tag and shortened
    // only afterwards. If the row had room for 32 bytes, a tag of 40 would be stored as its first
    // 32 with tag_length 32.
    std::vector<uint8_t> tag(size_t(bp_blob_get_tag_length(blob)));
    bp_blob_get_tag(blob, tag.data());
    row->tag_length = std::min<uint64_t>(tag.size(), sizeof row->tag);
    memcpy(row->tag, tag.data(), size_t(row->tag_length));
    row->flags = bp_blob_get_flags(blob);
    // Everything the row needs has been copied by now; the tag lives in the row, so it does not
    // depend on the BLOB.
    bp_blob_destroy(blob, log);
    return nullptr;
}

// Writes header, rows and footer straight to the stream, so the rows are never all in memory. The
// caller supplies the iterator and keeps ownership of it. An iterator with nothing to return gives
// a header followed directly by the footer.
ml_error_stack *bp_report_print_blobs(const bp_report_context_t *context, bp_blob_tree_iterator_t *iterator,
                                      o_stream *stream, ml_log *log) {
    const bp_settings_t *s = settings_of(context);
    const uint64_t width = bp_settings_get_tag_width(s);
    bp_report_print_blobs_header(stream, width, bp_blockpool_get_root_directory(context->blockpool), dt_now(),
                                 bp_settings_get_creation_time(s), bp_settings_get_upgrade_time(s),
                                 bp_blockpool_get_open_time(context->blockpool), 0);
    for (;;) {
        bp_report_blob_row_t row;
        bool end = false;
        ml_error_stack *e = bp_report_next_blob_row(&row, &end, iterator, log);
        // Leaves without the footer, so output from a failed run has no regular ending; the caller
        // has to go by the returned error.
        if (e != nullptr) return e;
        if (end) break;
        bp_report_print_blob_row(stream, &row);
    }
    bp_report_print_blobs_footer(stream, width);
    return nullptr;
}

namespace {

// Escapes in a temporary rope and copies the result out before the rope is destroyed, so callers
// get a string that owns its bytes.
std::string xml_escaped(const char *text) {
    rope *r = rope_create_cstr(text);
    rope_escape_xml(r);
    std::string out(rope_cstr(r), size_t(rope_length(r)));
    rope_destroy(r);
    return out;
}

}  // namespace

// Opens the root element that bp_report_print_connections_footer closes. Call it once, then
// bp_report_print_connection for each record, then the footer; nothing here checks that order.
void bp_report_print_connections_header(uint32_t time, o_stream *stream) {
    char text[DT_TEXT_SIZE];
    // Kept in a named string so that the pointer passed to os_printf stays valid during the call.
    const std::string when = xml_escaped(dt_text(time, text));
    os_printf(stream, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<BFSTConnectionsReport version=\"2\" time=\"%s\">\n",
              when.c_str());
}

// Id and name are escaped because a character such as an ampersand or an angle bracket in them
// would make the document malformed. The count is printed as a number and needs no escaping.
void bp_report_print_connection(const bp_report_connection_t *record, o_stream *stream) {
    const std::string id = xml_escaped(record->id);
    const std::string name = xml_escaped(record->name);
    os_printf(stream, "<Connection>\n\t<Id>%s</Id>\n\t<Name>%s</Name>\n\t<Count>%u</Count>\n</Connection>\n",
              id.c_str(), name.c_str(), record->count);
}

// Without this call the root element stays open and an XML parser rejects the output. No line
// break is written after it.
void bp_report_print_connections_footer(o_stream *stream) { os_write_str(stream, "</BFSTConnectionsReport>"); }
