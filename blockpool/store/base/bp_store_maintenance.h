// Maintenance of a store, as the server's maintenance transactions ask for
// it: verification (whole pool, one BLOB, one cluster), compaction and
// liberation runs, the reports, the dumps, BLOB deletes and BLOB sub-tree
// defragmentation, and the listing of the stored BLOBs. The server halves
// know a store's maintenance only through this interface; the store that
// answers the server supplies an implementation (the local Blockpool's is
// bp::LocalMaintenance of blockpool/store/local/). The plain records the halves and
// the implementations exchange are here too.
//
// Every operation names the connection's store session (the opaque session
// the server's store gave the connection; an implementation refuses one it
// cannot run on with error 7) and returns an ml::Error, which owns the
// operation's failure (empty on success) and releases it when the caller
// lets it go. observe, where an operation takes it, is the transaction's
// observation set (may be NULL): the operation publishes its progress there
// only while it runs, and nothing of it stays behind when it returns.
//
// Invariants: the records carry plain values only, so a half that has one
// holds nothing of the store; a run object (compaction, liberation) lives
// on the session that started it and is destroyed before that session
// ends: a liberation still running is cancelled and waited for by its
// destructor, a compaction is ended by finish() (workers joined, access
// finished) before its destructor runs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "blockpool/core/bp_settings_array.h"
#include "common/runtime/ml_error_stack_ptr.h"

struct bp_statistics_operation_t;
namespace bp {
class StoreSession;
}
struct dg_tuple;
struct ml_log;
struct ml_observe;
struct o_stream;

// ---- verification -----------------------------------------------------------

// Verify actions (bit mask).
enum : uint32_t {
    BP_VERIFY_CLUSTERS = 0x1,
    BP_VERIFY_BLOB_INDEX = 0x2,
    BP_VERIFY_BLOB_DATA = 0x4,
    BP_VERIFY_INDEX_BLOCKLET_REFERENCES = 0x8,
    BP_VERIFY_INDEX_CLUSTER_REFERENCES = 0x10,
    BP_VERIFY_BLOCKLET_REFERENCES = 0x20,
    BP_VERIFY_CLUSTER_TABLE = 0x40,
    BP_VERIFY_CLUSTERS_FAST = 0x80,
    BP_VERIFY_INDEX_FAST = 0x100,
    BP_VERIFY_REPOPULATE_INDEX = 0x200,
    BP_VERIFY_BLOB_DATA_FAST = 0x400,
    BP_VERIFY_STATISTICS = 0x800,
    BP_VERIFY_ONE_CLUSTER = 0x1000,
    BP_VERIFY_ONE_CLUSTER_FAST = 0x2000,
    BP_VERIFY_RCVOL = 0x4000,
    BP_VERIFY_RCVOL_RESUME = 0x10000,
    BP_VERIFY_ACTIONS_MASK = 0x17FFF,
};

// Verify status.
enum : int32_t {
    BP_VERIFY_STATUS_OK = 0,
    BP_VERIFY_STATUS_CORRUPT = 1,
    BP_VERIFY_STATUS_ERROR = 2,
    BP_VERIFY_STATUS_REQUESTED = 3,
};

inline bool bp_verify_actions_valid(uint32_t actions) { return (actions & ~uint32_t(BP_VERIFY_ACTIONS_MASK)) == 0; }
inline bool bp_verify_cluster_action_valid(uint32_t action) {
    return action == BP_VERIFY_ONE_CLUSTER || action == BP_VERIFY_ONE_CLUSTER_FAST;
}

// What a whole-pool verify found, for its caller to show: the tags of the
// BLOBs found damaged; the clusters found with corrupt blocklets and those
// blocklets; the BLOB sub-trees repaired (while it waited, or before it);
// the blocklet reference counts it fixed; the index repairs it made (cycles
// rid of bad links, clusters given their missing links); the clusters
// referenced by no BLOB it gave back; the cluster
// headers rebuilt since a verify last told. The lists
// hold at most BP_VERIFY_FINDINGS_LISTED entries; the counts count
// everything. bp_verify_findings_text (bp_maintenance_common.h) words it.
constexpr size_t BP_VERIFY_FINDINGS_LISTED = 100;
struct bp_verify_findings_t {
    uint64_t blobs = 0;
    std::vector<std::string> blob_tags;  // upper-case hexadecimal
    uint64_t clusters = 0;
    std::vector<uint32_t> cluster_numbers;
    uint64_t blocklets = 0;
    uint32_t repaired_sub_trees = 0;
    // Blocklet reference counts the run set right (orphans: referenced by
    // no BLOB, given back), and referenced blocklets it found missing.
    uint64_t orphans = 0, high = 0, low = 0, tenure = 0, missing = 0;
    // Clusters none of whose blocklets a BLOB references, given back whole.
    uint64_t orphan_clusters = 0;
    uint64_t bad_link_cycles = 0, missing_link_clusters = 0;
    uint64_t rebuilt_headers = 0;
};

