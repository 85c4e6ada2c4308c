// Local retrieve stream over a disk-backed pool (real BLOB tree, cluster
// cache and view, the retrieve queue's workers reading through the cluster
// store's reader). BLOBs are cut by the BLOB parser, unfiltered and with the
// RMAN or the archive filter's metadata (a tar made by tar), their blocklets
// added to clusters and their rows stored: they read back byte for byte with
// whole, 1-byte, random-size and seeking reads in both buffer modes, through
// the read-ahead window for every worker count; damage inside the window
// fails the read with the store's error; 1-byte reads read every blocklet from
// its cluster once; a corrupt copy is flagged and another copy read;
// requests are served in submission order into buffers within the budget,
// and destroy with requests outstanding frees them. Rows that do not add up
// are error 6 and never reach an assertion.
#include "blockpool/store/blob/bp_retrieve_stream.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "blockpool/store/blob/bp_blob.h"
#include "blockpool/store/blob/bp_blob_blocklet.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/blob/bp_blob_tree.h"
#include "blockpool/store/blob/bp_blob_tree_iterator.h"
#include "blockpool/store/blob/bp_retrieve_blocklet.h"
#include "blockpool/store/blob/bp_retrieve_parsed.h"
#include "blockpool/store/blob/bp_retrieve_queue.h"
#include "blockpool/store/base/bp_retrieve_stream_request.h"
#include "blockpool/store/blob/bp_retrieve_stream_test_util.h"
#include "blockpool/store/base/bp_stream_buffer.h"
#include "blockpool/store/cluster/bp_cluster_blocklets.h"
#include "blockpool/store/cluster/bp_cluster_cache_test_util.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/filter/bp_filter_test_util.h"
#include "blockpool/filter/bp_master_filter.h"
#include "blockpool/store/maint/bp_repair_test_util.h"
#include "blockpool/store/maint/bp_retrieve_blocklets.h"
#include "blockpool/parse/bp_blob_parser.h"
#include "blockpool/parse/bp_meta_data.h"
#include "blockpool/parse/bp_parsed_blocklet.h"
#include "common/containers/array.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_observe.h"
#include "common/transforms/blocklet_parser.h"

