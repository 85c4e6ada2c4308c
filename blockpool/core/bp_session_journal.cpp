// The session journal: per-session tables of open BLOBs and clusters over a
// lent journal file.
#include "blockpool/core/bp_session_journal.h"

#include <string.h>

#include <algorithm>

#include "blockpool/core/bp_journal.h"
#include "blockpool/core/bp_settings.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"

namespace {

// States of a table slot. Closing only marks an entry; it stays in its table, with its open entry
// still standing in the journal, until the matching close entry is recorded and the slot erased.
// Until then it can be opened again without another journal write.
constexpr uint32_t kOpen = 0;
constexpr uint32_t kClosed = 1;

bool cluster_clean(const bp_session_journal_t *j, uint32_t cluster) {
    return j->hooks.is_cluster_clean == nullptr || j->hooks.is_cluster_clean(j->hooks.cache, cluster);
}

// Closes every BLOB opened before the oldest cluster still in the table.
void release_blobs(bp_session_journal_t *j) {
    if (j->blobs.empty()) return;
    // With no clusters left the bound stays at UINT64_MAX and holds no BLOB back. With clusters at
    // 1 and 2, a BLOB numbered 3 has to wait for both.
    uint64_t lowest = UINT64_MAX;
    for (const auto &c : j->clusters) lowest = std::min(lowest, c.second.sequence);
    for (auto it = j->blobs.begin(); it != j->blobs.end();) {
        if (it->second.sequence < lowest) {
            bp_journal_close_blob(j->journal, reinterpret_cast<const uint8_t *>(it->first.data()));
            // erase returns the next element, so the loop advances by itself only when it keeps an
            // entry.
            it = j->blobs.erase(it);
        } else {
            ++it;
        }
    }
}

// Sequence numbers matter only relative to entries still in the tables. Restarting while one
// remained would give newer entries lower numbers and upset the comparison in release_blobs.
void restart_sequence(bp_session_journal_t *j) {
    if (j->blobs.empty() && j->clusters.empty()) j->next_sequence = 0;
}

// The order protects recovery: cluster data is flushed first, then the close entries are recorded,
// then the journal is written. If the cluster flush fails, it returns before any close is recorded
// and the tables are unchanged.
ml_error_stack *flush_locked(bp_session_journal_t *j, ml_log *log) {
    std::vector<uint32_t> closed;
    for (const auto &c : j->clusters)
        if (c.second.state == kClosed) closed.push_back(c.first);
    // A missing is_open hook counts as open. Without a flush hook, or with a cache that reports
    // itself not open, the closes go ahead without a flush.
    if (!closed.empty() && j->hooks.flush_clusters != nullptr &&
        (j->hooks.is_open == nullptr || j->hooks.is_open(j->hooks.cache)))
        if (ml_error_stack *e = j->hooks.flush_clusters(j->hooks.cache, log, closed)) return e;
    for (uint32_t c : closed) {
        bp_journal_close_cluster(j->journal, c);
        j->clusters.erase(c);
    }
    // Must follow the cluster erasures, which raise the bound that holds BLOBs back; the sequence
    // can restart only after both tables have been thinned.
    release_blobs(j);
    restart_sequence(j);
    return bp_journal_flush(j->journal, log);
}

// Both close paths end here. They return nothing, so an error is logged and freed rather than
// handed on. While anything is open, a full journal is left alone.
void flush_test(bp_session_journal_t *j, ml_log *log) {
    if (j->open_count != 0 || !bp_journal_is_full(j->journal)) return;
    if (ml_error_stack *e = flush_locked(j, log)) {
        // The entries stay pending and go out with the next write.
        if (log) ml_log_error_stack(log, ml_log_level::Warning, __FILE__, __func__, __LINE__, e);
        ml_error_stack_destroy(e);
    }
}

}  // namespace

