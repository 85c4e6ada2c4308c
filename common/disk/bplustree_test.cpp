// B+ tree operations: creation and opening (sizes, key widths, the journal
// reconciliation), serial numbers, splits and merges, a model-based run
// against std::map in both flush modes with the smallest caches and real
// node sizes, killed processes, injected write failures (a journal whose
// sync failed voided before the failure is answered) and damaged bytes.
#include "common/disk/bplustree.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/containers/log_lines.h"
#include "common/disk/bplustree_internal.h"
#include "common/disk/bplustree_test_util.h"
#include "common/disk/disk_test_util.h"
#include "common/disk/ml_array_file.h"
#include "common/disk/ml_disk_stash.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/test_capture.h"

using disk_test::bplustree_layout;
using disk_test::take;

namespace {

// Node size 4096 with 990-byte keys and 10 bytes of user data: leaf and
// internal order 4 in real-sized blocks.
constexpr uint32_t SMALL_S = 4096, SMALL_K = 990, SMALL_U = 10;

struct Params {
    uint32_t S, K, U;
};
constexpr Params SMALL{SMALL_S, SMALL_K, SMALL_U};
constexpr Params REAL{8192, 32, 104};

std::vector<uint8_t> key_of(uint32_t k, uint32_t K) {
    std::vector<uint8_t> key(K, 0);
    for (int i = 0; i < 4; i++) key[i] = static_cast<uint8_t>(k >> (24 - 8 * i));
    key[K - 1] = static_cast<uint8_t>(k * 7);
    return key;
}

std::vector<uint8_t> user_of(uint64_t v, uint32_t U) {
    std::vector<uint8_t> u(U);
    for (uint32_t i = 0; i < U; i++) u[i] = static_cast<uint8_t>(v * 31 + i);
    return u;
}

struct Entry {
    uint64_t value;
    std::vector<uint8_t> user;
};
bool operator==(const Entry &a, const Entry &b) { return a.value == b.value && a.user == b.user; }
using Model = std::map<std::pair<uint32_t, uint32_t>, Entry>;  // (key, serial)

uint32_t next_serial(const Model &m, uint32_t k) {
    auto it = m.lower_bound({k + 1, 0});
    if (it == m.begin()) return 1;
    --it;
    return it->first.first == k ? it->first.second + 1 : 1;
}

class BplustreeTest : public test_capture::BankTest {
protected:
    void TearDown() override {
        ml_array_file_set_fault(nullptr);
        EXPECT_TRUE(test_capture::reports().empty())
            << (test_capture::reports().empty() ? "" : test_capture::reports()[0]);
        BankTest::TearDown();
    }

    std::string create(const std::string &name, Params p = SMALL) { return create_in(tmp_, name, p); }

    // A new empty tree named name in dir (the kill tests keep theirs in a
    // directory of their own).
    static std::string create_in(const disk_test::TempDir &dir, const std::string &name, Params p = SMALL) {
        std::string path = dir.path(name);
        uint64_t used = 0;
        EXPECT_OK(bplustree_create(nullptr, nullptr, path.c_str(), p.S, p.K, p.U, nullptr, nullptr,
                                   &used));
        return path;
    }

    bplustree_t *open(const std::string &path, uint32_t K = 0, uint32_t leaf = 3,
                      uint32_t internal = 5) {
        bplustree_t *t = nullptr;
        std::string e = take(bplustree_open(&t, nullptr, nullptr, path.c_str(), K, leaf, internal,
                                            "tree", nullptr));
        EXPECT_EQ(e, "");
        return t;
    }

    uint32_t insert(bplustree_t *t, uint32_t k, uint64_t value, std::string *error = nullptr,
                    int32_t *code = nullptr) {
        uint32_t K = bplustree_get_key_width(t), U = bplustree_get_user_data_length(t);
        auto key = key_of(k, K);
        auto user = user_of(value, U);
        uint32_t serial = 0;
        std::string e = take(bplustree_insert(t, key.data(), K, user.data(), U, value, nullptr,
                                              &serial),
                             code);
        if (error != nullptr)
            *error = e;
        else
            EXPECT_EQ(e, "");
        return serial;
    }

    uint64_t remove(bplustree_t *t, uint32_t k, uint32_t serial, std::string *error = nullptr) {
        uint32_t K = bplustree_get_key_width(t);
        auto key = key_of(k, K);
        uint64_t value = 0;
        std::string e = take(bplustree_delete(t, key.data(), K, serial, nullptr, &value));
        if (error != nullptr)
            *error = e;
        else
            EXPECT_EQ(e, "");
        return value;
    }

    // A further batch on the tree at path (key k, value k) is in place
    // after the next reopen, with everything in m before it.
    void expect_writable_after(const std::string &path, Model &m, uint32_t k,
                               const std::string &where) {
        bplustree_t *t = open(path);
        ASSERT_NE(t, nullptr);
        insert(t, k, k);
        m[{k, 1}] = {k, user_of(k, SMALL_U)};
        ASSERT_OK(bplustree_close(t, nullptr, nullptr));
        t = open(path);
        ASSERT_NE(t, nullptr);
        expect_equal(t, m, where);
        ASSERT_OK(bplustree_close(t, nullptr, nullptr));
    }

    // Whether the tree holds exactly the model.
    static bool holds(bplustree_t *t, const Model &m) {
        uint32_t K = bplustree_get_key_width(t), U = bplustree_get_user_data_length(t);
        uint64_t count = 0;
        if (take(bplustree_count_elements(t, nullptr, &count)) != "" || count != m.size()) return false;
        bplustree_iterator_t *it = nullptr;
        if (take(bplustree_iterator_create(t, BPLUSTREE_STYLE_ALL, BPLUSTREE_FORWARD, nullptr, 0, nullptr, &it)) != "")
            return false;
        bool same = true;
        for (const auto &[ks, entry] : m) {
            if (!same || bplustree_iterator_is_at_end(it)) {
                same = false;
                break;
            }
            auto key = key_of(ks.first, K);
            same = memcmp(bplustree_iterator_get_key(it), key.data(), K) == 0 &&
                   bplustree_iterator_get_serial(it) == ks.second &&
                   bplustree_iterator_get_value(it) == entry.value &&
                   memcmp(bplustree_iterator_get_user_data(it), entry.user.data(), U) == 0 &&
                   take(bplustree_iterator_next(it, nullptr)) == "";
        }
        bplustree_iterator_destroy(it);
        return same;
    }

    // Every element in order, checked against the model, and a verify.
    void expect_equal(bplustree_t *t, const Model &m, const std::string &where) {
        uint32_t K = bplustree_get_key_width(t), U = bplustree_get_user_data_length(t);
        uint64_t count = 0;
        ASSERT_EQ(take(bplustree_verify(t, nullptr, &count)), "") << where;
        EXPECT_EQ(count, m.size()) << where;
        ASSERT_OK(bplustree_count_elements(t, nullptr, &count));
        EXPECT_EQ(count, m.size()) << where;
        bplustree_iterator_t *it = nullptr;
        ASSERT_OK(bplustree_iterator_create(t, BPLUSTREE_STYLE_ALL, BPLUSTREE_FORWARD, nullptr, 0,
                                            nullptr, &it));
        for (const auto &[ks, entry] : m) {
            ASSERT_FALSE(bplustree_iterator_is_at_end(it)) << where;
            auto key = key_of(ks.first, K);
            EXPECT_EQ(memcmp(bplustree_iterator_get_key(it), key.data(), K), 0) << where;
            EXPECT_EQ(bplustree_iterator_get_serial(it), ks.second) << where;
            EXPECT_EQ(bplustree_iterator_get_value(it), entry.value) << where;
            EXPECT_EQ(memcmp(bplustree_iterator_get_user_data(it), entry.user.data(), U), 0)
                << where;
            ASSERT_OK(bplustree_iterator_next(it, nullptr));
        }
        EXPECT_TRUE(bplustree_iterator_is_at_end(it)) << where;
        bplustree_iterator_destroy(it);
    }

