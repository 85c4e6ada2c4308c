// BLOB tag calculator: Hash against the system's digest tools, HashOfHashes
// against Python's hashlib over the blocklet hashes in offset order (in
// order, after seeks, holes filled later and metadata runs), Sequence from
// the sub-tree's counter, and the misuse the calculator stops.
#include "blockpool/store/blob/bp_tag_calculator.h"

#include <stdio.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "blockpool/store/blob/bp_blob.h"
#include "blockpool/store/blob/bp_blob_bplus_tree.h"
#include "blockpool/store/blob/bp_blob_space.h"
#include "blockpool/store/blob/bp_blob_test_util.h"
#include "blockpool/core/bp_statistics.h"
#include "common/disk/disk_test_util.h"
#include "common/runtime/misc.h"
#include "common/runtime/ml_thread.h"

namespace {

using blob_test::take;

std::string hex(const uint8_t *bytes, uint64_t n) {
    std::string s(2 * n, '0');
    if (n > 0) misc_bintohex_buf(bytes, n, s.data(), s.size() + 1);
    std::transform(s.begin(), s.end(), s.begin(), ::tolower);
    return s;
}

// The first word of each line the command writes.
std::vector<std::string> run(const std::string &command) {
    std::vector<std::string> out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) return {"popen failed"};
    char buffer[8192];
    while (fgets(buffer, sizeof buffer, p) != nullptr) {
        std::string line(buffer);
        out.push_back(line.substr(0, line.find_first_of(" \n")));
    }
    if (pclose(p) != 0) out.push_back("command failed: " + command);
    return out;
}

class TagCalculator : public blob_test::Fixture {
protected:
    // BLOBTag and HashFunction hold before the tree is made (it keeps the
    // tag kind).
    void open(int64_t algorithm, int64_t hash_function = 0) {
        close();
        bp_settings_set_integer(settings, BP_SETTINGS_BLOB_TAG, algorithm);
        bp_settings_set_integer(settings, BP_SETTINGS_HASH_FUNCTION, hash_function);
        statistics = bp_statistics_create();
        space = bp_blob_space_create(8, bp_settings_get_tag_width(settings));
        std::string dir = tmp.dir + "/blob" + std::to_string(++opened) + "/";
        ASSERT_EQ(take(bp_blob_bplus_tree_create_files(dir.c_str(), 3, settings, nullptr, nullptr)), "");
        ASSERT_EQ(take(bp_blob_bplus_tree_create(&tree, log, 3, dir.c_str(), settings, nullptr, statistics, space,
                                                 false, corruption, this)),
                  "");
        ASSERT_EQ(take(bp_blob_bplus_tree_open(tree, log)), "");
        ASSERT_EQ(take(bp_tag_calculator_create(settings, log, &calculator)), "");
    }
    static void corruption(void *, uint32_t, ml_log *) {}
    void close() {
        bp_tag_calculator_destroy(calculator);
        for (bp_blob_t *b : blobs) bp_blob_destroy(b, log);
        if (tree != nullptr) bp_blob_bplus_tree_destroy(tree, log);
        if (space != nullptr) bp_blob_space_destroy(space);
        if (statistics != nullptr) bp_statistics_destroy(statistics);
        calculator = nullptr;
        blobs.clear();
        tree = nullptr;
        space = nullptr;
        statistics = nullptr;
    }
    void SetUp() override {
        Fixture::SetUp();
        ml_thread_package_init();  // the hash thread is an engine thread
    }
    void TearDown() override {
        close();
        EXPECT_EQ(test_capture::messages(), std::vector<std::string>{});  // no assertion was reached
        ml_thread_package_fini();
        Fixture::TearDown();
    }
    bp_blob_t *fresh() {
        blobs.push_back(bp_blob_create_new(settings, statistics, log, space, tree, 16, true));
        return blobs.back();
    }
    std::string finish(bp_blob_t *blob, uint64_t length) {
        std::vector<uint8_t> tag(bp_tag_calculator_get_width(calculator));
        std::string e = take(bp_tag_calculator_finish_blob(calculator, blob, length, log, tag.data()));
        return e.empty() ? hex(tag.data(), tag.size()) : e;
    }
    disk_test::TempDir tmp;
    bp_statistics_t *statistics = nullptr;
    bp_blob_space_t *space = nullptr;
    bp_blob_bplus_tree_t *tree = nullptr;
    bp_tag_calculator_t *calculator = nullptr;
    std::vector<bp_blob_t *> blobs;
    int opened = 0;
};

// Hash: the digest of the bytes handed over in pieces (waiting between
// them, as the store stream does) equals the tool's digest of the file.
TEST_F(TagCalculator, HashEqualsTheDigestTools) {
    struct Case {
        int64_t hash_function;
        const char *tool;
        uint64_t length;
    };
    const Case cases[] = {{0, "md5sum", 300001}, {0, "md5sum", 0}, {1, "sha1sum", 70000}, {11, "sha256sum", 4096}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + std::to_string(c.length));
        open(BP_TAG_ALGORITHM_HASH, c.hash_function);
        std::vector<uint8_t> bytes(c.length);
        std::mt19937 random(uint32_t(c.length));
        for (uint8_t &b : bytes) b = uint8_t(random());
        std::string file = tmp.path("data");
        test_capture::spit(file, std::string(bytes.begin(), bytes.end()));
        uint64_t at = 0;
        for (uint64_t piece = 1; at < c.length; piece = piece * 3 + 7) {
            uint64_t n = std::min(piece, c.length - at);
            bp_tag_calculator_add_data(calculator, bytes.data() + at, n, at);
            bp_tag_calculator_wait(calculator);
            at += n;
        }
        EXPECT_EQ(bp_tag_calculator_get_position(calculator), c.length);
        bp_blob_t *blob = fresh();
        EXPECT_EQ(std::vector<std::string>{finish(blob, c.length)}, run(std::string(c.tool) + " '" + file + "'"));
    }
}

