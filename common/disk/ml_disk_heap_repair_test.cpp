// Disk heap repair: after the header and free lists are wiped, a repair
// scanned on several threads gives back every item and chain and the
// counters; self-linked chains and bad checksums are dropped and freed; the
// key callback decides what stays; partial and interrupted repairs.
#include "common/disk/ml_disk_heap_repair.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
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

// A file that ends in a partial block: the repair cuts it off (the open
// already did: nothing lies past the size the header records).
TEST_F(DiskHeapRepairTest, PartialLastBlockIsCutOff) {
    populate(100, 15);
    uint64_t size = 0;
    ASSERT_OK(ml_disk_heap_get_size_of_file(path.c_str(), &size, nullptr, nullptr));
    std::string tail(300, 'z');
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_EQ(write(fd, tail.data(), tail.size()), 300);
    ::close(fd);
    int32_t code = 0;
    ml_disk_heap *h = open(&code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(h->file_size, size);
    repair(h, 2);
    expect_chains(h, true);
    EXPECT_EQ(h->file_size, size);
    ASSERT_OK(ml_disk_heap_close(h, nullptr));
    ml_disk_heap_destroy(h, nullptr);
    uint64_t after = 0;
    ASSERT_OK(ml_disk_heap_get_size_of_file(path.c_str(), &after, nullptr, nullptr));
    EXPECT_EQ(after, size);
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

// Crash tests: a child runs random operations and is killed before each
// write, sync and truncation of the heap file in turn, or in the middle of
// each write of two or more blocks. The parent reopens, repairs when the
// open (or a first store) reports an error, and finds every chain whose
// operation returned intact and the interrupted one old or new; the one
// exception is the heap's in-place overwrite torn in the middle of its
// first span (the heap keeps no journal; the strand system never
// overwrites in place). Leaked blocks are allowed.
namespace crash {

struct record {
    uint32_t kind;  // 0 store, 1 append, 2 overwrite, 3 delete
    uint32_t seed;
    uint32_t length;
    uint32_t index;  // item index inside the chain (overwrite)
    uint64_t target;
    uint64_t result;
};

struct item {
    uint64_t address;
    uint32_t seed, length;
};
using model = std::map<uint64_t, std::vector<item>>;

std::string data_of(uint32_t seed, uint32_t length) { return pattern(length, seed); }

// Reports: a begin record as six values (kind + 1 first), an end as two
// (0, the result).
void send(const disk_test::Report &report, const record &r, bool end) {
    if (end) {
        report(0);
        report(r.result);
        return;
    }
    for (uint64_t v : {uint64_t(r.kind) + 1, uint64_t(r.seed), uint64_t(r.length),
                       uint64_t(r.index), r.target, uint64_t(0)})
        report(v);
}

// The child's run: the same operations for every kill point.
void run_child(const std::string &path, int steps, const disk_test::Report &report) {
    ml_disk_heap *h = ml_disk_heap_new("crash", 1024, 0, 0, nullptr, path.c_str());
    if (ml_disk_heap_change_state(h, nullptr) != nullptr) _exit(2);
    std::mt19937 rng(4242);
    model m;
    for (int step = 0; step < steps; step++) {
        uint32_t op = rng() % 100;
        record r{0, static_cast<uint32_t>(rng()), 0, 0, 0, 0};
        r.length = rng() % (rng() % 4 == 0 ? 4000 : 700);
        if (m.empty() || op < 35) {
            r.kind = 0;
        } else {
            auto it = m.begin();
            std::advance(it, rng() % m.size());
            r.target = it->first;
            r.kind = op < 55 ? 1 : op < 80 ? 2 : 3;
            if (r.kind == 2) {
                r.index = static_cast<uint32_t>(rng() % it->second.size());
                r.target = it->second[r.index].address;
            }
        }
        send(report, r, false);
        std::string d = data_of(r.seed, r.length);
        ml_error_stack *e = nullptr;
        if (r.kind == 0) {
            e = ml_disk_heap_store(h, nullptr, d.data(), d.size(), 0, &r.result);
            if (e == nullptr) m[r.result] = {{r.result, r.seed, r.length}};
        } else if (r.kind == 1) {
            uint64_t at = m[r.target].back().address;
            e = ml_disk_heap_store_incremental(h, nullptr, &at, d.data(), d.size());
            if (e == nullptr) m[r.target].push_back({at, r.seed, r.length});
            r.result = at;
        } else if (r.kind == 2) {
            e = ml_disk_heap_overwrite(h, nullptr, r.target, d.data(), d.size(), true);
            if (e != nullptr && ml_error_stack_code(e) == ML_DISK_HEAP_ERROR_ADDRESS) {
                ml_error_stack_destroy(e);  // too little data for the first span
                e = nullptr;
                r.result = 1;  // unchanged
            } else if (e == nullptr) {
                for (auto &c : m)
                    for (auto &x : c.second)
                        if (x.address == r.target) x = {r.target, r.seed, r.length};
            }
        } else {
            bool deleted = false;
            e = ml_disk_heap_delete_incremental(h, nullptr, r.target, &deleted);
            if (e == nullptr) m.erase(r.target);
        }
        if (e != nullptr) _exit(4);
        send(report, r, true);
    }
    if (ml_disk_heap_close(h, nullptr) != nullptr) _exit(5);
}

}  // namespace crash

TEST_F(DiskHeapRepairTest, KilledAtEveryKindOfWrite) {
    const int steps = disk_test::full_kill_loop() ? 70 : 24;
    disk_test::TempDir memory(true);
    path = memory.path("heap.dat");
    std::string base = memory.path("base.dat");
    uint64_t size = 0;
    ASSERT_OK(ml_disk_heap_create(base.c_str(), nullptr, 1024, 24, 1, nullptr, &size));
    const std::string original = test_capture::slurp(base);
    auto work = [&](const disk_test::Report &report) { crash::run_child(path, steps, report); };
    test_capture::spit(path, original);
    disk_test::KillRun full = disk_test::kill_run(0, false, work);
    ASSERT_EQ(full.exit_code, 0);
    ASSERT_GT(full.calls, 50u);
    int repairs = 0, torn_overwrites = 0;
    for (const disk_test::KillPoint &p : disk_test::kill_points(full)) {
        const std::string where = "call " + std::to_string(p.at) + (p.tear ? " torn" : "");
        test_capture::spit(path, original);
        disk_test::KillRun got = disk_test::kill_run(p.at, p.tear, work);
        ASSERT_TRUE(got.killed) << where;
        // The model of what returned, and the interrupted operation.
        crash::model m;
        crash::record current{};
        bool open_op = false;
        for (size_t i = 0; i < got.reports.size();) {
            if (got.reports[i] != 0) {
                if (i + 6 > got.reports.size()) break;
                current = {static_cast<uint32_t>(got.reports[i] - 1),
                           static_cast<uint32_t>(got.reports[i + 1]),
                           static_cast<uint32_t>(got.reports[i + 2]),
                           static_cast<uint32_t>(got.reports[i + 3]), got.reports[i + 4], 0};
                open_op = true;
                i += 6;
                continue;
            }
            if (i + 2 > got.reports.size()) break;
            const crash::record &r = current;
            const uint64_t result = got.reports[i + 1];
            i += 2;
            open_op = false;
            if (r.kind == 0) m[result] = {{result, r.seed, r.length}};
            if (r.kind == 1) m[r.target].push_back({result, r.seed, r.length});
            if (r.kind == 2 && result != 1)
                for (auto &c : m)
                    for (auto &x : c.second)
                        if (x.address == r.target) x = {r.target, r.seed, r.length};
            if (r.kind == 3) m.erase(r.target);
        }
        const crash::record *op = open_op ? &current : nullptr;
        auto check = [&](ml_disk_heap *h) {
            for (auto &c : m) {
                bool touched = op != nullptr && op->kind != 0 &&
                               (c.first == op->target ||
                                std::any_of(c.second.begin(), c.second.end(),
                                            [&](const crash::item &x) {
                                                return x.address == op->target;
                                            }));
                uint64_t a = c.first;
                size_t i = 0;
                for (; i < c.second.size(); i++) {
                    uint8_t *d = nullptr;
                    uint64_t n = 0, linked = 0;
                    int32_t code = 0;
                    std::string t = take(ml_disk_heap_get_linked(h, nullptr, a, &d, &n, &linked,
                                                                 nullptr), &code);
                    std::string got_data(reinterpret_cast<char *>(d), n);
                    delete[] d;
                    if (touched && op->kind == 3 && i == 0 && code != 0) break;  // deleted
                    if (touched && op->kind == 2 && a == op->target && p.tear &&
                        code == ML_DISK_HEAP_ERROR_DATA_CORRUPT) {
                        torn_overwrites++;
                        break;
                    }
                    ASSERT_EQ(t, "") << where << " chain " << c.first;
                    std::string old = crash::data_of(c.second[i].seed, c.second[i].length);
                    if (touched && op->kind == 2 && a == op->target) {
                        std::string nw = crash::data_of(op->seed, op->length);
                        EXPECT_TRUE(got_data == old || got_data == nw) << where;
                    } else {
                        EXPECT_EQ(got_data, old) << where << " item " << a;
                    }
                    a = linked;
                }
                if (i == c.second.size() && a != 0) {
                    // Only an interrupted append may leave one more item.
                    EXPECT_TRUE(touched && op->kind == 1) << where;
                }
            }
        };
        int32_t code = 0;
        ml_disk_heap *h = open(&code);
        // Killed between two calls, the heap opens as it is: a growth cut
        // short is cut back, a new free-list record is named only once
        // written. Only a torn write may call for a repair.
        if (!p.tear) {
            EXPECT_EQ(code, 0) << where << ": the open needs a repair";
        }
        bool repaired = false;
        if (code != 0) {
            repair(h, 2);
            repaired = true;
        }
        check(h);
        // A store after the crash: an error there would also call for a
        // repair.
        uint64_t a = 0;
        std::string d = pattern(1500, static_cast<uint32_t>(p.at));
        int32_t scode = 0;
        std::string t = take(ml_disk_heap_store(h, nullptr, d.data(), d.size(), 0, &a), &scode);
        EXPECT_EQ(scode, 0) << where << " " << t;
        ASSERT_OK(ml_disk_heap_verify(h, true, nullptr));
        ASSERT_OK(ml_disk_heap_close(h, nullptr));
        ml_disk_heap_destroy(h, nullptr);
        repairs += repaired;
        if (HasFailure()) return;
    }
    RecordProperty("repairs", repairs);
    RecordProperty("torn_overwrites", torn_overwrites);
}

// A repair killed before each of its writes, syncs and truncations (its
// bitmap's too), or torn in the middle of each multi-block write: the next
// open reports an error unless the repair had written its final header,
// and a new repair gives every chain back.
TEST_F(DiskHeapRepairTest, RepairKilledHalfWay) {
    populate(40, 40);
    wipe(0, 124);
    const std::string saved = test_capture::slurp(path);
    auto work = [&](const disk_test::Report &) {
        ml_disk_heap *h = ml_disk_heap_new("test", 1024, 0, 0, nullptr, path.c_str());
        ml_error_stack *e = ml_disk_heap_change_state(h, nullptr);
        if (e != nullptr) ml_error_stack_destroy(e);
        ml_disk_heap_repair *r = ml_disk_heap_repair_create(h, nullptr, nullptr, nullptr, nullptr);
        if (ml_disk_heap_repair_rebuild(r, false, nullptr) != nullptr) _exit(2);
        bool busy = false;
        while (!ml_disk_heap_repair_scan(r, 8, nullptr, &busy)) {
        }
        if (ml_disk_heap_repair_finish(r, nullptr) != nullptr) _exit(3);
    };
    test_capture::spit(path, saved);
    disk_test::KillRun full = disk_test::kill_run(0, false, work);
    ASSERT_EQ(full.exit_code, 0);
    ASSERT_GE(full.calls, 3u);  // header cleared, free list, header
    int failed_opens = 0;
    for (const disk_test::KillPoint &p : disk_test::kill_points(full)) {
        test_capture::spit(path, saved);
        disk_test::KillRun got = disk_test::kill_run(p.at, p.tear, work);
        ASSERT_TRUE(got.killed) << p.at;
        int32_t code = 0;
        ml_disk_heap *h = open(&code);
        if (code != 0) {
            failed_opens++;
            repair(h, 2);
        }
        expect_chains(h, true);
        ASSERT_OK(ml_disk_heap_verify(h, true, nullptr));
        ASSERT_OK(ml_disk_heap_close(h, nullptr));
        ml_disk_heap_destroy(h, nullptr);
        if (HasFailure()) return;
    }
    EXPECT_GT(failed_opens, 0);
}
