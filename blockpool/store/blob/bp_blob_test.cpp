// BLOB object: windows that cross (a tiny BlockletBufferSize), tenure
// clipping, a lock after another object's write, a flag whose damaged
// header cannot be stored, offset lookups, the map
// rebuilt from stored rows against the one built while appending, and
// stored rows that do not add up answered with error 6.
#include "blockpool/store/blob/bp_blob.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "blockpool/store/blob/bp_blob_blocklet.h"
#include "blockpool/store/blob/bp_blob_bplus_tree.h"
#include "blockpool/store/blob/bp_blob_bplus_tree_iterator.h"
#include "blockpool/store/blob/bp_blob_bplus_tree_repair.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/blob/bp_blob_map.h"
#include "blockpool/store/blob/bp_blob_store.h"
#include "blockpool/store/blob/bp_blob_test_util.h"
#include "blockpool/store/blob/bp_retrieve_parsed.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_statistics.h"
#include "common/disk/disk_test_util.h"

namespace {

using blob_test::take;

constexpr uint32_t STAT_DATA_BLOBS = 5;
constexpr uint32_t STAT_TENURE_BLOBS = 8;

std::vector<uint8_t> tag_of(int n, uint64_t width) {
    std::vector<uint8_t> t(width);
    for (uint64_t i = 0; i < width; i++) t[i] = uint8_t(n * 31 + int(i));
    return t;
}

std::vector<uint8_t> hash_of(uint64_t n) {
    std::vector<uint8_t> h(8);
    for (int i = 0; i < 8; i++) h[i] = uint8_t(n * 13 + uint64_t(i));
    return h;
}

using Range = std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>;  // first, last, offset, length

std::vector<Range> ranges_of(const bp_blob_map_t *m) {
    std::vector<Range> out;
    for (uint64_t i = 0; i < bp_blob_map_get_count(m); i++) {
        uint64_t f, l, o, n;
        bp_blob_map_get_range(m, i, &f, &l, &o, &n);
        out.emplace_back(f, l, o, n);
    }
    std::sort(out.begin(), out.end(), [](const Range &a, const Range &b) { return std::get<2>(a) < std::get<2>(b); });
    return out;
}

class Blob : public blob_test::Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        statistics = bp_statistics_create();
        width = bp_settings_get_tag_width(settings);
        space = bp_blob_space_create(8, width);
        blob_dir = tmp.dir + "/blob/";
        ASSERT_EQ(take(bp_blob_bplus_tree_create_files(blob_dir.c_str(), 3, settings, nullptr, nullptr)), "");
        ASSERT_EQ(take(bp_blob_bplus_tree_create(&tree, log, 3, blob_dir.c_str(), settings, nullptr, statistics,
                                                 space, false, corruption, this)),
                  "");
        ASSERT_EQ(take(bp_blob_bplus_tree_open(tree, log)), "");
    }
    void TearDown() override {
        bp_blob_bplus_tree_destroy(tree, log);
        bp_blob_space_destroy(space);
        bp_statistics_destroy(statistics);
        Fixture::TearDown();
    }
    static void corruption(void *object, uint32_t, ml_log *) { static_cast<Blob *>(object)->corruptions++; }
    // Window capacity of `rows` rows of 8-byte hashes.
    void small_windows(uint64_t rows) {
        bp_settings_set_integer(settings, BP_SETTINGS_BLOCKLET_BUFFER_SIZE, int64_t(rows * 32));
    }
    bp_blob_t *fresh(bool non_linear = false) {
        return bp_blob_create_new(settings, statistics, log, space, tree, 8, non_linear);
    }
    static void append(bp_blob_t *b, ml_log *log, uint64_t n, uint64_t offset, uint32_t length) {
        std::vector<uint8_t> h = hash_of(n);
        EXPECT_EQ(take(bp_blob_append_blocklet(b, log, offset, uint32_t(100 + n), 0, h.data(), 8, length, length,
                                               0x2)),
                  "");
    }
    // Gives the BLOB its tag and writes it as finished.
    void finish(bp_blob_t *b, int n) {
        std::vector<uint8_t> t = tag_of(n, width);
        bp_blob_set_tag(b, t.data());
        bp_blob_set_flag(b, log, BP_BLOB_FLAG_PARTIAL, false);
        EXPECT_EQ(take(bp_blob_write(b, log)), "");
    }
    // A second object on the stored instance of tag n, unlocked.
    bp_blob_t *open_stored(int n) {
        std::vector<uint8_t> t = tag_of(n, width);
        bp_blob_bplus_tree_iterator_t *it = nullptr;
        EXPECT_EQ(take(bp_blob_bplus_tree_create_iterator(tree, BP_BLOB_ITERATE_ONE_KEY, false, t.data(), log, &it)),
                  "");
        if (it == nullptr) return nullptr;
        bp_blob_store_t *s = nullptr;
        if (!bp_blob_bplus_tree_iterator_is_at_end(it)) {
            EXPECT_EQ(take(bp_blob_bplus_tree_iterator_open_store(it, log, &s)), "");
        }
        bp_blob_bplus_tree_iterator_destroy(it);
        if (s == nullptr) return nullptr;
        bp_blob_space_record_t *r = bp_blob_space_take_reference(space, t.data());
        return bp_blob_open(settings, statistics, space, r, BP_BLOB_LOCK_UNLOCKED, tree, bp_blob_store_copy_header(s),
                            s);
    }
    std::vector<uint64_t> offsets(bp_blob_t *b) {
        std::vector<uint64_t> out;
        bp_blob_blocklet_t *r = bp_blob_new_blocklet(b);
        for (uint64_t n = 0; n < bp_blob_get_blocklet_count(b); n++) {
            EXPECT_EQ(take(bp_blob_get_blocklet(b, n, log, r)), "");
            out.push_back(bp_blob_blocklet_get_offset(r));
        }
        bp_blob_blocklet_destroy(r);
        return out;
    }

    disk_test::TempDir tmp;
    std::string blob_dir;
    bp_statistics_t *statistics = nullptr;
    bp_blob_space_t *space = nullptr;
    bp_blob_bplus_tree_t *tree = nullptr;
    uint64_t width = 0;
    int corruptions = 0;
};

