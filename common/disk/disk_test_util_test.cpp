// The shares of a kill loop: with CORVANE_KILL_SHARDS=N, the N values of
// CORVANE_KILL_SHARD_INDEX give lists of kill points (and of sampled kill
// points) that never overlap and together hold every point of the whole
// loop once, each in the loop's order. The images of a power cut keep what
// was synced and offer each page written since both ways; a failed sync
// drops the pages and the size it could not write, and no later sync
// writes them unless they are written again.
#include "common/disk/disk_test_util.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/disk/ml_array_file.h"
#include "common/disk/ml_disk_heap.h"
#include "common/disk/ml_fence.h"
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

// A file layer of one file, as the on-disk structures make their calls: a
// write of one page and a sync ask the kill hook first; a sync that fails
// is reported to the fences. Steps: "W<page><char>" writes the page full
// of the character, "S" syncs, "F" is a sync that fails. The file starts
// as "aa" (two pages, synced); an image reads as a character a page, '0'
// for a page of zeros.
TEST_F(PowerCutImages, AFailedSyncDropsWhatItCouldNotWriteAndNoLaterSyncWritesIt) {
    constexpr uint64_t P = disk_test::CallRecording::PAGE;
    struct Case {
        const char *steps;
        std::set<std::string> images;  // a cut after the last step
    };
    const Case cases[] = {
        {"W1b S", {"ab"}},
        {"W1b", {"aa", "ab"}},
        {"W1b F", {"aa"}},
        {"W1b F S", {"aa"}},
        {"W1b F F S", {"aa"}},
        {"W1b F W1c S", {"ac"}},
        {"W1b F W0d S", {"da"}},
        {"W1b F W0d", {"aa", "da"}},
        {"W1b S W1c F S", {"ab"}},
        {"W2e F S", {"aa"}},
        {"W2e F W3f S", {"aa0f"}},
        {"W2e S", {"aae"}},
    };
    auto read_as_pages = [&](const std::string &content) {
        std::string out;
        for (uint64_t at = 0; at < content.size(); at += P) {
            const char c = content[at];
            EXPECT_EQ(content.substr(at, P), std::string(P, c));
            out += c == '\0' ? '0' : c;
        }
        return out;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.steps);
        disk_test::TempDir dir;
        const std::string path = dir.path("file.dat");
        {
            const std::string start(2 * P, 'a');
            FILE *f = fopen(path.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(fwrite(start.data(), 1, start.size(), f), start.size());
            fclose(f);
        }
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        disk_test::CallRecording rec(dir.dir);
        for (const char *s = c.steps; *s != '\0'; s++) {
            if (*s == 'W') {
                const std::string page(P, s[2]);
                ml_disk_kill_point("write", path.c_str(), 1);
                ASSERT_EQ(pwrite(fd, page.data(), P, static_cast<off_t>((s[1] - '0') * P)), static_cast<ssize_t>(P));
                s += 2;
            } else if (*s == 'S') {
                ml_disk_kill_point("sync", path.c_str(), 1);
                ASSERT_EQ(fdatasync(fd), 0);
            } else if (*s == 'F') {
                ml_disk_kill_point("sync", path.c_str(), 1);
                ml_fence_failed(path.c_str(), "fdatasync", EIO);
            }
        }
        const uint64_t calls = rec.mark();
        rec.stop();
        close(fd);
        std::set<std::string> got;
        for (const auto &image : rec.cut_images(calls)) got.insert(read_as_pages(image.at(path)));
        EXPECT_EQ(got, c.images);
    }
}

}  // namespace
