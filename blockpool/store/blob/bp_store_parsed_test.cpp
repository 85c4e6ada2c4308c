// The parsed store on a disk-backed pool (real cluster cache and view,
// blocklet index, BLOB tree): a stream stored twice adds only references;
// N references at once; the duplicate copy made at DuplicateThreshold and
// dropped again at DeduplicateThreshold; cancel and injected disk full take
// every reference back and leave no record; overwriting refused; the stores
// by hash and at a cluster; reference increments of a stored BLOB; the
// length a metadata blocklet's slot stands for; stores of the same new
// data on several threads at once.
#include "blockpool/store/blob/bp_store_parsed.h"

#include <errno.h>
#include <string.h>

#include <map>
#include <thread>
#include <string>
#include <vector>

#include "blockpool/store/blob/bp_delete_blob.h"
#include "blockpool/store/blob/bp_store_test_util.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/store/cluster/bp_cluster_header.h"
#include "blockpool/store/maint/bp_verify.h"
#include "blockpool/store/maint/bp_verify_blobs.h"
#include "blockpool/parse/bp_meta_data.h"
#include "common/disk/ml_array_file.h"

namespace {

using store_test::take;

constexpr uint32_t DATA = 3000;

std::vector<uint8_t> block(uint32_t seed) { return cluster_test::noise(DATA, seed); }

std::vector<uint8_t> concat(const std::vector<std::vector<uint8_t>> &blocks) {
    std::vector<uint8_t> out;
    for (const auto &b : blocks) out.insert(out.end(), b.begin(), b.end());
    return out;
}

class StoreParsed : public store_test::PoolFixture {
protected:
    // Reference count of every copy of each block, in block order.
    std::vector<std::map<uint32_t, int64_t>> counts(const std::vector<std::vector<uint8_t>> &blocks) {
        std::vector<std::map<uint32_t, int64_t>> out;
        for (const auto &b : blocks) out.push_back(copies(digest(b)));
        return out;
    }
    std::string remove(int n, uint32_t amount) {
        std::vector<uint8_t> tag = tag_of(n);
        bp_delete_request_t request{tag.data(), amount, 0, 0};
        std::string t = take(bp_delete_blob_references(&context, log, &request, nullptr));
        EXPECT_EQ(take(bp_cluster_view_flush(view, log)), "");
        return t;
    }
    bp_store_parsed_t *open_store(bp_store_options_t options = {}) {
        bp_store_parsed_t *s = nullptr;
        EXPECT_EQ(take(bp_store_parsed_create(&context, &options, nullptr, log, &s)), "");
        return s;
    }
    void close_store(bp_store_parsed_t *s) {
        if (!bp_store_parsed_is_done(s)) {
            EXPECT_EQ(take(bp_store_parsed_cancel(s, log)), "");
        }
        bp_store_parsed_destroy(s, log);
    }
};

TEST_F(StoreParsed, AStreamStoredTwiceAddsOnlyReferences) {
    // Block 0 comes twice within the stream.
    std::vector<std::vector<uint8_t>> blocks{block(0), block(1), block(0), block(2), block(3)};
    bp_store_parsed_counts_t first{}, second{};
    ASSERT_EQ(store(1, blocks, {}, &first), "");
    EXPECT_EQ(first.blocklets, 5u);
    EXPECT_EQ(first.new_rows, 4u);
    const std::vector<std::map<uint32_t, int64_t>> once = counts(blocks);
    for (size_t i = 0; i < blocks.size(); i++) {
        ASSERT_EQ(once[i].size(), 1u) << i;
        EXPECT_EQ(once[i].begin()->second, i == 0 || i == 2 ? 2 : 1) << i;
    }
    const uint32_t highest = bp_cluster_view_get_highest_cluster_number(view);
    const int64_t data_bytes = bp_statistics_get(statistics, BP_STAT_DATA_BYTES);

    ASSERT_EQ(store(2, blocks, {}, &second), "");
    EXPECT_EQ(second.blocklets, 5u);
    EXPECT_EQ(second.new_rows, 0u);
    const std::vector<std::map<uint32_t, int64_t>> twice = counts(blocks);
    for (size_t i = 0; i < blocks.size(); i++) {
        ASSERT_EQ(twice[i].size(), 1u) << i;
        EXPECT_EQ(twice[i].begin()->first, once[i].begin()->first) << i;
        EXPECT_EQ(twice[i].begin()->second, 2 * once[i].begin()->second) << i;
    }
    EXPECT_EQ(bp_cluster_view_get_highest_cluster_number(view), highest);
    EXPECT_EQ(bp_statistics_get(statistics, BP_STAT_DATA_BYTES), data_bytes);

    for (int n : {1, 2}) {
        EXPECT_EQ(query(n), "found/1") << n;
        std::vector<uint8_t> tag = tag_of(n);
        EXPECT_TRUE(bytes_of_tag(tag.data()) == concat(blocks)) << n;
        uint32_t flags = 0;
        EXPECT_EQ(rows_of_tag(tag.data(), &flags).size(), 5u);
        EXPECT_EQ(flags & BP_BLOB_FLAG_PARTIAL, 0u);
    }
    // The second BLOB's rows are not flagged newly added.
    for (const store_test::Row &r : rows_of(2)) EXPECT_EQ(r.flags & BP_BLOB_ROW_NEWLY_ADDED, 0u);
}

TEST_F(StoreParsed, ReferencesNStoresNCopiesAtOnce) {
    std::vector<std::vector<uint8_t>> blocks{block(10), block(11)};
    bp_store_options_t three;
    three.references = 3;
    ASSERT_EQ(store(1, blocks, three), "");
    EXPECT_EQ(query(1), "found/3");
    for (const auto &m : counts(blocks)) EXPECT_EQ(m.begin()->second, 3);
    ASSERT_EQ(store(2, blocks), "");
    for (const auto &m : counts(blocks)) EXPECT_EQ(m.begin()->second, 4);
    // Deleting the three references of the first BLOB leaves the second's.
    EXPECT_EQ(remove(1, 3), "");
    EXPECT_EQ(query(1), "absent");
    for (const auto &m : counts(blocks)) EXPECT_EQ(m.begin()->second, 1);
}

TEST_F(StoreParsed, DuplicateCopyAtThresholdThreeDroppedAtTwo) {
    bp_settings_set_integer(settings, BP_SETTINGS_DUPLICATE_THRESHOLD, 3);
    bp_settings_set_integer(settings, BP_SETTINGS_DEDUPLICATE_THRESHOLD, 2);
    std::vector<std::vector<uint8_t>> blocks{block(20)};
    const std::vector<uint8_t> hash = digest(blocks[0]);
    ASSERT_EQ(store(1, blocks), "");
    ASSERT_EQ(store(2, blocks), "");
    EXPECT_EQ(copies(hash).size(), 1u);
    const int64_t duplicates = bp_statistics_get(statistics, 10);
    ASSERT_EQ(store(3, blocks), "");
    std::map<uint32_t, int64_t> c = copies(hash);
    ASSERT_EQ(c.size(), 2u);
    const uint32_t original = c.begin()->first, copy = c.rbegin()->first;
    uint32_t flags = 0;
    EXPECT_EQ(slot_count(original, hash, &flags), 3);
    EXPECT_NE(flags & BP_CLUSTER_BLOCKLET_COPIED, 0u);
    EXPECT_EQ(slot_count(copy, hash, &flags), 1);
    EXPECT_NE(flags & BP_CLUSTER_BLOCKLET_COPY, 0u);
    EXPECT_TRUE(data_of(copy, hash) == blocks[0]);
    EXPECT_EQ(bp_statistics_get(statistics, 10), duplicates + 1);
    // A fourth store copies no more.
    ASSERT_EQ(store(4, blocks), "");
    c = copies(hash);
    EXPECT_EQ(c[original], 4);
    EXPECT_EQ(c[copy], 1);
    EXPECT_EQ(bp_statistics_get(statistics, 10), duplicates + 1);
    // Down to 3: kept; down to 2: the copy goes.
    EXPECT_EQ(remove(4, 1), "");
    EXPECT_EQ(copies(hash)[copy], 1);
    EXPECT_EQ(remove(3, 1), "");
    c = copies(hash);
    EXPECT_EQ(c[original], 2);
    EXPECT_LE(c.count(copy) == 0 ? 0 : c[copy], 0);
    slot_count(original, hash, &flags);
    EXPECT_EQ(flags & BP_CLUSTER_BLOCKLET_COPIED, 0u);
}

TEST_F(StoreParsed, CancelTakesEveryReferenceBack) {
    std::vector<std::vector<uint8_t>> stored{block(30), block(31), block(32)};
    ASSERT_EQ(store(1, stored), "");
    const auto before = counts(stored);
    bp_store_parsed_t *s = open_store();
    std::vector<std::vector<uint8_t>> fresh{block(33), block(34)};
    for (const auto &d : {stored[0], fresh[0], stored[1], fresh[1], stored[0]}) {
        bp_parsed_blocklet b = blocklet(d);
        ASSERT_EQ(take(bp_store_parsed_data(s, log, &b)), "");
    }
    EXPECT_EQ(bp_store_parsed_get_length(s), 5u * DATA);
    EXPECT_EQ(take(bp_store_parsed_cancel(s, log)), "");
    EXPECT_TRUE(bp_store_parsed_is_done(s));
    bp_store_parsed_destroy(s, log);
    EXPECT_EQ(counts(stored), before);
    for (const auto &m : counts(fresh))
        for (auto [cluster, count] : m) EXPECT_EQ(count, 0) << cluster;
    EXPECT_EQ(bp_blob_tree_get_blob_count(tree), 1u);
}

bool g_full = false;
const char *g_full_path = "";
int fill_disk(const char *operation, const char *path) {
    return g_full && strcmp(operation, "write") == 0 && strstr(path, g_full_path) != nullptr ? ENOSPC : 0;
}

TEST_F(StoreParsed, DiskFullRollsBackEveryReferenceAndLeavesNoRecord) {
    std::vector<std::vector<uint8_t>> stored{block(40), block(41)};
    ASSERT_EQ(store(1, stored), "");
    const auto before = counts(stored);
    // The BLOB's own files, then the cluster store's.
    const char *paths[] = {"/blobs/", "cluster"};
    int n = 2;
    for (const char *path : paths) {
        SCOPED_TRACE(path);
        g_full_path = path;
        ml_array_file_set_fault(fill_disk);
        g_full = true;
        int32_t code = 0;
        std::vector<std::vector<uint8_t>> blocks{stored[0], block(42 + n), stored[1], block(50 + n)};
        std::string t = store(n, blocks, {}, nullptr, &code);
        g_full = false;
        ml_array_file_set_fault(nullptr);
        EXPECT_EQ(code, BP_ERROR_DISK_FULL) << t;
        EXPECT_NE(t.find("Error storing BLOB"), std::string::npos) << t;
        EXPECT_EQ(query(n), "absent");
        EXPECT_EQ(counts(stored), before);
        for (const auto &m : counts({blocks[1], blocks[3]}))
            for (auto [cluster, count] : m) EXPECT_EQ(count, 0) << cluster;
        n++;
    }
    // With room again the same store goes through.
    ASSERT_EQ(store(9, stored), "");
    for (const auto &m : counts(stored)) EXPECT_EQ(m.begin()->second, 2);
}

TEST_F(StoreParsed, OverwritingIsRefusedAndTheStoreCancelsCleanly) {
    std::vector<std::vector<uint8_t>> stored{block(60)};
    ASSERT_EQ(store(1, stored), "");
    bp_store_parsed_t *s = open_store();
    bp_parsed_blocklet a = blocklet(stored[0]);
    ASSERT_EQ(take(bp_store_parsed_data(s, log, &a)), "");
    bp_store_parsed_set_offset(s, DATA / 2);
    std::vector<uint8_t> other = block(61);
    bp_parsed_blocklet b = blocklet(other);
    int32_t code = 0;
    std::string t = take(bp_store_parsed_data(s, log, &b), &code);
    EXPECT_EQ(code, BP_ERROR_UNSUPPORTED);
    EXPECT_NE(t.find("Store does not support overwriting data."), std::string::npos) << t;
    close_store(s);
    EXPECT_EQ(copies(digest(stored[0])).begin()->second, 1);
    EXPECT_TRUE(copies(digest(other)).empty());
}

TEST_F(StoreParsed, StoreByHashMatchesOnlyStoredCopies) {
    std::vector<std::vector<uint8_t>> stored{block(70), block(71)};
    ASSERT_EQ(store(1, stored), "");
    const uint32_t cluster = copies(digest(stored[0])).begin()->first;
    bp_store_parsed_t *s = open_store();
    std::vector<uint8_t> unknown = block(72);
    struct Case {
        const std::vector<uint8_t> *data;
        uint32_t hint;
        bool matched;
    } cases[] = {{&unknown, 0, false}, {&stored[0], 0, true}, {&unknown, cluster, false}, {&stored[1], cluster, true}};
    uint64_t offset = 0;
    for (const Case &c : cases) {
        bp_parsed_blocklet b = blocklet(*c.data);
        b.data = nullptr;
        bool matched = !c.matched;
        ASSERT_EQ(take(bp_store_parsed_hash(s, log, &b, c.hint, &matched)), "");
        EXPECT_EQ(matched, c.matched);
        if (c.matched) offset += DATA;
        EXPECT_EQ(bp_store_parsed_get_offset(s), offset);
    }
    std::vector<uint8_t> tag = tag_of(2);
    ASSERT_EQ(take(bp_store_parsed_finish(s, log, tag.data())), "");
    bp_store_parsed_destroy(s, log);
    EXPECT_TRUE(bytes_of_tag(tag.data()) == concat(stored));
    for (const auto &m : counts(stored)) EXPECT_EQ(m.begin()->second, 2);

    // With check data a store by hash is refused, and the store goes on.
    bp_store_options_t checked;
    checked.check_data = 1;
    s = open_store(checked);
    bp_parsed_blocklet b = blocklet(stored[0]);
    b.data = nullptr;
    bool matched = true;
    int32_t code = 0;
    EXPECT_NE(take(bp_store_parsed_hash(s, log, &b, 0, &matched), &code), "");
    EXPECT_EQ(code, BP_ERROR_UNSUPPORTED);
    EXPECT_FALSE(matched);
    bp_parsed_blocklet with_data = blocklet(stored[0]);
    EXPECT_EQ(take(bp_store_parsed_data(s, log, &with_data)), "");
    close_store(s);
}

TEST_F(StoreParsed, AtClusterStoreOfAMissingBlockletIsCorruptUnlessAllowed) {
    std::vector<std::vector<uint8_t>> stored{block(80)};
    ASSERT_EQ(store(1, stored), "");
    const uint32_t cluster = copies(digest(stored[0])).begin()->first;
    bp_store_parsed_t *s = open_store();
    std::vector<uint8_t> missing = block(81);
    bp_parsed_blocklet b = blocklet(missing);
    bool corrupt = true;
    int32_t code = 0;
    std::string t = take(bp_store_parsed_at_cluster(s, log, &b, cluster, false, &corrupt), &code);
    EXPECT_EQ(code, BP_ERROR_CORRUPT) << t;
    EXPECT_NE(t.find("does not contain blocklet"), std::string::npos) << t;
    EXPECT_FALSE(bp_store_parsed_is_done(s));  // still usable
    bp_parsed_blocklet good = blocklet(stored[0]);
    ASSERT_EQ(take(bp_store_parsed_at_cluster(s, log, &good, cluster, false, &corrupt)), "");
    EXPECT_FALSE(corrupt);
    ASSERT_EQ(take(bp_store_parsed_at_cluster(s, log, &b, cluster, true, &corrupt)), "");
    EXPECT_FALSE(corrupt);
    EXPECT_NE(bp_store_parsed_get_blob_flags(s) & BP_BLOB_FLAG_POSSIBLY_CORRUPT, 0u);
    bp_store_parsed_counts_t counts{};
    bp_store_parsed_get_counts(s, &counts);
    EXPECT_EQ(counts.blocklets, 2u);
    EXPECT_EQ(counts.possibly_corrupt, 1u);
    close_store(s);
    EXPECT_EQ(copies(digest(stored[0])).begin()->second, 1);
}

TEST_F(StoreParsed, ReferenceIncrementsOfAStoredBlob) {
    std::vector<std::vector<uint8_t>> stored{block(90), block(91)};
    ASSERT_EQ(store(1, stored), "");
    std::vector<uint8_t> tag = tag_of(1);
    bp_store_increment_t record{};
    ASSERT_EQ(take(bp_store_parsed_increment_references(&context, log, tag.data(), 0, false, false, false, &record)),
              "");
    EXPECT_EQ(record.changed, 0);
    EXPECT_EQ(query(1), "found/1");
    ASSERT_EQ(take(bp_store_parsed_increment_references(&context, log, tag.data(), 2, false, false, false, &record)),
              "");
    EXPECT_EQ(record.changed, 1);
    EXPECT_EQ(record.bytes, 4u * DATA);
    EXPECT_EQ(query(1), "found/3");

    std::vector<uint8_t> absent = tag_of(7);
    int32_t code = 0;
    EXPECT_NE(take(bp_store_parsed_increment_references(&context, log, absent.data(), 1, false, false, false, &record),
                   &code),
              "");
    EXPECT_EQ(code, BP_ERROR_BLOB_NOT_FOUND);
    bp_settings_set_integer(settings, BP_SETTINGS_BLOB_TAG, 2);
    EXPECT_NE(
        take(bp_store_parsed_increment_references(&context, log, tag.data(), 1, false, false, false, &record), &code),
        "");
    EXPECT_EQ(code, BP_ERROR_UNSUPPORTED);
    bp_settings_set_integer(settings, BP_SETTINGS_BLOB_TAG, 1);
    EXPECT_EQ(query(1), "found/3");
    // Another BLOB shares the blocklets. The increments raised only the
    // BLOB's own count: deleting all three references gives back exactly
    // the one reference its store took on each slot, and the other BLOB
    // keeps its data.
    ASSERT_EQ(store(2, stored), "");
    for (const auto &m : counts(stored)) EXPECT_EQ(m.begin()->second, 2);
    EXPECT_EQ(remove(1, 2), "");
    for (const auto &m : counts(stored)) EXPECT_EQ(m.begin()->second, 2);
    EXPECT_EQ(remove(1, 1), "");
    EXPECT_EQ(query(1), "absent");
    for (const auto &m : counts(stored)) EXPECT_EQ(m.begin()->second, 1);
    std::vector<uint8_t> other = tag_of(2);
    EXPECT_TRUE(bytes_of_tag(other.data()) == concat(stored));
    EXPECT_GE(bp_statistics_get(statistics, BP_STAT_INPUT_BYTES), 0);
}

// A metadata blocklet of three records, the middle one delivered before
// (flag 1): its data and the length it stands for, 100 + 7.
constexpr uint32_t META_RECORDS_LENGTH = 107;
std::vector<uint8_t> metadata_list() {
    const std::vector<uint8_t> payload(100, 0x33);
    std::vector<uint8_t> out;
    uint64_t offset = 4096;
    for (auto [flag, length] : std::vector<std::pair<uint8_t, uint64_t>>{{0, 100}, {1, 40}, {0, 7}}) {
        bp_meta_data r;
        bp_meta_data_initialise(&r, 2, 1, flag, offset, payload.data(), length);
        const size_t at = out.size();
        out.resize(at + BP_META_DATA_HEADER + length);
        bp_meta_data_serialise(&r, out.data() + at, BP_META_DATA_HEADER + length);
        bp_meta_data_finalise(&r);
        offset += length;
    }
    return out;
}

// A metadata blocklet's slot stands for its records: its length is their
// sum (records delivered before not counted), its data length and the rows
// of the BLOBs that hold it keep the bytes stored, and a deduplicated copy
// adds the records' sum to the input bytes. A slot written with the data
// length there, as pools were, is read, matched and verified the same.
TEST_F(StoreParsed, MetadataSlotLengthIsTheSumOfItsRecords) {
    const std::vector<uint8_t> list = metadata_list();
    ASSERT_TRUE(bp_meta_data_is_serialised_list(list.data(), list.size()));
    const std::vector<uint8_t> hash = digest(list);
    // Stores BLOB n of one data block and the metadata blocklet; the growth
    // of the input bytes.
    auto store_with_metadata = [&](int n) -> int64_t {
        const int64_t before = bp_statistics_get(statistics, BP_STAT_INPUT_BYTES);
        bp_store_parsed_t *s = open_store();
        const std::vector<uint8_t> data = block(7);
        // As the parser hands it over: its input length is its records'.
        bp_parsed_blocklet d = blocklet(data), m{};
        bp_parsed_blocklet_initialise(&m, list.data(), list.size(), 0, META_RECORDS_LENGTH, 0,
                                      BP_PARSED_BLOCKLET_META_DATA, 0, 0, hash.data(), width());
        EXPECT_EQ(take(bp_store_parsed_data(s, log, &d)), "");
        EXPECT_EQ(take(bp_store_parsed_data(s, log, &m)), "");
        std::vector<uint8_t> tag = tag_of(n);
        EXPECT_EQ(take(bp_store_parsed_finish(s, log, tag.data())), "");
        close_store(s);
        EXPECT_EQ(take(bp_cluster_view_flush(view, log)), "");
        return bp_statistics_get(statistics, BP_STAT_INPUT_BYTES) - before;
    };
    // The slot of the metadata blocklet: its cluster (from BLOB 1's rows),
    // its record.
    auto slot = [&](uint32_t *cluster, bp_cluster_blocklet_t *record) {
        *cluster = 0;
        for (const store_test::Row &r : rows_of(1))
            if (r.flags & BP_BLOB_ROW_METADATA) *cluster = r.cluster;
        ASSERT_NE(*cluster, 0u);
        bp_cluster_t *c = get(*cluster, 0);
        ASSERT_NE(c, nullptr);
        const int64_t at = bp_cluster_find_blocklet(c, hash.data());
        ASSERT_GE(at, 0);
        bp_cluster_get_blocklet(c, uint32_t(at), record);
        EXPECT_EQ(take(bp_cluster_cache_put_cluster(cache, c, 0)), "");
    };
    auto metadata_rows_hold_the_data_length = [&](int n) {
        int metadata = 0;
        for (const store_test::Row &r : rows_of(n)) {
            if (!(r.flags & BP_BLOB_ROW_METADATA)) continue;
            metadata++;
            EXPECT_EQ(r.length, list.size()) << n;
        }
        EXPECT_EQ(metadata, 1) << n;
    };

    EXPECT_EQ(store_with_metadata(1), int64_t(DATA + META_RECORDS_LENGTH));
    uint32_t cluster = 0;
    bp_cluster_blocklet_t record{};
    slot(&cluster, &record);
    EXPECT_EQ(record.length, META_RECORDS_LENGTH);
    EXPECT_EQ(record.data_length, list.size());
    EXPECT_NE(record.flags & BP_CLUSTER_BLOCKLET_METADATA, 0u);
    // Matched the second time: the rows keep the data length, the input the
    // records' sum.
    EXPECT_EQ(store_with_metadata(2), int64_t(DATA + META_RECORDS_LENGTH));
    for (int n : {1, 2}) metadata_rows_hold_the_data_length(n);

    // The slot as it was written before: its data length as its length.
    {
        bp_cluster_t *c = get(cluster, 0);
        ASSERT_NE(c, nullptr);
        const int64_t at = bp_cluster_find_blocklet(c, hash.data());
        ASSERT_GE(at, 0);
        record.length = record.data_length;
        bp_cluster_blocklets_set_blocklet(bp_cluster_get_blocklets(c), uint32_t(at), &record);
        bp_cluster_header_set_modified(bp_cluster_get_header(c), BP_CLUSTER_MODIFIED_HEADER);
        ASSERT_EQ(take(bp_cluster_cache_put_cluster(cache, c, BP_CLUSTER_PUT_WRITE_NOW)), "");
    }
    close_all();
    open_all();
    slot(&cluster, &record);
    ASSERT_EQ(record.length, list.size()) << "the old value was not written";
    EXPECT_TRUE(data_of(cluster, hash) == list);
    EXPECT_EQ(store_with_metadata(3), int64_t(DATA + list.size()));
    for (int n : {1, 2, 3}) {
        metadata_rows_hold_the_data_length(n);
        std::vector<uint8_t> tag = tag_of(n);
        EXPECT_TRUE(bytes_of_tag(tag.data()) == block(7)) << n;
        const bp_verify_context_t vc{bp, tree, index, view, nullptr, nullptr, nullptr, nullptr};
        EXPECT_EQ(take(bp_verify_blob_tag(&vc, log, tag.data(), nullptr, false, true)), "") << n;
    }
}

}  // namespace

