// Retrieve blocklets tests over a disk-backed cluster cache and view, with
// the repair reaching a stand-in index: pattern blocklets, a request for a
// missing cluster or key, zero reference counts met while reading (with and
// without a reference-count rebuild preparing), the parsed-blocklet flags,
// and bodies damaged on disk that a retrieve repairs from copies elsewhere.
#include "blockpool/maint/bp_retrieve_blocklets.h"

#include <string.h>

#include <string>
#include <vector>

#include "blockpool/blob/bp_blob.h"
#include "blockpool/blob/bp_blocklet_quarantine.h"
#include "blockpool/blob/bp_retrieve_blocklet.h"
#include "blockpool/cluster/bp_cluster_blocklets.h"
#include "blockpool/cluster/bp_cluster_cache_test_util.h"
#include "blockpool/cluster/bp_cluster_header.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/maint/bp_repair_test_util.h"
#include "blockpool/parse/bp_parsed_blocklet.h"
#include "common/containers/ml_quarantine.h"

namespace {

using disk_test::take;

constexpr uint32_t DATA = 3000;
// Blocklet data requests served by the cluster cache.
constexpr uint32_t STAT_GET_BLOCKLET_REQUESTS = 453;

struct Blocklet {
    std::vector<uint8_t> data, hash;
    uint64_t key = 0;
};

class Retrieve : public cache_test::CacheFixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        CacheFixture::SetUp();
        open_cache(GetParam());
        open_view();
        context = bp_cluster_context_create(settings);
    }
    void TearDown() override {
        bp_cluster_context_destroy(context);
        CacheFixture::TearDown();
    }
    Blocklet blocklet(uint32_t seed) {
        Blocklet b{cluster_test::noise(DATA, seed), {}, 0};
        b.hash = digest(b.data);
        memcpy(&b.key, b.hash.data(), 8);
        return b;
    }
    // Cluster n gets the blocklets with their reference counts, on disk and
    // out of the cache; the index learns the referenced ones.
    void store(uint32_t n, const std::vector<std::pair<const Blocklet *, uint32_t>> &content) {
        bp_cluster_t *c = get(n, BP_CLUSTER_GET_COMPLETE);
        ASSERT_NE(c, nullptr);
        for (const auto &[b, references] : content) {
            ASSERT_TRUE(bp_cluster_add_blocklet(c, nullptr, 0, b->data.data(), DATA, DATA, b->hash.data(), 0,
                                                references, log));
            if (references > 0) index.entries.insert({bp_cycle_lock_key_of(b->hash.data()), n});
        }
        ASSERT_EQ(take(bp_cluster_cache_put_cluster(cache, c, BP_CLUSTER_PUT_WRITE_NOW)), "");
        ASSERT_EQ(take(bp_cluster_cache_flush_clusters(cache, log, {n})), "");
        ASSERT_EQ(take(bp_cluster_cache_empty(cache, log)), "");
    }
    // Damages the stored bytes of the blocklet in the body on disk; the
    // header still calls the slot sound.
    void damage(uint32_t n, const Blocklet &b) {
        bp_cluster_t *c = get(n, BP_CLUSTER_GET_COMPLETE);
        ASSERT_NE(c, nullptr);
        const int64_t slot = bp_cluster_find_blocklet(c, b.hash.data());
        ASSERT_GE(slot, 0);
        bp_cluster_blocklet_t r;
        bp_cluster_get_blocklet(c, uint32_t(slot), &r);
        uint8_t *body = bp_cluster_body_get_data(bp_cluster_get_body(c));
        for (uint32_t i = 8; i < 64; i++) body[r.offset + i] ^= 0x5A;
        bp_cluster_set_modified(c, BP_CLUSTER_MODIFIED_BODY);
        ASSERT_EQ(take(bp_cluster_cache_put_cluster(cache, c, BP_CLUSTER_PUT_WRITE_NOW)), "");
        ASSERT_EQ(take(bp_cluster_cache_flush_clusters(cache, log, {n})), "");
        ASSERT_EQ(take(bp_cluster_cache_empty(cache, log)), "");
    }
    uint32_t slot_flags(uint32_t n, const Blocklet &b) {
        bp_cluster_t *c = get(n, 0);
        const int64_t slot = bp_cluster_find_blocklet(c, b.hash.data());
        bp_cluster_blocklet_t r{};
        if (slot >= 0) bp_cluster_get_blocklet(c, uint32_t(slot), &r);
        EXPECT_EQ(take(bp_cluster_cache_put_cluster(cache, c, 0)), "");
        return slot >= 0 ? r.flags : ~0u;
    }
    // Records of the blocklets of cluster n, each with a buffer of its own.
    std::vector<bp_retrieve_blocklet_t> records(uint32_t n, const std::vector<const Blocklet *> &wanted,
                                                bp_parsed_blocklet *parsed = nullptr,
                                                bp_blocklet_quarantine_t *quarantine = nullptr) {
        buffers.assign(wanted.size(), std::vector<uint8_t>(DATA, 0xEE));
        std::vector<bp_retrieve_blocklet_t> out(wanted.size());
        for (size_t i = 0; i < wanted.size(); i++)
            bp_retrieve_blocklet_initialise(&out[i], parsed == nullptr ? nullptr : &parsed[i], buffers[i].data(),
                                            wanted[i]->key, n, 0, DATA, quarantine);
        return out;
    }
    std::string read(uint32_t n, std::vector<bp_retrieve_blocklet_t> &r, int32_t *code = nullptr,
                     uint64_t set = BP_RETRIEVE_BLOCKLETS_FULL_SET) {
        return take(bp_retrieve_blocklets_read_cluster(&index, n, set, context, view, r.data(), r.size(), log),
                    code);
    }
    // Every buffer holds the data of the blocklet of its record's key.
    void expect_data(const std::vector<bp_retrieve_blocklet_t> &r, const std::vector<const Blocklet *> &all) {
        for (const bp_retrieve_blocklet_t &x : r) {
            for (const Blocklet *b : all) {
                if (b->key == x.hash_key) {
                    EXPECT_EQ(memcmp(x.destination, b->data.data(), DATA), 0) << "key " << std::hex << b->key;
                }
            }
        }
    }

    repair_test::MapIndex index;
    bp_cluster_context_t *context = nullptr;
    std::vector<std::vector<uint8_t>> buffers;
};