// Four rows a window: the fifth append writes the header record and the
// first chunk together and starts the next window at row 4; reading an
// earlier row flushes the modified rows first; every row reads back, also
// through another object after the finished BLOB is written.
TEST_F(Blob, WindowsCross) {
    small_windows(4);
    bp_blob_t *b = fresh();
    ASSERT_EQ(b->window_capacity, 4u);
    for (uint64_t n = 0; n < 4; n++) append(b, log, n, n * 4096, 4096);
    EXPECT_FALSE(b->written);
    EXPECT_EQ(bp_blob_bplus_tree_get_blob_count(tree, log), 0u);
    append(b, log, 4, 4 * 4096, 4096);
    EXPECT_TRUE(b->written);
    EXPECT_EQ(bp_blob_bplus_tree_get_blob_count(tree, log), 1u);
    EXPECT_EQ(bp_statistics_get(statistics, STAT_DATA_BLOBS), 1);
    EXPECT_EQ(b->window_first, 4u);
    EXPECT_EQ(bp_blob_blocklet_list_get_count(b->window), 1u);
    ASSERT_NE(b->store, nullptr);
    EXPECT_EQ(b->store->covered, 4u);  // header record and first chunk
    for (uint64_t n = 5; n < 10; n++) append(b, log, n, n * 4096, 4096);
    EXPECT_EQ(b->window_first, 8u);
    // Row 2 lies in the first chunk: rows 8 and 9 are flushed before the
    // window is loaded.
    bp_blob_blocklet_t *r = bp_blob_new_blocklet(b);
    ASSERT_EQ(take(bp_blob_get_blocklet(b, 2, log, r)), "");
    EXPECT_EQ(bp_blob_blocklet_get_offset(r), 2u * 4096);
    EXPECT_EQ(b->store->covered, 10u);
    EXPECT_FALSE(b->blocklets_modified);
    EXPECT_EQ(b->window_first, 0u);
    bp_blob_blocklet_destroy(r);
    std::vector<uint64_t> expected;
    for (uint64_t n = 0; n < 10; n++) expected.push_back(n * 4096);
    EXPECT_EQ(offsets(b), expected);
    finish(b, 1);
    bp_blob_t *other = open_stored(1);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(offsets(other), expected);
    bool equal = false;
    EXPECT_EQ(take(bp_blob_compare(b, other, log, &equal)), "");
    EXPECT_TRUE(equal);
    bp_blob_destroy(other, log);
    bp_blob_destroy(b, log);
}

