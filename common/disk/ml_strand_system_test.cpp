// Strand system: random strand operations against a model (with upgrade,
// reopen and verify), the segment-map edge cases, iterators across changes
// and the order iterator on four threads, repairs after losing the index,
// the report's counts and line cap, flipped bytes ending in errors, and a
// child killed at heap writes and syncs.
//
// GCC 12 at -O3 reports a false out-of-bounds memcmp bound inside the
// standard library's comparison of byte vectors; silence it for this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
#include "common/disk/ml_strand_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/disk/disk_test_util.h"
#include "common/disk/ml_array_file.h"
#include "common/disk/ml_strand_iterator.h"
#include "common/disk/ml_strand_operations.h"
#include "common/disk/ml_strand_repair.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"

using disk_test::take;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint32_t KW = 24;
constexpr uint32_t UL = 104;

Bytes pattern(uint64_t n, uint32_t seed) {
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 7;
    for (auto &c : b) {
        x = x * 1103515245u + 12345u;
        c = static_cast<uint8_t>(x >> 24);
    }
    return b;
}

Bytes key_of(uint32_t i) {
    Bytes k = pattern(KW, 0x5EED0000u + i);
    k[0] = static_cast<uint8_t>(i >> 8);  // spread, and distinct
    k[1] = static_cast<uint8_t>(i);
    return k;
}

