// The stand-in appliance's Blockpool service over the in-memory store
// answers the maintenance transactions on that store: a verify, a delete
// and the compaction that gives its space back, through the engine's
// client halves on loopback.
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appliance/bp_service.h"
#include "blockpool/engine/bp_trans_compact.h"
#include "blockpool/engine/bp_trans_delete.h"
#include "blockpool/engine/bp_trans_verify.h"
#include "blockpool/maint/bp_maint_trans_test_util.h"
#include "blockpool/store/blob/bp_delete_blob.h"
#include "blockpool/store/memory/bp_memory_store.h"
#include "common/runtime/test_tmp.h"

namespace {

using bp_test::text_of;

// Runs store, verify, delete and compaction in one client session, in that order: the verify needs
// the BLOB still present, and the compaction has space to give back only once the delete has
// dropped it.
TEST(MemoryService, AnswersTheMaintenanceTransactionsOnItsStore) {
    bp_test::apply_test_identity();
    test_tmp::Dir dir("bp_memory_service_");
    ASSERT_FALSE(dir.path().empty());
    appliance::BpOptions o;
    o.listen = {"127.0.0.1"};
    // Port 0 takes any free port; start returns only after the listener is bound, so
    // service.port() then holds the real number.
    o.port = 0;
    o.port_given = true;
    o.store_dir = dir;
    // With this kind open() points the maintenance transactions at the in-memory store's own
    // maintenance, and the clients' store is not wrapped in the commit watch.
    o.store_kind = "memory";
    o.admin_without_security = true;  // the delete and the compaction
    appliance::BpService service;
    ASSERT_EQ(service.start(o), "");
    {
        bp_maint_test::Session s;
        ASSERT_EQ(s.open_remote(uint16_t(service.port())), "");
        const std::vector<uint8_t> data = bp_maint_test::noise(150000, 7);
        const std::vector<uint8_t> tag = s.store(data);
        ASSERT_FALSE(tag.empty());

        int32_t status = -1;
        std::string findings;
        EXPECT_EQ(text_of(bp_handle_verify(s.session, nullptr, BP_VERIFY_CLUSTERS | BP_VERIFY_BLOB_DATA, false,
                                           nullptr, 0, &status, &findings)),
                  "");
        EXPECT_EQ(status, BP_VERIFY_STATUS_OK) << findings;

        bp_delete_request_t request{tag.data(), 0, 0, 1};
        bp_statistics_operation_t o_stat;
        bp_statistics_operation_init(&o_stat);
        EXPECT_EQ(text_of(bp_handle_delete_blob_all(s.session, nullptr, &request, &o_stat)), "");
        // Sampled after the delete and before the compaction, so the difference below measures the
        // compaction alone; a delete that freed the bytes itself would make it fall short.
        const uint64_t held = bp_memory_store_counters(service.store()).bytes_held;
        bool cancelled = false;
        bp_compact_stat stat{};
        EXPECT_EQ(text_of(bp_handle_compact(s.session, nullptr, &cancelled, &stat)), "");
        // The amount reported to the client and the drop in the store's own counter must both
        // equal the BLOB's full length.
        EXPECT_EQ(stat.bytes_reclaimed, data.size());
        EXPECT_EQ(held - bp_memory_store_counters(service.store()).bytes_held, data.size());
        EXPECT_EQ(s.close(), "");
    }
    // Destroys the in-memory store, so its counters have to be read before this.
    service.stop();
}

}  // namespace
