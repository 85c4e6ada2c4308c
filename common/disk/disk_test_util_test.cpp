// The shares of a kill loop: with CORVANE_KILL_SHARDS=N, the N values of
// CORVANE_KILL_SHARD_INDEX give lists of kill points (and of sampled kill
// points) that never overlap and together hold every point of the whole
// loop once, each in the loop's order.
#include "common/disk/disk_test_util.h"

#include <stdlib.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
