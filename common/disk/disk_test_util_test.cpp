// The shares of a kill loop: with CORVANE_KILL_SHARDS=N, the N values of
// CORVANE_KILL_SHARD_INDEX give lists of kill points (and of sampled kill
// points) that never overlap and together hold every point of the whole
// loop once, each in the loop's order. The images of a power cut keep what
// was synced and offer each page written since both ways.
#include "common/disk/disk_test_util.h"

#include <stdlib.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/disk/ml_disk_heap.h"
#include "common/runtime/test_capture.h"

namespace {

using Point = std::pair<uint64_t, bool>;

std::vector<Point> pairs(const std::vector<disk_test::KillPoint> &points) {
    std::vector<Point> out;
    for (const disk_test::KillPoint &p : points) out.push_back({p.at, p.tear});
    return out;
}

TEST(KillShares, TogetherVisitEveryPointOnce) {
    unsetenv("CORVANE_KILL_SHARDS");
    unsetenv("CORVANE_KILL_SHARD_INDEX");
    disk_test::KillRun full;
    full.calls = 23;
    full.tearable = {2, 5, 11, 17};
    const std::vector<Point> every = pairs(disk_test::all_kill_points(full));
    ASSERT_EQ(every.size(), 27u);
    EXPECT_EQ(pairs(disk_test::kill_points(full)), every);
    const std::vector<Point> sample = pairs(disk_test::sampled_kill_points(full, 6));
    ASSERT_FALSE(sample.empty());
    for (bool sampled : {false, true}) {
        const std::vector<Point> &whole = sampled ? sample : every;
        for (int shards : {1, 2, 3, 5, 40}) {
            SCOPED_TRACE(std::string(sampled ? "sampled, " : "") + std::to_string(shards) + " shares");
            setenv("CORVANE_KILL_SHARDS", std::to_string(shards).c_str(), 1);
            std::multiset<Point> together;
            for (int i = 0; i < shards; i++) {
                setenv("CORVANE_KILL_SHARD_INDEX", std::to_string(i).c_str(), 1);
                const std::vector<Point> share =
                    pairs(sampled ? disk_test::sampled_kill_points(full, 6) : disk_test::kill_points(full));
                // In the loop's order: a subsequence of the whole.
                size_t at = 0;
                for (const Point &p : share) {
                    while (at < whole.size() && whole[at] != p) at++;
                    EXPECT_LT(at, whole.size()) << "share " << i << " out of order";
                }
                together.insert(share.begin(), share.end());
                // The whole workload is the same whatever the share.
                EXPECT_EQ(pairs(disk_test::all_kill_points(full)), every);
            }
            EXPECT_EQ(together, std::multiset<Point>(whole.begin(), whole.end()));
        }
    }
    unsetenv("CORVANE_KILL_SHARDS");
    unsetenv("CORVANE_KILL_SHARD_INDEX");
}

// A disk heap's file: an item stored and flushed is in every image of a
// cut after the flush; one stored after it is in some images and not in
// others; a cut before the flush may leave the file as it was.
class PowerCutImages : public test_capture::BankTest {};

TEST_F(PowerCutImages, KeepWhatWasSyncedAndOfferWhatWasWrittenSince) {
    disk_test::TempDir dir;
    const std::string path = dir.path("heap.dat");
    uint64_t size = 0;
    ASSERT_OK(ml_disk_heap_create(path.c_str(), nullptr, 4096, 8, 2, nullptr, &size));
    ml_disk_heap *h = ml_disk_heap_new("power cut", 4096, 8, 2, nullptr, path.c_str());
    ASSERT_OK(ml_disk_heap_change_state(h, nullptr));
    const std::string a(9000, 'a'), b(3000, 'b');
    uint64_t at_a = 0, at_b = 0;
    disk_test::CallRecording rec(dir.dir);
    ASSERT_OK(ml_disk_heap_store(h, nullptr, a.data(), a.size(), 0, &at_a));
    const uint64_t stored_a = rec.mark();
    ASSERT_OK(ml_disk_heap_flush(h, nullptr, false));
    ASSERT_OK(ml_disk_heap_store(h, nullptr, b.data(), b.size(), 0, &at_b));
    const uint64_t stored_b = rec.mark();
    ASSERT_OK(ml_disk_heap_close(h, nullptr));
    ml_disk_heap_destroy(h, nullptr);
    rec.stop();
    EXPECT_TRUE(rec.unsupported.empty());
    ASSERT_GT(stored_b, stored_a + 1);

    // The item at address in the image, "" when it does not read.
    auto item = [&](const disk_test::CallRecording::Image &image, uint64_t address) {
        disk_test::write_image(image);
        ml_disk_heap *r = ml_disk_heap_new("power cut", 4096, 8, 2, nullptr, path.c_str());
        std::string got;
        if (disk_test::take(ml_disk_heap_change_state(r, nullptr)).empty()) {
            uint8_t *data = nullptr;
            uint64_t length = 0;
            if (disk_test::take(ml_disk_heap_get(r, nullptr, address, &data, &length)).empty())
                got.assign(reinterpret_cast<char *>(data), length);
            delete[] data;
        }
        ml_disk_heap_destroy(r, nullptr);
        return got;
    };
    const auto before = rec.cut_images(stored_a);
    ASSERT_GT(before.size(), 1u);
    EXPECT_EQ(before.front(), rec.initial);
    bool any_a = false;
    for (const auto &image : before) any_a = any_a || item(image, at_a) == a;
    EXPECT_TRUE(any_a);
    const auto after = rec.cut_images(stored_b);
    size_t with_b = 0;
    for (const auto &image : after) {
        EXPECT_EQ(item(image, at_a), a);
        with_b += item(image, at_b) == b;
    }
    EXPECT_GT(with_b, 0u);
    EXPECT_LT(with_b, after.size());
}

}  // namespace
