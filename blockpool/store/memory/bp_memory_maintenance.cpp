// The in-memory store's maintenance: the server's maintenance transactions
// on the pools in memory. Reclamation (compaction, liberation) gives back
// the blocklets that neither a BLOB nor a store or retrieve still open
// names; verification reads every kept blocklet back and checks it against
// its hash. Replies and error codes are those the store on disk gives in
// the same situation; the values and texts both give (liberate states, the
// BLOBs report, the verify findings, the report's distributions) are
// store/base's (bp_store_maintenance.h, bp_maintenance_common.h).
//
// Invariants: every operation works under the store's mutex and sees one
// pool whole; an operation on a session of another store is refused with
// error 7 and touches nothing; a run (compaction, liberation) holds nothing
// of the store between its calls but the pool it names.
#include <string.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_settings_array.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/parse/bp_parsed_blocklet.h"
#include "blockpool/store/base/bp_maintenance_common.h"
#include "blockpool/store/memory/bp_memory_store_internal.h"
#include "common/runtime/datetime.h"
#include "common/runtime/misc.h"
#include "common/runtime/ml_byte_order.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/o_stream.h"

using bp_memory::Blob;
using bp_memory::Blocklet;
using bp_memory::digest;
using bp_memory::hex;
using bp_memory::Pool;
using bp_memory::pool_of_session;
using bp_memory::refused;
using bp_memory::release_bytes;
using bp_memory::Row;
using bp_memory::scratch_read;
using bp_memory::Store;

