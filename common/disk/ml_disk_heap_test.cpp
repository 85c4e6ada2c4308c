// Disk heap: golden bytes read back by an independent Python decoder, the
// capacity arithmetic and allocation policies, free-list merges and record
// chaining, a model-based run of random stores, overwrites and deletes with
// counters, verify and reopen, kills and power cuts in growths and
// free-list changes, damaged files (flipped bytes, span and
// free-list cycles) reported with the heap's codes, free-list records
// torn at a sector boundary dropped at the open, and read buffers; a
// failed write or sync refusing every later change until the heap is
// opened again, swept over each write and sync of a workload with kills
// and power cuts after it; a store cut short by a refused growth giving
// its blocks back.
#include "common/disk/ml_disk_heap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/disk/disk_test_util.h"
#include "common/runtime/ml_byte_order.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/ml_failure_point.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_failure_points.h"
#include "common/transforms/sf_md5.h"

using disk_test::take;

namespace {

// Independent decoder: header, free lists and data lists from the bytes.
const char *kDecoder = R"PY(
import hashlib, struct, sys
path = sys.argv[1]
f = open(path, 'rb').read()
h = f[:124]
assert hashlib.md5(h[:108]).digest() == h[108:124], 'header md5'
(mag, ver, bs, growth, size, first, cur, alloc, init, subs, dbytes, slack, nfl, mag2) = \
    struct.unpack('>IIIIQQQQQQQQQI', h[:92])
assert mag == 0xA6C7526F and mag2 == 0x30EFF921 and h[92:108] == bytes(16)
assert size == len(f), 'size'
print('header', ver, bs, growth, size, first, cur, alloc, init, subs, dbytes, slack, nfl)

def span(a):
    b = f[a:a + bs]
    assert b[0:4] == bytes.fromhex('6C5009A2') and b[24:28] == bytes.fromhex('701CAE0F')
    nxt, seq, nbytes, n = struct.unpack('>QIII', b[4:24])
    dl = None
    off, cap = 28, bs - 36
    if seq == 1:
        start, bsz, cnt, length, linked, md5, end = struct.unpack('>4sIIIQ16s4s', b[28:72])
        kind = {(bytes.fromhex('09AB81FE'), bytes.fromhex('1F234AB9')): 'initial',
                (bytes.fromhex('EA77C90B'), bytes.fromhex('60B281F5')): 'subsequent'}[(start, end)]
        assert bsz == bs
        dl = (kind, cnt, length, linked, md5)
        off, cap = 72, bs - 80
    data = b''
    left = nbytes
    for i in range(n):
        blk = f[a + i * bs:a + (i + 1) * bs]
        o = off if i == 0 else 0
        c = cap if i == 0 else bs - 8
        l = min(left, c)
        assert blk[o:o + 4] == bytes.fromhex('3F918E56'), 'frame start'
        assert blk[o + 4 + l:o + 8 + l] == bytes.fromhex('701CAE0F'), 'frame end'
        data += blk[o + 4:o + 4 + l]
        left -= l
    assert left == 0
    return nxt, seq, n, dl, data

a = cur
while a:
    nxt, seq, n, dl, data = span(a)
    assert seq == 0xFFFFFFFF and len(data) == n * (bs - 8) - 28
    e, n2, nextfl = struct.unpack('>IIQ', data[:16])
    assert n2 == n and e <= (n * (bs - 8) - 60) // 12
    assert hashlib.md5(data[:16 + 12 * e]).digest() == data[16 + 12 * e:32 + 12 * e]
    assert data[32 + 12 * e:] == bytes(len(data) - 32 - 12 * e)
    ents = [struct.unpack('>QI', data[16 + 12 * i:28 + 12 * i]) for i in range(e)]
    print('freelist', a, n, nextfl, ' '.join('%d:%d' % x for x in ents))
    a = nextfl

for arg in sys.argv[2:]:
    a = int(arg)
    nxt, seq, n, dl, data = span(a)
    kind, cnt, length, linked, md5 = dl
    spans = [n]
    while nxt:
        nxt, seq2, n2, dl2, d2 = span(nxt)
        assert dl2 is None and seq2 == len(spans) + 1
        spans.append(n2)
        data += d2
    assert len(data) == length and hashlib.md5(data).digest() == md5, 'item md5'
    print('item', a, kind, cnt, length, linked, ','.join(map(str, spans)), hashlib.md5(data).hexdigest())
)PY";

std::string run_decoder(const disk_test::TempDir &tmp, const std::string &heap,
                        const std::vector<uint64_t> &items = {}) {
    std::string script = tmp.path("decode.py");
    FILE *f = fopen(script.c_str(), "w");
    fputs(kDecoder, f);
    fclose(f);
    std::string cmd = "python3 ";  // by appends: a GCC 12 -Wrestrict false alarm at -O3
    cmd += script + " " + heap;
    for (uint64_t a : items) {
        cmd += ' ';
        cmd += std::to_string(a);
    }
    cmd += " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << out;
    return out;
}

std::string md5hex(const std::string &d) {
    uint8_t m[16];
    sf_md5_digest(d.data(), d.size(), m);
    char t[33];
    for (int i = 0; i < 16; i++) snprintf(t + 2 * i, 3, "%02x", m[i]);
    return t;
}

void append_string(void *object, const void *bytes, uint64_t length) {
    static_cast<std::string *>(object)->append(static_cast<const char *>(bytes), length);
}

