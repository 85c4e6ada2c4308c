// The index phases of a verify (cycles, cluster header links, entry links)
// run again and again beside stores on several threads that remove older
// BLOBs as they go, so that clusters emptied by the removals are compacted
// and filled again while the verify walks them: a second verify once the
// stores are done finds nothing to fix, and every BLOB left reads back.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "blockpool/store/blob/bp_delete_blob.h"
#include "blockpool/store/blob/bp_store_test_util.h"
#include "blockpool/store/maint/bp_verify.h"
#include "blockpool/store/maint/bp_verify_index.h"

namespace {

using store_test::take;

constexpr uint32_t DATA = 3000;

class VerifyIndexOverlap : public store_test::PoolFixture {
protected:
    // The three index phases on a view of their own; "" or the error.
    std::string verify_index(bp_cluster_view_t *on) {
        const bp_verify_context_t vc{bp, tree, index, on, nullptr, nullptr, nullptr, nullptr};
        std::string t = take(bp_verify_index_cycles(&vc, log));
        if (t.empty()) t = take(bp_verify_cluster_header_links(&vc, log));
        if (t.empty()) t = take(bp_verify_index_entry_links(&vc, log));
        std::string f = take(bp_cluster_view_flush(on, log));
        return t.empty() ? f : t;
    }
};

TEST_F(VerifyIndexOverlap, ASecondVerifyAfterOneBesideStoresAndRemovalsFindsNothingToFix) {
    // Small clusters, so that the stores fill many and the removals empty
    // them; emptied clusters are compacted when a store takes them again.
    close_all();
    bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_BODY_SIZE, 256 << 10);
    bp_settings_set_integer(settings, BP_SETTINGS_STORE_COMPACT_CLUSTERS, 1);
    open_all();
    constexpr int THREADS = 3, ROUNDS = 24, KEEP = 2;
    constexpr uint32_t BLOCKS = 40;
    // BLOB (t, r): blocks shared by every thread (the same backup again)
    // and blocks of its own.
    auto blocks_of = [](int t, int r) {
        std::vector<std::vector<uint8_t>> out;
        for (uint32_t i = 0; i < BLOCKS; i++) {
            const uint32_t seed = i % 2 == 0 ? uint32_t(r * 100 + int(i)) : uint32_t(100000 + t * 10000 + r * 100 + int(i));
            out.push_back(cluster_test::noise(DATA, seed));
        }
        return out;
    };
    auto number = [](int t, int r) { return 1 + t * 1000 + r; };
    std::atomic<int> storing{THREADS};
    std::vector<std::string> errors(THREADS + 1);
    std::vector<std::thread> threads;
    auto own_view = [&](bp_cluster_view_t **v) {
        return take(bp_cluster_view_create(v, log, cache, settings, statistics, states, nullptr));
    };
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([&, t] {
            bp_cluster_view_t *v = nullptr;
            errors[t] = own_view(&v);
            bp_delete_context_t mine = context;
            mine.view = v;
            for (int r = 0; r < ROUNDS && errors[t].empty(); r++) {
                bp_store_options_t options;
                bp_store_parsed_t *s = nullptr;
                errors[t] = take(bp_store_parsed_create(&mine, &options, nullptr, log, &s));
                for (const auto &d : blocks_of(t, r)) {
                    if (!errors[t].empty()) break;
                    bp_parsed_blocklet b = blocklet(d);
                    errors[t] = take(bp_store_parsed_data(s, log, &b));
                }
                std::vector<uint8_t> tag = tag_of(number(t, r));
                if (errors[t].empty()) errors[t] = take(bp_store_parsed_finish(s, log, tag.data()));
                if (!bp_store_parsed_is_done(s)) ml_error_stack_drop(bp_store_parsed_cancel(s, log));
                bp_store_parsed_destroy(s, log);
                if (errors[t].empty()) errors[t] = take(bp_cluster_view_flush(v, log));
                if (errors[t].empty() && r >= KEEP) {
                    std::vector<uint8_t> old = tag_of(number(t, r - KEEP));
                    bp_delete_request_t request{old.data(), 1, 0, 1};
                    errors[t] = take(bp_delete_blob_references(&mine, log, &request, nullptr));
                    if (errors[t].empty()) errors[t] = take(bp_cluster_view_flush(v, log));
                }
            }
            ml_error_stack_drop(bp_cluster_view_return_fill_clusters(v, log));
            bp_cluster_view_destroy(v);
            storing--;
        });
    }
    // The verify beside them, round after round until the stores end.
    int rounds = 0;
    threads.emplace_back([&] {
        bp_cluster_view_t *v = nullptr;
        errors[THREADS] = own_view(&v);
        while (errors[THREADS].empty() && (storing.load() > 0 || rounds == 0)) {
            errors[THREADS] = verify_index(v);
            rounds++;
        }
        ml_error_stack_drop(bp_cluster_view_return_fill_clusters(v, log));
        bp_cluster_view_destroy(v);
    });
    for (auto &th : threads) th.join();
    for (int t = 0; t <= THREADS; t++) ASSERT_EQ(errors[t], "") << "thread " << t;
    ASSERT_GE(rounds, 1);

    clear_lines();
    ASSERT_EQ(verify_index(view), "");
    for (const std::string &l : lines_now()) EXPECT_EQ(l.find("Fixed"), std::string::npos) << l;
    // The BLOBs kept read back.
    for (int t = 0; t < THREADS; t++)
        for (int r = ROUNDS - KEEP; r < ROUNDS; r++) {
            std::vector<uint8_t> tag = tag_of(number(t, r));
            std::vector<uint8_t> want;
            for (const auto &d : blocks_of(t, r)) want.insert(want.end(), d.begin(), d.end());
            EXPECT_TRUE(bytes_of_tag(tag.data()) == want) << "BLOB " << t << "/" << r;
        }
}

}  // namespace