namespace {

ml_error_stack *not_this_store() { return refused(); }

int64_t setting(const Pool *p, uint32_t id) { return bp_settings_get_integer(p->settings, id); }

// The hashes a BLOB of the pool, or a store or retrieve still open on it,
// names. Under the store's mutex.
std::unordered_set<std::string> referenced(Store *s, Pool *p) {
    std::unordered_set<std::string> keep;
    for (const auto &[tag, blob] : p->blobs)
        for (const Row &r : blob.rows) keep.insert(r.hash);
    for (const auto &[rows, pool] : s->live)
        if (pool == p)
            for (const Row &r : *rows) keep.insert(r.hash);
    return keep;
}

// Whether cluster n (1-based) holds a blocklet keep does not name.
bool reclaimable(const Pool *p, uint32_t n, const std::unordered_set<std::string> &keep) {
    for (const std::string &h : p->clusters[n - 1])
        if (!h.empty() && keep.count(h) == 0) return true;
    return false;
}

// Gives back the blocklets of cluster n that keep does not name: their
// entries go, their slots name nothing more and their bytes' pages go back
// to the system. Adds the bytes given back to *bytes; the blocklets.
uint64_t reclaim_cluster(Store *s, Pool *p, uint32_t n, const std::unordered_set<std::string> &keep,
                         uint64_t *bytes) {
    uint64_t count = 0;
    for (std::string &h : p->clusters[n - 1]) {
        if (h.empty() || keep.count(h) != 0) continue;
        auto it = p->blocklets.find(h);
        if (it != p->blocklets.end()) {
            release_bytes(s, it->second.at, it->second.length);
            *bytes += it->second.length;
            p->blocklets.erase(it);
            ++count;
        }
        std::string().swap(h);
    }
    return count;
}

uint32_t reclaimable_clusters(const Pool *p, const std::unordered_set<std::string> &keep) {
    uint32_t n = 0;
    for (uint32_t c = 1; c <= p->clusters.size(); ++c) n += reclaimable(p, c, keep) ? 1 : 0;
    return n;
}

std::string tag_text(const std::string &tag) {
    return hex(reinterpret_cast<const uint8_t *>(tag.data()), tag.size());
}

// reference: the disk store's internal reference for the same answer (NULL
// for none).
ml_error_stack *blob_missing(const std::string &tag, const char *reference) {
    if (reference == nullptr)
        return ml_error_stack_create(BP_ERROR_BLOB_NOT_FOUND, "BLOB %s is not in the blockpool.", tag_text(tag).c_str());
    ml_error_stack *e = ml_error_stack_create(BP_ERROR_BLOB_NOT_FOUND, "Internal reference %s.", reference);
    bp_error_add_blob_not_found(e, tag.data(), tag.size());
    return e;
}

// Reads a kept blocklet back and checks it against its hash; false when
// it is marked corrupt or lost, cannot be read, or its bytes changed.
bool blocklet_sound(Pool *p, const std::string &hash, const Blocklet &b, std::vector<uint8_t> *buffer) {
    if (b.corrupt || b.lost) return false;
    buffer->resize(b.length);
    if (ml::ErrorStackPtr e{scratch_read(p->store, b.at, buffer->data(), b.length)}) return false;
    return digest(p, buffer->data(), b.length) == hash;
}

// Checks the kept blocklets of cluster n; a damaged one is marked corrupt
// (a match then says so, and a client sends its data again, which replaces
// the kept bytes). The damaged blocklets.
uint64_t check_cluster(Pool *p, uint32_t n, std::vector<uint8_t> *buffer) {
    uint64_t damaged = 0;
    for (const std::string &h : p->clusters[n - 1]) {
        if (h.empty()) continue;
        auto it = p->blocklets.find(h);
        if (it == p->blocklets.end()) continue;
        if (!blocklet_sound(p, h, it->second, buffer)) {
            it->second.corrupt = true;
            ++damaged;
        }
    }
    return damaged;
}

// Whether every blocklet a BLOB's rows name is kept and not marked corrupt.
bool blob_sound(const Pool *p, const Blob &blob) {
    for (const Row &r : blob.rows) {
        if (r.flags & BP_PARSED_BLOCKLET_PATTERN) continue;
        auto it = p->blocklets.find(r.hash);
        if (it == p->blocklets.end() || it->second.corrupt || it->second.lost) return false;
    }
    return true;
}

bool cancelled(volatile uint8_t *cancel) { return cancel != nullptr && *cancel != 0; }

// A compaction over the clusters in order, a batch of clusters with
// something to give back per step.
class MemoryCompactRun final : public bp::CompactRun {
public:
    MemoryCompactRun(Store *s, Pool *p, ml_log *log) : s_(s), p_(p), log_(log) {
        const int64_t b = setting(p, BP_SETTINGS_COMPACT_CLUSTERS_BATCH_COUNT);
        batch_ = b < 1 ? 1u : b > 0xFFFFFFFF ? 0xFFFFFFFFu : uint32_t(b);
    }
    ml::Error step(bool *done) override {
        std::lock_guard<std::mutex> hold(s_->mutex);
        const std::unordered_set<std::string> keep = referenced(s_, p_);
        uint32_t taken = 0;
        while (taken < batch_ && next_ <= p_->clusters.size()) {
            uint64_t bytes = 0;
            if (reclaim_cluster(s_, p_, next_, keep, &bytes) != 0) {
                ++compacted_;
                reclaimed_ += bytes;
                ++taken;
            }
            ++next_;
        }
        *done = next_ > p_->clusters.size();
        if (*done) {
            char size[32];
            ML_LOG(log_, ml_log_level::Information, "Compaction performed for %u clusters. Reclaimed approximately %s.",
                   compacted_, misc_size_text(reclaimed_, size));
        }
        return nullptr;
    }
    ml::Error statistics(bp_compact_stat *stat) override {
        std::lock_guard<std::mutex> hold(s_->mutex);
        stat->bytes_reclaimed = reclaimed_;
        stat->clusters_compacted = compacted_;
        stat->clusters_remaining = reclaimable_clusters(p_, referenced(s_, p_));
        return nullptr;
    }
    ml::Error finish() override { return nullptr; }

private:
    Store *s_;
    Pool *p_;
    ml_log *log_;
    uint32_t batch_ = 1;
    uint32_t next_ = 1;  // the next cluster to look at
    uint32_t compacted_ = 0;
    uint64_t reclaimed_ = 0;
};

// A liberate run: done when it starts (the pool is in memory), ended by
// finish.
class MemoryLiberateRun final : public bp::LiberateRun {
public:
    explicit MemoryLiberateRun(const bp_liberate_status_t &status) : status_(status) {}
    ml::Error status(bp_liberate_status_t *out) override {
        *out = status_;
        return nullptr;
    }
    ml::Error cancel() override {
        cancelled_ = true;
        return nullptr;
    }
    ml::Error finish() override {
        status_.state = BP_LIBERATE_IDLE;
        if (cancelled_) return ml_error_stack_create(BP_ERROR_CANCELLED, "Liberate cancelled by user.");
        return nullptr;
    }

private:
    bp_liberate_status_t status_;
    bool cancelled_ = false;
};

// How many blocklet references the pool's BLOBs hold on each kept blocklet.
std::unordered_map<std::string, uint64_t> blocklet_references(const Pool *p) {
    std::unordered_map<std::string, uint64_t> n;
    for (const auto &[tag, blob] : p->blobs)
        for (const Row &r : blob.rows)
            if (!(r.flags & BP_PARSED_BLOCKLET_PATTERN)) n[r.hash] += blob.references;
    return n;
}

uint32_t lowest_cluster(const Pool *p, const Blob &blob, uint32_t *highest, uint32_t *unique) {
    std::vector<uint32_t> numbers;
    for (const Row &r : blob.rows) {
        auto it = p->blocklets.find(r.hash);
        if (it != p->blocklets.end()) numbers.push_back(it->second.cluster);
    }
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    *unique = uint32_t(numbers.size());
    *highest = numbers.empty() ? 0 : numbers.back();
    return numbers.empty() ? 0 : numbers.front();
}

// One row of the BLOBs report; the three cluster columns stay 0, as the
// disk store's do.
bp_report_blob_row_t report_row(const Pool *p, const std::string &tag, const Blob &b, uint64_t position) {
    bp_report_blob_row_t row{};
    row.position = position;
    // A sequence tag's last eight bytes are its sequence number.
    if (p->tag_algorithm == 2 && tag.size() == 16)
        row.sequence = ml_load_be64(reinterpret_cast<const uint8_t *>(tag.data()) + 8);
    row.blob_references = b.references;
    row.blocklet_references = b.references;
    row.length = b.length;
    row.blocklets = b.rows.size();
    memcpy(row.tag, tag.data(), std::min<size_t>(tag.size(), sizeof row.tag));
    row.tag_length = std::min<size_t>(tag.size(), sizeof row.tag);
    row.flags = b.flags;
    return row;
}

class MemoryMaintenance final : public bp::StoreMaintenance {
public:
    explicit MemoryMaintenance(Store *s) : s_(s) {}

