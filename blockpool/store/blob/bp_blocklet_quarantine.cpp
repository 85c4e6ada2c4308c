// Blocklet quarantine: the event of one operation on one BLOB, its table of
// low blocklets by cluster (ordered, so the summary lists clusters in
// number order), and the steps that gather the first, each cluster's and the
// final forensics into it.
#include "blockpool/store/blob/bp_blocklet_quarantine.h"

#include <inttypes.h>

#include <map>
#include <string>
#include <vector>

#include "blockpool/store/blob/bp_blob.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/blob/bp_blob_store.h"
#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_view.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings_file.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "common/containers/ml_quarantine.h"
#include "common/runtime/misc.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_mutex.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/rope.h"

namespace {

// Evidence is built lazily: creation only stores the borrowed pointers, the first recorded
// blocklet opens the event and its table, later ones add to the table, and finishing turns the
// table into text, closes the event and frees the object. Recording and the two queries share
// state under one mutex, while finishing takes no lock, so every recording thread must be done
// before it runs. Errors are logged and consumed here instead of being returned, so callers learn
// nothing of them beyond the flag that has_events also reports.
constexpr uint32_t LEVEL_WARNING = 6;
constexpr uint32_t STAT_QUARANTINE_DISK = 447;

struct LowBlocklet {
    // The slot is copied while the caller holds the cluster, because the summary is written later,
    // when the cluster may long be checked in.
    uint32_t number;
    bp_cluster_blocklet_t slot;
    std::string low;
};

}  // namespace

struct bp_blocklet_quarantine_t {
    uint32_t magic1;
    ml_mutex mutex;  // "blocklet-quarantine"
    bp_blockpool_t *pool;
    bp_blob_t *blob;
    // Set once and never cleared; from then on add_event returns without recording.
    bool failed;
    ml_quarantine_event *event;
    // Allocated right after the event is created, so a non-null event outside the mutex implies a
    // non-null table. A key present here also means that cluster's header log entry was already
    // attempted.
    std::map<uint32_t, std::vector<LowBlocklet>> *clusters;
    ml_log *log;
    uint32_t magic2;
};

namespace {

// Two characters per byte: four tag bytes of 0xAB give "ABABABAB".
std::string hex(const void *bytes, uint64_t count) {
    std::string out(2 * count, '0');
    misc_bintohex_buf(bytes, count, out.data(), out.size());
    return out;
}

// Takes ownership of e and destroys it after logging, so callers must not touch it afterwards.
void report(bp_blocklet_quarantine_t *q, ml_error_stack *e, const char *what) {
    ml_error_stack_push(e, "%s", what);
    ml_log_printf_error(q->log, LEVEL_WARNING, e, __FILE__, __func__, __LINE__, "%s", what);
    ml_error_stack_destroy(e);
}

ml_error_stack *attach_text(ml_quarantine_event *event, ml_log *log, const char *what, const rope *text) {
    return ml_quarantine_event_attach(event, log, nullptr, what, rope_data(text), rope_length(text));
}

// The event and what every event carries (mutex held, no event yet).
ml_error_stack *first_forensics(bp_blocklet_quarantine_t *q, bp_cluster_t *cluster, const char *description) {
    bp_blob_t *b = q->blob;
    std::vector<uint8_t> tag(bp_blob_get_tag_length(b));
    bp_blob_get_tag(b, tag.data());
    rope *name = rope_create_printf(
        "%s in cluster %u while processing BLOB %s with serial %u and sequence number %" PRIu64
        ", from BLOB tree %u.",
        description, bp_cluster_get_number(cluster), hex(tag.data(), tag.size()).c_str(), bp_blob_get_serial_number(b),
        bp_blob_get_sequence_number(b), bp_blob_get_sub_tree_id(b));
    ml_quarantine *quarantine = bp_blockpool_get_quarantine(q->pool);
    ml_error_stack *e = nullptr;
    if (quarantine == nullptr)
        e = ml_error_stack_create(BP_ERROR_NOT_FOUND, "The Blockpool has no quarantine.");
    else
        e = ml_quarantine_event_create(quarantine, q->log, nullptr, rope_cstr(name), &q->event);
    // Freed before the error test so that both outcomes release it.
    rope_destroy(name);
    if (e != nullptr) return e;
    ML_ASSERT(q->event != nullptr, "Expected quarantine event.");
    // Created before the remaining steps, any of which may fail: the event then exists with an
    // empty table, and finish can still walk the table and close the event.
    q->clusters = new std::map<uint32_t, std::vector<LowBlocklet>>();
    e = bp_settings_quarantine(bp_blockpool_get_settings(q->pool), q->event, q->log);
    // States and statistics are optional for a pool. Each step runs only while no earlier one
    // failed, so the first error ends the chain and is the one returned.
    if (e == nullptr && bp_blockpool_get_states(q->pool) != nullptr)
        e = bp_states_quarantine(bp_blockpool_get_states(q->pool), q->event, q->log);
    if (e == nullptr && bp_blockpool_get_statistics(q->pool) != nullptr)
        e = bp_statistics_quarantine(bp_blockpool_get_statistics(q->pool), q->event, q->log);
    if (e == nullptr) {
        // The BLOB as this operation sees it; its blocklets too once no
        // reference is left.
        rope *dump = rope_create_cstr("");
        o_stream *s = os_create();
        os_att_rope(s, dump);
        bp_blob_print(b, s, 0, bp_blob_get_lowest_cluster(b), bp_blob_get_highest_cluster(b),
                      bp_blob_get_unique_cluster_count(b), bp_blob_get_blob_reference_count(b) == 0);
        os_det(s, dump);
        os_destroy(s);
        e = attach_text(q->event, q->log, "BLOB dump", dump);
        rope_destroy(dump);
    }
    if (e == nullptr) e = bp_blob_header_attach(q->event, b->header, q->log, "working copy");
    if (e == nullptr && b->store != nullptr) e = bp_blob_store_attach(q->event, b->store, q->log);
    return e;
}

}  // namespace

