// Retrieve blocklets tests over a disk-backed cluster cache and view, with
// the repair reaching a stand-in index: pattern blocklets, a request for a
// missing cluster or key, zero reference counts met while reading (with and
// without a reference-count rebuild preparing), the parsed-blocklet flags,
// and bodies damaged on disk that a retrieve repairs from copies elsewhere.
// End to end: a child stores a stream through views with commits and is
// killed at the file layer's points; every committed blocklet is then
// retrieved intact, inline and on the extractor's workers.
#include "blockpool/store/maint/bp_retrieve_blocklets.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "blockpool/store/blob/bp_blob.h"
#include "blockpool/store/blob/bp_blocklet_quarantine.h"
#include "blockpool/store/blob/bp_retrieve_blocklet.h"
#include "blockpool/store/cluster/bp_cluster_blocklets.h"
#include "blockpool/store/cluster/bp_cluster_body_tree_path.h"
#include "blockpool/store/cluster/bp_cluster_cache_test_util.h"
#include "blockpool/store/cluster/bp_cluster_header.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/store/maint/bp_repair_test_util.h"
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
    clear_lines();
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

    clear_lines();
    std::vector<bp_retrieve_blocklet_t> r = records(1, {&z, &a}, nullptr, bq);
    EXPECT_EQ(read(1, r), "");
    expect_data(r, {&a, &z});
    EXPECT_EQ(count_lines("Cluster 1 contains a blocklet with hash"), 1);
    EXPECT_EQ(count_lines("whose reference count was too low. Reference count was 0. Flagged as suspect."), 1);
    EXPECT_EQ(bp_blocklet_quarantine_get_entry_count(bq), 1u);
    EXPECT_TRUE(slot_flags(1, a) & BP_CLUSTER_BLOCKLET_SUSPECT_REFERENCE);
    EXPECT_TRUE(slot_flags(1, z) & BP_CLUSTER_BLOCKLET_SUSPECT_REFERENCE);
    clear_lines();
    r = records(1, {&z}, nullptr, bq);
    EXPECT_EQ(read(1, r), "");
    EXPECT_EQ(count_lines("too low"), 0);
    EXPECT_EQ(bp_blocklet_quarantine_get_entry_count(bq), 1u);

    view->rcvol_active = 1;
    r = records(2, {&y}, nullptr, bq);
    EXPECT_EQ(read(2, r), "");
    expect_data(r, {&y});
    EXPECT_EQ(lines_now(), std::vector<std::string>{});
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
    clear_lines();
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
    clear_lines();
    EXPECT_EQ(read(1, r), "");
    expect_data(r, {&a, &b});
    EXPECT_EQ(count_lines("Repaired"), 0);

    store(4, {{&d, 1}});
    damage(4, d);
    clear_lines();
    r = records(4, {&d});
    EXPECT_NE(read(4, r, &code), "");
    EXPECT_EQ(code, BP_ERROR_CORRUPT);
    EXPECT_EQ(count_lines("Repaired"), 0);
}