    uint64_t tag_width(bp::StoreSession *session) override {
        Pool *p = pool_of_session(s_, session);
        return p != nullptr ? p->tag_width : 0;
    }
    uint64_t highest_cluster(bp::StoreSession *session) override {
        Pool *p = pool_of_session(s_, session);
        if (p == nullptr) return 0;
        std::lock_guard<std::mutex> hold(s_->mutex);
        return p->clusters.size();
    }

    ml::Error verify(bp::StoreSession *session, ml_log *log, ml_observe *, const bp::VerifyRequest &request,
                     volatile uint8_t *cancel, bp::VerifyResult *result) override {
        *result = bp::VerifyResult{};
        Pool *p = pool_of_session(s_, session);
        if (p == nullptr) return not_this_store();
        ml_error_stack *e = nullptr;
        if (!bp_verify_actions_valid(request.actions)) {
            e = ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Unknown verify actions.");
        } else {
            std::lock_guard<std::mutex> hold(s_->mutex);
            if (!request.clusters.empty()) {
                const uint32_t highest = *std::max_element(request.clusters.begin(), request.clusters.end());
                if (highest > p->clusters.size() || std::count(request.clusters.begin(), request.clusters.end(), 0u) != 0)
                    e = ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "The cluster list names a cluster that is "
                                                                         "not in the blockpool.");
            }
            bp_verify_findings_t found;
            std::vector<uint8_t> buffer;
            // Every kept blocklet is read back, whatever the actions: the
            // pool has no other parts to check.
            for (uint32_t n = 1; e == nullptr && n <= p->clusters.size(); ++n) {
                if (cancelled(cancel)) {
                    e = ml_error_stack_create(BP_ERROR_CANCELLED, "Verify cancelled.");
                    break;
                }
                const uint64_t damaged = check_cluster(p, n, &buffer);
                if (damaged == 0) continue;
                found.blocklets += damaged;
                if (found.cluster_numbers.size() < BP_VERIFY_FINDINGS_LISTED) found.cluster_numbers.push_back(n);
                ++found.clusters;
            }
            for (const auto &[tag, blob] : p->blobs) {
                if (e != nullptr || blob_sound(p, blob)) continue;
                if (found.blob_tags.size() < BP_VERIFY_FINDINGS_LISTED) found.blob_tags.push_back(tag_text(tag));
                ++found.blobs;
            }
            if (e == nullptr) {
                result->status = found.blocklets != 0 || found.blobs != 0 ? BP_VERIFY_STATUS_CORRUPT : BP_VERIFY_STATUS_OK;
                if (result->status == BP_VERIFY_STATUS_CORRUPT)
                    ML_LOG(log, ml_log_level::Warning, "Verify found damaged data:\n%s",
                           bp_verify_findings_text(found).c_str());
                result->findings = std::move(found);
            }
        }
        if (e != nullptr) {
            ml_error_stack_push(e, "Error verifying the repository.");
            result->status = BP_VERIFY_STATUS_ERROR;
        }
        return e;
    }

