// Cluster pool and creator: objects handed out reset and given back
// without their body, the refused shrink, counts from the header log, gaps
// left by a skipped number or a discarded cluster, and the cluster limit;
// new clusters filled in reused memory store exactly what fresh ones do.
#include <string.h>

#include <algorithm>

#include "blockpool/store/cluster/bp_cluster_creator.h"
#include "blockpool/store/cluster/bp_cluster_header_log_test_util.h"
#include "blockpool/store/cluster/bp_cluster_pool.h"
#include "blockpool/core/bp_error.h"
#include "common/containers/hash_table.h"
#include "common/transforms/compress.h"

namespace {

class ClusterPool : public chl_test::LogFixture {};

TEST_F(ClusterPool, HandsOutResetObjectsAndRefusesAShrinkBelowWhatIsOut) {
    bp_cluster_pool_t *p = nullptr;
    ASSERT_EQ(disk_test::take(bp_cluster_pool_create(settings, states, 10, log, &p)), "");
    EXPECT_EQ(bp_cluster_pool_get_count(p), 10u);
    std::vector<bp_cluster_t *> out;
    for (uint32_t i = 1; i <= 8; i++) out.push_back(bp_cluster_pool_get(p, i, i % 2 == 0));
    EXPECT_EQ(bp_cluster_get_number(out[4]), 5u);
    EXPECT_TRUE(bp_cluster_is_complete(out[1]));
    EXPECT_FALSE(bp_cluster_is_complete(out[0]));
    int32_t code = 0;
    std::string t = disk_test::take(bp_cluster_pool_resize(p, 5), &code);
    EXPECT_NE(t.find("Need to shrink the cluster pool by 5 clusters, but only 2 clusters are in its object pool."),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("Error shrinking cluster pool."), std::string::npos);
    EXPECT_EQ(bp_cluster_pool_get_count(p), 10u);
    bp_cluster_pool_check(p, BP_CLUSTER_POOL_CHECK_FULL);
    // Past the total the pool makes more; a complete object comes back
    // without its body and is reset on its next use.
    for (uint32_t i = 9; i <= 12; i++) out.push_back(bp_cluster_pool_get(p, i, false));
    EXPECT_EQ(bp_cluster_pool_get_count(p), 12u);
    EXPECT_EQ(bp_cluster_pool_get_outstanding(p), 12u);
    for (bp_cluster_t *c : out) bp_cluster_pool_put(p, c);
    bp_cluster_t *again = bp_cluster_pool_get(p, 77, false);
    EXPECT_EQ(bp_cluster_get_number(again), 77u);
    EXPECT_FALSE(bp_cluster_is_complete(again));
    EXPECT_EQ(bp_cluster_get_blocklet_count(again), 0u);
    bp_cluster_pool_put(p, again);
    ASSERT_EQ(disk_test::take(bp_cluster_pool_resize(p, 5)), "");
    EXPECT_EQ(bp_cluster_pool_get_count(p), 5u);
    EXPECT_GT(bp_cluster_pool_get_memory_size(p), 5 * bp_cluster_get_memory_size(settings, states));
    bp_cluster_pool_check(p, BP_CLUSTER_POOL_CHECK_FULL);
    bp_cluster_pool_destroy(p, log);
}

TEST_F(ClusterPool, CreatorCountsGapsAndTheLimit) {
    create_files();
    open();
    ASSERT_EQ(disk_test::take(append({1, 2})), "");
    bp_settings_set_integer(settings, BP_SETTINGS_MAX_CLUSTER_COUNT, 10);
    bp_cluster_creator_t *cr = nullptr;
    ASSERT_EQ(disk_test::take(bp_cluster_creator_create(settings, states, statistics, log, chl, nullptr, cpool, &cr)), "");
    EXPECT_EQ(bp_cluster_creator_get_count(cr), 2u);
    EXPECT_EQ(bp_cluster_creator_get_highest(cr), 2u);
    EXPECT_FALSE(bp_cluster_creator_is_new(cr, 2));
    bp_cluster_t *five = nullptr;
    ASSERT_EQ(disk_test::take(bp_cluster_creator_new_cluster(cr, log, 5, &five)), "");
    EXPECT_TRUE(bp_cluster_is_complete(five));
    EXPECT_EQ(bp_cluster_get_modified_state(five) & 6, 6);
    EXPECT_EQ(bp_statistics_get(statistics, 590), 5);
    struct Case {
        uint32_t n;
        bool fresh;
    };
    for (const Case &c : {Case{3, true}, Case{4, true}, Case{5, false}, Case{6, true}, Case{1, false}})
        EXPECT_EQ(bp_cluster_creator_is_new(cr, c.n), c.fresh) << c.n;
    EXPECT_EQ(bp_cluster_creator_get_count(cr), 3u);
    // Past MaxClusterCount the pool is full and nothing changes.
    bp_cluster_t *eleven = nullptr;
    int32_t code = 0;
    std::string t = disk_test::take(bp_cluster_creator_new_cluster(cr, log, 11, &eleven), &code);
    EXPECT_EQ(code, BP_ERROR_FULL);
    EXPECT_NE(t.find("Reached maximum number of clusters."), std::string::npos) << t;
    EXPECT_NE(t.find("Blockpool is full."), std::string::npos) << t;
    EXPECT_EQ(eleven, nullptr);
    EXPECT_EQ(bp_cluster_creator_get_highest(cr), 5u);
    EXPECT_TRUE(bp_cluster_creator_is_new(cr, 11));
    // A gap number is used, then discarded: new again, count down, highest kept.
    bp_cluster_t *four = nullptr;
    ASSERT_EQ(disk_test::take(bp_cluster_creator_new_cluster(cr, log, 4, &four)), "");
    EXPECT_FALSE(bp_cluster_creator_is_new(cr, 4));
    EXPECT_EQ(bp_cluster_creator_get_count(cr), 4u);
    bp_cluster_creator_discard(cr, four);
    EXPECT_TRUE(bp_cluster_creator_is_new(cr, 4));
    EXPECT_EQ(bp_cluster_creator_get_count(cr), 3u);
    EXPECT_EQ(bp_cluster_creator_get_highest(cr), 5u);
    bp_cluster_pool_put(cpool, five);
    bp_cluster_creator_destroy(cr);
}

}  // namespace