TEST_P(Retrieve, PatternBlockletsFillTheirBuffersAndReadNoCluster) {
    std::vector<uint8_t> a(7, 0xEE), b(9, 0xEE);
    std::vector<bp_retrieve_blocklet_t> r(2);
    bp_retrieve_blocklet_initialise(&r[0], nullptr, a.data(), 0, 0, 0x11223344, a.size(), nullptr);
    bp_retrieve_blocklet_initialise(&r[1], nullptr, b.data(), 0, 0, 0, b.size(), nullptr);
    const int64_t before = bp_statistics_get(statistics, STAT_GET_BLOCKLET_REQUESTS);
    EXPECT_EQ(read(0, r), "");
    EXPECT_EQ(a, (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11, 0x44, 0x33, 0x22}));
    EXPECT_EQ(b, std::vector<uint8_t>(9, 0));
    EXPECT_EQ(bp_statistics_get(statistics, STAT_GET_BLOCKLET_REQUESTS), before);
    // A record of a real cluster among them is the caller's fault.
    r[1].cluster = 1;
    EXPECT_EQ(read(0, r), "");
    EXPECT_EQ(test_capture::messages(), std::vector<std::string>{"Blocklet is not a pattern blocklet."});
    test_capture::reports().clear();
}

TEST_P(Retrieve, MissingClusterOrKeyIsCode6AfterOneCheckAndRetry) {
    const Blocklet a = blocklet(1), absent = blocklet(2);
    store(1, {{&a, 1}});
    int32_t code = 0;
    std::vector<bp_retrieve_blocklet_t> r = records(5, {&a});
    std::string t = read(5, r, &code);
    EXPECT_EQ(code, BP_ERROR_CORRUPT);
    EXPECT_NE(t.find("Internal reference #0x9F3AD471."), std::string::npos) << t;
    EXPECT_NE(t.find("Request for non-existent cluster 5. Ignored."), std::string::npos) << t;
    EXPECT_NE(t.find("BLOB or blocklet data is missing or corrupt."), std::string::npos) << t;

    // One attempt alone, then the whole read: the same texts.
    r = records(1, {&a, &absent});
    const std::string once =
        take(bp_retrieve_blocklets_read(1, BP_RETRIEVE_BLOCKLETS_FULL_SET, context, view, r.data(), r.size(), log));
    r = records(1, {&a, &absent});
    lines.clear();
    t = read(1, r, &code);
    EXPECT_EQ(code, BP_ERROR_CORRUPT);
    EXPECT_EQ(t, once);
    char partial[64];
    snprintf(partial, sizeof partial, "with partial hash %lx.", static_cast<unsigned long>(absent.key));
    EXPECT_NE(t.find("Internal reference #0xA8F23415."), std::string::npos) << t;
    EXPECT_NE(t.find(std::string("Cluster 1 does not contain blocklet ") + partial), std::string::npos) << t;
    EXPECT_NE(t.find("BLOB or blocklet data is missing or corrupt."), std::string::npos) << t;
    // Nothing was corrupt: the repair found nothing to do.
    EXPECT_EQ(index.locks, 0);
    EXPECT_EQ(count_lines("Repaired"), 0);
}