namespace {

using disk_test::take;

// "code: text" of an error (entries on lines of their own), then destroys it;
// "" for NULL.
std::string said(ml_error_stack *e) {
    int32_t code = 0;
    std::string t = take(e, &code);
    while (!t.empty() && t.back() == '\n') t.pop_back();
    return t.empty() ? t : std::to_string(code) + ": " + t;
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = uint8_t(rng());
    return v;
}

// Noise with a run of zeros (pattern rows) in the middle.
std::vector<uint8_t> plain_stream(size_t n, uint32_t seed) {
    std::vector<uint8_t> v = random_bytes(n, seed);
    std::fill(v.begin() + long(n / 3), v.begin() + long(n / 3 + std::min<size_t>(40000, n / 3)), 0);
    return v;
}

// RMAN 8 KiB blocks: the filter takes each block's header and checksum
// out as metadata.
std::vector<uint8_t> rman_stream(size_t blocks, uint32_t seed) {
    std::vector<uint8_t> out;
    for (size_t k = 0; k < blocks; k++) {
        auto b = random_bytes(8192, seed + unsigned(k));
        bp_filter_test::rman8k_block(b.data());
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

class RetrieveStream : public cache_test::CacheFixture {
protected:
    void SetUp() override {
        CacheFixture::SetUp();
        ASSERT_EQ(bp_master_filter_library_initialise(), nullptr);
        open_cache(false);
        open_view();
        std::string blobs = pool + "/blobs/";
        ASSERT_EQ(take(bp_blob_tree_create(blobs.c_str(), 1, settings, states, log, statistics)), "");
        ASSERT_EQ(take(bp_blob_tree_open(&tree, nullptr, false, log, blobs.c_str(), settings, statistics, states, 8)),
                  "");
        ASSERT_EQ(take(bp_blob_tree_start(tree)), "");
        bp = bp_blockpool_create(pool.c_str());
        own_settings = bp->settings;
        bp->settings = settings;
        bp->states = states;
        bp->statistics = statistics;
        context = {bp, tree, nullptr, view, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr};
        bp_settings_set_integer(settings, BP_SETTINGS_RETRIEVE_STREAM_BUFFER_SIZE, 96 << 10);
        parser_settings = bp_settings_create();
        bp_settings_set_integer(parser_settings, BP_SETTINGS_HASH_FUNCTION,
                                bp_settings_get_integer(settings, BP_SETTINGS_HASH_FUNCTION));
        bp_settings_set_integer(parser_settings, BP_SETTINGS_MINIMUM_BLOCKLET_LENGTH, 1024);
        bp_settings_set_integer(parser_settings, BP_SETTINGS_MEAN_BLOCKLET_LENGTH, 4096);
        bp_settings_set_integer(parser_settings, BP_SETTINGS_MAXIMUM_BLOCKLET_LENGTH, 16384);
        bp_settings_set_integer(parser_settings, BP_SETTINGS_MINIMUM_FILTER_BLOCKLET_LENGTH, 1024);
        cutter = blocklet_parser_create(blocklet_parser_find(PF_ID_FLEX5));
        blocklet_parser_set_min(cutter, 1024);
        blocklet_parser_set_mean(cutter, 4096);
        blocklet_parser_set_max(cutter, 16384);
        make_queue(2);
    }
    void TearDown() override {
        if (queue != nullptr) bp_retrieve_queue_destroy(queue);
        blocklet_parser_destroy(cutter);
        bp_settings_destroy(parser_settings);
        bp_blob_tree_shutdown(tree);
        bp->settings = own_settings;
        bp->states = nullptr;
        bp->statistics = nullptr;
        bp_blockpool_destroy(bp);
        bp_master_filter_library_finalise();
        CacheFixture::TearDown();
    }
    void make_queue(int64_t threads) {
        if (queue != nullptr) bp_retrieve_queue_destroy(queue);
        queue = nullptr;
        bp_settings_set_integer(settings, BP_SETTINGS_RETRIEVE_QUEUE_THREAD_COUNT, threads);
        bp_retrieve_queue_reader reader{read_cluster, this};
        ASSERT_EQ(take(bp_retrieve_queue_create(settings, &reader, log, &queue)), "");
    }
    // The cluster store's read, counting the records of each hash key.
    static ml_error_stack *read_cluster(void *c, bp_session_handle_t *, uint32_t cluster, uint64_t value,
                                        bp_cluster_context_t *context, bp_retrieve_blocklet_t *records,
                                        uint64_t count, ml_log *log) {
        auto *f = static_cast<RetrieveStream *>(c);
        {
            std::lock_guard<std::mutex> hold(f->reads_mutex);
            for (uint64_t i = 0; i < count; i++) f->reads[records[i].hash_key]++;
        }
        return bp_retrieve_blocklets_read_cluster(&f->index, cluster, value, context, f->view, records, count,
                                                  log);
    }
    std::vector<uint8_t> tag_of(int n) {
        std::vector<uint8_t> t(bp_blob_tree_get_tag_width(tree));
        for (size_t i = 0; i < t.size(); i++) t[i] = uint8_t(n * 31 + int(i));
        return t;
    }
    // Cuts the stream with the filter type, adds its blocklets to clusters
    // from `first` on (a new cluster every `per_cluster` blocklets; zero
    // blocklets as pattern rows) and stores the BLOB under tag n. Answers the
    // clusters used.
    // partial: rows keep 8-byte hash keys and zero blocklets are stored as
    // data flagged hole fill.
    std::vector<uint32_t> store(int n, const std::vector<uint8_t> &stream, uint32_t filter, uint32_t first,
                                uint32_t per_cluster = 16, bool partial = false) {
        bp_blob_parser *p = nullptr;
        EXPECT_EQ(take(bp_blob_parser_create(parser_settings, cutter, nullptr, 0, nullptr, log, filter, nullptr, &p)),
                  "");
        bp_blob_t *b = nullptr;
        EXPECT_EQ(take(bp_blob_tree_new_blob(tree, log, partial ? 8 : 16, false, &b)), "");
        std::vector<uint32_t> used;
        bp_cluster_t *c = nullptr;
        uint32_t in_cluster = 0, number = first;
        uint64_t offset = 0, at = 0;
        std::vector<uint8_t> held;
        while (true) {
            const uint64_t fresh = std::min<uint64_t>(stream.size() - at, 50000);
            const bool last = at + fresh == stream.size();
            const uint64_t before = held.size();
            held.insert(held.end(), stream.begin() + long(at), stream.begin() + long(at + fresh));
            at += fresh;
            EXPECT_EQ(take(bp_blob_parser_parse(p, held.data(), before, fresh, last)), "");
            bp_parsed_blocklet pb;
            while (bp_blob_parser_next_blocklet(p, &pb)) {
                const bool metadata = (pb.flags & BP_PARSED_BLOCKLET_META_DATA) != 0;
                const bool zero = !metadata && pb.length > 0 &&
                                  std::all_of(pb.data, pb.data + pb.length, [](uint8_t x) { return x == 0; });
                uint32_t cluster = 0;
                if (!zero || partial) {
                    if (c == nullptr) {
                        c = get(number, 0);
                        used.push_back(number);
                    }
                    EXPECT_TRUE(bp_cluster_add_blocklet(c, nullptr, BP_CLUSTER_COMPRESSION_DEFAULT, pb.data,
                                                        uint32_t(pb.length), uint32_t(pb.length), pb.hash.hash, 0, 1,
                                                        log));
                    cluster = number;
                    if (++in_cluster == per_cluster) {
                        EXPECT_EQ(take(bp_cluster_cache_put_cluster(cache, c, BP_CLUSTER_PUT_WRITE_NOW)), "");
                        c = nullptr;
                        in_cluster = 0;
                        number++;
                    }
                }
                uint32_t flags = metadata ? uint32_t(BP_BLOB_ROW_METADATA) : 0u;
                if (zero) flags = partial ? uint32_t(BP_BLOB_ROW_HOLE_FILL) : uint32_t(BP_BLOB_ROW_PATTERN);
                EXPECT_EQ(take(bp_blob_append_blocklet(b, log, offset, cluster, 0, pb.hash.hash,
                                                       partial ? 8 : pb.hash.width,
                                                       uint32_t(pb.length), uint32_t(pb.unfiltered_length), flags)),
                          "");
                offset += pb.unfiltered_length;
            }
            held.erase(held.begin(), held.begin() + long(bp_blob_parser_consumed(p)));
            if (last && held.empty()) break;
        }
        bp_blob_parser_destroy(p);
        if (c != nullptr) {
            EXPECT_EQ(take(bp_cluster_cache_put_cluster(cache, c, BP_CLUSTER_PUT_WRITE_NOW)), "");
        }
        EXPECT_EQ(take(bp_cluster_cache_flush_clusters(cache, log, used)), "");
        EXPECT_EQ(take(bp_cluster_cache_empty(cache, log)), "");
        EXPECT_EQ(bp_blob_get_length(b), stream.size());
        std::vector<uint8_t> tag = tag_of(n);
        bp_blob_set_tag(b, tag.data());
        bp_blob_set_flag(b, log, BP_BLOB_FLAG_PARTIAL, false);
        if (filter != BP_FILTER_TYPE_NONE) bp_blob_set_flag(b, log, BP_BLOB_FLAG_FILTERED, true);
        bp_blob_set_reference_counts(b, log, 1, 1);
        EXPECT_EQ(take(bp_blob_tree_store_blob(tree, nullptr, false, b, BP_BLOB_LOCK_WRITE, log)), "");
        bp_blob_destroy(b, log);
        return used;
    }
    bp_retrieve_stream_t *open(int n, uint32_t mode, std::string *error = nullptr) {
        std::vector<uint8_t> tag = tag_of(n);
        bp_retrieve_stream_t *s = nullptr;
        std::string e = said(bp_retrieve_stream_create(&context, queue, nullptr, log, tag.data(), tag.size(), mode,
                                                       nullptr, &s));
        if (error != nullptr) {
            *error = e;
        } else {
            EXPECT_EQ(e, "");
        }
        return s;
    }
    // Reads length bytes at the position in reads of at most `most` bytes.
    std::string read(bp_retrieve_stream_t *s, uint64_t length, uint64_t most, std::vector<uint8_t> *out) {
        out->assign(length, 0xEE);
        uint64_t done = 0;
        while (done < length) {
            uint64_t got = 0;
            std::string e = take(bp_retrieve_stream_read(s, log, out->data() + done,
                                                         std::min(most, length - done), &got));
            if (!e.empty()) return e;
            if (got == 0) return "short at " + std::to_string(done);
            done += got;
        }
        return "";
    }
    // Damages a stored blocklet of cluster n in the body on disk (its header
    // still calls the slot sound).
    void damage(uint32_t n, uint32_t slot) {
        bp_cluster_t *c = get(n, BP_CLUSTER_GET_COMPLETE);
        ASSERT_NE(c, nullptr);
        bp_cluster_blocklet_t r;
        bp_cluster_get_blocklet(c, slot, &r);
        uint8_t *body = bp_cluster_body_get_data(bp_cluster_get_body(c));
        for (uint32_t i = 8; i < 64; i++) body[r.offset + i] ^= 0x5A;
        bp_cluster_set_modified(c, BP_CLUSTER_MODIFIED_BODY);
        ASSERT_EQ(take(bp_cluster_cache_put_cluster(cache, c, BP_CLUSTER_PUT_WRITE_NOW)), "");
        ASSERT_EQ(take(bp_cluster_cache_flush_clusters(cache, log, {n})), "");
        ASSERT_EQ(take(bp_cluster_cache_empty(cache, log)), "");
    }
    // A tar made by tar of a few files (about 900 KB): noise, text, zeros
    // (pattern rows), an empty file and short ones in a directory, so the
    // archive filter takes headers out in and between blocklets.
    std::vector<uint8_t> real_tar() {
        const std::string src = dir.dir + "/tar-input", archive = dir.dir + "/input.tar";
        auto write = [&](const std::string &name, const std::vector<uint8_t> &bytes) {
            FILE *f = fopen((src + "/" + name).c_str(), "wb");
            EXPECT_NE(f, nullptr) << name;
            if (f == nullptr) return;
            if (!bytes.empty()) EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
            fclose(f);
        };
        EXPECT_EQ(system(("mkdir -p '" + src + "/d'").c_str()), 0);
        std::string text;
        for (int i = 0; text.size() < 150000; i++) text += "line " + std::to_string(i * 7919 % 100003) + " of a text file\n";
        write("a.bin", random_bytes(200003, 41));
        write("b.txt", std::vector<uint8_t>(text.begin(), text.end()));
        write("zeros", std::vector<uint8_t>(120000, 0));
        write("empty", {});
        for (int i = 0; i < 6; i++) write("d/s" + std::to_string(i), random_bytes(size_t(100 + 1700 * i), 50 + i));
        write("c.bin", random_bytes(300001, 42));
        write("e.bin", random_bytes(130001, 43));
        EXPECT_EQ(system(("tar -C '" + src + "' -cf '" + archive + "' a.bin b.txt zeros empty d c.bin e.bin").c_str()),
                  0);
        std::vector<uint8_t> out;
        FILE *f = fopen(archive.c_str(), "rb");
        EXPECT_NE(f, nullptr);
        if (f == nullptr) return out;
        uint8_t buffer[65536];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;) out.insert(out.end(), buffer, buffer + n);
        fclose(f);
        EXPECT_GT(out.size(), 900000u);
        return out;
    }
    // Possibly Corrupt of every stored instance of tag n, in tree order.
    std::vector<bool> corrupt_flags(int n) {
        std::vector<bool> out;
        std::vector<uint8_t> tag = tag_of(n);
        bp_blob_tree_iterator_t *it =
            bp_blob_tree_iterator_create_tag(tree, tag.data(), BP_BLOB_LOCK_UNLOCKED, BP_BLOB_ITERATOR_ASCENDING);
        for (;;) {
            bp_blob_t *b = nullptr;
            EXPECT_EQ(take(bp_blob_tree_iterator_next(it, log, &b)), "");
            if (b == nullptr) break;
            out.push_back(bp_blob_test_flag(b, BP_BLOB_FLAG_POSSIBLY_CORRUPT));
            bp_blob_destroy(b, log);
        }
        bp_blob_tree_iterator_destroy(it);
        return out;
    }

    bp_blockpool_t *bp = nullptr;
    bp_settings_t *own_settings = nullptr;
    bp_settings_t *parser_settings = nullptr;
    blocklet_parser *cutter = nullptr;
    bp_blob_tree_t *tree = nullptr;
    bp_delete_context_t context{};
    bp_retrieve_queue_t *queue = nullptr;
    repair_test::MapIndex index;
    std::mutex reads_mutex;
    std::map<uint64_t, int> reads;
};

struct Shape {
    const char *name;
    uint32_t filter;
};
const Shape SHAPES[] = {{"plain", BP_FILTER_TYPE_NONE}, {"filtered", BP_FILTER_TYPE_UNKNOWN}};

std::vector<uint8_t> stream_of(const Shape &shape) {
    return shape.filter == BP_FILTER_TYPE_NONE ? plain_stream(300000, 7) : rman_stream(40, 3);
}

TEST_F(RetrieveStream, ReadsBackByteIdenticalInEveryWayAndMode) {
    int n = 0;
    for (const Shape &shape : SHAPES) {
        const std::vector<uint8_t> data = stream_of(shape);
        ++n;
        store(n, data, shape.filter, uint32_t(n * 100));
        for (uint32_t mode : {BP_RETRIEVE_STREAM_DIRECT, BP_RETRIEVE_STREAM_READ_AHEAD}) {
            SCOPED_TRACE(std::string(shape.name) + " mode " + std::to_string(mode));
            bp_retrieve_stream_t *s = open(n, mode);
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(bp_retrieve_stream_get_length(s), data.size());
            EXPECT_EQ(bp_retrieve_stream_test_flag(s, BP_BLOB_FLAG_FILTERED), shape.filter != BP_FILTER_TYPE_NONE);
            if (shape.filter != BP_FILTER_TYPE_NONE) {
                EXPECT_GT(bp_blob_get_metadata_blocklet_count(s->blob), 0u);  // regions really are put back
            }
            // Whole, then again from the start in reads of random sizes.
            std::vector<uint8_t> got;
            EXPECT_EQ(read(s, data.size(), data.size(), &got), "");
            EXPECT_TRUE(got == data);
            EXPECT_TRUE(bp_retrieve_stream_is_at_end(s));
            uint64_t zero = 1;
            EXPECT_EQ(take(bp_retrieve_stream_read(s, log, got.data(), 10, &zero)), "");
            EXPECT_EQ(zero, 0u);
            std::mt19937 rng(mode + 1);
            ASSERT_EQ(take(bp_retrieve_stream_seek(s, log, 0)), "");
            uint64_t at = 0;
            while (at < data.size()) {
                uint64_t want = std::min<uint64_t>(data.size() - at, 1 + rng() % 20000);
                ASSERT_EQ(read(s, want, want, &got), "") << at;
                ASSERT_EQ(memcmp(got.data(), data.data() + at, want), 0) << at << " " << want;
                at += want;
                EXPECT_EQ(bp_retrieve_stream_tell(s), at);
            }
            // Seeks anywhere, backwards included, then a short read.
            for (int k = 0; k < 60; k++) {
                uint64_t offset = rng() % data.size(), want = std::min<uint64_t>(data.size() - offset, rng() % 9000);
                ASSERT_EQ(take(bp_retrieve_stream_seek(s, log, offset)), "");
                ASSERT_EQ(read(s, want, want, &got), "") << offset;
                ASSERT_EQ(memcmp(got.data(), data.data() + offset, want), 0) << offset << " " << want;
            }
            // Seeking to the position changes nothing; past the end reads nothing.
            uint64_t here = bp_retrieve_stream_tell(s);
            EXPECT_EQ(take(bp_retrieve_stream_seek(s, log, here)), "");
            EXPECT_EQ(bp_retrieve_stream_tell(s), here);
            EXPECT_EQ(take(bp_retrieve_stream_seek(s, log, data.size() + 5)), "");
            EXPECT_TRUE(bp_retrieve_stream_is_at_end(s));
            EXPECT_EQ(take(bp_retrieve_stream_read(s, log, got.data(), 10, &zero)), "");
            EXPECT_EQ(zero, 0u);
            bp_retrieve_stream_destroy(s);
        }
    }
}

// One byte at a time from the middle of a blocklet: each blocklet is read
// from its cluster once, the following bytes come from the caches.
TEST_F(RetrieveStream, OneByteReadsReadEachBlockletOnce) {
    int n = 0;
    for (const Shape &shape : SHAPES) {
        SCOPED_TRACE(shape.name);
        std::vector<uint8_t> data = stream_of(shape);
        data.resize(90000);
        ++n;
        store(n, data, shape.filter, uint32_t(n * 100));
        bp_retrieve_stream_t *s = open(n, BP_RETRIEVE_STREAM_DIRECT);
        ASSERT_NE(s, nullptr);
        reads.clear();
        ASSERT_EQ(take(bp_retrieve_stream_seek(s, log, 1001)), "");
        std::vector<uint8_t> got;
        ASSERT_EQ(read(s, data.size() - 1001, 1, &got), "");
        EXPECT_EQ(memcmp(got.data(), data.data() + 1001, got.size()), 0);
        // Every data row read once; metadata rows once for the seek and
        // once where a round walks over them.
        std::map<uint64_t, int> data_rows;
        bp_blob_blocklet_t *row = bp_blob_new_blocklet(s->blob);
        for (uint64_t i = 0; i < bp_blob_get_blocklet_count(s->blob); i++) {
            ASSERT_EQ(take(bp_blob_get_blocklet(s->blob, i, log, row)), "");
            if (!bp_blob_blocklet_has_flag(row, BP_BLOB_ROW_METADATA))
                data_rows[bp_blob_blocklet_get_hash_key(row)]++;
        }
        bp_blob_blocklet_destroy(row);
        for (const auto &[key, rows] : data_rows) EXPECT_EQ(reads[key], rows) << std::hex << key;
        bp_retrieve_stream_destroy(s);
    }
}

// Two instances of one tag in other clusters; the one the stream opened
// is damaged and no repair can mend it: the read goes on from the other
// copy, the damaged instance is flagged Possibly Corrupt on disk.
TEST_F(RetrieveStream, CorruptCopyIsFlaggedAndAnotherCopyRead) {
    make_queue(1);  // the stand-in index serves one repair at a time
    const std::vector<uint8_t> data = rman_stream(20, 11);
    for (uint32_t mode : {BP_RETRIEVE_STREAM_DIRECT, BP_RETRIEVE_STREAM_READ_AHEAD}) {
        SCOPED_TRACE(mode);
        const int t = int(mode) + 1;
        store(t, data, BP_FILTER_TYPE_UNKNOWN, 10 + 100 * mode, 8);
        store(t, data, BP_FILTER_TYPE_UNKNOWN, 50 + 100 * mode, 8);
        ASSERT_EQ(corrupt_flags(t), std::vector<bool>({false, false}));
        bp_retrieve_stream_t *s = open(t, mode);
        ASSERT_NE(s, nullptr);
        bp_blob_blocklet_t *row = bp_blob_new_blocklet(s->blob);
        ASSERT_EQ(take(bp_blob_get_blocklet(s->blob, bp_blob_get_blocklet_count(s->blob) / 2, log, row)), "");
        const uint32_t cluster = bp_blob_blocklet_get_cluster(row);
        bp_blob_blocklet_destroy(row);
        damage(cluster, 0);
        clear_lines();
        std::vector<uint8_t> got;
        EXPECT_EQ(read(s, data.size(), 30000, &got), "");
        EXPECT_TRUE(got == data);
        EXPECT_EQ(count_lines("Re-trying retrieve with BLOB copy"), 1);
        bp_retrieve_stream_destroy(s);
        std::vector<bool> flags = corrupt_flags(t);
        EXPECT_EQ(std::count(flags.begin(), flags.end(), true), 1);
        // The next stream opens the sound copy and needs no retry.
        clear_lines();
        s = open(t, mode);
        EXPECT_EQ(read(s, data.size(), data.size(), &got), "");
        EXPECT_TRUE(got == data);
        EXPECT_EQ(count_lines("Re-trying"), 0);
        bp_retrieve_stream_destroy(s);
    }
    // With every copy damaged the read fails with 6 and names the BLOB; the
    // observed length and offset become unavailable.
    ml_observe *observe = nullptr;
    ASSERT_EQ(take(ml_observe_create(&observe)), "");
    std::vector<uint8_t> tag = tag_of(1);
    bp_retrieve_stream_t *s = nullptr;
    ASSERT_EQ(take(bp_retrieve_stream_create(&context, queue, nullptr, log, tag.data(), tag.size(), 0, observe, &s)),
              "");
    auto value = [&](const char *name) {
        EXPECT_EQ(take(ml_observe_refresh(observe)), "");
        ml_observe_value v{};
        ml_observe_get(observe, name, 0, &v);
        return std::string(v.value);
    };
    EXPECT_EQ(value("Stream Type"), "Retrieve");
    EXPECT_EQ(value("Length"), std::to_string(data.size()));
    EXPECT_EQ(value("Offset"), "0");
    bp_blob_blocklet_t *row = bp_blob_new_blocklet(s->blob);
    ASSERT_EQ(take(bp_blob_get_blocklet(s->blob, 3, log, row)), "");
    damage(bp_blob_blocklet_get_cluster(row), 0);
    bp_blob_blocklet_destroy(row);
    std::vector<uint8_t> got(data.size());
    int32_t code = 0;
    uint64_t n = 0;
    std::string e = take(bp_retrieve_stream_read(s, log, got.data(), got.size(), &n), &code);
    EXPECT_EQ(code, BP_ERROR_CORRUPT) << e;
    EXPECT_NE(e.find("Error retrieving BLOB"), std::string::npos) << e;
    EXPECT_TRUE(s->latched);
    EXPECT_EQ(value("Length"), "Unavailable");
    EXPECT_EQ(value("Offset"), "Unavailable");
    bp_retrieve_stream_destroy(s);
    EXPECT_EQ(ml_observe_count(observe), 0u);  // everything the stream registered is gone
    ml_observe_destroy(observe);
    EXPECT_EQ(corrupt_flags(1), std::vector<bool>({true, true}));
}

// Every data row of the stream's BLOB by hash key, with the number of rows
// that name it.
std::map<uint64_t, int> data_rows_of(bp_retrieve_stream_t *s, ml_log *log) {
    std::map<uint64_t, int> rows;
    bp_blob_blocklet_t *row = bp_blob_new_blocklet(s->blob);
    for (uint64_t i = 0; i < bp_blob_get_blocklet_count(s->blob); i++) {
        EXPECT_EQ(take(bp_blob_get_blocklet(s->blob, i, log, row)), "");
        if (!bp_blob_blocklet_has_flag(row, BP_BLOB_ROW_METADATA)) rows[bp_blob_blocklet_get_hash_key(row)]++;
    }
    bp_blob_blocklet_destroy(row);
    return rows;
}

// Inputs of the window tests: a plain stream and a real tar, which the
// archive filter parses (its headers become metadata rows).
struct Input {
    const char *name;
    uint32_t filter;
};
const Input INPUTS[] = {{"plain", BP_FILTER_TYPE_NONE}, {"tar", BP_FILTER_TYPE_TAR}};

// Page reads that do not end on blocklet boundaries, through the read-ahead
// window (four segments of 128 KiB in flight) and in direct rounds, for each
// number of retrieve queue workers from 1 to 8, with the cluster cache
// emptied first (bodies read from their files) and warm from the read
// before: byte for byte the stored stream, each blocklet read once; the
// window serves the tar's filtered BLOB too (no round reads a blocklet
// again), also at random offsets and lengths.
TEST_F(RetrieveStream, ByteIdenticalForEveryWorkerCountAndCacheState) {
    bp_settings_set_integer(settings, BP_SETTINGS_RETRIEVE_STREAM_BUFFER_SIZE, 512 << 10);
    const std::vector<uint8_t> inputs[] = {plain_stream(700000, 23), real_tar()};
    for (int k = 0; k < 2; k++) store(k + 1, inputs[k], INPUTS[k].filter, uint32_t(10 + 500 * k), 8);
    for (int64_t threads = 1; threads <= 8; threads++) {
        make_queue(threads);
        for (int k = 0; k < 2; k++) {
            const std::vector<uint8_t> &data = inputs[k];
            for (bool cold : {true, false}) {
                if (cold) ASSERT_EQ(take(bp_cluster_cache_empty(cache, log)), "");
                for (uint32_t mode : {BP_RETRIEVE_STREAM_READ_AHEAD, BP_RETRIEVE_STREAM_DIRECT}) {
                    SCOPED_TRACE(std::string(INPUTS[k].name) + ", " + std::to_string(threads) + " workers, " +
                                 (cold ? "cold" : "warm") + ", mode " + std::to_string(mode));
                    bp_retrieve_stream_t *s = open(k + 1, mode);
                    ASSERT_NE(s, nullptr);
                    if (k == 1) ASSERT_GT(bp_blob_get_metadata_blocklet_count(s->blob), 3u);
                    reads.clear();
                    std::vector<uint8_t> got, rest;
                    ASSERT_EQ(read(s, 65000, 65000, &got), "");
                    // The window reads ahead past the first page.
                    EXPECT_EQ(s->ahead.empty(), mode == BP_RETRIEVE_STREAM_DIRECT);
                    ASSERT_EQ(read(s, data.size() - got.size(), 65000, &rest), "");
                    got.insert(got.end(), rest.begin(), rest.end());
                    EXPECT_TRUE(got == data);
                    EXPECT_TRUE(s->ahead.empty());  // the window ends with the BLOB
                    // No round read a byte (the rounds' buffer was never needed).
                    if (mode == BP_RETRIEVE_STREAM_READ_AHEAD) EXPECT_EQ(s->read_ahead, nullptr);
                    for (const auto &[key, rows] : data_rows_of(s, log))
                        EXPECT_EQ(reads[key], rows) << std::hex << key;
                    if (mode == BP_RETRIEVE_STREAM_READ_AHEAD && !cold) {
                        std::mt19937 rng(uint32_t(threads * 10 + k));
                        for (int r = 0; r < 12; r++) {
                            const uint64_t at = rng() % data.size();
                            const uint64_t want = std::min<uint64_t>(data.size() - at, 1 + rng() % 200000);
                            ASSERT_EQ(take(bp_retrieve_stream_seek(s, log, at)), "");
                            ASSERT_EQ(read(s, want, 1 + rng() % 70000, &got), "") << at;
                            ASSERT_EQ(memcmp(got.data(), data.data() + at, want), 0) << at << " " << want;
                        }
                        EXPECT_EQ(s->read_ahead, nullptr);
                    }
                    bp_retrieve_stream_destroy(s);
                }
            }
        }
    }
}

// A data blocklet damaged on disk inside the read-ahead window, of a plain
// and of a filtered BLOB (a tar). With no other copy the restore fails with
// the store's error 6 and delivers no byte of the damaged blocklet or after
// it, and the bytes before it are the stored ones; with a second copy it
// reads on from that copy byte for byte. A
// stream destroyed with its window in flight waits for the window's jobs:
// the workers never write into freed buffers, and the queue's destroy joins
// them (the sanitizer build finds a leak or a late write).
TEST_F(RetrieveStream, DamageInsideTheReadAheadWindow) {
    bp_settings_set_integer(settings, BP_SETTINGS_RETRIEVE_STREAM_BUFFER_SIZE, 512 << 10);
    const std::vector<uint8_t> inputs[] = {plain_stream(900000, 31), real_tar()};
    struct Case {
        int input;  // of INPUTS
        int copies;
        int64_t threads;
    };
    const Case cases[] = {{0, 1, 1}, {0, 1, 4}, {0, 1, 8}, {0, 2, 1}, {0, 2, 4}, {1, 1, 1}, {1, 1, 8}, {1, 2, 4}};
    int t = 0;
    for (const Case &c : cases) {
        const Input &input = INPUTS[c.input];
        const std::vector<uint8_t> &data = inputs[c.input];
        SCOPED_TRACE(std::string(input.name) + ", " + std::to_string(c.copies) + " copies, " +
                     std::to_string(c.threads) + " workers");
        make_queue(c.threads);
        ++t;
        store(t, data, input.filter, uint32_t(1000 * t), 8);
        if (c.copies == 2) store(t, data, input.filter, uint32_t(1000 * t + 500), 8);
        bp_retrieve_stream_t *s = open(t, BP_RETRIEVE_STREAM_READ_AHEAD);
        ASSERT_NE(s, nullptr);
        // The first data row at or past BLOB offset 300000 that is stored
        // in a cluster, and its slot there (the rows' order).
        uint32_t cluster = 0, slot = 0;
        uint64_t damaged = 0;
        std::map<uint32_t, uint32_t> slots;
        bp_blob_blocklet_t *row = bp_blob_new_blocklet(s->blob);
        for (uint64_t i = 0; i < bp_blob_get_blocklet_count(s->blob); i++) {
            ASSERT_EQ(take(bp_blob_get_blocklet(s->blob, i, log, row)), "");
            const uint32_t n = bp_blob_blocklet_get_cluster(row);
            if (n == 0) continue;
            const uint32_t here = slots[n]++;
            if (bp_blob_blocklet_has_flag(row, BP_BLOB_ROW_METADATA) || bp_blob_blocklet_get_offset(row) < 300000)
                continue;
            cluster = n;
            slot = here;
            damaged = bp_blob_blocklet_get_offset(row);
            break;
        }
        bp_blob_blocklet_destroy(row);
        ASSERT_NE(cluster, 0u);
        // The first reads start the window, which then runs past the damage.
        std::vector<uint8_t> got(data.size(), 0xEE);
        uint64_t done = 0, n = 0;
        ASSERT_EQ(take(bp_retrieve_stream_read(s, log, got.data(), 40000, &n)), "");
        done += n;
        damage(cluster, slot);
        std::string error;
        int32_t code = 0;
        while (done < data.size()) {
            n = 0;
            const uint64_t want = std::min<uint64_t>(50000, data.size() - done);
            error = take(bp_retrieve_stream_read(s, log, got.data() + done, want, &n), &code);
            if (!error.empty()) break;
            ASSERT_GT(n, 0u);
            done += n;
        }
        if (c.copies == 1) {
            EXPECT_EQ(code, BP_ERROR_CORRUPT) << error;
            EXPECT_NE(error.find("Error retrieving BLOB"), std::string::npos) << error;
            EXPECT_LE(done, damaged);
            EXPECT_EQ(memcmp(got.data(), data.data(), done), 0);
            EXPECT_TRUE(std::all_of(got.begin() + long(done), got.end(), [](uint8_t x) { return x == 0xEE; }));
            EXPECT_EQ(corrupt_flags(t), std::vector<bool>({true}));
        } else {
            EXPECT_EQ(error, "");
            EXPECT_TRUE(got == data);
            std::vector<bool> flags = corrupt_flags(t);
            EXPECT_EQ(std::count(flags.begin(), flags.end(), true), 1);
        }
        bp_retrieve_stream_destroy(s);
        // Destroyed with the window in flight (from the other copy, or
        // from before the damage).
        ASSERT_EQ(take(bp_cluster_cache_empty(cache, log)), "");
        s = open(t, BP_RETRIEVE_STREAM_READ_AHEAD);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(take(bp_retrieve_stream_read(s, log, got.data(), 1000, &n)), "");
        EXPECT_EQ(memcmp(got.data(), data.data(), n), 0);
        EXPECT_FALSE(s->ahead.empty());
        bp_retrieve_stream_destroy(s);
        bp_retrieve_queue_destroy(queue);
        queue = nullptr;
    }
}

TEST_F(RetrieveStream, MissingTagAndFinalHash) {
    std::string error;
    EXPECT_EQ(open(9, BP_RETRIEVE_STREAM_DIRECT, &error), nullptr);
    EXPECT_EQ(error.rfind("5: ", 0), 0u) << error;
    EXPECT_NE(error.find("Internal reference #0896D5CD."), std::string::npos) << error;
    store(1, plain_stream(50000, 2), BP_FILTER_TYPE_NONE, 10);
    bp_settings_set_integer(settings, BP_SETTINGS_BLOB_TAG, 0);
    // The caller's digest of the data against the tag: a mismatch flags the
    // BLOB on disk, a match clears the flag again.
    bp_retrieve_stream_t *s = open(1, BP_RETRIEVE_STREAM_DIRECT);
    ASSERT_NE(s, nullptr);
    std::vector<uint8_t> other = tag_of(2), own = tag_of(1);
    int32_t code = 0;
    error = take(bp_retrieve_stream_check_final_hash(s, log, other.data()), &code);
    EXPECT_EQ(code, BP_ERROR_CORRUPT);
    EXPECT_NE(error.find("Final hash check failed."), std::string::npos) << error;
    EXPECT_EQ(corrupt_flags(1), std::vector<bool>({true}));
    EXPECT_EQ(take(bp_retrieve_stream_check_final_hash(s, log, own.data())), "");
    EXPECT_EQ(corrupt_flags(1), std::vector<bool>({false}));
    bp_retrieve_stream_destroy(s);
}

// The parsed retrieve object over the same stream stored with full and
// with partial hashes: collects agree (the partial one takes the full hash
// and the stored facts from the clusters, flags metadata 0x2 and hole 0x40),
// and reads, jobs and selected reads deliver each blocklet's stored bytes.
TEST_F(RetrieveStream, ParsedRetrieveWithFullAndPartialHashes) {
    std::vector<uint8_t> data = rman_stream(10, 21), zeros(40000, 0), tail = rman_stream(6, 40);
    data.insert(data.end(), zeros.begin(), zeros.end());
    data.insert(data.end(), tail.begin(), tail.end());
    store(1, data, BP_FILTER_TYPE_UNKNOWN, 10);
    store(2, data, BP_FILTER_TYPE_UNKNOWN, 40, 16, true);
    std::vector<std::vector<bp_parsed_blocklet>> collected(2);
    for (int t : {1, 2}) {
        SCOPED_TRACE(t);
        std::vector<uint8_t> tag = tag_of(t);
        bp_retrieve_parsed_t *p = nullptr;
        ASSERT_EQ(take(bp_retrieve_parsed_create(&context, queue, nullptr, tag.data(), tag.size(), ~0ull, true, &p,
                                                 log)),
                  "");
        EXPECT_EQ(bp_retrieve_parsed_test_blob_flag(p, BP_BLOB_FLAG_FULL_HASH), t == 1);
        const uint64_t count = bp_retrieve_parsed_get_blocklet_count(p);
        array *out = array_create(sizeof(bp_parsed_blocklet));
        // In two steps, the second cut at the end.
        for (uint64_t step : {count / 2, count}) {
            ASSERT_EQ(take(bp_retrieve_parsed_collect_blocklets(p, step, out, log)), "");
            for (uint64_t i = 0; i < array_get_length(out); i++)
                collected[t - 1].push_back(*static_cast<bp_parsed_blocklet *>(array_get(out, i)));
        }
        array_destroy(out);
        ASSERT_EQ(collected[t - 1].size(), count);
        EXPECT_EQ(bp_retrieve_parsed_get_collect_position(p), count);
        std::vector<bp_parsed_blocklet> &b = collected[t - 1];
        // A room smaller than the first blocklet reads nothing.
        std::vector<uint8_t> memory(data.size() * 2);
        uint64_t read = 9;
        ASSERT_EQ(take(bp_retrieve_parsed_read_next(p, memory.data(), 10, b.data(), count, &read, log)), "");
        EXPECT_EQ(read, 0u);
        // The first half waited for, the rest as a job; every blocklet's
        // stored bytes hash to its hash (pattern rows are generated).
        ASSERT_EQ(take(bp_retrieve_parsed_read_next(p, memory.data(), memory.size(), b.data(), count / 2, &read, log)),
                  "");
        EXPECT_EQ(read, count / 2);
        bp_retrieve_parsed_job_t job;
        ASSERT_EQ(take(bp_retrieve_parsed_start_job(p, memory.data() + data.size(), data.size(), b.data() + read,
                                                    count - read, ~0ull, &job)),
                  "");
        uint64_t finished = 0;
        ASSERT_EQ(take(bp_retrieve_parsed_finish_job(p, &job, log, &finished)), "");
        EXPECT_EQ(finished, count - read);
        EXPECT_EQ(bp_retrieve_parsed_get_read_position(p), read);  // a job leaves it
        for (const bp_parsed_blocklet &x : b) {
            std::vector<uint8_t> bytes(x.data, x.data + x.length);
            std::vector<uint8_t> h = digest(bytes);
            EXPECT_EQ(memcmp(h.data(), x.hash.hash, 8), 0) << "blocklet of " << x.length;
        }
        EXPECT_EQ(take(bp_retrieve_parsed_finish_job(p, &job, log, &finished)), "Invalid job number.\n");
        EXPECT_EQ(test_capture::messages(), std::vector<std::string>({"Invalid job number."}));
        test_capture::reports().clear();
        // Every other blocklet, selected by a bitmap: the position moves by all.
        bp_retrieve_parsed_set_read_position(p, 0);
        std::vector<uint8_t> bitmap((count + 7) / 8, 0x55);
        std::vector<bp_parsed_blocklet> again = b;
        for (auto &x : again) x.data = nullptr;
        std::vector<uint8_t> selected(data.size());
        ASSERT_EQ(take(bp_retrieve_parsed_read_selected(p, selected.data(), selected.size(), again.data(), count,
                                                        bitmap.data(), count, log)),
                  "");
        EXPECT_EQ(bp_retrieve_parsed_get_read_position(p), count);
        for (uint64_t i = 0; i < count; i++) {
            EXPECT_EQ(again[i].data != nullptr, i % 2 == 0) << i;
            if (again[i].data != nullptr) {
                EXPECT_EQ(memcmp(again[i].data, b[i].data, b[i].length), 0) << i;
            }
        }
        EXPECT_FALSE(bp_retrieve_parsed_has_more(p));
        bp_retrieve_parsed_destroy(p);
    }
    // The two collects agree; the flags say metadata, hole and pattern.
    int kinds[3] = {0, 0, 0};
    for (size_t i = 0; i < collected[0].size() && i < collected[1].size(); i++) {
        const bp_parsed_blocklet &full = collected[0][i], &partial = collected[1][i];
        EXPECT_EQ(memcmp(full.hash.hash, partial.hash.hash, 16), 0) << i;
        EXPECT_EQ(full.length, partial.length) << i;
        EXPECT_EQ(full.unfiltered_length, partial.unfiltered_length) << i;
        const uint32_t kind = BP_PARSED_BLOCKLET_META_DATA | BP_PARSED_BLOCKLET_HOLE | BP_PARSED_BLOCKLET_PATTERN;
        if (full.flags & BP_PARSED_BLOCKLET_META_DATA) {
            kinds[0]++;
            EXPECT_EQ(partial.flags & kind, uint32_t(BP_PARSED_BLOCKLET_META_DATA)) << i;
        } else if (full.flags & BP_PARSED_BLOCKLET_PATTERN) {
            kinds[1]++;
            EXPECT_EQ(partial.flags & kind, uint32_t(BP_PARSED_BLOCKLET_HOLE)) << i;
        } else {
            kinds[2]++;
            EXPECT_EQ(partial.flags & kind, 0u) << i;
        }
    }
    EXPECT_GT(kinds[0], 0);
    EXPECT_GT(kinds[1], 0);
    EXPECT_GT(kinds[2], 0);
}

// Rounds over rows held in memory and cluster reads doubled in memory.
class Rounds : public test_capture::BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        ml_thread_package_init();
        ml_metrics_initialise();
        log = ml_log_create(nullptr, "test", nullptr);
        bp = bp_blockpool_create("/nonexistent-pool");
        bp_settings_set_integer(bp->settings, BP_SETTINGS_RETRIEVE_QUEUE_THREAD_COUNT, 2);
        bp_settings_set_integer(bp->settings, BP_SETTINGS_RETRIEVE_STREAM_REQUEST_LIMIT, 4);
        bp_settings_set_integer(bp->settings, BP_SETTINGS_RETRIEVE_STREAM_NETWORK_BUFFER_SIZE, 64 << 10);
        bp_retrieve_queue_reader reader{retrieve_stream_test::MemoryClusters::read, &clusters};
        ASSERT_EQ(take(bp_retrieve_queue_create(bp->settings, &reader, log, &queue)), "");
        context.blockpool = bp;
        rows = std::make_unique<retrieve_stream_test::MemoryRows>(8);
    }
    void TearDown() override {
        rows.reset();
        bp_retrieve_queue_destroy(queue);
        bp_blockpool_destroy(bp);
        ml_log_destroy(log);
        ml_metrics_finalise();
        ml_thread_package_fini();
        BankTest::TearDown();
    }
    // Data rows of the given lengths (keys 1, 2, ...), each holding fill().
    bp_retrieve_stream_t *over(const std::vector<uint32_t> &lengths, std::vector<uint8_t> *data) {
        uint64_t offset = 0;
        data->clear();
        for (size_t i = 0; i < lengths.size(); i++) {
            uint8_t hash[8];
            uint64_t key = i + 1;
            memcpy(hash, &key, 8);
            bp_blob_blocklet_list_append(rows->all, offset, hash, 8, 1, 0, lengths[i], lengths[i], 0);
            std::vector<uint8_t> b(lengths[i]);
            retrieve_stream_test::fill(key, b.data(), b.size());
            data->insert(data->end(), b.begin(), b.end());
            offset += lengths[i];
        }
        bp_blob_t *blob = rows->open(bp->settings, 0, offset, lengths.size());
        bp_retrieve_stream_t *s = nullptr;
        EXPECT_EQ(take(bp_retrieve_stream_open_blob(&context, queue, nullptr, log, blob, 0, &s)), "");
        return s;
    }
    bp_retrieve_stream_request_t *request(bp_retrieve_stream_t *s, uint64_t offset, uint64_t length,
                                          uint64_t in_buffer) {
        bp_stream_buffer_t *b = nullptr;
        EXPECT_EQ(take(bp_retrieve_stream_buffer_create(s, BP_STREAM_BUFFER_MEMORY, in_buffer + length, in_buffer, 0,
                                                        nullptr, &b)),
                  "");
        return bp_retrieve_stream_request_create(b, offset, length);
    }