// Tenure threshold 10: additions clip at it and count one tenured BLOB when
// reached from below; subtractions leave a tenured count alone.
TEST_F(Blob, TenureClipping) {
    bp_settings_set_integer(settings, BP_SETTINGS_BLOB_TENURE_THRESHOLD, 10);
    struct Case {
        const char *name;
        uint32_t start;
        char op;  // '+', '-', '='
        uint32_t amount;
        uint32_t expected;
        int64_t tenured;  // change of BP_STAT_TENURE_BLOBS by the operation
    };
    const Case cases[] = {
        {"add below", 5, '+', 3, 8, 0},
        {"add reaching", 8, '+', 2, 10, 1},
        {"add past clips", 8, '+', 5, 10, 1},
        {"add to tenured", 10, '+', 1, 10, 0},
        {"add wrapping 32 bits", 5, '+', 0xFFFFFFFFu, 10, 1},
        {"subtract below", 7, '-', 3, 4, 0},
        {"subtract tenured", 10, '-', 3, 10, 0},
        {"set into tenure", 5, '=', 12, 12, 1},
        {"set out of tenure", 10, '=', 3, 3, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bp_blob_t *b = fresh();
        bp_blob_set_reference_counts(b, log, c.start, c.start);
        int64_t before = bp_statistics_get(statistics, STAT_TENURE_BLOBS);
        if (c.op == '+') bp_blob_add_reference_counts(b, log, c.amount, 0);
        if (c.op == '-') bp_blob_subtract_reference_counts(b, c.amount, 0);
        if (c.op == '=') bp_blob_set_reference_counts(b, log, c.amount, c.start);
        EXPECT_EQ(bp_blob_get_blob_reference_count(b), c.expected);
        EXPECT_EQ(bp_statistics_get(statistics, STAT_TENURE_BLOBS) - before, c.tenured);
        bp_blob_destroy(b, log);
    }
    test_capture::reports().clear();
    bp_blob_t *b = fresh();
    bp_blob_set_reference_counts(b, log, 2, 2);
    bp_blob_subtract_reference_counts(b, 3, 0);
    EXPECT_EQ(test_capture::messages(),
              std::vector<std::string>{"Attempting to set BLOB reference count to less than zero [1]."});
    EXPECT_EQ(bp_blob_get_blob_reference_count(b), 2u);
    bp_blob_destroy(b, log);
}

// A lock taken after another object rewrote the header reloads it; one
// taken without such a write keeps the object's own state.
TEST_F(Blob, LockAfterAnotherObjectsWriteReloads) {
    bp_blob_t *b = fresh();
    append(b, log, 0, 0, 100);
    finish(b, 2);
    bp_blob_destroy(b, log);
    bp_blob_t *reader = open_stored(2);
    bp_blob_t *writer = open_stored(2);
    ASSERT_NE(reader, nullptr);
    ASSERT_NE(writer, nullptr);
    uint32_t base = bp_blob_get_blob_reference_count(reader);

    ASSERT_EQ(take(bp_blob_lock(writer, log, BP_BLOB_LOCK_WRITE)), "");
    bp_blob_add_reference_counts(writer, log, 3, 3);
    EXPECT_EQ(take(bp_blob_update_header(writer, false, false, log)), "");
    bp_blob_unlock(writer);

    ASSERT_EQ(take(bp_blob_lock(reader, log, BP_BLOB_LOCK_READ)), "");
    EXPECT_EQ(bp_blob_get_blob_reference_count(reader), base + 3);
    EXPECT_EQ(bp_blob_get_length(reader), 100u);
    bp_blob_unlock(reader);

    // Nobody wrote since: the writer's own unsaved-free state stays.
    ASSERT_EQ(take(bp_blob_lock(writer, log, BP_BLOB_LOCK_WRITE)), "");
    EXPECT_EQ(bp_blob_get_blob_reference_count(writer), base + 3);
    // Unlocking with an unsaved change is refused.
    bp_blob_add_reference_counts(writer, log, 1, 1);
    bp_blob_unlock(writer);
    EXPECT_EQ(test_capture::messages(),
              std::vector<std::string>{"Unlocking a BLOB with modification not being saved."});
    EXPECT_EQ(take(bp_blob_write(writer, log)), "");
    bp_blob_unlock(writer);
    EXPECT_EQ(bp_blob_get_lock_type(writer), uint32_t(BP_BLOB_LOCK_UNLOCKED));
    bp_blob_destroy(reader, log);
    bp_blob_destroy(writer, log);
}

// A header whose record in the data file is damaged (its block zeroed, the
// index still naming it) cannot take a flag: the store of the flag fails
// with an error, never an assertion, and the object keeps the flag as it
// is stored, so that the unlock that follows and a later lock go on.
TEST_F(Blob, FlagThatCannotBeStoredIsTakenBack) {
    namespace fs = std::filesystem;
    bp_blob_t *b = fresh();
    append(b, log, 0, 0, 100);
    finish(b, 4);
    bp_blob_destroy(b, log);
    b = open_stored(4);
    ASSERT_NE(b, nullptr);
    const uint64_t at = bp_blob_get_disk_address(b);
    bp_blob_destroy(b, log);
    bp_blob_bplus_tree_destroy(tree, log);
    tree = nullptr;
    std::string data;
    for (const fs::directory_entry &f : fs::recursive_directory_iterator(blob_dir))
        if (f.path().filename() == "blob_data.dat") data = f.path().string();
    ASSERT_FALSE(data.empty());
    {
        std::fstream f(data, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(std::streamoff(at));
        const char zeros[32] = {};
        f.write(zeros, sizeof zeros);
        ASSERT_TRUE(f.good());
    }
    ASSERT_EQ(take(bp_blob_bplus_tree_create(&tree, log, 3, blob_dir.c_str(), settings, nullptr, statistics, space,
                                             false, corruption, this)),
              "");
    ASSERT_EQ(take(bp_blob_bplus_tree_open(tree, log)), "");
    b = open_stored(4);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(take(bp_retrieve_parsed_store_flag(b, log, BP_BLOB_FLAG_POSSIBLY_CORRUPT, true)), "");
    EXPECT_FALSE(bp_blob_test_flag(b, BP_BLOB_FLAG_POSSIBLY_CORRUPT));
    ASSERT_EQ(take(bp_blob_lock(b, log, BP_BLOB_LOCK_READ)), "");
    bp_blob_unlock(b);
    EXPECT_EQ(test_capture::messages(), std::vector<std::string>{});
    bp_blob_destroy(b, log);
}

// Rows at 0 (100 bytes) and 100 (50 bytes).
TEST_F(Blob, OffsetToBlocklet) {
    bp_blob_t *b = fresh();
    append(b, log, 0, 0, 100);
    append(b, log, 1, 100, 50);
    ASSERT_EQ(bp_blob_get_length(b), 150u);
    const uint64_t cases[][3] = {{120, 1, 20}, {150, 2, 0}, {0, 0, 0}, {99, 0, 99}, {100, 1, 0}, {149, 1, 49}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c[0]);
        uint64_t n = 99, within = 99;
        EXPECT_EQ(take(bp_blob_offset_to_blocklet(b, c[0], log, &n, &within)), "");
        EXPECT_EQ(n, c[1]);
        EXPECT_EQ(within, c[2]);
    }
    uint64_t l = 0;
    EXPECT_EQ(take(bp_blob_get_blocklet_length(b, 1, log, &l)), "");
    EXPECT_EQ(l, 50u);
    bp_blob_destroy(b, log);
}

// A non-linear BLOB appended out of order across small windows: the map
// rebuilt from the stored rows by another object equals the map the
// appends built; blocklets at offsets follow it.
TEST_F(Blob, MapRebuiltFromStoredRowsEqualsTheAppendedOne) {
    small_windows(3);
    bp_blob_t *b = fresh(true);
    const uint64_t rows[][2] = {{1000, 100}, {1100, 0},  {1100, 50}, {0, 100}, {100, 200},
                                {5000, 10},  {300, 100}, {7000, 1},  {6000, 20}};
    for (uint64_t n = 0; n < 8; n++) append(b, log, n, rows[n][0], uint32_t(rows[n][1]));
    EXPECT_TRUE(bp_blob_test_flag(b, BP_BLOB_FLAG_NON_LINEAR));
    // A read by logical number numbers the map; a later append keeps it.
    bp_blob_blocklet_t *first = bp_blob_new_blocklet(b);
    EXPECT_EQ(take(bp_blob_get_blocklet(b, 0, log, first)), "");
    EXPECT_EQ(bp_blob_blocklet_get_offset(first), 0u);
    bp_blob_blocklet_destroy(first);
    append(b, log, 8, rows[8][0], uint32_t(rows[8][1]));
    std::vector<Range> appended = ranges_of(b->map);
    std::vector<uint8_t> t = tag_of(3, width);
    bp_blob_set_tag(b, t.data());  // still Partial: holes are allowed
    EXPECT_EQ(take(bp_blob_write(b, log)), "");
    bp_blob_destroy(b, log);

    // Another object on the stored instance, stored under its tag now.
    bp_blob_t *o = open_stored(3);
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(take(bp_blob_build_map(o, log)), "");
    EXPECT_EQ(ranges_of(o->map), appended);

    // Logical numbers run in offset order.
    std::vector<uint64_t> expected = {0, 100, 300, 1000, 1100, 1100, 5000, 6000, 7000};
    EXPECT_EQ(offsets(o), expected);
    // Copies of row ranges follow the logical numbers across the stored
    // runs (and windows of three rows): no row left out or taken twice.
    auto list_offsets = [](bp_blob_blocklet_list_t *list) {
        std::vector<uint64_t> out;
        for (uint64_t n = 0; n < bp_blob_blocklet_list_get_count(list); n++)
            out.push_back(bp_blob_blocklet_list_get_offset(list, n));
        return out;
    };
    bp_blob_blocklet_list_t *all = nullptr;
    ASSERT_EQ(take(bp_blob_get_blocklet_list(o, log, &all)), "");
    EXPECT_EQ(list_offsets(all), expected);
    bp_blob_blocklet_list_destroy(all);
    for (uint64_t first = 0; first < expected.size(); first++) {
        SCOPED_TRACE(first);
        bp_blob_blocklet_list_t *part = bp_blob_new_blocklet_list(o);
        ASSERT_EQ(take(bp_blob_copy_blocklets(o, first, expected.size() - first, log, part)), "");
        EXPECT_EQ(list_offsets(part), std::vector<uint64_t>(expected.begin() + long(first), expected.end()));
        bp_blob_blocklet_list_destroy(part);
    }
    bp_blob_t *copy = fresh(true);
    ASSERT_EQ(take(bp_blob_append_from_blob(copy, o, 1, 7, log)), "");
    EXPECT_EQ(offsets(copy), std::vector<uint64_t>(expected.begin() + 1, expected.end() - 1));
    bp_blob_destroy(copy, log);
    bool more = true;
    bp_blob_blocklet_t *rec = bp_blob_new_blocklet(o);
    EXPECT_EQ(take(bp_blob_blocklet_at_offset(o, 150, 1, log, &more, rec)), "");
    EXPECT_EQ(bp_blob_blocklet_get_offset(rec), 100u);
    EXPECT_EQ(take(bp_blob_blocklet_at_offset(o, 1100, 1, log, &more, rec)), "");
    EXPECT_EQ(bp_blob_blocklet_get_offset(rec), 1100u);
    EXPECT_EQ(bp_blob_blocklet_get_length(rec), 0u);
    EXPECT_TRUE(more);  // zero length in a range of several rows
    EXPECT_EQ(take(bp_blob_blocklet_at_offset(o, 1100, 2, log, &more, rec)), "");
    EXPECT_EQ(bp_blob_blocklet_get_length(rec), 50u);
    EXPECT_FALSE(more);
    uint64_t start = 0, length = 0;
    EXPECT_TRUE(bp_blob_find_hole(o, 0, &start, &length));
    EXPECT_EQ(start, 400u);
    EXPECT_EQ(length, 600u);
    EXPECT_FALSE(bp_blob_can_write_at(o, 50, 10));
    EXPECT_TRUE(bp_blob_can_write_at(o, 400, 600));
    bp_blob_blocklet_destroy(rec);
    bp_blob_destroy(o, log);
}

// A child appends rows across windows, finishes the BLOB, raises its
// reference counts and deletes it, killed before every write, sync, rename
// and removal (and with every write torn). After reopening (and a repair
// when the open refuses), the finished BLOB is absent before its write
// returned or whole, holds the old or new counts while they change, and is
// gone once the delete returned.
TEST_F(Blob, KilledAtEveryPointLeavesTheOldOrNewState) {
    small_windows(3);
    bp_blob_bplus_tree_destroy(tree, log);
    tree = nullptr;
    disk_test::TempDir killdir(true);
    blob_dir = killdir.dir + "/blob/";
    const uint64_t rows = disk_test::full_kill_loop() ? 7 : 4;  // two windows or three
    std::vector<uint64_t> expected;
    for (uint64_t n = 0; n < rows; n++) expected.push_back(n * 4096);
    auto open_tree = [&](ml_log *l) {
        bp_blob_bplus_tree_t *t = nullptr;
        if (bp_blob_bplus_tree_create(&t, l, 3, blob_dir.c_str(), settings, nullptr, nullptr, space, false,
                                      corruption, this) != nullptr)
            return static_cast<bp_blob_bplus_tree_t *>(nullptr);
        return t;
    };
    auto work = [&](const disk_test::Report &report) {
        tree = open_tree(nullptr);
        if (tree == nullptr || bp_blob_bplus_tree_open(tree, nullptr) != nullptr) _exit(6);
        bp_blob_t *b = bp_blob_create_new(settings, nullptr, nullptr, space, tree, 8, false);
        for (uint64_t n = 0; n < rows; n++) {
            std::vector<uint8_t> h = hash_of(n);
            if (bp_blob_append_blocklet(b, nullptr, n * 4096, uint32_t(100 + n), 0, h.data(), 8, 4096, 4096, 0) !=
                nullptr)
                _exit(7);
        }
        std::vector<uint8_t> t = tag_of(4, width);
        bp_blob_set_tag(b, t.data());
        bp_blob_set_flag(b, nullptr, BP_BLOB_FLAG_PARTIAL, false);
        if (bp_blob_write(b, nullptr) != nullptr) _exit(8);
        report(1);
        if (bp_blob_lock(b, nullptr, BP_BLOB_LOCK_WRITE) != nullptr) _exit(9);
        bp_blob_add_reference_counts(b, nullptr, 2, 2);
        if (bp_blob_update_header(b, false, false, nullptr) != nullptr) _exit(10);
        report(2);
        if (bp_blob_delete_record(b, nullptr) != nullptr) _exit(11);
        report(3);
        bp_blob_destroy(b, nullptr);
        bp_blob_bplus_tree_destroy(tree, nullptr);
    };
    auto setup = [&] {
        std::string cmd = "rm -rf '" + blob_dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        ASSERT_EQ(take(bp_blob_bplus_tree_create_files(blob_dir.c_str(), 3, settings, nullptr, nullptr)), "");
    };
    setup();
    disk_test::KillRun full = disk_test::kill_run(0, false, work);
    ASSERT_EQ(full.exit_code, 0);
    ASSERT_EQ(full.reports.size(), 3u);
    int checked = 0;
    for (const auto &p : disk_test::kill_points(full)) {
        setup();
        disk_test::KillRun r = disk_test::kill_run(p.at, p.tear, work);
        ASSERT_TRUE(r.killed) << p.at;
        size_t done = r.reports.size();
        tree = open_tree(log);
        ASSERT_NE(tree, nullptr);
        ml_error_stack *e = bp_blob_bplus_tree_open(tree, log);
        if (e != nullptr) {
            EXPECT_EQ(ml_error_stack_code(e), BP_ERROR_AGAIN);
            ml_error_stack_destroy(e);
            EXPECT_EQ(take(bp_blob_bplus_tree_repair_run(tree, log)), "");
        }
        std::string where = std::to_string(p.at) + (p.tear ? " (torn) " : " ") + full.names[p.at - 1] +
                            " after " + std::to_string(done);
        bp_blob_t *o = open_stored(4);
        if (o == nullptr) {
            EXPECT_TRUE(done == 0 || done == 2 || done == 3) << where;
        } else {
            EXPECT_TRUE(done <= 2) << where;
            EXPECT_EQ(offsets(o), expected) << where;
            uint32_t refs = bp_blob_get_blob_reference_count(o);
            if (done == 2) {
                EXPECT_EQ(refs, 3u) << where;
            } else {
                EXPECT_TRUE(refs == 1u || (done == 1 && refs == 3u)) << where;
            }
            bp_blob_destroy(o, log);
        }
        bp_blob_bplus_tree_destroy(tree, log);
        tree = nullptr;
        checked++;
    }
    EXPECT_GT(checked, 10);
    test_capture::reports().clear();
    blob_dir = tmp.dir + "/blob/";
    tree = open_tree(log);
    ASSERT_EQ(take(bp_blob_bplus_tree_open(tree, log)), "");
}

// Rows copied from another BLOB in batches that follow both windows; the
// run of metadata rows found walking back from a row.
TEST_F(Blob, AppendFromBlobAndMetadataRun) {
    small_windows(3);
    bp_blob_t *source = fresh(true);
    // Metadata rows cover no bytes and sit where the next data row starts.
    const uint32_t flags[] = {0, 1, 1, 0, 0, 1, 1, 1, 0};
    const uint64_t at[] = {0, 4096, 4096, 4096, 8192, 12288, 12288, 12288, 12288};
    for (uint64_t n = 0; n < 9; n++) {
        std::vector<uint8_t> h = hash_of(n);
        uint32_t length = flags[n] ? 0 : 4096;
        EXPECT_EQ(take(bp_blob_append_blocklet(source, log, at[n], uint32_t(100 + n), 0, h.data(), 8, length, length,
                                               flags[n])),
                  "");
    }
    EXPECT_FALSE(bp_blob_test_flag(source, BP_BLOB_FLAG_NON_LINEAR));
    bp_blob_t *copy = fresh(true);
    EXPECT_EQ(take(bp_blob_append_from_blob(copy, source, 2, 6, log)), "");
    EXPECT_EQ(bp_blob_get_blocklet_count(copy), 6u);
    EXPECT_EQ(offsets(copy), (std::vector<uint64_t>{4096, 4096, 8192, 12288, 12288, 12288}));
    uint64_t length = 0;
    EXPECT_EQ(take(bp_blob_get_blocklet_length(copy, 2, log, &length)), "");
    EXPECT_EQ(length, 4096u);

    bp_blob_set_flag(source, log, BP_BLOB_FLAG_FILTERED, true);
    const uint64_t runs[][3] = {{8, 5, 3}, {7, 5, 3}, {4, 1, 2}, {2, 1, 2}, {0, 0, 0}};
    for (const auto &r : runs) {
        SCOPED_TRACE(r[0]);
        uint64_t first = 99, count = 99;
        EXPECT_EQ(take(bp_blob_find_metadata_run(source, r[0], log, &first, &count)), "");
        EXPECT_EQ(first, r[1]);
        EXPECT_EQ(count, r[2]);
    }
    bp_blob_destroy(copy, log);
    bp_blob_destroy(source, log);
}

// A store double: the rows of a BLOB served in chunks of a given size.
struct Rows {
    bp_blob_blocklet_list_t *all;
    uint64_t chunk;
    static ml_error_stack *read(void *context, uint64_t n, uint64_t *first, ml_log *, bp_blob_blocklet_list_t *list) {
        auto *r = static_cast<Rows *>(context);
        uint64_t count = bp_blob_blocklet_list_get_count(r->all);
        *first = n - n % r->chunk;
        if (*first < count) {
            uint64_t take_rows = std::min(r->chunk, count - *first);
            bp_blob_blocklet_list_append_range(list, r->all, *first, take_rows);
        }
        return nullptr;
    }
};

// Stored rows that do not add up answer error 6 with their text, never an
// assertion.
TEST_F(Blob, StoredRowsThatDoNotAddUpAreError6) {
    struct Case {
        const char *name;
        uint32_t flags;
        uint64_t length;
        uint64_t count;
        std::vector<std::pair<uint64_t, uint32_t>> rows;  // offset, unfiltered length
        char op;  // 'l' length of row 0, 'o' offset lookup, 'm' map build
        uint64_t argument;
        std::string error;
    };
    const uint32_t SNL = BP_BLOB_FLAG_SUPPORT_NON_LINEAR, NL = BP_BLOB_FLAG_NON_LINEAR;
    const std::vector<Case> cases = {
        {"offsets run backwards", 0, 200, 2, {{100, 0}, {50, 0}}, 'l', 0, "6: Bad offset fields."},
        {"length above 32 bits", 0, 0x200000000ull, 2, {{0, 0}, {0x100000001ull, 0}}, 'l', 0,
         "6: Blocklet length too long."},
        {"offset past the rows", SNL, 200, 2, {{0, 100}, {100, 50}}, 'o', 170, "6: Offset not in BLOB [2]."},
        {"offset in a hole", SNL, 200, 2, {{0, 100}, {150, 50}}, 'o', 120, "6: Requested offset is in a hole."},
        {"overlapping rows", SNL | NL, 200, 2, {{0, 100}, {50, 100}}, 'm', 0, "6: Overlaps are not supported."},
        {"fewer rows than counted", 0, 300, 3, {{0, 0}, {100, 0}}, 'l', 2,
         "6: Attempt to read past the end of available BLOB blocklets."},
        {"rows that agree", SNL | NL, 200, 2, {{100, 100}, {0, 100}}, 'm', 0, ""},
        {"zero-length row inside a later range", SNL | NL, 100, 2, {{50, 0}, {0, 100}}, 'm', 0, ""},
        {"overlap found only in offset order", SNL | NL, 400, 3, {{300, 100}, {0, 100}, {50, 10}}, 'm', 0,
         "6: Overlaps are not supported."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bool extended = (c.flags & SNL) != 0;
        Rows rows{bp_blob_blocklet_list_create(8, extended), 1};
        for (uint64_t i = 0; i < c.rows.size(); i++) {
            std::vector<uint8_t> h = hash_of(i);
            bp_blob_blocklet_list_append(rows.all, c.rows[i].first, h.data(), 8, uint32_t(7 + i), 0,
                                         c.rows[i].second, c.rows[i].second, 0);
        }
        bp_blob_header_t *h = bp_blob_header_create(settings);
        h->flags = c.flags;
        h->length = c.length;
        h->blocklet_count = c.count;
        bp_blob_t *b = bp_blob_open_rows(settings, h, Rows::read, &rows);
        uint64_t x = 0, y = 0;
        ml_error_stack *e = c.op == 'l'   ? bp_blob_get_blocklet_length(b, c.argument, log, &x)
                            : c.op == 'o' ? bp_blob_offset_to_blocklet(b, c.argument, log, &x, &y)
                                          : bp_blob_build_map(b, log);
        EXPECT_EQ(take(e), c.error);
        EXPECT_TRUE(test_capture::messages().empty());
        bp_blob_destroy(b, log);
        bp_blob_blocklet_list_destroy(rows.all);
    }
}

}  // namespace
