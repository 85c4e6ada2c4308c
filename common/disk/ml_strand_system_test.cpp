// Strand system: random strand operations against a model (with upgrade,
// reopen and verify), the segment-map edge cases, iterators across changes
// and the order iterator on four threads, an index write failing after its
// journal sync, power cuts in a first-data replacement, in a flush and in
// a close without one (each with its heap sync failing too, cut through
// the close), a failed journal sync, a failed heap write and a failed
// relink followed by a process end, each write and sync of a workload
// failing in turn with kills after it (the fence over the system's files), repairs after losing the index, the
// report's counts and line cap, a report cut short, the two first data
// lists an interrupted change leaves, flipped bytes ending in errors, and a
// child killed at every write, sync, truncation, rename and removal of its
// files.
//
// GCC 12 at -O3 reports a false out-of-bounds memcmp bound inside the
// standard library's comparison of byte vectors; silence it for this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
#include "common/disk/ml_strand_system.h"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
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
#include "common/runtime/ml_failure_point.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_failure_points.h"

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
    // A fenced system: a change is refused and the close answers the
    // first failure (named by part of its text); then opened again.
    void reopen_fenced(const std::string &named) {
        uint64_t size = 0;
        std::string t = take(ml_strand_system_flush(sys, false, log, &size));
        EXPECT_NE(t.find(named), std::string::npos) << "flush: " << t;
        t = take(ml_strand_system_close(sys, log, &size));
        EXPECT_NE(t.find(named), std::string::npos) << "close: " << t;
        sys = nullptr;
        ASSERT_EQ(open(), "");
    }
    // Waits for a child that worked on the system (and must exit 0)
    // without closing it, then opens it again.
    void reopen_after(pid_t pid) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        ASSERT_EQ(WEXITSTATUS(status), 0);
        sys = nullptr;  // the child's handle
        ASSERT_EQ(open(), "");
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
    ml_error_stack_drop(bplustree_delete_files(file("_index_rec").c_str()));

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
// An index write that fails after its journal sync is a committed change:
// the B+ tree says done (with a Warning); the failed write fences the
// system's files, which take no change until they are opened again (the
// reopen replays the journal). Through the strand layer: a create leaves
// one instance of its key, a replacement leaves the strand on its new
// serial, a delete takes the entry out (its chain, which the fence keeps
// from being freed, stays until a repair); the same after each reopen.
namespace {
int g_after_journal_sync = 0;  // 1 armed, 2 journal synced, 3 failed once
int fail_after_journal_sync(const char *op, const char *path) {
    const bool journal = strstr(path, "_journal") != nullptr;
    if (g_after_journal_sync == 1 && journal && strcmp(op, "sync") == 0) g_after_journal_sync = 2;
    if (g_after_journal_sync == 2 && !journal && strcmp(op, "write") == 0) {
        g_after_journal_sync = 3;
        return EIO;
    }
    return 0;
}
}  // namespace

TEST_F(StrandTest, AnIndexWriteFailingAfterItsJournalSyncIsDone) {
    create();
    ASSERT_EQ(open(), "");
    const Bytes k = key_of(7), u = pattern(UL, 1);
    ml_strand_close(make(key_of(1), u, {pattern(40, 2)}));
    auto instances = [&](const Bytes &key) {
        uint64_t n = 0;
        ml_strand_iterator_t *it = nullptr;
        EXPECT_OK(ml_strand_iterator_create(&it, sys, ML_STRAND_ITERATE_ONE_KEY, 0, key.data(), log));
        while (it != nullptr && !ml_strand_iterator_is_at_end(it)) {
            n++;
            EXPECT_OK(ml_strand_iterator_next(it, log));
        }
        if (it != nullptr) ml_strand_iterator_destroy(it);
        return n;
    };
    auto lookup_serial = [&](const Bytes &key) {
        ml_strand *st = open_strand(key);
        uint32_t serial = st != nullptr ? ml_strand_get_serial(st) : 0;
        if (st != nullptr) ml_strand_close(st);
        return serial;
    };
    auto arm = [] {
        g_after_journal_sync = 1;
        ml_array_file_set_fault(fail_after_journal_sync);
    };
    auto disarm = [&] {
        ml_array_file_set_fault(nullptr);
        EXPECT_EQ(g_after_journal_sync, 3);  // the fault was met
    };
    const size_t warned = logged("committed in the journal but not yet wholly in place").size();
    // Create.
    arm();
    ml_strand *st = make(k, u, {pattern(100, 3), pattern(200, 4)});
    disarm();
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(instances(k), 1u);
    EXPECT_EQ(ml_strand_get_serial(st), lookup_serial(k));
    ml_strand_close(st);
    EXPECT_GT(logged("committed in the journal but not yet wholly in place").size(), warned);
    reopen_fenced("pwrite of");
    EXPECT_EQ(instances(k), 1u);
    // Replace the first segment.
    st = open_strand(k);
    Bytes f = pattern(150, 5);
    arm();
    EXPECT_OK(ml_strand_replace_first_data(st, k.data(), u.data(), f, log, true));
    disarm();
    EXPECT_EQ(ml_strand_get_serial(st), lookup_serial(k));
    EXPECT_EQ(read_all(st), (std::vector<Bytes>{f, pattern(200, 4)}));
    ml_strand_close(st);
    EXPECT_EQ(instances(k), 1u);
    reopen_fenced("pwrite of");
    st = open_strand(k);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(read_all(st), (std::vector<Bytes>{f, pattern(200, 4)}));
    ml_strand_close(st);
    // Delete: the entry goes; freeing the chain is refused.
    const uint64_t lists = ml_strand_system_get_initial_data_list_count(sys);
    st = open_strand(k);
    bool closed = false;
    arm();
    const std::string deleted = take(ml_strand_delete(st, log, &closed));
    disarm();
    EXPECT_NE(deleted.find("pwrite of"), std::string::npos) << deleted;
    if (!closed) ml_strand_close(st);
    EXPECT_EQ(instances(k), 0u);
    EXPECT_EQ(ml_strand_system_get_initial_data_list_count(sys), lists);
    reopen_fenced("pwrite of");
    EXPECT_EQ(instances(k), 0u);
    EXPECT_EQ(instances(key_of(1)), 1u);
    EXPECT_EQ(ml_strand_system_get_initial_data_list_count(sys), lists);
}

namespace {
// A heap sync made to fail: the heap's descriptor points at a pipe for the
// call (fdatasync answers EINVAL) and is put back after it.
int g_heap_fd = -1, g_heap_fd_saved = -1, g_pipe[2] = {-1, -1};
bool g_fail_heap_sync = false;
void put_heap_back();
void swap_heap_at_sync(char kind) {
    put_heap_back();  // the failing call is over
    if (kind != 's' || !g_fail_heap_sync) return;
    g_fail_heap_sync = false;
    g_heap_fd_saved = dup(g_heap_fd);
    if (pipe(g_pipe) == 0) dup2(g_pipe[1], g_heap_fd);
}
void put_heap_back() {
    if (g_heap_fd_saved < 0) return;
    dup2(g_heap_fd_saved, g_heap_fd);
    close(g_heap_fd_saved);
    close(g_pipe[0]);
    close(g_pipe[1]);
    g_heap_fd_saved = -1;
}
}  // namespace

