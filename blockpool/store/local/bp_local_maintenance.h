// The store maintenance of local Blockpools: bp::StoreMaintenance over
// local sessions (store/local/bp_local_session.h), what the server halves
// of the maintenance transactions run on a server whose store is the local
// store (bp::LocalStore). Each operation runs the local session's
// maintenance run (store/local/bp_local_runners.h, the local query
// iterator and BLOB delete) on the local session behind the server's store
// session.
//
// Invariants: only a server whose store is the local store installs it (the
// store sessions it is given are taken as the local store's; a NULL one is
// refused with error 7 and nothing runs); the transaction's observation set
// is the local session's user data only while an operation (or a
// compaction run) that publishes on it runs, and is detached before it
// returns, so later operations on the session never register with a set
// that is gone.
#pragma once

#include <stdint.h>

#include "blockpool/store/base/bp_store_maintenance.h"

struct bp_local_session_t;
struct bp_server_halves_t;

namespace bp {

class LocalMaintenance final : public StoreMaintenance {
public:
    // Over the store sessions of the local store.
    LocalMaintenance();
    // Bound to one local session: every operation runs on it, whatever
    // store session it names (tools and tests that hold a local session).
    explicit LocalMaintenance(bp_local_session_t *session);

    uint64_t tag_width(bp::StoreSession *session) override;
    uint64_t highest_cluster(bp::StoreSession *session) override;
    ml::Error verify(bp::StoreSession *session, ml_log *log, ml_observe *observe, const VerifyRequest &request,
                     volatile uint8_t *cancel, VerifyResult *result) override;
    ml::Error verify_blob(bp::StoreSession *session, ml_log *log, ml_observe *observe, const uint8_t *tag,
                          uint64_t tag_width, bool *valid) override;
    ml::Error verify_cluster(bp::StoreSession *session, ml_log *log, uint32_t action, uint32_t cluster, bool wait,
                             int32_t *status) override;
    ml::Error compact(bp::StoreSession *session, ml_log *log, ml_observe *observe, uint32_t flags,
                      std::unique_ptr<CompactRun> *run) override;
    ml::Error liberate(bp::StoreSession *session, ml_log *log, const uint32_t *clusters, size_t count, uint16_t flags,
                       std::unique_ptr<LiberateRun> *run) override;
    ml::Error report(bp::StoreSession *session, ml_log *log, uint32_t type, Report *report) override;
    ml::Error blob_report(bp::StoreSession *session, ml_log *log, ml_observe *observe, const BlobReportRequest &request,
                          std::vector<bp_report_blob_row_t> *rows) override;
    void pool_dates(bp::StoreSession *session, PoolDates *dates) override;
    ml::Error dump(bp::StoreSession *session, ml_log *log, const DumpRequest &request, o_stream *stream,
                   dg_tuple *tuple) override;
    ml::Error delete_blob(bp::StoreSession *session, ml_log *log, ml_observe *observe, const uint8_t *tag,
                          uint32_t references, bool ignore_compact_disabled, bool wait,
                          bp_statistics_operation_t *statistics) override;
    ml::Error defragment(bp::StoreSession *session, ml_log *log, ml_observe *observe, uint32_t sub_tree) override;
    ml::Error query_blobs(bp::StoreSession *session, ml_log *log, const std::vector<uint8_t> &start, uint32_t maximum,
                          std::vector<BlobRecord> *records) override;

private:
    // The local session behind a store session; NULL when it is not one.
    bp_local_session_t *local(bp::StoreSession *session) const;

    bp_local_session_t *bound_ = nullptr;
};

// The maintenance of the local store, shared by every server over it.
StoreMaintenance &local_maintenance();

}  // namespace bp