// A blocklet read with reference count 0: one warning, one quarantine event,
// every slot of the cluster suspect afterwards (so a second read is quiet).
// While a reference-count rebuild prepares nothing is reported.
TEST_P(Retrieve, ZeroCountReadMarksTheClusterSuspectOnceUnlessRebuilding) {
    const Blocklet a = blocklet(1), z = blocklet(2), y = blocklet(3);
    store(1, {{&a, 1}, {&z, 0}});
    store(2, {{&y, 0}});
    bp_blockpool_t *bp = bp_blockpool_create(pool.c_str());
    bp->states = states;
    bp->statistics = statistics;
    ml_quarantine *q = nullptr;
    ASSERT_EQ(take(ml_quarantine_create(log, nullptr, (pool + "quarantine/").c_str(), 64 << 20,
                                        ML_QUARANTINE_EVENTS_UNLIMITED, &q)),
              "");
    bp->quarantine = q;
    bp_blob_t *blob = bp_blob_create_new(settings, statistics, log, nullptr, nullptr, width(), false);
    std::vector<uint8_t> tag(bp_blob_get_tag_length(blob), 0xAB);
    bp_blob_set_tag(blob, tag.data());
    bp_blocklet_quarantine_t *bq = bp_blocklet_quarantine_create(bp, blob, log);

    lines.clear();
    std::vector<bp_retrieve_blocklet_t> r = records(1, {&z, &a}, nullptr, bq);
    EXPECT_EQ(read(1, r), "");
    expect_data(r, {&a, &z});
    EXPECT_EQ(count_lines("Cluster 1 contains a blocklet with hash"), 1);
    EXPECT_EQ(count_lines("whose reference count was too low. Reference count was 0. Flagged as suspect."), 1);
    EXPECT_EQ(bp_blocklet_quarantine_get_entry_count(bq), 1u);
    EXPECT_TRUE(slot_flags(1, a) & BP_CLUSTER_BLOCKLET_SUSPECT_REFERENCE);
    EXPECT_TRUE(slot_flags(1, z) & BP_CLUSTER_BLOCKLET_SUSPECT_REFERENCE);
    lines.clear();
    r = records(1, {&z}, nullptr, bq);
    EXPECT_EQ(read(1, r), "");
    EXPECT_EQ(count_lines("too low"), 0);
    EXPECT_EQ(bp_blocklet_quarantine_get_entry_count(bq), 1u);

    view->rcvol_active = 1;
    r = records(2, {&y}, nullptr, bq);
    EXPECT_EQ(read(2, r), "");
    expect_data(r, {&y});
    EXPECT_EQ(lines, std::vector<std::string>{});
    EXPECT_EQ(bp_blocklet_quarantine_get_entry_count(bq), 1u);
    EXPECT_FALSE(slot_flags(2, y) & BP_CLUSTER_BLOCKLET_SUSPECT_REFERENCE);
    view->rcvol_active = 0;

    bp_blocklet_quarantine_finish(bq);
    bp_blob_destroy(blob, log);
    ml_quarantine_destroy(q);
    bp->states = nullptr;
    bp->statistics = nullptr;
    bp->quarantine = nullptr;
    bp_blockpool_destroy(bp);
}