std::string pattern(uint64_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto &c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

class DiskHeapTest : public test_capture::BankTest {
protected:
    disk_test::TempDir tmp;
    std::string path = tmp.path("heap.dat");

    void TearDown() override {
        EXPECT_TRUE(test_capture::reports().empty())
            << (test_capture::reports().empty() ? "" : test_capture::reports()[0]);
        BankTest::TearDown();
    }

    void create(uint32_t bs, uint32_t growth = 0, uint32_t fl = 0, uint64_t *size = nullptr) {
        uint64_t s = 0;
        ASSERT_OK(ml_disk_heap_create(path.c_str(), nullptr, bs, growth, fl, nullptr, &s));
        if (size != nullptr) *size = s;
    }
    ml_disk_heap *open(uint32_t bs, uint32_t growth = 0, uint32_t fl = 0, int32_t *code = nullptr) {
        ml_disk_heap *h = ml_disk_heap_new("test", bs, growth, fl, nullptr, path.c_str());
        int32_t c = 0;
        std::string t = take(ml_disk_heap_change_state(h, nullptr), &c);
        if (code != nullptr)
            *code = c;
        else
            EXPECT_EQ(t, "");
        return h;
    }
    std::string get(ml_disk_heap *h, uint64_t a, int32_t *code = nullptr, uint64_t *linked = nullptr) {
        uint8_t *d = nullptr;
        uint64_t n = 0, l = 0;
        int32_t c = 0;
        std::string t = take(ml_disk_heap_get_linked(h, nullptr, a, &d, &n, &l, nullptr), &c);
        if (code != nullptr) *code = c;
        else EXPECT_EQ(t, "");
        if (linked != nullptr) *linked = l;
        std::string out(reinterpret_cast<char *>(d), n);
        delete[] d;
        return out;
    }
    uint64_t store(ml_disk_heap *h, const std::string &d, uint64_t linked = 0) {
        uint64_t a = 0;
        EXPECT_OK(ml_disk_heap_store(h, nullptr, d.data(), d.size(), linked, &a));
        return a;
    }
    void poke(uint64_t offset, uint8_t xor_mask) {
        int fd = ::open(path.c_str(), O_RDWR);
        uint8_t b = 0;
        ASSERT_EQ(pread(fd, &b, 1, static_cast<off_t>(offset)), 1);
        b ^= xor_mask;
        ASSERT_EQ(pwrite(fd, &b, 1, static_cast<off_t>(offset)), 1);
        ::close(fd);
    }
    void poke_be64(uint64_t offset, uint64_t v) {
        uint8_t b[8];
        ml_store_be64(b, v);
        int fd = ::open(path.c_str(), O_RDWR);
        ASSERT_EQ(pwrite(fd, b, 8, static_cast<off_t>(offset)), 8);
        ::close(fd);
    }
    // Free blocks and free-list record blocks over the whole chain.
    void free_space(ml_disk_heap *h, uint64_t *free_blocks, uint64_t *record_blocks,
                    uint64_t *records) {
        std::string text;
        o_stream *os = os_create();
        os_att(os, &text, append_string, nullptr);
        EXPECT_OK(ml_disk_heap_dump_free_lists(h, nullptr, os));
        os_flush(os);
        os_destroy(os);
        *free_blocks = *record_blocks = *records = 0;
        size_t at = 0;
        while ((at = text.find("ln ", at)) != std::string::npos) {
            *free_blocks += std::stoull(text.substr(at + 3));
            at += 3;
        }
        at = 0;
        int fd = ::open(path.c_str(), O_RDONLY);
        while ((at = text.find("FREE_LIST at address ", at)) != std::string::npos) {
            uint64_t a = std::stoull(text.substr(at + 21));
            uint8_t b[4];
            EXPECT_EQ(pread(fd, b, 4, static_cast<off_t>(a + 20)), 4);
            *record_blocks += (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (b[2] << 8) | b[3];
            (*records)++;
            at += 21;
        }
        ::close(fd);
    }
};

// A log whose messages a test reads.
struct CapturedLog {
    std::vector<std::string> messages;
    ml_log *log = ml_log_create(nullptr, "heap", nullptr);
    CapturedLog() {
        ml_log_set_callback(
            log,
            [](void *c, uint32_t, const char *, const char *, const char *, const char *, int, const char *m) {
                static_cast<std::vector<std::string> *>(c)->push_back(m);
            },
            &messages);
    }
    ~CapturedLog() { ml_log_destroy(log); }
    CapturedLog(const CapturedLog &) = delete;
    CapturedLog &operator=(const CapturedLog &) = delete;
};

TEST_F(DiskHeapTest, NewHeapGoldenBytes) {
    uint64_t size = 0;
    create(1024, 0, 100, &size);
    EXPECT_EQ(size, 124u + 10240u * 1024u);
    std::string out = run_decoder(tmp, path);
    EXPECT_EQ(out,
              "header 2 1024 10240 10485884 0 124 100 0 0 0 0 1\n"
              "freelist 124 100 0 102524:10140\n");
    // Creation over an existing file is refused and leaves it alone.
    int32_t code = 0;
    EXPECT_NE(take(ml_disk_heap_create(path.c_str(), nullptr, 1024, 0, 0, nullptr, &size), &code), "");
    EXPECT_EQ(code, ML_DISK_HEAP_ERROR_EXISTS);
    EXPECT_EQ(run_decoder(tmp, path), out);
}

TEST_F(DiskHeapTest, CapacityArithmetic) {
    EXPECT_EQ(ml_disk_heap_free_list_capacity(1024, 1), 79u);
    EXPECT_EQ(ml_disk_heap_free_list_capacity(1024, 100), 8461u);
    EXPECT_EQ(ml_disk_heap_free_list_capacity(84, 1), 1u);
    // Items around the block boundaries of block size 84: 4 data bytes in
    // the first block, 76 in every further one, 48 in the first block of a
    // following span.
    create(84, 400, 10);
    ml_disk_heap *h = open(84);
    struct {
        uint64_t length;
        const char *spans;
    } cases[] = {{0, "1"}, {4, "1"}, {5, "2"}, {80, "2"}, {81, "3"}, {1000, "15"}};
    std::vector<uint64_t> addrs;
    std::string expect;
    for (auto &c : cases) {
        std::string d = pattern(c.length, static_cast<uint32_t>(c.length));
        uint64_t a = store(h, d);
        addrs.push_back(a);
        EXPECT_EQ(get(h, a), d);
        expect += "item " + std::to_string(a) + " initial 1 " + std::to_string(c.length) + " 0 " +
                  c.spans + " " + md5hex(d) + "\n";
    }
    ASSERT_OK(ml_disk_heap_close(h, nullptr));
    std::string out = run_decoder(tmp, path, addrs);
    EXPECT_NE(out.find(expect), std::string::npos) << out << "\nexpected\n" << expect;
    ml_disk_heap_destroy(h, nullptr);
}

TEST_F(DiskHeapTest, AllocationPolicies) {
    create(1024, 200, 4);
    ml_disk_heap *h = open(1024);
    uint64_t base = 124 + 1024 * 10;
    auto runs = [&](std::vector<std::pair<uint64_t, uint32_t>> r) {
        h->current_free_list->entries.clear();
        for (auto &x : r) h->current_free_list->entries.push_back({base + x.first * 1024, x.second});
    };
    struct {
        std::vector<std::pair<uint64_t, uint32_t>> runs;
        ml_disk_heap_policy policy;
        uint64_t expect_block;
    } cases[] = {
        {{{0, 8}, {20, 5}, {40, 20}}, ML_DH_EXACT_OR_FIRST, 20},
        {{{0, 8}, {20, 5}, {40, 20}}, ML_DH_EXACT_OR_LARGEST, 20},
        {{{0, 8}, {40, 20}}, ML_DH_EXACT_OR_FIRST, 0},
        {{{0, 8}, {40, 20}}, ML_DH_EXACT_OR_LARGEST, 40},
    };
    for (auto &c : cases) {
        runs(c.runs);
        uint64_t a = 0;
        uint32_t g = 0;
        ASSERT_OK(ml_disk_heap_allocate(h, nullptr, 5, c.policy, false, &a, &g));
        EXPECT_EQ(a, base + c.expect_block * 1024);
        EXPECT_EQ(g, 5u);
    }
    // A request larger than every run is granted the run in part.
    runs({{0, 3}});
    uint64_t a = 0;
    uint32_t g = 0;
    ASSERT_OK(ml_disk_heap_allocate(h, nullptr, 5, ML_DH_EXACT_OR_FIRST, false, &a, &g));
    EXPECT_EQ(g, 3u);
    // Leave a consistent state behind: close without writing (state dropped).
    h->state = ML_DISK_HEAP_READABLE;
    ml_disk_heap_destroy(h, nullptr);
}

TEST_F(DiskHeapTest, FreeListMergesOverlapsAndNewRecords) {
    create(1024, 200, 4);
    ml_disk_heap *h = open(1024);
    const uint64_t B = 1024, base = 124 + B * 100;
    auto &v = h->current_free_list->entries;
    v = {{base, 2}, {base + 5 * B, 2}};
    // Touching the run before and after: one merged entry.
    ASSERT_OK(ml_disk_heap_free_span(h, nullptr, base + 2 * B, 3));
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].address, base);
    EXPECT_EQ(v[0].blocks, 7u);
    // Overlap: 121 and nothing changed.
    int32_t code = 0;
    EXPECT_NE(take(ml_disk_heap_free_span(h, nullptr, base + 6 * B, 3), &code), "");
    EXPECT_EQ(code, ML_DISK_HEAP_ERROR_CORRUPT);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].blocks, 7u);
    // Capacity 3 holding 2 entries: a third span makes a new record.
    h->current_free_list->capacity = 3;
    v = {{base, 7}, {base + 20 * B, 2}};
    uint64_t old_address = h->current_free_list_address;
    uint64_t records = h->free_list_count;
    ASSERT_OK(ml_disk_heap_free_span(h, nullptr, base + 40 * B, 1));
    EXPECT_EQ(h->free_list_count, records + 1);
    EXPECT_NE(h->current_free_list_address, old_address);
    EXPECT_EQ(h->current_free_list->next, old_address);
    ASSERT_EQ(h->current_free_list->entries.size(), 1u);
    EXPECT_EQ(h->current_free_list->entries[0].address, base + 40 * B);
    ASSERT_OK(ml_disk_heap_close(h, nullptr));
    std::string out = run_decoder(tmp, path);
    EXPECT_NE(out.find("freelist " + std::to_string(old_address) + " 4 0 "), std::string::npos)
        << out;
    ml_disk_heap_destroy(h, nullptr);
}

// Stores that grow the file, deletes that fill free-list records and make
// new ones, stores that run records dry and move to the next: killed
// before each write, sync and truncation in turn, the heap opens without a
// repair (a growth cut short is cut back; a new record is written before
// the header names it; the header names the next record before that record
// lists the old one) and holds every item whose operation returned.
TEST_F(DiskHeapTest, KilledInGrowthsAndFreeListChangesOpensWithoutARepair) {
    const uint32_t bs = 84;
    disk_test::TempDir memory(true);
    path = memory.path("heap.dat");
    create(bs, 16, 2);
    const std::string original = test_capture::slurp(path);
    // Rounds of one-block items (up to 4 bytes at this block size): 20
    // stores that grow the file, deletes of every other one of them (each
    // a free entry of its own, so records fill and new ones are made), 20
    // stores that use the entries up record by record, one long item.
    const int rounds = disk_test::full_kill_loop() ? 4 : 1;
    auto item = [](int i) {
        return pattern(i % 41 == 40 ? 300 : static_cast<uint64_t>(i % 5), static_cast<uint32_t>(i));
    };
    // Reports, per operation that returned: the step (a store) or all ones
    // (a delete), then the address; before a delete, all ones but one and
    // its address.
    auto work = [&](const disk_test::Report &report) {
        ml_disk_heap *h = ml_disk_heap_new("test", bs, 16, 2, nullptr, path.c_str());
        if (ml_disk_heap_change_state(h, nullptr) != nullptr) _exit(2);
        auto store = [&](int i) {
            std::string d = item(i);
            uint64_t a = 0;
            if (ml_disk_heap_store(h, nullptr, d.data(), d.size(), 0, &a) != nullptr) _exit(4);
            report(static_cast<uint64_t>(i));
            report(a);
            return a;
        };
        for (int round = 0; round < rounds; round++) {
            std::vector<uint64_t> made;
            for (int i = 0; i < 20; i++) made.push_back(store(round * 41 + i));
            for (size_t k = 0; k < made.size(); k += 2) {
                report(UINT64_MAX - 1);  // about to delete
                report(made[k]);
                if (ml_disk_heap_delete(h, nullptr, made[k]) != nullptr) _exit(3);
                report(UINT64_MAX);
                report(made[k]);
            }
            for (int i = 20; i < 41; i++) store(round * 41 + i);
        }
        if (ml_disk_heap_close(h, nullptr) != nullptr) _exit(5);
    };
    test_capture::spit(path, original);
    disk_test::KillRun full = disk_test::kill_run(0, false, work);
    ASSERT_EQ(full.exit_code, 0);
    ASSERT_GT(full.calls, 100u);
    for (uint64_t at = 1; at <= full.calls; at++) {
        test_capture::spit(path, original);
        disk_test::KillRun got = disk_test::kill_run(at, false, work);
        ASSERT_TRUE(got.killed) << at;
        std::map<uint64_t, int> live;  // address -> step
        uint64_t deleting = 0;             // a delete cut short: either way
        for (size_t i = 0; i + 1 < got.reports.size(); i += 2) {
            deleting = 0;
            if (got.reports[i] == UINT64_MAX - 1)
                deleting = got.reports[i + 1];
            else if (got.reports[i] == UINT64_MAX)
                live.erase(got.reports[i + 1]);
            else
                live[got.reports[i + 1]] = static_cast<int>(got.reports[i]);
        }
        live.erase(deleting);
        int32_t code = 0;
        ml_disk_heap *h = open(bs, 16, 2, &code);
        EXPECT_EQ(code, 0) << "call " << at << " (" << full.names[at - 1] << ")";
        if (code == 0) {
            for (const auto &[a, i] : live) {
                SCOPED_TRACE("call " + std::to_string(at) + " " + full.names[at - 1] + " item " + std::to_string(i));
                EXPECT_EQ(get(h, a), item(i));
            }
            EXPECT_OK(ml_disk_heap_verify(h, true, nullptr));
            // It goes on: stores that take up the free space.
            for (int i = 0; i < 12; i++) {
                std::string d = item(i);
                uint64_t a = 0;
                EXPECT_OK(ml_disk_heap_store(h, nullptr, d.data(), d.size(), 0, &a));
            }
            ASSERT_OK(ml_disk_heap_close(h, nullptr));
        }
        ml_disk_heap_destroy(h, nullptr);
        if (HasFailure()) break;
    }
}