void bp_session_journal_check(const bp_session_journal_t *j) {
    ML_ASSERT(j != nullptr, "Session journal is NULL.");
    if (j == nullptr) return;
    ML_ASSERT(j->magic1 == BP_SESSION_JOURNAL_MAGIC1, "Magic1.");
    ML_ASSERT(j->magic2 == BP_SESSION_JOURNAL_MAGIC2, "Magic2.");
}

// Keeps a copy of the hooks but only pointers to the master journal and the cache, so both must
// outlive the record. If no journal can be taken, *out stays null.
ml_error_stack *bp_session_journal_create(const bp_settings_t *settings, ml_log *log,
                                          const bp_session_journal_cluster_hooks *hooks, bp_master_journal_t *master,
                                          bp_session_journal_t **out) {
    *out = nullptr;
    bp_journal_t *journal = nullptr;
    if (ml_error_stack *e = bp_master_journal_take(master, log, &journal)) return e;
    // The parentheses zero the plain fields: counters start at 0, and without hooks the callbacks
    // are null, which the code tests before calling them.
    bp_session_journal_t *j = new bp_session_journal_t();
    j->magic1 = BP_SESSION_JOURNAL_MAGIC1;
    j->magic2 = BP_SESSION_JOURNAL_MAGIC2;
    j->tag_width = uint32_t(bp_settings_get_tag_width(settings));
    if (hooks != nullptr) j->hooks = *hooks;
    j->master = master;
    j->journal = journal;
    *out = j;
    return nullptr;
}

ml_error_stack *bp_session_journal_open_blob(bp_session_journal_t *j, ml_log *log, const uint8_t *tag) {
    bp_session_journal_check(j);
    // The tag is raw bytes, not terminated text; the caller must supply tag_width of them.
    std::string key(reinterpret_cast<const char *>(tag), j->tag_width);
    auto it = j->blobs.find(key);
    if (it == j->blobs.end()) {
        if (ml_error_stack *e = bp_journal_open_blob(j->journal, log, tag)) return e;
    } else {
        ML_ASSERT(it->second.state == kClosed, "BLOB is already open.");
    }
    // Reopening a closed BLOB that is still in the table needs no journal write, since its open
    // entry still stands, but it does take a new sequence number.
    j->blobs[key] = {kOpen, j->next_sequence++};
    j->open_count++;
    return nullptr;
}

void bp_session_journal_close_blob(bp_session_journal_t *j, ml_log *log, const uint8_t *tag) {
    bp_session_journal_check(j);
    std::string key(reinterpret_cast<const char *>(tag), j->tag_width);
    auto it = j->blobs.find(key);
    if (it == j->blobs.end() || it->second.state != kOpen) {
        ML_FAIL("BLOB is not open.");
        return;
    }
    // The new number makes the BLOB wait for clusters opened while it was open. Say the BLOB
    // opened at 0 and clusters 5 and 6 at 1 and 2: closing gives it 3. If 6 is still dirty, the
    // lowest is 2 and the BLOB stays; with its old 0 it would have been released too early.
    it->second = {kClosed, j->next_sequence++};
    ML_ASSERT(j->open_count > 0, "Open count is too low.");
    if (j->open_count > 0) j->open_count--;
    // The tables hold no link between a BLOB and its clusters, so this sweeps every closed cluster
    // and drops those already clean.
    for (auto c = j->clusters.begin(); c != j->clusters.end();) {
        if (c->second.state == kClosed && cluster_clean(j, c->first)) {
            bp_journal_close_cluster(j->journal, c->first);
            c = j->clusters.erase(c);
        } else {
            ++c;
        }
    }
    release_blobs(j);
    restart_sequence(j);
    flush_test(j, log);
}