// Bodies and blocklet tables are not zero-filled and a pool's new cluster
// reuses the memory of the bodies and tables of clusters before it. Every
// byte that reaches the disk must still have been written: a cluster filled
// in a reused object whose fresh memory reads 0xA5 writes exactly the body
// and header bytes of a fresh cluster whose memory reads 0, and its
// blocklets decode to their data.
struct FillCase {
    const char *name;
    uint32_t count;   // blocklets; 0 fills the cluster to the brim
    uint32_t length;  // data length of each
    int kind;         // 0 compressible, 1 noise, 2 arrives compressed
};

class ClusterFill : public ClusterPool {
protected:
    struct Image {
        std::vector<uint8_t> body, header;
        uint32_t count = 0;
    };
    std::vector<uint8_t> data_of(const FillCase &c, uint32_t i) {
        return c.kind == 1 ? cluster_test::noise(c.length, i + 1) : cluster_test::compressible(c.length, i + 1);
    }
    // Adds the case's blocklets to a complete cluster, rounds it and takes
    // the bytes a write would store.
    Image fill(bp_cluster_t *c, const FillCase &fc, uint8_t fresh_byte = 0) {
        Image out;
        for (uint32_t i = 0; fc.count == 0 || i < fc.count; i++) {
            std::vector<uint8_t> d = data_of(fc, i);
            std::vector<uint8_t> h = digest(d);
            bool added;
            if (fc.kind == 2) {
                std::vector<uint8_t> element(d.size() + 4), block(d.size() + 64);
                uint32_t n = uint32_t(d.size());
                memcpy(element.data(), &n, 4);
                memcpy(element.data() + 4, d.data(), d.size());
                uint64_t stored = 0;
                ml_error_stack *e = compress_compress_this(7, 2, element.data(), element.size(), block.data(),
                                                           block.size(), &stored);
                EXPECT_EQ(text(e), "");
                if (!bp_cluster_has_room_for_key(c, h.data(), uint32_t(stored))) break;
                added = bp_cluster_add_compressed_blocklet(c, nullptr, block.data(), n, n, uint32_t(stored), h.data(),
                                                           BP_CLUSTER_BLOCKLET_COMPRESSED, 1, log);
            } else {
                if (!bp_cluster_has_room_for_key(c, h.data(), uint32_t(d.size()))) break;
                added = bp_cluster_add_blocklet(c, nullptr, BP_CLUSTER_COMPRESSION_DEFAULT, d.data(),
                                                uint32_t(d.size()), uint32_t(d.size()), h.data(), 0, 1, log);
            }
            EXPECT_TRUE(added) << fc.name << " " << i;
            if (!added) break;
        }
        out.count = bp_cluster_get_blocklet_count(c);
        bp_cluster_round_body(c);
        bp_cluster_body_t *b = bp_cluster_get_body(c);
        out.body.assign(b->data, b->data + bp_cluster_get_body_length(c));
        out.header.assign(bp_cluster_header_serialised_size(settings, states) - 64, fresh_byte);
        bp_cluster_serialise_header(c, out.header.data());
        // Every blocklet reads back as its data.
        bp_cluster_context_t *context = bp_cluster_context_create(settings);
        std::vector<uint8_t> buffer(65536);
        for (uint32_t i = 0; i < out.count; i++) {
            uint32_t got = 0;
            EXPECT_EQ(text(bp_cluster_get_blocklet_data(c, log, context, i, buffer.data(), buffer.size(), &got)), "");
            EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + got), data_of(fc, i)) << fc.name << i;
        }
        bp_cluster_context_destroy(context);
        return out;
    }
};