// Power cuts (disk_test::CallRecording: what was synced, each page written
// since as any of its versions) after each write and sync of a change of a
// strand and of the close after it: every cut opens without an error and
// reads the strand as one of the states the change may leave, and once the
// change returned, as after it. The changes: a first-data replacement that
// changes the key (its new list synced before the index names it); a
// segment appended and the user data changed with the index change
// deferred, then a flush (the heap synced before the index is written, so
// that the user data never gets ahead of the chain); the same with the
// flush's heap sync failing (a failed sync makes nothing durable, and the
// files then take no change until they are opened again: the close writes
// nothing and the index's change is never written); the same closed without a flush (the
// close's index write, the first of the session, journals a clean header
// over a clean index); and that close with its heap sync failing (the
// index is closed without writing the change).
TEST_F(StrandTest, PowerCutsInAReplacementAFlushAndACloseLeaveEveryStrandOldOrNew) {
    struct Strand {
        Bytes key, user;
        std::vector<Bytes> segments;
        bool operator==(const Strand &o) const { return key == o.key && user == o.user && segments == o.segments; }
    };
    using Reading = std::vector<Strand>;  // the strands of the keys looked at that are there
    const Bytes k1 = key_of(1), k2 = key_of(2);
    const Bytes u1 = pattern(UL, 31), u2 = pattern(UL, 32);
    const Bytes s0 = pattern(700, 41), s1 = pattern(300, 42), s2 = pattern(500, 43), r0 = pattern(900, 44);
    const Strand before{k1, u1, {s0, s1}}, replaced{k2, u2, {r0, s1}}, appended{k1, u1, {s0, s1, s2}},
        changed{k1, u2, {s0, s1, s2}};
    enum Kind { REPLACE, APPEND_AND_FLUSH, FLUSH_FAILS, APPEND_AND_CLOSE, CLOSE_SYNC_FAILS };
    struct Case {
        const char *what;
        Kind kind;
        std::vector<Bytes> keys;
        std::vector<Reading> possible;  // until the change returned; the last one after
    };
    const Case cases[] = {
        {"a first-data replacement", REPLACE, {k1, k2}, {{before}, {replaced}}},
        {"an append and a deferred user-data change, flushed", APPEND_AND_FLUSH, {k1},
         {{before}, {appended}, {changed}}},
        {"the same, the flush's heap sync failing", FLUSH_FAILS, {k1}, {{before}, {appended}}},
        {"an append and a deferred user-data change, closed without a flush", APPEND_AND_CLOSE, {k1},
         {{before}, {appended}, {changed}}},
        {"the same, the close's heap sync failing", CLOSE_SYNC_FAILS, {k1}, {{before}, {appended}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        disk_test::TempDir memory(true);
        base = memory.dir + "/";
        create();
        ASSERT_EQ(open(), "");
        ml_strand_close(make(before.key, before.user, before.segments, true));
        close();
        disk_test::CallRecording rec(memory.dir);
        ASSERT_EQ(open(), "");
        ml_strand *st = open_strand(k1);
        ASSERT_NE(st, nullptr);
        if (c.kind == REPLACE) {
            EXPECT_OK(ml_strand_replace_first_data(st, replaced.key.data(), replaced.user.data(), r0, log, true));
        } else {
            EXPECT_OK(ml_strand_write(st, log, s0.size() + s1.size(), s2.data(), s2.size()));
            EXPECT_OK(ml_strand_update_user_data(st, u2.data(), nullptr, 1, log));
        }
        ml_strand_close(st);
        // The failed sync made nothing durable: it leaves the recording.
        auto drop_failed_sync = [&](uint64_t from) {
            bool dropped = false;
            for (size_t i = from; i < rec.calls.size() && !dropped; i++) {
                dropped = rec.calls[i].sync && rec.calls[i].path == file("_data.dat");
                if (dropped) rec.calls.erase(rec.calls.begin() + static_cast<long>(i));
            }
            EXPECT_TRUE(dropped);
        };
        g_heap_fd = sys->heap->fd;
        if (c.kind == APPEND_AND_FLUSH || c.kind == FLUSH_FAILS) {
            const uint64_t at = rec.mark();
            g_fail_heap_sync = c.kind == FLUSH_FAILS;
            ml_disk_heap_io_hook = swap_heap_at_sync;
            uint64_t size = 0;
            const std::string flush = take(ml_strand_system_flush(sys, true, log, &size));
            ml_disk_heap_io_hook = nullptr;
            put_heap_back();
            if (c.kind == FLUSH_FAILS) {
                EXPECT_NE(flush, "");
                drop_failed_sync(at);
            } else {
                EXPECT_EQ(flush, "");
            }
        }
        const uint64_t at = rec.mark();
        g_fail_heap_sync = c.kind == CLOSE_SYNC_FAILS;
        ml_disk_heap_io_hook = swap_heap_at_sync;
        uint64_t size = 0;
        const std::string closed = take(ml_strand_system_close(sys, log, &size));
        ml_disk_heap_io_hook = nullptr;
        put_heap_back();
        sys = nullptr;
        // Once the change returned (the flush, or the close when it is the
        // change's only write), the cut reads it.
        uint64_t returned = UINT64_MAX;
        if (c.kind == CLOSE_SYNC_FAILS) {
            EXPECT_NE(closed.find("without its last write"), std::string::npos) << closed;
            drop_failed_sync(at);
        } else if (c.kind == FLUSH_FAILS) {
            // Fenced by the failed sync: the close writes nothing and
            // answers it; the index's change is never written.
            EXPECT_NE(closed.find("fdatasync of"), std::string::npos) << closed;
        } else {
            EXPECT_EQ(closed, "");
            returned = c.kind == REPLACE || c.kind == APPEND_AND_FLUSH ? at : rec.mark();
        }
        rec.stop();
        ASSERT_FALSE(HasFailure());
        ASSERT_TRUE(rec.unsupported.empty()) << rec.unsupported.front();
        // The strands of the keys, or what fails.
        auto read = [&](Reading *out) {
            for (const Bytes &key : c.keys) {
                int32_t code = 0;
                ml_strand *s = open_strand(key, &code);
                if (s == nullptr) {
                    if (code == ML_STRAND_ERROR_NO_KEY) continue;
                    return "open " + std::to_string(code);
                }
                Strand got{key, ml_strand_get_user_data(s), read_all(s, &code)};
                ml_strand_close(s);
                if (code != 0) return "read " + std::to_string(code);
                out->push_back(got);
            }
            return std::string();
        };
        auto text = [&](const Reading &r) {
            std::string t;
            for (const Strand &s : r) {
                t += " key " + std::to_string(s.key[1]) + " user " + std::to_string(s.user[0]) + " segments";
                for (const Bytes &b : s.segments) t += " " + std::to_string(b.size());
            }
            return t.empty() ? std::string(" none") : t;
        };
        for (uint64_t cut = 0; cut <= rec.calls.size(); cut++) {
            const std::string where = "cut after call " + std::to_string(cut) + " (" +
                                      (cut == 0 ? std::string("none") : rec.name(cut - 1)) + ")";
            const std::vector<disk_test::CallRecording::Image> images = rec.cut_images(cut, 16);
            for (size_t i = 0; i < images.size(); i++) {
                SCOPED_TRACE(where + " image " + std::to_string(i));
                disk_test::write_image(images[i]);
                ASSERT_EQ(open(), "");
                Reading got;
                const std::string failed = read(&got);
                EXPECT_EQ(failed, "");
                if (failed.empty()) {
                    const bool done = cut >= returned;
                    bool ok = got == c.possible.back();
                    for (size_t k = 0; !done && k < c.possible.size(); k++) ok = ok || got == c.possible[k];
                    EXPECT_TRUE(ok) << "reads" << text(got) << (done ? " after the change returned" : "");
                }
                close();
                if (HasFailure()) return;
            }
        }
    }
}

// A failed journal write leaves its outcome unknown: a failed sync may
// leave the whole batch in the journal for a reopen to replay. A first
// segment's switch whose journal sync fails, in a child that then ends
// without a close: the failed file takes no write until the system is
// opened again, so the journal is not voided: the new first list is kept
// (the index is unsettled, and the heap refuses every change) and every
// change is refused, however the journal's calls fare after it; the
// reopen reads the strand whole, old or switched (never a freed list the
// journal names).
namespace {
int g_journal_fault = 0;  // 1: fail the next journal sync; 2: every journal sync
int fail_journal(const char *op, const char *path) {
    if (strstr(path, "_journal") == nullptr) return 0;
    if (g_journal_fault == 1 && strcmp(op, "sync") == 0) {
        g_journal_fault = 0;
        return EIO;
    }
    if (g_journal_fault == 2 && strcmp(op, "sync") == 0) return EIO;
    return 0;
}
}  // namespace

TEST_F(StrandTest, AFailedJournalSyncThenAnEndLeavesTheStrandWhole) {
    const Bytes k = key_of(9), u = pattern(UL, 9);
    const Bytes a = pattern(100, 1), b = pattern(200, 2), b2 = pattern(200, 4);
    struct Case {
        const char *name;
        bool replace;  // ml_strand_replace_first_data, else ml_strand_write at 0
        int fault;
        bool heal;  // the journal's syncs work again before the end
    };
    for (const Case &c : {Case{"write, one sync failing", false, 1, false},
                          Case{"replace, one sync failing", true, 1, false},
                          Case{"write, every sync failing", false, 2, false},
                          Case{"replace, every sync failing", true, 2, false},
                          Case{"replace, the syncs working again", true, 2, true}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(tmp.dir);
        std::filesystem::create_directories(tmp.dir);
        create();
        ASSERT_EQ(open(), "");
        ml_strand_close(make(k, u, {a, b}, true));
        close();
        const Bytes a2 = pattern(c.replace ? 150 : 100, 3);
        pid_t pid = fork();
        if (pid == 0) {
            if (!open().empty()) _exit(2);
            ml_strand *st = nullptr;
            if (ml_strand_open(sys, k.data(), nullptr, &st) != nullptr) _exit(3);
            g_journal_fault = c.fault;
            ml_array_file_set_fault(fail_journal);
            ml_error_stack *e = c.replace ? ml_strand_replace_first_data(st, k.data(), u.data(), a2,
                                                                         nullptr, true)
                                          : ml_strand_write(st, nullptr, 0, a2.data(), a2.size());
            if (e == nullptr) _exit(4);
            ml_error_stack_destroy(e);
            // The second segment: refused while the switch may be done.
            int32_t code = 0;
            std::string t = take(ml_strand_write(st, nullptr, a.size(), b2.data(), b2.size()), &code);
            if (code != ML_STRAND_ERROR_HEAP_WRITE ||
                t.find("takes no change until it is opened again: fdatasync of") == std::string::npos)
                _exit(6);
            ml_array_file_set_fault(nullptr);
            if (c.heal && take(ml_strand_write(st, nullptr, a.size(), b2.data(), b2.size())).empty())
                _exit(7);
            _exit(0);
        }
        ASSERT_NO_FATAL_FAILURE(reopen_after(pid));
        ml_strand *st = open_strand(k);
        ASSERT_NE(st, nullptr);
        const std::vector<Bytes> got = read_all(st);
        EXPECT_TRUE(got == (std::vector<Bytes>{a, b}) || got == (std::vector<Bytes>{a2, b}))
            << got.size();
        EXPECT_OK(ml_strand_system_verify(sys, true, false, log));
        ml_strand_close(st);
        close();
    }
}

// Heap writes that fail, through the heap's failure point: a failed write
// fences the system (the next flush is refused naming it and makes no
// sync: none would prove what the failed write left); a relink cut
// short is not written back (the heap takes no write after a failed one):
// every change is refused until a reopen, which reads the chain through
// the old segment or the new one.
namespace {
int g_heap_syncs = 0;
int g_arm_after_sync = 0;  // armed: the first heap write after a sync fails
bool g_undo_fails = false;
void heap_io(char kind) {
    if (kind == 's') {
        g_heap_syncs++;
        if (g_arm_after_sync == 1) g_arm_after_sync = 2;
    }
    if (kind == 'w' && g_arm_after_sync == 2) {
        g_arm_after_sync = 0;
        test_failure_points::arm("DISK_HEAP_WRITE", 1, ML_FAILURE_POINT_SHORT_WRITE);
        if (g_undo_fails) test_failure_points::arm("DISK_HEAP_WRITE", 1, EIO);
    }
}
}  // namespace

TEST_F(StrandTest, AFailedHeapWriteFencesTheSystemUntilItIsOpenedAgain) {
    create();
    ASSERT_EQ(open(), "");
    const Bytes k = key_of(3), u = pattern(UL, 3), a = pattern(300, 1), b = pattern(300, 2);
    ml_strand *st = make(k, u, {a}, true);
    ASSERT_NE(st, nullptr);
    uint64_t size = 0;
    ASSERT_OK(ml_strand_system_flush(sys, false, log, &size));
    test_failure_points::arm("DISK_HEAP_WRITE", 1, EIO);
    int32_t code = 0;
    take(ml_strand_write(st, log, a.size(), b.data(), b.size()), &code);
    test_failure_points::disarm();
    EXPECT_EQ(code, ML_STRAND_ERROR_HEAP_WRITE);
    g_heap_syncs = 0;
    ml_disk_heap_io_hook = heap_io;
    const std::string flushed = take(ml_strand_system_flush(sys, false, log, &size), &code);
    ml_disk_heap_io_hook = nullptr;
    EXPECT_NE(flushed.find("pwrite of"), std::string::npos) << flushed;
    EXPECT_EQ(code, ML_STRAND_ERROR_HEAP_WRITE);
    EXPECT_EQ(g_heap_syncs, 0);
    ml_strand_close(st);
    reopen_fenced("pwrite of");
    st = open_strand(k);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(read_all(st), (std::vector<Bytes>{a}));
    ml_strand_close(st);
}

TEST_F(StrandTest, ARelinkCutShortThenAnEndLeavesTheStrandWhole) {
    const Bytes k = key_of(4), u = pattern(UL, 4);
    const Bytes a = pattern(100, 1), b = pattern(200, 2), c = pattern(150, 3);
    const Bytes b2 = pattern(200, 5), c2 = pattern(150, 6), d = pattern(120, 7);
    struct Case {
        const char *name;
        bool append;      // the link of an appended segment, else of a rewritten one
        bool undo_fails;  // the link written back fails too
    };
    for (const Case &cs : {Case{"rewrite, undone", false, false}, Case{"append, undone", true, false},
                           Case{"rewrite, undo fails", false, true},
                           Case{"append, undo fails", true, true}}) {
        SCOPED_TRACE(cs.name);
        std::filesystem::remove_all(tmp.dir);
        std::filesystem::create_directories(tmp.dir);
        create();
        ASSERT_EQ(open(), "");
        ml_strand_close(make(k, u, {a, b, c}, true));
        close();
        pid_t pid = fork();
        if (pid == 0) {
            if (!open().empty()) _exit(2);
            ml_strand *st = nullptr;
            if (ml_strand_open(sys, k.data(), nullptr, &st) != nullptr) _exit(3);
            std::vector<std::vector<uint8_t>> all;
            if (ml_strand_read_all(st, nullptr, &all, nullptr) != nullptr) _exit(3);
            all.clear();
            // The segment's new list is stored and synced; the relink (the
            // next write) is cut short.
            g_undo_fails = cs.undo_fails;
            g_arm_after_sync = 1;
            ml_disk_heap_io_hook = heap_io;
            ml_error_stack *e = cs.append ? ml_strand_write(st, nullptr, a.size() + b.size() + c.size(),
                                                            d.data(), d.size())
                                          : ml_strand_write(st, nullptr, a.size(), b2.data(), b2.size());
            ml_disk_heap_io_hook = nullptr;
            test_failure_points::disarm();
            if (e == nullptr) _exit(4);
            ml_error_stack_destroy(e);
            // Nothing more is written: every change is refused.
            int32_t code = 0;
            std::string t = take(ml_strand_write(st, nullptr, a.size() + b.size(), c2.data(),
                                                 c2.size()),
                                 &code);
            if (code != ML_STRAND_ERROR_HEAP_WRITE ||
                t.find("takes no change until it is opened again: pwrite of") == std::string::npos)
                _exit(9);
            _exit(0);
        }
        ASSERT_NO_FATAL_FAILURE(reopen_after(pid));
        ml_strand *st = open_strand(k);
        ASSERT_NE(st, nullptr);
        const std::vector<Bytes> got = read_all(st);
        const std::vector<Bytes> old{a, b, c}, linked = cs.append ? std::vector<Bytes>{a, b, c, d}
                                                                  : std::vector<Bytes>{a, b2, c};
        EXPECT_TRUE(got == old || got == linked) << got.size();
        EXPECT_OK(ml_strand_system_verify(sys, true, false, log));
        ml_strand_close(st);
        close();
    }
}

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
    ml_error_stack_drop(bplustree_delete_files(file("_index").c_str()));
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

// A first-segment change killed after the index moved to the new first
// data list and before the old one was freed leaves both in the heap (made
// here by storing the second one by hand). A repair brings one back: the
// one the old index names; with no old index, of two that share their
// segments, one of them (either is a state the change may leave).
TEST_F(StrandRepairTest, ARepairKeepsOneOfTwoFirstDataLists) {
    for (bool index_lost : {false, true}) {
        SCOPED_TRACE(index_lost ? "no old index" : "old index");
        strands.clear();
        std::filesystem::remove_all(tmp.dir);
        std::filesystem::create_directories(tmp.dir);
        populate(10);
        const Bytes k = key_of(100), u = pattern(UL, 9), k1 = key_of(101);
        std::vector<Bytes> segs = {first_of(k, u, pattern(60, 1)), pattern(700, 2), pattern(90, 3)};
        std::vector<Bytes> one = {first_of(k1, u, pattern(60, 4))};
        ml_strand_close(make(k, u, segs));
        ml_strand_close(make(k1, u, one));
        strands[k] = segs;
        strands[k1] = one;
        // The leftovers: another first data list linked to k's second
        // segment, and another of k1 (one segment).
        ml_strand *st = open_strand(k);
        uint64_t second = 0;
        {
            uint64_t o = segs[0].size();
            Bytes data;
            ASSERT_OK(ml_strand_read_at(st, log, &o, &data, nullptr));
            for (const auto &m : st->map)
                if (m.offset == segs[0].size()) second = m.address;
        }
        ml_strand_close(st);
        ASSERT_NE(second, 0u);
        Bytes stale = first_of(k, u, pattern(60, 77)), stale1 = first_of(k1, u, pattern(60, 78));
        uint64_t a = 0, a1 = 0;
        ASSERT_OK(ml_disk_heap_store(sys->heap, log, stale.data(), stale.size(), second, &a));
        ASSERT_OK(ml_disk_heap_store(sys->heap, log, stale1.data(), stale1.size(), 0, &a1));
        close();
        if (index_lost) ml_error_stack_drop(bplustree_delete_files(file("_index").c_str()));
        int32_t code = 0;
        open(&code);
        EXPECT_EQ(repair(100, 2), "");
        // One strand of k, and it reads as k or as the leftover; k1 as k1
        // (only the old index tells its two apart).
        ml_strand_iterator_t *it = nullptr;
        ASSERT_OK(ml_strand_iterator_create(&it, sys, ML_STRAND_ITERATE_ONE_KEY, 0, k.data(), log));
        uint64_t n = 0;
        while (!ml_strand_iterator_is_at_end(it)) {
            ml_strand *x = nullptr;
            ASSERT_OK(ml_strand_iterator_open_strand(it, &x));
            std::vector<Bytes> got = read_all(x);
            std::vector<Bytes> alt = segs;
            alt[0] = stale;
            EXPECT_TRUE(got == segs || (index_lost && got == alt));
            ml_strand_close(x);
            n++;
            ASSERT_OK(ml_strand_iterator_next(it, log));
        }
        ml_strand_iterator_destroy(it);
        EXPECT_EQ(n, 1u);
        if (!index_lost) {
            check_all();
            EXPECT_FALSE(logged("takes its place").empty() && logged("repair dropped").empty());
        }
        EXPECT_OK(ml_strand_system_verify(sys, true, false, log));
        close();
    }
}

// Once the heap's rebuild is done the heap holds what the new index names:
// a repair whose report is cut short (the owner finishes it early, at each
// of the report's states, or the process is asked to terminate) keeps the
// new index, logs the report's end, and strands made and deleted while the
// report ran read right, now and after a reopen. (Putting the old index
// back lost the new strands and brought the deleted ones back, naming freed
// space.)
TEST_F(StrandRepairTest, AReportCutShortKeepsTheRepairedIndex) {
    for (uint32_t at : {ML_STRAND_REPAIR_REPORT_START, ML_STRAND_REPAIR_REPORTING,
                        ML_STRAND_REPAIR_REPORT_FINISH, ML_STRAND_REPAIR_FINISHED}) {
        SCOPED_TRACE("cut at state " + std::to_string(at));
        const bool terminate = at == ML_STRAND_REPAIR_FINISHED;
        strands.clear();
        std::filesystem::remove_all(tmp.dir);
        std::filesystem::create_directories(tmp.dir);
        populate(30);
        close();
        // Strands made and deleted while the report runs: on the system
        // (when apply is set) and in the model.
        std::mt19937 rng(at);
        auto changes = [&](bool apply) {
            for (uint32_t i = 0; i < 3; i++) {
                Bytes k = key_of(1000 + at * 10 + i), u = pattern(UL, 500 + i);
                std::vector<Bytes> segs = {first_of(k, u, pattern(50 + i, i)), pattern(300, i)};
                if (apply) ml_strand_close(make(k, u, segs));
                strands[k] = segs;
            }
            for (uint32_t i = 0; i < 2; i++) {
                auto it = strands.begin();
                std::advance(it, rng() % strands.size());
                if (apply) {
                    ml_strand *st = open_strand(it->first);
                    bool closed = false;
                    EXPECT_OK(ml_strand_delete(st, log, &closed));
                    EXPECT_TRUE(closed);
                }
                strands.erase(it);
            }
        };
        // The termination request stays with the process (and stops every
        // later operation that reports progress): that repair is a
        // child's; the parent checks what it left.
        pid_t pid = terminate ? fork() : 0;
        if (pid != 0) {
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            changes(false);
        } else {
            ASSERT_EQ(open(), "");
            // The repair to state `at` (its report's first step when
            // terminating), the changes, then the report's end: finishing
            // early, or the termination its next step latches.
            ml_strand_repair_t *r = ml_strand_repair_create(sys, nullptr, nullptr, node, KW, UL, 16,
                                                            16, key_from_first, nullptr, 100,
                                                            nullptr, nullptr, log);
            EXPECT_OK(ml_strand_repair_start(r, false, log));
            bool off = false;
            const uint32_t stop = terminate ? ML_STRAND_REPAIR_REPORTING : at;
            while (r->state < stop && !ml_strand_repair_step(r, 2, log, &off)) {
            }
            EXPECT_EQ(r->state, stop);
            changes(true);
            if (terminate) {
                ms_request_soft_termination(SIGTERM);
                while (!ml_strand_repair_step(r, 2, log, &off)) {
                }
            }
            EXPECT_OK(ml_strand_repair_finish(r, log));
            ml_strand_repair_destroy(r);
            EXPECT_FALSE(logged("repair report did not finish; the repaired index stays.").empty());
            close();
            if (terminate) _exit(HasFailure() ? 1 : 0);
        }
        ASSERT_EQ(open(), "");
        EXPECT_TRUE(bplustree_files_absent(file("_index_rec").c_str()));
        check_all();
        close();
    }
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


// Crash test: a child runs strand operations of every kind (creates,
// appends, segment writes first and later, first-data replacements that
// change the size, user data with a new first segment, deletes, a whole
// repair with its final rename, an upgrade) and is killed before each
// write, sync, truncation, rename and removal in turn, or in the middle of
// each write of two or more units. The parent reopens, repairs only where
// the open reports damage (and now and then anyway, which must give back
// the same strands), and finds every strand whose operation returned
// intact, the one interrupted old or new (absent only as the old state of
// a create or the new state of a delete), nothing else changed, the user
// data in the index matching the first segment, and verify passing.
namespace crash {

enum kind : uint32_t {
    CREATE,
    APPEND,
    WRITE,        // a segment rewritten (the first one too)
    REPLACE,      // first-data replacement, size may change
    USER_FIRST,   // user data with a new first segment
    DELETE,
    REPAIR,       // a whole repair, finish and rename included
    UPGRADE,      // user data grows by 16 bytes
};

struct op {
    uint32_t kind;
    uint32_t key;
    uint32_t index;
    uint32_t seed;
    uint32_t length;
    uint32_t count;
};
using model = std::map<uint32_t, std::vector<Bytes>>;

Bytes user_of(uint32_t seed) { return pattern(UL, seed + 1); }
Bytes segment(uint32_t key, uint32_t seed, uint32_t length, bool first) {
    Bytes payload = pattern(length, seed);
    if (!first) return payload;
    return first_of(key_of(key), user_of(seed), payload);
}

// The plan, the same in the child and the parent: a repair at a third of
// the steps, the upgrade near the end (only appends, writes and deletes
// after it, which keep the first segments' user data).
std::vector<op> plan(uint32_t steps) {
    std::mt19937 rng(777);
    model m;
    std::vector<op> out;
    uint32_t next_key = 0, turn = 0, writes = 0;
    for (uint32_t step = 0; step < steps; step++) {
        op o{};
        o.seed = static_cast<uint32_t>(rng());
        o.length = 1 + rng() % (rng() % 5 == 0 ? 1500 : 300);
        const bool upgraded = step > steps - 4;
        uint32_t r = rng() % 100;
        if (step == steps / 3) {
            o.kind = REPAIR;
        } else if (step == steps - 4) {
            o.kind = UPGRADE;
        } else if (m.size() < 3 || (!upgraded && r < 25)) {
            o.kind = CREATE;
            o.key = next_key++;
            o.count = 1 + rng() % 3;
        } else {
            auto it = m.begin();
            std::advance(it, rng() % m.size());
            o.key = it->first;
            o.index = static_cast<uint32_t>(rng() % it->second.size());
            // The kinds in turn, so that a short run has each of them; the
            // first segment gets every other write.
            static const uint32_t kinds[] = {WRITE, REPLACE, WRITE, USER_FIRST, APPEND, DELETE};
            static const uint32_t late[] = {APPEND, WRITE, DELETE};
            o.kind = upgraded ? late[r % 3] : kinds[turn++ % 6];
            if (o.kind == WRITE && writes++ % 2 == 0) {
                o.index = 0;
            } else if (o.kind == WRITE) {
                // A later segment, of a strand that has one.
                for (const auto &[k, segs] : m)
                    if (segs.size() > 1) {
                        o.key = k;
                        o.index = static_cast<uint32_t>(segs.size() - 1);
                        break;
                    }
            }
            if (upgraded && o.kind == WRITE) o.index = it->second.size() > 1 ? 1 : 0;
            if (upgraded && o.kind == WRITE && it->second.size() == 1) o.kind = APPEND;
        }
        out.push_back(o);
        if (o.kind == CREATE) {
            m[o.key].clear();
            for (uint32_t i = 0; i < o.count; i++) m[o.key].push_back({});
        } else if (o.kind == APPEND) {
            m[o.key].push_back({});
        } else if (o.kind == DELETE) {
            m.erase(o.key);
        }
    }
    return out;
}

void apply_op(model &m, const op &o) {
    switch (o.kind) {
    case CREATE:
        m[o.key].clear();
        for (uint32_t i = 0; i < o.count; i++)
            m[o.key].push_back(segment(o.key, o.seed + i * 7, o.length, i == 0));
        break;
    case APPEND: m[o.key].push_back(segment(o.key, o.seed, o.length, false)); break;
    case WRITE: {
        Bytes &t = m[o.key][o.index];
        if (o.index == 0) {
            // The same user data: only the payload changes.
            Bytes user(t.begin() + KW, t.begin() + KW + UL);
            t = first_of(key_of(o.key), user, pattern(t.size() - KW - UL, o.seed));
        } else {
            t = pattern(t.size(), o.seed);
        }
        break;
    }
    case REPLACE: m[o.key][0] = segment(o.key, o.seed, o.length, true); break;
    case USER_FIRST: {
        Bytes &t = m[o.key][0];
        t = segment(o.key, o.seed, static_cast<uint32_t>(t.size() - KW - UL), true);
        break;
    }
    case DELETE: m.erase(o.key); break;
    default: break;
    }
}

// The repair's callback: key and user data from the first segment, the
// user data padded with zeros to the index's length (passed as data).
ml_error_stack *key_and_user(void *data, bool *keep, Bytes *key, Bytes *user,
                             const uint8_t *first, uint64_t length, uint64_t, bool, ml_log *) {
    const uint32_t ul = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data));
    if (length < KW + UL) return nullptr;
    key->assign(first, first + KW);
    user->assign(first + KW, first + KW + UL);
    user->resize(ul, 0);
    *keep = true;
    return nullptr;
}

ml_error_stack *repair(ml_strand_system *s, uint32_t node, uint32_t ul, ml_log *log) {
    ml_strand_repair_t *r = ml_strand_repair_create(
        s, nullptr, nullptr, node, KW, ul, 16, 16, key_and_user,
        reinterpret_cast<void *>(static_cast<uintptr_t>(ul)), 10, nullptr, nullptr, log);
    ml_error_stack *e = ml_strand_repair_start(r, false, log);
    if (e == nullptr) {
        bool off = false;
        while (!ml_strand_repair_step(r, 32, log, &off)) {
        }
        e = ml_strand_repair_finish(r, log);
    }
    ml_strand_repair_destroy(r);
    return e;
}

ml_strand_system *open_at(const std::string &base, ml_error_stack **e) {
    ml_strand_system *s = nullptr;
    *e = ml_strand_system_open(&s, base.c_str(), nullptr, "blob", KW, "blob", 16, 16, 128, 64, 4,
                               nullptr, nullptr, nullptr);
    return s;
}

// Replaces base with a copy of the seed directory, so that every run starts from the same files.
void copy_seed(const std::string &seed_dir, const std::string &base) {
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
    std::filesystem::copy(seed_dir, base);
}

// Opens the system at base inside a forked child: a failed open ends the child with status 2.
ml_strand_system *open_in_child(const std::string &base) {
    ml_error_stack *e = nullptr;
    ml_strand_system *s = open_at(base, &e);
    if (e != nullptr) _exit(2);
    return s;
}

ml_error_stack *run_op(ml_strand_system *s, const model &m, const model &after, const op &o,
                       uint32_t node) {
    const Bytes key = key_of(o.key);
    if (o.kind == REPAIR) return repair(s, node, UL, nullptr);
    if (o.kind == UPGRADE) {
        uint32_t new_node = 0;
        return ml_strand_system_upgrade_user_data(s, nullptr, nullptr, &new_node, UL + 16, 16, 16,
                                                  nullptr, "blob index", nullptr);
    }
    ml_strand *st = nullptr;
    ml_error_stack *e = nullptr;
    if (o.kind == CREATE) {
        std::vector<ml_disk_heap_data> blocks;
        for (const auto &g : after.at(o.key)) blocks.push_back({g.data(), g.size()});
        const Bytes &f = after.at(o.key)[0];
        e = ml_strand_create(s, key.data(), f.data() + KW, blocks.data(), blocks.size(), nullptr,
                             &st);
    } else {
        e = ml_strand_open(s, key.data(), nullptr, &st);
        uint64_t offset = 0, end = 0;
        for (uint32_t i = 0; i < o.index; i++) offset += m.at(o.key)[i].size();
        for (const auto &g : m.at(o.key)) end += g.size();
        if (e == nullptr && o.kind == APPEND) {
            const Bytes &d = after.at(o.key).back();
            e = ml_strand_write(st, nullptr, end, d.data(), d.size());
        } else if (e == nullptr && o.kind == WRITE) {
            const Bytes &d = after.at(o.key)[o.index];
            e = ml_strand_write(st, nullptr, offset, d.data(), d.size());
        } else if (e == nullptr && o.kind == REPLACE) {
            const Bytes &f = after.at(o.key)[0];
            e = ml_strand_replace_first_data(st, key.data(), f.data() + KW, f, nullptr, true);
        } else if (e == nullptr && o.kind == USER_FIRST) {
            const Bytes &f = after.at(o.key)[0];
            e = ml_strand_update_user_data(st, f.data() + KW, &f, 0, nullptr);
        } else if (e == nullptr && o.kind == DELETE) {
            bool closed = false;
            e = ml_strand_delete(st, nullptr, &closed);
            if (closed) st = nullptr;
        }
    }
    if (st != nullptr) ml_strand_close(st);
    return e;
}

}  // namespace crash

TEST_F(StrandRepairTest, KilledAtEveryWriteSyncTruncationAndRename) {
    const uint32_t steps = disk_test::full_kill_loop() ? 70 : 14;
    const std::vector<crash::op> ops = crash::plan(steps);
    {
        // Every kind of operation is in the run, a first-segment write too.
        std::set<uint32_t> kinds;
        for (const crash::op &o : ops) kinds.insert(o.kind == crash::WRITE && o.index == 0 ? 100 : o.kind);
        for (uint32_t k : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 100u})
            EXPECT_EQ(kinds.count(k), 1u) << "no operation of kind " << k;
    }
    std::vector<crash::model> states{crash::model{}};
    for (const crash::op &o : ops) {
        crash::model m = states.back();
        crash::apply_op(m, o);
        states.push_back(m);
    }
    disk_test::TempDir memory(true);
    const std::string b = memory.dir + "/k/";
    const std::string seed_dir = memory.dir + "/seed/";
    std::filesystem::create_directories(seed_dir);
    {
        uint64_t size = 0;
        ASSERT_OK(ml_strand_system_create(seed_dir.c_str(), nullptr, nullptr, "blob", KW, UL, node,
                                          128, 64, 4, nullptr, nullptr, nullptr, &size));
    }
    auto fresh = [&] { crash::copy_seed(seed_dir, b); };
    auto work = [&](const disk_test::Report &report) {
        ml_strand_system *s = crash::open_in_child(b);
        for (uint32_t i = 0; i < ops.size(); i++) {
            if (crash::run_op(s, states[i], states[i + 1], ops[i], node) != nullptr) _exit(4);
            report(i + 1);
        }
        uint64_t size = 0;
        if (ml_strand_system_close(s, nullptr, &size) != nullptr) _exit(5);
    };
    fresh();
    disk_test::KillRun full = disk_test::kill_run(0, false, work);
    ASSERT_EQ(full.exit_code, 0);
    ASSERT_EQ(full.reports.size(), ops.size());
    // The repair's final rename: its journal, then its data file.
    uint64_t rec_data_rename = 0;
    for (uint64_t i = 0; i < full.names.size(); i++)
        if (full.names[i] == "rename " + b + "blob_index_rec.dat") rec_data_rename = i + 1;
    ASSERT_GT(rec_data_rename, 1u);
    EXPECT_EQ(full.names[rec_data_rename - 2], "rename " + b + "blob_index_rec_journal.dat");
    int repairs = 0, forced = 0, points = 0;
    for (const disk_test::KillPoint &p : disk_test::kill_points(full)) {
        const std::string where = "call " + std::to_string(p.at) + (p.tear ? " torn " : " ") +
                                  full.names[p.at - 1];
        fresh();
        disk_test::KillRun got = disk_test::kill_run(p.at, p.tear, work);
        ASSERT_TRUE(got.killed) << where;
        points++;
        const size_t done = got.reports.size();
        const crash::model &before = states[done];
        const crash::model &after = states[std::min(done + 1, ops.size())];
        const bool in_op = done < ops.size();
        const crash::op o = in_op ? ops[done] : crash::op{crash::UPGRADE + 1, 0, 0, 0, 0, 0};
        bool upgraded = false;
        for (size_t i = 0; i < done; i++) upgraded = upgraded || ops[i].kind == crash::UPGRADE;

        ml_error_stack *e = nullptr;
        sys = crash::open_at(b, &e);
        base = b;
        int32_t code = 0;
        std::string opened = take(e, &code);
        // An owner repairs when the open reports damage; every eighth point
        // repairs anyway, which must give back the same strands.
        // Killed between two calls, the system opens without a repair
        // (as the old state or the new), but inside a repair before its
        // final rename: until the data file is renamed the repair is
        // unfinished, as before its finish. Only torn writes may call for
        // a repair elsewhere.
        const bool in_repair = in_op && o.kind == crash::REPAIR && p.at <= rec_data_rename;
        if (!p.tear && !in_repair) {
            EXPECT_EQ(code, 0) << where << ": " << opened;
        }
        if (!p.tear && p.at == rec_data_rename) {
            EXPECT_EQ(code, ML_STRAND_ERROR_INDEX_CORRUPT) << where;
            EXPECT_NE(opened.find("unfinished index repair"), std::string::npos) << opened;
        }
        const bool index_open = bplustree_is_open(sys->index);
        uint32_t ul = index_open ? ml_strand_system_get_user_data_length(sys)
                                 : (upgraded ? UL + 16 : UL);
        bool repaired = false;
        if (code != 0 || p.at % 8 == 0) {
            repaired = true;
            if (code != 0) repairs++;
            else forced++;
            ASSERT_EQ(take(crash::repair(sys, node, ul, log)), "") << where << " " << opened;
        }
        std::set<uint32_t> keys;
        for (const auto &[k, v] : before) keys.insert(k);
        for (const auto &[k, v] : after) keys.insert(k);
        uint64_t present = 0;
        for (uint32_t k : keys) {
            // Every instance of the key, each read whole.
            std::vector<std::vector<Bytes>> found;
            std::vector<Bytes> users;
            ml_strand_iterator_t *it = nullptr;
            const Bytes key = key_of(k);
            EXPECT_OK(ml_strand_iterator_create(&it, sys, ML_STRAND_ITERATE_ONE_KEY, 0, key.data(),
                                                log));
            while (it != nullptr && !ml_strand_iterator_is_at_end(it)) {
                ml_strand *st = nullptr;
                EXPECT_OK(ml_strand_iterator_open_strand(it, &st));
                if (st == nullptr) break;
                int32_t c = 0;
                found.push_back(read_all(st, &c));
                EXPECT_EQ(c, 0) << where << " key " << k;
                users.push_back(ml_strand_get_user_data(st));
                ml_strand_close(st);
                EXPECT_OK(ml_strand_iterator_next(it, log));
            }
            if (it != nullptr) ml_strand_iterator_destroy(it);
            present += found.size();
            const bool touched = in_op && k == o.key && o.kind != crash::REPAIR &&
                                 o.kind != crash::UPGRADE;
            const bool was = before.count(k) != 0, will = after.count(k) != 0;
            // A repair with no old index to ask cannot tell the two first
            // data lists of an interrupted change of a first segment apart
            // when the strand has no second segment: both come back.
            const bool first_change =
                o.kind == crash::REPLACE || o.kind == crash::USER_FIRST ||
                (o.kind == crash::WRITE && o.index == 0);
            const size_t most = touched && repaired && !index_open && first_change &&
                                        was && before.at(k).size() == 1
                                    ? 2
                                    : 1;
            EXPECT_LE(found.size(), most) << where << " key " << k;
            if (found.empty()) {
                EXPECT_TRUE(!was || (touched && !will))
                    << where << " key " << k << " absent, kind " << o.kind;
            }
            for (size_t i = 0; i < found.size(); i++) {
                const auto &now = found[i];
                bool ok = was && now == before.at(k);
                if (touched) ok = ok || (will && now == after.at(k));
                EXPECT_TRUE(ok) << where << " key " << k << " kind " << o.kind << " touched "
                                << touched;
                if (!now.empty() && now[0].size() >= KW + UL) {
                    // The index's user data is the first segment's.
                    Bytes want(now[0].begin() + KW, now[0].begin() + KW + UL);
                    want.resize(users[i].size(), 0);
                    EXPECT_EQ(users[i], want) << where << " key " << k;
                }
            }
        }
        // Nothing else: no key besides these.
        uint64_t count = 0;
        EXPECT_OK(ml_strand_system_count_keys(sys, log, &count));
        EXPECT_EQ(count, present) << where << (repaired ? " repaired" : "");
        EXPECT_OK(ml_strand_system_verify(sys, true, false, log));
        close();
        if (HasFailure()) break;
    }
    RecordProperty("points", points);
    RecordProperty("repairs", repairs);
    RecordProperty("forced_repairs", forced);
}

}  // namespace