    ml::Error verify_blob(bp::StoreSession *session, ml_log *, ml_observe *, const uint8_t *tag, uint64_t width,
                          bool *valid) override {
        *valid = false;
        Pool *p = pool_of_session(s_, session);
        if (p == nullptr) return not_this_store();
        const std::string key(reinterpret_cast<const char *>(tag), width);
        std::lock_guard<std::mutex> hold(s_->mutex);
        auto it = p->blobs.find(key);
        if (width != p->tag_width || it == p->blobs.end()) {
            ml_error_stack *e = blob_missing(key, nullptr);
            ml_error_stack_push(e, "Error verifying BLOB %s.", tag_text(key).c_str());
            return e;
        }
        std::vector<uint8_t> buffer;
        bool sound = true;
        for (const Row &r : it->second.rows) {
            if (r.flags & BP_PARSED_BLOCKLET_PATTERN) continue;
            auto b = p->blocklets.find(r.hash);
            if (b == p->blocklets.end()) {
                sound = false;
            } else if (!blocklet_sound(p, r.hash, b->second, &buffer)) {
                b->second.corrupt = true;
                sound = false;
            }
        }
        *valid = sound;
        return nullptr;
    }

    ml::Error verify_cluster(bp::StoreSession *session, ml_log *, uint32_t action, uint32_t cluster, bool wait,
                             int32_t *status) override {
        *status = BP_VERIFY_STATUS_ERROR;
        Pool *p = pool_of_session(s_, session);
        if (p == nullptr) return not_this_store();
        ml_error_stack *e = nullptr;
        std::lock_guard<std::mutex> hold(s_->mutex);
        if (!bp_verify_cluster_action_valid(action)) {
            e = ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Invalid or unsupported actions %u.", action);
        } else if (cluster == 0 || cluster > p->clusters.size()) {
            e = ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Internal reference #771A44CA.");
            ml_error_stack_push(e, "The cluster is not in the blockpool.");
        }
        if (e != nullptr) {
            ml_error_stack_push(e, "Error verifying cluster %u.", cluster);
            return e;
        }
        // The check runs at once; without wait the reply says it was
        // requested, as a queued check's does. What it finds is marked on
        // the blocklets, as a queued check marks its cluster.
        std::vector<uint8_t> buffer;
        (void)check_cluster(p, cluster, &buffer);
        *status = wait ? BP_VERIFY_STATUS_OK : BP_VERIFY_STATUS_REQUESTED;
        return nullptr;
    }