// The same growths and free-list changes under a power cut after each
// write and sync (disk_test::CallRecording: what was synced, each page
// written since as any of its versions, the file's size the synced or the
// last one): the heap opens without a repair, holds every item stored and
// synced whose delete had not begun, verifies, and stores into its free
// space without touching them, handing out no block twice. This holds the
// syncs that order a growth before the header records the size, a new
// free-list record before the header names it, and the header naming the
// next record before that record lists the emptied one's blocks. A record
// rewritten in place (the current one at each change, the next one when an
// entry moves) and torn by the cut between two pages is dropped at the
// open with its space leaked; the workload makes such images, and the
// test counts them.
TEST_F(DiskHeapTest, PowerCutInGrowthsAndFreeListChangesKeepsEverySyncedItem) {
    const uint32_t bs = 84;
    disk_test::TempDir memory(true);
    path = memory.path("heap.dat");
    create(bs, 16, 2);
    // Item 0 is long, every twentieth spans blocks, the others take one.
    auto item = [](int i) {
        return pattern(i == 0 ? 6000 : i % 20 == 19 ? 300 : static_cast<uint64_t>(i % 5), static_cast<uint32_t>(i));
    };
    struct Item {
        int step;
        uint64_t address;
        uint64_t stored;               // calls made when the store returned
        uint64_t deleting = UINT64_MAX;  // calls made before its delete began
    };
    std::vector<Item> items;
    disk_test::CallRecording rec(memory.dir);
    {
        ml_disk_heap *h = open(bs, 16, 2);
        auto store = [&](int i) {
            items.push_back({i, this->store(h, item(i)), rec.mark()});
            return items.size() - 1;
        };
        // A long item (the structures after it lie in later pages), stores
        // that grow the file, deletes of every other one (each a free entry
        // of its own: records fill and new ones are made), stores that use
        // the entries up record by record.
        store(0);
        std::vector<size_t> made;
        for (int i = 1; i < 41; i++) made.push_back(store(i));
        for (size_t k = 1; k < made.size(); k += 2) {
            items[made[k]].deleting = rec.mark();
            EXPECT_OK(ml_disk_heap_delete(h, nullptr, items[made[k]].address));
        }
        for (int i = 41; i < 81; i++) store(i);
        EXPECT_OK(ml_disk_heap_close(h, nullptr));
        ml_disk_heap_destroy(h, nullptr);
    }
    rec.stop();
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(rec.unsupported.empty());
    ASSERT_GT(rec.calls.size(), 100u);
    // Every cut in the long runs; else every fifth, and each cut around a
    // sync (where the orderings lie).
    const bool every = getenv("CORVANE_LONG_TESTS") != nullptr;
    size_t images = 0, torn_images = 0;
    CapturedLog captured;
    std::vector<std::string> &warnings = captured.messages;
    ml_log *log = captured.log;
    uint64_t synced = 0;  // calls made up to the last sync before the cut
    for (uint64_t c = 0; c <= rec.calls.size(); c++) {
        if (c > 0 && rec.calls[c - 1].sync) synced = c;
        const bool near_sync = (c > 0 && rec.calls[c - 1].sync) || (c < rec.calls.size() && rec.calls[c].sync);
        if (!every && !near_sync && c % 5 != 0 && c != rec.calls.size()) continue;
        const std::string where =
            "cut after call " + std::to_string(c) + " (" + (c == 0 ? std::string("none") : rec.name(c - 1)) + ")";
        const std::vector<disk_test::CallRecording::Image> cut = rec.cut_images(c);
        for (size_t k = 0; k < cut.size(); k++) {
            SCOPED_TRACE(where + " image " + std::to_string(k));
            disk_test::write_image(cut[k]);
            images++;
            ml_disk_heap *h = ml_disk_heap_new("test", bs, 16, 2, nullptr, path.c_str());
            warnings.clear();
            const std::string opened = take(ml_disk_heap_change_state(h, log));
            bool torn = false;
            for (const std::string &w : warnings) torn = torn || w.find("torn by an interrupted write") != std::string::npos;
            torn_images += torn;
            EXPECT_EQ(opened, "");
            if (opened.empty()) {
                std::vector<const Item *> kept;
                for (const Item &i : items)
                    if (i.stored <= synced && i.deleting >= c) kept.push_back(&i);
                auto check = [&] {
                    for (const Item *i : kept) {
                        int32_t got = 0;
                        EXPECT_EQ(get(h, i->address, &got), item(i->step)) << "item " << i->step << " code " << got;
                    }
                    EXPECT_OK(ml_disk_heap_verify(h, true, nullptr));
                };
                check();
                // Stores that take up all the free space, through the whole
                // chain of records, and a growth: no block is handed out
                // twice.
                std::vector<std::pair<uint64_t, std::string>> fill;
                const uint64_t size = ml_disk_heap_get_file_size(h);
                for (int i = 0; i < 400 && ml_disk_heap_get_file_size(h) == size && !HasFailure(); i++) {
                    const std::string d = pattern(4, 1000 + i);
                    fill.push_back({store(h, d), d});
                }
                check();
                for (const auto &[a, d] : fill) EXPECT_EQ(get(h, a), d) << "a store after the cut";
                EXPECT_OK(ml_disk_heap_close(h, nullptr));
            }
            ml_disk_heap_destroy(h, nullptr);
            if (HasFailure()) return;
        }
    }
    RecordProperty("images", int(images));
    RecordProperty("torn_images", int(torn_images));
    EXPECT_GT(torn_images, 0u) << "no image with a torn record";
}

// Random stores, overwrites and deletes against a model; counters, verify
// and reopen along the way. Block size 84, small growth and small free-list
// records, so items span and free lists chain.
TEST_F(DiskHeapTest, ModelBased) {
    const uint32_t bs = 84;
    create(bs, 64, 2);
    ml_disk_heap *h = open(bs);
    std::mt19937 rng(12345);
    // Chains: initial address -> addresses and items in link order.
    std::map<uint64_t, std::vector<std::pair<uint64_t, std::string>>> chains;
    auto length = [&]() -> uint64_t {
        uint32_t r = rng() % 10;
        if (r < 5) return rng() % 80;
        if (r < 9) return rng() % 700;
        return rng() % 5000;
    };
    auto check = [&]() {
        uint64_t bytes = 0, initial = 0, subsequent = 0;
        for (auto &c : chains) {
            initial++;
            subsequent += c.second.size() - 1;
            uint64_t a = c.first;
            for (size_t i = 0; i < c.second.size(); i++) {
                uint64_t linked = 0;
                ASSERT_EQ(a, c.second[i].first);
                ASSERT_EQ(get(h, a, nullptr, &linked), c.second[i].second);
                bytes += c.second[i].second.size();
                a = linked;
            }
            ASSERT_EQ(a, 0u);
        }
        EXPECT_EQ(h->data_bytes, bytes);
        EXPECT_EQ(h->initial_data_lists, initial);
        EXPECT_EQ(h->subsequent_data_lists, subsequent);
        uint64_t free_blocks = 0, record_blocks = 0, records = 0;
        free_space(h, &free_blocks, &record_blocks, &records);
        EXPECT_EQ(records, h->free_list_count);
        EXPECT_EQ(h->allocated_blocks + free_blocks, (h->file_size - 124) / bs);
        EXPECT_EQ((h->allocated_blocks - record_blocks) * bs, h->data_bytes + h->slack_bytes);
    };
    uint64_t most_records = 0;
    for (int step = 1; step <= 1500; step++) {
        most_records = std::max(most_records, h->free_list_count);
        uint32_t op = rng() % 100;
        if (chains.empty() || op < 30) {
            std::string d = pattern(length(), rng());
            uint64_t a = store(h, d);
            chains[a] = {{a, d}};
        } else if (op < 40) {
            uint64_t n = 1 + rng() % 4;
            std::vector<std::string> items;
            std::vector<ml_disk_heap_data> blocks;
            for (uint64_t i = 0; i < n; i++) items.push_back(pattern(length(), rng()));
            for (auto &s : items) blocks.push_back({s.data(), s.size()});
            std::vector<uint64_t> addrs(n);
            ASSERT_OK(ml_disk_heap_store_array(h, nullptr, blocks.data(), n, addrs.data(), n));
            auto &c = chains[addrs[0]];
            for (uint64_t i = 0; i < n; i++) c.push_back({addrs[i], items[i]});
        } else {
            auto it = chains.begin();
            std::advance(it, rng() % chains.size());
            auto &c = it->second;
            if (op < 55) {
                std::string d = pattern(length(), rng());
                uint64_t a = c.back().first;
                ASSERT_OK(ml_disk_heap_store_incremental(h, nullptr, &a, d.data(), d.size()));
                c.push_back({a, d});
            } else if (op < 75) {
                size_t i = rng() % c.size();
                std::string d = pattern(length(), rng());
                int32_t code = 0;
                std::string t = take(ml_disk_heap_overwrite(h, nullptr, c[i].first, d.data(),
                                                            d.size(), true), &code);
                if (code == ML_DISK_HEAP_ERROR_ADDRESS)
                    EXPECT_NE(t.find("Too little data during overwrite"), std::string::npos) << t;
                else
                    ASSERT_EQ(t, "");
                if (code == 0) c[i].second = d;
            } else if (op < 85 && c.size() == 1) {
                ASSERT_OK(ml_disk_heap_delete(h, nullptr, it->first));
                chains.erase(it);
            } else {
                bool deleted = false;
                ASSERT_OK(ml_disk_heap_delete_incremental(h, nullptr, it->first, &deleted));
                EXPECT_TRUE(deleted);
                chains.erase(it);
            }
        }
        if (step % 250 == 0) {
            check();
            ASSERT_OK(ml_disk_heap_verify(h, true, nullptr));
            ASSERT_OK(ml_disk_heap_flush(h, nullptr, true));
            ASSERT_OK(ml_disk_heap_close(h, nullptr));
            ml_disk_heap_destroy(h, nullptr);
            h = open(bs);
            check();
        }
        if (HasFatalFailure()) break;
    }
    EXPECT_GE(most_records, 2u);
    EXPECT_GT(h->file_size, 124u + 64u * bs * 4);
    ASSERT_OK(ml_disk_heap_close(h, nullptr));
    std::vector<uint64_t> some;
    for (auto &c : chains) some.push_back(c.first);
    if (some.size() > 20) some.resize(20);
    run_decoder(tmp, path, some);
    ml_disk_heap_destroy(h, nullptr);
}