void bp_blocklet_quarantine_check(const bp_blocklet_quarantine_t *q) {
    ML_ASSERT(q != nullptr, "Blocklet quarantine is NULL.");
    ML_ASSERT(q->magic1 == BP_BLOCKLET_QUARANTINE_MAGIC1, "Blocklet quarantine MAG1.");
    ML_ASSERT(q->magic2 == BP_BLOCKLET_QUARANTINE_MAGIC2, "Blocklet quarantine MAG2.");
}

bp_blocklet_quarantine_t *bp_blocklet_quarantine_create(bp_blockpool_t *pool, bp_blob_t *blob, ml_log *log) {
    bp_blockpool_check(pool);
    bp_blob_check(blob);
    // The parentheses value-initialise the struct, which leaves event and clusters null and failed
    // false; the code below relies on that and does not set them.
    auto *q = new bp_blocklet_quarantine_t();
    q->magic1 = BP_BLOCKLET_QUARANTINE_MAGIC1;
    ml_mutex_initialise(&q->mutex, "blocklet-quarantine", ML_MUTEX_NO_ORDER);
    q->pool = pool;
    q->blob = blob;
    q->log = log;
    q->magic2 = BP_BLOCKLET_QUARANTINE_MAGIC2;
    return q;
}

void bp_blocklet_quarantine_add_event(bp_blocklet_quarantine_t *q, bp_cluster_view_t *view, bp_cluster_t *cluster,
                                      uint32_t blocklet, const char *description, const char *low_text) {
    bp_blocklet_quarantine_check(q);
    ml_mutex_lock(&q->mutex);
    // Tested under the mutex, so a thread that waited while another one's first forensics failed
    // also stops here.
    if (q->failed) {
        ml_mutex_unlock(&q->mutex);
        return;
    }
    if (q->event == nullptr) {
        ml_error_stack *e = first_forensics(q, cluster, description);
        if (e != nullptr) {
            // Returning before the table is touched keeps the entry count at 0 after a failed
            // start.
            q->failed = true;
            report(q, e, "Error collecting initial corruption forensics.");
            ml_mutex_unlock(&q->mutex);
            return;
        }
    }
    ML_ASSERT(q->event != nullptr, "No quarantine event.");
    const uint32_t number = bp_cluster_get_number(cluster);
    auto at = q->clusters->find(number);
    if (at == q->clusters->end()) {
        // The key goes in before the header entry is attempted, so a cluster gets one attempt even
        // when it fails. A null view skips the attempt but still records the blocklet.
        at = q->clusters->emplace(number, std::vector<LowBlocklet>()).first;
        ml_error_stack *e =
            view == nullptr ? nullptr : bp_cluster_view_quarantine_header_entry(view, q->event, number, q->log);
        if (e != nullptr) {
            // There is no return here, unlike after a failed start: this blocklet is still
            // recorded below, and only later calls are ignored.
            q->failed = true;
            report(q, e, "Error collecting subsequent corruption forensics.");
        }
    }
    // A null low_text becomes an empty string, since std::string cannot be built from a null
    // pointer.
    LowBlocklet entry{blocklet, {}, low_text != nullptr ? low_text : ""};
    // A number at or past the cluster's count, such as 4 in a cluster of four, is recorded with
    // its slot left value-initialised instead of being looked up.
    if (blocklet < bp_cluster_get_blocklet_count(cluster)) bp_cluster_get_blocklet(cluster, blocklet, &entry.slot);
    at->second.push_back(entry);
    ml_mutex_unlock(&q->mutex);
}