    ml::Error compact(bp::StoreSession *session, ml_log *log, ml_observe *, uint32_t,
                      std::unique_ptr<bp::CompactRun> *run) override {
        run->reset();
        Pool *p = pool_of_session(s_, session);
        if (p == nullptr) return not_this_store();
        if (ml_error_stack *e = bp_error_refuse_analysis_pool(p->settings, "#E06C2124", "Compact")) return e;
        *run = std::make_unique<MemoryCompactRun>(s_, p, log);
        return nullptr;
    }

    ml::Error liberate(bp::StoreSession *session, ml_log *log, const uint32_t *clusters, size_t count, uint16_t flags,
                       std::unique_ptr<bp::LiberateRun> *run) override {
        run->reset();
        Pool *p = pool_of_session(s_, session);
        if (p == nullptr) return not_this_store();
        if (setting(p, BP_SETTINGS_REFERENCE_COUNTING) != 0)
            return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Cannot liberate when reference counts are enabled.");
        std::lock_guard<std::mutex> hold(s_->mutex);
        const uint32_t highest = uint32_t(p->clusters.size());
        std::vector<uint32_t> list;
        if (clusters != nullptr) {
            if (ml_error_stack *e = bp_liberate_cluster_list(clusters, count, highest, &list)) return e;
        } else {
            for (uint32_t n = 1; n <= highest; ++n) list.push_back(n);
        }
        const std::unordered_set<std::string> keep = referenced(s_, p);
        uint64_t bytes = 0, blocklets = 0;
        if (!(flags & BP_LIBERATE_FLAG_SKIP_COMPACTION))
            for (uint32_t n : list) blocklets += reclaim_cluster(s_, p, n, keep, &bytes);
        char size[32];
        ML_LOG(log, ml_log_level::Information, "Liberate freed %lu blocklets (%s) in %lu clusters.",
               (unsigned long)blocklets, misc_size_text(bytes, size), (unsigned long)list.size());
        bp_liberate_status_t status{};
        status.state = BP_LIBERATE_STARTED;
        const int64_t per_pass = setting(p, BP_SETTINGS_LIBERATE_CLUSTER_COUNT);
        status.clusters_per_pass = uint64_t(std::max<int64_t>(per_pass, 0));
        status.blobs_in_pool = p->blobs.size();
        status.blobs_processed = p->blobs.size();
        status.clusters_total = list.size();
        status.clusters_processed = list.size();
        const uint64_t pass = std::max<uint64_t>(1, status.clusters_per_pass);
        status.passes = (list.size() + pass - 1) / pass;
        *run = std::make_unique<MemoryLiberateRun>(status);
        return nullptr;
    }