TEST_F(DiskHeapTest, OpenErrors) {
    create(1024, 100, 4);
    int32_t code = 0;
    // Block size mismatch: 133, unavailable.
    ml_disk_heap *h = open(2048, 0, 0, &code);
    EXPECT_EQ(code, ML_DISK_HEAP_ERROR_BLOCK_SIZE);
    EXPECT_FALSE(ml_disk_heap_is_open(h));
    ml_disk_heap_destroy(h, nullptr);
    // Version other than 2 opens (header rewritten with a fresh digest).
    h = open(1024);
    h->version = 7;
    ASSERT_OK(ml_disk_heap_close(h, nullptr));
    ml_disk_heap_destroy(h, nullptr);
    h = open(1024);
    EXPECT_EQ(h->version, 7u);
    ASSERT_OK(ml_disk_heap_close(h, nullptr));
    ml_disk_heap_destroy(h, nullptr);
    // Every flipped header byte: 121, readable.
    for (uint64_t i = 0; i < 124; i++) {
        poke(i, 0x10);
        h = open(1024, 0, 0, &code);
        EXPECT_EQ(code, ML_DISK_HEAP_ERROR_CORRUPT) << i;
        EXPECT_TRUE(ml_disk_heap_is_open(h) && !ml_disk_heap_is_writable(h)) << i;
        ml_disk_heap_destroy(h, nullptr);
        poke(i, 0x10);
    }
    // A file longer than its header records (a growth cut short): the open
    // cuts it back. Shorter than recorded: the open fails.
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    const off_t recorded = st.st_size;
    int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_EQ(ftruncate(fd, recorded + 1024 * 10), 0);
    ::close(fd);
    h = open(1024, 0, 0, &code);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(ml_disk_heap_is_writable(h));
    ASSERT_OK(ml_disk_heap_close(h, nullptr));
    ml_disk_heap_destroy(h, nullptr);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, recorded);
    fd = ::open(path.c_str(), O_RDWR);
    ASSERT_EQ(ftruncate(fd, recorded - 1024), 0);
    ::close(fd);
    h = open(1024, 0, 0, &code);
    EXPECT_EQ(code, ML_DISK_HEAP_ERROR_CORRUPT);
    ml_disk_heap_destroy(h, nullptr);
    // A missing file is 121.
    unlink(path.c_str());
    h = open(1024, 0, 0, &code);
    EXPECT_EQ(code, ML_DISK_HEAP_ERROR_CORRUPT);
    ml_disk_heap_destroy(h, nullptr);
    // A file shorter than the header.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_EQ(write(fd, "short", 5), 5);
    ::close(fd);
    h = open(1024, 0, 0, &code);
    EXPECT_EQ(code, ML_DISK_HEAP_ERROR_CORRUPT);
    EXPECT_TRUE(ml_disk_heap_is_open(h));
    ml_disk_heap_destroy(h, nullptr);
}

TEST_F(DiskHeapTest, DamagedFreeLists) {
    // One flipped byte anywhere in the free-list record's written bytes:
    // 121 and the heap stays readable.
    create(1024, 100, 2);
    for (uint64_t off : {0u, 5u, 13u, 21u, 25u, 28u, 33u, 50u, 60u, 1024u + 2u, 2047u}) {
        poke(124 + off, 0x01);
        int32_t code = 0;
        ml_disk_heap *h = open(1024, 0, 0, &code);
        EXPECT_EQ(code, ML_DISK_HEAP_ERROR_CORRUPT) << off;
        EXPECT_FALSE(ml_disk_heap_is_writable(h));
        ml_disk_heap_destroy(h, nullptr);
        poke(124 + off, 0x01);
    }
    // A free list whose next address is its own.
    ml_disk_heap *h = open(1024);
    h->current_free_list->next = 124;
    ASSERT_OK(ml_disk_heap_write_free_list(h, nullptr));
    h->state = ML_DISK_HEAP_READABLE;
    ml_disk_heap_destroy(h, nullptr);
    int32_t code = 0;
    h = open(1024, 0, 0, &code);
    EXPECT_EQ(code, ML_DISK_HEAP_ERROR_CORRUPT);
    ml_disk_heap_destroy(h, nullptr);
}

// A free-list record rewritten in place and torn by a power cut at a
// sector boundary (the bytes before it one version, those after it
// another): the current record and the one after it (the two rewritten in
// place) are each dropped at the open with a Warning, their space leaked
// and the record rewritten empty, and the heap opens writable with every
// item and stores without touching them; the next open finds the record
// whole. A flipped byte where no tear can lie stays an error (see
// DamagedFreeLists).
TEST_F(DiskHeapTest, TornFreeListRecordsAreDroppedAtTheOpen) {
    for (const bool current : {true, false}) {
        SCOPED_TRACE(current ? "the current record" : "the record after it");
        test_capture::spit(path, "");
        unlink(path.c_str());
        create(84, 16, 8);
        ml_disk_heap *h = open(84);
        std::vector<std::pair<uint64_t, std::string>> kept;
        std::vector<uint64_t> made;
        for (int i = 0; i < 160; i++) made.push_back(store(h, pattern(3, i)));
        for (size_t i = 0; i < made.size(); i++) {
            if (i % 2 == 0)
                ASSERT_OK(ml_disk_heap_delete(h, nullptr, made[i]));
            else
                kept.push_back({made[i], pattern(3, static_cast<uint32_t>(i))});
        }
        ASSERT_GE(h->free_list_count, 2u);
        ASSERT_OK(ml_disk_heap_close(h, nullptr));
        ml_disk_heap_destroy(h, nullptr);
        const std::string before = test_capture::slurp(path);
        // The record, and the same record written empty over it.
        h = open(84);
        ml_disk_heap_free_list *cur = h->current_free_list;
        const uint64_t r = current ? cur->address : cur->next;
        ASSERT_NE(r, 0u);
        ml_disk_heap_free_list empty{r, ml_load_be32(reinterpret_cast<const uint8_t *>(before.data()) + r + 20), 0,
                                     ml_load_be64(reinterpret_cast<const uint8_t *>(before.data()) + r + 40), {}};
        empty.capacity = ml_disk_heap_free_list_capacity(84, empty.blocks);
        const uint32_t entries = ml_load_be32(reinterpret_cast<const uint8_t *>(before.data()) + r + 32);
        ASSERT_GT(entries, 20u);  // its digested bytes cross a sector boundary
        h->current_free_list = &empty;
        ASSERT_OK(ml_disk_heap_write_free_list(h, nullptr));
        h->current_free_list = cur;
        h->state = ML_DISK_HEAP_READABLE;
        ml_disk_heap_destroy(h, nullptr);
        const std::string after = test_capture::slurp(path);
        const uint64_t tear = (r + 32) / 512 * 512 + 512;
        ASSERT_LT(tear, r + 32 + 16 + 12 * entries);
        test_capture::spit(path, before.substr(0, tear) + after.substr(tear));
        CapturedLog captured;
        std::vector<std::string> &warnings = captured.messages;
        ml_log *log = captured.log;
        for (int pass = 0; pass < 2; pass++) {
            warnings.clear();
            h = ml_disk_heap_new("test", 84, 16, 8, nullptr, path.c_str());
            EXPECT_OK(ml_disk_heap_change_state(h, log));
            EXPECT_EQ(warnings.size(), pass == 0 ? 1u : 0u);
            if (!warnings.empty()) EXPECT_NE(warnings[0].find("torn by an interrupted write"), std::string::npos) << warnings[0];
            EXPECT_TRUE(ml_disk_heap_is_writable(h));
            if (ml_disk_heap_is_writable(h)) {
                EXPECT_OK(ml_disk_heap_verify(h, true, nullptr));
                for (int i = 0; i < 100; i++) {
                    const std::string d = pattern(5, 5000 + 100 * pass + i);
                    kept.push_back({store(h, d), d});
                }
                for (const auto &[a, d] : kept) EXPECT_EQ(get(h, a), d);
                EXPECT_OK(ml_disk_heap_verify(h, true, nullptr));
                EXPECT_OK(ml_disk_heap_close(h, nullptr));
            }
            ml_disk_heap_destroy(h, nullptr);
        }
        if (HasFailure()) return;
    }
}