    ml_log *log = nullptr;
    bp_blockpool_t *bp = nullptr;
    bp_retrieve_queue_t *queue = nullptr;
    bp_delete_context_t context{};
    retrieve_stream_test::MemoryClusters clusters;
    std::unique_ptr<retrieve_stream_test::MemoryRows> rows;
};

TEST_F(Rounds, RequestsAreServedInSubmissionOrderWithinTheirLimits) {
    std::vector<uint8_t> data;
    bp_retrieve_stream_t *s = over({5000, 7000, 3000, 9000, 4000}, &data);
    ASSERT_NE(s, nullptr);
    // Before the first submission: nothing to cancel or wait for.
    EXPECT_EQ(said(bp_retrieve_stream_cancel_request(s, 1)),
              "7: Retrieve requests may only be cancelled after a request has been issued.");
    bp_retrieve_stream_request_t *got = nullptr;
    EXPECT_EQ(said(bp_retrieve_stream_wait_request(s, 0, &got)),
              "10032: Timeout occurred waiting for a retrieve stream request.");
    // Out of BLOB order, one reaching past the end, at offsets in their buffers.
    struct Want {
        uint64_t offset, length, in_buffer;
    };
    const Want wants[] = {{20000, 6000, 0}, {100, 3000, 17}, {27000, 5000, 1}, {6500, 9000, 300}};
    std::vector<bp_retrieve_stream_request_t *> list;
    for (const Want &w : wants) list.push_back(request(s, w.offset, w.length, w.in_buffer));
    // The buffers' budget is 64 KiB: 23 KiB are taken.
    bp_stream_buffer_t *big = nullptr;
    EXPECT_EQ(said(bp_retrieve_stream_buffer_create(s, BP_STREAM_BUFFER_MEMORY, 45000, 0, 0, nullptr, &big)),
              "10009: Request would exceed the server's retrieve stream buffer memory limit. Limit 65536, used 23318, "
              "requested 45000.");
    ASSERT_EQ(take(bp_retrieve_stream_submit_requests(s, list.data(), list.size())), "");
    std::vector<uint64_t> tokens;
    for (auto *q : list) tokens.push_back(bp_retrieve_stream_request_get_token(q));
    EXPECT_EQ(tokens, std::vector<uint64_t>({1, 2, 3, 4}));
    bp_retrieve_stream_request_t *more = request(s, 0, 10, 0);
    EXPECT_EQ(said(bp_retrieve_stream_submit_requests(s, &more, 1)), "10009: Retrieve stream queue limit reached.");
    EXPECT_EQ(said(bp_retrieve_stream_cancel_request(s, 99)), "8: Unknown retrieve stream token.");
    for (size_t i = 0; i < list.size(); i++) {
        bp_retrieve_stream_request_t *q = nullptr;
        ASSERT_EQ(take(bp_retrieve_stream_wait_request(s, -1, &q)), "");
        ASSERT_EQ(q, list[i]);
        EXPECT_EQ(take(bp_retrieve_stream_request_copy_error(q)), "");
        const Want &w = wants[i];
        const uint64_t expected = std::min<uint64_t>(w.length, data.size() - w.offset);
        EXPECT_EQ(bp_retrieve_stream_request_get_result_length(q), expected) << i;
        uint8_t *bytes = nullptr;
        bp_stream_buffer_t *b = bp_retrieve_stream_request_take_buffer(q);
        ASSERT_EQ(take(bp_stream_buffer_map(b, &bytes)), "");
        EXPECT_EQ(memcmp(bytes + w.in_buffer, data.data() + w.offset, expected), 0) << i;
        bp_retrieve_stream_buffer_release(s, b);
        bp_retrieve_stream_request_destroy(q);
    }
    // Every buffer released: the budget is whole again (but for `more`'s).
    EXPECT_EQ(take(bp_retrieve_stream_buffer_create(s, BP_STREAM_BUFFER_MEMORY, 65526, 0, 0, nullptr, &big)), "");
    bp_retrieve_stream_buffer_release(s, big);
    // A request cancelled while queued reports the cancel, once served.
    ASSERT_EQ(take(bp_retrieve_stream_submit_requests(s, &more, 1)), "");
    EXPECT_EQ(take(bp_retrieve_stream_cancel_request(s, bp_retrieve_stream_request_get_token(more))), "");
    bp_retrieve_stream_request_t *q = nullptr;
    ASSERT_EQ(take(bp_retrieve_stream_wait_request(s, -1, &q)), "");
    EXPECT_EQ(q, more);
    std::string cancelled = said(bp_retrieve_stream_request_copy_error(q));
    EXPECT_TRUE(cancelled.empty() || cancelled == "10017: Retrieve stream request cancelled by client.") << cancelled;
    bp_retrieve_stream_request_destroy(q);
    bp_retrieve_stream_destroy(s);
}