TEST_F(ClusterFill, NoUnwrittenByteOfAReusedBodyOrTableReachesTheStoredCluster) {
    const FillCase cases[] = {
        {"one", 1, 3000, 0},          {"one incompressible", 1, 3000, 1}, {"one tiny", 1, 1, 0},
        {"many", 5, 7000, 0},         {"many incompressible", 4, 9000, 1}, {"arrive compressed", 6, 5000, 2},
        {"to the brim", 0, 9000, 0},  {"brim incompressible", 0, 12345, 1}, {"brim compressed", 0, 4000, 2},
    };
    for (const FillCase &fc : cases) {
        // Reference: a fresh cluster whose new memory reads 0, as when
        // bodies were zero-filled.
        bp_cluster_body_set_poison(0);
        bp_cluster_t *fresh = bp_cluster_create(2, true, settings, states);
        Image want = fill(fresh, fc);
        bp_cluster_destroy(fresh);
        // Subject: one pooled object that first held a full cluster of other
        // data; its spare body and its table come back stale, and fresh
        // memory (bodies, and the buckets of the headers' key maps) reads
        // 0xA5.
        bp_cluster_body_set_poison(0xA5);
        hash_table_set_poison(0xA5);
        bp_cluster_pool_t *p = nullptr;
        ASSERT_EQ(disk_test::take(bp_cluster_pool_create(settings, states, 1, log, &p)), "");
        bp_cluster_t *dirty = bp_cluster_pool_get(p, 1, true);
        fill(dirty, {"dirty", 0, 10000, 1});
        bp_cluster_pool_put(p, dirty);
        EXPECT_EQ(bp_cluster_pool_get_spare_bodies(p), 1u);
        bp_cluster_t *reused = bp_cluster_pool_get(p, 2, true);
        EXPECT_EQ(reused, dirty);
        Image got = fill(reused, fc, 0xA5);
        EXPECT_EQ(bp_cluster_pool_get_spare_bodies(p), 0u) << fc.name;
        bp_cluster_pool_put(p, reused);
        bp_cluster_pool_destroy(p, log);
        bp_cluster_body_set_poison(-1);
        hash_table_set_poison(-1);
        EXPECT_GT(want.count, 0u) << fc.name;
        if (fc.count != 0) EXPECT_EQ(want.count, fc.count) << fc.name;
        EXPECT_EQ(got.count, want.count) << fc.name;
        EXPECT_TRUE(got.body == want.body) << fc.name << ": body bytes differ";
        EXPECT_TRUE(got.header == want.header) << fc.name << ": header bytes differ";
    }
}