TEST_F(DiskHeapTest, FreeListChainCycleEndsWithError) {
    create(84, 64, 4);
    ml_disk_heap *h = open(84);
    // Make several records by freeing scattered spans.
    std::vector<uint64_t> a;
    for (int i = 0; i < 120; i++) a.push_back(store(h, pattern(3, i)));
    for (size_t i = 0; i < a.size(); i += 2) ASSERT_OK(ml_disk_heap_delete(h, nullptr, a[i]));
    ASSERT_GT(h->free_list_count, 2u);
    ASSERT_OK(ml_disk_heap_verify(h, false, nullptr));
    // The oldest record links back to the newest: verify stops at the count.
    uint64_t count = h->free_list_count;
    uint64_t first = h->current_free_list_address;
    uint64_t at = h->current_free_list->next;
    ml_disk_heap_free_list *saved = h->current_free_list;
    while (true) {
        // Read each record through a fresh handle state.
        uint8_t b[8];
        int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_EQ(pread(fd, b, 8, static_cast<off_t>(at + 28 + 4 + 8)), 8);
        ::close(fd);
        uint64_t next = 0;
        for (int i = 0; i < 8; i++) next = (next << 8) | b[i];
        if (next == 0) break;
        at = next;
    }
    // Rewrite the last record with next = the first.
    ml_disk_heap_free_list last{at, 0, 0, first, {}};
    {
        uint8_t b[4];
        int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_EQ(pread(fd, b, 4, static_cast<off_t>(at + 20)), 4);
        ::close(fd);
        last.blocks = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (b[2] << 8) | b[3];
        last.capacity = ml_disk_heap_free_list_capacity(84, last.blocks);
    }
    h->current_free_list = &last;
    ASSERT_OK(ml_disk_heap_write_free_list(h, nullptr));
    h->current_free_list = saved;
    int32_t code = 0;
    EXPECT_NE(take(ml_disk_heap_verify(h, false, nullptr), &code), "");
    EXPECT_EQ(code, ML_DISK_HEAP_ERROR_CORRUPT);
    EXPECT_EQ(h->free_list_count, count);
    ASSERT_OK(ml_disk_heap_close(h, nullptr));
    ml_disk_heap_destroy(h, nullptr);
}

TEST_F(DiskHeapTest, DamagedItems) {
    create(84, 256, 4);
    ml_disk_heap *h = open(84);
    std::string d = pattern(300, 7);
    uint64_t a = store(h, d);
    ASSERT_OK(ml_disk_heap_close(h, nullptr));
    ml_disk_heap_destroy(h, nullptr);
    // Every byte of the item's first span's blocks and of its following
    // spans (5 blocks here), flipped one at a time.
    for (uint64_t off = 0; off < 5 * 84; off++) {
        poke(a + off, 0x40);
        h = open(84);
        int32_t code = 0;
        std::string got = get(h, a, &code);
        if (code == 0)
            EXPECT_EQ(got, d) << off;  // bytes after the last frame are not read
        else
            EXPECT_TRUE(code == ML_DISK_HEAP_ERROR_DATA_CORRUPT) << off << " " << code;
        ml_disk_heap_destroy(h, nullptr);
        poke(a + off, 0x40);
    }
    // A data byte: the checksum message.
    poke(a + 76, 0x01);
    h = open(84);
    int32_t code = 0;
    uint8_t *p = nullptr;
    uint64_t n = 0;
    std::string t = take(ml_disk_heap_get(h, nullptr, a, &p, &n), &code);
    EXPECT_NE(t.find("Disk heap discovered user data with an incorrect checksum."), std::string::npos);
    ml_disk_heap_destroy(h, nullptr);
    poke(a + 76, 0x01);
    // A span whose next address is itself; a data list whose spans loop.
    poke_be64(a + 4, a);
    h = open(84);
    t = take(ml_disk_heap_get(h, nullptr, a, &p, &n), &code);
    EXPECT_EQ(code, ML_DISK_HEAP_ERROR_DATA_CORRUPT);
    EXPECT_NE(t.find("Invalid block_span header at"), std::string::npos) << t;
    // Deleting it fails the same way and frees nothing.
    uint64_t allocated = h->allocated_blocks;
    EXPECT_NE(take(ml_disk_heap_delete(h, nullptr, a), &code), "");
    EXPECT_EQ(h->allocated_blocks, allocated);
    ml_disk_heap_destroy(h, nullptr);
    // Invalid addresses from the caller: 161.
    h = open(84);
    for (uint64_t bad : {0ul, 100ul, a + 1, h->file_size + 84}) {
        EXPECT_NE(take(ml_disk_heap_get(h, nullptr, bad, &p, &n), &code), "");
        EXPECT_EQ(code, ML_DISK_HEAP_ERROR_ADDRESS) << bad;
    }
    ml_disk_heap_destroy(h, nullptr);
}

TEST_F(DiskHeapTest, SpanCycleAcrossSpansIsBounded) {
    create(84, 256, 4);
    ml_disk_heap *h = open(84);
    // Three spans: force fragmentation with small free runs.
    std::vector<uint64_t> small;
    for (int i = 0; i < 12; i++) small.push_back(store(h, pattern(4, i)));
    for (int i = 0; i < 12; i += 3) {
        ASSERT_OK(ml_disk_heap_delete(h, nullptr, small[i]));
    }
    h->current_free_list->entries.resize(3);
    for (auto &e : h->current_free_list->entries) e.blocks = 1;
    std::string d = pattern(100, 3);
    uint64_t a = store(h, d);
    uint64_t second = 0;
    {
        uint8_t b[8];
        ASSERT_EQ(pread(h->fd, b, 8, static_cast<off_t>(a + 4)), 8);
        for (int i = 0; i < 8; i++) second = (second << 8) | b[i];
    }
    ASSERT_NE(second, 0u);
    h->state = ML_DISK_HEAP_READABLE;
    ml_disk_heap_destroy(h, nullptr);
    // The second span links back to the first: bounded by the span count.
    poke_be64(second + 4, a);
    int32_t code = 0;
    h = open(84, 0, 0, &code);
    uint8_t *p = nullptr;
    uint64_t n = 0;
    EXPECT_NE(take(ml_disk_heap_get(h, nullptr, a, &p, &n), &code), "");
    EXPECT_EQ(code, ML_DISK_HEAP_ERROR_DATA_CORRUPT);
    ml_disk_heap_destroy(h, nullptr);
}

TEST_F(DiskHeapTest, ChainOperations) {
    create(1024, 100, 4);
    ml_disk_heap *h = open(1024);
    uint64_t a = store(h, "first");
    uint64_t b = a;
    ASSERT_OK(ml_disk_heap_store_incremental(h, nullptr, &b, "second", 6));
    uint64_t linked = 0;
    EXPECT_EQ(get(h, a, nullptr, &linked), "first");
    EXPECT_EQ(linked, b);
    // A data list that already links: 161, nothing stored.
    uint64_t c = a;
    uint64_t lists = h->subsequent_data_lists;
    int32_t code = 0;
    EXPECT_NE(take(ml_disk_heap_store_incremental(h, nullptr, &c, "x", 1), &code), "");
    EXPECT_EQ(code, ML_DISK_HEAP_ERROR_ADDRESS);
    EXPECT_EQ(h->subsequent_data_lists, lists);
    // Incremental delete must start at an initial data list.
    bool deleted = true;
    EXPECT_NE(take(ml_disk_heap_delete_incremental(h, nullptr, b, &deleted), &code), "");
    EXPECT_EQ(code, ML_DISK_HEAP_ERROR_ADDRESS);
    EXPECT_FALSE(deleted);
    // First data list: get, overwrite, delete sets it to 0.
    uint8_t *p = nullptr;
    uint64_t n = 0;
    ASSERT_OK(ml_disk_heap_get_first(h, nullptr, &p, &n));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p), n), "first");
    delete[] p;
    ASSERT_OK(ml_disk_heap_overwrite_first(h, nullptr, "FIRST", 5));
    EXPECT_EQ(get(h, a, nullptr, &linked), "FIRST");
    EXPECT_EQ(linked, 0u);  // overwrite first drops the link
    ASSERT_OK(ml_disk_heap_delete(h, nullptr, a));
    EXPECT_EQ(h->first_data_list, 0u);
    EXPECT_NE(take(ml_disk_heap_get_first(h, nullptr, &p, &n), &code), "");
    EXPECT_EQ(code, ML_DISK_HEAP_ERROR_ADDRESS);
    ASSERT_OK(ml_disk_heap_close(h, nullptr));
    ml_disk_heap_destroy(h, nullptr);
}

TEST_F(DiskHeapTest, OverwriteReusesFirstSpanOnly) {
    create(84, 256, 4);
    ml_disk_heap *h = open(84);
    // Three spans of two blocks each.
    h->current_free_list->entries = {{124 + 84 * 10, 2}, {124 + 84 * 20, 2}, {124 + 84 * 30, 2},
                                     {124 + 84 * 40, 100}};
    std::string d = pattern(80 + 124 + 114, 1);
    uint64_t a = store(h, d);
    EXPECT_EQ(a, 124u + 84 * 10);
    uint64_t allocated = h->allocated_blocks;
    // Data that ends in the second span's place: the old following spans are
    // freed, the new data goes to new blocks.
    std::string e = pattern(100, 2);
    ASSERT_OK(ml_disk_heap_overwrite(h, nullptr, a, e.data(), e.size(), true));
    EXPECT_EQ(get(h, a), e);
    EXPECT_EQ(h->data_bytes, 100u);
    EXPECT_EQ(h->allocated_blocks, allocated - 4 + 1);
    // Too little data for the first span's blocks: 161, item unchanged.
    int32_t code = 0;
    EXPECT_NE(take(ml_disk_heap_overwrite(h, nullptr, a, "ab", 2, true), &code), "");
    EXPECT_EQ(code, ML_DISK_HEAP_ERROR_ADDRESS);
    EXPECT_EQ(get(h, a), e);
    ASSERT_OK(ml_disk_heap_close(h, nullptr));
    ml_disk_heap_destroy(h, nullptr);
}