// A first segment the repair callback can read key and user data from.
Bytes first_of(const Bytes &key, const Bytes &user, const Bytes &payload) {
    Bytes f = key;
    f.insert(f.end(), user.begin(), user.end());
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

ml_error_stack *key_from_first(void *data, bool *keep, Bytes *key, Bytes *user,
                               const uint8_t *first, uint64_t length, uint64_t, bool, ml_log *) {
    auto *calls = static_cast<std::atomic<uint64_t> *>(data);
    if (calls != nullptr) ++*calls;
    if (length < KW + UL) return nullptr;  // not ours: dropped
    key->assign(first, first + KW);
    user->assign(first + KW, first + KW + UL);
    *keep = true;
    return nullptr;
}

void collect(void *context, uint32_t level, const char *, const char *, const char *,
             const char *, int, const char *message) {
    auto *c = static_cast<std::pair<std::mutex, std::vector<std::string>> *>(context);
    std::lock_guard<std::mutex> g(c->first);
    c->second.push_back(std::to_string(level) + " " + message);
}

struct Model {
    Bytes user;
    std::vector<Bytes> segments;
    uint64_t length() const {
        uint64_t n = 0;
        for (const auto &s : segments) n += s.size();
        return n;
    }
};

class StrandTest : public test_capture::BankTest {
protected:
    disk_test::TempDir tmp;
    std::string base = tmp.dir + "/";
    ml_strand_system *sys = nullptr;
    uint32_t block = 128;
    uint32_t growth = 64;
    uint32_t node = 2048;
    uint32_t user_length = UL;
    std::pair<std::mutex, std::vector<std::string>> lines;
    ml_log *log = nullptr;

    void SetUp() override {
        BankTest::SetUp();
        log = ml_log_create(nullptr, "strand", nullptr);
        ml_log_set_callback(log, collect, &lines);
    }
    void TearDown() override {
        if (sys != nullptr) close();
        ml_log_destroy(log);
        EXPECT_TRUE(test_capture::reports().empty())
            << (test_capture::reports().empty() ? "" : test_capture::reports()[0]);
        BankTest::TearDown();
    }
    void create() {
        uint64_t size = 0;
        ASSERT_OK(ml_strand_system_create(base.c_str(), nullptr, nullptr, "blob", KW, UL, node,
                                          block, growth, 4, nullptr, nullptr, log, &size));
        EXPECT_GT(size, 0u);
    }
    std::string open(int32_t *code = nullptr) {
        EXPECT_EQ(sys, nullptr);
        return take(ml_strand_system_open(&sys, base.c_str(), nullptr, "blob", KW, "blob", 16, 16,
                                          block, growth, 4, nullptr, nullptr, log),
                    code);
    }
    void close() {
        uint64_t size = 0;
        EXPECT_OK(ml_strand_system_close(sys, log, &size));
        sys = nullptr;
    }
    std::string file(const char *suffix) const { return base + "blob" + suffix; }
    std::vector<std::string> logged(const std::string &part) {
        std::lock_guard<std::mutex> g(lines.first);
        std::vector<std::string> out;
        for (const auto &l : lines.second)
            if (l.find(part) != std::string::npos) out.push_back(l);
        return out;
    }

    ml_strand *make(const Bytes &key, const Bytes &user, const std::vector<Bytes> &segments,
                    bool synced = false) {
        std::vector<ml_disk_heap_data> blocks;
        for (const auto &s : segments) blocks.push_back({s.data(), s.size()});
        ml_strand *s = nullptr;
        std::string t = take((synced ? ml_strand_create_synced : ml_strand_create)(
            sys, key.data(), user.data(), blocks.data(), blocks.size(), log, &s));
        EXPECT_EQ(t, "");
        return s;
    }
    ml_strand *open_strand(const Bytes &key, int32_t *code = nullptr) {
        ml_strand *s = nullptr;
        std::string t = take(ml_strand_open(sys, key.data(), log, &s), code);
        if (code == nullptr) {
            EXPECT_EQ(t, "");
        }
        return s;
    }
    std::vector<Bytes> read_all(ml_strand *s, int32_t *code = nullptr) {
        std::vector<Bytes> out;
        std::string t = take(ml_strand_read_all(s, log, &out, nullptr), code);
        if (code == nullptr) {
            EXPECT_EQ(t, "");
        }
        return out;
    }
    // Every strand of the model, read by key, all at once and segment by
    // segment from a fresh handle.
    void check_model(const std::map<Bytes, Model> &model) {
        uint64_t count = 0;
        EXPECT_OK(ml_strand_system_count_keys(sys, log, &count));
        EXPECT_EQ(count, model.size());
        for (const auto &[key, m] : model) {
            ml_strand *s = open_strand(key);
            if (s == nullptr) continue;
            EXPECT_EQ(ml_strand_get_user_data(s), m.user);
            EXPECT_EQ(read_all(s), m.segments);
            ml_strand_close(s);
            s = open_strand(key);
            uint64_t offset = 0;
            for (const auto &seg : m.segments) {
                if (seg.empty()) continue;  // no offset lies in it
                uint64_t o = offset + seg.size() / 2;
                Bytes data;
                EXPECT_OK(ml_strand_read_at(s, log, &o, &data, nullptr));
                EXPECT_EQ(o, offset);
                EXPECT_EQ(data, seg);
                offset += seg.size();
            }
            ml_strand_close(s);
        }
    }
};

TEST_F(StrandTest, RandomOperationsAgainstAModelWithUpgradeAndReopen) {
    create();
    ASSERT_EQ(open(), "");
    std::map<Bytes, Model> model;
    std::mt19937 rng(31);
    auto seg = [&](uint32_t salt) {
        uint32_t r = rng() % 100;
        uint64_t n = r < 5 ? 16384 : r < 10 ? 0 : rng() % 700;
        return pattern(n, salt);
    };
    auto pick = [&]() {
        auto it = model.begin();
        std::advance(it, rng() % model.size());
        return it;
    };
    uint32_t next_key = 0;
    bool upgraded = false;
    for (uint32_t step = 0; step < 900; step++) {
        uint32_t op = model.size() < 5 ? 0 : rng() % 8;
        if (op == 0 || op == 1) {  // create
            Bytes key = key_of(next_key++);
            Model m;
            m.user = pattern(user_length, step);
            uint32_t n = 1 + rng() % 4;
            for (uint32_t i = 0; i < n; i++) m.segments.push_back(seg(step * 8 + i));
            ml_strand *s = make(key, m.user, m.segments, step % 50 == 0);
            ASSERT_NE(s, nullptr);
            uint64_t length = 0;
            bool complete = false;
            ml_strand_get_mapped_length(s, &length, &complete);
            EXPECT_EQ(length, m.length());
            EXPECT_TRUE(complete);
            ml_strand_close(s);
            model[key] = m;
        } else if (op == 2) {  // replace one segment in place
            auto it = pick();
            if (it->second.length() == 0) continue;
            ml_strand *s = open_strand(it->first);
            uint64_t i = rng() % it->second.segments.size(), offset = 0;
            while (it->second.segments[i].empty()) i = (i + 1) % it->second.segments.size();
            for (uint64_t k = 0; k < i; k++) offset += it->second.segments[k].size();
            Bytes d = pattern(it->second.segments[i].size(), step + 77);
            EXPECT_OK(ml_strand_write(s, log, offset, d.data(), d.size()));
            it->second.segments[i] = d;
            ml_strand_close(s);
        } else if (op == 3) {  // append
            auto it = pick();
            ml_strand *s = open_strand(it->first);
            Bytes d = seg(step + 5);
            EXPECT_OK(ml_strand_write(s, log, it->second.length(), d.data(), d.size()));
            it->second.segments.push_back(d);
            ml_strand_close(s);
        } else if (op == 4) {  // user data, with the first segment now and then
            auto it = pick();
            ml_strand *s = open_strand(it->first);
            Bytes u = pattern(user_length, step + 11);
            Bytes f = pattern(it->second.segments[0].size(), step + 13);
            bool with_first = step % 2 == 0;
            EXPECT_OK(ml_strand_update_user_data(s, u.data(), with_first ? &f : nullptr, 0, log));
            it->second.user = u;
            if (with_first) it->second.segments[0] = f;
            ml_strand_close(s);
        } else if (op == 5) {  // replace the first segment, size may change
            auto it = pick();
            ml_strand *s = open_strand(it->first);
            Bytes u = pattern(user_length, step + 17);
            Bytes f = pattern(1 + rng() % 900, step + 19);
            EXPECT_OK(ml_strand_replace_first_data(s, it->first.data(), u.data(), f, log, true));
            EXPECT_NE(ml_strand_get_serial(s), 0u);
            it->second.user = u;
            it->second.segments[0] = f;
            // The handle knows the new layout.
            uint64_t o = f.size();
            Bytes data;
            for (size_t j = 1; j < it->second.segments.size(); j++) {
                if (it->second.segments[j].empty()) continue;
                EXPECT_OK(ml_strand_read_at(s, log, &o, &data, nullptr));
                EXPECT_EQ(data, it->second.segments[j]);
                break;
            }
            ml_strand_close(s);
        } else if (op == 6) {  // delete
            auto it = pick();
            ml_strand *s = open_strand(it->first);
            bool closed = false;
            EXPECT_OK(ml_strand_delete(s, log, &closed));
            EXPECT_TRUE(closed);
            if (!closed) ml_strand_close(s);
            Bytes gone = it->first;
            model.erase(it);
            int32_t code = 0;
            EXPECT_EQ(open_strand(gone, &code), nullptr);
            EXPECT_EQ(code, ML_STRAND_ERROR_NO_KEY);
        } else {  // read one through the handle it was opened with
            auto it = pick();
            ml_strand *s = open_strand(it->first);
            EXPECT_EQ(read_all(s), it->second.segments);
            ml_strand_close(s);
        }
        if (step % 150 == 149) {
            uint64_t size = 0;
            EXPECT_OK(ml_strand_system_flush(sys, true, log, &size));
            EXPECT_OK(ml_strand_system_verify(sys, true, false, log));
            check_model(model);
            close();
            ASSERT_EQ(open(), "");
        }
        if (step == 450 && !upgraded) {
            // A strand open across the upgrade goes stale.
            ml_strand *s = open_strand(model.begin()->first);
            uint32_t new_node = 0;
            ASSERT_OK(ml_strand_system_upgrade_user_data(sys, nullptr, nullptr, &new_node, UL + 16,
                                                         16, 16, log, "blob index", nullptr));
            EXPECT_GT(new_node, 0u);
            EXPECT_TRUE(ml_strand_is_stale(s));
            std::vector<Bytes> out;
            int32_t code = 0;
            take(ml_strand_read_all(s, log, &out, nullptr), &code);
            EXPECT_EQ(code, ML_STRAND_ERROR_STALE);
            ml_strand_close(s);
            user_length = UL + 16;
            EXPECT_EQ(ml_strand_system_get_user_data_length(sys), user_length);
            for (auto &[k, m] : model) m.user.resize(user_length, 0);
            upgraded = true;
        }
    }
    check_model(model);
    EXPECT_OK(ml_strand_system_verify(sys, false, false, log));
}

// The segment map learns as it reads; misaligned or resized writes change
// nothing.
TEST_F(StrandTest, SegmentMapEdgeCases) {
    create();
    ASSERT_EQ(open(), "");
    Bytes key = key_of(1), user = pattern(UL, 1);
    std::vector<Bytes> segs = {pattern(100, 2), pattern(300, 3), pattern(50, 4)};
    ml_strand *s = make(key, user, segs);
    ml_strand_close(s);

    s = open_strand(key);
    uint64_t length = 0;
    bool complete = true;
    ml_strand_get_mapped_length(s, &length, &complete);
    EXPECT_EQ(length, 0u);
    EXPECT_FALSE(complete);
    uint64_t o = 0;
    Bytes data;
    EXPECT_OK(ml_strand_read_at(s, log, &o, &data, nullptr));
    EXPECT_EQ(data, segs[0]);
    ml_strand_get_mapped_length(s, &length, &complete);
    EXPECT_EQ(length, 100u);
    o = 100;
    EXPECT_OK(ml_strand_read_at(s, log, &o, &data, nullptr));
    EXPECT_EQ(o, 100u);
    EXPECT_EQ(data, segs[1]);
    o = 399;
    EXPECT_OK(ml_strand_read_at(s, log, &o, nullptr, nullptr));
    EXPECT_EQ(o, 100u);

    struct {
        uint64_t offset;
        uint64_t length;
        int32_t code;
        const char *text;
    } bad[] = {
        {50, 10, ML_STRAND_ERROR_MISUSE, "Attempt to write strand data unaligned."},
        {100, 299, ML_STRAND_ERROR_MISUSE, "Attempt to write strand data with different alignment."},
        {451, 5, ML_STRAND_ERROR_HEAP, "Attempt to read past end of strand."},
    };
    for (const auto &b : bad) {
        Bytes d = pattern(b.length, 9);
        int32_t code = 0;
        std::string t = take(ml_strand_write(s, log, b.offset, d.data(), d.size()), &code);
        EXPECT_EQ(code, b.code) << b.offset;
        EXPECT_NE(t.find(b.text), std::string::npos) << t;
    }
    // Append at the end, then the old end again with another length.
    Bytes extra = pattern(70, 5);
    EXPECT_OK(ml_strand_write(s, log, 450, extra.data(), extra.size()));
    Bytes other = pattern(71, 6);
    int32_t code = 0;
    std::string t = take(ml_strand_write(s, log, 450, other.data(), other.size()), &code);
    EXPECT_EQ(code, ML_STRAND_ERROR_MISUSE);
    EXPECT_NE(t.find("different alignment"), std::string::npos);
    o = 600;
    take(ml_strand_read_at(s, log, &o, &data, nullptr), &code);
    EXPECT_EQ(code, ML_STRAND_ERROR_HEAP);
    ml_strand_close(s);

    // First segment of 100 replaced by 120: later starts move by 20.
    s = open_strand(key);
    Bytes bigger = pattern(120, 7);
    take(ml_strand_replace_first_data(s, key.data(), user.data(), bigger, log, false), &code);
    EXPECT_EQ(code, ML_STRAND_ERROR_SIZE);
    EXPECT_OK(ml_strand_replace_first_data(s, key.data(), user.data(), bigger, log, true));
    // A new entry: the key's only one, so serial 1 again.
    EXPECT_EQ(ml_strand_get_serial(s), 1u);
    o = 120;
    EXPECT_OK(ml_strand_read_at(s, log, &o, &data, nullptr));
    EXPECT_EQ(data, segs[1]);
    Bytes first_wrong = pattern(119, 8);
    take(ml_strand_update_user_data(s, nullptr, &first_wrong, 0, log), &code);
    EXPECT_EQ(code, ML_STRAND_ERROR_MISUSE);
    ml_strand_close(s);
    s = open_strand(key);
    EXPECT_EQ(read_all(s), (std::vector<Bytes>{bigger, segs[1], segs[2], extra}));

    // Delete: entry and data go, the handle is freed.
    EXPECT_EQ(sys->open_strands.load(), 1);
    bool closed = false;
    EXPECT_OK(ml_strand_delete(s, log, &closed));
    EXPECT_TRUE(closed);
    EXPECT_EQ(sys->open_strands.load(), 0);
    EXPECT_EQ(open_strand(key, &code), nullptr);
    EXPECT_EQ(code, ML_STRAND_ERROR_NO_KEY);
    EXPECT_EQ(ml_strand_system_get_initial_data_list_count(sys), 0u);

    // A strand with no segment and no entry takes no append.
    ml_strand *orphan = ml_strand_make(sys, sys->index, sys->generation.load(), key.data(), 0,
                                       user.data(), 0);
    take(ml_strand_write(orphan, log, 0, extra.data(), extra.size()), &code);
    EXPECT_EQ(code, ML_STRAND_ERROR_MISUSE);
    EXPECT_EQ(ml_strand_system_get_initial_data_list_count(sys), 0u);
    ml_strand_close(orphan);

    // A handle whose entry is gone (serial 0) never reaches another
    // strand's entry of the same key.
    ml_strand_close(make(key, user, {pattern(30, 9)}));
    orphan = ml_strand_make(sys, sys->index, sys->generation.load(), key.data(), 0, user.data(), 0);
    Bytes other_user = pattern(UL, 10);
    take(ml_strand_update_user_data(orphan, other_user.data(), nullptr, 0, log), &code);
    EXPECT_EQ(code, ML_STRAND_ERROR_MISUSE);
    closed = false;
    EXPECT_OK(ml_strand_delete(orphan, log, &closed));
    EXPECT_TRUE(closed);
    s = open_strand(key);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ml_strand_get_user_data(s), user);
    EXPECT_EQ(read_all(s), (std::vector<Bytes>{pattern(30, 9)}));
    ml_strand_close(s);
}