TEST_F(ClusterFill, SpareBodiesAreBoundedAndFreedWithThePool) {
    bp_cluster_pool_t *p = nullptr;
    ASSERT_EQ(disk_test::take(bp_cluster_pool_create(settings, states, 8, log, &p)), "");
    std::vector<bp_cluster_t *> out;
    for (uint32_t i = 1; i <= 8; i++) {
        out.push_back(bp_cluster_pool_get(p, i, true));
        fill(out.back(), {"one", 1, 3000, 0});
    }
    // A body that outlives its cluster object (queued for a write) still
    // comes home when it is destroyed.
    bp_cluster_body_t *detached = bp_cluster_detach_body(out[0]);
    bp_cluster_body_t *late = bp_cluster_detach_body(out[1]);
    for (bp_cluster_t *c : out) bp_cluster_pool_put(p, c);
    EXPECT_EQ(bp_cluster_pool_get_spare_bodies(p), 4u);
    bp_cluster_body_destroy(detached);
    EXPECT_EQ(bp_cluster_pool_get_spare_bodies(p), 4u);
    bp_cluster_pool_check(p, BP_CLUSTER_POOL_CHECK_FULL);
    bp_cluster_pool_destroy(p, log);
    // One destroyed after the pool is freed, not kept (the bank check of
    // the fixture sees every byte given back).
    bp_cluster_body_destroy(late);
}

// Bodies of short clusters (the last of a backup, a cluster read back) go
// back to the spares too. In a full set they give way to a full-size
// body's buffer; kept instead, every new cluster's body would take fresh
// memory from then on. A smaller buffer never displaces a larger one.
TEST_F(ClusterFill, ShortBodiesGiveWayToAFullSizeOneAmongTheSpares) {
    constexpr uint64_t kFull = 1 << 20;
    bp_cluster_spares_t *s = bp_cluster_spares_create(2, 2 * kFull);
    auto make = [&](uint64_t length) {
        bp_cluster_body_t *b = bp_cluster_body_create_from(s);
        EXPECT_EQ(disk_test::take(bp_cluster_body_resize_checked(b, "test", length)), "");
        return b;
    };
    bp_cluster_body_t *small = make(100 << 10), *medium = make(200 << 10), *full = make(kFull);
    bp_cluster_body_destroy(small);
    bp_cluster_body_destroy(medium);
    EXPECT_EQ(bp_cluster_spares_get_count(s), 2u);
    bp_cluster_body_destroy(full);  // the 100 KiB buffer makes room
    EXPECT_EQ(bp_cluster_spares_get_count(s), 2u);
    full = make(kFull);  // served by the spares
    EXPECT_EQ(bp_cluster_spares_get_count(s), 1u);
    medium = make(150 << 10);  // the 200 KiB buffer
    EXPECT_EQ(bp_cluster_spares_get_count(s), 0u);

    bp_cluster_body_t *second = make(kFull);
    bp_cluster_body_destroy(full);
    bp_cluster_body_destroy(second);
    bp_cluster_body_destroy(medium);  // the set is full of larger ones: freed
    EXPECT_EQ(bp_cluster_spares_get_count(s), 2u);
    full = make(kFull);
    second = make(kFull);
    EXPECT_EQ(bp_cluster_spares_get_count(s), 0u);
    bp_cluster_body_destroy(full);
    bp_cluster_body_destroy(second);
    bp_cluster_spares_close(s);
}