INSTANTIATE_TEST_SUITE_P(Extractor, Retrieve, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Workers" : "Inline"; });

// A stream of blocklets stored through views, a commit (view flush) after
// every few; the child reports each step whose commit returned.
class EndToEnd : public chl_test::LogFixture {
protected:
    static constexpr uint32_t PER_STEP = 4;

    void SetUp() override {
        LogFixture::SetUp();
        set_cache_settings(1, 0);
        bp_settings_set_integer(settings, BP_SETTINGS_DIRECT_IO, 0);
    }
    void TearDown() override {
        close();
        LogFixture::TearDown();
    }
    void prepare() {
        std::filesystem::remove_all(pool);
        std::filesystem::create_directories(pool);
        create_pool_files();
    }
    std::vector<uint8_t> data_of(uint64_t step, uint32_t i) const {
        return cluster_test::noise(DATA, uint32_t(step * 100 + i));
    }
    // The child's work: steps stores of PER_STEP blocklets, each step one
    // view and one commit. Ends without closing the cache.
    void store_stream(uint32_t steps, const disk_test::Report &report) {
        if (bp_cluster_cache_create(&cache, log, statistics, states, pool.c_str(), settings, nullptr, nullptr,
                                    nullptr, true) != nullptr)
            _exit(2);
        for (uint32_t s = 1; s <= steps; s++) {
            bp_cluster_view_t *v = nullptr;
            if (bp_cluster_view_create(&v, log, cache, settings, statistics, states, nullptr) != nullptr) _exit(2);
            for (uint32_t i = 0; i < PER_STEP; i++) {
                std::vector<uint8_t> d = data_of(s, i), h = digest(d);
                bp_parsed_blocklet parsed{};
                if (bp_parsed_blocklet_try_initialise(&parsed, d.data(), DATA, 0, DATA, DATA, 0, 0, 0, h.data(),
                                                      h.size()) != nullptr)
                    _exit(3);
                bool matched = false;
                bp_cluster_t *c = nullptr;
                if (bp_cluster_view_get_fill_cluster(v, log, &parsed, false, &c, &matched) != nullptr) _exit(3);
                if (!bp_cluster_add_blocklet(c, nullptr, BP_CLUSTER_COMPRESSION_DEFAULT, d.data(), DATA, DATA,
                                             h.data(), 0, 1, log))
                    _exit(4);
                if (bp_cluster_view_put_cluster(v, c, 0) != nullptr) _exit(5);
            }
            if (bp_cluster_view_flush(v, log) != nullptr) _exit(6);
            if (bp_cluster_view_return_fill_clusters(v, log) != nullptr) _exit(6);
            bp_cluster_view_destroy(v);
            report(s);
        }
    }
    // workers: the cache's reads go through the extractor's threads.
    ml_error_stack *open(bool workers) {
        if (workers) extractor = bp_blocklet_extractor_create_c(log, settings);
        ml_error_stack *e = bp_cluster_cache_create(&cache, log, statistics, states, pool.c_str(), settings, nullptr,
                                                    nullptr, extractor, true);
        if (e != nullptr) {
            cache = nullptr;
            return e;
        }
        return bp_cluster_view_create(&view, log, cache, settings, statistics, states, nullptr);
    }
    void close() {
        if (view != nullptr) {
            EXPECT_OK(bp_cluster_view_flush(view, log));
            bp_cluster_view_destroy(view);
        }
        view = nullptr;
        if (cache != nullptr) EXPECT_OK(bp_cluster_cache_close(cache, log));
        cache = nullptr;
        if (extractor != nullptr) bp_blocklet_extractor_destroy_c(extractor);
        extractor = nullptr;
    }
    // The cluster holding each hash key (the lowest of several), from the
    // clusters' headers.
    std::map<uint64_t, uint32_t> where() {
        std::map<uint64_t, uint32_t> out;
        const uint32_t highest = bp_cluster_view_get_highest_cluster_number(view);
        for (uint32_t n = 1; n <= highest; n++) {
            bp_cluster_t *c = nullptr;
            EXPECT_OK(bp_cluster_view_get_cluster(view, log, n, 0, &c));
            if (c == nullptr) continue;
            const bp_cluster_blocklets_t *t = bp_cluster_get_header(c)->table;
            for (uint32_t k = 0; k < bp_cluster_blocklets_get_count(t); k++)
                out.emplace(bp_cluster_blocklets_get_hash_key(t, k), n);
            EXPECT_OK(bp_cluster_view_put_cluster(view, c, 0));
        }
        return out;
    }
    // Retrieves every blocklet of the steps, one read per cluster as the
    // retrieve queue cuts them, and compares the bytes.
    void retrieve_all(const std::vector<uint64_t> &steps, const std::string &how) {
        const std::map<uint64_t, uint32_t> at = where();
        std::map<uint32_t, std::vector<bp_retrieve_blocklet_t>> by_cluster;
        std::vector<std::vector<uint8_t>> want, got;
        for (uint64_t s : steps)
            for (uint32_t i = 0; i < PER_STEP; i++) {
                want.push_back(data_of(s, i));
                got.emplace_back(DATA, 0xEE);
            }
        size_t k = 0;
        for (uint64_t s : steps)
            for (uint32_t i = 0; i < PER_STEP; i++, k++) {
                std::vector<uint8_t> h = digest(want[k]);
                uint64_t key = 0;
                memcpy(&key, h.data(), 8);
                auto it = at.find(key);
                ASSERT_NE(it, at.end()) << how << " step " << s << " blocklet " << i << " not stored";
                bp_retrieve_blocklet_t r;
                bp_retrieve_blocklet_initialise(&r, nullptr, got[k].data(), key, it->second, 0, DATA, nullptr);
                by_cluster[it->second].push_back(r);
            }
        bp_cluster_context_t *context = bp_cluster_context_create(settings);
        for (auto &[n, records] : by_cluster) {
            EXPECT_EQ(take(bp_retrieve_blocklets_read_cluster(&index, n, BP_RETRIEVE_BLOCKLETS_FULL_SET, context,
                                                              view, records.data(), records.size(), log)),
                      "")
                << how << " cluster " << n;
        }
        bp_cluster_context_destroy(context);
        for (size_t j = 0; j < want.size(); j++) EXPECT_EQ(got[j], want[j]) << how << " blocklet " << j;
    }

    repair_test::MapIndex index;
    bp_blocklet_extractor_holder *extractor = nullptr;
    bp_cluster_cache_t *cache = nullptr;
    bp_cluster_view_t *view = nullptr;
};

TEST_F(EndToEnd, KilledChildLeavesEveryCommittedBlockletRetrievable) {
    disk_test::TempDir memory(true);
    const std::string kept = pool;
    pool = memory.dir + "/";
    const uint32_t STEPS = disk_test::full_kill_loop() ? 6 : 2;
    auto work = [&](const disk_test::Report &report) { store_stream(STEPS, report); };
    int refused = 0;
    auto check = [&](const disk_test::KillRun &run, const std::string &where) {
        ASSERT_TRUE(run.killed || run.exit_code == 0) << where << " exit " << run.exit_code;
        for (bool workers : {false, true}) {
            int32_t code = 0;
            std::string t = take(open(workers), &code);
            if (!t.empty()) {
                // The log's open refuses a header that reached its file
                // ahead of the body it names (the cluster queue's kill test).
                EXPECT_EQ(code, BP_ERROR_CORRUPT) << where << " " << t;
                close();
                refused++;
                return;
            }
            retrieve_all(run.reports, where + (workers ? " workers" : " inline"));
            close();
        }
    };
    prepare();
    disk_test::KillRun full = disk_test::kill_run(0, false, work);
    ASSERT_EQ(full.exit_code, 0);
    ASSERT_EQ(full.reports.size(), size_t(STEPS));
    check(full, "not killed");
    // By default every third point (torn writes included) keeps the run
    // short; the full loop visits each.
    std::vector<disk_test::KillPoint> points = disk_test::kill_points(full);
    for (size_t p = 0; p < points.size(); p += disk_test::full_kill_loop() ? 1 : 3) {
        const disk_test::KillPoint &k = points[p];
        const std::string where = "point " + std::to_string(k.at) + (k.tear ? " torn " : " ") + full.names[k.at - 1];
        prepare();
        check(disk_test::kill_run(k.at, k.tear, work), where);
        if (HasFailure()) break;
    }
    if (refused > 0) printf("cache open refused %d of the killed runs (header ahead of its body)\n", refused);
    pool = kept;
}

// A body damaged in its file: the retrieve finds the damage, repairs the
// blocklet from a copy in another cluster and returns the right bytes; the
// mended body is on disk afterwards.
TEST_F(EndToEnd, BodyDamagedOnDiskIsRepairedFromAnotherCopyOnRetrieve) {
    prepare();
    store_stream(2, [](uint64_t) {});
    ASSERT_OK(bp_cluster_cache_close(cache, log));
    cache = nullptr;
    ASSERT_OK(open(true));
    const std::vector<uint8_t> victim = data_of(2, 1), h = digest(victim);
    uint64_t key = 0;
    memcpy(&key, h.data(), 8);
    const uint32_t home = where().at(key);
    // A copy in a cluster of its own, known to the index.
    const uint32_t other = bp_cluster_view_get_highest_cluster_number(view) + 1;
    bp_cluster_t *c = nullptr;
    ASSERT_OK(bp_cluster_view_get_cluster(view, log, other, BP_CLUSTER_GET_COMPLETE, &c));
    ASSERT_TRUE(bp_cluster_add_blocklet(c, nullptr, BP_CLUSTER_COMPRESSION_DEFAULT, victim.data(), DATA, DATA,
                                        h.data(), 0, 1, log));
    ASSERT_OK(bp_cluster_view_put_cluster(view, c, 0));
    index.entries.insert({bp_cycle_lock_key_of(h.data()), other});
    index.entries.insert({bp_cycle_lock_key_of(h.data()), home});
    // The slot's offset, then the damage straight into the body file.
    ASSERT_OK(bp_cluster_view_get_cluster(view, log, home, 0, &c));
    bp_cluster_blocklet_t r;
    bp_cluster_get_blocklet(c, uint32_t(bp_cluster_find_blocklet_key(c, key)), &r);
    ASSERT_OK(bp_cluster_view_put_cluster(view, c, 0));
    close();
    const std::string file = bp::ClusterBodyTreePath(pool, statistics, settings).file_path(home, false);
    const int fd = ::open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << file;
    std::vector<uint8_t> junk(40, 0xA5);
    ASSERT_EQ(pwrite(fd, junk.data(), junk.size(), off_t(r.offset) + 100), ssize_t(junk.size()));
    ::close(fd);

    for (bool workers : {true, false}) {
        ASSERT_OK(open(workers));
        clear_lines();
        retrieve_all({1, 2}, workers ? "workers" : "inline");
        // Repaired on the first pass only; the second finds it sound.
        EXPECT_EQ(count_lines("6 Repaired all referenced blocklets in cluster " + std::to_string(home) + "."),
                  workers ? 1 : 0);
        close();
    }
}

}  // namespace