namespace {

// A first segment replaced with the index change deferred, then another
// strand created: the old segment's blocks must not be reused while the
// committed index still names them. Killed at every call (and with every
// write torn), the first strand reads back as before or after its change,
// never as another strand's bytes.
TEST_F(StrandRepairTest, ADeferredFirstSegmentChangeNeverLosesTheOldSegment) {
    disk_test::TempDir memory(true);
    const std::string b = memory.dir + "/d/";
    const std::string seed_dir = memory.dir + "/seed/";
    std::filesystem::create_directories(seed_dir);
    const Bytes k1 = key_of(1), k2 = key_of(2);
    const Bytes u_old = pattern(UL, 11), u_new = pattern(UL, 12), u2 = pattern(UL, 13);
    const Bytes f_old = first_of(k1, u_old, pattern(3000, 21)), f_new = first_of(k1, u_new, pattern(3000, 22));
    const Bytes f2 = first_of(k2, u2, pattern(3000, 23));
    {
        uint64_t size = 0;
        ASSERT_OK(ml_strand_system_create(seed_dir.c_str(), nullptr, nullptr, "blob", KW, UL, node, 128, 64, 4,
                                          nullptr, nullptr, nullptr, &size));
        ml_error_stack *e = nullptr;
        ml_strand_system *s = crash::open_at(seed_dir, &e);
        ASSERT_OK(e);
        ml_strand *st = nullptr;
        const ml_disk_heap_data block{f_old.data(), f_old.size()};
        ASSERT_OK(ml_strand_create_synced(s, k1.data(), u_old.data(), &block, 1, nullptr, &st));
        ml_strand_close(st);
        ASSERT_OK(ml_strand_system_close(s, nullptr, &size));
    }
    auto fresh = [&] { crash::copy_seed(seed_dir, b); };
    auto work = [&](const disk_test::Report &report) {
        ml_strand_system *s = crash::open_in_child(b);
        ml_strand *st = nullptr;
        if (ml_strand_open(s, k1.data(), nullptr, &st) != nullptr) _exit(3);
        if (ml_strand_update_user_data(st, u_new.data(), &f_new, 1, nullptr) != nullptr) _exit(4);
        ml_strand_close(st);
        report(1);
        const ml_disk_heap_data block{f2.data(), f2.size()};
        if (ml_strand_create(s, k2.data(), u2.data(), &block, 1, nullptr, &st) != nullptr) _exit(5);
        ml_strand_close(st);
        report(2);
        uint64_t size = 0;
        if (ml_strand_system_close(s, nullptr, &size) != nullptr) _exit(6);
    };
    fresh();
    disk_test::KillRun full = disk_test::kill_run(0, false, work);
    ASSERT_EQ(full.exit_code, 0);
    for (const disk_test::KillPoint &p : disk_test::kill_points(full)) {
        const std::string where =
            "call " + std::to_string(p.at) + (p.tear ? " torn " : " ") + full.names[p.at - 1];
        fresh();
        disk_test::KillRun got = disk_test::kill_run(p.at, p.tear, work);
        ASSERT_TRUE(got.killed) << where;
        ml_error_stack *e = nullptr;
        sys = crash::open_at(b, &e);
        base = b;
        int32_t code = 0;
        const std::string opened = take(e, &code);
        if (code != 0) {
            // Only a torn write may leave damage for the owner's repair
            // (the other strand tests cover it).
            EXPECT_TRUE(p.tear) << where << ": " << opened;
            if (sys != nullptr) close();
            continue;
        }
        ml_strand *st = nullptr;
        ASSERT_OK(ml_strand_open(sys, k1.data(), log, &st));
        ASSERT_NE(st, nullptr) << where;
        int32_t read_code = 0;
        const std::vector<Bytes> got_segments = read_all(st, &read_code);
        EXPECT_EQ(read_code, 0) << where;
        const bool as_old = got_segments == std::vector<Bytes>{f_old} && ml_strand_get_user_data(st) == u_old;
        const bool as_new = got_segments == std::vector<Bytes>{f_new} && ml_strand_get_user_data(st) == u_new;
        EXPECT_TRUE(as_old || as_new) << where;
        ml_strand_close(st);
        close();
    }
}

}  // namespace