    ml::Error report(bp::StoreSession *session, ml_log *, uint32_t type, bp::Report *out) override {
        Pool *p = pool_of_session(s_, session);
        if (p == nullptr) return not_this_store();
        const bool settings = type == BP_REPORT_FULL || type == BP_REPORT_SUMMARY || type == BP_REPORT_QUICK ||
                              type == BP_REPORT_INDEX || type == BP_REPORT_SETTINGS;
        const bool statistics = settings || type == BP_REPORT_STATS;
        if (!statistics) {
            ml_error_stack *e = ml_error_stack_create(BP_ERROR_UNSUPPORTED, "Unknown report type.");
            ml_error_stack_push(e, "Error generating %s report.", "");
            return e;
        }
        std::lock_guard<std::mutex> hold(s_->mutex);
        out->root = p->directory;
        out->creation_time = bp_settings_get_creation_time(p->settings);
        out->upgrade_time = bp_settings_get_upgrade_time(p->settings);
        out->open_time = p->opened;
        if (settings) {
            if (out->settings == nullptr) out->settings = bp_settings_array_create();
            bp_settings_array_from_settings(out->settings, p->settings);
            out->fields[0] = bp_settings_get_version(p->settings);
            out->fields[1] = bp_settings_get_minor_version(p->settings);
            out->fields[2] = bp_settings_get_creator_date(p->settings);
            out->fields[3] = bp_settings_get_creator_version(p->settings);
            out->fields[4] = bp_settings_get_creator_revision(p->settings);
            out->fields[17] = p->tag_width;
        }
        // The input counters as the pool's BLOBs hold them now.
        int64_t bytes = 0, rows = 0, references = 0;
        for (const auto &[tag, blob] : p->blobs) {
            bytes += int64_t(blob.length) * blob.references;
            rows += int64_t(blob.rows.size()) * blob.references;
            references += blob.references;
        }
        out->statistics[BP_STAT_INPUT_BYTES] = bytes;
        out->statistics[BP_STAT_INPUT_BLOCKLETS] = rows;
        out->statistics[BP_STAT_INPUT_BLOBS] = references;
        if (type == BP_REPORT_FULL) {
            for (const auto &[tag, blob] : p->blobs)
                bp_report_distribution_add(out->fields, BP_REPORT_BLOB_DISTRIBUTION, blob.references);
            const auto held = blocklet_references(p);
            for (const auto &[hash, blocklet] : p->blocklets) {
                auto it = held.find(hash);
                bp_report_distribution_add(out->fields, BP_REPORT_BLOCKLET_DISTRIBUTION,
                                           it != held.end() ? it->second : 0);
            }
        }
        return nullptr;
    }

    ml::Error blob_report(bp::StoreSession *session, ml_log *, ml_observe *, const bp::BlobReportRequest &request,
                          std::vector<bp_report_blob_row_t> *rows) override {
        rows->clear();
        Pool *p = pool_of_session(s_, session);
        if (p == nullptr) return not_this_store();
        std::lock_guard<std::mutex> hold(s_->mutex);
        // Positions count from the start tag, as the rows an iterator from
        // there returns; one instance per tag: a skip of the start tag
        // leaves it out.
        const std::string start(request.start.begin(), request.start.end());
        uint64_t position = 0;
        auto it = p->blobs.lower_bound(start);
        if (!start.empty() && request.skip != 0 && it != p->blobs.end() && it->first == start) {
            ++it;
            ++position;
        }
        for (; it != p->blobs.end() && rows->size() < request.maximum; ++it)
            rows->push_back(report_row(p, it->first, it->second, ++position));
        return nullptr;
    }

    void pool_dates(bp::StoreSession *session, bp::PoolDates *dates) override {
        *dates = bp::PoolDates{};
        Pool *p = pool_of_session(s_, session);
        if (p == nullptr) return;
        std::lock_guard<std::mutex> hold(s_->mutex);
        dates->root = p->directory;
        dates->creation_time = bp_settings_get_creation_time(p->settings);
        dates->upgrade_time = bp_settings_get_upgrade_time(p->settings);
        dates->open_time = p->opened;
    }

    // The BLOBs report is the one dump of the pool's parts the store has;
    // the others dump the disk's structures.
    ml::Error dump(bp::StoreSession *session, ml_log *, const bp::DumpRequest &request, o_stream *stream,
                   dg_tuple *) override {
        Pool *p = pool_of_session(s_, session);
        if (p == nullptr) return not_this_store();
        if (request.kind != "BLOBSReport")
            return ml_error_stack_create(BP_ERROR_UNSUPPORTED, "Dump type \"%s\" is not supported by this store.",
                                         request.kind.c_str());
        if (!request.tag.empty() && request.tag.size() != p->tag_width)
            return ml_error_stack_create(BP_ERROR_GENERIC, "BLOB tag sizes do not match.");
        std::lock_guard<std::mutex> hold(s_->mutex);
        bp_report_print_blobs_header(stream, p->tag_width, p->directory.c_str(), dt_now(),
                                     bp_settings_get_creation_time(p->settings),
                                     bp_settings_get_upgrade_time(p->settings), p->opened, 0);
        const std::string tag(request.tag.begin(), request.tag.end());
        uint64_t position = 0;
        for (auto it = tag.empty() ? p->blobs.begin() : p->blobs.find(tag);
             it != p->blobs.end() && (tag.empty() || it->first == tag); ++it) {
            const bp_report_blob_row_t row = report_row(p, it->first, it->second, ++position);
            bp_report_print_blob_row(stream, &row);
        }
        bp_report_print_blobs_footer(stream, p->tag_width);
        os_flush(stream);
        return nullptr;
    }