    disk_test::TempDir tmp_;
};

TEST_F(BplustreeTest, CreationRefusesUnusableSizes) {
    struct {
        uint32_t S, K, U;
        const char *text;
    } cases[] = {
        {100, 20, 0, "Unable to create BPLUS tree, node size too small for data in internal nodes."},
        {4096, 20, 4000, "Unable to create BPLUS tree, node size too small for data in leaves."},
        {4096, 3, 0, "Key size of 3 is too small."},
    };
    for (auto c : cases) {
        std::string path = tmp_.path("bad");
        uint64_t used = 0;
        int32_t code = 0;
        std::string e = take(bplustree_create(nullptr, nullptr, path.c_str(), c.S, c.K, c.U, nullptr,
                                              nullptr, &used),
                             &code);
        EXPECT_EQ(code, BPLUSTREE_ERROR_SIZES) << c.text;
        EXPECT_NE(e.find(c.text), std::string::npos) << e;
        EXPECT_TRUE(bplustree_files_absent(path.c_str()));
    }
}

TEST_F(BplustreeTest, OpenChecksKeyWidthAndLeavesNoHandleOnFailure) {
    std::string path = create("w", REAL);
    bplustree_t *t = open(path, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(bplustree_get_key_width(t), 32u);
    EXPECT_EQ(bplustree_get_user_data_length(t), 104u);
    EXPECT_TRUE(bplustree_is_open(t));
    ASSERT_OK(bplustree_close(t, nullptr, nullptr));
    t = open(path, 32);
    ASSERT_NE(t, nullptr);
    ASSERT_OK(bplustree_close(t, nullptr, nullptr));
    int32_t code = 0;
    std::string e = take(bplustree_open(&t, nullptr, nullptr, path.c_str(), 16, 3, 5, "w", nullptr),
                         &code);
    EXPECT_EQ(code, BPLUSTREE_ERROR_KEY_WIDTH);
    EXPECT_NE(e.find("Key width in w mismatch."), std::string::npos);
    EXPECT_EQ(t, nullptr);
    e = take(bplustree_open(&t, nullptr, nullptr, tmp_.path("missing").c_str(), 0, 3, 5, "m",
                            nullptr),
             &code);
    EXPECT_EQ(code, BPLUSTREE_ERROR_READ);
    EXPECT_EQ(t, nullptr);
}

TEST_F(BplustreeTest, SerialNumbers) {
    std::string path = create("s");
    bplustree_t *t = open(path);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(insert(t, 9, 1), 1u);
    EXPECT_EQ(insert(t, 9, 2), 2u);
    EXPECT_EQ(insert(t, 9, 3), 3u);
    EXPECT_EQ(remove(t, 9, 3), 3u);
    EXPECT_EQ(insert(t, 9, 4), 3u);
    EXPECT_EQ(remove(t, 9, 1), 1u);
    EXPECT_EQ(insert(t, 9, 5), 4u);
    // The first instance is found by serial 0.
    auto key = key_of(9, SMALL_K);
    uint32_t serial = 0;
    uint64_t value = 0;
    bool found = false;
    std::vector<uint8_t> user(SMALL_U);
    ASSERT_OK(bplustree_lookup(t, key.data(), SMALL_K, nullptr, &serial, &value, user.data(),
                               SMALL_U, &found));
    EXPECT_TRUE(found);
    EXPECT_EQ(serial, 2u);
    EXPECT_EQ(value, 2u);
    EXPECT_EQ(user, user_of(2, SMALL_U));
    // An instance with the last serial number leaves no room for another.
    {
        using namespace bplustree_detail;
        ml_mutex_hold lock(&t->mutex);
        Found f;
        ASSERT_OK(search(t, key.data(), 4, false, &f));
        ASSERT_TRUE(f.exact);
        f.leaf->elements[f.pos].serial = 0xFFFFFFFF;
        node_mark_modified(f.leaf);
    }
    ASSERT_OK(bplustree_flush(t, nullptr, nullptr));
    uint64_t before = t->h.modifications;
    std::string e;
    int32_t code = 0;
    EXPECT_EQ(insert(t, 9, 6, &e, &code), 0u);
    EXPECT_EQ(code, BPLUSTREE_ERROR_WRITE);
    EXPECT_NE(e.find("B+ tree no remaining serial numbers for key 00000009000000"),
              std::string::npos)
        << e;
    EXPECT_EQ(t->h.modifications, before + 1);
    Model m;
    m[{9, 2}] = {2, user_of(2, SMALL_U)};
    m[{9, 3}] = {4, user_of(4, SMALL_U)};
    m[{9, 0xFFFFFFFF}] = {5, user_of(5, SMALL_U)};
    expect_equal(t, m, "after refused insert");
    ASSERT_OK(bplustree_close(t, nullptr, nullptr));
}

TEST_F(BplustreeTest, FiveKeysSplitTheFirstLeaf) {
    std::string path = create("five");
    bplustree_t *t = open(path);
    ASSERT_NE(t, nullptr);
    for (uint32_t k = 1; k <= 4; k++) insert(t, k, k);
    EXPECT_EQ(bplustree_layout(t), (std::vector<std::vector<size_t>>{{4}}));
    uint64_t first_leaf = t->h.leaf_index;
    insert(t, 5, 5);
    EXPECT_EQ(bplustree_layout(t), (std::vector<std::vector<size_t>>{{2}, {2, 3}}));
    // The first leaf stays the rightmost one.
    EXPECT_EQ(t->h.leaf_index, first_leaf);
    EXPECT_EQ(t->h.depth, 2u);
    ASSERT_OK(bplustree_close(t, nullptr, nullptr));
    t = open(path);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(bplustree_layout(t), (std::vector<std::vector<size_t>>{{2}, {2, 3}}));
    ASSERT_OK(bplustree_close(t, nullptr, nullptr));
}

TEST_F(BplustreeTest, DeletesMissingAndLast) {
    std::string path = create("d");
    bplustree_t *t = open(path);
    ASSERT_NE(t, nullptr);
    insert(t, 1, 10);
    uint64_t before = t->h.modifications;
    EXPECT_EQ(remove(t, 2, 0), 0u);
    EXPECT_EQ(remove(t, 1, 7), 0u);
    EXPECT_EQ(t->h.modifications, before);
    uint64_t journal = t->stash->journal_number;
    EXPECT_EQ(remove(t, 1, 0), 10u);
    EXPECT_EQ(t->h.root, 0u);
    EXPECT_EQ(t->h.leaf_index, 0u);
    EXPECT_EQ(t->h.depth, 0u);
    // Nothing modified, but the emptied tree's header was written.
    EXPECT_EQ(t->stash->journal_number, journal + 1);
    bplustree_close_files(t, nullptr);
    int32_t code = 0;
    std::string e;
    EXPECT_EQ(remove(t, 1, 0, &e), 0u);
    EXPECT_EQ(e, "B+ tree not repaired.\n");
    take(bplustree_flush(t, nullptr, nullptr), &code);
    EXPECT_EQ(code, BPLUSTREE_ERROR_WRITE);
    ASSERT_OK(bplustree_reopen(t, nullptr, nullptr));
    expect_equal(t, {}, "reopened empty");
    ASSERT_OK(bplustree_close(t, nullptr, nullptr));
}

TEST_F(BplustreeTest, ClosedFilesAnswerNotRepaired) {
    std::string path = create("c");
    bplustree_t *t = open(path);
    ASSERT_NE(t, nullptr);
    insert(t, 1, 1);
    bplustree_close_files(t, nullptr);
    EXPECT_FALSE(bplustree_is_open(t));
    EXPECT_EQ(bplustree_get_size(t), 0u);
    std::string e;
    int32_t code = 0;
    insert(t, 2, 2, &e, &code);
    EXPECT_EQ(code, BPLUSTREE_ERROR_NOT_REPAIRED);
    EXPECT_EQ(e, "B+ tree not repaired.\n");
    uint64_t n = 0;
    take(bplustree_count_elements(t, nullptr, &n), &code);
    EXPECT_EQ(code, BPLUSTREE_ERROR_NOT_REPAIRED);
    ASSERT_OK(bplustree_reopen(t, nullptr, nullptr));
    Model m;
    m[{1, 1}] = {1, user_of(1, SMALL_U)};
    expect_equal(t, m, "reopened");
    ASSERT_OK(bplustree_close(t, nullptr, nullptr));
}

TEST_F(BplustreeTest, RenameDeleteAndSizes) {
    std::string path = create("r");
    bplustree_t *t = open(path);
    ASSERT_NE(t, nullptr);
    insert(t, 1, 1);
    uint64_t size = bplustree_get_size(t);
    EXPECT_GT(size, 0u);
    std::string moved = tmp_.path("moved");
    ASSERT_OK(bplustree_rename(t, moved.c_str(), nullptr));
    EXPECT_TRUE(bplustree_files_absent(path.c_str()));
    ASSERT_OK(bplustree_close(t, nullptr, nullptr));
    bool exists = false;
    ASSERT_OK(bplustree_exists(moved.c_str(), nullptr, &exists));
    EXPECT_TRUE(exists);
    uint64_t bytes = 0;
    ASSERT_OK(bplustree_get_file_size(moved.c_str(), &bytes));
    EXPECT_GE(bytes, size);
    ASSERT_OK(bplustree_rename_files(moved.c_str(), path.c_str()));
    t = open(path);
    ASSERT_NE(t, nullptr);
    Model m;
    m[{1, 1}] = {1, user_of(1, SMALL_U)};
    expect_equal(t, m, "renamed back");
    bplustree_delete_open_files(t, nullptr);
    EXPECT_TRUE(bplustree_files_absent(path.c_str()));
    ASSERT_OK(bplustree_close(t, nullptr, nullptr));
}

TEST_F(BplustreeTest, UpdateUserDataAndMissingElement) {
    std::string path = create("u");
    bplustree_t *t = open(path);
    ASSERT_NE(t, nullptr);
    Model m;
    for (uint32_t k = 0; k < 12; k++) {
        uint32_t s = insert(t, k % 5, k);
        m[{k % 5, s}] = {k, user_of(k, SMALL_U)};
    }
    auto key = key_of(3, SMALL_K);
    auto user = user_of(99, SMALL_U);
    ASSERT_OK(bplustree_update_user_data(t, key.data(), SMALL_K, 2, user.data(), SMALL_U, false,
                                         nullptr));
    m[{3, 2}].user = user;
    int32_t code = 0;
    std::string e = take(bplustree_update_user_data(t, key.data(), SMALL_K, 9, user.data(), SMALL_U,
                                                    false, nullptr),
                         &code);
    EXPECT_EQ(code, BPLUSTREE_ERROR_NOT_FOUND);
    EXPECT_EQ(e, "Couldn't find element to update header in B+ tree.\n");
    expect_equal(t, m, "updated");
    ASSERT_OK(bplustree_close(t, nullptr, nullptr));
}

// Random inserts, deletes, updates and iterator walks against a model,
// with reopens that verify.
class BplustreeModelTest : public BplustreeTest,
                           public ::testing::WithParamInterface<std::tuple<uint32_t, int>> {};

TEST_P(BplustreeModelTest, AgainstModel) {
    auto [mode, real] = GetParam();
    Params p = real ? REAL : SMALL;
    std::string path = create("m", p);
    // The smallest caches; batched mode gets a few more leaves so that
    // changes accumulate between writes (with three it writes every time).
    uint32_t leaves = mode == BPLUSTREE_FLUSH_BATCHED ? 12 : 3;
    bplustree_t *t = open(path, 0, leaves);
    ASSERT_NE(t, nullptr);
    bplustree_set_flush_mode(t, mode);
    std::mt19937 rng(mode ^ real);
    Model m;
    uint32_t K = p.K, U = p.U;
    int steps = mode == BPLUSTREE_FLUSH_BATCHED ? 1500 : 600;
    uint32_t keys = real ? 400 : 120;
    for (int step = 0; step < steps; step++) {
        uint32_t op = rng() % 100;
        uint32_t k = rng() % keys;
        auto key = key_of(k, K);
        if (op < 55) {
            uint64_t v = rng();
            uint32_t expect = next_serial(m, k);
            ASSERT_EQ(insert(t, k, v), expect) << step;
            m[{k, expect}] = {v, user_of(v, U)};
        } else if (op < 85) {
            // Delete an instance (often the first) or a missing element.
            auto it = m.lower_bound({k, 0});
            bool present = it != m.end() && it->first.first == k;
            uint32_t serial = 0;
            if (present && rng() % 2) {
                auto last = m.lower_bound({k + 1, 0});
                size_t n = std::distance(it, last);
                std::advance(it, rng() % n);
                serial = it->first.second;
            }
            uint64_t expect = present ? it->second.value : 0;
            ASSERT_EQ(remove(t, k, serial), expect) << step;
            if (present) m.erase(it);
        } else if (op < 93) {
            auto it = m.lower_bound({k, 0});
            if (it == m.end() || it->first.first != k) continue;
            auto user = user_of(rng(), U);
            ASSERT_OK(bplustree_update_user_data(t, key.data(), K, it->first.second, user.data(), U,
                                                 rng() % 2, nullptr));
            it->second.user = user;
        } else {
            // A short walk in one of the styles from key k.
            uint32_t style = 1 + rng() % 3;
            uint32_t dir = style == BPLUSTREE_STYLE_ONE_KEY ? rng() % 2 : 0;
            std::vector<std::pair<uint32_t, uint32_t>> want;
            if (dir == BPLUSTREE_REVERSE) {
                for (auto it = m.lower_bound({k + 1, 0}); it != m.begin();) {
                    --it;
                    if (it->first.first != k) break;
                    want.push_back(it->first);
                }
            } else {
                for (auto it = m.lower_bound({k, 0}); it != m.end() && want.size() < 8; ++it) {
                    if (style == BPLUSTREE_STYLE_ONE_KEY && it->first.first != k) break;
                    if (style == BPLUSTREE_STYLE_NEXT_KEY && !want.empty() &&
                        want.back().first == it->first.first)
                        continue;
                    want.push_back(it->first);
                }
            }
            bplustree_iterator_t *it = nullptr;
            ASSERT_OK(bplustree_iterator_create(t, style, dir, key.data(), K, nullptr, &it));
            for (size_t i = 0; i < want.size() && i < 8; i++) {
                ASSERT_FALSE(bplustree_iterator_is_at_end(it)) << step;
                EXPECT_EQ(memcmp(bplustree_iterator_get_key(it), key_of(want[i].first, K).data(), K),
                          0)
                    << step;
                EXPECT_EQ(bplustree_iterator_get_serial(it), want[i].second) << step;
                ASSERT_OK(bplustree_iterator_next(it, nullptr));
            }
            if (want.size() < 8) {
                EXPECT_TRUE(bplustree_iterator_is_at_end(it)) << step;
            }
            bplustree_iterator_destroy(it);
        }
        if (step % 300 == 299) {
            ASSERT_OK(bplustree_close(t, nullptr, nullptr));
            t = open(path, 0, leaves);
            ASSERT_NE(t, nullptr);
            bplustree_set_flush_mode(t, mode);
            expect_equal(t, m, "reopen at " + std::to_string(step));
        }
    }
    expect_equal(t, m, "end");
    ASSERT_OK(bplustree_close(t, nullptr, nullptr));
}

INSTANTIATE_TEST_SUITE_P(Modes, BplustreeModelTest,
                         ::testing::Combine(::testing::Values(BPLUSTREE_FLUSH_IMMEDIATE,
                                                              BPLUSTREE_FLUSH_BATCHED),
                                            ::testing::Values(0, 1)));


// Operations of the crash and failure runs: insert, delete the first
// instance, update the first instance's user data; with five kinds also
// replace the first instance by another key (one change) and set the first
// instance's value and user data.
struct Op {
    int kind;
    uint32_t k;
    uint64_t v;
    uint32_t k2 = 0;
};

std::vector<Op> make_ops(std::mt19937 &rng, int n, uint32_t keys, Model m, int kinds = 3) {
    std::vector<Op> ops;
    while (static_cast<int>(ops.size()) < n) {
        uint32_t k = rng() % keys;
        auto it = m.lower_bound({k, 0});
        bool present = it != m.end() && it->first.first == k;
        int kind = rng() % kinds;
        if (kind != 0 && !present) kind = 0;
        Op op{kind, k, rng()};
        if (kind == 3) op.k2 = (k + 1 + op.v % 5) % keys;
        ops.push_back(op);
        if (kind == 0) m[{k, next_serial(m, k)}] = {op.v, {}};
        if (kind == 1 || kind == 3) m.erase(it);
        if (kind == 3) m[{op.k2, next_serial(m, op.k2)}] = {op.v, {}};
    }
    return ops;
}

void apply(Model &m, const Op &op, uint32_t U) {
    auto it = m.lower_bound({op.k, 0});
    bool present = it != m.end() && it->first.first == op.k;
    if (op.kind == 0) m[{op.k, next_serial(m, op.k)}] = {op.v, user_of(op.v, U)};
    if ((op.kind == 1 || op.kind == 3) && present) m.erase(it);
    if (op.kind == 2 && present) it->second.user = user_of(op.v + 1, U);
    if (op.kind == 3 && present) m[{op.k2, next_serial(m, op.k2)}] = {op.v, user_of(op.v, U)};
    if (op.kind == 4 && present) it->second = {op.v, user_of(op.v + 2, U)};
}

ml_error_stack *run(bplustree_t *t, const Op &op, ml_log *log = nullptr) {
    uint32_t K = bplustree_get_key_width(t), U = bplustree_get_user_data_length(t);
    auto key = key_of(op.k, K);
    if (op.kind == 0) {
        auto user = user_of(op.v, U);
        uint32_t serial = 0;
        return bplustree_insert(t, key.data(), K, user.data(), U, op.v, log, &serial);
    }
    if (op.kind == 1) {
        uint64_t value = 0;
        return bplustree_delete(t, key.data(), K, 0, log, &value);
    }
    if (op.kind == 2) {
        auto user = user_of(op.v + 1, U);
        return bplustree_update_user_data(t, key.data(), K, 0, user.data(), U, false, log);
    }
    uint32_t serial = 0;
    uint64_t value = 0;
    bool found = false;
    ml_error_stack *e = bplustree_lookup(t, key.data(), K, log, &serial, &value, nullptr, 0,
                                         &found);
    if (e != nullptr || !found) return e;
    if (op.kind == 3) {
        auto user = user_of(op.v, U);
        auto to = key_of(op.k2, K);
        uint32_t fresh = 0;
        return bplustree_replace(t, key.data(), K, serial, value, to.data(), user.data(), U, op.v,
                                 log, &fresh);
    }
    auto user = user_of(op.v + 2, U);
    return bplustree_update_value(t, key.data(), K, serial, user.data(), U, value, op.v, false,
                                  log);
}

void copy_tree(const std::string &from, const std::string &to) {
    test_capture::spit(to + ".dat", test_capture::slurp(from + ".dat"));
    test_capture::spit(to + "_journal.dat", test_capture::slurp(from + "_journal.dat"));
}

// A child runs operations of every kind (and a clean close at the end) on
// a tree that was closed cleanly, and is killed before each write, sync,
// truncation and rename in turn, or in the middle of each write of two or
// more blocks. The reopened tree holds the state before or after the
// operation that was cut short and goes on working. A journal torn behind
// the clean magic is dropped with a Warning, one torn behind the open magic
// (the tree was written in place since it was opened) is ignored with a
// Warning: no kill point leaves a tree that the open refuses.
TEST_F(BplustreeTest, KilledProcessReopensToBeforeOrAfterTheOperation) {
    disk_test::TempDir memory(true);
    const std::string base = create_in(memory, "base");
    ASSERT_FALSE(HasFailure());
    Model m;
    std::mt19937 rng(17);
    std::vector<Op> prefill = make_ops(rng, 30, 40, m);
    {
        bplustree_t *t = open(base);
        ASSERT_NE(t, nullptr);
        for (const Op &op : prefill) {
            ASSERT_OK(run(t, op));
            apply(m, op, SMALL_U);
        }
        ASSERT_OK(bplustree_close(t, nullptr, nullptr));
    }
    const int n = disk_test::full_kill_loop() ? 40 : 12;
    std::vector<Op> ops = make_ops(rng, n, 40, m, 5);
    std::vector<Model> states{m};
    for (const Op &op : ops) {
        apply(m, op, SMALL_U);
        states.push_back(m);
    }
    const std::string path = memory.path("k");
    auto work = [&](const disk_test::Report &report) {
        bplustree_t *t = nullptr;
        if (bplustree_open(&t, nullptr, nullptr, path.c_str(), 0, 3, 5, "tree", nullptr) != nullptr)
            _exit(2);
        for (size_t i = 0; i < ops.size(); i++) {
            report(i);
            if (run(t, ops[i]) != nullptr) _exit(4);
        }
        report(ops.size());
        if (bplustree_close(t, nullptr, nullptr) != nullptr) _exit(5);
    };
    copy_tree(base, path);
    disk_test::KillRun full = disk_test::kill_run(0, false, work);
    ASSERT_EQ(full.exit_code, 0);
    ASSERT_EQ(full.names.size(), full.calls);
    int applied = 0, dropped = 0, ignored = 0;
    for (const disk_test::KillPoint &p : disk_test::kill_points(full)) {
        const std::string where = "call " + std::to_string(p.at) + (p.tear ? " torn" : "") + " (" +
                                  full.names[p.at - 1] + ")";
        copy_tree(base, path);
        disk_test::KillRun got = disk_test::kill_run(p.at, p.tear, work);
        ASSERT_TRUE(got.killed) << where;
        // Killed inside operation `op` (ops.size(): the close).
        const size_t op = got.reports.empty() ? 0 : got.reports.back();
        const Model &before = states[std::min(op, ops.size())];
        const Model &after = states[std::min(op + 1, ops.size())];
        log_lines::Recorder rec;
        bplustree_t *t = nullptr;
        int32_t code = 0;
        std::string e = take(bplustree_open(&t, nullptr, nullptr, path.c_str(), 0, 3, 5, "tree",
                                            rec.log()),
                             &code);
        ASSERT_EQ(e, "") << where << " (code " << code << ")";
        if (rec.has(ml_log_level::Warning, "tree was closed uncleanly. Applying journal.")) applied++;
        if (rec.has(ml_log_level::Warning,
                    "tree journal is damaged; the tree was closed cleanly, so it is dropped."))
            dropped++;
        if (rec.has(ml_log_level::Warning,
                    "tree journal is damaged; its batch never reached the data file, so it is "
                    "ignored."))
            ignored++;
        uint64_t count = 0;
        ASSERT_EQ(take(bplustree_verify(t, nullptr, &count)), "") << where;
        // Before or after: told apart by the elements themselves.
        Model now = after;
        {
            bplustree_iterator_t *it = nullptr;
            ASSERT_OK(bplustree_iterator_create(t, BPLUSTREE_STYLE_ALL, BPLUSTREE_FORWARD, nullptr,
                                                0, nullptr, &it));
            bool same = count == before.size();
            for (auto b = before.begin(); same && b != before.end(); ++b) {
                same = !bplustree_iterator_is_at_end(it) &&
                       bplustree_iterator_get_serial(it) == b->first.second &&
                       bplustree_iterator_get_value(it) == b->second.value &&
                       memcmp(bplustree_iterator_get_user_data(it), b->second.user.data(),
                              SMALL_U) == 0 &&
                       memcmp(bplustree_iterator_get_key(it), key_of(b->first.first, SMALL_K).data(),
                              SMALL_K) == 0;
                if (same) ASSERT_OK(bplustree_iterator_next(it, nullptr));
            }
            bplustree_iterator_destroy(it);
            if (same) now = before;
        }
        expect_equal(t, now, where);
        // The reopened tree goes on working.
        std::mt19937 more(static_cast<uint32_t>(p.at));
        for (const Op &next : make_ops(more, 5, 40, now, 5)) {
            ASSERT_OK(run(t, next));
            apply(now, next, SMALL_U);
        }
        ASSERT_OK(bplustree_close(t, nullptr, nullptr));
        t = open(path);
        ASSERT_NE(t, nullptr);
        expect_equal(t, now, "after more operations, " + where);
        ASSERT_OK(bplustree_close(t, nullptr, nullptr));
        if (HasFailure()) break;
    }
    EXPECT_GT(applied, 0);
    EXPECT_GT(dropped, 0);
    EXPECT_GT(ignored, 0);
    RecordProperty("applied", applied);
    RecordProperty("ignored", ignored);
}

// A session whose only write is its close (a deferred user-data change on
// a tree closed cleanly): the close journals a clean header over a clean
// data file. Killed before each of its writes and syncs, or in the middle
// of each write, the tree reopens (a whole journal newer than the data file
// is applied whatever magic either carries) to the user data before or
// after the change.
TEST_F(BplustreeTest, KilledInACloseThatIsItsSessionsOnlyWriteReopensToBeforeOrAfterIt) {
    disk_test::TempDir memory(true);
    const std::string base = create_in(memory, "base");
    const std::vector<uint8_t> key = key_of(7, SMALL_K), old_user = user_of(1, SMALL_U),
                               new_user = user_of(2, SMALL_U);
    {
        bplustree_t *t = open(base);
        ASSERT_NE(t, nullptr);
        uint32_t serial = 0;
        ASSERT_OK(bplustree_insert(t, key.data(), SMALL_K, old_user.data(), SMALL_U, 5, nullptr, &serial));
        ASSERT_OK(bplustree_close(t, nullptr, nullptr));
    }
    const std::string path = memory.path("k");
    auto work = [&](const disk_test::Report &) {
        bplustree_t *t = nullptr;
        if (bplustree_open(&t, nullptr, nullptr, path.c_str(), 0, 16, 16, "tree", nullptr) != nullptr)
            _exit(2);
        if (bplustree_update_user_data(t, key.data(), SMALL_K, 0, new_user.data(), SMALL_U, true,
                                       nullptr) != nullptr)
            _exit(3);
        if (bplustree_close(t, nullptr, nullptr) != nullptr) _exit(5);
    };
    copy_tree(base, path);
    disk_test::KillRun full = disk_test::kill_run(0, false, work);
    ASSERT_EQ(full.exit_code, 0);
    // One batch, the close's: the journal written and synced, then the data file.
    ASSERT_GE(full.names.size(), 4u);
    EXPECT_NE(full.names[0].find("write"), std::string::npos);
    EXPECT_NE(full.names[0].find("_journal.dat"), std::string::npos);
    size_t journal_writes = 0;
    for (const std::string &n : full.names)
        journal_writes += n.find("write") != std::string::npos && n.find("_journal.dat") != std::string::npos;
    EXPECT_EQ(journal_writes, 1u);
    for (const disk_test::KillPoint &p : disk_test::all_kill_points(full)) {
        const std::string where = "call " + std::to_string(p.at) + (p.tear ? " torn" : "") + " (" +
                                  full.names[p.at - 1] + ")";
        copy_tree(base, path);
        ASSERT_TRUE(disk_test::kill_run(p.at, p.tear, work).killed) << where;
        bplustree_t *t = nullptr;
        ASSERT_EQ(take(bplustree_open(&t, nullptr, nullptr, path.c_str(), 0, 16, 16, "tree", nullptr)), "")
            << where;
        uint32_t serial = 0;
        uint64_t value = 0;
        bool found = false;
        std::vector<uint8_t> user(SMALL_U);
        EXPECT_OK(bplustree_lookup(t, key.data(), SMALL_K, nullptr, &serial, &value, user.data(), SMALL_U, &found));
        EXPECT_TRUE(found) << where;
        EXPECT_TRUE(user == old_user || user == new_user) << where;
        ASSERT_OK(bplustree_close(t, nullptr, nullptr));
        if (HasFailure()) break;
    }
}

int g_fail_at, g_fail_calls, g_fail_errno;
bool g_failed_sync;  // the call failed was a sync
// Fails the n-th write or sync with an errno value, or makes the n-th
// write short (-1: half its bytes written, then ENOSPC).
int fail_call(const char *op, const char *) {
    bool write = strcmp(op, "write") == 0, sync = strcmp(op, "sync") == 0;
    if (!write && !(sync && g_fail_errno > 0)) return 0;
    if (g_fail_calls++ != g_fail_at) return 0;
    g_failed_sync = sync;
    return g_fail_errno;
}

TEST_F(BplustreeTest, InjectedWriteFailuresRollBackOrKeepTheCommittedBatch) {
    int committed = 0, rolled = 0;
    for (uint32_t mode : {BPLUSTREE_FLUSH_IMMEDIATE, BPLUSTREE_FLUSH_BATCHED}) {
        for (int err : {ENOSPC, EIO, -1}) {
            for (int at = 0; at < 6; at++) {
                std::string where = std::to_string(mode) + "/" + std::to_string(err) + "/" +
                                    std::to_string(at);
                std::string name = "f";  // appended, as above
                name += std::to_string(mode % 7) + std::to_string(err + 1) + "_" + std::to_string(at);
                std::string path = create(name);
                bplustree_t *t = open(path, 0, 8, 5);
                ASSERT_NE(t, nullptr);
                bplustree_set_flush_mode(t, BPLUSTREE_FLUSH_BATCHED);
                std::mt19937 rng(at * 31 + err);
                Model m;
                for (const Op &op : make_ops(rng, 40, 30, m)) {
                    ASSERT_OK(run(t, op));
                    apply(m, op, SMALL_U);
                }
                // A forced write: the state on disk is the model.
                ASSERT_OK(bplustree_close(t, nullptr, nullptr));
                t = open(path, 0, 8, 5);
                ASSERT_NE(t, nullptr);
                bplustree_set_flush_mode(t, mode);
                Model written = m;
                Model tried = m;  // the failed batch, when its journal was whole
                g_fail_at = at;
                g_fail_calls = 0;
                g_fail_errno = err;
                ml_array_file_set_fault(fail_call);
                bool failed = false;
                for (const Op &op : make_ops(rng, 30, 30, m)) {
                    uint64_t journal = t->stash->journal_number;
                    int32_t code = 0;
                    log_lines::Recorder rec;
                    tried = m;
                    apply(tried, op, SMALL_U);
                    std::string e = take(run(t, op, rec.log()), &code);
                    if (e.empty()) {
                        apply(m, op, SMALL_U);
                        if (t->stash->journal_number != journal) written = m;
                        if (!t->committed_pending) continue;
                        // The write failed after the journal sync: the
                        // change stands and the operation says so.
                        bool warned = false;
                        for (const auto &l : rec.lines())
                            warned = warned || (l.level == ml_log_level::Warning &&
                                                l.text.find("committed in the journal but not yet "
                                                            "wholly in place") != std::string::npos);
                        EXPECT_TRUE(warned) << where;
                        committed++;
                        failed = true;
                        break;
                    }
                    EXPECT_EQ(code, err == EIO ? BPLUSTREE_ERROR_WRITE : BPLUSTREE_ERROR_NO_SPACE)
                        << where << e;
                    EXPECT_FALSE(t->committed_pending) << where;
                    {
                        if (mode == BPLUSTREE_FLUSH_BATCHED && !(m == written)) {
                            EXPECT_NE(e.find("since its last write were discarded."),
                                      std::string::npos)
                                << where << e;
                        }
                        m = written;
                        rolled++;
                    }
                    failed = true;
                    break;
                }
                ml_array_file_set_fault(nullptr);
                EXPECT_TRUE(failed) << where;
                if (t->stash != nullptr) expect_equal(t, m, "after the failure " + where);
                // The failed file takes no write until the tree is opened
                // again, which decides a failed batch whose journal was
                // whole (a failed sync's) as done. A write refused for
                // space before any byte of it was written changed nothing:
                // the tree goes on.
                {
                    const std::vector<Op> next = make_ops(rng, 1, 30, m);
                    const std::string r = take(run(t, next[0]));
                    if (err == ENOSPC && !g_failed_sync) {
                        EXPECT_EQ(r, "") << where << ": a write after a refusal for space";
                        if (r.empty()) apply(m, next[0], SMALL_U);
                        ASSERT_OK(bplustree_close(t, nullptr, nullptr));
                    } else {
                        EXPECT_NE(r, "") << where << ": a write after the failure";
                        bplustree_close_files(t, nullptr);
                        ASSERT_OK(bplustree_close(t, nullptr, nullptr));
                    }
                }
                t = open(path);
                ASSERT_NE(t, nullptr);
                if (!holds(t, m) && holds(t, tried)) m = tried;
                expect_equal(t, m, "reopened after the failure " + where);
                for (const Op &op : make_ops(rng, 10, 30, m)) {
                    ASSERT_EQ(take(run(t, op)), "") << where;
                    apply(m, op, SMALL_U);
                }
                ASSERT_OK(bplustree_close(t, nullptr, nullptr));
                t = open(path);
                ASSERT_NE(t, nullptr);
                expect_equal(t, m, "reopened " + where);
                ASSERT_OK(bplustree_close(t, nullptr, nullptr));
            }
        }
    }
    EXPECT_GT(committed, 0);
    EXPECT_GT(rolled, 0);
}

TEST_F(BplustreeTest, DamagedBytesAreCorruptionNeverAnAssertion) {
    std::string base = create("dmg");
    uint64_t root = 0, leaf = 0;
    {
        bplustree_t *t = open(base);
        ASSERT_NE(t, nullptr);
        for (uint32_t k = 0; k < 30; k++) insert(t, k, k);
        root = t->h.root;
        leaf = t->h.leaf_index;
        ASSERT_OK(bplustree_close(t, nullptr, nullptr));
    }
    // A damaged stash header in the data file is taken from the journal (as
    // new as the data file), and a damaged journal behind the clean magic
    // is dropped: those open to the whole tree (text "").
    struct {
        const char *file;
        uint64_t offset;
        const char *text;  // from the open, or else from verify
        bool at_open;
    } cases[] = {
        {".dat", root * SMALL_S + 30, "B+ tree node deserialize failed.", false},
        {".dat", leaf * SMALL_S + 8, "B+ tree node deserialize failed.", false},
        {".dat", 108 + 20, "", false},  // the tree header inside the stash header
        {".dat", 3, "", false},
        {"_journal.dat", 200, "", false},
    };
    int n = 0;
    for (const auto &c : cases) {
        std::string path = tmp_.path("dmg" + std::to_string(n++));
        copy_tree(base, path);
        std::string bytes = test_capture::slurp(path + c.file);
        ASSERT_LT(c.offset, bytes.size());
        bytes[c.offset] ^= 0x10;
        test_capture::spit(path + c.file, bytes);
        bplustree_t *t = nullptr;
        int32_t code = 0;
        std::string e = take(bplustree_open(&t, nullptr, nullptr, path.c_str(), 0, 3, 5, "tree",
                                            nullptr),
                             &code);
        if (c.at_open) {
            EXPECT_EQ(code, BPLUSTREE_ERROR_CORRUPT) << c.offset << e;
            EXPECT_NE(e.find(c.text), std::string::npos) << e;
            EXPECT_EQ(t, nullptr);
            continue;
        }
        ASSERT_EQ(e, "") << c.file << " " << c.offset;
        uint64_t count = 0;
        e = take(bplustree_verify(t, nullptr, &count), &code);
        if (*c.text == '\0') {
            EXPECT_EQ(e, "") << c.file << " " << c.offset;
            EXPECT_EQ(count, 30u);
        } else {
            EXPECT_EQ(code, BPLUSTREE_ERROR_CORRUPT);
            EXPECT_NE(e.find(c.text), std::string::npos) << e;
        }
        ASSERT_OK(bplustree_close(t, nullptr, nullptr));
    }
}

TEST_F(BplustreeTest, StoredIndexOutsideTheStashIsCorruption) {
    std::string path = create("idx");
    bplustree_t *t = open(path);
    ASSERT_NE(t, nullptr);
    for (uint32_t k = 0; k < 20; k++) insert(t, k, k);
    {
        using namespace bplustree_detail;
        ml_mutex_hold lock(&t->mutex);
        NodeRef root;
        ASSERT_OK(node_get(t, t->h.depth, t->h.root, &root));
        root->elements.front().value = 1000000;
        node_mark_modified(root);
    }
    ASSERT_OK(bplustree_close(t, nullptr, nullptr));
    t = open(path);
    ASSERT_NE(t, nullptr);
    uint64_t count = 0;
    int32_t code = 0;
    std::string e = take(bplustree_count_elements(t, nullptr, &count), &code);
    EXPECT_EQ(code, BPLUSTREE_ERROR_CORRUPT);
    EXPECT_NE(e.find("out of range"), std::string::npos) << e;
    e = take(bplustree_verify(t, nullptr, &count), &code);
    EXPECT_EQ(code, BPLUSTREE_ERROR_CORRUPT);
    std::string err;
    insert(t, 0, 1, &err, &code);
    EXPECT_EQ(code, BPLUSTREE_ERROR_WRITE);
    ASSERT_OK(bplustree_close(t, nullptr, nullptr));
}

// A changed node out of key order (what an operation can build from a tree
// whose stored siblings overlap) is damage: the flush answers 211, writes
// nothing and leaves the tree as last written.
TEST_F(BplustreeTest, ChangedNodeOutOfOrderIsRefusedBeforeAnyWrite) {
    std::string path = create("ooo");
    bplustree_t *t = open(path);
    ASSERT_NE(t, nullptr);
    bplustree_set_flush_mode(t, BPLUSTREE_FLUSH_BATCHED);
    for (uint32_t k = 0; k < 20; k++) insert(t, k, k);
    ASSERT_OK(bplustree_flush(t, nullptr, nullptr));
    std::string before = test_capture::slurp(path + ".dat");
    {
        using namespace bplustree_detail;
        ml_mutex_hold lock(&t->mutex);
        NodeRef leaf;
        ASSERT_OK(node_get(t, 1, t->h.leaf_index, &leaf));
        ASSERT_GE(leaf->elements.size(), 2u);
        std::swap(leaf->elements[0], leaf->elements[1]);
        node_mark_modified(leaf);
    }
    int32_t code = 0;
    std::string e = take(bplustree_flush(t, nullptr, nullptr), &code);
    EXPECT_EQ(code, BPLUSTREE_ERROR_CORRUPT) << e;
    EXPECT_NE(e.find("a changed node is damaged; nothing was written."), std::string::npos) << e;
    EXPECT_EQ(test_capture::slurp(path + ".dat"), before);
    bplustree_close_files(t, nullptr);
    ASSERT_OK(bplustree_close(t, nullptr, nullptr));
    t = open(path);
    ASSERT_NE(t, nullptr);
    uint64_t count = 0;
    ASSERT_EQ(take(bplustree_verify(t, nullptr, &count)), "");
    EXPECT_EQ(count, 20u);
    ASSERT_OK(bplustree_close(t, nullptr, nullptr));
}

TEST_F(BplustreeTest, OpenMagicNeedsAJournal) {
    std::string path = create("om");
    bplustree_t *t = open(path);
    ASSERT_NE(t, nullptr);
    insert(t, 1, 1);
    // Leave it open (the header says so) and drop the journal.
    bplustree_close_files(t, nullptr);
    ASSERT_OK(bplustree_close(t, nullptr, nullptr));
    unlink((path + "_journal.dat").c_str());
    int32_t code = 0;
    std::string e = take(bplustree_open(&t, nullptr, nullptr, path.c_str(), 0, 3, 5, "tree",
                                        nullptr),
                         &code);
    EXPECT_EQ(code, BPLUSTREE_ERROR_CORRUPT);
    EXPECT_NE(e.find("B+ tree not shut down correctly, may be corrupt."), std::string::npos) << e;
}

// A reopen refuses a journal above ML_DISK_STASH_JOURNAL_MAX: the flush
// rule writes before the modified nodes and the next operation's could
// need more.
TEST_F(BplustreeTest, BatchesStayWithinTheJournalAReopenAccepts) {
    std::string path = create("jmax");
    bplustree_t *t = open(path);
    ASSERT_NE(t, nullptr);
    const ml_disk_stash *s = t->stash;
    uint64_t margin = 4 * t->h.max_levels + 16;
    uint64_t most = 0;
    while (ml_disk_stash_journal_size(s->block_size, s->header_blocks, most + 1 + margin) <=
           ML_DISK_STASH_JOURNAL_MAX)
        most++;
    EXPECT_GT(most, 20000u);  // 4 KiB nodes: about 25,000 per batch
    EXPECT_FALSE(bplustree_detail::journal_nearly_full(t, most));
    EXPECT_TRUE(bplustree_detail::journal_nearly_full(t, most + 1));
    ASSERT_OK(bplustree_close(t, nullptr, nullptr));
}

// A journal left torn by a short write, with no later write to replace it:
// the batch never reached the data file (the tree was rolled back and its
// data file is as after the last write), so the next open ignores the
// journal with a Warning and the tree is as after that write. The journal
// stays until the next batch replaces it: an open magic without a journal
// would be refused.
TEST_F(BplustreeTest, JournalTornByAShortWriteIsIgnoredAtOpen) {
    std::string path = create("torn");
    bplustree_t *t = open(path);
    ASSERT_NE(t, nullptr);
    insert(t, 1, 1);
    ml_array_file_set_fault([](const char *op, const char *file) {
        return strcmp(op, "write") == 0 && strstr(file, "_journal") != nullptr ? -1 : 0;
    });
    std::string e;
    int32_t code = 0;
    insert(t, 2, 2, &e, &code);
    ml_array_file_set_fault(nullptr);
    EXPECT_EQ(code, BPLUSTREE_ERROR_NO_SPACE) << e;
    EXPECT_FALSE(t->committed_pending);
    Model m;
    m[{1, 1}] = {1, user_of(1, SMALL_U)};
    expect_equal(t, m, "rolled back");
    bplustree_close_files(t, nullptr);
    ASSERT_OK(bplustree_close(t, nullptr, nullptr));
    for (int round = 0; round < 2; round++) {
        log_lines::Recorder rec;
        ASSERT_OK(bplustree_open(&t, nullptr, nullptr, path.c_str(), 0, 3, 5, "tree", rec.log()));
        EXPECT_TRUE(rec.has(ml_log_level::Warning,
                            "tree journal is damaged; its batch never reached the data file, so "
                            "it is ignored."));
        expect_equal(t, m, "reopened over the torn journal");
        bplustree_close_files(t, nullptr);
        ASSERT_OK(bplustree_close(t, nullptr, nullptr));
    }
    expect_writable_after(path, m, 3, "written after the torn journal");
}

// A journal whose sync failed may hold the whole batch for a reopen to
// replay, while the tree was rolled back and answered the failure. The
// failed file takes no write until it is opened again, so the journal
// cannot be voided: the tree is unsettled (its owner frees nothing the
// batch may name) and takes no writes, settling is refused, and a reopen
// without a later write (as after a kill) decides: the tree as answered,
// or with the batch replayed. Once the rollback has closed the files, the
// tree still answers unsettled until it is opened again.
int g_journal_syncs_to_fail = 0;
int fail_journal_syncs(const char *op, const char *file) {
    if (strcmp(op, "sync") != 0 || strstr(file, "_journal") == nullptr) return 0;
    return g_journal_syncs_to_fail-- > 0 ? EIO : 0;
}

TEST_F(BplustreeTest, AJournalWhoseSyncFailedLeavesTheTreeUnsettledUntilItIsOpenedAgain) {
    for (bool void_fails : {false, true}) {
        SCOPED_TRACE(void_fails ? "the voiding fails at first" : "voided");
        std::string path = create(void_fails ? "voidfails" : "voided");
        bplustree_t *t = open(path);
        ASSERT_NE(t, nullptr);
        insert(t, 1, 1);
        Model m;
        m[{1, 1}] = {1, user_of(1, SMALL_U)};
        // The batch's sync fails, then (void_fails) the voiding's and the
        // next write's try.
        g_journal_syncs_to_fail = void_fails ? 3 : 1;
        ml_array_file_set_fault(fail_journal_syncs);
        std::string e;
        int32_t code = 0;
        insert(t, 2, 2, &e, &code);
        EXPECT_EQ(code, BPLUSTREE_ERROR_WRITE) << e;
        EXPECT_TRUE(bplustree_is_unsettled(t));
        ml_array_file_set_fault(nullptr);
        insert(t, 3, 3, &e, &code);
        EXPECT_EQ(code, BPLUSTREE_ERROR_WRITE) << e;
        EXPECT_NE(e.find("could not be voided"), std::string::npos) << e;
        EXPECT_TRUE(bplustree_is_unsettled(t));
        EXPECT_NE(take(bplustree_settle(t)), "");
        EXPECT_TRUE(bplustree_is_unsettled(t));
        expect_equal(t, m, "after the failed write");
        // Ended without a write, as a kill would.
        bplustree_close_files(t, nullptr);
        ASSERT_OK(bplustree_close(t, nullptr, nullptr));
        ASSERT_OK(bplustree_open(&t, nullptr, nullptr, path.c_str(), 0, 3, 5, "tree", nullptr));
        EXPECT_FALSE(bplustree_is_unsettled(t));
        Model replayed = m;
        replayed[{2, 1}] = {2, user_of(2, SMALL_U)};
        if (holds(t, replayed)) m = replayed;
        expect_equal(t, m, "reopened");
        bplustree_close_files(t, nullptr);
        ASSERT_OK(bplustree_close(t, nullptr, nullptr));
        expect_writable_after(path, m, 4, "written after the reopen");
    }
}

// A batch committed in the journal whose in-place write failed, then a
// change whose rollback cannot put that batch in place (the data file
// takes no write until it is opened again) and closes the files: the tree
// answers unsettled until it is opened again, so that its owner frees
// nothing the journal may name; the reopen replays the batch.
TEST_F(BplustreeTest, ARollbackThatClosedTheFilesLeavesTheTreeUnsettled) {
    std::string path = create("rollclosed");
    bplustree_t *t = open(path);
    ASSERT_NE(t, nullptr);
    insert(t, 1, 1);
    ml_array_file_set_fault([](const char *op, const char *file) {
        return strcmp(op, "write") == 0 && strstr(file, "_journal") == nullptr ? EIO : 0;
    });
    insert(t, 2, 2);  // committed in the journal, with a Warning
    ml_array_file_set_fault(nullptr);
    EXPECT_TRUE(t->committed_pending);
    std::string e;
    int32_t code = 0;
    insert(t, 3, 3, &e, &code);
    EXPECT_NE(code, 0) << e;
    EXPECT_FALSE(bplustree_is_open(t)) << "the rollback kept the files";
    EXPECT_TRUE(bplustree_is_unsettled(t)) << "a tree whose rollback closed its files answered settled";
    bplustree_close_files(t, nullptr);
    ASSERT_OK(bplustree_close(t, nullptr, nullptr));
    t = open(path);
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(bplustree_is_unsettled(t));
    Model m;
    m[{1, 1}] = {1, user_of(1, SMALL_U)};
    m[{2, 1}] = {2, user_of(2, SMALL_U)};
    expect_equal(t, m, "reopened");
    ASSERT_OK(bplustree_close(t, nullptr, nullptr));
}

// A process killed in the middle of the journal write of its second batch
// (the first batch is wholly in place, so the data file carries the open
// magic): the reopened tree holds the first batch, and one whose files are
// then closed without a write (as a kill right after the open leaves them)
// opens the same way.
TEST_F(BplustreeTest, KilledWhileJournalingTheSecondBatchReopensToTheFirst) {
    disk_test::TempDir memory(true);
    const std::string path = create_in(memory, "second");
    ASSERT_FALSE(HasFailure());
    const std::string base = memory.path("base");
    copy_tree(path, base);
    auto work = [&](const disk_test::Report &) {
        bplustree_t *t = nullptr;
        if (bplustree_open(&t, nullptr, nullptr, path.c_str(), 0, 3, 5, "tree", nullptr) != nullptr)
            _exit(2);
        for (uint32_t k : {1u, 2u}) {
            auto key = key_of(k, SMALL_K);
            auto user = user_of(k, SMALL_U);
            uint32_t serial = 0;
            if (bplustree_insert(t, key.data(), SMALL_K, user.data(), SMALL_U, k, nullptr,
                                 &serial) != nullptr)
                _exit(3);
        }
        _exit(0);
    };
    disk_test::KillRun full = disk_test::kill_run(0, false, work);
    ASSERT_EQ(full.exit_code, 0);
    // The second tearable journal write is the second batch's.
    uint64_t at = 0;
    int journals = 0;
    for (uint64_t c : full.tearable)
        if (full.names[c - 1].find("_journal") != std::string::npos && ++journals == 2) at = c;
    ASSERT_NE(at, 0u);
    copy_tree(base, path);
    ASSERT_TRUE(disk_test::kill_run(at, true, work).killed);
    Model m;
    m[{1, 1}] = {1, user_of(1, SMALL_U)};
    for (int round = 0; round < 2; round++) {
        bplustree_t *t = nullptr;
        ASSERT_OK(bplustree_open(&t, nullptr, nullptr, path.c_str(), 0, 3, 5, "tree", nullptr));
        expect_equal(t, m, round == 0 ? "after the torn journal" : "after a kill with no write");
        bplustree_close_files(t, nullptr);
        ASSERT_OK(bplustree_close(t, nullptr, nullptr));
    }
    expect_writable_after(path, m, 2, "written after the reopen");
}

// The same torn journal behind the clean magic: the tree was closed
// cleanly and nothing was written in place since, so the open drops the
// journal with a Warning and the tree is as it was closed.
TEST_F(BplustreeTest, JournalTornBehindTheCleanMagicIsDropped) {
    std::string path = create("tornclean");
    bplustree_t *t = open(path);
    ASSERT_NE(t, nullptr);
    insert(t, 1, 1);
    ASSERT_OK(bplustree_close(t, nullptr, nullptr));
    t = open(path);
    ASSERT_NE(t, nullptr);
    ml_array_file_set_fault([](const char *op, const char *file) {
        return strcmp(op, "write") == 0 && strstr(file, "_journal") != nullptr ? -1 : 0;
    });
    std::string e;
    int32_t code = 0;
    insert(t, 2, 2, &e, &code);
    ml_array_file_set_fault(nullptr);
    EXPECT_EQ(code, BPLUSTREE_ERROR_NO_SPACE) << e;
    bplustree_close_files(t, nullptr);
    ASSERT_OK(bplustree_close(t, nullptr, nullptr));
    log_lines::Recorder rec;
    ASSERT_OK(bplustree_open(&t, nullptr, nullptr, path.c_str(), 0, 3, 5, "tree", rec.log()));
    EXPECT_TRUE(rec.has(ml_log_level::Warning,
                        "tree journal is damaged; the tree was closed cleanly, so it is dropped."));
    Model m;
    m[{1, 1}] = {1, user_of(1, SMALL_U)};
    expect_equal(t, m, "journal dropped");
    insert(t, 3, 3);
    m[{3, 1}] = {3, user_of(3, SMALL_U)};
    ASSERT_OK(bplustree_close(t, nullptr, nullptr));
    t = open(path);
    ASSERT_NE(t, nullptr);
    expect_equal(t, m, "reopened");
    ASSERT_OK(bplustree_close(t, nullptr, nullptr));
}

}  // namespace