// The flags a parsed blocklet gets from a served request: the slot's
// incompressible flag, an inference for settings formats before 115.2, and
// the compressed state of the returned data.
TEST_P(Retrieve, ParsedFlagsFollowTheSlotTheFormatAndTheReturnedData) {
    struct Case {
        uint32_t slot_flags;
        uint32_t compressed;  // returned still compressed
        uint64_t version, minor;
        int64_t function;
        uint32_t want;
    } cases[] = {
        {BP_CLUSTER_BLOCKLET_INCOMPRESSIBLE, 0, 130, 0, 7, BP_PARSED_BLOCKLET_INCOMPRESSIBLE},
        {0, 0, 130, 0, 7, 0},
        {0, 0, 115, 2, 7, 0},
        {0, 0, 115, 1, 7, BP_PARSED_BLOCKLET_INCOMPRESSIBLE},
        {0, 0, 110, 0, 0, 0},
        {0, 0, 110, 0, 6, 0},
        {0, 0, 110, 0, 11, 0},
        {BP_CLUSTER_BLOCKLET_SKIPPED_COMPRESSION, 0, 110, 0, 7, 0},
        {BP_CLUSTER_BLOCKLET_COMPRESSED, 0, 110, 0, 7, 0},
        {BP_CLUSTER_BLOCKLET_COMPRESSED, 1, 110, 0, 7, BP_PARSED_BLOCKLET_COMPRESSED},
        {BP_CLUSTER_BLOCKLET_COMPRESSED, 1, 130, 0, 7, BP_PARSED_BLOCKLET_COMPRESSED},
    };
    const uint64_t version = settings->format_version, minor = settings->minor_version;
    const int64_t function = bp_settings_get_integer(settings, BP_SETTINGS_COMPRESSION_FUNCTION);
    for (const Case &k : cases) {
        settings->format_version = k.version;
        settings->minor_version = k.minor;
        bp_settings_set_integer(settings, BP_SETTINGS_COMPRESSION_FUNCTION, k.function);
        bp_parsed_blocklet p{};
        bp_cluster_data_request_t q{nullptr, 0, 0, k.compressed, k.slot_flags, 1234};
        bp_retrieve_blocklets_set_parsed_flags(&p, &q, settings);
        EXPECT_EQ(p.flags, k.want) << std::hex << k.slot_flags << " " << std::dec << k.version << "." << k.minor
                                   << " function " << k.function;
        EXPECT_EQ(p.compressed_length, k.compressed ? 1234u : 0u);
    }
    bp_parsed_blocklet p{};
    p.flags = BP_PARSED_BLOCKLET_COMPRESSED;
    bp_cluster_data_request_t q{nullptr, 0, 0, 0, 0, 10};
    bp_retrieve_blocklets_set_parsed_flags(&p, &q, settings);
    EXPECT_EQ(test_capture::messages(),
              std::vector<std::string>{"Parsed blocklet is erroneously flagged as compressed."});
    test_capture::reports().clear();

    // Through a read: CompressionFunction 7, an old format, a blocklet
    // stored neither compressed nor skipped.
    const Blocklet a = blocklet(1);
    store(1, {{&a, 1}});
    ASSERT_EQ(slot_flags(1, a) & (BP_CLUSTER_BLOCKLET_COMPRESSED | BP_CLUSTER_BLOCKLET_SKIPPED_COMPRESSION |
                                  BP_CLUSTER_BLOCKLET_INCOMPRESSIBLE),
              0u);
    settings->format_version = 110;
    settings->minor_version = 0;
    bp_settings_set_integer(settings, BP_SETTINGS_COMPRESSION_FUNCTION, 7);
    bp_parsed_blocklet parsed{};
    std::vector<bp_retrieve_blocklet_t> r = records(1, {&a}, &parsed);
    EXPECT_EQ(read(1, r, nullptr, 0), "");
    EXPECT_EQ(parsed.flags, uint32_t(BP_PARSED_BLOCKLET_INCOMPRESSIBLE));
    EXPECT_EQ(parsed.length, DATA);
    expect_data(r, {&a});
    settings->format_version = version;
    settings->minor_version = minor;
    bp_settings_set_integer(settings, BP_SETTINGS_COMPRESSION_FUNCTION, function);
}