// Stores of the same new data by several threads at once, each on its own
// cluster view as a session has, with a body cache of two bodies and a
// header cache of three clusters so that a store's fill cluster (pinned,
// but the last to go is still evicted) is now and then read back between
// its blocklets outside the cycle lock: every blocklet ends stored once,
// holding one reference per BLOB, and every BLOB reads back byte for byte.
TEST_F(StoreParsed, ConcurrentStoresOfTheSameNewDataStoreEachBlockletOnce) {
    close_all();
    bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_BODY_CACHE_SIZE, 2 * (8 << 20));
    bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_HEADER_CACHE_SIZE,
                            int64_t(3 * bp_cluster_get_memory_size(settings, states)));
    open_all();
    constexpr int THREADS = 6;
    constexpr uint32_t BLOCKS = 120;
    std::vector<std::vector<uint8_t>> blocks;
    for (uint32_t i = 0; i < BLOCKS; i++) blocks.push_back(cluster_test::noise(DATA, 1000 + i));
    // Thread t starts at a different block (and wraps), so that stores meet
    // on the same blocklets at different points of their streams.
    auto stream_of = [&](int t) {
        std::vector<std::vector<uint8_t>> out;
        for (uint32_t i = 0; i < BLOCKS; i++) out.push_back(blocks[(i + uint32_t(t) * 7) % BLOCKS]);
        return out;
    };
    std::vector<std::string> errors(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([&, t] {
            bp_cluster_view_t *own = nullptr;
            errors[t] = take(bp_cluster_view_create(&own, log, cache, settings, statistics, states, nullptr));
            if (!errors[t].empty()) return;
            bp_delete_context_t mine = context;
            mine.view = own;
            bp_store_options_t options;
            bp_store_parsed_t *s = nullptr;
            errors[t] = take(bp_store_parsed_create(&mine, &options, nullptr, log, &s));
            for (const auto &d : stream_of(t)) {
                if (!errors[t].empty()) break;
                bp_parsed_blocklet b = blocklet(d);
                errors[t] = take(bp_store_parsed_data(s, log, &b));
            }
            if (s != nullptr && errors[t].empty()) {
                std::vector<uint8_t> tag = tag_of(t + 1);
                errors[t] = take(bp_store_parsed_finish(s, log, tag.data()));
            }
            if (s != nullptr) {
                if (!bp_store_parsed_is_done(s)) ml_error_stack_drop(bp_store_parsed_cancel(s, log));
                bp_store_parsed_destroy(s, log);
            }
            std::string end = take(bp_cluster_view_flush(own, log));
            if (errors[t].empty()) errors[t] = end;
            ml_error_stack_drop(bp_cluster_view_return_fill_clusters(own, log));
            bp_cluster_view_destroy(own);
        });
    }
    for (auto &th : threads) th.join();
    for (int t = 0; t < THREADS; t++) ASSERT_EQ(errors[t], "") << "thread " << t;

    for (uint32_t i = 0; i < BLOCKS; i++) {
        const std::map<uint32_t, int64_t> m = copies(digest(blocks[i]));
        ASSERT_EQ(m.size(), 1u) << "block " << i << " is stored " << m.size() << " times";
        EXPECT_EQ(m.begin()->second, THREADS) << "block " << i;
    }
    for (int t = 0; t < THREADS; t++) {
        EXPECT_EQ(query(t + 1), "found/1") << t;
        std::vector<uint8_t> tag = tag_of(t + 1);
        EXPECT_TRUE(bytes_of_tag(tag.data()) == concat(stream_of(t))) << "BLOB of thread " << t;
    }
}