// -- Failures: each write and each sync of a workload failing in turn.
namespace {

// The workload's operations on keys 1-6: creates, then an append, a
// rewrite of the second segment or a first-data replacement, then a
// delete or an append; a flush after every third operation.
enum SweepKind { S_CREATE, S_APPEND, S_REWRITE, S_REPLACE, S_DELETE };
struct SweepOp {
    SweepKind kind;
    uint32_t key;
    Bytes data;
};
std::vector<SweepOp> sweep_ops() {
    std::vector<SweepOp> ops;
    for (uint32_t k = 1; k <= 6; k++) ops.push_back({S_CREATE, k, {}});
    for (uint32_t k = 1; k <= 6; k++) {
        if (k % 3 == 0) ops.push_back({S_APPEND, k, pattern(150, k * 10 + 3)});
        if (k % 3 == 1) ops.push_back({S_REWRITE, k, pattern(200, k * 10 + 4)});
        if (k % 3 == 2) ops.push_back({S_REPLACE, k, pattern(120, k * 10 + 5)});
    }
    for (uint32_t k = 1; k <= 6; k++) {
        if (k % 2 == 0) ops.push_back({S_DELETE, k, {}});
        else ops.push_back({S_APPEND, k, pattern(90, k * 10 + 6)});
    }
    return ops;
}
using SweepState = std::optional<std::vector<Bytes>>;  // nullopt: no strand
SweepState sweep_after(const SweepOp &op, const SweepState &before) {
    switch (op.kind) {
    case S_CREATE: return std::vector<Bytes>{pattern(100 + op.key, op.key * 10 + 1), pattern(200, op.key * 10 + 2)};
    case S_DELETE: return std::nullopt;
    default: break;
    }
    if (!before) return before;
    std::vector<Bytes> s = *before;
    if (op.kind == S_APPEND) s.push_back(op.data);
    if (op.kind == S_REWRITE) s[1] = op.data;
    if (op.kind == S_REPLACE) s[0] = op.data;
    return s;
}

// Counts the calls the kill hook sees (heap calls through the heap's hook,
// array-file calls through the fault hook) and the one the armed failure
// point failed.
uint64_t g_sweep_calls = 0, g_sweep_failed_call = 0;
bool sweep_failure_handler(uint64_t *value, const char *name) {
    const bool hit = test_failure_points::handler(value, name);
    if (hit && g_sweep_failed_call == 0) g_sweep_failed_call = g_sweep_calls;
    return hit;
}

}  // namespace