// HashOfHashes: rows arrive in the order given (appended to the BLOB in
// that order, as the store does) and are handed to the calculator in that
// order; the tag is MD5 over the full hashes in offset order, rows of one
// offset in their stored order.
TEST_F(TagCalculator, HashOfHashesIsTheDigestOfTheHashesInOffsetOrder) {
    struct Row {
        uint64_t offset;
        uint32_t length;  // 0: a metadata row
    };
    // Rows in offset order; arrival is a permutation of them.
    const std::vector<Row> rows = {{0, 0},      {0, 5000},    {5000, 7000}, {12000, 0}, {12000, 0},
                                   {12000, 1},  {12001, 4095}, {16096, 9000}, {25096, 0}, {25096, 3000}};
    struct Case {
        const char *name;
        std::vector<uint64_t> arrival;
    };
    const Case cases[] = {
        {"in order", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"seek forward, then back", {0, 1, 6, 7, 8, 9, 2, 3, 4, 5}},
        {"hole at the start filled last", {2, 3, 4, 5, 6, 7, 8, 9, 0, 1}},
        {"a metadata run arrives before the data that precedes it", {0, 1, 3, 4, 5, 6, 2, 7, 8, 9}},
        {"backwards", {8, 9, 7, 6, 3, 4, 5, 2, 0, 1}},
        {"empty", {}},
    };
    std::vector<std::string> tags, chains;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        open(BP_TAG_ALGORITHM_HASH_OF_HASHES);
        bp_blob_t *blob = fresh();
        std::vector<std::string> hashes;
        uint64_t length = 0;
        for (uint64_t n : c.arrival) {
            const Row &r = rows[n];
            std::vector<uint8_t> hash = blob_test::md5(reinterpret_cast<const uint8_t *>(&n), sizeof n);
            hashes.resize(rows.size());
            hashes[n] = hex(hash.data(), hash.size());
            uint32_t stored = r.length == 0 ? 300 : r.length;
            ASSERT_EQ(take(bp_blob_append_blocklet(blob, log, r.offset, uint32_t(10 + n), 0, hash.data(), 16, stored,
                                                   r.length, r.length == 0 ? 0x1 : 0x2)),
                      "");
            bp_tag_calculator_add_blocklet_hash(calculator, hash.data(), r.length, r.offset);
            length = std::max<uint64_t>(length, r.offset + r.length);
        }
        EXPECT_EQ(bp_tag_calculator_is_linear(calculator), std::is_sorted(c.arrival.begin(), c.arrival.end()));
        std::string joined;
        for (const std::string &h : hashes) joined += h;
        chains.push_back("'" + joined + "'");
        tags.push_back(finish(blob, length));
    }
    std::string command = "python3 -c 'import hashlib, sys\nfor a in sys.argv[1:]: "
                          "print(hashlib.md5(bytes.fromhex(a)).hexdigest())'";
    for (const std::string &chain : chains) command += " " + chain;
    EXPECT_EQ(tags, run(command));
}

// Sequence: zero word, the sub-tree number and the sub-tree's next
// sequence number, big-endian; two tags in a row differ by one.
TEST_F(TagCalculator, SequenceTagsCountOnInTheSubTree) {
    open(BP_TAG_ALGORITHM_SEQUENCE);
    ASSERT_EQ(bp_tag_calculator_get_width(calculator), 16u);
    bp_blob_t *blob = fresh();
    std::string first = finish(blob, 0);
    std::string second = finish(blob, 0);
    ASSERT_EQ(first.size(), 32u);
    EXPECT_EQ(first.substr(0, 16), "0000000000000003");
    EXPECT_EQ(std::stoull(second.substr(16), nullptr, 16), std::stoull(first.substr(16), nullptr, 16) + 1);
}

// What the calculator refuses: data out of order under Hash, a finish over
// fewer bytes than were handed in, a linear store with rows it never saw.
TEST_F(TagCalculator, MisuseIsReported) {
    struct Case {
        int64_t algorithm;
        const char *report;
    };
    const Case cases[] = {{BP_TAG_ALGORITHM_HASH, "Hash tags need the data in order"},
                          {BP_TAG_ALGORITHM_HASH_OF_HASHES, "Not all bytes have been tagged."},
                          {BP_TAG_ALGORITHM_HASH_OF_HASHES, "Blocklets missed when tagging a linear store."}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.report);
        open(c.algorithm);
        test_capture::reports().clear();
        bp_blob_t *blob = fresh();
        uint8_t bytes[16] = {1, 2, 3};
        std::string result;
        if (c.algorithm == BP_TAG_ALGORITHM_HASH) {
            bp_tag_calculator_add_data(calculator, bytes, 16, 16);
        } else if (std::string(c.report).find("bytes") != std::string::npos) {
            bp_tag_calculator_add_blocklet_hash(calculator, bytes, 100, 0);
            result = finish(blob, 50);
        } else {
            ASSERT_EQ(take(bp_blob_append_blocklet(blob, log, 0, 10, 0, bytes, 16, 100, 100, 0x2)), "");
            result = finish(blob, 0);
        }
        std::vector<std::string> m = test_capture::messages();
        ASSERT_EQ(m.size(), 1u);
        EXPECT_NE(m[0].find(c.report), std::string::npos) << m[0];
        if (!result.empty()) {
            EXPECT_EQ(result.substr(0, 6), "10000:");
        }
        test_capture::reports().clear();
    }
}

}  // namespace