// A chain whose second segment links back to the first: reads and seeks
// end in 312 once the walk passes what the heap can hold.
TEST_F(StrandTest, ALoopedChainEndsIn312) {
    create();
    ASSERT_EQ(open(), "");
    Bytes key = key_of(2), user = pattern(UL, 2);
    ml_strand *s = make(key, user, {pattern(60, 1), pattern(70, 2)});
    const uint64_t first = s->map[0].address, second = s->map[1].address;
    ml_strand_close(s);
    close();
    uint8_t b[8];
    for (int i = 0; i < 8; i++) b[i] = static_cast<uint8_t>(first >> (56 - 8 * i));
    int fd = ::open(file("_data.dat").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, b, 8, static_cast<off_t>(second + 44)), 8);
    ::close(fd);
    ASSERT_EQ(open(), "");
    s = open_strand(key);
    int32_t code = 0;
    EXPECT_TRUE(read_all(s, &code).empty());
    EXPECT_EQ(code, ML_STRAND_ERROR_DATA_CORRUPT);
    ml_strand_close(s);
    s = open_strand(key);
    uint64_t o = 1u << 30;
    Bytes data;
    take(ml_strand_read_at(s, log, &o, &data, nullptr), &code);
    EXPECT_EQ(code, ML_STRAND_ERROR_DATA_CORRUPT);
    take(ml_strand_write(s, log, 1u << 30, data.data(), 0), &code);
    EXPECT_EQ(code, ML_STRAND_ERROR_DATA_CORRUPT);
    ml_strand_close(s);
}