// Each write and each sync of the workload (the heap's and the index's,
// its journal's and data file's) failing in turn, the workload going on,
// then the process killed at each of the six calls after the failure, or
// ended at the close: every strand reads as one of the states the changes
// since its last successful flush may have left (a change answered
// stored and flushed: as after it), the system verifies, and more strands
// are stored and read back. CI runs a sample of the failures;
// CORVANE_LONG_TESTS every one.
TEST_F(StrandTest, EachWriteAndSyncFailingInTurnThenKilledKeepsEveryAnsweredStrand) {
    disk_test::TempDir memory(true);
    base = memory.dir + "/";
    growth = 4;
    create();
    const disk_test::DirSnapshot start(memory.dir);
    const std::vector<SweepOp> ops = sweep_ops();
    auto user = [](uint32_t k) { return pattern(UL, 700 + k); };
    // Reports: per operation its index and 2 as it begins, then its index
    // and 1 (done) or 0; per flush UINT64_MAX and 1 or 0; the call the
    // failure point failed.
    auto workload = [&](const disk_test::Report &report) {
        if (!open().empty()) _exit(2);
        for (size_t i = 0; i < ops.size(); i++) {
            const SweepOp &op = ops[i];
            report(i);
            report(2);
            const Bytes key = key_of(op.key), u = user(op.key);
            ml_error_stack *e = nullptr;
            if (op.kind == S_CREATE) {
                const std::vector<Bytes> segs = *sweep_after(op, std::nullopt);
                std::vector<ml_disk_heap_data> blocks;
                for (const Bytes &b : segs) blocks.push_back({b.data(), b.size()});
                ml_strand *st = nullptr;
                e = ml_strand_create(sys, key.data(), u.data(), blocks.data(), blocks.size(), nullptr, &st);
                if (st != nullptr) ml_strand_close(st);
            } else {
                ml_strand *st = nullptr;
                e = ml_strand_open(sys, key.data(), nullptr, &st);
                std::vector<Bytes> segs;
                if (e == nullptr) e = ml_strand_read_all(st, nullptr, &segs, nullptr);
                if (e == nullptr) {
                    uint64_t length = 0;
                    for (const Bytes &b : segs) length += b.size();
                    bool closed = false;
                    if (op.kind == S_APPEND) e = ml_strand_write(st, nullptr, length, op.data.data(), op.data.size());
                    if (op.kind == S_REWRITE)
                        e = ml_strand_write(st, nullptr, segs[0].size(), op.data.data(), op.data.size());
                    if (op.kind == S_REPLACE)
                        e = ml_strand_replace_first_data(st, key.data(), u.data(), op.data, nullptr, true);
                    if (op.kind == S_DELETE) {
                        e = ml_strand_delete(st, nullptr, &closed);
                        if (closed) st = nullptr;
                    }
                }
                if (st != nullptr) ml_strand_close(st);
            }
            report(i);
            report(e == nullptr ? 1 : 0);
            if (e != nullptr) ml_error_stack_destroy(e);
            if (i % 3 == 2) {
                uint64_t size = 0;
                e = ml_strand_system_flush(sys, false, nullptr, &size);
                report(UINT64_MAX);
                report(e == nullptr ? 1 : 0);
                if (e != nullptr) ml_error_stack_destroy(e);
            }
        }
        report(UINT64_MAX - 1);
        report(g_sweep_failed_call);
        uint64_t size = 0;
        ml_error_stack *e = ml_strand_system_close(sys, nullptr, &size);
        if (e != nullptr) ml_error_stack_destroy(e);
        sys = nullptr;
    };
    // The states each strand may be in after a run's reports.
    auto possible_states = [&](const std::vector<uint64_t> &reports, uint64_t *failed_call) {
        std::map<uint32_t, std::vector<SweepState>> possible;
        std::map<uint32_t, SweepState> current;
        std::set<uint32_t> failed;  // keys with a failed change: its outcome stays unknown
        for (uint32_t k = 1; k <= 6; k++) {
            possible[k] = {std::nullopt};
            current[k] = std::nullopt;
        }
        *failed_call = 0;
        for (size_t i = 0; i + 2 <= reports.size(); i += 2) {
            if (reports[i] == UINT64_MAX - 1) {
                *failed_call = reports[i + 1];
            } else if (reports[i] == UINT64_MAX) {
                if (reports[i + 1] == 1)
                    for (auto &[k, states] : possible)
                        if (failed.count(k) == 0) states = {current[k]};
            } else {
                // Begun: either state from now on; done: the new one.
                const SweepOp &op = ops[reports[i]];
                const SweepState after = sweep_after(op, current[op.key]);
                if (reports[i + 1] == 2) possible[op.key].push_back(after);
                if (reports[i + 1] == 1) current[op.key] = after;
                if (reports[i + 1] == 0) failed.insert(op.key);
            }
        }
        return possible;
    };
    auto check = [&](const std::vector<uint64_t> &reports, const std::string &where) {
        SCOPED_TRACE(where);
        uint64_t ignored = 0;
        const auto possible = possible_states(reports, &ignored);
        ASSERT_EQ(open(), "");
        for (const auto &[k, states] : possible) {
            int32_t code = 0;
            ml_strand *st = open_strand(key_of(k), &code);
            SweepState got;
            if (st != nullptr) {
                got = read_all(st, &code);
                EXPECT_EQ(code, 0) << "key " << k;
                ml_strand_close(st);
            } else {
                EXPECT_EQ(code, ML_STRAND_ERROR_NO_KEY) << "key " << k;
            }
            EXPECT_NE(std::find(states.begin(), states.end(), got), states.end())
                << "key " << k << " reads " << (got ? std::to_string(got->size()) + " segments" : "none");
        }
        EXPECT_OK(ml_strand_system_verify(sys, true, false, log));
        for (uint32_t k = 20; k < 26; k++) {
            ml_strand *st = make(key_of(k), user(k), {pattern(300, k), pattern(50, k + 1)}, true);
            ASSERT_NE(st, nullptr);
            ml_strand_close(st);
        }
        for (uint32_t k = 20; k < 26; k++) {
            ml_strand *st = open_strand(key_of(k));
            ASSERT_NE(st, nullptr);
            EXPECT_EQ(read_all(st), (std::vector<Bytes>{pattern(300, k), pattern(50, k + 1)}));
            ml_strand_close(st);
        }
        close();
    };
    // How often the workload asks each point.
    std::map<std::string, uint64_t> queries;
    {
        static std::map<std::string, uint64_t> *counted;
        counted = &queries;
        ml_failure_point_set_handler([](uint64_t *, const char *name) {
            (*counted)[name]++;
            return false;
        });
        const disk_test::KillRun dry = disk_test::kill_run(0, false, [&](const disk_test::Report &report) {
            workload(report);
            // The counts reach the parent as reports.
            for (const char *p : {"DISK_HEAP_WRITE", "DISK_HEAP_SYNC", "ARRAY_FILE_WRITE", "ARRAY_FILE_SYNC"})
                report(queries[p]);
        });
        ml_failure_point_reset_all();
        ASSERT_EQ(dry.exit_code, 0);
        ASSERT_GE(dry.reports.size(), 4u);
        const size_t n = dry.reports.size();
        queries["DISK_HEAP_WRITE"] = dry.reports[n - 4];
        queries["DISK_HEAP_SYNC"] = dry.reports[n - 3];
        queries["ARRAY_FILE_WRITE"] = dry.reports[n - 2];
        queries["ARRAY_FILE_SYNC"] = dry.reports[n - 1];
        start.restore();
    }
    const bool every = getenv("CORVANE_LONG_TESTS") != nullptr;
    auto parts = [] { return testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count(); };
    size_t runs = 0, faulty = 0;
    for (const char *point : {"DISK_HEAP_WRITE", "DISK_HEAP_SYNC", "ARRAY_FILE_WRITE", "ARRAY_FILE_SYNC"}) {
        ASSERT_GT(queries[point], 3u) << point;
        for (uint64_t n = 1; n <= queries[point]; n++) {
            if (!every && n % 11 != 1 && n != queries[point]) continue;
            auto work = [&](const disk_test::Report &report) {
                g_sweep_calls = 0;
                g_sweep_failed_call = 0;
                ml_disk_heap_io_hook = [](char) { g_sweep_calls++; };
                ml_array_file_set_fault([](const char *, const char *) {
                    g_sweep_calls++;
                    return 0;
                });
                test_failure_points::arm(point, n, EIO);
                ml_failure_point_set_handler(sweep_failure_handler);
                workload(report);
            };
            start.restore();
            const disk_test::KillRun full = disk_test::kill_run(0, false, work);
            ASSERT_EQ(full.exit_code, 0) << point << " " << n;
            uint64_t failed_at = 0;
            possible_states(full.reports, &failed_at);
            if (failed_at == 0) continue;  // the close's call: not swept
            const std::string name = std::string(point) + " " + std::to_string(n) + " (call " +
                                     std::to_string(failed_at) + " " + full.names[failed_at - 1] + ")";
            int before = parts();
            runs++;
            check(full.reports, name + ", to the close");
            faulty += parts() != before;
            for (uint64_t at = failed_at + 1; at <= std::min<uint64_t>(failed_at + 6, full.calls); at++) {
                start.restore();
                const disk_test::KillRun got = disk_test::kill_run(at, false, work);
                ASSERT_TRUE(got.killed) << at;
                before = parts();
                runs++;
                check(got.reports, name + ", killed at call " + std::to_string(at) + " " + full.names[at - 1]);
                faulty += parts() != before;
            }
        }
    }
    ml_disk_heap_io_hook = nullptr;
    ml_array_file_set_fault(nullptr);
    test_failure_points::disarm();
    RecordProperty("runs", int(runs));
    RecordProperty("faulty", int(faulty));
    printf("strand failure sweep: %zu runs, %zu faulty\n", runs, faulty);
    EXPECT_GT(runs, 8u);
}