// ---- compaction ---------------------------------------------------------------

// Compact statistics record.
struct bp_compact_stat {
    uint64_t bytes_reclaimed;
    uint32_t clusters_compacted;
    uint32_t clusters_remaining;
};

// ---- liberation -----------------------------------------------------------------

// The state member of a liberate run's status record.
constexpr uint32_t BP_LIBERATE_IDLE = 0x02F478EB;     // no run, or the run ended
constexpr uint32_t BP_LIBERATE_STARTED = 0x0FB17236;  // started, not yet finished
// Bit of a liberate start's u16 flag: set the counts but compact nothing.
constexpr uint16_t BP_LIBERATE_FLAG_SKIP_COMPACTION = 0x1;

// The status record of a liberate run (members in wire order; state is a
// u64 there).
struct bp_liberate_status_t {
    uint32_t state;
    uint64_t clusters_per_pass;
    uint64_t blobs_in_pool;
    uint64_t blobs_processed;
    uint64_t clusters_total;
    uint64_t clusters_processed;
    uint64_t passes;
};

// ---- reports --------------------------------------------------------------------

constexpr uint32_t BP_REPORT_FIELD_COUNT = 122;
constexpr uint32_t BP_REPORT_STATISTIC_COUNT = 594;
constexpr uint32_t BP_REPORT_STATE_COUNT = 42;

// Bases of the report's two reference-count distributions: fields base to
// base + 10 (bp_report_distribution_add, bp_maintenance_common.h).
enum : uint32_t {
    BP_REPORT_BLOCKLET_DISTRIBUTION = 27,
    BP_REPORT_BLOB_DISTRIBUTION = 38,
};

// Report types; 3 and 4 are unassigned, 5 is printed by the BLOBs report
// and refused by the generator.
enum : uint32_t {
    BP_REPORT_FULL = 0,
    BP_REPORT_SUMMARY = 1,
    BP_REPORT_QUICK = 2,
    BP_REPORT_BLOBS = 5,
    BP_REPORT_INDEX = 6,
    BP_REPORT_SETTINGS = 7,
    BP_REPORT_STATS = 8,
};

// One row of the BLOBs report.
struct bp_report_blob_row_t {
    uint64_t position;  // BLOBs the iterator has returned, this one included
    uint64_t sequence;
    uint32_t blob_references;
    uint32_t blocklet_references;
    uint64_t length;
    uint64_t blocklets;
    uint32_t unique_clusters;  // the three cluster columns are left 0
    uint32_t start_cluster;
    uint32_t end_cluster;
    uint8_t tag[32];
    uint64_t tag_length;
    uint32_t flags;
};

namespace bp {

// What a whole-pool verification is asked to do. tell_untold: its caller
// tells the findings to an administrator, so a run by depth takes the
// repairs no verify has told yet into them (bp_verify_tells_untold); any
// other run leaves them for one that tells.
struct VerifyRequest {
    uint32_t actions = 0;
    bool skip_compact = false;
    std::vector<uint32_t> clusters;  // empty: no list
    bool tell_untold = false;
};

// What it found, as data: the caller filters it for whom it tells
// (bp_verify_findings_text words it).
struct VerifyResult {
    int32_t status = BP_VERIFY_STATUS_ERROR;
    bp_verify_findings_t findings;
};

// A generated report (of one type): the report object's values.
struct Report {
    Report() = default;
    ~Report() {
        if (settings != nullptr) bp_settings_array_destroy(settings);
    }
    Report(const Report &) = delete;
    Report &operator=(const Report &) = delete;