TEST_F(DiskHeapTest, ReadBuffers) {
    create(1024, 100, 4);
    ml_disk_heap *h = open(1024);
    std::string d = pattern(3000, 9);
    uint64_t a = store(h, d);
    std::vector<uint8_t> mem(1500);
    ASSERT_OK(ml_disk_heap_add_buffer(h, nullptr, a, mem.size(), mem.data()));
    EXPECT_EQ(get(h, a), d);  // first part served from the buffer, rest from the file
    // A write into the buffered range is seen by later reads from it.
    std::string e = pattern(3000, 10);
    ASSERT_OK(ml_disk_heap_overwrite(h, nullptr, a, e.data(), e.size(), true));
    EXPECT_EQ(get(h, a), e);
    uint64_t hits = 0, served = 0;
    ASSERT_OK(ml_disk_heap_remove_buffer(h, mem.data(), &hits, &served));
    EXPECT_GE(hits, 2u);
    EXPECT_GT(served, 1024u);
    int32_t code = 0;
    EXPECT_NE(take(ml_disk_heap_remove_buffer(h, mem.data(), &hits, &served), &code), "");
    EXPECT_EQ(code, 50003);
    ASSERT_OK(ml_disk_heap_close(h, nullptr));
    ml_disk_heap_destroy(h, nullptr);
}

TEST_F(DiskHeapTest, VerifyCorrectsLengthAndDumps) {
    create(1024, 100, 4);
    ml_disk_heap *h = open(1024);
    store(h, pattern(5000, 1));
    std::string text;
    o_stream *os = os_create();
    os_att(os, &text, append_string, nullptr);
    ASSERT_OK(ml_disk_heap_dump(h, nullptr, os));
    os_flush(os);
    os_destroy(os);
    EXPECT_NE(text.find("Block Size:                     1024\n"), std::string::npos);
    EXPECT_NE(text.find("Initial Data Lists:             1\n"), std::string::npos);
    EXPECT_NE(text.find("FREE_LIST at address 124: {\n[da "), std::string::npos);
    EXPECT_NE(text.find("DISK HEAP DATA LIST ALLOCATION DISTRIBUTION"), std::string::npos);
    EXPECT_NE(text.find("         3-4                  0\n"), std::string::npos) << text;
    // The file grows behind the heap's back: verify takes the real size.
    ASSERT_EQ(ftruncate(h->fd, static_cast<off_t>(h->file_size + 1024)), 0);
    ASSERT_OK(ml_disk_heap_verify(h, false, nullptr));
    EXPECT_EQ(h->file_size % 1024, 124u % 1024);
    ASSERT_OK(ml_disk_heap_close(h, nullptr));
    ml_disk_heap_destroy(h, nullptr);
    h = open(1024);
    ASSERT_OK(ml_disk_heap_close(h, nullptr));
    ml_disk_heap_destroy(h, nullptr);
}

}  // namespace

namespace {

// Once a free list record is on disk whole, later writes of it stop at the
// block that holds the end of its digest.
TEST_F(DiskHeapTest, FreeListWritesStopAfterTheDigest) {
    create(1024, 0, 100);
    ml_disk_heap *h = open(1024);
    std::string d = pattern(136, 1);
    store(h, d);
    uint64_t before = h->statistics->counters[ML_DH_WRITE_BYTES].load();
    const int n = 50;
    for (int i = 0; i < n; i++) store(h, d);
    uint64_t per_store = (h->statistics->counters[ML_DH_WRITE_BYTES].load() - before) / n;
    // The item's block, the header and one block of the free list.
    EXPECT_LE(per_store, 1024u + 124u + 1024u);
    ASSERT_OK(ml_disk_heap_close(h, nullptr));
    ml_disk_heap_destroy(h, nullptr);
    h = open(1024);
    ASSERT_OK(ml_disk_heap_verify(h, true, nullptr));
    ASSERT_OK(ml_disk_heap_close(h, nullptr));
    ml_disk_heap_destroy(h, nullptr);
}

}  // namespace

namespace {

// A heap file removed while open is put back by a flush.
TEST_F(DiskHeapTest, FlushRecreatesARemovedFile) {
    create(1024, 100, 4);
    ml_disk_heap *h = open(1024);
    std::string d = pattern(2000, 3);
    uint64_t a = store(h, d);
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_OK(ml_disk_heap_flush(h, nullptr, true));
    EXPECT_FALSE(ml_disk_heap_file_absent(path.c_str()));
    std::string e = pattern(100, 4);
    uint64_t b = store(h, e);
    ASSERT_OK(ml_disk_heap_close(h, nullptr));
    ml_disk_heap_destroy(h, nullptr);
    h = open(1024);
    EXPECT_EQ(get(h, a), d);
    EXPECT_EQ(get(h, b), e);
    ASSERT_OK(ml_disk_heap_close(h, nullptr));
    ml_disk_heap_destroy(h, nullptr);
}

}  // namespace

namespace {

// -- Failures: a failed write or sync fences the heap until it is opened
// again.

// Counts the queries of each failure point (arming none).
std::map<std::string, uint64_t> g_point_queries;
bool count_queries(uint64_t *, const char *name) {
    g_point_queries[name]++;
    return false;
}

// The failure sweep's heap: the smallest blocks, growths of four blocks
// and free-list records of two (seven entries), so that growths, new
// records and moves to the next record are among the calls that fail.
constexpr uint32_t SWEEP_BS = 84, SWEEP_GROWTH = 4, SWEEP_FL = 2;
std::string sweep_item(int i) {
    return pattern(i % 7 == 6 ? 300 : static_cast<uint64_t>(i % 5), 500 + static_cast<uint32_t>(i));
}
enum : uint64_t { SWEEP_STORED = 1, SWEEP_FLUSHED = 2, SWEEP_DELETING = 3, SWEEP_FAILED = 4 };
using SweepNote = std::function<void(uint64_t tag, uint64_t step, uint64_t address)>;

// 90 operations: stores (one block, every seventh spans), deletes of
// stored items (free entries of their own: records fill, new ones are
// made, stores run them dry) and flushes; it goes on after a failure.
void sweep_workload(ml_disk_heap *h, const SweepNote &note) {
    std::vector<uint64_t> live;
    for (int i = 0; i < 90; i++) {
        ml_error_stack *e = nullptr;
        if (i % 3 == 2 && !live.empty()) {
            const size_t k = static_cast<size_t>(i * 7) % live.size();
            const uint64_t a = live[k];
            live.erase(live.begin() + static_cast<long>(k));
            note(SWEEP_DELETING, 0, a);
            e = ml_disk_heap_delete(h, nullptr, a);
        } else if (i % 4 == 3) {
            e = ml_disk_heap_flush(h, nullptr, i % 8 == 7);
            if (e == nullptr) note(SWEEP_FLUSHED, 0, 0);
        } else {
            const std::string d = sweep_item(i);
            uint64_t a = 0;
            e = ml_disk_heap_store(h, nullptr, d.data(), d.size(), 0, &a);
            if (e == nullptr) {
                note(SWEEP_STORED, static_cast<uint64_t>(i), a);
                live.push_back(a);
            }
        }
        if (e != nullptr) {
            note(SWEEP_FAILED, 0, 0);
            ml_error_stack_destroy(e);
        }
    }
}

// The items answered stored: stored, then a flush that succeeded, and no
// delete begun.
std::map<uint64_t, int> answered_items(const std::vector<uint64_t> &notes) {
    std::map<uint64_t, int> pending, answered;
    for (size_t i = 0; i + 3 <= notes.size(); i += 3) {
        const uint64_t tag = notes[i], step = notes[i + 1], a = notes[i + 2];
        if (tag == SWEEP_STORED) pending[a] = static_cast<int>(step);
        if (tag == SWEEP_FLUSHED) {
            answered.insert(pending.begin(), pending.end());
            pending.clear();
        }
        if (tag == SWEEP_DELETING) {
            pending.erase(a);
            answered.erase(a);
        }
    }
    return answered;
}

// A growth refused for space takes no room: the file keeps its length, no
// block stays past it, the free room is what it was, and a write that
// fitted before fits still; the heap goes on. On ext4 (a loop image) a
// refused growth lengthens the file and keeps the blocks as it goes unless
// they are given back; tmpfs gives them back itself.
TEST_F(DiskHeapTest, AGrowthRefusedForSpaceTakesNoRoomOnExt4AsOnTmpfs) {
    constexpr uint32_t BS = 4096, GROWTH = 512;  // 2 MiB a growth
    constexpr uint64_t ROOM = 1536 * 1024;
    std::string skipped;
    int ran = 0;
    for (const bool ext4 : {false, true}) {
        SCOPED_TRACE(ext4 ? "ext4" : "tmpfs");
        disk_test::SmallFileSystem fs(ext4, 16ull << 20, 32ull << 20);
        if (fs.dir.empty()) {
            skipped += fs.why_not + "; ";
            continue;
        }
        const std::string dir = fs.dir;
        ran++;
        path = dir + "/heap.dat";
        create(BS, GROWTH, 2);
        ml_disk_heap *h = open(BS, GROWTH, 2);
        const uint64_t kept = store(h, pattern(100, 1));
        ASSERT_OK(ml_disk_heap_flush(h, nullptr, true));
        const std::string filler = dir + "/filler", later = dir + "/later";
        {
            const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            const uint64_t free_now = disk_test::free_bytes(dir);
            ASSERT_GT(free_now, ROOM + (1 << 20));
            ASSERT_EQ(fallocate(fd, 0, 0, static_cast<off_t>(free_now - ROOM)), 0) << strerror(errno);
            ASSERT_EQ(fsync(fd), 0);
            ::close(fd);
        }
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        const uint64_t length = static_cast<uint64_t>(st.st_size);
        const uint64_t before = disk_test::free_bytes(dir);
        uint64_t a = 0;
        int32_t code = 0;
        const std::string big = pattern(3 << 20, 2);
        const std::string t = take(ml_disk_heap_store(h, nullptr, big.data(), big.size(), 0, &a), &code);
        EXPECT_EQ(code, ML_DISK_HEAP_ERROR_NO_SPACE) << t;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(static_cast<uint64_t>(st.st_size), length);
        EXPECT_LE(disk_test::disk_bytes(path), (length + BS - 1) / BS * BS);
        EXPECT_EQ(disk_test::free_bytes(dir), before);
        // A write that fitted before fits still.
        {
            const int fd = ::open(later.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            const std::string bytes(64 * 1024, 'x');
            EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size())) << strerror(errno);
            EXPECT_EQ(fsync(fd), 0) << strerror(errno);
            ::close(fd);
        }
        unlink(later.c_str());
        // Not fenced: the heap takes a small item and reads the old one.
        const uint64_t small = store(h, pattern(50, 3));
        EXPECT_OK(ml_disk_heap_flush(h, nullptr, true));
        EXPECT_EQ(get(h, kept), pattern(100, 1));
        EXPECT_EQ(get(h, small), pattern(50, 3));
        EXPECT_OK(ml_disk_heap_close(h, nullptr));
        ml_disk_heap_destroy(h, nullptr);
    }
    if (ran == 0) GTEST_SKIP() << skipped;
    if (!skipped.empty()) fprintf(stderr, "partly skipped: %s\n", skipped.c_str());
}