    ml::Error delete_blob(bp::StoreSession *session, ml_log *log, ml_observe *, const uint8_t *tag, uint32_t references,
                          bool, bool, bp_statistics_operation_t *statistics) override {
        Pool *p = pool_of_session(s_, session);
        if (p == nullptr) return not_this_store();
        const bool all = references == 0;
        const std::string key(reinterpret_cast<const char *>(tag), p->tag_width);
        ml_error_stack *e = nullptr;
        {
            std::lock_guard<std::mutex> hold(s_->mutex);
            auto it = p->blobs.find(key);
            if (it == p->blobs.end()) {
                e = blob_missing(key, all ? "#2C63ADEC" : "#C0FE74EE");
            } else if (!all && it->second.references < references) {
                e = ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Internal reference #70A670D8.");
                ml_error_stack_push(e, "The delete reference count argument is higher than the BLOB reference count.");
            } else if (all || it->second.references < uint64_t(setting(p, BP_SETTINGS_BLOB_TENURE_THRESHOLD))) {
                // A BLOB held by its tenure threshold's references or more
                // stays, as on disk.
                const uint32_t k = all ? it->second.references : references;
                if (statistics != nullptr) bp_statistics_operation_add(statistics, it->second.length * k, 0, 0);
                it->second.references -= k;
                if (it->second.references == 0) p->blobs.erase(it);
                if (all)
                    ML_LOG(log, ml_log_level::Debug, "Deleted all BLOB %s.", tag_text(key).c_str());
                else
                    ML_LOG(log, ml_log_level::Debug, "Deleted %u BLOB %s.", k, tag_text(key).c_str());
            }
        }
        if (e != nullptr)
            ml_error_stack_push(e, all ? "Error deleting all BLOB %s." : "Error deleting BLOB %s.", tag_text(key).c_str());
        return e;
    }

    ml::Error defragment(bp::StoreSession *session, ml_log *, ml_observe *, uint32_t sub_tree) override {
        Pool *p = pool_of_session(s_, session);
        if (p == nullptr) return not_this_store();
        // The BLOBs in memory are one ordered map, sub-tree 0, never
        // fragmented: there is nothing to rewrite.
        if (sub_tree != 0)
            return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "BLOB sub-tree 0x%08X does not exist.", sub_tree);
        return nullptr;
    }

    ml::Error query_blobs(bp::StoreSession *session, ml_log *, const std::vector<uint8_t> &start, uint32_t maximum,
                          std::vector<bp::BlobRecord> *records) override {
        records->clear();
        Pool *p = pool_of_session(s_, session);
        if (p == nullptr) return not_this_store();
        std::lock_guard<std::mutex> hold(s_->mutex);
        auto it = p->blobs.lower_bound(std::string(start.begin(), start.end()));
        for (; it != p->blobs.end() && records->size() < maximum; ++it) {
            bp::BlobRecord r;
            r.tag.assign(it->first.begin(), it->first.end());
            r.reference_count = it->second.references;
            r.length = it->second.length;
            r.flags = it->second.flags;
            r.lowest_cluster = lowest_cluster(p, it->second, &r.highest_cluster, &r.unique_clusters);
            records->push_back(std::move(r));
        }
        if (records->size() < maximum) records->push_back(bp::BlobRecord{});  // the end
        return nullptr;
    }

private:
    Store *s_;
};

}  // namespace

std::unique_ptr<bp::StoreMaintenance> bp_memory::create_maintenance(Store *s) {
    return std::make_unique<MemoryMaintenance>(s);
}