TEST_F(Rounds, DefaultLimitRefusesEverySubmission) {
    bp_settings_set_integer(bp->settings, BP_SETTINGS_RETRIEVE_STREAM_REQUEST_LIMIT, 0);
    std::vector<uint8_t> data;
    bp_retrieve_stream_t *s = over({1000}, &data);
    bp_retrieve_stream_request_t *q = request(s, 0, 10, 0);
    EXPECT_EQ(said(bp_retrieve_stream_submit_requests(s, &q, 1)), "10009: Retrieve stream queue limit reached.");
    bp_retrieve_stream_request_destroy(q);
    bp_retrieve_stream_destroy(s);
}

// Destroy with requests queued, in service and served but not collected:
// the thread is joined and every request freed with its buffer.
TEST_F(Rounds, DestroyWithRequestsOutstanding) {
    std::vector<uint8_t> data;
    bp_retrieve_stream_t *s = over(std::vector<uint32_t>(64, 4000), &data);
    std::vector<bp_retrieve_stream_request_t *> list;
    for (uint64_t i = 0; i < 4; i++) list.push_back(request(s, i * 50000, 8000, 0));
    ASSERT_EQ(take(bp_retrieve_stream_submit_requests(s, list.data(), list.size())), "");
    bp_retrieve_stream_destroy(s);
}