class DiskHeapFailureTest : public DiskHeapTest {
protected:
    void TearDown() override {
        test_failure_points::disarm();
        ml_disk_heap_io_hook = nullptr;
        DiskHeapTest::TearDown();
    }

    // Opens the heap as it is on the disk: every answered item reads back,
    // it verifies, and more stores succeed and read back.
    void check_reopen(const std::map<uint64_t, int> &answered, const std::string &where) {
        SCOPED_TRACE(where);
        int32_t code = 0;
        ml_disk_heap *h = ml_disk_heap_new("test", SWEEP_BS, SWEEP_GROWTH, SWEEP_FL, nullptr, path.c_str());
        std::string opened = take(ml_disk_heap_change_state(h, nullptr), &code);
        EXPECT_EQ(opened, "");
        if (opened.empty()) {
            for (const auto &[a, i] : answered) {
                int32_t got = 0;
                EXPECT_EQ(get(h, a, &got), sweep_item(i)) << "item " << i << " code " << got;
            }
            EXPECT_OK(ml_disk_heap_verify(h, true, nullptr));
            std::vector<std::pair<uint64_t, std::string>> more;
            for (int i = 0; i < 30; i++) {
                const std::string d = pattern(static_cast<uint64_t>(i % 3 == 2 ? 200 : i % 5), 9000 + i);
                uint64_t a = 0;
                EXPECT_OK(ml_disk_heap_store(h, nullptr, d.data(), d.size(), 0, &a));
                more.push_back({a, d});
            }
            for (const auto &[a, i] : answered) EXPECT_EQ(get(h, a), sweep_item(i)) << "item " << i;
            for (const auto &[a, d] : more) EXPECT_EQ(get(h, a), d);
            EXPECT_OK(ml_disk_heap_verify(h, true, nullptr));
            EXPECT_OK(ml_disk_heap_close(h, nullptr));
        }
        ml_disk_heap_destroy(h, nullptr);
    }
};

// After a failed write or sync every change, flush and sync of the heap is
// refused naming the first failure (a later sync is no proof of pages a
// failed one could not write), reads go on, the close writes nothing and
// answers the failure, and the heap opened again takes changes.
TEST_F(DiskHeapFailureTest, FailedWriteOrSyncRefusesEveryLaterChangeUntilOpenedAgain) {
    struct Case {
        const char *point;
        const char *named;  // the first failure as the refusals name it
    };
    for (const Case &c : {Case{"DISK_HEAP_WRITE", "pwrite of"}, Case{"DISK_HEAP_SYNC", "fdatasync of"}}) {
        SCOPED_TRACE(c.point);
        unlink(path.c_str());
        create(SWEEP_BS, SWEEP_GROWTH, SWEEP_FL);
        ml_disk_heap *h = open(SWEEP_BS, SWEEP_GROWTH, SWEEP_FL);
        const uint64_t kept = store(h, pattern(300, 1));
        const uint64_t other = store(h, pattern(3, 2));
        ASSERT_OK(ml_disk_heap_flush(h, nullptr, true));
        int32_t code = 0;
        test_failure_points::arm(c.point, 1, EIO);
        const std::string d = pattern(4, 3);
        uint64_t a = 0;
        std::string first = take(ml_disk_heap_store(h, nullptr, d.data(), d.size(), 0, &a), &code);
        if (std::string(c.point) == "DISK_HEAP_SYNC") {
            EXPECT_EQ(first, "");
            first = take(ml_disk_heap_flush(h, nullptr, false), &code);
        }
        EXPECT_NE(first, "");
        test_failure_points::disarm();
        const std::string before = test_capture::slurp(path);
        std::vector<std::string> refused = {
            take(ml_disk_heap_flush(h, nullptr, false), &code),
            take(ml_disk_heap_flush(h, nullptr, true), &code),
            take(ml_disk_heap_store(h, nullptr, d.data(), d.size(), 0, &a), &code),
            take(ml_disk_heap_delete(h, nullptr, other), &code),
            take(ml_disk_heap_relink(h, nullptr, kept, other), &code),
            take(ml_disk_heap_write_header(h, nullptr), &code),
        };
        for (const std::string &t : refused) EXPECT_NE(t.find(c.named), std::string::npos) << t;
        EXPECT_EQ(get(h, kept), pattern(300, 1));
        const std::string closed = take(ml_disk_heap_close(h, nullptr), &code);
        EXPECT_NE(closed.find(c.named), std::string::npos) << closed;
        EXPECT_EQ(test_capture::slurp(path), before) << "the close wrote";
        ml_disk_heap_destroy(h, nullptr);
        h = open(SWEEP_BS, SWEEP_GROWTH, SWEEP_FL);
        EXPECT_EQ(get(h, kept), pattern(300, 1));
        EXPECT_EQ(get(h, other), pattern(3, 2));
        EXPECT_OK(ml_disk_heap_verify(h, true, nullptr));
        store(h, d);
        EXPECT_OK(ml_disk_heap_flush(h, nullptr, false));
        EXPECT_OK(ml_disk_heap_close(h, nullptr));
        ml_disk_heap_destroy(h, nullptr);
    }
}

// Each write and each sync of the workload failing in turn, the workload
// going on after it, then the process killed at each of the six calls
// after the failure, or ended at the close: the heap opens as it is on the
// disk, every item answered stored (a flush after its store succeeded, no
// delete begun) reads back, it verifies and more stores succeed. This
// holds a growth whose header write failed (the new size kept in memory,
// then listed by the next record write) and a move to the next free-list
// record whose header write failed (that record then written listing the
// old one's blocks). CI runs a sample of the failures; CORVANE_LONG_TESTS
// every one.
TEST_F(DiskHeapFailureTest, EachWriteAndSyncFailingInTurnThenKilledKeepsEveryAnsweredItem) {
    disk_test::TempDir memory(true);
    path = memory.path("heap.dat");
    create(SWEEP_BS, SWEEP_GROWTH, SWEEP_FL);
    const std::string original = test_capture::slurp(path);
    // How often the workload asks each point.
    g_point_queries.clear();
    {
        ml_failure_point_set_handler(count_queries);
        ml_disk_heap *h = open(SWEEP_BS, SWEEP_GROWTH, SWEEP_FL);
        sweep_workload(h, [](uint64_t, uint64_t, uint64_t) {});
        ml_failure_point_reset_all();  // the close's calls are not swept
        EXPECT_OK(ml_disk_heap_close(h, nullptr));
        ml_disk_heap_destroy(h, nullptr);
    }
    const bool every = getenv("CORVANE_LONG_TESTS") != nullptr;
    static uint64_t calls = 0;  // heap calls made in the child
    size_t runs = 0, faulty = 0;
    for (const char *point : {"DISK_HEAP_WRITE", "DISK_HEAP_SYNC"}) {
        const uint64_t n_max = g_point_queries[point];
        ASSERT_GT(n_max, 10u) << point;
        for (uint64_t n = 1; n <= n_max; n++) {
            if (!every && n % 9 != 1 && n != n_max) continue;
            auto work = [&](const disk_test::Report &report) {
                calls = 0;
                ml_disk_heap_io_hook = [](char) { calls++; };
                test_failure_points::arm(point, n, EIO);
                ml_disk_heap *h = ml_disk_heap_new("test", SWEEP_BS, SWEEP_GROWTH, SWEEP_FL, nullptr, path.c_str());
                if (ml_disk_heap_change_state(h, nullptr) != nullptr) _exit(2);
                bool failed = false;
                sweep_workload(h, [&](uint64_t tag, uint64_t step, uint64_t a) {
                    if (tag == SWEEP_FAILED && failed) return;
                    if (tag == SWEEP_FAILED) failed = true;
                    report(tag);
                    report(tag == SWEEP_FAILED ? calls : step);
                    report(a);
                });
                ml_error_stack *e = ml_disk_heap_close(h, nullptr);
                if (e != nullptr) ml_error_stack_destroy(e);
                ml_disk_heap_destroy(h, nullptr);
            };
            test_capture::spit(path, original);
            const disk_test::KillRun full = disk_test::kill_run(0, false, work);
            ASSERT_EQ(full.exit_code, 0) << point << " " << n;
            uint64_t failed_at = 0;
            for (size_t i = 0; i + 3 <= full.reports.size(); i += 3)
                if (full.reports[i] == SWEEP_FAILED) failed_at = full.reports[i + 1];
            ASSERT_NE(failed_at, 0u) << point << " " << n << ": nothing failed";
            const std::string name = std::string(point) + " " + std::to_string(n) + " (call " +
                                     std::to_string(failed_at) + " " + full.names[failed_at - 1] + ")";
            auto parts = [] { return testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count(); };
            int before = parts();
            runs++;
            check_reopen(answered_items(full.reports), name + ", to the end");
            faulty += parts() != before;
            for (uint64_t at = failed_at + 1; at <= std::min<uint64_t>(failed_at + 6, full.calls); at++) {
                test_capture::spit(path, original);
                const disk_test::KillRun got = disk_test::kill_run(at, false, work);
                ASSERT_TRUE(got.killed) << at;
                before = parts();
                runs++;
                check_reopen(answered_items(got.reports),
                             name + ", killed at call " + std::to_string(at) + " " + full.names[at - 1]);
                faulty += parts() != before;
            }
        }
    }
    RecordProperty("runs", int(runs));
    RecordProperty("faulty", int(faulty));
    printf("failure sweep: %zu runs, %zu faulty\n", runs, faulty);
}