// Clusters still in the table as closed have an open entry in the journal, so only the others are
// written, in one call. The list must hold no duplicates and no cluster that is already open, as
// the second loop asserts.
ml_error_stack *bp_session_journal_open_clusters(bp_session_journal_t *j, ml_log *log,
                                                 const std::vector<uint32_t> &clusters) {
    bp_session_journal_check(j);
    std::vector<uint32_t> fresh;
    for (uint32_t c : clusters)
        if (j->clusters.find(c) == j->clusters.end()) fresh.push_back(c);
    if (ml_error_stack *e = bp_journal_open_clusters(j->journal, log, fresh)) return e;
    for (uint32_t c : clusters) {
        auto it = j->clusters.find(c);
        if (it != j->clusters.end()) {
            ML_ASSERT(it->second.state == kClosed, "Cluster is already open.");
            it->second.state = kOpen;  // keeps its sequence
        } else {
            j->clusters[c] = {kOpen, j->next_sequence++};
        }
        j->open_count++;
    }
    return nullptr;
}

void bp_session_journal_close_cluster(bp_session_journal_t *j, ml_log *log, uint32_t cluster) {
    bp_session_journal_close_clusters(j, log, {cluster});
}

// Only marks the clusters closed. Their journal close entries follow later, from a BLOB close that
// finds them clean, from a release or from a flush. A cluster that is not open is reported and
// skipped, and the rest still proceed.
void bp_session_journal_close_clusters(bp_session_journal_t *j, ml_log *log, const std::vector<uint32_t> &clusters) {
    bp_session_journal_check(j);
    for (uint32_t c : clusters) {
        auto it = j->clusters.find(c);
        if (it == j->clusters.end() || it->second.state != kOpen) {
            ML_FAIL("Cluster not open.");
            continue;
        }
        it->second.state = kClosed;
        ML_ASSERT(j->open_count > 0, "Open count too low.");
        if (j->open_count > 0) j->open_count--;
    }
    flush_test(j, log);
}

// The caller vouches that the clusters are on disk; the clean hook is not asked. Open or unknown
// ones are skipped silently. Waiting BLOBs are not looked at here, but at the next BLOB close or
// flush.
void bp_session_journal_release_clusters(bp_session_journal_t *j, const std::vector<uint32_t> &clusters) {
    bp_session_journal_check(j);
    for (uint32_t c : clusters) {
        auto it = j->clusters.find(c);
        if (it == j->clusters.end() || it->second.state != kClosed) continue;
        bp_journal_close_cluster(j->journal, c);
        j->clusters.erase(it);
    }
}

ml_error_stack *bp_session_journal_flush(bp_session_journal_t *j, ml_log *log) {
    bp_session_journal_check(j);
    return flush_locked(j, log);
}

ml_error_stack *bp_session_journal_take_again(bp_session_journal_t *j, ml_log *log) {
    bp_session_journal_check(j);
    // Both tables must be empty, because their entries refer to what was recorded in the journal
    // being replaced.
    if (!bp_journal_is_unsaved(j->journal) || !j->blobs.empty() || !j->clusters.empty()) return nullptr;
    bp_journal_t *fresh = nullptr;
    if (ml_error_stack *e = bp_master_journal_take(j->master, log, &fresh)) return e;
    // The one held in memory recorded nothing: dropped when given back.
    ml_error_stack *e = bp_master_journal_give_back(j->master, log, j->journal, true);
    // The swap happens even if giving back the old journal failed, so that error can be returned
    // with the fresh journal already in place.
    j->journal = fresh;
    return e;
}

ml_error_stack *bp_session_journal_destroy(bp_session_journal_t *j, ml_log *log) {
    bp_session_journal_check(j);
    if (j->open_count != 0 && log)
        ML_LOG(log, ml_log_level::Error, "Open entries in journal: %lu open BLOBs and clusters are kept for recovery.",
               (unsigned long)j->open_count);
    // Writes the journal alone, without flushing clusters, so closed clusters still in the table
    // also keep their open entries. The journal is given back even if this write fails; the first
    // error is the one returned.
    ml_error_stack *e = bp_journal_flush(j->journal, log);
    e = ml_error_stack_keep_first(e, bp_master_journal_give_back(j->master, log, j->journal, true));
    j->magic1 = BP_SESSION_JOURNAL_DEAD1;
    j->magic2 = BP_SESSION_JOURNAL_DEAD2;
    delete j;
    return e;
}