// A filtered BLOB whose second metadata region spans two blocklets: each
// gets its part back, whatever the read sizes and the buffer mode.
TEST_F(Rounds, RegionsSpanningBlockletsArePutBackInEach) {
    auto region = [](uint64_t offset, const std::vector<uint8_t> &bytes) {
        bp_meta_data r;
        bp_meta_data_initialise(&r, 3, 1, 0, offset, bytes.data(), bytes.size());
        std::vector<uint8_t> out(BP_META_DATA_HEADER + bytes.size());
        bp_meta_data_serialise(&r, out.data(), out.size());
        return out;
    };
    const std::vector<uint8_t> a(50, 'A'), b(200, 'B');
    std::vector<uint8_t> metadata = region(100, a), second = region(2900, b);
    metadata.insert(metadata.end(), second.begin(), second.end());
    clusters.blocklets[99] = metadata;
    struct Row {
        uint64_t offset, key;
        uint32_t length, unfiltered, flags;
    };
    const Row table[] = {{0, 99, uint32_t(metadata.size()), 0, BP_BLOB_ROW_METADATA},
                         {0, 1, 2850, 3000, 0},
                         {3000, 2, 1900, 2000, 0}};
    for (const Row &r : table) {
        uint8_t hash[8];
        memcpy(hash, &r.key, 8);
        bp_blob_blocklet_list_append(rows->all, r.offset, hash, 8, 1, 0, r.length, r.unfiltered, r.flags);
    }
    std::vector<uint8_t> d(4750);
    retrieve_stream_test::fill(1, d.data(), 2850);
    retrieve_stream_test::fill(2, d.data() + 2850, 1900);
    std::vector<uint8_t> expected(d.begin(), d.begin() + 100);
    expected.insert(expected.end(), a.begin(), a.end());
    expected.insert(expected.end(), d.begin() + 100, d.begin() + 2850);
    expected.insert(expected.end(), b.begin(), b.end());
    expected.insert(expected.end(), d.begin() + 2850, d.end());
    ASSERT_EQ(expected.size(), 5000u);
    bp_settings_set_integer(bp->settings, BP_SETTINGS_RETRIEVE_STREAM_BUFFER_SIZE, 700);
    for (uint32_t mode : {BP_RETRIEVE_STREAM_DIRECT, BP_RETRIEVE_STREAM_READ_AHEAD}) {
        for (uint64_t piece : {uint64_t(5000), uint64_t(1), uint64_t(7), uint64_t(999)}) {
            SCOPED_TRACE(std::to_string(mode) + " " + std::to_string(piece));
            bp_blob_t *blob = rows->open(bp->settings, BP_BLOB_FLAG_FILTERED, 5000, 3);
            bp_retrieve_stream_t *s = nullptr;
            ASSERT_EQ(take(bp_retrieve_stream_open_blob(&context, queue, nullptr, log, blob, mode, &s)), "");
            std::vector<uint8_t> got(5000);
            // From inside the spanning region to the end, then from the start.
            for (uint64_t from : {uint64_t(2950), uint64_t(0)}) {
                ASSERT_EQ(take(bp_retrieve_stream_seek(s, log, from)), "");
                for (uint64_t at = from, n = 0; at < 5000; at += n) {
                    ASSERT_EQ(take(bp_retrieve_stream_read(s, log, got.data() + at, std::min(piece, 5000 - at), &n)),
                              "");
                    ASSERT_GT(n, 0u);
                }
            }
            EXPECT_TRUE(got == expected);
            bp_retrieve_stream_destroy(s);
        }
    }
}