// Cluster 1 holds a, b, c referenced, damaged on disk; clusters 2 and 3
// hold good copies of a and b. A read of a and b repairs and succeeds
// (some repaired, c re-indexed to cluster 1); a read of c fails after its
// retry. With no copies anywhere nothing is repaired and nothing logged.
TEST_P(Retrieve, DamagedBodiesAreRepairedFromCopiesOnRetrieve) {
    const Blocklet a = blocklet(1), b = blocklet(2), c = blocklet(3), d = blocklet(4);
    store(1, {{&a, 1}, {&b, 2}, {&c, 1}});
    index.entries.clear();
    store(2, {{&a, 1}});
    store(3, {{&b, 1}});
    for (const Blocklet *x : {&a, &b, &c}) damage(1, *x);
    lines.clear();
    std::vector<bp_retrieve_blocklet_t> r = records(1, {&b, &a});
    EXPECT_EQ(read(1, r), "");
    expect_data(r, {&a, &b});
    EXPECT_EQ(count_lines("Repaired some blocklets in cluster 1."), 1);
    EXPECT_TRUE(index.holds(bp_cycle_lock_key_of(c.hash.data()), 1));
    EXPECT_TRUE(slot_flags(1, c) & BP_CLUSTER_BLOCKLET_CORRUPT);
    EXPECT_FALSE(slot_flags(1, a) & BP_CLUSTER_BLOCKLET_CORRUPT);
    int32_t code = 0;
    r = records(1, {&c});
    EXPECT_NE(read(1, r, &code), "");
    EXPECT_EQ(code, BP_ERROR_CORRUPT);

    // The repair survives the cache: the mended body is on disk.
    ASSERT_EQ(take(bp_cluster_view_flush(view, log)), "");

    ASSERT_EQ(take(bp_cluster_cache_empty(cache, log)), "");
    r = records(1, {&a, &b});
    lines.clear();
    EXPECT_EQ(read(1, r), "");
    expect_data(r, {&a, &b});
    EXPECT_EQ(count_lines("Repaired"), 0);

    store(4, {{&d, 1}});
    damage(4, d);
    lines.clear();
    r = records(4, {&d});
    EXPECT_NE(read(4, r, &code), "");
    EXPECT_EQ(code, BP_ERROR_CORRUPT);
    EXPECT_EQ(count_lines("Repaired"), 0);
}

INSTANTIATE_TEST_SUITE_P(Extractor, Retrieve, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Workers" : "Inline"; });

}  // namespace