bool bp_blocklet_quarantine_has_events(bp_blocklet_quarantine_t *q) {
    bp_blocklet_quarantine_check(q);
    ml_mutex_lock(&q->mutex);
    // A failed start counts too, although it may have left no event.
    bool any = q->event != nullptr || q->failed;
    ml_mutex_unlock(&q->mutex);
    return any;
}

uint64_t bp_blocklet_quarantine_get_entry_count(bp_blocklet_quarantine_t *q) {
    bp_blocklet_quarantine_check(q);
    ml_mutex_lock(&q->mutex);
    uint64_t n = 0;
    // The table is null until an event exists, which gives a count of 0.
    if (q->clusters != nullptr)
        for (const auto &c : *q->clusters) n += c.second.size();
    ml_mutex_unlock(&q->mutex);
    return n;
}

void bp_blocklet_quarantine_finish(bp_blocklet_quarantine_t *q) {
    bp_blocklet_quarantine_check(q);
    // Tests the event and not the failed flag, so evidence gathered before a failure is still
    // summarised and closed. Without an event only the memory is released.
    if (q->event != nullptr) {
        rope *summary = rope_create_cstr("");
        // Clusters come out in ascending number, but the blocklets within one keep the order in
        // which they were recorded.
        for (const auto &[number, entries] : *q->clusters) {
            rope_append_printf(summary, "Cluster %u had the following blocklets with low reference counts:\n", number);
            for (const LowBlocklet &l : entries)
                rope_append_printf(summary, "  Blocklet number %u, hash %s, is low: %s.\n", l.number,
                                   hex(l.slot.hash.hash, l.slot.hash.width).c_str(), l.low.c_str());
        }
        ml_error_stack *e = attach_text(q->event, q->log, "Summary", summary);
        rope_destroy(summary);
        // A failed summary is only logged, because the event still has to be closed.
        if (e != nullptr) report(q, e, "Error collecting final corruption forensics.");
        int64_t used = 0;
        e = ml_quarantine_event_close(q->event, q->log, &used);
        if (e != nullptr) report(q, e, "Error closing the corruption forensics.");
        bp_statistics_t *st = bp_blockpool_get_statistics(q->pool);
        // The same byte count goes to both counters, and only when closing reported some bytes and
        // the pool keeps statistics.
        if (used > 0 && st != nullptr)
            bp_statistics_add2(st, q->log, STAT_QUARANTINE_DISK, used, BP_STAT_DISK, used);
    }
    delete q->clusters;
    ml_mutex_finalise(&q->mutex);
    q->magic1 = ~BP_BLOCKLET_QUARANTINE_MAGIC1;
    q->magic2 = ~BP_BLOCKLET_QUARANTINE_MAGIC2;
    delete q;
}