// A zero-length row first in a window's segment, then one longer than a
// segment: the segment's buffer holds the long one, in a plain and in a
// filtered BLOB.
TEST_F(Rounds, ZeroLengthRowBeforeALongOneInTheWindow) {
    bp_settings_set_integer(bp->settings, BP_SETTINGS_RETRIEVE_STREAM_BUFFER_SIZE, 3000);  // segments of 1500
    for (uint32_t flags : {0u, uint32_t(BP_BLOB_FLAG_FILTERED)}) {
        SCOPED_TRACE(flags);
        retrieve_stream_test::MemoryRows own(8);
        std::vector<uint8_t> expected;
        uint64_t offset = 0, key = 0;
        for (uint32_t length : {0u, 9000u, 700u}) {
            uint8_t hash[8];
            ++key;
            memcpy(hash, &key, 8);
            bp_blob_blocklet_list_append(own.all, offset, hash, 8, 1, 0, length, length, 0);
            std::vector<uint8_t> b(length);
            retrieve_stream_test::fill(key, b.data(), b.size());
            expected.insert(expected.end(), b.begin(), b.end());
            offset += length;
        }
        bp_blob_t *blob = own.open(bp->settings, flags, offset, 3);
        bp_retrieve_stream_t *s = nullptr;
        ASSERT_EQ(take(bp_retrieve_stream_open_blob(&context, queue, nullptr, log, blob, BP_RETRIEVE_STREAM_READ_AHEAD,
                                                    &s)),
                  "");
        std::vector<uint8_t> got(offset);
        for (uint64_t at = 0, n = 0; at < offset; at += n) {
            ASSERT_EQ(take(bp_retrieve_stream_read(s, log, got.data() + at, std::min<uint64_t>(1000, offset - at), &n)),
                      "");
            ASSERT_GT(n, 0u);
        }
        EXPECT_TRUE(got == expected);
        EXPECT_EQ(s->read_ahead, nullptr);  // the window read it all
        bp_retrieve_stream_destroy(s);
    }
}

