// Disk heap repair: after the header and free lists are wiped, a repair
// scanned on several threads gives back every item and chain and the
// counters; self-linked chains and bad checksums are dropped and freed; the
// key callback decides what stays; partial and interrupted repairs.
#include "common/disk/ml_disk_heap_repair.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/disk/disk_test_util.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/test_capture.h"

using disk_test::take;

namespace {

std::string pattern(uint64_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 7;
    for (auto &c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

class DiskHeapRepairTest : public test_capture::BankTest {
protected:
    disk_test::TempDir tmp;
    std::string path = tmp.path("heap.dat");
    // Chains: initial address -> items in link order.
    std::map<uint64_t, std::vector<std::string>> chains;

    void TearDown() override {
        EXPECT_TRUE(test_capture::reports().empty())
            << (test_capture::reports().empty() ? "" : test_capture::reports()[0]);
        BankTest::TearDown();
    }

    ml_disk_heap *open(int32_t *code = nullptr) {
        ml_disk_heap *h = ml_disk_heap_new("test", 1024, 0, 0, nullptr, path.c_str());
        int32_t c = 0;
        std::string t = take(ml_disk_heap_change_state(h, nullptr), &c);
        if (code != nullptr) *code = c;
        else EXPECT_EQ(t, "");
        return h;
    }

    // A heap with single items, chains and multi-span items; the heap is
    // left closed.
    void populate(uint32_t growth, int n) {
        uint64_t size = 0;
        ASSERT_OK(ml_disk_heap_create(path.c_str(), nullptr, 1024, growth, 4, nullptr, &size));
        ml_disk_heap *h = open();
        std::mt19937 rng(99);
        for (int i = 0; i < n; i++) {
            std::string d = pattern(rng() % (i % 7 == 0 ? 6000 : 900), i);
            uint64_t a = 0;
            ASSERT_OK(ml_disk_heap_store(h, nullptr, d.data(), d.size(), 0, &a));
            chains[a] = {d};
            uint64_t links = rng() % 3, at = a;
            for (uint64_t k = 0; k < links; k++) {
                std::string e = pattern(rng() % 2500, 1000 + i * 3 + k);
                ASSERT_OK(ml_disk_heap_store_incremental(h, nullptr, &at, e.data(), e.size()));
                chains[a].push_back(e);
            }
            if (i % 5 == 4) {  // leave some free space behind
                auto it = chains.begin();
                std::advance(it, rng() % chains.size());
                bool deleted = false;
                ASSERT_OK(ml_disk_heap_delete_incremental(h, nullptr, it->first, &deleted));
                chains.erase(it);
            }
        }
        ASSERT_OK(ml_disk_heap_close(h, nullptr));
        ml_disk_heap_destroy(h, nullptr);
    }

    void wipe(uint64_t offset, uint64_t n) {
        std::vector<uint8_t> zeros(n, 0);
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_EQ(pwrite(fd, zeros.data(), n, static_cast<off_t>(offset)), static_cast<ssize_t>(n));
        ::close(fd);
    }

    void repair(ml_disk_heap *h, int threads, ml_disk_heap_repair_callback cb = nullptr,
                void *data = nullptr, int32_t *code = nullptr) {
        ml_disk_heap_repair *r = ml_disk_heap_repair_create(h, cb, data, nullptr, nullptr);
        ASSERT_OK(ml_disk_heap_repair_rebuild(r, true, nullptr));
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; t++)
            pool.emplace_back([r] {
                bool busy = false;
                while (!ml_disk_heap_repair_scan(r, 16, nullptr, &busy) || busy) {
                    if (busy) std::this_thread::yield();
                }
            });
        for (auto &t : pool) t.join();
        int32_t c = 0;
        std::string t = take(ml_disk_heap_repair_finish(r, nullptr), &c);
        if (code != nullptr) *code = c;
        else EXPECT_EQ(t, "");
        ml_disk_heap_repair_destroy(r);
    }

    // After a repair the first data list is the lowest data list found.
    void expect_chains(ml_disk_heap *h, bool repaired = false) {
        uint64_t bytes = 0, subsequent = 0, lowest = UINT64_MAX;
        for (auto &c : chains) {
            uint64_t a = c.first;
            for (const std::string &item : c.second) {
                uint8_t *d = nullptr;
                uint64_t n = 0, linked = 0;
                ASSERT_OK(ml_disk_heap_get_linked(h, nullptr, a, &d, &n, &linked, nullptr));
                EXPECT_EQ(std::string(reinterpret_cast<char *>(d), n), item);
                delete[] d;
                lowest = std::min(lowest, a);
                bytes += item.size();
                a = linked;
            }
            EXPECT_EQ(a, 0u);
            subsequent += c.second.size() - 1;
        }
        EXPECT_EQ(h->initial_data_lists, chains.size());
        EXPECT_EQ(h->subsequent_data_lists, subsequent);
        EXPECT_EQ(h->data_bytes, bytes);
        if (chains.empty()) {
            EXPECT_EQ(h->first_data_list, 0u);
        } else if (repaired) {
            EXPECT_EQ(h->first_data_list, lowest);
        }
    }
};

TEST_F(DiskHeapRepairTest, WipedHeaderAndFreeListsOnSeveralThreads) {
    populate(100, 120);
    // Zero the header and the first block of the first free list.
    wipe(0, 124 + 1024);
    int32_t code = 0;
    ml_disk_heap *h = open(&code);
    EXPECT_EQ(code, ML_DISK_HEAP_ERROR_CORRUPT);
    ASSERT_TRUE(ml_disk_heap_is_open(h));
    repair(h, 3);
    ASSERT_TRUE(ml_disk_heap_is_writable(h));
    expect_chains(h, true);
    ASSERT_OK(ml_disk_heap_verify(h, true, nullptr));
    // Space comes back: every block is allocated or free.
    uint64_t a = 0;
    std::string d = pattern(5000, 1);
    ASSERT_OK(ml_disk_heap_store(h, nullptr, d.data(), d.size(), 0, &a));
    chains[a] = {d};
    ASSERT_OK(ml_disk_heap_close(h, nullptr));
    ml_disk_heap_destroy(h, nullptr);
    h = open();
    expect_chains(h);
    ASSERT_OK(ml_disk_heap_verify(h, true, nullptr));
    ASSERT_OK(ml_disk_heap_close(h, nullptr));
    ml_disk_heap_destroy(h, nullptr);
    // No bitmap files are left behind.
    EXPECT_TRUE(ml_disk_heap_file_absent((path + "_bitmap.dat").c_str()));
}

TEST_F(DiskHeapRepairTest, SelfLinkedChainsAndBadChecksumsAreDropped) {
    populate(100, 30);
    ml_disk_heap *h = open();
    // A chain whose second data list links back to its first.
    auto it = chains.begin();
    while (it != chains.end() && it->second.size() < 2) ++it;
    ASSERT_NE(it, chains.end());
    uint8_t *d = nullptr;
    uint64_t n = 0, second = 0;
    ASSERT_OK(ml_disk_heap_get_linked(h, nullptr, it->first, &d, &n, &second, nullptr));
    delete[] d;
    uint64_t looped = it->first;
    chains.erase(it);
    // An item with a flipped data byte.
    auto bad = chains.begin();
    uint64_t flipped = bad->first;
    chains.erase(bad);
    ASSERT_OK(ml_disk_heap_close(h, nullptr));
    ml_disk_heap_destroy(h, nullptr);
    uint8_t b[8];
    for (int i = 0; i < 8; i++) b[i] = static_cast<uint8_t>(looped >> (56 - 8 * i));
    int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_EQ(pwrite(fd, b, 8, static_cast<off_t>(second + 44)), 8);
    uint8_t x = 0;
    ASSERT_EQ(pread(fd, &x, 1, static_cast<off_t>(flipped + 76)), 1);
    x ^= 0xFF;
    ASSERT_EQ(pwrite(fd, &x, 1, static_cast<off_t>(flipped + 76)), 1);
    ::close(fd);
    h = open();
    repair(h, 2);
    expect_chains(h, true);
    // Their blocks are free space again.
    uint64_t total = (h->file_size - 124) / 1024;
    EXPECT_LT(h->allocated_blocks, total);
    ASSERT_OK(ml_disk_heap_close(h, nullptr));
    ml_disk_heap_destroy(h, nullptr);
}

ml_error_stack *drop_all(void *, bool *keep, const uint8_t *, uint64_t, uint64_t, uint64_t,
                         ml_disk_heap *, ml_log *) {
    *keep = false;
    return nullptr;
}

TEST_F(DiskHeapRepairTest, CallbackDropsEverything) {
    populate(100, 20);
    ml_disk_heap *h = open();
    repair(h, 1, drop_all);
    chains.clear();
    expect_chains(h);
    EXPECT_EQ(h->slack_bytes, 0u);
    ASSERT_OK(ml_disk_heap_verify(h, true, nullptr));
    ASSERT_OK(ml_disk_heap_close(h, nullptr));
    ml_disk_heap_destroy(h, nullptr);
}

TEST_F(DiskHeapRepairTest, PartialAndInterruptedRepairs) {
    populate(50, 40);
    ml_disk_heap *h = open();
    ml_disk_heap_repair *r = ml_disk_heap_repair_create(h, nullptr, nullptr, nullptr, nullptr);
    ASSERT_OK(ml_disk_heap_repair_rebuild(r, false, nullptr));
    bool busy = false;
    EXPECT_FALSE(ml_disk_heap_repair_scan(r, 4, nullptr, &busy));
    uint64_t done = 0, left = 0;
    ml_disk_heap_repair_get_progress(r, &done, &left);
    EXPECT_EQ(done, 4u * 1024);
    // A finish before the scan is complete: 171, the heap stays readable and
    // its header is zero, so the next open fails until a repair completes.
    int32_t code = 0;
    EXPECT_NE(take(ml_disk_heap_repair_finish(r, nullptr), &code), "");
    EXPECT_EQ(code, ML_DISK_HEAP_ERROR_CANCELLED);
    EXPECT_FALSE(ml_disk_heap_is_writable(h));
    ml_disk_heap_repair_destroy(r);
    ml_disk_heap_destroy(h, nullptr);
    h = open(&code);
    EXPECT_EQ(code, ML_DISK_HEAP_ERROR_CORRUPT);
    repair(h, 4);
    expect_chains(h, true);
    ASSERT_OK(ml_disk_heap_close(h, nullptr));
    ml_disk_heap_destroy(h, nullptr);
}

TEST_F(DiskHeapRepairTest, HeaderOnlyFile) {
    wipe(0, 124);
    int32_t code = 0;
    ml_disk_heap *h = open(&code);
    EXPECT_EQ(code, ML_DISK_HEAP_ERROR_CORRUPT);
    ml_disk_heap_repair *r = ml_disk_heap_repair_create(h, nullptr, nullptr, nullptr, nullptr);
    ASSERT_OK(ml_disk_heap_repair_rebuild(r, false, nullptr));
    bool busy = true;
    EXPECT_TRUE(ml_disk_heap_repair_scan(r, 8, nullptr, &busy));
    EXPECT_FALSE(busy);
    ASSERT_OK(ml_disk_heap_repair_finish(r, nullptr));
    ml_disk_heap_repair_destroy(r);
    EXPECT_TRUE(ml_disk_heap_is_writable(h));
    EXPECT_EQ(h->free_list_count, 1u);
    EXPECT_GT(h->file_size, 124u);
    ASSERT_OK(ml_disk_heap_close(h, nullptr));
    ml_disk_heap_destroy(h, nullptr);
    h = open();
    ASSERT_OK(ml_disk_heap_verify(h, true, nullptr));
    ASSERT_OK(ml_disk_heap_close(h, nullptr));
    ml_disk_heap_destroy(h, nullptr);
}

TEST_F(DiskHeapRepairTest, ScanRange) {
    populate(100, 10);
    ml_disk_heap *h = open();
    std::vector<uint64_t> found;
    ASSERT_OK(ml_disk_heap_scan_range(h, nullptr, h->file_size, 124, 100000, 1024, false, nullptr,
                                      &found));
    std::vector<uint64_t> expect;
    for (auto &c : chains) expect.push_back(c.first);
    EXPECT_EQ(found, expect);
    int32_t code = 0;
    EXPECT_NE(take(ml_disk_heap_scan_range(h, nullptr, h->file_size, h->file_size, 1, 1024, false,
                                           nullptr, &found), &code), "");
    EXPECT_EQ(code, ML_DISK_HEAP_ERROR_ADDRESS);
    ASSERT_OK(ml_disk_heap_close(h, nullptr));
    ml_disk_heap_destroy(h, nullptr);
}

}  // namespace