// The whole-system queries: sizes by handle and by files, existence
// tests, the missing-heap recreation, dumps and the last root key.
TEST_F(StrandTest, SizesExistenceDumpsAndRecreation) {
    create();
    ASSERT_EQ(open(), "");
    for (uint32_t i = 0; i < 5; i++) ml_strand_close(make(key_of(i), pattern(UL, i), {pattern(300, i)}));
    uint64_t flushed = 0, size = 0, by_files = 0;
    EXPECT_OK(ml_strand_system_flush(sys, true, log, &flushed));
    EXPECT_OK(ml_strand_system_get_size(sys, &size));
    EXPECT_EQ(size, flushed);
    EXPECT_OK(ml_strand_system_get_file_size(base.c_str(), "blob", &by_files, nullptr, log));
    EXPECT_GT(by_files, 0u);
    EXPECT_EQ(ml_strand_system_get_key_width(sys), KW);
    EXPECT_EQ(ml_strand_system_get_initial_data_list_count(sys), 5u);
    Bytes last;
    EXPECT_OK(ml_strand_system_get_root_last_key(sys, log, &last));
    EXPECT_EQ(last, key_of(4));
    bplustree_statistics_t st{};
    ml_strand_system_get_statistics(sys, &st);
    EXPECT_EQ(st.depth, 1u);
    EXPECT_OK(ml_strand_system_empty_caches(sys, log));

    auto dump = [&](auto fn) {
        o_stream *out = os_create();
        rope *r = rope_create_cstr(nullptr);
        os_att_rope(out, r);
        EXPECT_OK(fn(out));
        rope *text = rope_create_cstr(nullptr);
        os_get_rope_data(out, r, text);
        std::string t(rope_cstr(text), rope_length(text));
        os_destroy(out);
        rope_destroy(r);
        rope_destroy(text);
        return t;
    };
    std::string d = dump([&](o_stream *o) { return ml_strand_system_dump(sys, log, o, true); });
    EXPECT_EQ(d.rfind("STRAND SYSTEM INDEX\n-------------------\n\n", 0), 0u) << d.substr(0, 80);
    EXPECT_NE(d.find("\nSTRAND SYSTEM DATA HEAP\n-----------------------\n\n"), std::string::npos);
    d = dump([&](o_stream *o) { return ml_strand_system_dump_free_list(sys, log, o); });
    EXPECT_EQ(d.rfind("DUMPING DATA FREE LIST\n----------------------\n\n", 0), 0u);
    d = dump([&](o_stream *o) { return ml_strand_system_print_statistics(sys, log, o); });
    EXPECT_NE(d.find("DISK HEAP STATISTICS"), std::string::npos);

    bool exists = false;
    EXPECT_OK(ml_strand_system_index_exists(base.c_str(), "blob", nullptr, log, &exists, 0));
    EXPECT_TRUE(exists);
    EXPECT_OK(ml_strand_system_data_exists(base.c_str(), "blob", nullptr, log, &exists, 0));
    EXPECT_TRUE(exists);
    uint64_t final_size = 0;
    EXPECT_OK(ml_strand_system_close(sys, log, &final_size));
    sys = nullptr;
    EXPECT_OK(ml_strand_system_get_file_size(base.c_str(), "blob", &by_files, nullptr, log));
    EXPECT_EQ(final_size, by_files);

    // A missing heap: the index goes too, an empty system opens.
    bool created = false;
    EXPECT_OK(ml_strand_system_recreate_data(base.c_str(), "blob", block, growth, 4, nullptr, log,
                                             &created, 0));
    EXPECT_FALSE(created);
    ::unlink(file("_data.dat").c_str());
    EXPECT_OK(ml_strand_system_data_exists(base.c_str(), "blob", nullptr, log, &exists, 0));
    EXPECT_FALSE(exists);
    EXPECT_OK(ml_strand_system_recreate_data(base.c_str(), "blob", block, growth, 4, nullptr, log,
                                             &created, 0));
    EXPECT_TRUE(created);
    EXPECT_EQ(logged("_data.dat was missing, recreated.").size(), 1u);
    EXPECT_TRUE(bplustree_files_absent(file("_index").c_str()));
    EXPECT_FALSE(ml_strand_system_files_absent(base.c_str(), "blob"));
}

TEST_F(StrandTest, OpenRefusesALeftoverRepairIndexAndAnotherBlockSize) {
    create();
    // A leftover repair index: the heap opens, the index does not.
    uint64_t bytes = 0;
    ASSERT_OK(bplustree_create(nullptr, nullptr, file("_index_rec").c_str(), node, KW, UL,
                               nullptr, log, &bytes));
    int32_t code = 0;
    std::string t = open(&code);
    EXPECT_EQ(code, ML_STRAND_ERROR_INDEX_CORRUPT);
    EXPECT_NE(t.find("unfinished index repair"), std::string::npos);
    EXPECT_TRUE(ml_disk_heap_is_open(sys->heap));
    EXPECT_FALSE(bplustree_is_open(sys->index));
    ml_strand *s = nullptr;
    take(ml_strand_open(sys, key_of(0).data(), log, &s), &code);
    EXPECT_EQ(code, ML_STRAND_ERROR_INDEX_NOT_OPEN);
    close();
    bplustree_delete_files(file("_index_rec").c_str());

    // Another block size: 303, the index still opens.
    block = 256;
    t = open(&code);
    EXPECT_EQ(code, ML_STRAND_ERROR_BLOCK_SIZE) << t;
    EXPECT_TRUE(bplustree_is_open(sys->index));
    close();
    block = 128;
    EXPECT_FALSE(ml_strand_system_files_absent(base.c_str(), "blob"));
}

// Writes on a heap that opened only readable are refused with 351; reads
// go on.
TEST_F(StrandTest, ReadOnlyHeapRefusesWrites) {
    create();
    ASSERT_EQ(open(), "");
    Bytes key = key_of(3), user = pattern(UL, 3);
    ml_strand_close(make(key, user, {pattern(40, 1)}));
    close();
    // Damage the current free list (the first block): the heap opens
    // readable only.
    std::string heap = file("_data.dat");
    std::string bytes = test_capture::slurp(heap);
    ASSERT_GT(bytes.size(), 124u + 100);
    bytes[124 + 60] ^= 0x40;
    test_capture::spit(heap, bytes);
    int32_t code = 0;
    std::string t = open(&code);
    ASSERT_NE(code, 0) << "damage not seen";
    ASSERT_TRUE(ml_disk_heap_is_open(sys->heap));
    ASSERT_FALSE(ml_disk_heap_is_writable(sys->heap));
    ml_strand *s = open_strand(key);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(read_all(s), (std::vector<Bytes>{pattern(40, 1)}));
    Bytes d = pattern(40, 2);
    take(ml_strand_write(s, log, 0, d.data(), d.size()), &code);
    EXPECT_EQ(code, ML_STRAND_ERROR_HEAP_NOT_OPEN);
    bool closed = false;
    take(ml_strand_delete(s, log, &closed), &code);
    EXPECT_EQ(code, ML_STRAND_ERROR_HEAP_NOT_OPEN);
    EXPECT_FALSE(closed);
    ml_strand_close(s);
    ml_disk_heap_data b{d.data(), d.size()};
    take(ml_strand_create(sys, key_of(4).data(), user.data(), &b, 1, log, &s), &code);
    EXPECT_EQ(code, ML_STRAND_ERROR_HEAP_NOT_OPEN);
    uint64_t size = 0;
    take(ml_strand_system_flush(sys, true, log, &size), &code);
    EXPECT_EQ(code, ML_STRAND_ERROR_HEAP_NOT_OPEN);
}