// A move to the next free-list record (the current one ran dry) whose
// header write fails: the heap takes no change after it, so the next
// record is never written listing the old one's blocks while the header
// on the disk still names the old one. Killed at each call after the
// failure, or run to its close, the heap opens, verifies, keeps every
// item and stores without listing a block twice.
TEST_F(DiskHeapFailureTest, FailedMoveToTheNextFreeListRecordChangesNothingMore) {
    disk_test::TempDir memory(true);
    path = memory.path("heap.dat");
    create(SWEEP_BS, SWEEP_GROWTH, SWEEP_FL);
    std::map<uint64_t, int> items;
    {
        ml_disk_heap *h = open(SWEEP_BS, SWEEP_GROWTH, SWEEP_FL);
        std::vector<uint64_t> made;
        for (int i = 0; i < 40; i++) made.push_back(store(h, sweep_item(i * 7)));
        for (size_t k = 0; k < made.size(); k++) {
            if (k % 2 == 0) ASSERT_OK(ml_disk_heap_delete(h, nullptr, made[k]));
            else items[made[k]] = static_cast<int>(k * 7);
        }
        // Stores until the current record is empty with a record after it.
        for (int i = 0; i < 40 && !(h->current_free_list->entries.empty() && h->current_free_list->next != 0); i++)
            items[store(h, sweep_item(7 * (200 + i)))] = 7 * (200 + i);  // one block each
        ASSERT_TRUE(h->current_free_list->entries.empty() && h->current_free_list->next != 0);
        ASSERT_OK(ml_disk_heap_close(h, nullptr));
        ml_disk_heap_destroy(h, nullptr);
    }
    const std::string state = test_capture::slurp(path);
    auto work = [&](const disk_test::Report &report) {
        ml_disk_heap *h = ml_disk_heap_new("test", SWEEP_BS, SWEEP_GROWTH, SWEEP_FL, nullptr, path.c_str());
        if (ml_disk_heap_change_state(h, nullptr) != nullptr) _exit(2);
        // The first write of the next store is the header naming the next
        // record.
        test_failure_points::arm("DISK_HEAP_WRITE", 1, EIO);
        for (int i = 0; i < 12; i++) {
            const std::string d = sweep_item(2000 + i);
            uint64_t a = 0;
            ml_error_stack *e = ml_disk_heap_store(h, nullptr, d.data(), d.size(), 0, &a);
            if (e == nullptr) e = ml_disk_heap_flush(h, nullptr, false);
            report(e == nullptr ? 1 : 0);
            if (e != nullptr) ml_error_stack_destroy(e);
        }
        ml_error_stack *e = ml_disk_heap_close(h, nullptr);
        if (e != nullptr) ml_error_stack_destroy(e);
        ml_disk_heap_destroy(h, nullptr);
    };
    test_capture::spit(path, state);
    const disk_test::KillRun full = disk_test::kill_run(0, false, work);
    ASSERT_EQ(full.exit_code, 0);
    ASSERT_FALSE(full.reports.empty());
    EXPECT_EQ(full.reports[0], 0u) << "the first store did not fail";
    for (uint64_t at = 0; at <= full.calls; at++) {
        test_capture::spit(path, state);
        if (at != 0) ASSERT_TRUE(disk_test::kill_run(at, false, work).killed);
        else ASSERT_EQ(disk_test::kill_run(0, false, work).exit_code, 0);
        check_reopen(items, at == 0 ? std::string("to the close") : "killed at call " + std::to_string(at));
        if (HasFailure()) break;
    }
}

// A failure then a power cut: the workload's calls recorded with a write
// or a sync failing, the workload going on; a power cut after each call
// from the failure on keeps only what was synced (disk_test::CallRecording):
// every item answered stored reads back. It holds whether the model counts
// a failed sync as one or drops the pages it could not write: nothing the
// heap answers as stored rests on a sync after a failure.
TEST_F(DiskHeapFailureTest, FailureThenPowerCutKeepsEveryAnsweredItem) {
    disk_test::TempDir memory(true);
    path = memory.path("heap.dat");
    create(SWEEP_BS, SWEEP_GROWTH, SWEEP_FL);
    const std::string original = test_capture::slurp(path);
    const bool every = getenv("CORVANE_LONG_TESTS") != nullptr;
    struct Case {
        const char *point;
        uint64_t n;
    };
    std::vector<Case> cases = {{"DISK_HEAP_SYNC", 3}, {"DISK_HEAP_SYNC", 9}, {"DISK_HEAP_WRITE", 20},
                               {"DISK_HEAP_WRITE", 57}};
    if (every)
        for (uint64_t n = 1; n < 40; n += 2) cases.push_back({"DISK_HEAP_SYNC", n});
    size_t images = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.point) + " " + std::to_string(c.n));
        test_capture::spit(path, original);
        std::vector<uint64_t> notes;
        uint64_t failed_mark = UINT64_MAX;
        {
            disk_test::CallRecording rec(memory.dir);
            test_failure_points::arm(c.point, c.n, EIO);
            ml_disk_heap *h = open(SWEEP_BS, SWEEP_GROWTH, SWEEP_FL);
            sweep_workload(h, [&](uint64_t tag, uint64_t step, uint64_t a) {
                if (tag == SWEEP_FAILED) failed_mark = std::min(failed_mark, rec.mark());
                notes.insert(notes.end(), {tag, step, a});
            });
            ml_error_stack *e = ml_disk_heap_close(h, nullptr);
            if (e != nullptr) ml_error_stack_destroy(e);
            ml_disk_heap_destroy(h, nullptr);
            rec.stop();
            test_failure_points::disarm();
            if (failed_mark == UINT64_MAX && c.n > 9) continue;  // past the workload's last
            ASSERT_NE(failed_mark, UINT64_MAX) << "nothing failed";
            const std::map<uint64_t, int> answered = answered_items(notes);
            for (uint64_t cut = failed_mark - 1; cut <= rec.calls.size(); cut++) {
                for (const auto &image : rec.cut_images(cut, 16)) {
                    disk_test::write_image(image);
                    images++;
                    check_reopen(answered, "cut after call " + std::to_string(cut));
                    if (HasFailure()) return;
                }
            }
        }
    }
    RecordProperty("images", int(images));
}

// A store whose growth is refused for space before the file changed fails
// before its list's first span is written: it gives back the blocks it
// took and reports no address (a caller freeing the list it reported
// would read blocks it never wrote, perhaps a freed list's stale span
// running into another item's blocks), and the heap, not fenced by a
// failure that changed nothing, goes on.
TEST_F(DiskHeapFailureTest, StoreCutShortByARefusedGrowthGivesItsBlocksBack) {
    create(SWEEP_BS, SWEEP_GROWTH, SWEEP_FL);
    ml_disk_heap *h = open(SWEEP_BS, SWEEP_GROWTH, SWEEP_FL);
    const uint64_t kept = store(h, pattern(4, 1));
    ASSERT_OK(ml_disk_heap_flush(h, nullptr, true));
    const uint64_t allocated = h->allocated_blocks;
    // Longer than the free space: its first spans come from the free
    // list, the rest needs a growth.
    const std::string big = pattern(2000, 2);
    test_failure_points::arm("DISK_HEAP_GROW", 1, ENOSPC);
    uint64_t a = 12345;
    int32_t code = 0;
    const std::string t = take(ml_disk_heap_store(h, nullptr, big.data(), big.size(), 0, &a), &code);
    test_failure_points::disarm();
    EXPECT_NE(t, "");
    EXPECT_EQ(code, ML_DISK_HEAP_ERROR_NO_SPACE) << t;
    EXPECT_EQ(a, 0u) << "a list whose first span was never written was reported";
    EXPECT_EQ(h->allocated_blocks, allocated) << "the blocks taken were not given back";
    EXPECT_OK(ml_disk_heap_verify(h, true, nullptr));
    const uint64_t b = store(h, big);
    EXPECT_OK(ml_disk_heap_flush(h, nullptr, true));
    EXPECT_OK(ml_disk_heap_close(h, nullptr));
    ml_disk_heap_destroy(h, nullptr);
    h = open(SWEEP_BS, SWEEP_GROWTH, SWEEP_FL);
    EXPECT_EQ(get(h, kept), pattern(4, 1));
    EXPECT_EQ(get(h, b), big);
    EXPECT_OK(ml_disk_heap_verify(h, true, nullptr));
    EXPECT_OK(ml_disk_heap_close(h, nullptr));
    ml_disk_heap_destroy(h, nullptr);
}

}  // namespace