// Rows that do not add up end the round with 6; nothing asserts.
TEST_F(Rounds, StoredRowsThatDoNotAddUpAreError6) {
    struct Row {
        uint64_t offset;
        uint32_t length, unfiltered, flags;
    };
    struct Case {
        const char *name;
        std::vector<Row> rows;
        uint64_t length, seek;
        std::string error;
    };
    const Case cases[] = {
        {"sound", {{0, 100, 100, 0}, {100, 50, 50, 0}}, 150, 20, ""},
        {"metadata row inside the window", {{0, 64, 0, 1}, {100, 50, 50, 0}}, 150, 20, "Unfiltered offset."},
        {"stored length is not the covered length", {{0, 80, 80, 0}, {100, 50, 50, 0}}, 150, 0,
         "Blocklet length does not match its meta-data."},
        {"row longer than the BLOB", {{0, 100, 100, 0}}, 50, 10, "Blocklet length does not match its meta-data."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        retrieve_stream_test::MemoryRows own(8);
        for (size_t i = 0; i < c.rows.size(); i++) {
            uint8_t hash[8] = {uint8_t(i + 1)};
            bp_blob_blocklet_list_append(own.all, c.rows[i].offset, hash, 8, 1, 0, c.rows[i].length,
                                         c.rows[i].unfiltered, c.rows[i].flags);
        }
        bp_blob_t *blob = own.open(bp->settings, 0, c.length, c.rows.size());
        bp_retrieve_stream_t *s = nullptr;
        ASSERT_EQ(take(bp_retrieve_stream_open_blob(&context, queue, nullptr, log, blob, 0, &s)), "");
        int32_t code = 0;
        std::string e = take(bp_retrieve_stream_seek(s, log, c.seek), &code);
        if (e.empty()) {
            std::vector<uint8_t> out(c.length);
            uint64_t got = 0;
            e = take(bp_retrieve_stream_read(s, log, out.data(), out.size(), &got), &code);
        }
        if (c.error.empty()) {
            EXPECT_EQ(e, "");
        } else {
            EXPECT_EQ(code, BP_ERROR_CORRUPT) << e;
            EXPECT_NE(e.find(c.error), std::string::npos) << e;
            EXPECT_TRUE(bp_blob_test_flag(s->blob, BP_BLOB_FLAG_POSSIBLY_CORRUPT));
        }
        bp_retrieve_stream_destroy(s);
    }
    EXPECT_TRUE(test_capture::messages().empty()) << test_capture::messages()[0];
}

}  // namespace