TEST_F(StrandTest, IteratorsAcrossChangesAndStaleness) {
    create();
    ASSERT_EQ(open(), "");
    std::map<Bytes, uint32_t> keys;
    for (uint32_t i = 0; i < 60; i++) {
        Bytes k = key_of(i * 7 % 60);
        ml_strand_close(make(k, pattern(UL, i), {pattern(10 + i, i)}));
        keys[k]++;
    }
    // A second instance of one key.
    Bytes twin = key_of(5);
    ml_strand_close(make(twin, pattern(UL, 99), {pattern(33, 99)}));

    ml_strand_iterator_t *it = nullptr;
    ASSERT_OK(ml_strand_iterator_create(&it, sys, ML_STRAND_ITERATE_ALL, 0, nullptr, log));
    ASSERT_NE(it, nullptr);
    std::vector<Bytes> seen;
    while (!ml_strand_iterator_is_at_end(it)) {
        const uint8_t *k = ml_strand_iterator_get_key(it);
        seen.emplace_back(k, k + KW);
        if (seen.size() == 10) {
            // Delete the next key in order through another path.
            auto nx = keys.upper_bound(seen.back());
            ml_strand *s = open_strand(nx->first);
            bool closed = false;
            EXPECT_OK(ml_strand_delete(s, log, &closed));
            keys.erase(nx);
        }
        EXPECT_OK(ml_strand_iterator_next(it, log));
    }
    std::vector<Bytes> expected;
    for (const auto &[k, n] : keys)
        for (uint32_t i = 0; i < n; i++) expected.push_back(k);
    expected.push_back(twin);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
    ml_strand_iterator_destroy(it);

    // One key: both instances, serials 1 and 2, each opening its own data.
    it = nullptr;
    ASSERT_OK(ml_strand_iterator_create(&it, sys, ML_STRAND_ITERATE_ONE_KEY, 0, twin.data(), log));
    std::vector<uint32_t> serials;
    std::vector<uint64_t> lengths;
    while (!ml_strand_iterator_is_at_end(it)) {
        serials.push_back(ml_strand_iterator_get_serial(it));
        ml_strand *s = nullptr;
        ASSERT_OK(ml_strand_iterator_open_strand(it, &s));
        auto d = read_all(s);
        lengths.push_back(d.empty() ? 0 : d[0].size());
        ml_strand_close(s);
        EXPECT_OK(ml_strand_iterator_next(it, log));
    }
    EXPECT_EQ(serials, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(lengths.size(), 2u);
    ml_strand_iterator_destroy(it);

    // A generation change: 371 and at end.
    it = nullptr;
    ASSERT_OK(ml_strand_iterator_create(&it, sys, ML_STRAND_ITERATE_ALL, 0, nullptr, log));
    ml_strand *held = open_strand(twin);
    EXPECT_OK(ml_strand_system_close_files(sys, log));
    EXPECT_OK(ml_strand_system_reopen_files(sys, nullptr, log));
    int32_t code = 0;
    take(ml_strand_iterator_next(it, log), &code);
    EXPECT_EQ(code, ML_STRAND_ERROR_STALE);
    EXPECT_TRUE(ml_strand_iterator_is_at_end(it));
    ml_strand *s = nullptr;
    take(ml_strand_iterator_open_strand(it, &s), &code);
    EXPECT_EQ(code, ML_STRAND_ERROR_STALE);
    ml_strand_iterator_destroy(it);
    EXPECT_TRUE(ml_strand_is_stale(held));
    std::vector<Bytes> out;
    take(ml_strand_read_all(held, log, &out, nullptr), &code);
    EXPECT_EQ(code, ML_STRAND_ERROR_STALE);
    ml_strand_close(held);
}

TEST_F(StrandTest, OrderIteratorHandsOutEveryPositionOnceOnFourThreads) {
    create();
    ASSERT_EQ(open(), "");
    const uint32_t n = 200;
    std::map<uint64_t, Bytes> first_by_address;
    for (uint32_t i = 0; i < n; i++) {
        ml_strand *s = make(key_of(i), pattern(UL, i), {pattern(20 + i % 50, i)});
        first_by_address[ml_strand_get_data_address(s)] = key_of(i);
        ml_strand_close(s);
    }
    // The same key twice: each position opens the strand at its address.
    ml_strand *dup = make(key_of(7), pattern(UL, 1000), {pattern(64, 1000)});
    first_by_address[ml_strand_get_data_address(dup)] = key_of(7);
    ml_strand_close(dup);

    ml_strand_order_iterator *oi = nullptr;
    ASSERT_OK(ml_strand_order_iterator_create(sys, log, &oi));
    ASSERT_EQ(ml_strand_order_iterator_get_count(oi), n + 1);
    // Deleted after creation: that position is skipped with a log line.
    ml_strand *victim = open_strand(key_of(3));
    uint64_t victim_address = ml_strand_get_data_address(victim);
    bool closed = false;
    EXPECT_OK(ml_strand_delete(victim, log, &closed));

    std::mutex m;
    std::vector<uint64_t> positions;
    std::vector<uint64_t> addresses;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            for (;;) {
                ml_strand *s = nullptr;
                uint64_t p = 0;
                std::string e = take(ml_strand_order_iterator_next(oi, nullptr, &s, &p));
                EXPECT_EQ(e, "");
                if (s == nullptr) break;
                std::lock_guard<std::mutex> g(m);
                positions.push_back(p);
                addresses.push_back(ml_strand_get_data_address(s));
                EXPECT_EQ(ml_strand_get_key(s), first_by_address[ml_strand_get_data_address(s)]);
                ml_strand_close(s);
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(positions.size(), n);
    std::set<uint64_t> unique(positions.begin(), positions.end());
    EXPECT_EQ(unique.size(), positions.size());
    EXPECT_EQ(ml_strand_order_iterator_done_count(oi), n + 1);
    EXPECT_EQ(oi->next_position.load(), n + 1);
    EXPECT_EQ(ml_strand_order_iterator_current_address(oi), UINT64_MAX);
    std::sort(addresses.begin(), addresses.end());
    std::vector<uint64_t> want;
    for (const auto &[a, k] : first_by_address)
        if (a != victim_address) want.push_back(a);
    EXPECT_EQ(addresses, want);
    // Positions follow the heap: ascending addresses.
    for (uint64_t p = 1; p < oi->positions.size(); p++)
        EXPECT_LE(oi->positions[p - 1].address, oi->positions[p].address);
    // Caller values by key and address.
    Bytes k9 = key_of(9);
    uint64_t a9 = 0;
    for (const auto &[a, k] : first_by_address)
        if (k == k9) a9 = a;
    EXPECT_TRUE(ml_strand_order_iterator_set_value_by_key(oi, k9.data(), a9, 42));
    uint64_t pos = 0;
    EXPECT_EQ(ml_strand_order_iterator_get_value(oi, k9.data(), a9, &pos), 42u);
    EXPECT_EQ(oi->positions[pos].address, a9);
    EXPECT_FALSE(ml_strand_order_iterator_set_value_by_key(oi, key_of(10).data(), a9, 1));
    EXPECT_EQ(ml_strand_order_iterator_get_value(oi, key_of(10).data(), a9, &pos), UINT64_MAX);
    EXPECT_EQ(pos, UINT64_MAX);
    ml_strand_order_iterator_destroy(oi);
}

class StrandRepairTest : public StrandTest {
protected:
    std::map<Bytes, std::vector<Bytes>> strands;  // key -> segments

    void populate(uint32_t n) {
        create();
        ASSERT_EQ(open(), "");
        std::mt19937 rng(7);
        for (uint32_t i = 0; i < n; i++) {
            Bytes k = key_of(i), u = pattern(UL, i);
            std::vector<Bytes> segs = {first_of(k, u, pattern(rng() % 300, i))};
            uint32_t more = rng() % 3;
            for (uint32_t j = 0; j < more; j++) segs.push_back(pattern(rng() % 2000, i * 10 + j));
            ml_strand_close(make(k, u, segs));
            strands[k] = segs;
        }
    }
    std::string repair(uint64_t max_lines, int threads, std::atomic<uint64_t> *calls = nullptr) {
        ml_strand_repair_t *r = ml_strand_repair_create(sys, nullptr, nullptr, node, KW, UL, 16, 16,
                                                        key_from_first, calls, max_lines, nullptr,
                                                        nullptr, log);
        std::string t = take(ml_strand_repair_start(r, false, log));
        if (!t.empty()) {
            ml_strand_repair_destroy(r);
            return t;
        }
        std::vector<std::thread> ts;
        for (int i = 0; i < threads; i++)
            ts.emplace_back([&] {
                bool off = false;
                while (!ml_strand_repair_step(r, 64, log, &off))
                    if (off) std::this_thread::yield();
            });
        for (auto &x : ts) x.join();
        // A last single caller runs the report states to their end.
        bool off = false;
        while (!ml_strand_repair_step(r, 64, log, &off)) {
        }
        t = take(ml_strand_repair_finish(r, log));
        ml_strand_repair_destroy(r);
        return t;
    }
    void check_all() {
        std::map<Bytes, Model> model;
        for (const auto &[k, segs] : strands) {
            Model m;
            m.user.assign(segs[0].begin() + KW, segs[0].begin() + KW + UL);
            m.segments = segs;
            model[k] = m;
        }
        check_model(model);
        EXPECT_OK(ml_strand_system_verify(sys, true, false, log));
    }
};

TEST_F(StrandRepairTest, DeletedIndexIsRebuiltFromTheHeapOnFourThreads) {
    populate(150);
    close();
    bplustree_delete_files(file("_index").c_str());
    int32_t code = 0;
    open(&code);
    EXPECT_NE(code, 0);
    EXPECT_FALSE(ml_strand_system_is_open(sys));
    EXPECT_EQ(repair(1000, 4), "");
    EXPECT_TRUE(ml_strand_system_is_open(sys));
    EXPECT_TRUE(bplustree_files_absent(file("_index_rec").c_str()));
    check_all();
    EXPECT_EQ(logged("repair report incomplete. Original keys (partial) 0, Recovered keys 150.").size(), 1u);
    EXPECT_EQ(logged("0 key(s) were not recovered, 0 key(s) were added.").size(), 1u);
    close();
    ASSERT_EQ(open(), "");
    check_all();
}

// A wiped heap header and free list: the open reports the heap's error,
// the repair rebuilds the heap and finds every strand again.
TEST_F(StrandRepairTest, WipedHeapHeaderIsRebuilt) {
    populate(60);
    close();
    std::string heap = test_capture::slurp(file("_data.dat"));
    std::fill(heap.begin(), heap.begin() + 124 + block, '\0');
    test_capture::spit(file("_data.dat"), heap);
    int32_t code = 0;
    open(&code);
    EXPECT_EQ(code, ML_STRAND_ERROR_HEAP);
    EXPECT_TRUE(bplustree_is_open(sys->index));
    EXPECT_EQ(repair(100, 3), "");
    check_all();
    EXPECT_EQ(logged("repair report complete. Original keys 60, Recovered keys 60.").size(), 1u);
    EXPECT_EQ(logged("0 key(s) were not recovered, 0 key(s) were added.").size(), 1u);
}

TEST_F(StrandRepairTest, ReportCountsLostKeysWithALineCap) {
    populate(30);
    // Five strands whose first segment the callback will not read.
    for (uint32_t i = 100; i < 105; i++) ml_strand_close(make(key_of(i), pattern(UL, i), {pattern(10, i)}));
    std::atomic<uint64_t> calls{0};
    EXPECT_EQ(repair(2, 2, &calls), "");
    EXPECT_EQ(calls.load(), 35u);
    EXPECT_EQ(logged("repair failed to recover key").size(), 2u);
    EXPECT_EQ(logged("Number of indexes reported exceeds allowed maximum.").size(), 1u);
    EXPECT_EQ(logged("repair report complete. Original keys 35, Recovered keys 30.").size(), 1u);
    EXPECT_EQ(logged("5 key(s) were not recovered, 0 key(s) were added.").size(), 1u);
    check_all();
    // Their data became free space.
    EXPECT_EQ(ml_strand_system_get_initial_data_list_count(sys), 30u);
}

TEST_F(StrandRepairTest, RepairOfAnEmptyHeapReportsEveryOldKey) {
    create();
    ASSERT_EQ(open(), "");
    for (uint32_t i = 0; i < 4; i++) ml_strand_close(make(key_of(i), pattern(UL, i), {pattern(5, i)}));
    EXPECT_EQ(repair(10, 1), "");
    EXPECT_EQ(logged("repair report complete. Original keys 4, Recovered keys 0.").size(), 1u);
    EXPECT_EQ(logged("repair failed to recover key").size(), 4u);
    uint64_t count = 1;
    EXPECT_OK(ml_strand_system_count_keys(sys, log, &count));
    EXPECT_EQ(count, 0u);
}

// During a repair the system serves reads from both indexes; an interrupted
// repair leaves the "_index_rec" files and the next open says 211.
TEST_F(StrandRepairTest, IteratorsDuringARepairAndAnInterruptedOne) {
    populate(20);
    ml_strand_repair_t *r = ml_strand_repair_create(sys, nullptr, nullptr, node, KW, UL, 16, 16,
                                                    key_from_first, nullptr, 100, nullptr, nullptr, log);
    ASSERT_OK(ml_strand_repair_start(r, false, log));
    // Scan half.
    bool off = false;
    ml_strand_repair_step(r, 8, log, &off);
    ml_strand_iterator_t *it = nullptr;
    ASSERT_OK(ml_strand_iterator_create(&it, sys, ML_STRAND_ITERATE_ALL, 0, nullptr, log));
    uint64_t n = 0;
    while (it != nullptr && !ml_strand_iterator_is_at_end(it)) {
        n++;
        EXPECT_OK(ml_strand_iterator_next(it, log));
    }
    ml_strand_iterator_destroy(it);
    // The recovered entries so far, then all the old ones.
    uint64_t recovered = 0;
    EXPECT_OK(bplustree_count_elements(sys->index, log, &recovered));
    EXPECT_EQ(n, recovered + 20);
    while (!ml_strand_repair_step(r, 64, log, &off)) {
    }
    EXPECT_OK(ml_strand_repair_finish(r, log));
    ml_strand_repair_destroy(r);
    check_all();
    close();

    // A repair killed before its finish.
    pid_t pid = fork();
    if (pid == 0) {
        ml_strand_system *s = nullptr;
        ml_error_stack *e = ml_strand_system_open(&s, base.c_str(), nullptr, "blob", KW, "blob", 16,
                                                  16, block, growth, 4, nullptr, nullptr, nullptr);
        if (e != nullptr) _exit(3);
        ml_strand_repair_t *k = ml_strand_repair_create(s, nullptr, nullptr, node, KW, UL, 16, 16,
                                                        key_from_first, nullptr, 1, nullptr,
                                                        nullptr, nullptr);
        if (ml_strand_repair_start(k, false, nullptr) != nullptr) _exit(4);
        bool b = false;
        ml_strand_repair_step(k, 4, nullptr, &b);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    int32_t code = 0;
    open(&code);
    EXPECT_NE(code, 0);
    EXPECT_EQ(repair(100, 2), "");
    check_all();
}

// Flipped bytes anywhere in the heap or the index end in errors with the
// codes of the layers, never in an assertion.
TEST_F(StrandRepairTest, FlippedBytesEndInErrors) {
    populate(40);
    close();
    const std::vector<std::string> names = {"_data.dat", "_index.dat"};
    std::map<std::string, std::string> pristine;
    for (const auto &n : names) pristine[n] = test_capture::slurp(file(n.c_str()));
    std::mt19937 rng(5);
    const std::set<int32_t> allowed = {0,
                                       ML_STRAND_ERROR_INDEX_CORRUPT,
                                       ML_STRAND_ERROR_HEAP,
                                       ML_STRAND_ERROR_DATA_CORRUPT,
                                       ML_STRAND_ERROR_HEAP_READ,
                                       ML_STRAND_ERROR_BLOCK_SIZE,
                                       ML_STRAND_ERROR_INDEX_NOT_OPEN,
                                       ML_STRAND_ERROR_HEAP_NOT_OPEN,
                                       ML_STRAND_ERROR_NO_KEY,
                                       BPLUSTREE_ERROR_TOO_NEW,
                                       BPLUSTREE_ERROR_TOO_OLD,
                                       BPLUSTREE_ERROR_KEY_WIDTH,
                                       BPLUSTREE_ERROR_READ,
                                       ML_DISK_HEAP_ERROR_CORRUPT,
                                       ML_DISK_HEAP_ERROR_DATA_CORRUPT};
    for (int round = 0; round < 60; round++) {
        const std::string &n = names[round % 2];
        std::string b = pristine[n];
        size_t at = round < 4 ? static_cast<size_t>(round / 2) * 60 + 10 : rng() % b.size();
        b[at] = static_cast<char>(b[at] ^ (1 << (rng() % 8)));
        for (const auto &m : names) test_capture::spit(file(m.c_str()), m == n ? b : pristine[m]);
        int32_t code = 0;
        open(&code);
        EXPECT_TRUE(allowed.count(code)) << n << " at " << at << " code " << code;
        take(ml_strand_system_verify(sys, true, false, log), &code);
        EXPECT_TRUE(allowed.count(code)) << n << " at " << at << " verify " << code;
        for (const auto &[k, segs] : strands) {
            ml_strand *s = open_strand(k, &code);
            EXPECT_TRUE(allowed.count(code)) << n << " at " << at << " open " << code;
            if (s == nullptr) continue;
            read_all(s, &code);
            EXPECT_TRUE(allowed.count(code)) << n << " at " << at << " read " << code;
            ml_strand_close(s);
        }
        close();
        ASSERT_TRUE(test_capture::reports().empty()) << n << " at " << at << ": "
                                                     << test_capture::reports()[0];
    }
}


// Crash test: a forked child runs strand operations and stops dead before
// its Nth write or sync of the heap file or of the index's files. The parent reopens, repairs when
// the open reports an error (as an owner must), and finds every strand
// whose operation returned intact and the interrupted one old or new (a
// create, a delete or a first-data replacement may also leave it absent);
// verify passes.
namespace crash {

struct op {
    uint32_t kind;  // 0 create, 1 append, 2 overwrite, 3 replace first, 4 delete
    uint32_t key;
    uint32_t index;
    uint32_t seed;
    uint32_t length;
    uint32_t count;
};
using model = std::map<uint32_t, std::vector<Bytes>>;

Bytes segment(uint32_t key, uint32_t seed, uint32_t length, bool first) {
    Bytes payload = pattern(length, seed);
    if (!first) return payload;
    return first_of(key_of(key), pattern(UL, seed + 1), payload);
}

// The same plan for the child and the parent: depends only on the step
// and the model.
op plan(std::mt19937 &rng, const model &m, uint32_t next_key) {
    op o{};
    o.seed = static_cast<uint32_t>(rng());
    o.length = 1 + rng() % (rng() % 5 == 0 ? 3000 : 400);
    uint32_t r = rng() % 100;
    if (m.size() < 3 || r < 30) {
        o.kind = 0;
        o.key = next_key;
        o.count = 1 + rng() % 3;
        return o;
    }
    auto it = m.begin();
    std::advance(it, rng() % m.size());
    o.key = it->first;
    o.kind = r < 50 ? 1 : r < 70 ? 2 : r < 85 ? 3 : 4;
    o.index = static_cast<uint32_t>(rng() % it->second.size());
    return o;
}

void apply_op(model &m, const op &o) {
    switch (o.kind) {
    case 0:
        m[o.key].clear();
        for (uint32_t i = 0; i < o.count; i++)
            m[o.key].push_back(segment(o.key, o.seed + i * 7, o.length, i == 0));
        break;
    case 1: m[o.key].push_back(segment(o.key, o.seed, o.length, false)); break;
    case 2: {
        Bytes &t = m[o.key][o.index];
        t = o.index == 0 ? segment(o.key, o.seed, static_cast<uint32_t>(t.size() - KW - UL), true)
                         : pattern(t.size(), o.seed);
        break;
    }
    case 3: m[o.key][0] = segment(o.key, o.seed, o.length, true); break;
    default: m.erase(o.key);
    }
}

uint64_t calls = 0;
uint64_t stop_at = 0;
int fd_out = -1;
void hook(char) {
    if (++calls == stop_at) _exit(0);
}
int index_hook(const char *, const char *) {
    if (++calls == stop_at) _exit(0);
    return 0;
}
void send(uint64_t v) {
    if (write(fd_out, &v, sizeof v) != sizeof v) _exit(3);
}

constexpr uint32_t STEPS = 60;

ml_strand_system *open_at(const std::string &base, ml_error_stack **e) {
    ml_strand_system *s = nullptr;
    *e = ml_strand_system_open(&s, base.c_str(), nullptr, "blob", KW, "blob", 16, 16, 128, 64, 4,
                               nullptr, nullptr, nullptr);
    return s;
}

// Child: sends each finished step's number, then the hook calls made.
void run_child(const std::string &base) {
    ml_error_stack *e = nullptr;
    ml_strand_system *s = open_at(base, &e);
    if (e != nullptr) _exit(2);
    std::mt19937 rng(777);
    model m;
    uint32_t next_key = 0;
    for (uint32_t step = 0; step < STEPS; step++) {
        op o = plan(rng, m, next_key);
        if (o.kind == 0) next_key++;
        model after = m;
        apply_op(after, o);
        const Bytes key = key_of(o.key);
        ml_strand *st = nullptr;
        if (o.kind == 0) {
            std::vector<ml_disk_heap_data> blocks;
            for (const auto &g : after[o.key]) blocks.push_back({g.data(), g.size()});
            const Bytes &f = after[o.key][0];
            e = ml_strand_create(s, key.data(), f.data() + KW, blocks.data(), blocks.size(),
                                 nullptr, &st);
        } else {
            e = ml_strand_open(s, key.data(), nullptr, &st);
            uint64_t offset = 0;
            for (uint32_t i = 0; i < o.index; i++) offset += m[o.key][i].size();
            if (e == nullptr && o.kind == 1) {
                uint64_t end = 0;
                for (const auto &g : m[o.key]) end += g.size();
                const Bytes &d = after[o.key].back();
                e = ml_strand_write(st, nullptr, end, d.data(), d.size());
            } else if (e == nullptr && o.kind == 2) {
                const Bytes &d = after[o.key][o.index];
                e = ml_strand_write(st, nullptr, offset, d.data(), d.size());
            } else if (e == nullptr && o.kind == 3) {
                const Bytes &f = after[o.key][0];
                e = ml_strand_replace_first_data(st, key.data(), f.data() + KW, f, nullptr, true);
            } else if (e == nullptr && o.kind == 4) {
                bool closed = false;
                e = ml_strand_delete(st, nullptr, &closed);
                if (closed) st = nullptr;
            }
        }
        if (st != nullptr) ml_strand_close(st);
        if (e != nullptr) _exit(4);
        m = after;
        send(step);
    }
    uint64_t size = 0;
    if (ml_strand_system_close(s, nullptr, &size) != nullptr) _exit(5);
    send(1000000 + calls);
    _exit(0);
}

}  // namespace crash

TEST_F(StrandRepairTest, KilledAtHeapAndIndexWritesAndSyncs) {
    auto run = [&](const std::string &b, uint64_t stop, std::vector<uint64_t> *out) {
        std::filesystem::create_directories(b);
        uint64_t size = 0;
        ASSERT_OK(ml_strand_system_create(b.c_str(), nullptr, nullptr, "blob", KW, UL, node, 128,
                                          64, 4, nullptr, nullptr, nullptr, &size));
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        pid_t pid = fork();
        if (pid == 0) {
            ::close(p[0]);
            crash::fd_out = p[1];
            crash::calls = 0;
            crash::stop_at = stop;
            ml_disk_heap_io_hook = crash::hook;
            ml_array_file_set_fault(crash::index_hook);
            crash::run_child(b);
        }
        ::close(p[1]);
        uint64_t v;
        while (read(p[0], &v, sizeof v) == sizeof v) out->push_back(v);
        ::close(p[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
    };
    std::vector<uint64_t> full;
    run(tmp.dir + "/full/", 0, &full);
    ASSERT_EQ(full.size(), crash::STEPS + 1);
    const uint64_t total = full.back() - 1000000;
    ASSERT_GT(total, 100u);
    int repairs = 0;
    for (uint64_t stop = 1; stop <= total; stop += total / 19 + 1) {
        const std::string b = tmp.dir + "/run" + std::to_string(stop) + "/";
        std::vector<uint64_t> got;
        run(b, stop, &got);
        const uint64_t finished = got.size();
        ASSERT_LE(finished, crash::STEPS);
        // The models before and after the interrupted step.
        std::mt19937 rng(777);
        crash::model before;
        uint32_t next_key = 0;
        crash::op o{};
        for (uint64_t i = 0; i <= finished && i < crash::STEPS; i++) {
            o = crash::plan(rng, before, next_key);
            if (o.kind == 0) next_key++;
            if (i < finished) crash::apply_op(before, o);
        }
        crash::model after = before;
        crash::apply_op(after, o);

        ml_error_stack *e = nullptr;
        sys = crash::open_at(b, &e);
        base = b;
        // An owner repairs when the open reports an error; every third run
        // repairs anyway, which must give back the same strands.
        if (e != nullptr || stop % 3 == 1) {
            if (e != nullptr) ml_error_stack_destroy(e);
            repairs++;
            ASSERT_EQ(repair(100, 2), "") << "stop " << stop;
        }
        std::set<uint32_t> keys;
        for (const auto &[k, v] : before) keys.insert(k);
        for (const auto &[k, v] : after) keys.insert(k);
        for (uint32_t k : keys) {
            int32_t code = 0;
            ml_strand *st = open_strand(key_of(k), &code);
            std::vector<Bytes> now;
            if (st != nullptr) {
                now = read_all(st, &code);
                EXPECT_EQ(code, 0) << "stop " << stop << " key " << k;
                ml_strand_close(st);
            }
            const bool touched = k == o.key;
            const bool was = before.count(k) != 0, will = after.count(k) != 0;
            bool ok = (st == nullptr && !was) || (was && now == before.at(k));
            if (touched) {
                ok = ok || (st == nullptr && !will) || (will && now == after.at(k));
                // A create, a delete or a first-data replacement cut short
                // may leave the strand absent.
                ok = ok || (st == nullptr && (o.kind == 0 || o.kind == 3 || o.kind == 4));
            }
            EXPECT_TRUE(ok) << "stop " << stop << " key " << k << " kind " << o.kind
                            << " touched " << touched << " present " << (st != nullptr);
        }
        uint64_t count = 0;
        EXPECT_OK(ml_strand_system_count_keys(sys, log, &count));
        EXPECT_LE(count, keys.size());
        EXPECT_OK(ml_strand_system_verify(sys, true, false, log));
        close();
    }
    EXPECT_GT(repairs, 0);
}

}  // namespace