    uint64_t fields[BP_REPORT_FIELD_COUNT] = {};
    int64_t statistics[BP_REPORT_STATISTIC_COUNT] = {};
    int64_t states[BP_REPORT_STATE_COUNT] = {};
    bp_settings_array_t *settings = nullptr;  // owned; NULL: none
    std::string root;                         // the pool's root directory
    uint32_t creation_time = 0, upgrade_time = 0, open_time = 0;
    // The serving process's record of the pool's last fence and the reopen
    // after it; empty: none (or a store that keeps none).
    std::string fences;
    // The free room of the pool's file system and its disk reserve (says
    // when the pool is out of room); empty: not known.
    std::string room;
};

// The pool a BLOBs report describes (packed date-times).
struct PoolDates {
    std::string root;
    uint32_t creation_time = 0, upgrade_time = 0, open_time = 0;
};

// The rows of one BLOBs report batch: from the start tag (empty: the first
// BLOB), the first skip rows of that very tag left out, at most maximum
// rows.
struct BlobReportRequest {
    std::vector<uint8_t> start;
    uint32_t skip = 0;
    uint32_t maximum = 0;
};

// One BLOB of a listing: the summed attributes of its tag's instances. An
// empty tag with reference count 0 marks the listing's end.
struct BlobRecord {
    std::vector<uint8_t> tag;
    uint32_t reference_count = 0;
    uint64_t length = 0;
    uint32_t flags = 0;
    uint32_t unique_clusters = 0;
    uint32_t lowest_cluster = 0;
    uint32_t highest_cluster = 0;
    uint64_t disk_address = 0xFFFFFFFFFFFFFFFFull;
};

// One dump of a pool's parts, its arguments checked by the caller. kind is
// the dump type's wire name ("Tag", "BLOBSReport", "All-Blocklets", ...);
// the members the kind does not use stay at their defaults.
struct DumpRequest {
    std::string kind;
    std::vector<uint8_t> tag;    // Tag, BLOBSReport (empty: every BLOB)
    std::vector<uint8_t> hash;   // Blocklet
    std::vector<uint32_t> clusters;  // BLOBList, ClusterTable
    std::string what;            // Find-Blocklet
    uint32_t number = 0;         // cluster, cycle, index tree or minimum reference count
    bool data = false, metadata = false, cluster_info = false, nodes = false, all = false, entire = false,
         array = false, graph = false, cache = false;
};

// A compaction steered batch by batch (the Compact transaction).
class CompactRun {
public:
    virtual ~CompactRun() = default;
    // Compacts one batch; *done when nothing is left.
    virtual ml::Error step(bool *done) = 0;
    virtual ml::Error statistics(bp_compact_stat *stat) = 0;
    // Ends the run (workers joined, the access operation finished); once,
    // before the object is destroyed.
    virtual ml::Error finish() = 0;
};

// A liberate run on its own thread (the Liberate conversation).
class LiberateRun {
public:
    // A run still going is cancelled and waited for first.
    virtual ~LiberateRun() = default;
    virtual ml::Error status(bp_liberate_status_t *out) = 0;
    virtual ml::Error cancel() = 0;
    // Waits for the run to end; its error (10017 after a cancel).
    virtual ml::Error finish() = 0;
};

class StoreMaintenance {
public:
    virtual ~StoreMaintenance() = default;

    // The BLOB tag width of the session's pool (0 for a session that is not
    // this store's).
    virtual uint64_t tag_width(bp::StoreSession *session) = 0;
    // The highest cluster number the pool has allocated (0 for none).
    virtual uint64_t highest_cluster(bp::StoreSession *session) = 0;

    // Verification. cancel (may be NULL) is the flag the caller's thread
    // raises to stop the run; verify may run on a thread of its own.
    virtual ml::Error verify(bp::StoreSession *session, ml_log *log, ml_observe *observe, const VerifyRequest &request,
                             volatile uint8_t *cancel, VerifyResult *result) = 0;
    virtual ml::Error verify_blob(bp::StoreSession *session, ml_log *log, ml_observe *observe, const uint8_t *tag,
                                  uint64_t tag_width, bool *valid) = 0;
    virtual ml::Error verify_cluster(bp::StoreSession *session, ml_log *log, uint32_t action, uint32_t cluster,
                                     bool wait, int32_t *status) = 0;

    // Compaction; flags 0 or 1. The run publishes on observe until finish.
    virtual ml::Error compact(bp::StoreSession *session, ml_log *log, ml_observe *observe, uint32_t flags,
                              std::unique_ptr<CompactRun> *run) = 0;

    // Liberation of the listed clusters (none: every cluster); flags as the
    // Liberate start carries them.
    virtual ml::Error liberate(bp::StoreSession *session, ml_log *log, const uint32_t *clusters, size_t count,
                               uint16_t flags, std::unique_ptr<LiberateRun> *run) = 0;

    // Reports.
    virtual ml::Error report(bp::StoreSession *session, ml_log *log, uint32_t type, Report *report) = 0;
    virtual ml::Error blob_report(bp::StoreSession *session, ml_log *log, ml_observe *observe,
                                  const BlobReportRequest &request, std::vector<bp_report_blob_row_t> *rows) = 0;
    virtual void pool_dates(bp::StoreSession *session, PoolDates *dates) = 0;

    // A dump written to stream; warnings are counted in tuple.
    virtual ml::Error dump(bp::StoreSession *session, ml_log *log, const DumpRequest &request, o_stream *stream,
                           dg_tuple *tuple) = 0;

    // Removes references of a stored BLOB (references 0: all of them);
    // statistics gets the operation's figures.
    virtual ml::Error delete_blob(bp::StoreSession *session, ml_log *log, ml_observe *observe, const uint8_t *tag,
                                  uint32_t references, bool ignore_compact_disabled, bool wait,
                                  bp_statistics_operation_t *statistics) = 0;
    virtual ml::Error defragment(bp::StoreSession *session, ml_log *log, ml_observe *observe, uint32_t sub_tree) = 0;

    // The stored BLOBs from start (empty: the first tag, inclusive), at
    // most maximum of them, then the end record when the listing ended
    // before (an empty tag, reference count 0).
    virtual ml::Error query_blobs(bp::StoreSession *session, ml_log *log, const std::vector<uint8_t> &start,
                                  uint32_t maximum, std::vector<BlobRecord> *records) = 0;
};

}  // namespace bp
