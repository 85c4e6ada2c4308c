// Stitch master: stitches deferred per source and written in place at
// flush (one open per source, sources protected in the BLOB space until
// their last stitch), the 257th stitch and the 17th source that run at
// once and flush the rest, a stitch count of 0 that runs every stitch at
// once, the source cache, and a failure that leaves the master errored
// until it is cancelled.
#include "blockpool/store/blob/bp_stitch_master.h"

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "blockpool/store/blob/bp_blob_space.h"
#include "blockpool/store/blob/bp_blob_tree_test_util.h"
#include "blockpool/store/blob/bp_delete_blob.h"
#include "blockpool/store/blob/bp_stitch_test_util.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_error.h"
#include "common/runtime/misc.h"
#include "common/runtime/test_capture.h"

namespace {

using blob_test::take;
using stitch_test::Copies;
using stitch_test::Source;
using stitch_test::Target;

class StitchMaster : public blob_test::TreeFixture {
protected:
    void SetUp() override {
        TreeFixture::SetUp();
        pool = bp_blockpool_create(tmp.dir.c_str());
        context.blockpool = pool;
        context.tree = tree;
        copies = std::make_unique<Copies>();
        target = std::make_unique<Target>(copies.get());
    }
    void TearDown() override {
        bp_stitch_master_destroy(master, log);
        sources.clear();
        target.reset();
        copies.reset();
        bp_blockpool_destroy(pool);
        EXPECT_EQ(test_capture::messages(), std::vector<std::string>{});  // no assertion was reached
        TreeFixture::TearDown();
    }
    void make(uint64_t stitch_count, uint64_t source_count, int64_t cached = 1) {
        bp_settings_set_integer(bp_blockpool_get_settings(pool), BP_SETTINGS_CACHED_BLOB_STITCH_SOURCES, cached);
        ASSERT_EQ(take(bp_stitch_master_create(&context, open_source, this, stitch_count, source_count, &master)), "");
    }
    // Source n: four plain blocklets and a filtered one, 20000 bytes.
    std::vector<uint8_t> source(int n, uint32_t flags = 0) {
        std::vector<uint8_t> tag = tag_of(n);
        auto s = std::make_unique<Source>(copies.get(), uint32_t(n + 1));
        s->data(4000);
        s->data(3000);
        s->data(6000, {{10, 90}});
        s->data(5000);
        s->data(2000);
        source_flags[tag] = flags;
        sources[tag] = std::move(s);
        return tag;
    }
    static ml_error_stack *open_source(void *context, ml_log *log, const uint8_t *tag, bp_source_blob_t **out) {
        auto *f = static_cast<StitchMaster *>(context);
        std::vector<uint8_t> key(tag, tag + f->width);
        auto it = f->sources.find(key);
        if (it == f->sources.end()) return ml_error_stack_create(BP_ERROR_BLOB_NOT_FOUND, "BLOB not found.");
        f->opens[key]++;
        bp_stitch_source_io_t io = f->copies->io();
        const bp_settings_t *settings = bp_blockpool_get_settings(f->pool);
        return bp_source_blob_create(settings, nullptr, log, tag, f->width,
                                     it->second->open(settings, f->source_flags[key]), &io, out);
    }
    // One stitch at the target's offset; the caller's offset moves on by
    // the length taken, as the store stream's does.
    std::string stitch(const std::vector<uint8_t> &tag, uint64_t o, uint64_t l) {
        bp_stitch_target_t t = target->target();
        uint64_t at = target->offset, written = 0;
        bool corrupt = false;
        std::string e = take(bp_stitch_master_write_from_blob(master, &t, nullptr, log, tag.data(), false, o, l,
                                                              &written, &corrupt));
        if (e.empty()) {
            EXPECT_EQ(written, l);
            // Deferred: the offset stays; run (with the deferred stitches
            // that follow): it ends where this stitch ends.
            EXPECT_TRUE(target->offset == at || target->offset == at + l) << target->offset;
            target->offset = at + written;
            expected.insert(expected.end(), sources[tag]->stream.begin() + long(o),
                            sources[tag]->stream.begin() + long(o + l));
        }
        return e;
    }
    std::string flush() {
        bp_stitch_target_t t = target->target();
        return take(bp_stitch_master_flush(master, &t, nullptr, log));
    }
    uint32_t references(const std::vector<uint8_t> &tag) {
        bp_blob_space_record_t *r = bp_blob_space_find_reference(tree->space, tag.data());
        return r != nullptr ? r->references : 0;
    }
    void expect_written() {
        EXPECT_EQ(target->stream(expected.size()), expected);
        EXPECT_EQ(target->faults, std::vector<std::string>{});
    }
    bp_blockpool_t *pool = nullptr;
    bp_delete_context_t context{};
    bp_stitch_master_t *master = nullptr;
    std::unique_ptr<Copies> copies;
    std::unique_ptr<Target> target;
    std::map<std::vector<uint8_t>, std::unique_ptr<Source>> sources;
    std::map<std::vector<uint8_t>, uint32_t> source_flags;
    std::map<std::vector<uint8_t>, uint32_t> opens;
    std::vector<uint8_t> expected;  // the stitched stream
};

TEST_F(StitchMaster, DeferredStitchesAreWrittenInPlaceAtFlush) {
    make(256, 16);
    std::vector<uint8_t> a = source(1), b = source(2);
    ASSERT_EQ(stitch(a, 0, 1000), "");
    ASSERT_EQ(stitch(b, 500, 7000), "");
    ASSERT_EQ(stitch(a, 12990, 5000), "");
    ASSERT_EQ(stitch(b, 0, 20000), "");
    EXPECT_EQ(target->rows.size(), 0u);
    EXPECT_EQ(bp_stitch_master_get_deferred_count(master), 4u);
    EXPECT_EQ(bp_stitch_master_get_length(master), 33000u);
    EXPECT_EQ(references(a), 1u);
    EXPECT_EQ(references(b), 1u);
    ASSERT_EQ(flush(), "");
    EXPECT_EQ(target->offset, 33000u);
    EXPECT_EQ(opens[a], 1u);
    EXPECT_EQ(opens[b], 1u);
    EXPECT_EQ(references(a), 0u);
    EXPECT_EQ(references(b), 0u);
    EXPECT_EQ(bp_stitch_master_get_stitch_count(master), 4u);
    expect_written();
}

// What runs at once: the stitch that finds no free record or a full source
// table runs and then every deferred stitch follows; with a stitch count
// of 0 (the BNP4 server's master) every stitch is written by its call.
TEST_F(StitchMaster, StitchesThatCannotWaitRunAtOnceAndFlush) {
    struct Case {
        const char *name;
        uint64_t stitch_count, source_count;
        int sources, stitches_each;
    };
    const Case cases[] = {
        {"257th stitch", 256, 16, 1, 257},
        {"17th source", 256, 16, 17, 1},
        {"stitch count 0", 0, 16, 3, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bp_stitch_master_destroy(master, log);
        master = nullptr;
        target = std::make_unique<Target>(copies.get());
        expected.clear();
        opens.clear();
        make(c.stitch_count, c.source_count);
        std::vector<std::vector<uint8_t>> tags;
        for (int n = 0; n < c.sources; n++) tags.push_back(source(10 + n));
        uint64_t calls = 0, total = uint64_t(c.sources * c.stitches_each);
        for (int k = 0; k < c.stitches_each; k++) {
            for (const auto &tag : tags) {
                ASSERT_EQ(stitch(tag, uint64_t(k) * 61 % 19000, 70), "");
                calls++;
                bool last = calls == total;
                bool immediate = c.stitch_count == 0 || last;
                EXPECT_EQ(target->rows.empty(), !immediate) << calls;
                EXPECT_TRUE(c.stitch_count != 0 || references(tag) == 0u);
            }
        }
        EXPECT_EQ(bp_stitch_master_get_deferred_count(master), 0u);
        for (const auto &tag : tags) {
            EXPECT_EQ(references(tag), 0u);
        }
        EXPECT_EQ(bp_stitch_master_get_stitch_count(master), total);
        expect_written();
        ASSERT_EQ(flush(), "");
    }
}

// Open sources stay cached between stitches (CachedBLOBStitchSources);
// without a cache every stitch opens its source.
TEST_F(StitchMaster, SourceCache) {
    for (int64_t cached : {0, 1, 2}) {
        SCOPED_TRACE(cached);
        bp_stitch_master_destroy(master, log);
        master = nullptr;
        opens.clear();
        make(0, 16, cached);
        std::vector<uint8_t> a = source(1), b = source(2);
        for (int k = 0; k < 3; k++) {
            ASSERT_EQ(stitch(a, 100, 10), "");
            ASSERT_EQ(stitch(b, 100, 10), "");
        }
        ASSERT_EQ(flush(), "");
        EXPECT_EQ(opens[a] + opens[b], cached == 2 ? 2u : 6u);
    }
}

// A deferred stitch of a corrupt source fails at flush with the source's
// tag; the master is errored until cancel, which drops the protections.
TEST_F(StitchMaster, FailureErrorsTheMasterUntilCancel) {
    make(256, 16);
    std::vector<uint8_t> good = source(1), bad = source(2, BP_BLOB_FLAG_POSSIBLY_CORRUPT);
    ASSERT_EQ(stitch(bad, 0, 100), "");
    ASSERT_EQ(stitch(good, 0, 100), "");
    bp_stitch_target_t t = target->target();
    ml_error_stack *e = bp_stitch_master_flush(master, &t, nullptr, log);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), BP_ERROR_CORRUPT);
    char hex[80];
    misc_bintohex_buf(bad.data(), width, hex, sizeof hex);
    EXPECT_EQ(std::string(e->entries[e->count - 1]), "Error writing BLOB " + std::string(hex, 2 * width) + " data to new BLOB.");
    ml_error_stack_destroy(e);
    test_capture::reports().clear();
    EXPECT_EQ(stitch(good, 0, 10), "10000: Cannot continue after error.");
    EXPECT_EQ(test_capture::messages(), std::vector<std::string>{"Cannot continue after error."});
    test_capture::reports().clear();
    bp_stitch_master_cancel(master, log);
    EXPECT_EQ(references(bad), 0u);
    EXPECT_EQ(references(good), 0u);
    EXPECT_EQ(bp_stitch_master_get_deferred_count(master), 0u);
}

}  // namespace
